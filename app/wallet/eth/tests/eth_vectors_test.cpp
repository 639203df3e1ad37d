// Known-answer tests of the signing layer against published vectors.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wallet/eth/address.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/eip191.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/keccak.hpp"
#include "wallet/eth/keys.hpp"
#include "wallet/eth/wallet.hpp"

namespace {

// Runs the wallet layer against fixed answers, from hashing and address case through mnemonics,
// seeds and key derivation to signatures and recovery. Most tests loop over a table of inputs with
// expected results, convert with the two hex helpers at the top and compare text. The extended
// keys of the derivation vectors are taken apart by a decoder local to the tests, so the
// derivation code is not checked against itself. Refused inputs are tested by their exact error
// text, which makes those messages part of the contract.
std::vector<std::uint8_t> unhex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  auto v = eth::from_hex(s);
  // A bad literal marks the test as failed but does not stop it, since ASSERT macros need a void
  // function. The caller gets an empty vector back.
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(std::vector<std::uint8_t>{});
}

std::string hexof(std::span<const std::uint8_t> b) { return eth::to_hex(b); }

TEST(EthKeccak, KnownDigests) {
  EXPECT_EQ(hexof(eth::keccak256(std::string_view(""))),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hexof(eth::keccak256(std::string_view("The quick brown fox jumps over the lazy dog"))),
            "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
  // Around the 136-byte rate, where padding moves to a new block (values from ethers).
  const struct {
    std::size_t n;
    const char* digest;
  } cases[] = {
      {135, "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
      {136, "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
      {137, "d869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39"},
      {300, "5b7e0e47a96f32a88b4f14ca177982790807c40e1a105742ba0fc1babe1ef826"},
  };
  for (const auto& c : cases) {
    const std::string text(c.n, 'a');
    EXPECT_EQ(hexof(eth::keccak256(std::string_view(text))), c.digest) << c.n;
    // Fed in uneven pieces, the sponge gives the same digest.
    eth::Keccak256 k;
    // Seven does not divide 136: the piece starting at offset 133 puts 3 bytes in the first block
    // and, for longer texts, the rest in the second. That exercises an update that crosses a block
    // boundary. substr shortens the last piece by itself.
    for (std::size_t i = 0; i < text.size(); i += 7) k.update(std::string_view(text).substr(i, 7));
    EXPECT_EQ(hexof(k.finish()), c.digest) << c.n;
  }
}

TEST(EthAddress, Eip55List) {
  // The checksum lives in the case of the letters. The first two addresses come out all upper case
  // and the next two all lower case; the rest are mixed.
  const char* cases[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string expected : cases) {
    std::string lower = expected;
    // Lower-casing first shows that the expected case is computed and not carried over from the
    // input. The lambda takes unsigned char because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    eth::Address a;
    auto bytes = unhex(lower);
    // This has to stop the test on a wrong length, since the copy below writes into a fixed
    // 20-byte address.
    ASSERT_EQ(bytes.size(), 20u);
    std::copy(bytes.begin(), bytes.end(), a.begin());
    EXPECT_EQ(eth::checksum_address(a), expected);
  }
}

TEST(EthBip39, WordListIsTheStandardOne) {
  EXPECT_EQ(eth::bip39::kEnglish.front(), "abandon");
  EXPECT_EQ(eth::bip39::kEnglish.back(), "zoo");
  // Lookups use binary search.
  EXPECT_TRUE(std::is_sorted(eth::bip39::kEnglish.begin(), eth::bip39::kEnglish.end()));
  std::string joined;
  // Each word is followed by a newline, the last one too. The digest covers words and order
  // together, so one changed, missing or swapped word is caught.
  for (auto w : eth::bip39::kEnglish) joined.append(w).append("\n");
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), d);
  EXPECT_EQ(hexof(d), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

struct Bip39Case {
  const char* entropy;
  const char* phrase;
  const char* seed;  // with passphrase "TREZOR"
};

// Each word holds 11 bits, and the checksum adds one bit per 32 bits of entropy: 16 bytes give 128
// + 4 = 132 bits or 12 words, 32 bytes give 256 + 8 = 264 bits or 24 words. For 16 zero bytes the
// first eleven words are index 0, "abandon". The last has 7 zero bits and the checksum 0011, which
// is index 3, "about".
const Bip39Case kBip39[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2"
     "f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260"
     "e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81"
     "778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e"
     "18231052e48c069"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a"
     "5e608d68f92fcc8"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold",
     "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32c1ed3eaa3c3b131c88ed8"
     "e7e54c49a5d0998"},
};

TEST(EthBip39, ReferenceVectors) {
  for (const auto& c : kBip39) {
    const auto entropy = unhex(c.entropy);
    auto phrase = eth::bip39::entropy_to_mnemonic(entropy);
    ASSERT_TRUE(phrase.has_value()) << phrase.error();
    EXPECT_EQ(phrase->view(), c.phrase);
    // The way back starts from the table's phrase and not from the one just made, so an error that
    // cancels itself out in a round trip would still show.
    auto back = eth::bip39::mnemonic_to_entropy(c.phrase);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(hexof(*back), c.entropy);
    // The seed is derived from the phrase text and the passphrase, not from the entropy, so it
    // needs its own expected value.
    EXPECT_EQ(hexof(eth::bip39::mnemonic_to_seed(c.phrase, "TREZOR").bytes), c.seed);
  }
}

TEST(EthBip39, RejectsBadPhrases) {
  // Positions in the messages count from one. Twelve times "abandon" fails because the last word
  // then holds checksum 0, where zero entropy needs 3. A double space yields an empty word between
  // its two spaces, and the empty phrase counts as one empty word, so neither is reported as a
  // wrong count.
  const struct {
    const char* phrase;
    const char* error;
  } cases[] = {
      // The last word carries the checksum.
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "invalid checksum"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abouts",
       "unknown word at position 12"},
      // Words are matched exactly; case is not folded.
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "unknown word at position 1"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "invalid word count 11 (12, 15, 18, 21 or 24)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "invalid word count 13 (12, 15, 18, 21 or 24)"},
      {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "empty word at position 2"},
      {"", "empty word at position 1"},
  };
  for (const auto& c : cases) {
    auto r = eth::bip39::mnemonic_to_entropy(c.phrase);
    ASSERT_FALSE(r.has_value()) << c.phrase;
    EXPECT_EQ(r.error(), c.error) << c.phrase;
  }
  std::string many;
  // The space goes before each word but the first, as a leading one would trigger the empty-word
  // error. 25 words get a message of their own and not the "invalid word count" text.
  for (int i = 0; i < 25; ++i) many += i ? " abandon" : "abandon";
  EXPECT_EQ(eth::bip39::mnemonic_to_entropy(many).error(), "too many words (at most 24)");
}

TEST(EthBip39, EntropySizes) {
  // 160 bits plus 5 checksum bits are 165, or 15 words, hence 14 spaces.
  std::vector<std::uint8_t> e(20, 0x11);
  auto p = eth::bip39::entropy_to_mnemonic(e);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::count(p->view().begin(), p->view().end(), ' '), 14);
  // 15 bytes are 120 bits, not a multiple of 32. 36 bytes are such a multiple but exceed the
  // 256-bit maximum, so both rules are covered.
  EXPECT_FALSE(eth::bip39::entropy_to_mnemonic(std::vector<std::uint8_t>(15)).has_value());
  EXPECT_FALSE(eth::bip39::entropy_to_mnemonic(std::vector<std::uint8_t>(36)).has_value());
}

