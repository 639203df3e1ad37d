#pragma once
// The texts of the library's two small files in the configuration folder:
// library.json (the root) and the record a root change writes of the move it
// intends. Pure functions: anyone may have put anything in either file.
#include <optional>
#include <string>
#include <string_view>

namespace library {

// The trimmed libraryRoot that library.json's text names; nothing when the
// text is not UTF-8, not a JSON object, or names no root (missing, null, not a
// string, only blanks).
[[nodiscard]] std::optional<std::string> parse_root_file(std::string_view text);

// What a root change intends: the repository folder moves from the old root
// to the new one, by a rename or, across file systems, a copy.
struct MoveRecord {
  std::string from_root, to_root;  // absolute paths
  bool copy = false;
  bool operator==(const MoveRecord&) const = default;
};

// Nothing unless the text is a record as move_record_text writes it, with two
// absolute paths free of NUL (the system calls would cut them short).
[[nodiscard]] std::optional<MoveRecord> parse_move_record(std::string_view text);
[[nodiscard]] std::string move_record_text(const MoveRecord& record);

}  // namespace library
