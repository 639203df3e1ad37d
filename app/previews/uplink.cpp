#include "previews/uplink.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "library/network.hpp"
#include "nodes/sidecar.hpp"
#include "preview/caps.hpp"
#include "previews/cells.hpp"
#include "previews/preview_map.hpp"
#include "shell/json.hpp"
#include "shell/log.hpp"

namespace preview_uplink {

std::atomic<bool> TESTING{false};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "app_lib::preview_uplink";
constexpr std::string_view kNodeApi = "http://127.0.0.1:15001";
constexpr std::string_view kDiscardPath = "/api/uplink-discard";
constexpr std::uint64_t kBodyLimit = 25'000'000;
constexpr std::size_t kMaxRead = 65'536;
constexpr auto kBodyTime = 10s;
constexpr auto kSteadyFrom = 2s;
constexpr auto kShortestWindow = 1s;
constexpr auto kRequestTimeout = 20s;
constexpr auto kEndWait = 20s;
constexpr auto kIdTimeout = 10s;
constexpr std::uint64_t kFreshFor = 86'400;
constexpr std::uint64_t kOverrideMin = 1, kOverrideMax = 100'000'000;

// The shared record of one test's body.
struct Meter {
  std::mutex mutex;
  std::optional<std::promise<void>> done_signal;
  Point last;
  std::optional<Point> steady;
  std::uint64_t sent = 0;
};

// A float rate as an unsigned integer: truncated, negatives and NaN to 0,
// beyond the range to the largest value.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::array<std::uint8_t, 16>> parse_ip(const std::string& text, bool& v4) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    v4 = true;
    return bytes;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    v4 = false;
    return bytes;
  }
  return std::nullopt;
}

