/*
 * Routes log records to one process-wide logger. install() accepts the first non-null logger and
 * refuses later ones; until then dispatch() drops records.
 */
#include "shell/log.hpp"

#include <mutex>

namespace shell::log {
namespace {
std::atomic<int> g_max{static_cast<int>(Level::Off)};
std::mutex g_install;
std::shared_ptr<Logger> g_logger;  // written once, under g_install
// Lets dispatch() read the logger without the mutex; g_logger owns the object and is not replaced
// once set.
std::atomic<Logger*> g_active{nullptr};
}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

bool install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_install);
  if (g_logger || !logger) return false;
  g_logger = std::move(logger);  // kept for the life of the process
  // Pairs with the acquire load in dispatch(), so a thread that sees the pointer also sees the
  // finished logger.
  g_active.store(g_logger.get(), std::memory_order_release);
  return true;
}

void set_max_level(Level level) { g_max.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

void dispatch(const Record& record) {
  if (!enabled(record.level)) return;
  if (Logger* l = g_active.load(std::memory_order_acquire)) l->write(record);
}

}  // namespace shell::log
