#pragma once
// The application context: identity, the main window, the page's policy, the
// embedded front end and the grants. Constant, built once at start-up.
#include <string>

#include "shell/builder.hpp"

namespace config {

inline constexpr const char* kProductName = "Quillmarsh";
inline constexpr const char* kVersion = "4.7.15";
inline constexpr const char* kIdentifier = "org.quillmarsh.desktop";
inline constexpr const char* kPackageName = "quillmarsh";
inline constexpr const char* kMainWindow = "main";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};
// "MAJOR.MINOR.PATCH" without pre-release or build parts; throws on anything else.
[[nodiscard]] SemVer parse_version(const std::string& text);

// The page's content-security policy, directive by directive.
[[nodiscard]] shell::Csp content_security_policy();

// The facility operations the application's own pages may call.
[[nodiscard]] shell::Grants grants();

// The 32 × 32 RGBA default window icon (constant data, lent to the shell).
[[nodiscard]] shell::Icon default_icon();

// Builds the whole context around the embedded asset table.
[[nodiscard]] shell::AppContext build_context(shell::AssetTable assets);

}  // namespace config
