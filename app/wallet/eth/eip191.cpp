/*
 * Hashes a personal message by feeding prefix, length and bytes to one hasher, so no joined copy
 * is built.
 */
#include "wallet/eth/eip191.hpp"

#include <string>

namespace eth {

Hash32 hash_personal_message(std::span<const std::uint8_t> message) {
  // The prefix literal is split after \x19 because the E that follows is a hex digit and would be
  // read into the escape.
  return Keccak256()
      .update(std::string_view("\x19"
                               "Ethereum Signed Message:\n"))
      .update(std::to_string(message.size()))
      .update(message)
      .finish();
}

}  // namespace eth
