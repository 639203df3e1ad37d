// The 256-bit integer, RLP, and EIP-1559 transactions read back by ethers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_reference.hpp"
#include "wallet/eth/address.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/rlp.hpp"
#include "wallet/eth/tx1559.hpp"
#include "wallet/eth/uint256.hpp"
#include "wallet/eth/wallet.hpp"

namespace {

using eth::U256;
// Checks the integer, encoding and transaction code from the bottom up, since a signed transaction
// is an RLP list of such integers and byte strings. The first tests compare against fixed text and
// bytes worked out by hand. The last one signs several transactions, sends the raw bytes to ethers
// in Node in one batch, and compares each decoded field with what went in. It needs the Node
// packages installed and fails, rather than skips, without them. The constant here is 2^256 - 1,
// the largest value a U256 holds.
const std::string kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(U256, TextInAndOut) {
  struct Case {
    std::string decimal, hex;
  };
  // Each pair names one number in both bases, and the texts must come back unchanged.
  // 18446744073709551616 is 2^64, the first value that does not fit in 64 bits, so its hex form is
  // a 1 and sixteen zeros.
  const std::vector<Case> cases = {{"0", "0"},
                                   {"1", "1"},
                                   {"255", "ff"},
                                   {"18446744073709551616", "10000000000000000"},
                                   {kMax, std::string(64, 'f')}};
  for (const auto& c : cases) {
    auto d = U256::from_decimal(c.decimal);
    auto h = U256::from_hex_digits(c.hex);
    ASSERT_TRUE(d && h) << c.decimal;
    EXPECT_EQ(*d, *h);
    EXPECT_EQ(d->to_decimal(), c.decimal);
    EXPECT_EQ(d->to_hex(), c.hex);
  }
  // Hex output is lower case without leading zeros, whatever the input looked like. Empty hex
  // digits read as zero, while empty decimal text is refused below.
  EXPECT_EQ(U256::from_hex_digits("00FF")->to_hex(), "ff");
  EXPECT_EQ(*U256::from_hex_digits(""), U256(0));
  // The long entry is kMax plus one, so overflow is refused and does not wrap to zero.
  for (const char* bad :
       {"", "-1", "1a", " 1", "115792089237316195423570985008687907853269984665640564039457584007913129639936"})
    EXPECT_FALSE(U256::from_decimal(bad)) << bad;
  // 64 digits fill 256 bits; a 65th is refused. A "0x" prefix is not accepted by this parser
  // either.
  EXPECT_FALSE(U256::from_hex_digits(std::string(65, '1')));
  EXPECT_FALSE(U256::from_hex_digits("0x1"));
}

TEST(U256, SaturatingAddAndNegate) {
  EXPECT_EQ(U256::max().saturating_add(1), U256::max());
  EXPECT_EQ(U256(2).saturating_add(3), U256(5));
  // The sum leaves the low 64 bits at zero and carries one into the next bits, giving 2^64.
  EXPECT_EQ(U256(~0ull).saturating_add(1).to_hex(), "10000000000000000");
  // Negation is two's complement modulo 2^256: 0 - 1 wraps to the maximum, zero stays zero, and
  // 2^255 is its own negative because 2^256 - 2^255 = 2^255.
  EXPECT_EQ(U256(1).negate(), U256::max());
  EXPECT_EQ(U256(0).negate(), U256(0));
  EXPECT_EQ(U256::pow2(255).negate(), U256::pow2(255));
  EXPECT_TRUE(U256::pow2(64) > U256(~0ull));
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Rlp, Vectors) {
  using eth::rlp::Bytes;
  auto str = [](std::string_view s) { return eth::rlp::encode_bytes(eth::as_bytes(s)); };
  struct Case {
    Bytes encoded;
    std::string hex;
  };
  const std::vector<Bytes> cat_dog = {str("cat"), str("dog")};
  // A single byte below 0x80 stands for itself, so 7f has no prefix but 80 becomes 8180. Strings
  // up to 55 bytes get 0x80 plus the length (55 gives b7); at 56 the prefix turns into b8 followed
  // by the length byte 38. Integers are encoded as their shortest big-endian bytes, so zero is the
  // empty string 80 and 1024 is 820400. In the cat and dog list each item takes 4 bytes, giving c0
  // + 8 = c8.
  const std::vector<Case> cases = {
      {str("dog"), "83646f67"},
      {str(""), "80"},
      {str(std::string(1, '\x7f')), "7f"},
      {str(std::string(1, '\x80')), "8180"},
      {str(std::string(55, 'a')), "b7" + repeat("61", 55)},
      {str(std::string(56, 'a')), "b838" + repeat("61", 56)},
      {eth::rlp::encode_uint(0), "80"},
      {eth::rlp::encode_uint(15), "0f"},
      {eth::rlp::encode_uint(1024), "820400"},
      {eth::rlp::encode_uint(U256::max()), "a0" + std::string(64, 'f')},
      {eth::rlp::encode_list({}), "c0"},
      {eth::rlp::encode_list(cat_dog), "c88363617483646f67"},
  };
  for (const auto& c : cases) EXPECT_EQ(eth::to_hex(c.encoded), c.hex);
  // A list longer than 55 bytes takes the long form.
  const std::vector<Bytes> long_items(20, str("abc"));
  // Each "abc" encodes to 4 bytes, so 20 of them make 80 bytes, or 0x50, after the f8 marker for a
  // one-byte length.
  EXPECT_EQ(eth::to_hex(eth::rlp::encode_list(long_items)).substr(0, 4), "f850");
}

TEST(Eip1559, SignedTransactionsReadBackByEthers) {
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  auto w = eth::LocalWallet::from_mnemonic("test test test test test test test test test test test junk", "",
                                           eth::bip32::kEthereumPath);
  ASSERT_TRUE(w.has_value());
  eth::Address to{};
  // The bytes run from 0x70 to 0x83, all different, so a reversed or shifted address would not
  // compare equal.
  for (std::size_t i = 0; i < to.size(); ++i) to[i] = static_cast<std::uint8_t>(0x70 + i);
  std::vector<eth::Eip1559Tx> txs;
  txs.push_back({421614, 0, 0, 0, 21000, to, 0, {}});
  txs.push_back({421614, 7, 1000000, 2000000000, 30000, to, *U256::from_decimal("1000000000000000000"), {0x12}});
  txs.push_back({1, 1u << 20, *U256::from_decimal("1500000000"), *U256::from_decimal("100000000000"), 1000000, to,
                 *U256::from_decimal("123456789012345678901234567890"), std::vector<std::uint8_t>(300, 0xab)});
  // The chain id is 2^52 - 1, which a JavaScript number still holds exactly. 127 and 128 lie on
  // either side of the one-byte RLP limit, 255 and 256 on either side of a second integer byte,
  // and 55 data bytes are the most the short string form takes.
  txs.push_back({~0ull >> 12, 127, 128, 255, 256, eth::Address{}, 1, std::vector<std::uint8_t>(55, 1)});
  std::vector<nlohmann::json> requests;
  std::vector<std::string> hashes;
  for (const auto& tx : txs) {
    auto raw = eth::sign_transaction(tx, w->key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ((*raw)[0], 0x02);
    // The transaction hash covers the whole signed encoding, type byte and signature included.
    hashes.push_back("0x" + eth::to_hex(eth::keccak256(*raw)));
    requests.push_back({{"op", "parseTx"}, {"raw", "0x" + eth::to_hex(*raw)}});
  }
  // Answers are matched to transactions by index, so the helper has to return one per request in
  // the same order.
  const auto answers = eth_test::node_reference(requests);
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const auto& a = answers[i];
    const auto& tx = txs[i];
    SCOPED_TRACE(a.dump());
    // The fallback given to value() differs from the expected result, so a missing field fails its
    // check and does not throw.
    EXPECT_EQ(a.value("type", 0), 2);
    // The encoding has no sender field; ethers recovers this address from the signature, so a
    // match also proves the signature and the signed digest.
    EXPECT_EQ(a.value("from", ""), w->checksum_address());
    EXPECT_EQ(a.value("chainId", ""), std::to_string(tx.chain_id));
    EXPECT_EQ(a.value("nonce", ""), tx.nonce.to_decimal());
    EXPECT_EQ(a.value("maxPriorityFeePerGas", ""), tx.max_priority_fee_per_gas.to_decimal());
    EXPECT_EQ(a.value("maxFeePerGas", ""), tx.max_fee_per_gas.to_decimal());
    EXPECT_EQ(a.value("gasLimit", ""), tx.gas_limit.to_decimal());
    EXPECT_EQ(a.value("to", ""), eth::checksum_address(tx.to));
    EXPECT_EQ(a.value("value", ""), tx.value.to_decimal());
    EXPECT_EQ(a.value("data", ""), "0x" + eth::to_hex(tx.data));
    EXPECT_EQ(a.value("accessList", -1), 0);
    EXPECT_EQ(a.value("hash", ""), hashes[i]);
  }
}

}  // namespace
