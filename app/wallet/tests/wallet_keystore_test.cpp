// The key store and preference files: exact forms, strict reading, atomic
// writes with a backup, modes, and decryption by outside tools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "wallet/keystore.hpp"
#include "wallet_test_support.hpp"

namespace {

using namespace wallet_test;
namespace ks = wallet::keystore;

constexpr const char* kHardhatKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The tests expect exactly this spelling, upper and lower case included, wherever the address is
// derived from kHardhatKey.
constexpr const char* kHardhatAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kPhrase = "test test test test test test test test test test test junk";

// A null mnemonic builds the payload of a wallet that has only a key; it is stored as an absent
// value, not as an empty phrase.
ks::SecretPayload payload(const char* key, const char* mnemonic) {
  ks::SecretPayload p{eth::SecretString(key), std::nullopt};
  if (mnemonic) p.mnemonic = eth::SecretString(mnemonic);
  return p;
}

// The version goes in as raw JSON text, so callers can pass malformed values such as -1, 1.0 or a
// quoted "1". The extra text lands before the closing brace and has to bring its own leading
// comma.
std::string store_text(const std::string& version, const std::string& extra = "") {
  return "{\"version\": " + version +
         ", \"salt_b64\": \"AAAAAAAAAAAAAAAAAAAAAA==\", \"nonce_b64\": \"AAAAAAAAAAAAAAAA\", "
         "\"ciphertext_b64\": \"\", \"address\": \"0x00\"" +
         extra + "}";
}

TEST(WalletKeystore, Base64IsStrict) {
  // These four bytes reach both special symbols, + and /, contain a zero byte and leave one byte
  // over, which needs two padding signs.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x00, 0x61};
  EXPECT_EQ(ks::base64_encode(bytes), "+/8AYQ==");
  EXPECT_EQ(ks::base64_decode("+/8AYQ==").value(), bytes);
  EXPECT_EQ(ks::base64_decode("").value(), std::vector<std::uint8_t>{});
  // Offsets count from 0 and name the first offending character. In "+/8AYR==" that is R at 5: R
  // stands for 17, whose low four bits are dropped on decoding and must be zero. Q, which is 16,
  // gives the same byte in the one accepted spelling.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"+/8AYQ", "invalid length 6 (not a multiple of 4)"}, {"+/8AYR==", "non-canonical final symbol at offset 5"},
      {"+/8AYQ=A", "invalid padding at offset 6"},          {"+/=AYQ==", "invalid padding at offset 2"},
      {"+/8A====", "invalid padding at offset 4"},          {"-/8AYQ==", "invalid symbol '-' at offset 0"},
      {"+/8A YQ=", "invalid symbol ' ' at offset 4"},       {"+/8\nYQ==", "invalid symbol 0x0a at offset 3"},
  };
  for (const auto& c : bad) {
    auto r = ks::base64_decode(c.text);
    // The error may be read only from a failed result, so an unexpected success has to end the
    // test here.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(WalletKeystore, StoreFileReading) {
  // The parser takes any version that fits and leaves judging it to others.
  EXPECT_EQ(ks::parse_store(store_text("7")).value().version, 7u);
  // This is 2^32 - 1, the largest version accepted; the table below refuses the next number up.
  EXPECT_EQ(ks::parse_store(store_text("4294967295")).value().version, 4294967295u);
  // Unknown fields are skipped whatever they hold, even when repeated. Only a repeated known field
  // is an error, as the table shows for address and version.
  EXPECT_TRUE(ks::parse_store(store_text("1", ", \"other\": [1, {\"x\": 2}], \"other\": 3")).has_value());
  // The texts are compared exactly. Note that 1.0 is refused although its value is whole: the
  // number must be written as an integer.
  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {R"({"salt_b64":"","nonce_b64":"","ciphertext_b64":"","address":""})", "missing field `version`"},
      {R"({"version":1,"salt_b64":"","nonce_b64":"","ciphertext_b64":""})", "missing field `address`"},
      {store_text("1", ", \"address\": \"0x01\""), "duplicate field `address`"},
      {store_text("1", ", \"version\": 1"), "duplicate field `version`"},
      {store_text("4294967296"), "invalid type for `version`: expected an unsigned 32-bit integer"},
      {store_text("-1"), "invalid type for `version`: expected an unsigned 32-bit integer"},
      {store_text("1.0"), "invalid type for `version`: expected an unsigned 32-bit integer"},
      {store_text("\"1\""), "invalid type for `version`: expected an unsigned 32-bit integer"},
      {R"({"version":1,"salt_b64":5,"nonce_b64":"","ciphertext_b64":"","address":""})",
       "invalid type for `salt_b64`: expected a string"},
      {"[]", "expected a JSON object, got array"},
  };
  for (const auto& c : bad) {
    auto r = ks::parse_store(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), wallet::WalletError::Kind::Json) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Trailing content and broken text are JSON errors too (the reader's own wording).
  for (std::string t : {store_text("1") + " x", store_text("1") + "{}", std::string("{\"version\":1,")}) {
    auto r = ks::parse_store(t);
    ASSERT_FALSE(r.has_value()) << t;
    // Only the kind is compared, since the wording here belongs to the JSON reader and may change
    // with it.
    EXPECT_EQ(r.error().kind(), wallet::WalletError::Kind::Json);
  }
  // White space after the object is the only trailing content allowed.
  EXPECT_TRUE(ks::parse_store(store_text("1") + " \n\t").has_value());
}

TEST(WalletKeystore, StoreFileForm) {
  ks::StoreFile s{1, "c2FsdA==", "bm9uY2U=", "Y3Q=", kHardhatAddress};
  // The text is pinned to the byte: two-space indent, this field order and no newline at the end.
  // The short salt and nonce pass because writing does not check their lengths.
  EXPECT_EQ(ks::serialize_store(s),
            "{\n  \"version\": 1,\n  \"salt_b64\": \"c2FsdA==\",\n  \"nonce_b64\": \"bm9uY2U=\",\n"
            "  \"ciphertext_b64\": \"Y3Q=\",\n  \"address\": \"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266\"\n}");
}

TEST(WalletKeystore, PayloadForm) {
  // The encrypted payload is compact and puts the key first. PythonDecryptsOurStore expects the
  // same text after decryption.
  EXPECT_EQ(ks::serialize_payload(payload(kHardhatKey, kPhrase)).view(),
            std::string("{\"private_key\":\"") + kHardhatKey + "\",\"mnemonic\":\"" + kPhrase + "\"}");
  // A missing phrase is written as null, not left out, although the reader below accepts both.
  EXPECT_EQ(ks::serialize_payload(payload(kHardhatKey, nullptr)).view(),
            std::string("{\"private_key\":\"") + kHardhatKey + "\",\"mnemonic\":null}");
  // Escapes are written and read back.
  auto odd = payload("a\"b\\c\nd\x01", "\xc3\xa9");
  const auto text = ks::serialize_payload(odd);
  // An independent parser reads the text first, so a mistake shared by our own writer and reader
  // cannot hide. The key holds a quote, a backslash, a newline and a control character, which JSON
  // allows only in escaped form.
  EXPECT_EQ(nlohmann::json::parse(text.view()).at("private_key"), "a\"b\\c\nd\x01");
  auto back = ks::parse_payload(text.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->private_key.view(), "a\"b\\c\nd\x01");
  EXPECT_EQ(back->mnemonic->view(), "\xc3\xa9");

  const struct {
    const char* text;
    const char* key;       // nullptr: refused
    const char* mnemonic;  // nullptr: none
  } cases[] = {
      {R"({"private_key":"0x1"})", "0x1", nullptr},
      {R"( { "mnemonic" : null , "private_key" : "k" } )", "k", nullptr},
      {R"({"private_key":"k","extra":{"a":[1,-2.5e3,true,null,"s"]},"mnemonic":"w \u00e9 \ud83d\ude00"})", "k",
       "w \xc3\xa9 \xf0\x9f\x98\x80"},
      {R"({"mnemonic":"w"})", nullptr, nullptr},
      {R"({"private_key":1})", nullptr, nullptr},
      {R"({"private_key":"a","private_key":"b"})", nullptr, nullptr},
      {R"({"private_key":"a","mnemonic":5})", nullptr, nullptr},
      {R"({"private_key":"a"} x)", nullptr, nullptr},
      {R"({"private_key":"a\q"})", nullptr, nullptr},
      {R"({"private_key":"a","x":01})", nullptr, nullptr},
      {R"({"private_key":"\ud800"})", nullptr, nullptr},
      {"{\"private_key\":\"a\tb\"}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ks::parse_payload(c.text);
    // A null key in the table marks a text that has to be refused; the continue then keeps the
    // checks of an accepted payload from running.
    if (!c.key) {
      EXPECT_FALSE(r.has_value()) << c.text;
      if (!r) {
        EXPECT_EQ(r.error().kind(), wallet::WalletError::Kind::Json);
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->private_key.view(), c.key);
    EXPECT_EQ(r->mnemonic.has_value(), c.mnemonic != nullptr) << c.text;
    // Presence was compared just above without ending the test, so both sides are checked again
    // before the value is read.
    if (c.mnemonic && r->mnemonic) {
      EXPECT_EQ(r->mnemonic->view(), c.mnemonic);
    }
  }
  EXPECT_EQ(ks::parse_payload(R"({"mnemonic":"w"})").error().text(), "missing field `private_key`");
  EXPECT_EQ(ks::parse_payload(R"({"private_key":"a","private_key":"b"})").error().text(),
            "duplicate field `private_key`");
}

TEST(WalletKeystore, PrefsReading) {
  // The last two columns count only where ok is true. The first row shows the defaults:
  // confirmation off, automatic sending on. A null or a number in place of a boolean is an error
  // and does not fall back to the default.
  const struct {
    const char* text;
    bool ok, confirm, auto_send;
  } cases[] = {
      {"{}", true, false, true},
      {R"({"autoSendRewards": false})", true, false, false},
      {R"({"confirmSignatures": true, "other": 1})", true, true, true},
      {R"({"confirmSignatures": 1})", false, false, true},
      {R"({"confirmSignatures": null})", false, false, true},
      {R"({"autoSendRewards": false, "autoSendRewards": true})", false, false, true},
      {"not json", false, false, true},
      {"[]", false, false, true},
  };
  for (const auto& c : cases) {
    auto p = ks::parse_prefs(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->confirm_signatures, c.confirm) << c.text;
      EXPECT_EQ(p->auto_send_rewards, c.auto_send) << c.text;
    }
  }
  // The initialiser order is confirm_signatures, then auto_send_rewards; with true and false, a
  // swap of the two would show.
  EXPECT_EQ(ks::serialize_prefs({true, false}), "{\n  \"confirmSignatures\": true,\n  \"autoSendRewards\": false\n}");
}

TEST(WalletKeystore, PrivateKeyNormalising) {
  // Outer white space goes, every leading 0x is stripped and a single one is put back: "0x0xAbC"
  // loses two prefixes and gains one. The case of the digits is kept.
  EXPECT_EQ(ks::normalize_private_key_text("  0x0xAbC \n").view(), "0xAbC");
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \xa0 escape.
  EXPECT_EQ(ks::normalize_private_key_text("\xc2\xa0"
                                           "abc")
                .view(),
            "0xabc");                                                  // no-break space trimmed
  EXPECT_EQ(ks::normalize_private_key_text("0X12").view(), "0x0X12");  // only lower-case x is a prefix
  // Adding 2 skips the constant's own 0x, so the text carries exactly the doubled prefix and the
  // spaces written here.
  auto u = ks::wallet_from_private_key(std::string(" 0x0x") + (kHardhatKey + 2) + " ");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->address, kHardhatAddress);
  // The long key beginning with f is the order of the secp256k1 curve itself, the smallest value
  // too large to be a key. In the last row the upper-case prefix is not stripped, so X is met as
  // the second character, position 1 counted from 0.
  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {"0x12", "invalid private key: private key must be 32 bytes, got 1"},
      {"", "invalid private key: private key must be 32 bytes, got 0"},
      {std::string(64, '0'), "invalid private key: private key is zero or not below the curve order"},
      {"0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "invalid private key: private key is zero or not below the curve order"},
      {"0X" + std::string(64, '1'), "invalid private key: invalid hex: Invalid character 'X' at position 1"},
  };
  for (const auto& c : bad) {
    auto r = ks::wallet_from_private_key(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().string_form(), c.error);
  }
}

TEST(WalletKeystore, EncryptDecryptRoundTripAndFreshRandomness) {
  auto a = ks::encrypt_payload("correct horse", payload(kHardhatKey, kPhrase));
  // The same password and payload are encrypted twice, so any difference between the two stores
  // comes from the fresh salt and nonce.
  auto b = ks::encrypt_payload("correct horse", payload(kHardhatKey, kPhrase));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // encrypt_payload is given no address and works it out from the private key.
  EXPECT_EQ(a->address, kHardhatAddress);
  EXPECT_EQ(a->version, 1u);
  EXPECT_NE(a->salt_b64, b->salt_b64);
  EXPECT_NE(a->nonce_b64, b->nonce_b64);
  EXPECT_NE(a->ciphertext_b64, b->ciphertext_b64);
  auto p = ks::decrypt_payload("correct horse", *a);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->private_key.view(), kHardhatKey);
  EXPECT_EQ(p->mnemonic->view(), kPhrase);
  // The password is taken byte for byte: no trimming.
  EXPECT_EQ(ks::decrypt_payload("correct horse ", *a).error().text(), "wrong password or corrupt wallet store");

