// The readers of library.json and of a root change's move record: any bytes
// give a root, a record or nothing, never a crash; a root is trimmed and never
// empty; a record read writes out and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/root_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto root = library::parse_root_file(text); root && root->empty()) std::abort();
  auto record = library::parse_move_record(text);
  if (!record) return 0;
  if (!record->from_root.starts_with('/') || !record->to_root.starts_with('/')) std::abort();
  if (record->from_root.find('\0') != std::string::npos || record->to_root.find('\0') != std::string::npos) std::abort();
  auto again = library::parse_move_record(library::move_record_text(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
