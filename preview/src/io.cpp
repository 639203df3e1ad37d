/*
 * Reads bytes from a descriptor or from memory behind one interface, and adds a buffered layer on
 * top. FdReader retries interrupted calls and turns an expired wait into a TimedOut error, while
 * MemReader consumes its span from the front. BufReader serves both read_exact and read_until from
 * one window, pos_ to end_, so the two can be mixed without losing bytes read ahead. Across the
 * readers a count of 0 for a non-empty buffer means end of input.
 */
#include "preview/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace preview::io {

Error invalid_data(std::string message) { return Error{ErrorKind::InvalidData, std::move(message)}; }

Error unexpected_eof() { return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }

std::expected<std::size_t, Error> FdReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    if (timeout_) {
      pollfd p{fd_, POLLIN, 0};
      // poll() takes an int, so a longer time-out is cut to the largest one.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout_->count(), 0x7fffffff)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error{ErrorKind::Other, std::strerror(errno)});
      }
      if (r == 0) return std::unexpected(Error{ErrorKind::TimedOut, "read timed out"});
    }
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // On a blocking socket this is its receive time-out (SO_RCVTIMEO)
      // running out, not a lack of data to wait for.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) == 0) return std::unexpected(Error{ErrorKind::TimedOut, "read timed out"});
      // A non-blocking descriptor without a time-out: wait for data.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(Error{ErrorKind::Other, std::strerror(errno)});
  }
}

std::expected<std::size_t, Error> MemReader::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), data_.size());
  std::copy_n(data_.begin(), n, out.begin());
  data_ = data_.subspan(n);
  return n;
}

// At least one byte of buffer: with none, the inner read would get an empty span, return 0 and
// look like the end of input.
BufReader::BufReader(ByteReader& inner, std::size_t capacity)
    : inner_(inner), buf_(std::max<std::size_t>(capacity, 1)) {}

std::expected<bool, Error> BufReader::fill() {
  // Only an empty window is refilled, so unread bytes are not overwritten; a result of false means
  // end of input.
  if (pos_ < end_) return true;
  pos_ = end_ = 0;
  auto n = inner_.read(buf_);
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return *n > 0;
}

std::expected<std::size_t, Error> BufReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // Large reads bypass the buffer once it is empty.
  if (pos_ == end_ && out.size() >= buf_.size()) return inner_.read(out);
  auto more = fill();
  if (!more) return std::unexpected(more.error());
  if (!*more) return 0;
  std::size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<void, Error> BufReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read(out);
    if (!n) return std::unexpected(n.error());
    // out is not empty here, so 0 can only mean the end; bytes already copied stay consumed.
    if (*n == 0) return std::unexpected(unexpected_eof());
    out = out.subspan(*n);
  }
  return {};
}

// The result includes the delimiter if it was found. Without it, the input ended or the limit was
// reached: limit 5 on "abcdefg\n" gives "abcde" and leaves "fg\n" for the next read.
std::expected<std::vector<std::uint8_t>, Error> BufReader::read_until(std::uint8_t delim, std::size_t limit) {
  std::vector<std::uint8_t> line;
  while (line.size() < limit) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t avail = std::min(end_ - pos_, limit - line.size());
    const std::uint8_t* start = buf_.data() + pos_;
    const void* hit = std::memchr(start, delim, avail);
    std::size_t take = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - start) + 1 : avail;
    line.insert(line.end(), start, start + take);
    pos_ += take;
    if (hit) break;
  }
  return line;
}

}  // namespace preview::io
