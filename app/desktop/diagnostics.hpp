#pragma once
// The diagnostics report for support: version, where the daemons were found,
// the folders, the IPFS node's failure notes and the tails of the five logs.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/line_tail.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace diagnostics {

// Only this many bytes at a log's end are read: the report runs on the
// window's loop, and a log may be of any size. A line that began before them
// does not count.
inline constexpr std::size_t kTailReadCap = std::size_t{8} << 20;

// The joined last lines of one file, or "" when it is not a regular file,
// cannot be opened or yields only white space.
[[nodiscard]] std::string file_tail(const std::filesystem::path& file, std::size_t keep = kTailLines);

// The five logs' sections ("----- NAME -----\n" + tail), joined by "\n\n".
[[nodiscard]] std::string log_tail(const std::filesystem::path& log_dir);

// The report's object with its eight keys in order. Never fails.
[[nodiscard]] shell::Json collect_diagnostics(const shell::AppHandle& app, library::LibraryState& library);

}  // namespace diagnostics
