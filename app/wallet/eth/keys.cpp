/*
 * Wraps libsecp256k1 for private keys, signatures and addresses, all through one shared context. A
 * PrivateKey reaches callers only after a range check: from_hex decodes and hands over to
 * from_bytes, which verifies the scalar, and tweak_add returns a key only if the library accepts
 * the sum. The public key methods therefore treat a failure as a programming error and throw,
 * while bad input and failed signing come back as error text.
 */
#include "wallet/eth/keys.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "wallet/eth/hex.hpp"

namespace eth {
namespace {

// One context for the process, randomized once against side channels; after
// that it is only read, which libsecp256k1 allows from any thread.
const secp256k1_context* ctx() {
  // A function-local static is initialised once even when several threads arrive together; if the
  // lambda throws, the next call tries again.
  static secp256k1_context* c = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1 || !secp256k1_context_randomize(made, seed))
      throw std::runtime_error("secp256k1 context randomization failed");
    OPENSSL_cleanse(seed, sizeof seed);
    return made;
  }();
  return c;
}

struct WipedPubkey {
  secp256k1_pubkey pk;
  ~WipedPubkey() { OPENSSL_cleanse(&pk, sizeof pk); }
};

}  // namespace

// r fills bytes 0 to 31, s bytes 32 to 63, and v comes last: recovery id 1 with the default offset
// gives 28.
std::array<std::uint8_t, 65> Signature::to_rsv(std::uint8_t v_offset) const {
  std::array<std::uint8_t, 65> out;
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  out[64] = static_cast<std::uint8_t>(recovery_id + v_offset);
  return out;
}

std::expected<PrivateKey, std::string> PrivateKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(fmt::format("private key must be 32 bytes, got {}", bytes.size()));
  // The bytes go straight into k's wiping storage, so a key that fails the check below is cleared
  // when k is dropped.
  PrivateKey k;
  std::copy(bytes.begin(), bytes.end(), k.key_.bytes.begin());
  if (!secp256k1_ec_seckey_verify(ctx(), k.key_.data()))
    return std::unexpected(std::string("private key is zero or not below the curve order"));
  return k;
}

std::expected<PrivateKey, std::string> PrivateKey::from_hex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  // Errors name positions and counts, never the digits themselves.
  if (auto bad = hex_error(text)) return std::unexpected(fmt::format("invalid hex: {}", *bad));
  // An odd count is already ruled out, so halving is exact: 62 digits are reported as 31 bytes.
  // With both checks passed, the decode below cannot fail and its result may be dropped.
  if (text.size() != 64) return std::unexpected(fmt::format("private key must be 32 bytes, got {}", text.size() / 2));
  Secret<32> raw;
  (void)from_hex_into(text, raw.bytes);
  return from_bytes(raw.bytes);
}

std::array<std::uint8_t, 65> PrivateKey::public_key() const {
  WipedPubkey pub;
  if (!secp256k1_ec_pubkey_create(ctx(), &pub.pk, key_.data())) throw std::logic_error("invalid private key");
  std::array<std::uint8_t, 65> out;
  // len is read as the buffer's size and overwritten with the written length, so it has to be set
  // before the call.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pub.pk, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::array<std::uint8_t, 33> PrivateKey::public_key_compressed() const {
  WipedPubkey pub;
  if (!secp256k1_ec_pubkey_create(ctx(), &pub.pk, key_.data())) throw std::logic_error("invalid private key");
  std::array<std::uint8_t, 33> out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pub.pk, SECP256K1_EC_COMPRESSED);
  return out;
}

Address PrivateKey::address() const {
  const auto pub = public_key();
  return address_of_public_key(pub);
}

std::expected<Signature, std::string> PrivateKey::sign_hash(const Hash32& digest) const {
  secp256k1_ecdsa_recoverable_signature rs;
  // A null nonce function selects RFC 6979.
  if (!secp256k1_ecdsa_sign_recoverable(ctx(), &rs, digest.data(), key_.data(), nullptr, nullptr))
    return std::unexpected(std::string("secp256k1 signing failed"));
  // The library's signature type is opaque, so r and s are taken from its compact form, which
  // holds 32 bytes of each and gives the recovery id separately.
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), compact, &recid, &rs);
  Signature sig;
  std::memcpy(sig.r.data(), compact, 32);
  std::memcpy(sig.s.data(), compact + 32, 32);
  sig.recovery_id = static_cast<std::uint8_t>(recid);
  return sig;
}

std::expected<PrivateKey, std::string> PrivateKey::tweak_add(std::span<const std::uint8_t, 32> tweak) const {
  // The sum is made in a copy: this key stays unchanged, and a refused copy wipes itself.
  PrivateKey k = *this;
  if (!secp256k1_ec_seckey_tweak_add(ctx(), k.key_.data(), tweak.data()))
    return std::unexpected(std::string("derived key is invalid"));
  return k;
}

std::expected<Address, std::string> recover_address(const Hash32& digest, const Signature& sig) {
  // The library treats an id outside 0 to 3 as a misuse of its interface, which by default aborts
  // the process, so it is refused here first.
  if (sig.recovery_id > 3) return std::unexpected(std::string("invalid recovery id"));
  unsigned char compact[64];
  std::memcpy(compact, sig.r.data(), 32);
  std::memcpy(compact + 32, sig.s.data(), 32);
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &rs, compact, sig.recovery_id))
    return std::unexpected(std::string("invalid signature"));
  secp256k1_pubkey pk;
  // Success means only that some key fits the signature; the caller still has to compare the
  // address with the one it expects.
  if (!secp256k1_ecdsa_recover(ctx(), &pk, &rs, digest.data())) return std::unexpected(std::string("recovery failed"));
  std::array<std::uint8_t, 65> out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return address_of_public_key(out);
}

Address address_of_public_key(std::span<const std::uint8_t, 65> uncompressed) {
  // Byte 0 is the format tag and not part of the point; hashing it too would give a different
  // address.
  const Hash32 h = keccak256(uncompressed.subspan<1>());
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

}  // namespace eth
