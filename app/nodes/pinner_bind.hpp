#pragma once
// The statement that binds the local IPFS node to a wallet on a chain, signed
// with the node's own Ed25519 key (read anew from the repository's config on
// every call), with the key also given on the Wei25519 curve for verifiers
// that work in short Weierstrass form.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/kubo/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/json.hpp"

namespace pinner_bind {

struct PinnerBindPayload {
  std::string message;
  std::string peer_id;  // "0x" + 76 hex digits
  std::string r, s;     // "0x" + 64 hex digits each
  std::array<std::string, 5> ext_kpub;
};
void to_json(shell::Json& j, const PinnerBindPayload& p);

template <class T>
using Result = sidecar::Result<T>;

// Strict Base64 (RFC 4648 section 4, padding required), else the URL-safe
// alphabet of section 5 with padding; none when neither reads the text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_key_base64(std::string_view text);

// The 32-byte seed of the accepted private key forms (32, 64, 36 and 68 bytes).
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> seed_of(std::span<const std::uint8_t> key);

// Trimmed, every leading lower-case "0x" removed, ASCII letters lower-cased.
[[nodiscard]] std::string normalize_wallet(std::string_view wallet);

// [X, Y] of the Ed25519 public key mapped onto Wei25519, each as u256 hex.
[[nodiscard]] std::array<std::string, 2> wei25519_xy(std::span<const std::uint8_t, 32> public_key);

// The payload from a repository's config text.
[[nodiscard]] Result<PinnerBindPayload> payload_from_config(std::string_view config_text, std::string_view wallet,
                                                            std::uint64_t chain_id);

// Body of pinner_bind_payload.
[[nodiscard]] Result<PinnerBindPayload> pinner_bind_payload(std::string_view wallet, std::uint64_t chain_id,
                                                            kubo::KuboState& state);

}  // namespace pinner_bind
