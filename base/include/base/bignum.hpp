// Owners for OpenSSL's big numbers, for the few places that do curve
// arithmetic by hand. Header only: the callers already link libcrypto.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace base {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// A fresh zero, or null when out of memory.
inline Bn bn() { return Bn(BN_new()); }

}  // namespace base
