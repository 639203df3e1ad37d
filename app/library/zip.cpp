// Stored-zip writing; see zip.hpp.
#include "library/zip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "base/file.hpp"

namespace zip {

namespace {

// Upper bound for buf_. A chunk that would push the buffer past this 1 MiB forces a flush first.
constexpr std::size_t kBuffer = 1 << 20;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// External attributes carry the Unix mode in their upper 16 bits: 0100644 is 0x81a4, so the field
// becomes 0x81a40000.
constexpr std::uint32_t kUnixFile0644 = 0100644u << 16;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
// In a 32-bit header field this value means "look in the ZIP64 extra field". A real number equal
// to it would be misread, so the tests against it use >=, not >.
constexpr std::uint64_t k32 = 0xffffffffu;

// Bytes are pushed one at a time, so the output is little-endian whatever the host: 0x0403 becomes
// 03 04.
void le16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

Error io_error(std::error_code ec) { return Error{ec.message(), ec}; }

}  // namespace

// Moves the buffer into the file. flushed_ + buf_.size() is the archive's logical length and is
// the same before and after; a failed write changes neither of the two.
Result<void> Writer::flush() {
  if (buf_.empty()) return {};
  if (auto r = base::file::write_all(fd_, buf_); !r) return std::unexpected(io_error(r.error()));
  flushed_ += buf_.size();
  buf_.clear();
  return {};
}

// Appends at the logical end. With 1,000,000 bytes buffered, 100,000 more would exceed 1,048,576,
// so the buffer is flushed and then holds just the new 100,000.
Result<void> Writer::put(std::string_view data) {
  if (buf_.size() + data.size() > kBuffer) {
    if (auto r = flush(); !r) return r;
    // A chunk this big skips the buffer. The flush above must come first, or the chunk would land
    // ahead of older bytes.
    if (data.size() >= kBuffer) {
      if (auto r = base::file::write_all(fd_, data); !r) return std::unexpected(io_error(r.error()));
      flushed_ += data.size();
      return {};
    }
  }
  buf_.append(data);
  return {};
}

// Overwrites bytes already written: in the buffer when still there, else in the file.
Result<void> Writer::patch(std::uint64_t at, std::string_view data) {
  // One test on the start is enough: a local header goes through a single put() and flush()
  // empties the whole buffer, so a header is never split between file and buffer.
  if (at >= flushed_) {
    buf_.replace(static_cast<std::size_t>(at - flushed_), data.size(), data);
    return {};
  }
  if (auto r = flush(); !r) return r;
  std::size_t done = 0;
  while (done < data.size()) {
    // pwrite leaves the descriptor's position alone, so later sequential writes still continue at
    // the end of the file. A short write resumes at done.
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(base::file::last_error()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The size must be known up front because it fixes the header's layout: a large entry gets 20
// extra bytes, which could not be inserted once data follows. Names are not checked for
// duplicates.
Result<void> Writer::begin_entry(std::string_view name, std::uint64_t size) {
  if (open_) return std::unexpected(Error{"entry not finished", {}});
  if (name.empty() || name.size() > 0xffff) return std::unexpected(Error{"invalid entry name length", {}});
  // The offset is taken before the header is put, so it points at the header's first byte.
  Central c{std::string(name), 0, size, flushed_ + buf_.size(), size >= kLargeEntry};
  std::string h;
  le32(h, 0x04034b50);
  le16(h, c.large ? 45 : 20);
  le16(h, ascii(name) ? 0 : kUtf8Flag);
  le16(h, 0);  // stored
  le16(h, 0);  // 00:00:00
  le16(h, kDosDate);
  le32(h, 0);  // CRC, patched at the end of the entry
  le32(h, c.large ? k32 : 0);
  le32(h, c.large ? k32 : 0);
  le16(h, static_cast<std::uint16_t>(name.size()));
  // 2 bytes of id, 2 of length and two 8-byte sizes make 20.
  le16(h, c.large ? 20 : 0);
  h.append(name);
  if (c.large) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  // The entry is recorded only once its header has been accepted, so a failed begin adds nothing
  // to the central directory.
  if (auto r = put(h); !r) return r;
  entries_.push_back(std::move(c));
  open_ = true;
  written_ = 0;
  crc_ = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  return {};
}

Result<void> Writer::write(std::string_view data) {
  // written_ never exceeds the announced size, so the subtraction cannot wrap. With 10 announced
  // and 7 written, a chunk of 4 is refused whole because only 3 remain.
  if (!open_ || data.size() > entries_.back().size - written_)
    return std::unexpected(Error{"entry is longer than announced", {}});
  // zlib's crc32 takes lengths as uInt; feed it in pieces below 4 GiB.
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t step = std::min<std::size_t>(data.size() - off, 1u << 30);
    crc_ = static_cast<std::uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(data.data() + off), static_cast<uInt>(step)));
    off += step;
  }
  written_ += data.size();
  return put(data);
}

Result<void> Writer::end_entry() {
  if (!open_) return std::unexpected(Error{"no entry open", {}});
  auto& c = entries_.back();
  if (written_ != c.size) return std::unexpected(Error{"entry is shorter than announced", {}});
  open_ = false;
  c.crc = crc_;
  std::string fix;
  le32(fix, c.crc);
  if (!c.large) {
    le32(fix, static_cast<std::uint32_t>(c.size));
    le32(fix, static_cast<std::uint32_t>(c.size));
    // The CRC sits at byte 14, after the signature (4) and five 2-byte fields. The two sizes
    // follow at 18 and 22, equal because the data is stored.
    return patch(c.offset + 14, fix);
  }
  if (auto r = patch(c.offset + 14, fix); !r) return r;
  std::string sizes;
  le64(sizes, c.size);
  le64(sizes, c.size);
  // Skips the 30 fixed header bytes, the name and the extra field's id and length. For a
  // 5-character name the sizes start 39 bytes into the header.
  return patch(c.offset + 30 + c.name.size() + 4, sizes);
}

// Call it once, after the last end_entry(). It does not close the descriptor.
Result<void> Writer::finish() {
  if (open_) return std::unexpected(Error{"entry not finished", {}});
  const std::uint64_t cd_offset = flushed_ + buf_.size();
  for (const auto& c : entries_) {
    const bool far = c.offset >= k32;
    std::string extra;
    if (c.large || far) {
      std::string fields;
      if (c.large) {
        le64(fields, c.size);
        le64(fields, c.size);
      }
      // The extra field lists just the values whose 32-bit fields hold the marker, sizes before
      // offset: 8 bytes for a small entry at a far offset, 24 when both apply.
      if (far) le64(fields, c.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    const bool z64 = !extra.empty();
    std::string h;
    le32(h, 0x02014b50);
    le16(h, static_cast<std::uint16_t>((3 << 8) | (z64 ? 45 : 20)));  // made on Unix
    le16(h, z64 ? 45 : 20);
    le16(h, ascii(c.name) ? 0 : kUtf8Flag);
    le16(h, 0);
    le16(h, 0);
    le16(h, kDosDate);
    le32(h, c.crc);
    le32(h, c.large ? k32 : static_cast<std::uint32_t>(c.size));
    le32(h, c.large ? k32 : static_cast<std::uint32_t>(c.size));
    le16(h, static_cast<std::uint16_t>(c.name.size()));
    le16(h, static_cast<std::uint16_t>(extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, kUnixFile0644);
    le32(h, far ? k32 : static_cast<std::uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto r = put(h); !r) return r;
  }
  const std::uint64_t cd_end = flushed_ + buf_.size();
  const std::uint64_t cd_size = cd_end - cd_offset;
  const std::uint64_t count = entries_.size();
  const bool z64 = count > 0xffff || cd_offset >= k32 || cd_size >= k32;
  std::string tail;
  if (z64) {
    le32(tail, 0x06064b50);
    // Counts the record's bytes after this field: 12 in the version and disk fields plus four
    // 8-byte numbers.
    le64(tail, 44);
    le16(tail, (3 << 8) | 45);
    le16(tail, 45);
    le32(tail, 0);
    le32(tail, 0);
    le64(tail, count);
    le64(tail, count);
    le64(tail, cd_size);
    le64(tail, cd_offset);
    le32(tail, 0x07064b50);
    le32(tail, 0);
    le64(tail, cd_end);  // where the ZIP64 end record starts
    le32(tail, 1);
  }
  le32(tail, 0x06054b50);
  le16(tail, 0);
  le16(tail, 0);
  le16(tail, count > 0xffff ? 0xffff : static_cast<std::uint16_t>(count));
  le16(tail, count > 0xffff ? 0xffff : static_cast<std::uint16_t>(count));
  le32(tail, cd_size >= k32 ? k32 : static_cast<std::uint32_t>(cd_size));
  le32(tail, cd_offset >= k32 ? k32 : static_cast<std::uint32_t>(cd_offset));
  le16(tail, 0);
  if (auto r = put(tail); !r) return r;
  // Without this flush the end of the directory could stay in buf_ and the archive would be
  // unreadable.
  return flush();
}

}  // namespace zip
