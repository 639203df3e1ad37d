#pragma once
// Hex text: lower-case encoding and a strict decoder (either case, even count).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/eth/secure.hpp"

namespace eth {

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Same, into wiping memory, for secrets.
[[nodiscard]] SecretString to_hex_secret(std::span<const std::uint8_t> bytes);

// Why text is not an even run of hex digits, or nothing when it is.
[[nodiscard]] std::optional<std::string> hex_error(std::string_view text);

// Decodes hex digits of either case, no prefix. The error describes the first fault.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);
// Decodes exactly out.size() bytes (2 * out.size() digits) into out.
[[nodiscard]] std::expected<void, std::string> from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace eth
