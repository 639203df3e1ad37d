/*
 * Produces a signed statement that ties the node's Ed25519 identity to a wallet and a chain.
 * pinner_bind_payload takes the repository path from the shared state and reads the config;
 * payload_from_config then goes from base64 text to key bytes to seed to an OpenSSL key, and signs
 * the message with it. wei25519_xy converts the public half to the other curve's coordinates. An
 * unreadable config or key ends the call with an error result.
 */
#include "nodes/pinner_bind.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/bignum.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace pinner_bind {
namespace {

// The field prime 2^255 - 19, the modulus of the arithmetic in wei25519_xy.
constexpr const char* kP = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kDelta = "2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad2451";
constexpr const char* kC = "70d9120b9f5ff9442d84f723fc03b0813a5e2c2eb482e57d3391fb5500ba81e7";
// A square root of -1 modulo kP, used to correct a candidate root.
constexpr const char* kI = "2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

using base::bn;
using base::Bn;

Bn bn_hex(const char* h) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, h);
  return Bn(b);
}
Bn bn_word(unsigned long w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}

std::string u256_hex(const BIGNUM* n) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  // BN_bn2bin writes no leading zero bytes, so short values are padded on the left to 32 bytes: 1
  // becomes 0x, 63 zeros and a 1.
  BN_bn2bin(n, bytes.data());
  if (bytes.size() > 32) bytes.erase(bytes.begin(), bytes.end() - 32);
  std::vector<std::uint8_t> padded(32 - bytes.size(), 0);
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  return "0x" + hex(padded);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void to_json(shell::Json& j, const PinnerBindPayload& p) {
  j = shell::Json::object();
  j["message"] = p.message;
  j["peerId"] = p.peer_id;
  j["r"] = p.r;
  j["s"] = p.s;
  j["extKpub"] = p.ext_kpub;
}

std::optional<std::vector<std::uint8_t>> decode_key_base64(std::string_view text) {
  if (auto v = base::base64::decode(text)) return std::move(*v);
  if (auto v = base::base64::decode(text, base::base64::Alphabet::UrlSafe)) return std::move(*v);
  return std::nullopt;
}

// The 36 and 68 byte forms carry a four-byte prefix whose last byte is the length of what follows:
// 0x20 is 32, 0x40 is 64. Of a 64-byte key only the first half is the seed; the rest is not read.
std::optional<std::array<std::uint8_t, 32>> seed_of(std::span<const std::uint8_t> key) {
  std::size_t offset;
  switch (key.size()) {
    case 32:
    case 64: offset = 0; break;
    case 36:
      if (key[0] != 0x08 || key[1] != 0x01 || key[2] != 0x12 || key[3] != 0x20) return std::nullopt;
      offset = 4;
      break;
    case 68:
      if (key[0] != 0x08 || key[1] != 0x01 || key[2] != 0x12 || key[3] != 0x40) return std::nullopt;
      offset = 4;
      break;
    default: return std::nullopt;
  }
  std::array<std::uint8_t, 32> seed;
  std::copy_n(key.begin() + static_cast<std::ptrdiff_t>(offset), 32, seed.begin());
  return seed;
}

std::string normalize_wallet(std::string_view wallet) {
  // Only lower-case prefixes go: "0x0xAB" gives "ab", but "0XAB" gives "0xab".
  std::string_view w = base::text::trim(wallet);
  while (w.starts_with("0x")) w.remove_prefix(2);
  std::string out(w);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Recovers the point from its compressed form, solving x² = (y² - 1) / (d·y² + 1) for x, then
// moves it to Montgomery and on to Weierstrass form. The bytes must encode a point on the curve,
// as a key derived from a private key does.
std::array<std::string, 2> wei25519_xy(std::span<const std::uint8_t, 32> pk) {
  base::BnCtx ctx(BN_CTX_new());
  BN_CTX* c = ctx.get();
  const Bn p = bn_hex(kP), delta = bn_hex(kDelta), cc = bn_hex(kC), i = bn_hex(kI), one = bn_word(1);
  // d = p - 121665 * inv(121666)
  Bn p2 = bn(), d = bn(), t = bn();
  BN_sub(p2.get(), p.get(), bn_word(2).get());
  // Inverse by Fermat's little theorem: x^(p-2) · x = 1 mod p for x other than zero.
  auto inv = [&](const BIGNUM* x) {
    Bn r = bn();
    BN_mod_exp(r.get(), x, p2.get(), p.get(), c);
    return r;
  };
  BN_mod_mul(t.get(), bn_word(121665).get(), inv(bn_word(121666).get()).get(), p.get(), c);
  BN_mod_sub(d.get(), p.get(), t.get(), p.get(), c);

  std::array<std::uint8_t, 32> le;
  std::copy(pk.begin(), pk.end(), le.begin());
  // The top bit of the last byte is the parity of x, not part of y: 0x85 there means an odd x and
  // leaves 0x05.
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn y(BN_lebin2bn(le.data(), 32, nullptr));

  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), x = bn(), e = bn();
  BN_mod_sqr(y2.get(), y.get(), p.get(), c);
  // u = (y² + p - 1) mod p, v = (d·y² + 1) mod p
  BN_add(u.get(), y2.get(), p.get());
  BN_sub(u.get(), u.get(), one.get());
  BN_nnmod(u.get(), u.get(), p.get(), c);
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c);
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), c);
  BN_mod_mul(x2.get(), u.get(), inv(v.get()).get(), p.get(), c);
  // x = x2^((p+3)/8)
  BN_add(e.get(), p.get(), bn_word(3).get());
  // p ends in 0xed, so p + 3 ends in 0xf0 and dropping three bits divides exactly.
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(x.get(), x2.get(), e.get(), p.get(), c);
  BN_mod_sqr(t.get(), x.get(), p.get(), c);
  // The candidate's square is x2 or -x2; in the second case multiplying by the root of -1 turns it
  // into a true root.
  if (BN_cmp(t.get(), x2.get()) != 0) BN_mod_mul(x.get(), x.get(), i.get(), p.get(), c);
  // x and p - x are both roots, and as p is odd, one of them is odd and the other even unless x is
  // zero; the sign bit picks between them.
  if (BN_is_odd(x.get()) != sign) BN_sub(x.get(), p.get(), x.get());

  // U = (1+y) / (p+1-y); X = U + δ; Y = c·(1+y) / ((p+1-y)·x)
  Bn one_plus_y = bn(), den = bn(), U = bn(), X = bn(), Y = bn();
  BN_add(one_plus_y.get(), one.get(), y.get());
  BN_nnmod(one_plus_y.get(), one_plus_y.get(), p.get(), c);
  BN_add(den.get(), p.get(), one.get());
  BN_sub(den.get(), den.get(), y.get());
  BN_nnmod(den.get(), den.get(), p.get(), c);
  BN_mod_mul(U.get(), one_plus_y.get(), inv(den.get()).get(), p.get(), c);
  BN_mod_add(X.get(), U.get(), delta.get(), p.get(), c);
  BN_mod_mul(t.get(), den.get(), x.get(), p.get(), c);
  BN_mod_mul(Y.get(), cc.get(), one_plus_y.get(), p.get(), c);
  BN_mod_mul(Y.get(), Y.get(), inv(t.get()).get(), p.get(), c);
  return {u256_hex(X.get()), u256_hex(Y.get())};
}

