// Small UTF-8 helpers shared by the protocol and the file listing.
#pragma once

#include <cstdint>
#include <string_view>

namespace preview::text {

// Whole text is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool valid_utf8(std::string_view s);

// Cuts Unicode white space (the White_Space property) from both ends. Bytes
// that do not form a valid sequence count as non-space.
std::string_view trim_unicode(std::string_view s);

}  // namespace preview::text
