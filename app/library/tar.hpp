#pragma once
// A streaming tar reader and a GNU-format tar writer for archive saves. The
// reader keeps every entry's type as written (libarchive turns links with a
// body and unknown types into regular files) and reports mode and time fields
// that do not parse as absent instead of guessing.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tar {

struct Error {
  std::string text;
  std::error_code code;  // set for failures of the system (writing, reading a file)
};
template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::size_t kBlock = 512;

// A blocking source of archive bytes: the number of bytes placed, 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// A blocking sink of archive bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Result<void> write(std::string_view data) = 0;
};

struct Entry {
  std::string path;                    // long name, pax path and ustar prefix applied; raw bytes
  char type = '0';                     // the type flag as written
  std::uint64_t size = 0;              // bytes of data that follow the header
  std::optional<std::uint32_t> mode;   // absent when the field does not parse
  std::optional<std::uint64_t> mtime;  // absent when the field does not parse
  // Type '0' or NUL; a NUL-typed name ending in '/' is an old-style folder.
  [[nodiscard]] bool is_regular() const;
};

// A number field: octal (spaces and NULs around it allowed) or GNU base-256.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view field);

// The records of a pax extended header ("<len> <key>=<value>\n"...).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> parse_pax(std::string_view data);

class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}
  // The next entry, skipping what is left of the current one; nothing at the
  // end-of-archive block (or at a clean end of the stream between entries).
  [[nodiscard]] Result<std::optional<Entry>> next();
  // The current entry's data; 0 at its end. A stream that ends early fails.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buf);

 private:
  // false: the stream ended cleanly before the first byte.
  [[nodiscard]] Result<bool> read_block(char* block, bool eof_ok);
  [[nodiscard]] Result<void> read_exact(char* p, std::size_t n);
  [[nodiscard]] Result<void> skip(std::uint64_t n);
  [[nodiscard]] Result<std::string> read_small_body(std::uint64_t size);

  Source& source_;
  std::uint64_t remaining_ = 0;  // data of the current entry not yet read
  std::uint64_t padding_ = 0;    // zero bytes after it up to the next block
  bool done_ = false;
};

class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  // A fresh GNU header for a regular file; a path longer than the name field
  // goes first as a GNU long-name entry, and sizes of 8 GiB and more as base-256.
  [[nodiscard]] Result<void> begin_file(std::string_view path, std::uint64_t size, std::uint32_t mode,
                                        std::uint64_t mtime);
  [[nodiscard]] Result<void> write(std::string_view data);
  // Pads to the block; fails when the data was shorter or longer than announced.
  [[nodiscard]] Result<void> end_file();
  // The two zero blocks that end the archive.
  [[nodiscard]] Result<void> finish();

 private:
  Sink& sink_;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
  bool open_ = false;
};

// One header block (exposed for the tests).
[[nodiscard]] std::string gnu_header(std::string_view name, char type, std::uint64_t size, std::uint32_t mode,
                                     std::uint64_t mtime);

}  // namespace tar
