#pragma once
// The application log file: one line per record, UTC time stamps, rotation
// into dated copies before the live file would pass its size limit.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/json.hpp"
#include "shell/log.hpp"

namespace shell::log {

struct FileLogConfig {
  std::filesystem::path dir;  // the application log folder
  std::string stem = "quillmarsh";
  std::string extension = "log";
  std::uint64_t max_bytes = 2097152;
  std::size_t keep = 4;              // dated copies kept
  std::function<std::time_t()> now;  // UTC clock; empty means time(nullptr)
  // Lines kept for a retry after failed writes; past this the oldest go, so a
  // log that cannot be written does not grow the process without end.
  std::size_t max_pending_bytes = 4 * 1024 * 1024;
};

class FileLogger : public Logger {
 public:
  explicit FileLogger(FileLogConfig cfg);
  ~FileLogger() override;
  void write(const Record& record) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend std::expected<std::shared_ptr<FileLogger>, std::string> open_file_logger(FileLogConfig cfg);
};

// Creates the folder (with parents), opens the live file, rotates at once when
// it is already at the limit, and prunes the dated copies to `keep`.
[[nodiscard]] std::expected<std::shared_ptr<FileLogger>, std::string> open_file_logger(FileLogConfig cfg);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n"
[[nodiscard]] std::string format_line(std::time_t t, Level level, std::string_view target, std::string_view message);

// The page's log command: {level: 1..5, message, location?, file?, line?, keyValues?}.
// Line breaks in the page's message and location are written escaped ("\\n",
// "\\r"), so a page cannot forge lines of its own in the log.
[[nodiscard]] std::expected<void, std::string> write_page_record(const shell::Json& args);

}  // namespace shell::log