Result<PinnerBindPayload> payload_from_config(std::string_view config_text, std::string_view wallet,
                                              std::uint64_t chain_id) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(config_text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(sidecar::err("Kubo repo config is invalid."));
  }
  const nlohmann::json::json_pointer pointer("/Identity/PrivKey");
  if (!config.contains(pointer) || !config.at(pointer).is_string())
    return std::unexpected(sidecar::err("Kubo repo has no peer key."));
  auto key = decode_key_base64(base::text::trim(config.at(pointer).get_ref<const std::string&>()));
  if (!key) return std::unexpected(sidecar::err("Kubo peer key is not valid base64."));
  auto seed = seed_of(*key);
  // Wiped before the check, so a key of the wrong form does not linger in this buffer either.
  OPENSSL_cleanse(key->data(), key->size());
  if (!seed) return std::unexpected(sidecar::err("Kubo peer key is not an Ed25519 private key."));

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  // OpenSSL keeps its own copy in pkey, so the seed can go before the first return below.
  OPENSSL_cleanse(seed->data(), seed->size());
  std::array<std::uint8_t, 32> pub{};
  std::size_t pub_len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != 32)
    return std::unexpected(sidecar::err("Kubo peer key is not an Ed25519 private key."));

  // 0x24 counts the 36 bytes after it: four more fixed bytes and the 32-byte public key. The whole
  // is 38 bytes, hence 76 hex digits.
  std::vector<std::uint8_t> peer = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  peer.insert(peer.end(), pub.begin(), pub.end());
  PinnerBindPayload out;
  // The signature covers these exact bytes, so a change of order, separator or letter case breaks
  // it. Chain 1 and wallet 0xAB give a text with |1|ab|0024 in it.
  out.message = fmt::format("quillmarsh-pinner-bind|{}|{}|{}", chain_id, normalize_wallet(wallet), hex(peer));
  out.peer_id = "0x" + hex(peer);

  std::array<std::uint8_t, 64> sig{};
  std::size_t sig_len = sig.size();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named and the message is signed in one call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(out.message.data()),
                     out.message.size()) != 1 ||
      sig_len != 64)
    return std::unexpected(sidecar::err("Kubo peer key is not an Ed25519 private key."));
  out.r = "0x" + hex(std::span(sig).first(32));
  out.s = "0x" + hex(std::span(sig).subspan(32));
  auto xy = wei25519_xy(pub);
  out.ext_kpub = {xy[0], xy[1], "0x0", "0x0", "0x" + hex(pub)};
  return out;
}

Result<PinnerBindPayload> pinner_bind_payload(std::string_view wallet, std::uint64_t chain_id, kubo::KuboState& state) {
  std::optional<std::filesystem::path> repo;
  {
    // Held only to copy the path, so the file read and the signing do not block others using the
    // state.
    std::lock_guard lock(state.mutex);
    repo = state.inner.repo_dir;
  }
  if (!repo) return std::unexpected(sidecar::err("Kubo repo is not ready."));
  auto text = base::file::read_all(*repo / "config");
  if (!text) return std::unexpected(sidecar::err("Kubo repo is not ready."));
  auto payload = payload_from_config(*text, wallet, chain_id);
  // Runs for error results too, since payload_from_config returns them as values.
  OPENSSL_cleanse(text->data(), text->size());
  return payload;
}

}  // namespace pinner_bind
