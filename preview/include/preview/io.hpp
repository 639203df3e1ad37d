// Byte readers shared by both ends of a preview connection: a plain file
// descriptor reader, a buffered reader on top of it (the listener reads the
// answer line and then the WebM stream through one buffer, so nothing read
// ahead is lost) and an in-memory reader for tests and fuzzing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace preview::io {

enum class ErrorKind {
  InvalidData,    // the peer sent something we refuse
  UnexpectedEof,  // the data ended where more was required
  TimedOut,       // a read did not complete within its time-out
  Other,          // any other system error
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

[[nodiscard]] Error invalid_data(std::string message);
[[nodiscard]] Error unexpected_eof();  // message "failed to fill whole buffer"

// Source of bytes. read() returns the number of bytes placed in `out`
// (at least 1 when out is non-empty), or 0 at the end of the data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) = 0;
};

// Reads a socket or file descriptor it does not own. With a time-out, each
// read waits at most that long for data (ErrorKind::TimedOut otherwise).
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
      : fd_(fd), timeout_(timeout) {}
  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// Reads from memory; for tests and the fuzz target.
class MemReader final : public ByteReader {
 public:
  explicit MemReader(std::span<const std::uint8_t> data) : data_(data) {}
  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
};

// Buffered reader over another reader it does not own.
class BufReader final : public ByteReader {
 public:
  explicit BufReader(ByteReader& inner, std::size_t capacity = 8192);

  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override;
  // Fills `out` completely; running out of data is ErrorKind::UnexpectedEof.
  [[nodiscard]] std::expected<void, Error> read_exact(std::span<std::uint8_t> out);
  // Reads up to and including the first `delim`, taking at most `limit` bytes
  // in total. The result ends with `delim` only when one was found in time;
  // it is shorter (possibly empty) when the data ended first.
  std::expected<std::vector<std::uint8_t>, Error> read_until(std::uint8_t delim, std::size_t limit);
  // Bytes already buffered and not yet handed out.
  std::span<const std::uint8_t> buffered() const { return {buf_.data() + pos_, end_ - pos_}; }

 private:
  [[nodiscard]] std::expected<bool, Error> fill();  // false at end of data

  ByteReader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace preview::io
