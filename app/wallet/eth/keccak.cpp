/*
 * Absorbs bytes into a 25-lane state by xor, permutes the state whenever 136 bytes have gone in,
 * and reads the 32-byte digest from the first four lanes. The position in the block is kept
 * between update calls, so splitting the input differently gives the same digest. finish pads,
 * takes the digest and resets, after which the object can hash a new message.
 */
#include "wallet/eth/keccak.hpp"

#include <openssl/crypto.h>

#include <bit>

namespace eth {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

void keccak_f1600(std::array<std::uint64_t, 25>& a) {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5];
    // Theta: all five column parities are taken before any lane changes, since each lane is then
    // mixed with the parities of both neighbouring columns.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Rho and pi as one walk: t carries the displaced lane onward. Lane 1 moves to lane 10 rotated
    // by 1, the old lane 10 to lane 7 rotated by 3, and so on; lane 0 stays.
    std::uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const std::uint64_t next = a[j];
      a[j] = std::rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // Chi reads the row's old values, so they are copied before the row is overwritten.
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
}

// Lanes are little-endian: byte i of the block goes to lane i/8, bits 8*(i%8).
void xor_byte(std::array<std::uint64_t, 25>& a, std::size_t i, std::uint8_t b) {
  a[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

Keccak256::Keccak256() = default;
// The state may have absorbed secrets (a key hashed into an address).
Keccak256::~Keccak256() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

Keccak256& Keccak256::update(std::span<const std::uint8_t> data) {
  for (auto b : data) {
    xor_byte(state_, pos_++, b);
    if (pos_ == kRate) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  return *this;
}

Keccak256& Keccak256::update(std::string_view text) {
  return update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Hash32 Keccak256::finish() {
  // update leaves pos_ below 136, so the padding has room. At pos_ 135 both xors hit the same byte
  // and give 0x81.
  xor_byte(state_, pos_, 0x01);
  xor_byte(state_, kRate - 1, 0x80);
  keccak_f1600(state_);
  Hash32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
  state_.fill(0);
  pos_ = 0;
  return out;
}

Hash32 keccak256(std::span<const std::uint8_t> data) { return Keccak256().update(data).finish(); }
Hash32 keccak256(std::string_view text) { return Keccak256().update(text).finish(); }

}  // namespace eth