bool v4_public(const std::uint8_t* a) {
  const std::uint32_t ip =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kNotPublic[] = {
      {0x00000000, 32}, {0xFFFFFFFF, 32}, {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0A80000, 16}, {0x64400000, 10}, {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  for (const auto& n : kNotPublic) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    if ((ip & mask) == n.base) return false;
  }
  return true;
}

bool v6_public(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  if (a == kZero || a == one) return false;
  if ((a[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups
// (the first of equals) as "::", and an IPv4-mapped address in dotted form.
std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string discard_endpoint() {
  std::string base = sidecar::env_or(kWebAppBaseVar, network::kDefaultWebAppBase);
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kDiscardPath);
}

// Cap of the running host from the file's rate and the measured cost.
void recap_running(const std::filesystem::path& state_path) {
  const auto* running = preview_host::RUNNING.get();
  if (!running || !running->host) return;
  const preview_map::HostingState state = preview_map::read_state(state_path);
  std::size_t cores = 1;
  double cost = 0.0;
  if (const auto* cpu = preview_host::CPU.get()) cores = cpu->cores, cost = cpu->cost;
  running->host->set_cap(preview::caps::stream_cap(preview_map::uplink_rate(state), cores, cost));
}

PreviewUplinkStatus status_of(const preview_map::HostingState& state) {
  PreviewUplinkStatus s;
  if (state.uplink) {
    s.measured_kbits = state.uplink->kbits;
    s.measured_at = state.uplink->at;
  }
  s.override_kbits = state.uplink_override_kbits;
  if (const auto* running = preview_host::RUNNING.get(); running && running->host) s.cap = running->host->cap();
  s.testing = TESTING.load();
  return s;
}

}  // namespace

Endpoints Endpoints::defaults() { return Endpoints{std::string(kNodeApi), discard_endpoint()}; }

std::optional<std::uint64_t> steady_kbits(const std::optional<Point>& steady, const Point& last) {
  if (steady && last.at >= steady->at && last.bytes > steady->bytes && last.at - steady->at >= kShortestWindow) {
    const double window = seconds(last.at - steady->at);
    return to_u64(static_cast<double>(last.bytes - steady->bytes) * 8.0 / 1000.0 / window);
  }
  if (last.bytes >= kBodyLimit && last.at.count() != 0)
    return to_u64(static_cast<double>(last.bytes) * 8.0 / 1000.0 / seconds(last.at));
  return std::nullopt;
}

bool is_public(const std::string& ip) {
  bool v4 = false;
  auto bytes = parse_ip(ip, v4);
  if (!bytes) return false;
  return v4 ? v4_public(bytes->data()) : v6_public(*bytes);
}

std::string public_address(const std::vector<std::string>& addresses) {
  std::vector<std::string> found;
  for (const auto& addr : addresses) {
    // "/ip4/1.2.3.4/tcp/4001": the text before the first "/" is ignored.
    const auto first = addr.find('/');
    if (first == std::string::npos) continue;
    const auto second = addr.find('/', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view proto = std::string_view(addr).substr(first + 1, second - first - 1);
    if (proto != "ip4" && proto != "ip6") continue;
    const auto third = addr.find('/', second + 1);
    const std::string ip = addr.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    bool v4 = false;
    auto bytes = parse_ip(ip, v4);
    if (!bytes) continue;
    if (!(v4 ? v4_public(bytes->data()) : v6_public(*bytes))) continue;
    found.push_back(v4 ? fmt::format("{}.{}.{}.{}", (*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3])
                       : ipv6_text(*bytes));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::string out;
  for (const auto& f : found) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

std::vector<std::string> kubo_addresses(const std::string& node_api) {
  base::http::Request req;
  req.method = "POST";
  req.url = node_api + "/api/v0/id";
  req.timeout = kIdTimeout;
  auto res = sidecar::http_client().send(req);
  if (!res) return {};
  // The status does not matter: only a body with the array counts.
  const auto parsed = shell::parse_json<nlohmann::json>(res->body);
  std::vector<std::string> out;
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& body = *parsed;
  auto it = body.find("Addresses");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

std::expected<std::uint64_t, std::string> measure(const std::string& endpoint) {
  auto meter = std::make_shared<Meter>();
  meter->done_signal.emplace();
  std::future<void> done = meter->done_signal->get_future();
  const auto start = Clock::now();  // before any connection is made

  base::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"content-type", "application/octet-stream"}};
  req.timeout = kRequestTimeout;
  // Zero bytes made on demand, one buffer at a time: the body is never held.
  req.body_reader = [meter, start](char* buf, std::size_t free) -> std::size_t {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    std::lock_guard lock(meter->mutex);
    if (elapsed >= kBodyTime || meter->sent >= kBodyLimit) {
      if (meter->done_signal) {
        meter->done_signal->set_value();
        meter->done_signal.reset();
      }
      return 0;
    }
    const std::size_t n = std::min<std::uint64_t>({free, kBodyLimit - meter->sent, kMaxRead});
    std::memset(buf, 0, n);
    meter->sent += n;
    if (!meter->steady && elapsed >= kSteadyFrom) meter->steady = Point{elapsed, meter->sent};
    meter->last = Point{elapsed, meter->sent};
    return n;
  };
  req.on_body = [](std::string_view) { return true; };  // the answer's body is not kept

  auto res = sidecar::http_client().send(req);
  if (!res) return std::unexpected(fmt::format("uplink test: {}", res.error().text));
  if (res->status < 200 || res->status > 299)
    return std::unexpected(fmt::format("uplink test: {} {}", res->status, res->reason));
  if (done.wait_for(kEndWait) != std::future_status::ready)
    return std::unexpected(std::string("uplink test: the body did not finish"));

  std::lock_guard lock(meter->mutex);
  auto rate = steady_kbits(meter->steady, meter->last);
  if (!rate) return std::unexpected(std::string("uplink test: too little steady time"));
  return *rate;
}

void test_if_due(const std::filesystem::path& state_path) { test_if_due(state_path, Endpoints::defaults()); }

void test_if_due(const std::filesystem::path& state_path, const Endpoints& endpoints) {
  const preview_map::HostingState state = preview_map::read_state(state_path);
  if (!state.hosting) return;
  if (const auto* running = preview_host::RUNNING.get(); running && running->host && running->host->active() > 0)
    return;
  {
    std::lock_guard lock(preview_listen::CURRENT.mutex);
    if (preview_listen::CURRENT.value) return;
  }

  const std::string address = public_address(kubo_addresses(endpoints.node_api));
  bool due = !state.uplink;
  if (state.uplink) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() >= 0) {
      const std::uint64_t secs = unix_now();
      const std::uint64_t age = secs > state.uplink->at ? secs - state.uplink->at : 0;
      if (age >= kFreshFor) due = true;
    }
    if (state.uplink->address != address) due = true;
  }
  if (!due) return;

  // Taken before the measurement starts: two tasks that both found the test
  // due never measure at once.
  if (TESTING.exchange(true)) return;
  auto result = [&] {
    struct Clear {
      ~Clear() { TESTING.store(false); }
    } clear;
    return measure(endpoints.discard);
  }();

  if (!result) {
    shell::log::info(kLog, "{}; keeping the last value", result.error());
    return;
  }
  shell::log::info(kLog, "preview uplink: {} kbit/s", *result);
  auto saved = preview_map::update_state(
      state_path, [&](preview_map::HostingState& s) { preview_map::record_measure(s, *result, address); });
  if (!saved) shell::log::warn(kLog, "preview uplink save: {}", saved.error());
  recap_running(state_path);
}

void recap(const std::filesystem::path& state_path) { recap_running(state_path); }

std::expected<PreviewUplinkStatus, std::string> preview_uplink_status(const shell::AppHandle& app) {
  auto path = preview_map::state_path(app);
  if (!path) return std::unexpected(path.error());
  return status_of(preview_map::read_state(*path));
}

std::expected<PreviewUplinkStatus, std::string> preview_uplink_override(const shell::AppHandle& app,
                                                                        std::optional<std::uint64_t> kbits) {
  if (kbits && (*kbits < kOverrideMin || *kbits > kOverrideMax))
    return std::unexpected(std::string("Uplink must be between 0.001 and 100000 Mbit/s."));
  auto path = preview_map::state_path(app);
  if (!path) return std::unexpected(path.error());
  auto written =
      preview_map::update_state(*path, [&](preview_map::HostingState& s) { preview_map::set_override(s, kbits); });
  if (!written) return std::unexpected(written.error());
  recap_running(*path);
  return status_of(preview_map::read_state(*path));
}

void to_json(shell::Json& j, const PreviewUplinkStatus& s) {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? shell::Json(*v) : shell::Json(nullptr); };
  j = shell::Json::object();
  j["measuredKbits"] = opt(s.measured_kbits);
  j["measuredAt"] = opt(s.measured_at);
  j["overrideKbits"] = opt(s.override_kbits);
  j["cap"] = opt(s.cap);
  j["testing"] = s.testing;
}

}  // namespace preview_uplink