// Chain code and key of a serialised extended private key.
struct Xprv {
  std::string chain_code, key;
  // Number of derivation steps below the master key, which itself has depth 0.
  int depth;
};

// Turns Base58Check text into bytes, checks the trailing checksum and cuts out the fields the
// derivation test compares. Failures are recorded as non-fatal expectations because the function
// returns a value.
Xprv decode_xprv(const std::string& text) {
  static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<std::uint8_t> n;  // big-endian base-256
  for (char ch : text) {
    auto d = alphabet.find(ch);
    EXPECT_NE(d, std::string::npos);
    // Each character multiplies the number so far by 58 and adds its digit, working from the
    // lowest byte up. For "6z" the first digit leaves 05; then 5 * 58 + 57 = 347 = 0x15b stores 5b
    // and carries 1. The carry stays small enough for an int, since 255 * 58 plus a carry is below
    // 15000.
    int carry = static_cast<int>(d);
    for (auto it = n.rbegin(); it != n.rend(); ++it) {
      carry += *it * 58;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    // What is left of the carry becomes new leading bytes, so in the example the result is 01 5b.
    while (carry) {
      n.insert(n.begin(), static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // 78 bytes of payload and 4 of checksum. The payload is version (4), depth (1), parent
  // fingerprint (4), child number (4), chain code (32) and a zero byte before the 32-byte key,
  // which puts the chain code at 13 and the key at 46.
  EXPECT_EQ(n.size(), 82u);
  unsigned char h1[32], h2[32];
  // The checksum is the first four bytes of SHA-256 applied twice to the payload.
  SHA256(n.data(), 78, h1);
  SHA256(h1, 32, h2);
  EXPECT_TRUE(std::equal(h2, h2 + 4, n.begin() + 78)) << "checksum of " << text;
  return {hexof(std::span(n).subspan(13, 32)), hexof(std::span(n).subspan(46, 32)), n[4]};
}

TEST(EthBip32, TestVectors1And2) {
  // Each path adds one step to the one before it for the same seed, so the first failing row
  // points to the step that broke. Both plain and hardened steps occur. 2147483647' is the highest
  // index with the hardened bit set, all 32 bits being one.
  const struct {
    const char* seed;
    const char* path;
    const char* xprv;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "m",
       "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPH"
       "i"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'",
       "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ"
       "7"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'/1",
       "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8f"
       "s"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'/1/2'",
       "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7Ui"
       "M"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'/1/2'/2",
       "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3wDvUAKRHSC34sJ7in33"
       "4"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'/1/2'/2/1000000000",
       "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu7"
       "6"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m",
       "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2"
       "U"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m/0",
       "xprv9vHkqa6EV4sPZHYqZznhT2NPtPCjKuDKGY38FBWLvgaDx45zo9WQRUT3dKYnjwih2yJD9mkrocEZXo1ex8G81dwSM1fwqWpWkeS3v86pgK"
       "t"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m/0/2147483647'",
       "xprv9wSp6B7kry3Vj9m1zSnLvN3xH8RdsPP1Mh7fAaR7aRLcQMKTR2vidYEeEg2mUCTAwCd6vnxVrcjfy2kRgVsFawNzmjuHc2YmYRmagcEPdU"
       "9"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m/0/2147483647'/1",
       "xprv9zFnWC6h2cLgpmSA46vutJzBcfJ8yaJGg8cX1e5StJh45BBciYTRXSd25UEPVuesF9yog62tGAQtHjXajPPdbRCHuWS6T8XA2ECKADdw4E"
       "f"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m/0/2147483647'/1/2147483646'",
       "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsTjSyQbLYnMpCqE2VbFW"
       "c"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5"
       "a"
       "5754514e4b484542",
       "m/0/2147483647'/1/2147483646'/2",
       "xprvA2nrNbFZABcdryreWet9Ea4LvTJcGsqrMzxHx98MMrotbir7yrKCEXw7nadnHM8Dq38EGfSh6dqA9QWTyefMLEcBYJUuekgW4BYPJcr9E7"
       "j"},
  };
  // Each row derives from the seed again, so no row depends on another's result.
  for (const auto& c : cases) {
    const auto seed = unhex(c.seed);
    auto key = eth::bip32::derive_path(seed, c.path);
    ASSERT_TRUE(key.has_value()) << c.path << ": " << key.error();
    const Xprv want = decode_xprv(c.xprv);
    // The chain code is compared as well as the key because it feeds the derivation of the
    // children.
    EXPECT_EQ(hexof(key->chain_code.bytes), want.chain_code) << c.path;
    EXPECT_EQ(hexof(key->key.secret().bytes), want.key) << c.path;
    EXPECT_EQ(key->depth, want.depth) << c.path;
  }
}

TEST(EthBip32, Paths) {
  auto p = eth::bip32::parse_path(eth::bip32::kEthereumPath);
  ASSERT_TRUE(p.has_value());
  // An apostrophe sets the top bit of the index. The bare kHardened in third place is therefore
  // 0', and the last two steps are plain zeros.
  EXPECT_EQ(*p, (std::vector<std::uint32_t>{44 | eth::bip32::kHardened, 60 | eth::bip32::kHardened,
                                            eth::bip32::kHardened, 0, 0}));
  // "h" is accepted as another way to write the apostrophe.
  EXPECT_EQ(eth::bip32::parse_path("m/0h")->front(), eth::bip32::kHardened);
  // A path has to start with "m" and may not have empty steps. 2147483648 is 2^31, which would run
  // into the hardened bit, so plain indices end one below it.
  for (const char* bad : {"", "44'/60'", "m/", "m//0", "m/x", "m/2147483648", "m/-1", "m/1''"})
    EXPECT_FALSE(eth::bip32::parse_path(bad).has_value()) << bad;
}

TEST(EthWallet, HardhatPhraseAccountZero) {
  auto w = eth::LocalWallet::from_mnemonic("test test test test test test test test test test test junk", "",
                                           eth::bip32::kEthereumPath);
  ASSERT_TRUE(w.has_value()) << w.error();
  // Covers the whole chain from phrase to seed to derived key to address; the private key below
  // shows which half is at fault if only the address differs.
  EXPECT_EQ(w->checksum_address(), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  EXPECT_EQ(hexof(w->key.secret().bytes), "ac034d73c4336f31b131912e0cae383cb29339e0898d84b14b75a5d3b34f9cc7");
}

TEST(EthKeys, PrivateKeyParsing) {
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";  // curve order
  // Valid keys run from 1 to the order minus 1, so both the order itself and zero are refused. The
  // prefix "0x" is optional and not counted: 62 digits after it are 31 bytes, and the "g" is
  // reported at position 63, counted from zero. "0X" is not taken as a prefix, so its X is an
  // invalid digit at position 1. Empty text is valid hex of no bytes and fails on length.
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0xac034d73c4336f31b131912e0cae383cb29339e0898d84b14b75a5d3b34f9cc7", nullptr},
      {"AC0974BEC39A17E36BA4A6B4D238FF944BACB478CBED5EFCAE784D7BF4F2FF80", nullptr},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", nullptr},  // order - 1
      {n, "private key is zero or not below the curve order"},
      {std::string(64, 'f'), "private key is zero or not below the curve order"},
      {std::string(64, '0'), "private key is zero or not below the curve order"},
      {"0x" + std::string(62, '1'), "private key must be 32 bytes, got 31"},
      {std::string(66, '1'), "private key must be 32 bytes, got 33"},
      {std::string(63, '1'), "invalid hex: Odd number of digits"},
      {"0x" + std::string(63, '1') + "g", "invalid hex: Invalid character 'g' at position 63"},
      {"0X" + std::string(64, '1'), "invalid hex: Invalid character 'X' at position 1"},
      {"", "private key must be 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto k = eth::PrivateKey::from_hex(c.text);
    if (!c.error) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a key.
      EXPECT_TRUE(k.has_value()) << c.text << ": " << k.error();
    } else {
      // error() may be read only from a failed result, so the loop has to stop here if a bad key
      // was accepted.
      ASSERT_FALSE(k.has_value()) << c.text;
      EXPECT_EQ(k.error(), c.error) << c.text;
    }
  }
}

TEST(EthEip191, PublishedSignature) {
  // web3.js documentation's example key and message.
  auto w = eth::LocalWallet::from_private_key_hex("0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->checksum_address(), "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  // The digest is taken over the EIP-191 prefix, the message length in decimal (here 9) and then
  // the text, not over the text alone.
  EXPECT_EQ(hexof(eth::hash_personal_message(eth::as_bytes("Some data"))),
            "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");
  auto sig = w->sign_message(eth::as_bytes("Some data"));
  ASSERT_TRUE(sig.has_value());
  // Comparing exact bytes works because signing is deterministic: the same key and digest give the
  // same r and s each time. The last byte, 1c, is v = 28, which is 27 plus a recovery id of 1.
  EXPECT_EQ(
      hexof(sig->to_rsv()),
      "b91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd6007e74cd82e037b800186422fc2da167c747ef045e5d"
      "18a5f5d4300f8e1a0291c");
  // Recovery gives the signer back; another digest does not.
  auto rec = eth::recover_address(eth::hash_personal_message(eth::as_bytes("Some data")), *sig);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, w->address);
  auto other = eth::recover_address(eth::hash_personal_message(eth::as_bytes("Some datA")), *sig);
  // With another digest, recovery may fail or produce some unrelated address. Both outcomes are
  // accepted; only the signer's own address would be wrong.
  EXPECT_TRUE(!other.has_value() || *other != w->address);
}

TEST(EthSecure, SecretStringKeepsTextAcrossGrowthAndMoves) {
  eth::SecretString s("short");
  // 5 characters plus 40 times 5 make 205, far beyond the initial text, so the string has to grow
  // while keeping what it holds.
  for (int i = 0; i < 40; ++i) s.append(" word");
  EXPECT_EQ(s.size(), 5u + 40 * 5);
  eth::SecretString moved(std::move(s));
  EXPECT_TRUE(moved.view().starts_with("short word word"));
  eth::SecretString copy = moved;
  EXPECT_EQ(copy, moved);
  // Assigning a much shorter text must leave nothing of the 205 characters in the view.
  copy.assign("x");
  EXPECT_EQ(copy.view(), "x");
}

}  // namespace
