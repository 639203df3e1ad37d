#pragma once
// Names that are not UTF-8 (nearly always Windows-1252 written byte for byte)
// cannot travel in JSON, IPFS listings or uploads. They get their Windows-1252
// reading as new name; a name that is UTF-8 is never changed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace filename_repair {

namespace fs = std::filesystem;

// Each byte as one character of the WHATWG windows-1252 index, as UTF-8.
[[nodiscard]] std::string cp1252_to_string(std::string_view bytes);

// The name unchanged when it is UTF-8, else its Windows-1252 reading; refused
// ("cannot repair filename {}") when that reading is empty, "." or "..", or
// holds '/', '\' or U+0000.
[[nodiscard]] std::expected<std::string, std::string> repaired_name(std::string_view name);

// Renames, in place and recursively, every entry below `dir` whose name is not
// UTF-8. Symbolic links are neither renamed nor followed. The first failure
// stops the walk; names already repaired stay repaired.
[[nodiscard]] std::expected<void, std::string> repair_dir(const fs::path& dir);

// repair_dir when the path is an existing folder (its own name is kept);
// otherwise nothing happens.
[[nodiscard]] std::expected<void, std::string> repair_non_utf8_filenames(const fs::path& path);

}  // namespace filename_repair
