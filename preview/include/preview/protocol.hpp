// The preview wire protocol: the request and answer lines exchanged before the
// audio, and the content-hash rule that names an album everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "preview/io.hpp"
#include "preview/protocol_types.hpp"

namespace preview {

namespace protocol {

// Reads an answer line (without "\n") as JSON. The error is the reader's text.
// Does not run the listener's checks (see listen::check_answer).
[[nodiscard]] std::expected<Answer, std::string> parse_answer(std::string_view line);

}  // namespace protocol

namespace listen {

// The request line for a hash that normalize_hash already accepted.
[[nodiscard]] std::string request_line(std::string_view hash, std::uint32_t file, std::uint64_t start_ms);

// The listener's checks of an answer; the error text names the first failure.
[[nodiscard]] std::expected<void, std::string> check_answer(const Answer& answer);

// Reads exactly the answer line (at most 262,144 bytes with its "\n") from
// the buffer, parses and checks it. Problems with the line are errors of kind
// InvalidData; the reader's own errors come back unchanged. A refusal is an
// answer, not an error. The stream follows in the same buffer.
[[nodiscard]] std::expected<Answer, io::Error> read_answer(io::BufReader& reader);

}  // namespace listen

}  // namespace preview
