#pragma once
// A zip writer for archive saves: every entry stored (no compression), dated
// 1980-01-01, Unix mode 0644. Data streams straight to the file; each entry's
// CRC and sizes are patched into its local header afterwards, so no data
// descriptors are needed. ZIP64 records are written for entries of 4 GiB and
// more, for offsets past 4 GiB and for more than 65,535 entries.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zip {

struct Error {
  std::string text;
  std::error_code code;  // set for failures of the system
};
template <class T>
using Result = std::expected<T, Error>;

// Entries of at least this size are written in large-file (ZIP64) form.
inline constexpr std::uint64_t kLargeEntry = 0xffffffffu;

class Writer {
 public:
  // Writes from the descriptor's current position 0 (the file must be empty).
  explicit Writer(int fd) : fd_(fd) {}
  [[nodiscard]] Result<void> begin_entry(std::string_view name, std::uint64_t size);
  [[nodiscard]] Result<void> write(std::string_view data);
  // Fails when fewer or more bytes than announced were written.
  [[nodiscard]] Result<void> end_entry();
  // The central directory and its end records.
  [[nodiscard]] Result<void> finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool large = false;
  };
  [[nodiscard]] Result<void> put(std::string_view data);
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> patch(std::uint64_t at, std::string_view data);

  int fd_;
  std::string buf_;
  std::uint64_t flushed_ = 0;  // bytes already in the file before buf_
  std::vector<Central> entries_;
  bool open_ = false;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace zip
