// Release encryption: key text, per-file keys and the counter-mode keystream,
// checked against the openssl command line (HKDF and AES-256-CTR) run as children.
#include "library/release_crypto.hpp"
#include "shell/json.hpp"
#include "testing/library_test_support.hpp"
#include "testing/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using release_crypto::Key;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto x : b) out += {d[x >> 4], d[x & 15]};
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

using library_test::TempDir;

// The whole file enciphered by the openssl command line: HKDF-SHA256 with a zero
// salt, then AES-256-CTR with a zero counter block.
Bytes openssl_encrypt(const TempDir& dir, const Key& key, const Bytes& info, const Bytes& plain) {
  const fs::path key_out = dir.path() / "key.txt", in = dir.path() / "plain.bin", out = dir.path() / "cipher.bin";
  EXPECT_EQ(qm_test::run_to_file(
                {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexkey:" + hex(key),
                 "-kdfopt", "hexsalt:" + std::string(64, '0'), "-kdfopt", "hexinfo:" + hex(info), "HKDF"},
                key_out),
            0);
  std::string file_key;
  // openssl prints the key as hex pairs with colons between them. Keeping just the hex digits, in
  // lowercase, turns "0A:1B" into "0a1b", the form handed to -K below; 64 digits are the 32 bytes
  // that AES-256 needs.
  for (char c : qm_test::slurp(key_out))
    if (std::isxdigit(static_cast<unsigned char>(c))) file_key += static_cast<char>(std::tolower(c));
  EXPECT_EQ(file_key.size(), 64u);
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
  // -K and -iv hand over the raw key and counter block, so no password is stretched. The 32 zero
  // digits are the 16-byte block at which counting starts. Counter mode adds no padding, so the
  // output is as long as the input.
  EXPECT_EQ(qm_test::run_to_file({"openssl", "enc", "-aes-256-ctr", "-K", file_key, "-iv", std::string(32, '0'),
                                  "-nosalt", "-in", in.string(), "-out", out.string()},
                                 dir.path() / "enc.log"),
            0);
  return bytes_of(qm_test::slurp(out));
}

// The bytes run 3, 10, 17 and so on up to 31 * 7 + 3 = 220, all different, so a swapped byte
// changes the key. Some of the hex digits are letters, which the uppercase text in ParsesKeyText
// needs.
const Key kKey = [] {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}();

TEST(ReleaseCrypto, ParsesKeyText) {
  const std::string digits = hex(kKey);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Space around the digits may be Unicode: E3 80 80 is U+3000 and C2 A0 is U+00A0. The order of
  // prefixes matters: "0x0x0X" passes here, while "0X0x" is refused below.
  for (const std::string& ok : std::vector<std::string>{digits, "0x" + digits + "\n", "  0X" + upper + "\t",
                                                        "0x0x0X" + digits, "\xE3\x80\x80" + digits + "\xC2\xA0"}) {
    auto k = release_crypto::parse_release_key(ok);
    ASSERT_TRUE(k.has_value()) << ok;
    EXPECT_EQ(*k, kKey);
  }
  // Texts of 62, 63 and 66 digits have the wrong length. Others have 64 characters with one that
  // is no digit, such as a leading "+" that a general number parser could take for a sign. Space
  // is refused in the middle.
  for (const std::string& bad : std::vector<std::string>{
           digits.substr(0, 62), digits + "00", digits.substr(0, 63), digits.substr(0, 63) + "g", "0X0x" + digits,
           std::string(), "0x", digits.substr(0, 31) + " " + digits.substr(31), "+" + digits.substr(1)}) {
    auto k = release_crypto::parse_release_key(bad);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error(), "release key must be 32 bytes hex");
  }
}

