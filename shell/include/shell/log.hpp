#pragma once
// The process-wide log facade. Until a logger is installed every record is
// dropped; once installed it stays for the life of the process. The level check
// comes before formatting, so records below the level cost only that check.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  // Carried, not printed.
  std::optional<std::string> file;
  std::optional<unsigned> line;
  std::map<std::string, std::string> key_values;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide logger; false when one is installed already.
bool install(std::shared_ptr<Logger> logger);
void set_max_level(Level level);
[[nodiscard]] Level max_level();
[[nodiscard]] inline bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

// Passes a record to the installed logger (the level check is the caller's).
void dispatch(const Record& record);

template <class... A>
void write(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  std::string text = fmt::format(f, std::forward<A>(args)...);
  Record r;
  r.level = level;
  r.target = target;
  r.message = text;
  dispatch(r);
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace shell::log
