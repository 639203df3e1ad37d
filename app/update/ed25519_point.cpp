#include "update/ed25519_point.hpp"

#include "base/bignum.hpp"

namespace desktop_update {
using base::bn;
using base::Bn;

// The point's y is the key with its top bit (the sign of x) cleared; the point
// exists when x^2 = (y^2 - 1) / (d y^2 + 1) has a root modulo p = 2^255 - 19,
// which Euler's criterion decides. Like ordinary (non-strict) verifiers, a y at
// or above p is taken modulo p.
bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key) {
  base::BnCtx ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), r = bn(), t = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !r || !t) return false;

  // p = 2^255 - 19
  BN_zero(p.get());
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  if (!num || !den || !BN_set_word(num.get(), 121665) || !BN_set_word(den.get(), 121666)) return false;
  if (!BN_mod_sub(num.get(), p.get(), num.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get())) return false;

  std::array<std::uint8_t, 32> bytes = key;
  bytes[31] &= 0x7f;
  if (!BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get())) return false;
  if (!BN_nnmod(y.get(), y.get(), p.get(), ctx.get())) return false;

  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) return false;
  // d y^2 + 1 is never zero: -1/d is not a square modulo p.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(x2.get())) return true;
  // (p - 1) / 2
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(r.get());
}

}  // namespace desktop_update