  // A key that yields no address is refused before any store exists; 0x1234 decodes to 2 bytes
  // instead of 32.
  auto bad_key = ks::encrypt_payload("correct horse", payload("0x1234", nullptr));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().text(), "invalid private key: private key must be 32 bytes, got 2");
}

TEST(WalletKeystore, DecryptionFailures) {
  auto good = ks::encrypt_payload("password1", payload(kHardhatKey, nullptr));
  ASSERT_TRUE(good.has_value());
  // Each case changes its own copy of one valid store, so a single field differs from a store that
  // would decrypt.
  auto with = [&](auto change) {
    ks::StoreFile s = *good;
    change(s);
    return s;
  };
  auto flip_ciphertext_byte = [](ks::StoreFile& s) {
    // The change is made on the decoded bytes and encoded again, so the Base64 stays valid and the
    // failure has to come from the decryption itself.
    auto bytes = ks::base64_decode(s.ciphertext_b64).value();
    bytes[3] ^= 0x01;
    s.ciphertext_b64 = ks::base64_encode(bytes);
  };
  // Apart from the first row the password is right, so each error stems from the altered field.
  // Damaged ciphertext reads the same as a wrong password, while malformed fields are named.
  // Cutting the salt at its first = leaves 22 of 24 characters; the long nonce is valid Base64 but
  // decodes to 16 bytes; "AAAA" is a salt of only 3 bytes.
  const struct {
    ks::StoreFile store;
    const char* password;
    std::string error;
  } cases[] = {
      {*good, "password2", "wrong password or corrupt wallet store"},
      {with(flip_ciphertext_byte), "password1", "wrong password or corrupt wallet store"},
      {with([](ks::StoreFile& s) { s.ciphertext_b64 = ks::base64_encode(std::vector<std::uint8_t>(15, 1)); }),
       "password1", "wrong password or corrupt wallet store"},
      {with([](ks::StoreFile& s) { s.salt_b64.erase(s.salt_b64.find('=')); }), "password1",
       "corrupt store (salt): invalid length 22 (not a multiple of 4)"},
      {with([](ks::StoreFile& s) { s.nonce_b64 = "AAAAAAAAAAAAAAAAAAAAAA=="; }), "password1",
       "corrupt store: bad nonce length"},
      {with([](ks::StoreFile& s) { s.nonce_b64 = "!!!!"; }), "password1",
       "corrupt store (nonce): invalid symbol '!' at offset 0"},
      {with([](ks::StoreFile& s) { s.ciphertext_b64 += "A"; }), "password1",
       "corrupt store (ciphertext): invalid length " + std::to_string(good->ciphertext_b64.size() + 1) +
           " (not a multiple of 4)"},
      {with([](ks::StoreFile& s) { s.salt_b64 = "AAAA"; }), "password1", "key derivation failed: Salt is too short"},
  };
  for (const auto& c : cases) {
    auto r = ks::decrypt_payload(c.password, c.store);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Names in dir that look like a temporary file of ours.
std::vector<std::string> temporaries(const fs::path& dir) {
  // The search accepts .tmp anywhere in the name, because some temporary names go on after it.
  // Directory order is unspecified, so the lists compared with this result hold at most one name.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

TEST(WalletKeystore, WritesAtomicallyWithBackupAndPrivateModes) {
  TempData tmp;
  // Neither folder exists yet, so write_store has to create the whole path.
  const fs::path dir = tmp.root() / "deep/er";
  const fs::path store = dir / "wallet.enc.json";
  // The mask is set so that the modes checked below do not depend on who runs the test. It belongs
  // to the whole process and is put back once the modes have been checked.
  const auto old_umask = ::umask(022);
  auto first = ks::encrypt_payload("password1", payload(kHardhatKey, kPhrase));
  ASSERT_TRUE(ks::write_store(store, *first).has_value());
  EXPECT_EQ(read_text(store), ks::serialize_store(*first));
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  // There was no earlier store to keep, so the first write makes no backup.
  EXPECT_FALSE(fs::exists(dir / "wallet.enc.json.bak"));

  // A leftover temporary file (an earlier version's fixed name) is neither
  // reused nor able to widen the next store.
  write_text(dir / "wallet.enc.tmp", "junk");
  // The leftover gets every permission bit. Had it been written into and renamed, the store would
  // show that mode instead of 0600.
  fs::permissions(dir / "wallet.enc.tmp", fs::perms::all);
  auto second = ks::encrypt_payload("password2", payload(kHardhatKey, nullptr));
  ASSERT_TRUE(ks::write_store(store, *second).has_value());
  EXPECT_EQ(read_text(store), ks::serialize_store(*second));
  // The backup holds the previous store byte for byte, still encrypted with the previous password.
  EXPECT_EQ(read_text(dir / "wallet.enc.json.bak"), ks::serialize_store(*first));
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(mode_of(dir / "wallet.enc.json.bak"), 0600u);
  // Only the planted file is left: a write clears up its own temporary file but does not touch
  // others.
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{"wallet.enc.tmp"});

  auto read = ks::read_store(store);
  // The outer level tells whether reading worked, the inner one whether there is a store at all;
  // both are needed before the double dereference.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->ciphertext_b64, second->ciphertext_b64);

  // Preferences hold no secret and get the usual mode.
  ASSERT_TRUE(ks::write_wallet_prefs(tmp.root() / "prefs", {true, false}).has_value());
  EXPECT_EQ(read_text(tmp.root() / "prefs/wallet-prefs.json"), ks::serialize_prefs({true, false}));
  // With the mask 022, the usual creation mode 0666 becomes 0644.
  EXPECT_EQ(mode_of(tmp.root() / "prefs/wallet-prefs.json"), 0644u);
  EXPECT_EQ(temporaries(tmp.root() / "prefs"), std::vector<std::string>{});
  ::umask(old_umask);

  // A write that fails at the rename leaves no temporary file behind.
  fs::create_directories(tmp.root() / "blocked/wallet.enc.json/inside");
  // A folder stands where the store belongs, and a file cannot be renamed over a folder.
  EXPECT_FALSE(ks::write_store(tmp.root() / "blocked/wallet.enc.json", *second).has_value());
  EXPECT_EQ(temporaries(tmp.root() / "blocked"), std::vector<std::string>{});

  // Removal takes the store and every temporary file a crashed write left, of
  // either naming, and leaves the copy.
  write_text(dir / "wallet.enc.tmp.4242.0011223344556677", "junk");
  // The folder now holds the store, its backup and two temporary files, one of each naming.
  ASSERT_TRUE(ks::remove_store_files(store).has_value());
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(dir / "wallet.enc.json.bak"));
  EXPECT_TRUE(ks::remove_store_files(store).has_value());  // nothing left: fine
}

TEST(WalletKeystore, ReadingMissingDirectoryAndUnreadableStores) {
  TempData tmp;
  auto none = ks::read_store(tmp.root() / "wallet.enc.json");
  // A missing file is a successful read with an empty result, which is how callers recognise that
  // there is no wallet yet.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  fs::create_directories(tmp.root() / "d/wallet.enc.json");
  auto dir = ks::read_store(tmp.root() / "d/wallet.enc.json");
  ASSERT_FALSE(dir.has_value());
  // Something does exist at the path, so it must not pass for a missing wallet.
  EXPECT_EQ(dir.error().kind(), wallet::WalletError::Kind::Io);
  EXPECT_EQ(dir.error().text(), "Is a directory");

  // These two bytes are not valid UTF-8. The failure counts as one of reading (Io), not of JSON
  // form.
  write_text(tmp.root() / "bad/wallet.enc.json", "\xff\xfe");
  EXPECT_EQ(ks::read_store(tmp.root() / "bad/wallet.enc.json").error().kind(), wallet::WalletError::Kind::Io);

  // Errors in the content come through read_store with the wording of parse_store.
  write_text(tmp.root() / "e/wallet.enc.json", store_text("1", ", \"address\": \"x\""));
  EXPECT_EQ(ks::read_store(tmp.root() / "e/wallet.enc.json").error().text(), "duplicate field `address`");

  // A store whose metadata cannot be read is an error, not "no wallet". Root
  // reads anything, so the check runs in a child that gave up its privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  write_text(tmp.root() / "locked/wallet.enc.json", "{}");
  fs::permissions(tmp.root() / "locked", fs::perms::owner_all);
  // Others may pass through the outer folder but not enter "locked", so the refusal comes from
  // that inner folder alone.
  fs::permissions(tmp.root(), fs::perms::owner_all | fs::perms::others_exec);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group has to be given up first: once the user id is dropped, the process no longer has
    // the right to change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto r = ks::read_store(tmp.root() / "locked/wallet.enc.json");
    // The child reports through its exit code, because a failed expectation there would not reach
    // the parent's test result. An empty result, code 2, is the dangerous answer: the caller would
    // believe that no wallet exists.
    if (r.has_value()) _exit(r->has_value() ? 3 : 2);
    _exit(r.error().kind() == wallet::WalletError::Kind::Io && r.error().text() == "Permission denied" ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: reported no wallet; 3: read it; 4: other error";
}

TEST(WalletKeystore, PythonDecryptsOurStore) {
  TempData tmp;
  // The password mixes a space with two-byte and four-byte UTF-8 characters, so both programs must
  // derive the key from the same raw bytes.
  const std::string password = "p\xc3\xa4ssw\xc3\xb6rd \xf0\x9f\x94\x91";
  auto store = ks::encrypt_payload(password, payload(kHardhatKey, kPhrase));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(ks::write_store(tmp.store(), *store).has_value());
  const fs::path script = fs::path(QM_SOURCE_DIR) / "app/wallet/tests/wallet_store_decrypt.py";
  const fs::path out = tmp.root() / "out.json";
  // The script gets the password on its standard input and the path of the store as its only
  // argument.
  write_text(tmp.root() / "pw", password);
  const pid_t pid = fork();
  if (pid == 0) {
    freopen((tmp.root() / "pw").c_str(), "rb", stdin);
    freopen(out.c_str(), "wb", stdout);
    // execl takes a variable number of arguments, so the closing null has to be cast to a pointer
    // type. If the interpreter is missing, the call returns and the child exits with 127, which
    // fails the check below.
    execl("/usr/bin/python3", "python3", script.c_str(), tmp.store().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The decrypted text must match to the byte, so the field order and compact form of
  // serialize_payload are part of what outside tools see.
  EXPECT_EQ(read_text(out), std::string("{\"private_key\":\"") + kHardhatKey + "\",\"mnemonic\":\"" + kPhrase + "\"}");
}

}  // namespace
