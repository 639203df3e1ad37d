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

}  // namespace preview
