// Tar reading and writing for archive saves; see tar.hpp.
#include "library/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tar {

namespace {

// GNU long names and pax headers are read whole; a gateway never sends more.
constexpr std::uint64_t kMaxExtensionBody = 1 << 20;

Error format_error(std::string text) { return Error{std::move(text), {}}; }
Error truncated() { return format_error("unexpected end of archive"); }

std::string_view field(const char* block, std::size_t off, std::size_t len) { return {block + off, len}; }

// The bytes of a text field up to its first NUL.
std::string text_field(const char* block, std::size_t off, std::size_t len) {
  const std::string_view f = field(block, off, len);
  // A field that is full has no NUL; find then gives npos and the whole field is taken, such as a
  // name of exactly 100 bytes.
  return std::string(f.substr(0, f.find('\0')));
}

bool all_zero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// Writers differ on whether the checksum adds signed or unsigned bytes.
bool checksum_ok(const char* block) {
  // The checksum field itself counts as eight spaces, because the writer computes the sum before
  // storing it there.
  const auto stored = parse_number(field(block, 148, 8));
  if (!stored) return false;
  std::uint64_t usum = 0;
  std::int64_t ssum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    usum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    ssum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  // The two sums differ only when a byte is above 0x7f: 0xe9 adds 233 to one and takes 23 from the
  // other.
  return *stored == usum || static_cast<std::int64_t>(*stored) == ssum;
}

// Fills from the right and pads with zeros, so 0644 in a width of 8 becomes "0000644" and a NUL.
// Higher bits that do not fit are dropped; put_number checks for that first.
void put_octal(char* dst, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a NUL
  for (std::size_t i = width - 1; i-- > 0;) {
    dst[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  dst[width - 1] = '\0';
}

// Octal when it fits width - 1 digits, else GNU base-256 (big-endian, 0x80 mark).
void put_number(char* dst, std::size_t width, std::uint64_t value) {
  // Despite its name this counts bits, three for each octal digit. A width of 12 gives 33, so
  // sizes below 8589934592 are octal. The test against 64 comes first because a shift that wide is
  // undefined.
  const unsigned digits = static_cast<unsigned>(width - 1) * 3;
  if (digits >= 64 || value < (std::uint64_t{1} << digits)) {
    put_octal(dst, width, value);
    return;
  }
  std::memset(dst, 0, width);
  dst[0] = static_cast<char>(0x80);
  // Stops before index 0 to keep the mark byte. For 8589934592 in a width of 12, bytes 8 to 11
  // stay zero and byte 7 becomes 2.
  for (std::size_t i = width; i-- > 1 && value != 0;) {
    dst[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

// Old archives use a NUL type for files and mark directories only by a trailing slash in the name.
bool Entry::is_regular() const {
  if (type == '0') return true;
  return type == '\0' && (path.empty() || path.back() != '/');
}

// Reads both forms that put_number writes. Blank, malformed, negative or overflowing input gives
// nullopt and not zero, so callers can tell a missing number from a real 0.
std::optional<std::uint64_t> parse_number(std::string_view f) {
  if (f.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    if (first & 0x40) return std::nullopt;  // negative
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // If any of the top eight bits is set, the next shift would push it out.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  f = f.substr(0, f.find('\0'));
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
  if (f.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : f) {
    // The same guard for octal, where each digit needs three free bits.
    if (c < '0' || c > '7' || (v >> 61)) return std::nullopt;
    v = (v << 3) | static_cast<unsigned>(c - '0');
  }
  return v;
}

// Each record is "length key=value" and a newline, and the length counts itself. In "12 path=a/b"
// plus newline, the space is at 2, so the record is the 8 bytes after it and the next one starts
// at 12.
Result<std::vector<std::pair<std::string, std::string>>> parse_pax(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!data.empty()) {
    if (data.find_first_not_of('\0') == std::string_view::npos) break;  // NUL padding
    const auto sp = data.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 20)
      return std::unexpected(format_error("malformed pax header"));
    std::uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return std::unexpected(format_error("malformed pax header"));
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    // The first comparison also keeps len - sp - 2 below from wrapping under zero.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
      return std::unexpected(format_error("malformed pax header"));
    const std::string_view record = data.substr(sp + 1, len - sp - 2);
    // Splits at the first equals sign, so a value may contain more of them.
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return std::unexpected(format_error("malformed pax header"));
    out.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
    data.remove_prefix(len);
  }
  return out;
}

// Loops because a source may return fewer bytes than asked. False means the input ended exactly
// between blocks and the caller allowed that; an end inside a block is always an error.
Result<bool> Reader::read_block(char* block, bool eof_ok) {
  std::size_t got = 0;
  while (got < kBlock) {
    auto n = source_.read({block + got, kBlock - got});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (got == 0 && eof_ok) return false;
      return std::unexpected(truncated());
    }
    got += *n;
  }
  return true;
}

Result<void> Reader::read_exact(char* p, std::size_t n) {
  while (n > 0) {
    auto got = source_.read({p, n});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(truncated());
    p += *got;
    n -= *got;
  }
  return {};
}

Result<void> Reader::skip(std::uint64_t n) {
  std::array<char, 16384> buf;
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    if (auto r = read_exact(buf.data(), step); !r) return r;
    n -= step;
  }
  return {};
}

// The size is checked before memory is set aside for it. The outer modulo makes the padding 0 for
// a size of 512, while 700 needs 324 more bytes.
Result<std::string> Reader::read_small_body(std::uint64_t size) {
  if (size > kMaxExtensionBody) return std::unexpected(format_error("tar extension header is too large"));
  std::string body(static_cast<std::size_t>(size), '\0');
  if (auto r = read_exact(body.data(), body.size()); !r) return std::unexpected(r.error());
  if (auto r = skip((kBlock - size % kBlock) % kBlock); !r) return std::unexpected(r.error());
  return body;
}

// Collects extension headers until a real entry header arrives, then merges them into it. The
// returned entry's body is still in the source: call read for it before the next call here, which
// skips what is left.
Result<std::optional<Entry>> Reader::next() {
  // Once the end has been seen, later calls report it again without touching the source.
  if (done_) return std::optional<Entry>{};
  if (auto r = skip(remaining_ + padding_); !r) return std::unexpected(r.error());
  remaining_ = padding_ = 0;

  std::optional<std::string> long_name, pax_path;
  std::optional<std::uint64_t> pax_size;
  std::array<char, kBlock> block;
  for (;;) {
    // An extension header describes the entry after it, so an archive that ends while one is
    // waiting is truncated.
    const bool pending = long_name || pax_path || pax_size;
    auto got = read_block(block.data(), !pending);
    if (!got) return std::unexpected(got.error());
    // One zero block is enough to end the archive; a source that just stops between entries is
    // accepted as well.
    if (!*got || all_zero(block.data())) {
      if (pending) return std::unexpected(truncated());
      done_ = true;
      return std::optional<Entry>{};
    }
    if (!checksum_ok(block.data())) return std::unexpected(format_error("archive header checksum mismatch"));
    const char type = block[156];
    auto size = parse_number(field(block.data(), 124, 12));
    if (!size) return std::unexpected(format_error("archive entry size is not a number"));

    // A 'K' body is read only to move past it. Types not listed here are returned as entries.
    if (type == 'L' || type == 'K' || type == 'x') {
      auto body = read_small_body(*size);
      if (!body) return std::unexpected(body.error());
      if (type == 'L') {
        long_name = body->substr(0, body->find('\0'));
      } else if (type == 'x') {
        auto records = parse_pax(*body);
        if (!records) return std::unexpected(records.error());
        for (auto& [key, value] : *records) {
          if (key == "path") {
            pax_path = value;
          } else if (key == "size") {
            // Nineteen digits always fit in 64 bits, so stoull cannot throw here.
            const bool digits = !value.empty() && value.size() <= 19 &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) return std::unexpected(format_error("archive entry size is not a number"));
            pax_size = std::stoull(value);
          }
        }
      }
      continue;
    }

    Entry e;
    e.type = type;
    // The pax size wins, because a large size may not fit the header's own field. The body length
    // below must follow it, or the next header would be looked for at the wrong place.
    e.size = pax_size ? *pax_size : *size;
    if (long_name) {
      e.path = std::move(*long_name);
    } else if (pax_path) {
      e.path = std::move(*pax_path);
    } else {
      e.path = text_field(block.data(), 0, 100);
      // POSIX ustar keeps the head of a long path in the prefix field; GNU
      // headers ("ustar  ") use those bytes for other things.
      if (field(block.data(), 257, 6) == std::string_view("ustar\0", 6)) {
        const std::string prefix = text_field(block.data(), 345, 155);
        if (!prefix.empty()) e.path = prefix + "/" + e.path;
      }
    }
    // An unreadable mode leaves the entry's default and an unreadable mtime stays empty; neither
    // fails the entry.
    if (const auto mode = parse_number(field(block.data(), 100, 8)); mode && *mode <= 0xffffffffu)
      e.mode = static_cast<std::uint32_t>(*mode);
    e.mtime = parse_number(field(block.data(), 136, 12));
    remaining_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
    return std::optional<Entry>{std::move(e)};
  }
}

// Zero means the body is finished or the buffer is empty. A source that ends earlier is an error.
// The request is cut to what remains, so the padding and the next header are left for next.
Result<std::size_t> Reader::read(std::span<char> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
  auto got = source_.read(buf.first(want));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(truncated());
  remaining_ -= *got;
  return *got;
}

std::string gnu_header(std::string_view name, char type, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime) {
  std::string h(kBlock, '\0');
  // Longer names are cut at 100 bytes; begin_file writes the full one ahead of this header.
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(h.data() + 100, 8, mode);
  put_number(h.data() + 124, 12, size);
  put_number(h.data() + 136, 12, mtime);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version, NUL included
  // The sum needs this field as spaces and all the others in their final state, so it is taken
  // last. It is at most 512 * 255 = 130560, or 377000 in octal, which fits six digits.
  std::memset(h.data() + 148, ' ', 8);
  std::uint32_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h.data() + 148, 7, sum);  // six digits, NUL, and the space already there
  return h;
}

Result<void> Writer::begin_file(std::string_view path, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime) {
  if (open_) return std::unexpected(format_error("tar entry not finished"));
  if (path.size() > 100) {
    std::string body(path);
    body.push_back('\0');
    // The size includes the NUL but not the padding: a path of 101 bytes announces 102 and is then
    // filled up to 512.
    if (auto r = sink_.write(gnu_header("././@LongLink", 'L', body.size(), 0644, 0)); !r) return r;
    body.resize((body.size() + kBlock - 1) / kBlock * kBlock, '\0');
    if (auto r = sink_.write(body); !r) return r;
  }
  if (auto r = sink_.write(gnu_header(path, '0', size, mode, mtime)); !r) return r;
  // Set only after the header is written, so a failed write leaves no entry open.
  expected_ = size;
  written_ = 0;
  open_ = true;
  return {};
}

Result<void> Writer::write(std::string_view data) {
  // written_ never exceeds expected_, so the subtraction cannot wrap. Refused data is not written
  // at all.
  if (!open_ || data.size() > expected_ - written_)
    return std::unexpected(format_error("tar entry is longer than its header says"));
  written_ += data.size();
  return sink_.write(data);
}

Result<void> Writer::end_file() {
  // The header with the size is already out, so a short body cannot be corrected here and is
  // refused.
  if (!open_ || written_ != expected_)
    return std::unexpected(format_error("tar entry is shorter than its header says"));
  open_ = false;
  static const std::string zeros(kBlock, '\0');
  const auto pad = static_cast<std::size_t>((kBlock - expected_ % kBlock) % kBlock);
  return sink_.write(std::string_view(zeros).substr(0, pad));
}

// Two zero blocks, 1024 bytes, mark the end of a tar archive.
Result<void> Writer::finish() {
  if (open_) return std::unexpected(format_error("tar entry not finished"));
  return sink_.write(std::string(2 * kBlock, '\0'));
}

}  // namespace tar
