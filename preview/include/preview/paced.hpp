// Paced sending of an accepted preview stream: the WebM header, then one
// Cluster per second of Opus audio, at most 10 s ahead of real time. The
// encoder runs on a thread of its own and hands finished pieces over a
// channel of two, so it never runs far ahead of the socket. The listener's
// direction is watched the whole time: its end of file ends the stream.
//
// Everything here blocks its calling thread; a host runs one stream per
// thread. Sockets are used with per-call non-blocking flags, so the caller
// may leave the descriptor in either mode; SIGPIPE is never raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "preview/codec.hpp"

namespace preview::host {

inline constexpr std::size_t kClusterPackets = 50;  // 1 s of 20 ms packets
inline constexpr std::chrono::milliseconds kLead{10000};
inline constexpr std::chrono::milliseconds kWriteTimeout{30000};

// What the encoder thread pulls packets from: a PreviewEncoder, or anything
// else that yields 20 ms Opus packets (tests, tools).
struct PacketSource {
  std::uint8_t channels = 2;
  std::uint16_t pre_skip = codec::kDefaultPreSkip;
  // Next packet; none at the end; an error text ends the stream after the
  // packets gathered so far.
  std::function<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>()> next;
};

PacketSource packet_source(codec::PreviewEncoder encoder);

struct PacedOptions {
  std::chrono::milliseconds lead = kLead;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // Called with "preview encode: {}" when the encoder fails mid-file; the
  // default writes the line to standard error.
  std::function<void(const std::string&)> warn;
};

// Writes all bytes within `timeout`. Errors: "listener stopped reading",
// "write: {}".
std::expected<void, std::string> send(int fd, std::span<const std::uint8_t> bytes,
                                      std::chrono::milliseconds timeout = kWriteTimeout);

// Encodes and writes the whole stream paced, without watching the listener.
std::expected<void, std::string> paced(int fd, PacketSource source, const PacedOptions& options = {});

// Blocks until the listener's direction of `fd` reaches end of file or fails,
// discarding what it sends.
void closed(int fd);

// paced() while watching closed(): "listener closed" when the listener leaves
// first (the encoder thread is abandoned and ends at its next hand-over);
// otherwise paced()'s result. The caller then shuts down writing.
std::expected<void, std::string> stream(int fd, PacketSource source, const PacedOptions& options = {});
std::expected<void, std::string> stream(int fd, codec::PreviewEncoder encoder, const PacedOptions& options = {});

}  // namespace preview::host