TEST(ReleaseCrypto, MatchesOpensslAtEveryOffset) {
  TempDir dir;
  struct Case {
    std::string info;
    std::size_t size;
  };
  // 4099 bytes are 256 blocks of 16 and 3 more, so the counter carries out of its lowest byte. 33
  // ends one byte into a third block, and 16 is exactly one block.
  const Case cases[] = {{"01 Intro.flac", 1000}, {"CD 2/07 Track \xC3\xA9.flac", 4099}, {"", 33}, {"a", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    const Bytes info = bytes_of(c.info);
    const Bytes plain = random_bytes(c.size, static_cast<unsigned>(c.size));
    const Bytes cipher = openssl_encrypt(dir, kKey, info, plain);
    ASSERT_EQ(cipher.size(), plain.size());
    EXPECT_EQ(release_crypto::crypt_release_bytes(plain, kKey, info, 0), cipher);
    // In counter mode byte n uses keystream block n / 16 at position n % 16, so offset 17 starts
    // in block 1 with one byte skipped. Offsets 15, 16 and 17 lie around the first block border.
    for (std::size_t off :
         {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, c.size / 2, c.size - 1}) {
      // In the 16-byte case offset 17 is past the end, where the unsigned size - off would wrap to
      // a huge length.
      if (off >= c.size) continue;
      const std::span<const std::uint8_t> tail(cipher.data() + off, cipher.size() - off);
      EXPECT_EQ(release_crypto::crypt_release_bytes(tail, kKey, info, off), Bytes(plain.begin() + off, plain.end()))
          << "offset " << off;
    }
  }
}

TEST(ReleaseCrypto, PiecesEqualTheWholeAndCryptingTwiceGivesBack) {
  const Bytes info = bytes_of("disc/track.flac");
  const Bytes data = random_bytes(100, 1);
  const Bytes whole = release_crypto::crypt_release_bytes(data, kKey, info, 0);
  // The cut at 7 falls inside the first block, so the second call has to go on at keystream byte 7
  // and not at a new block.
  Bytes joined = release_crypto::crypt_release_bytes(std::span(data).first(7), kKey, info, 0);
  const Bytes rest = release_crypto::crypt_release_bytes(std::span(data).subspan(7), kKey, info, 7);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(release_crypto::crypt_release_bytes(whole, kKey, info, 0), data);

  // A stream cut at uneven points gives the same bytes.
  release_crypto::StreamCipher stream(kKey, info, 3);
  Bytes streamed(data.begin() + 3, data.end());
  std::size_t at = 0;
  // The position goes from 3 to 4, 9, 25, 56 and 100. None of these is a multiple of 16, so each
  // piece starts inside a block.
  for (std::size_t piece : {1, 5, 16, 31, 44}) {
    stream.apply(std::span(streamed).subspan(at, piece));
    at += piece;
  }
  EXPECT_EQ(stream.position(), 100u);
  EXPECT_EQ(streamed, Bytes(whole.begin() + 3, whole.end()));
}

TEST(ReleaseCrypto, InfoChangesTheKeystream) {
  // Zero bytes XORed with the keystream give the keystream itself, so comparing the outputs
  // compares keystreams.
  const Bytes data(64, 0);
  const Bytes a = release_crypto::crypt_release_bytes(data, kKey, bytes_of("track.flac"), 0);
  const Bytes b = release_crypto::crypt_release_bytes(data, kKey, bytes_of("track.flaC"), 0);
  const Bytes c = release_crypto::crypt_release_bytes(data, kKey, bytes_of("track.flac "), 0);
  std::size_t same_ab = 0, same_ac = 0;
  for (std::size_t i = 0; i < data.size(); ++i) same_ab += a[i] == b[i], same_ac += a[i] == c[i];
  // Unrelated keystreams agree at about 64 / 256 = 0.25 of these positions, so eight or more
  // matches would mean that the info had not changed the key.
  EXPECT_LT(same_ab, 8u);
  EXPECT_LT(same_ac, 8u);
  EXPECT_TRUE(release_crypto::crypt_release_bytes({}, kKey, bytes_of("x"), 12345).empty());
}

TEST(ReleaseCrypto, WhichPathsAreEncrypted) {
  // An image directly in the top folder stays in the clear, and leading slashes of either kind do
  // not count as a folder. ".jpg" is a bare dot name without an extension, while "..jpg" has one
  // after the name ".".
  const std::pair<const char*, bool> table[] = {
      {"cover.jpg", false},
      {"Cover.JPEG", false},
      {"front.Png", false},
      {"a.gif", false},
      {"b.webp", false},
      {"/cover.jpg", false},
      {"\\cover.jpg", false},
      {"//cover.png", false},
      {"..jpg", false},
      {"art/cover.jpg", true},
      {"art\\cover.jpg", true},
      {".jpg", true},
      {"scan.tiff", true},
      {"01.flac", true},
      {"notes.txt", true},
      {"", true},
      {"/", true},
      {"cover", true},
      {"cover.", true},
      {"cover.jpg.flac", true},
      {"cover.j\xFFg", true},
      {"cover.jpg ", true},
  };
  for (const auto& [path, encrypted] : table)
    EXPECT_EQ(release_crypto::should_encrypt_album_relative_path(path), encrypted) << path;
  EXPECT_EQ(release_crypto::normalize_album_relative_path("\\\\a\\b/c"), "a/b/c");
}

TEST(ReleaseCrypto, InfoTheKeyDerivationTakes) {
  struct Case {
    std::size_t length;
    bool usable;
  } cases[] = {{0, true}, {1024, true}, {4096, true}, {1 << 20, false}};
  for (const auto& c : cases) {
    // check_info returns as an error what the StreamCipher constructor throws, so a caller can
    // refuse the info before starting any work.
    const auto r = release_crypto::check_info(Bytes(c.length, 'x'));
    EXPECT_EQ(r.has_value(), c.usable) << c.length;
    if (!c.usable) {
      EXPECT_EQ(r.error(), "release crypto: HKDF failed");
      // The same limit as the cipher itself, which would throw.
      EXPECT_THROW(release_crypto::StreamCipher(Key{}, Bytes(c.length, 'x'), 0), std::runtime_error);
    }
  }
}

}  // namespace

