#include "previews/host_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "preview/caps.hpp"
#include "preview/host.hpp"
#include "previews/cells.hpp"
#include "previews/preview_map.hpp"
#include "previews/uplink.hpp"
#include "shell/log.hpp"

namespace preview_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kNodeTimeout = 10s;
constexpr auto kUplinkEvery = std::chrono::hours(1);

// Held while a start is in progress, so two starts never overlap.
std::mutex STARTING;
// The encoding-cost measurement runs once per run, whoever asks again.
std::atomic<bool> cpu_started{false};
std::atomic<UplinkCheck> uplink_check{static_cast<UplinkCheck>(&preview_uplink::test_if_due)};

void check_uplink(const fs::path& state_path) {
  if (UplinkCheck check = uplink_check.load()) check(state_path);
}

shell::log::Level level_of(preview::LogLevel level) {
  switch (level) {
    case preview::LogLevel::Debug: return shell::log::Level::Debug;
    case preview::LogLevel::Info: return shell::log::Level::Info;
    case preview::LogLevel::Warn: return shell::log::Level::Warn;
  }
  return shell::log::Level::Warn;
}

std::size_t cap_from_file(const fs::path& state_path, std::size_t cores, double cost) {
  return preview::caps::stream_cap(preview_map::uplink_rate(preview_map::read_state(state_path)), cores, cost);
}

// The processors this process may run on (its affinity mask, so a program
// pinned to one core budgets one), else what the system has, else 1.
std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

// On the blocking pool: seconds of encoding per second of audio, then the cap
// of the running host again with that bound.
void measure_cpu(const fs::path& state_path) {
  const std::size_t cores = available_cores();
  const double cost = preview::caps::measure_stream_cost(std::nullopt);
  if (shell::log::enabled(shell::log::Level::Info)) {
    std::size_t cpu_cap = std::numeric_limits<std::size_t>::max();
    if (cost > 0 && std::isfinite(cost)) {
      const double v = std::floor(static_cast<double>(cores) * 0.5 / cost);
      if (v < static_cast<double>(std::numeric_limits<std::size_t>::max())) cpu_cap = static_cast<std::size_t>(v);
    }
    shell::log::info(kLogTarget, "preview host: {} cores, {:.0f}% of a core a stream, CPU cap {}", cores, cost * 100,
                     cpu_cap);
  }
  CPU.set(Cpu{cores, cost});
  if (const Running* running = RUNNING.get()) {
    const Cpu* cpu = CPU.get();
    running->host->set_cap(cap_from_file(state_path, cpu->cores, cpu->cost));
  }
}

// Every hour on a timer of the runtime (no worker waits for it): the uplink
// test when due, on the blocking pool; the next hour counts from its end.
void arm_hourly(shell::Runtime* runtime, std::shared_ptr<asio::steady_timer> timer, fs::path state_path) {
  timer->expires_after(kUplinkEvery);
  timer->async_wait([runtime, timer, state_path](const std::error_code& ec) {
    if (ec) return;
    runtime->spawn_blocking([runtime, timer, state_path] {
      check_uplink(state_path);
      arm_hourly(runtime, timer, state_path);
    });
  });
}

std::expected<void, std::string> close_target(const std::string& target) {
  auto r = preview_node::kubo_post(
      "p2p/close", {{"protocol", std::string(preview_node::kProtocol)}, {"target-address", target}}, kNodeTimeout);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

void to_json(shell::Json& j, const PreviewHostCount& c) { j = shell::Json{{"active", c.active}, {"cap", c.cap}}; }

std::string target_address(std::uint16_t port) { return fmt::format("/ip4/127.0.0.1/tcp/{}", port); }

std::expected<Bound, std::string> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("preview host bind: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("preview host bind: {}", std::strerror(e)));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("preview host addr: {}", std::strerror(e)));
  }
  return Bound{fd, ntohs(a.sin_port)};
}

std::expected<std::uint16_t, std::string> ensure_server(const shell::AppHandle& app, const fs::path& state_path) {
  if (const Running* r = RUNNING.get()) return r->port;
  std::lock_guard starting(STARTING);
  if (const Running* r = RUNNING.get()) return r->port;

  auto bound = bind_loopback();
  if (!bound) return std::unexpected(std::move(bound.error()));

  // Cores 1 and cost 0: only the uplink bound until the measurement is done.
  auto host = preview::Host::create(std::make_unique<preview_map::OfferedFolders>(state_path),
                                    cap_from_file(state_path, 1, 0.0));
  host->set_logger([](preview::LogLevel level, std::string_view target, std::string_view message) {
    shell::log::write(level_of(level), target, "{}", message);
  });
  host->set_observer([app](std::size_t active, std::size_t cap) {
    shell::Json payload;
    to_json(payload, PreviewHostCount{active, cap});
    try {
      app.emit(kEvent, payload);
    } catch (const std::exception&) {
      // A page that cannot be told misses one count; the next one corrects it.
    }
  });

  // The accept loop blocks, so it gets a thread of its own rather than a
  // runtime worker; it holds the host and ends with the process.
  try {
    std::thread([host, fd = bound->fd] { preview::host::serve(host, fd); }).detach();
  } catch (const std::system_error& e) {
    ::close(bound->fd);
    return std::unexpected(fmt::format("preview host bind: {}", e.what()));
  }

  // Set before the measurement starts, so its re-cap always finds the host.
  RUNNING.set(Running{host, bound->port});
  if (!cpu_started.exchange(true)) {
    app.runtime().spawn_blocking([state_path] { measure_cpu(state_path); });
  }
  arm_hourly(&app.runtime(), std::make_shared<asio::steady_timer>(app.runtime().io()), state_path);
  shell::log::info(kLogTarget, "preview host listening on 127.0.0.1:{}", bound->port);
  return bound->port;
}

std::expected<void, std::string> sync_p2p_listen(const shell::AppHandle& app, const fs::path& state_path,
                                                 bool hosting) {
  auto listed = preview_node::kubo_post("p2p/ls", {}, kNodeTimeout);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto targets = preview_targets(*listed);

  // Listeners are closed one by one by their target address: closing by the
  // protocol alone would also cut this side's forwards, that is the previews
  // being listened to.
  if (!hosting) {
    for (const auto& t : targets) {
      if (auto closed = close_target(t); !closed) return closed;
    }
    return {};
  }

  auto port = ensure_server(app, state_path);
  if (!port) return std::unexpected(std::move(port.error()));
  const std::string want = target_address(*port);

  app.runtime().spawn_blocking([state_path] { check_uplink(state_path); });

  if (targets.size() == 1 && targets.front() == want) return {};
  bool have = false;
  for (const auto& t : targets) {
    if (t == want) {
      have = true;
      continue;
    }
    if (auto closed = close_target(t); !closed) return closed;
  }
  if (have) return {};
  auto listened = preview_node::kubo_post(
      "p2p/listen", {{"arg", std::string(preview_node::kProtocol)}, {"arg", want}, {"report-peer-id", "true"}},
      kNodeTimeout);
  if (!listened) return std::unexpected(std::move(listened.error()));
  return {};
}

void set_uplink_check(UplinkCheck check) { uplink_check.store(check); }

std::optional<PreviewHostCount> preview_host_status() {
  const Running* r = RUNNING.get();
  if (!r) return std::nullopt;
  return PreviewHostCount{r->host->active(), r->host->cap()};
}

}  // namespace preview_host
