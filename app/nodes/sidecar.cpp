#include "nodes/sidecar.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace sidecar {
namespace {

// Decodes one UTF-8 sequence at s[i]; nullopt for anything malformed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!decode_at(s, i)) return false;
  return true;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    auto cp = decode_at(s, next);
    if (!cp || !is_space(*cp)) break;
    start = next;
  }
  std::size_t end = start, i = start;
  while (i < s.size()) {
    auto cp = decode_at(s, i);
    if (!cp) return s.substr(start);
    if (!is_space(*cp)) end = i;
  }
  return s.substr(start, end - start);
}

// The variable's value when set, UTF-8 and not blank.
std::optional<std::string_view> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view value(v);
  if (!valid_utf8(value) || trim(value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string SidecarError::text() const {
  if (const auto* m = std::get_if<Message>(&v_)) return m->text;
  if (const auto* io = std::get_if<Io>(&v_)) {
    const std::error_code& ec = io->code;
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
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

const char* bootstrap_env_var(Daemon daemon) {
  return daemon == Daemon::Kubo ? "IPFS_BOOTSTRAP_ADDRS" : "CERAMIC_BOOTSTRAP_PEERS";
}

const std::vector<std::string>& default_bootstrap_peers(Daemon daemon) {
  return daemon == Daemon::Kubo ? kubo::default_bootstrap_peers() : ceramic::default_bootstrap_peers();
}

Result<std::vector<std::string>> peers_for_start(Daemon daemon,
                                                 const std::optional<std::vector<std::string>>& requested,
                                                 const std::vector<std::string>& remembered) {
  if (!requested) {
    if (!remembered.empty()) return remembered;
    return env_csv_or(bootstrap_env_var(daemon), default_bootstrap_peers(daemon));
  }
  if (requested->empty()) return env_csv_or(bootstrap_env_var(daemon), default_bootstrap_peers(daemon));
  for (const auto& peer : *requested) {
    std::string_view trimmed = trim(peer);
    if (trimmed.empty()) return std::unexpected(err("bootstrap peer must not be empty"));
    if (trimmed.size() != peer.size())
      return std::unexpected(err("bootstrap peer must not contain leading or trailing whitespace"));
    if (!peer.starts_with('/')) return std::unexpected(err(fmt::format("bootstrap peer must start with '/': {}", peer)));
  }
  return *requested;
}

Result<std::filesystem::path> app_log_dir(const shell::AppHandle& app) {
  auto dir = app.paths().app_log_dir();
  if (!dir) return std::unexpected(err(fmt::format("app log dir: {}", dir.error())));
  return *dir;
}

std::string host_target_triple() {
  const char* v = std::getenv(kTargetTripleVar);
  if (v && valid_utf8(v)) return v;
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
  return res && res->status >= 200 && res->status <= 299;
}

}  // namespace sidecar

namespace kubo {

const std::vector<std::string>& default_bootstrap_peers() {
  static const std::vector<std::string> peers = {
      "/ip4/203.0.113.41/tcp/4002/p2p/12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o",
      "/dns4/bootstrap.quillmarsh.net/tcp/4002/p2p/12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o",
  };
  return peers;
}

}  // namespace kubo

namespace ceramic {

const std::vector<std::string>& default_bootstrap_peers() {
  static const std::vector<std::string> peers = {
      "/dns4/ceramic-1.quillmarsh.net/tcp/4101/p2p/12D3KooWFjNfpH9CAXZ6aVoNPNJmvprETUGd76ihDGuXNRYiAQ93",
      "/dns4/ceramic-2.quillmarsh.net/tcp/4101/p2p/12D3KooWEkRmbpHQKKKKb9zpyxob2jgiHT6Gt5dkAttkiPB3bT14",
  };
  return peers;
}

}  // namespace ceramic
