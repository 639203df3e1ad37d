// The pinner-bind payload: key forms, wallet rule, errors, and the signature
// and the Wei25519 point checked by Python (cryptography and plain integers).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nodes/pinner_bind.hpp"
#include "testing/test_support.hpp"

namespace {

using pinner_bind::payload_from_config;

// Encodes groups of three bytes as four characters, with missing bytes counted as zero bits and
// shown as "=". So 32 bytes give 44 characters ending in one "=", and 36 bytes give 48 with no
// padding. The URL-safe alphabet changes the last two characters but keeps the padding.
std::string b64(const std::vector<std::uint8_t>& bytes, bool url_safe = false) {
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// PeerID is a dummy: the Python check below expects the payload's peerId to come from the key.
// dump() escapes white space inside the key, so a key with a line break still makes valid JSON.
std::string config_with(const std::string& key) {
  return nlohmann::json{{"Identity", {{"PeerID", "x"}, {"PrivKey", key}}}}.dump();
}

// The cast wraps modulo 256, so any first byte works: seed(3) runs 3, 10, 17 up to 220, while
// seed(200) reaches 0 at index 8.
std::vector<std::uint8_t> seed(std::uint8_t first) {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(first + i * 7);
  return s;
}

// The first argument is taken by value, so the caller's seed stays unchanged and can be reused for
// the next key form.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The public key the payload reports (last element of extKpub) as bytes.
std::vector<std::uint8_t> public_key_of(const pinner_bind::PinnerBindPayload& p) {
  // Starts at 2 to skip the "0x" and reads two hex digits per byte, so a 66-character string gives
  // 32 bytes.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 2; i + 1 < p.ext_kpub[4].size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(p.ext_kpub[4].substr(i, 2), nullptr, 16)));
  return out;
}

// The bare 32-byte seed sets the reference payload, and its public key is then used to build the
// longer forms. Comparing whole payloads also requires the signature to be the same for each form.
TEST(PinnerBind, FourKeyFormsGiveOnePayload) {
  const auto s = seed(3);
  auto base = payload_from_config(config_with(b64(s)), "0xAbC", 1);
  ASSERT_TRUE(base) << base.error().text();
  const auto pub = public_key_of(*base);
  ASSERT_EQ(pub.size(), 32u);
  // In the prefixed forms the fourth byte matches the number of key bytes after it: 0x20 is 32 for
  // the seed alone, 0x40 is 64 for seed plus public key.
  const std::vector<std::string> forms = {
      b64(concat(s, pub)),
      b64(concat({0x08, 0x01, 0x12, 0x20}, s)),
      b64(concat(concat({0x08, 0x01, 0x12, 0x40}, s), pub)),
      "  \n" + b64(concat({0x08, 0x01, 0x12, 0x20}, s), true) + "\t",  // URL-safe, with white space
      b64(concat(s, std::vector<std::uint8_t>(32, 0))),                // the public half is not compared
  };
  for (const auto& form : forms) {
    auto p = payload_from_config(config_with(form), "0xAbC", 1);
    ASSERT_TRUE(p) << form << ": " << p.error().text();
    EXPECT_EQ(shell::Json(*p), shell::Json(*base)) << form;
  }
  // Key order and shape as the page reads them.
  const shell::Json j = *base;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order is part of the contract: a JSON type that sorts its keys would put extKpub first and
  // fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "peerId", "r", "s", "extKpub"}));
  // 78 characters are "0x", 12 hex digits of fixed prefix and 64 digits of public key.
  EXPECT_EQ(j["peerId"].get<std::string>().size(), 78u);
  EXPECT_EQ(j["extKpub"][2], "0x0");
  EXPECT_EQ(j["extKpub"][3], "0x0");
}

// The wallet is trimmed, then leading lower-case "0x" is removed as often as it occurs, then the
// rest is lower-cased. That order shows in "0XBEEF": its capital X is not stripped and ends up as
// "0xbeef".
TEST(PinnerBind, WalletAndChainInTheMessage) {
  const std::string cfg = config_with(b64(seed(9)));
  struct Case {
    std::string wallet;
    std::uint64_t chain;
    std::string prefix;
  };
  // The largest 64-bit chain id must print unsigned, and an empty wallet leaves an empty field
  // between two bars instead of an error.
  const Case cases[] = {
      {"  0xABcd12 \n", 137, "quillmarsh-pinner-bind|137|abcd12|"},
      {"abcd12", 137, "quillmarsh-pinner-bind|137|abcd12|"},
      {"0x0xdead", 0, "quillmarsh-pinner-bind|0|dead|"},
      {"0XBEEF", 18446744073709551615u, "quillmarsh-pinner-bind|18446744073709551615|0xbeef|"},
      {"", 1, "quillmarsh-pinner-bind|1||"},
  };
  for (const auto& c : cases) {
    auto p = payload_from_config(cfg, c.wallet, c.chain);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->message.starts_with(c.prefix)) << p->message;
    // The 76 characters after the prefix are the peer id without its "0x", which the next check
    // confirms by putting it back.
    EXPECT_EQ(p->message.size(), c.prefix.size() + 76) << p->message;
    EXPECT_EQ("0x" + p->message.substr(c.prefix.size()), p->peer_id);
  }
}

// Each case must stop at its own stage with its exact text: parsing the JSON, finding a string
// key, decoding base64, then recognising the key form.
TEST(PinnerBind, RefusedConfigsAndKeys) {
  const auto s = seed(1);
  // The last three decode well but have no accepted form: 31 bytes is one short of a seed, 0x21
  // announces 33 bytes where 32 follow, and 0x02 replaces the second prefix byte 0x01.
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "Kubo repo config is invalid."},
      {R"({"Identity":{}})", "Kubo repo has no peer key."},
      {R"({"Identity":{"PrivKey":42}})", "Kubo repo has no peer key."},
      {R"([1,2])", "Kubo repo has no peer key."},
      {config_with("not base64!"), "Kubo peer key is not valid base64."},
      {config_with(b64(s).substr(0, 43)), "Kubo peer key is not valid base64."},  // padding missing
      {config_with(b64(std::vector<std::uint8_t>(31, 1))), "Kubo peer key is not an Ed25519 private key."},
      {config_with(b64(concat({0x08, 0x01, 0x12, 0x21}, s))), "Kubo peer key is not an Ed25519 private key."},
      {config_with(b64(concat({0x08, 0x02, 0x12, 0x40}, concat(s, s)))),
       "Kubo peer key is not an Ed25519 private key."},
  };
  for (const auto& [cfg, message] : cases) {
    auto p = payload_from_config(cfg, "0x1", 1);
    ASSERT_FALSE(p) << cfg;
    EXPECT_EQ(p.error().text(), message) << cfg;
  }
}