// The table the page's own release encryption is tested against too
// (frontend/src/lib/release-encrypt.test.ts): both sides give the same bytes.
TEST(ReleaseCrypto, SharedVectorsWithThePage) {
  const auto table =
      shell::Json::parse(qm_test::slurp(fs::path(QM_SOURCE_DIR) / "app/library/tests/vectors/release_encrypt.json"));
  auto unhex = [](const std::string& h) {
    Bytes out;
    // The i + 1 bound takes whole pairs, so an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  for (const auto& text : table["key_text"]["valid"])
    EXPECT_TRUE(release_crypto::parse_release_key(text.get<std::string>()).has_value()) << text;
  for (const auto& text : table["key_text"]["invalid"])
    EXPECT_FALSE(release_crypto::parse_release_key(text.get<std::string>()).has_value()) << text;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(table["crypt"].empty());
  for (const auto& c : table["crypt"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto key = release_crypto::parse_release_key(c["keyHex"].get<std::string>());
    ASSERT_TRUE(key.has_value());
    // The info is the path after normalizing, so both sides must normalize alike before their
    // bytes can agree.
    EXPECT_EQ(release_crypto::normalize_album_relative_path(c["path"].get<std::string>()),
              c["info"].get<std::string>());
    const Bytes plain = unhex(c["plainHex"].get<std::string>()), cipher = unhex(c["cipherHex"].get<std::string>());
    const std::uint64_t offset = c["offset"].get<std::uint64_t>();
    EXPECT_EQ(release_crypto::crypt_release_bytes(plain, *key, bytes_of(c["info"].get<std::string>()), offset), cipher);
    EXPECT_EQ(release_crypto::crypt_release_bytes(cipher, *key, bytes_of(c["info"].get<std::string>()), offset), plain);
  }
  for (const auto& p : table["encrypted_paths"])
    EXPECT_EQ(release_crypto::should_encrypt_album_relative_path(p["path"].get<std::string>()),
              p["encrypted"].get<bool>())
        << p["path"];
}
