/*
 * Fills a caller's buffer from RAND_bytes and reports a failure as text with OpenSSL's own reason.
 */
#include "wallet/eth/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace eth {

std::expected<void, std::string> random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes its length as an int, which could not hold a larger size.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("random request too large"));
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(std::string("random generator failed: ") + buf);
  }
  return {};
}

}  // namespace eth