// An unset folder and a folder that does not exist give the same error. The last step points the
// same state at the real folder, which shows that the config itself was usable all along.
TEST(PinnerBind, RepositoryNotKnownOrUnreadable) {
  kubo::KuboState state({});
  qm_test::TempDir dir("pinner");
  qm_test::write_text(dir / "config", config_with(b64(seed(5))));
  // The folder exists, but the node was not configured in this run.
  auto p = pinner_bind::pinner_bind_payload("0x1", 1, state);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Kubo repo is not ready.");
  state.inner.repo_dir = dir / "missing";
  EXPECT_EQ(pinner_bind::pinner_bind_payload("0x1", 1, state).error().text(), "Kubo repo is not ready.");
  state.inner.repo_dir = dir.path();
  EXPECT_TRUE(pinner_bind::pinner_bind_payload("0x1", 1, state));
}

// An independent check: Python's cryptography verifies the signature, and the
// mapping is redone with Python integers; the point must lie on Wei25519.
TEST(PinnerBind, VerifiedByPython) {
  // One JSON object per line, so a single Python run checks the payloads of all six seeds.
  std::string lines;
  for (std::uint8_t first : {0, 1, 7, 42, 200, 255}) {
    auto p = payload_from_config(config_with(b64(seed(first))), "0xA1", 5);
    ASSERT_TRUE(p);
    lines += shell::Json(*p).dump() + "\n";
  }
  // The script recovers x from y: it takes a candidate square root, multiplies it by I, a root of
  // -1, if the square is wrong, and picks the root whose low bit equals the sign bit. With U =
  // (1+y)/(1-y), the expected point is X = U + A/3 and Y = c*U/x. Writing p + 1 - y keeps the
  // value positive before the modular inverse.
  const std::string code = R"PY(
import json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
p = 2**255 - 19
A = 486662
d = (-121665 * pow(121666, p - 2, p)) % p
I = pow(2, (p - 1) // 4, p)
c = int("70d9120b9f5ff9442d84f723fc03b0813a5e2c2eb482e57d3391fb5500ba81e7", 16)
assert c * c % p == (-486664) % p
a = (3 - A * A) * pow(3, p - 2, p) % p
b = (2 * A**3 - 9 * A) * pow(27, p - 2, p) % p
for line in sys.stdin:
    j = json.loads(line)
    pub = bytes.fromhex(j["extKpub"][4][2:])
    sig = bytes.fromhex(j["r"][2:] + j["s"][2:])
    Ed25519PublicKey.from_public_bytes(pub).verify(sig, j["message"].encode())
    assert j["peerId"] == "0x0024080112" + "20" + pub.hex(), j["peerId"]
    assert j["message"] == "quillmarsh-pinner-bind|5|a1|" + j["peerId"][2:]
    yy = int.from_bytes(pub, "little")
    sign, y = yy >> 255, yy & ((1 << 255) - 1)
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    x = pow(x2, (p + 3) // 8, p)
    if x * x % p != x2:
        x = x * I % p
    if x & 1 != sign:
        x = p - x
    U = (1 + y) * pow(p + 1 - y, p - 2, p) % p
    X = (U + A * pow(3, p - 2, p)) % p
    Y = c * (1 + y) * pow((p + 1 - y) * x % p, p - 2, p) % p
    assert j["extKpub"][0] == "0x%064x" % X, (j["extKpub"][0], X)
    assert j["extKpub"][1] == "0x%064x" % Y
    assert (Y * Y - (X**3 + a * X + b)) % p == 0
print("verified")
)PY";
  // A failed assert or signature check ends Python with a non-zero status before "verified" is
  // printed, so both the status and the output are tested.
  auto r = qm_test::run_program({"/usr/bin/python3", "-c", code}, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verified\n") << r.err;
}

}  // namespace
