// The listening side of a preview: the request line, the answer's checks, and
// decoding the WebM/Opus stream that follows an accepted answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "preview/io.hpp"
#include "preview/protocol_types.hpp"

namespace preview::listen {

// The request line for a hash that normalize_hash already accepted.
[[nodiscard]] std::string request_line(std::string_view hash, std::uint32_t file, std::uint64_t start_ms);

// The listener's checks of an answer; the error text names the first failure.
[[nodiscard]] std::expected<void, std::string> check_answer(const Answer& answer);

// Reads exactly the answer line (at most 262,144 bytes with its "\n") from
// the buffer, parses and checks it. Problems with the line are errors of kind
// InvalidData; the reader's own errors come back unchanged. A refusal is an
// answer, not an error. The stream follows in the same buffer.
[[nodiscard]] std::expected<Answer, io::Error> read_answer(io::BufReader& reader);

// How a stream ended; played_ms is 48 kHz frames handed to the sink ÷ 48.
struct Outcome {
  enum class Kind { Ended, Stopped, Failed };
  Kind kind = Kind::Ended;
  std::uint64_t played_ms = 0;
  std::string error;  // Failed only: "webm: ...", "opus: ..." or "stream ended early"

  bool operator==(const Outcome&) const = default;
};

// Receives runs of decoded frames (interleaved floats at 48 kHz, at least one
// frame) and the channel count; may block; returns true to stop decoding.
using Sink = std::function<bool(std::span<const float> samples, std::size_t channels)>;

// Reads the WebM stream from `stream` (positioned after the answer line),
// decodes it and feeds the sink. Blocks until the stream ends, fails or the
// sink stops it; a stream running 2 s past expected_ms is cut off as ended.
[[nodiscard]] Outcome decode_stream(io::BufReader& stream, std::uint64_t expected_ms, const Sink& sink);

}  // namespace preview::listen
