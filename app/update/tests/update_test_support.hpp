#pragma once
// An HTTPS release site on loopback for the self-update's tests: a test CA, a
// cpp-httplib server answering for "localhost", an Ed25519 release key made
// by the openssl command line, version lists signed with `pkeyutl -rawin`,
// and a host that records events and exit requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.hpp"
#include "tls_test_support.hpp"
#include "update/settings.hpp"

namespace update_test {

namespace fs = std::filesystem;

inline constexpr const char* kContext = "quillmarsh-appimage-update";

inline std::string hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char x : b) out += {d[x >> 4], d[x & 15]};
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex({reinterpret_cast<const char*>(md), sizeof md});
}

inline std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (in.size() - i == 1) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// An Ed25519 key pair made by openssl; signs raw texts with `pkeyutl -rawin`.
class ReleaseKey {
 public:
  // A new key in dir, or the key file given.
  explicit ReleaseKey(const fs::path& dir, const fs::path& existing = {})
      : dir_(dir), key_(existing.empty() ? dir / "release.pem" : existing) {
    if (existing.empty() &&
        qm_tls_test::run_quiet({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_.string()}) != 0)
      throw std::runtime_error("openssl genpkey");
    const auto der = dir / "release.pub.der";
    if (qm_tls_test::run_quiet(
            {"openssl", "pkey", "-in", key_.string(), "-pubout", "-outform", "DER", "-out", der.string()}) != 0)
      throw std::runtime_error("openssl pkey");
    const std::string d = qm_test::slurp(der);
    public_hex_ = hex(std::string_view(d).substr(d.size() - 32));
  }
  const std::string& public_hex() const { return public_hex_; }
  // The Base64 signature of these exact bytes.
  std::string sign(std::string_view text) const {
    const auto in = dir_ / "payload.txt", out = dir_ / "sig.bin";
    qm_test::write_text(in, text);
    if (qm_tls_test::run_quiet({"openssl", "pkeyutl", "-sign", "-inkey", key_.string(), "-rawin", "-in", in.string(),
                                "-out", out.string()}) != 0)
      throw std::runtime_error("openssl pkeyutl");
    return base64(qm_test::slurp(out));
  }

 private:
  fs::path dir_, key_;
  std::string public_hex_;
};

inline std::string signed_text(std::string_view version, std::string_view sha, std::uint64_t size) {
  return std::string(kContext) + "\n1\n" + std::string(version) + "\n" + std::string(sha) + "\n" +
         std::to_string(size) + "\n";
}

// HTTPS on 127.0.0.1 under the name "localhost"; register handlers on
// `server` before start().
class ReleaseSite {
 public:
  explicit ReleaseSite(const fs::path& dir)
      : pki(qm_tls_test::make_test_pki(dir)), server(pki.server_cert.c_str(), pki.server_key.c_str()) {}
  ~ReleaseSite() { stop(); }
  // Stops serving and waits for the handlers that run; fixtures whose handlers
  // use their own members call it before those members go.
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Settings of a test build: this site as the downloads host, its CA trusted.
  desktop_update::Settings settings(const std::string& public_hex) const {
    return {"localhost",
            kContext,
            "# test key\n" + public_hex + "\n",
            pki.ca_cert.string(),
            {"localhost:443:127.0.0.1:" + std::to_string(port_)}};
  }
  int port() const { return port_; }

  qm_tls_test::TestPki pki;
  httplib::SSLServer server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// Records what the update sends to the page and whether it asked to exit.
class RecordingHost : public qm_test::PathsOnlyHost {
 public:
  struct Event {
    std::string phase;
    std::uint64_t received, total;
  };
  void emit(std::string_view name, const shell::Json& payload) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "desktop-update-progress");
    EXPECT_EQ(payload.dump().substr(0, 10), "{\"phase\":\"");  // members in their order
    events.push_back({payload["phase"], payload["received"], payload["total"]});
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<int> exit_codes;
};

}  // namespace update_test
