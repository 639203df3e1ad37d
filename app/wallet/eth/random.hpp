#pragma once
// Cryptographically secure random bytes (OpenSSL's generator, seeded by the OS).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace eth {

[[nodiscard]] std::expected<void, std::string> random_fill(std::span<std::uint8_t> out);

}  // namespace eth
