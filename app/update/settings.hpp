#pragma once
// What each build fixes for the self-update: where releases are published,
// the signer's context line and public key, and an extra trusted certificate
// file (test builds only). Nothing here is read from the environment.
#include <string>
#include <vector>

namespace desktop_update {

struct Settings {
  std::string downloads_host;   // host name of the release web site
  std::string signing_context;  // first line of every signed text
  std::string update_key_text;  // comment lines and one line of 64 hex digits
  std::string ca_file;          // trusted beside the system store; empty: system store only
  // "host:port:address:port" connection overrides; only tests set them, to
  // reach a loopback server under the downloads host's name.
  std::vector<std::string> connect_to;
};

// The values this program was built with.
[[nodiscard]] const Settings& build_settings();

// The version of the running program.
inline constexpr const char* kBuildVersion = "4.7.15";

}  // namespace desktop_update
