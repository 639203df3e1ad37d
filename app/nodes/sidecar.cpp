/*
 * Turns settings, waits and HTTP answers into plain values that daemon start-up code can act on.
 * Environment readers go through one filter, so an unusable variable acts like an unset one, and
 * the peer rule builds on them. Failures travel as a SidecarError inside Result rather than as
 * exceptions. Polling and cancellation share one flag, which lets another thread cut a wait short.
 */
#include "nodes/sidecar.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/text.hpp"

namespace sidecar {
namespace {

// The variable's value when set, UTF-8 and not blank.
std::optional<std::string_view> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view value(v);
  if (!base::text::is_utf8(value) || base::text::trim(value).empty()) return std::nullopt;
  // The view points into the environment's own storage, so it holds only until that variable is
  // changed; callers copy what they keep.
  return value;
}

}  // namespace

std::string SidecarError::text() const {
  if (const auto* m = std::get_if<Message>(&v_)) return m->text;
  if (const auto* io = std::get_if<Io>(&v_)) {
    const std::error_code& ec = io->code;
    // Both categories carry errno-style numbers, so the number is worth showing; other categories
    // give their message alone.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
      return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
  }
  return std::get<Http>(v_).error.text;
}

SidecarError err(std::string_view text) { return SidecarError(SidecarError::Message{std::string(text)}); }

std::string env_or(const char* name, std::string_view fallback) {
  if (auto v = usable_env(name)) return std::string(*v);
  return std::string(fallback);
}

std::vector<std::string> env_csv_or(const char* name, const std::vector<std::string>& fallback) {
  auto v = usable_env(name);
  if (!v) return fallback;
  std::vector<std::string> out;
  std::string_view rest = *v;
  while (true) {
    auto comma = rest.find(',');
    // On the last item comma is npos and substr takes the whole rest. "a, ,b" gives a and b, while
    // "," gives an empty list, not the fallback.
    std::string_view item = base::text::trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<std::string>> peers_for_start(const char* env_var, const std::vector<std::string>& builtin,
                                                 const std::optional<std::vector<std::string>>& requested,
                                                 const std::vector<std::string>& remembered) {
  if (!requested) {
    if (!remembered.empty()) return remembered;
    return env_csv_or(env_var, builtin);
  }
  // An empty request differs from none: it skips the remembered list and goes back to the variable
  // or built-in one.
  if (requested->empty()) return env_csv_or(env_var, builtin);
  // Only a requested list is checked, and its first bad entry rejects it whole.
  for (const auto& peer : *requested) {
    std::string_view trimmed = base::text::trim(peer);
    if (trimmed.empty()) return std::unexpected(err("bootstrap peer must not be empty"));
    if (trimmed.size() != peer.size())
      return std::unexpected(err("bootstrap peer must not contain leading or trailing whitespace"));
    if (!peer.starts_with('/'))
      return std::unexpected(err(fmt::format("bootstrap peer must start with '/': {}", peer)));
  }
  return *requested;
}

void Cancel::raise() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the notify between testing the
    // flag and blocking.
    std::lock_guard lock(mutex_);
    raised_.store(true);
  }
  cv_.notify_all();
}

bool Cancel::sleep_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return raised_.load(); });
}

bool wait_until(std::chrono::milliseconds deadline, std::chrono::milliseconds interval, bool wanted,
                const std::function<bool()>& probe, const Cancel* cancel) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (cancel && cancel->raised()) return false;
    // With a 1000 ms deadline, a 400 ms interval and instant probes, probes run at 0, 400 and 800,
    // and the deciding one at 1200.
    if (std::chrono::steady_clock::now() - start >= deadline) return probe() == wanted;
    if (probe() == wanted) return true;
    if (cancel) {
      if (cancel->sleep_for(interval)) return false;
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
}

Result<std::filesystem::path> app_log_dir(const shell::AppHandle& app) {
  auto dir = app.paths().app_log_dir();
  if (!dir) return std::unexpected(err(fmt::format("app log dir: {}", dir.error())));
  return *dir;
}

std::string host_target_triple() {
  const char* v = std::getenv(kTargetTripleVar);
  // The result ends up as the suffix of the binary names that sidecar_candidate_paths tries.
  if (v && base::text::is_utf8(v)) return v;
  return "x86_64-unknown-linux-gnu";
}

const base::http::Client& http_client() {
  // Built once, on first use; function-local statics are initialised thread-safely.
  static const base::http::Client client;
  return client;
}

bool http_ok(std::string_view method, const std::string& url, std::chrono::milliseconds timeout) {
  base::http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.timeout = timeout;
  req.head_only = true;  // the answer's body is never read
  auto res = http_client().send(req);
  // A request that got no answer counts as false, just like a 404.
  return res && res->status >= 200 && res->status <= 299;
}

}  // namespace sidecar
