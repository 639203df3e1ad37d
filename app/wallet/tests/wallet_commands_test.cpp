// The twelve wallet commands on a real data folder: the state table, the
// exact messages, and that failed commands leave the disk alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "wallet/commands.hpp"
#include "wallet/keystore.hpp"
#include "wallet_test_support.hpp"

namespace {

using namespace wallet_test;
namespace cmd = wallet::commands;

// The phrase, address and key belong to one account. The import tests rely on that: the phrase
// must yield this address and export this key.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kHardhatAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kHardhatHex = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kExists = "Wallet already exists. Remove it before creating or importing another.";
// One text for a wrong password and for a damaged store, so a test that expects it cannot tell the
// two apart by the message.
constexpr const char* kWrong = "wrong password or corrupt wallet store";

// gtest builds a new fixture for each test, so a test begins with its own state, locked and with
// default settings.
class WalletCommands : public ::testing::Test {
 protected:
  TempData data;
  shell::AppHandle app{std::make_shared<FolderHost>()};
  std::shared_ptr<wallet::WalletState> st = wallet::WalletState::create();

  // For tests where the status must succeed. A failure is recorded without ending the test, and a
  // null value is returned in place of the status.
  shell::Json status() {
    auto s = cmd::wallet_status(app, *st);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? s->to_json() : shell::Json();
  }
  // Gives a success a text of its own, so an unexpected success shows up as a mismatch and no
  // error is read from a result that has none.
  template <class R>
  static std::string error_of(const R& r) {
    return r.has_value() ? std::string("<no error>") : r.error().string_form();
  }
};

TEST_F(WalletCommands, AnswersAsJson) {
  // What the command table does with results and errors.
  shell::Json exported = eth::SecretString("0xabc");
  EXPECT_EQ(exported.dump(), "\"0xabc\"");
  shell::Json address = wallet::AddressResult{kHardhatAddress};
  EXPECT_EQ(address.dump(), std::string("{\"address\":\"") + kHardhatAddress + "\"}");
  shell::Json created = wallet::CreateResult{"0xA", eth::SecretString("w1 w2")};
  EXPECT_EQ(created.dump(), R"({"address":"0xA","mnemonic":"w1 w2"})");
  // An RPC error crosses as a marker followed by JSON, which lets the page recover the code; data
  // that is absent is written as null.
  EXPECT_EQ(error_text(wallet::WalletError::rpc(-32601, "m", std::nullopt)),
            R"(__qm_rpc_error__{"code":-32601,"data":null,"message":"m"})");
}

TEST_F(WalletCommands, FreshStatus) {
  // Comparing the whole text fixes the order of the members as well as their values: "exists"
  // comes first, where sorted keys would begin with "address".
  EXPECT_EQ(status().dump(),
            R"({"exists":false,"unlocked":false,"address":null,"chainId":421614,"confirmSignatures":false,)"
            R"("autoSendRewards":true})");
  EXPECT_TRUE(fs::is_directory(data.app_dir()));
}

TEST_F(WalletCommands, CreateLockUnlockExportRemove) {
  auto created = cmd::wallet_create(app, *st, "password1");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const auto cj = created->to_json();
  EXPECT_EQ(cj.begin().key(), "address");
  const std::string address = cj["address"];
  const std::string phrase = cj["mnemonic"];
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  // Only the owner may read or write the store.
  EXPECT_EQ(mode_of(data.store()), 0600u);
  // The phrase really gives the address.
  auto again = eth::LocalWallet::from_mnemonic(phrase, "", "m/44'/60'/0'/0/0");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->checksum_address(), address);

  auto s = status();
  EXPECT_EQ(s["exists"], true);
  EXPECT_EQ(s["unlocked"], true);
  EXPECT_EQ(s["address"], address);

  // Existing store refuses create and both imports, locked or not.
  EXPECT_EQ(error_of(cmd::wallet_create(app, *st, "password1")), kExists);
  ASSERT_TRUE(cmd::wallet_lock(*st).has_value());
  ASSERT_TRUE(cmd::wallet_lock(*st).has_value());  // already locked: fine
  EXPECT_EQ(error_of(cmd::wallet_import_mnemonic(app, *st, kPhrase, "password1")), kExists);
  EXPECT_EQ(error_of(cmd::wallet_import_private_key(app, *st, kHardhatHex, "password1")), kExists);

  s = status();
  EXPECT_EQ(s["unlocked"], false);
  EXPECT_EQ(s["address"], address);  // from the store while locked

  // Taken while locked and compared near the end of the refusals. Everything between, including
  // the successful unlocks and exports, must leave the files byte for byte as they were.
  const auto before = snapshot(data.root());
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "")), "Enter a password to unlock");
  // Only an empty password gets the prompt text. A space is tried as a password and fails like any
  // other wrong one.
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, " ")), kWrong);
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "password2")), kWrong);
  EXPECT_EQ(status()["unlocked"], false);
  auto unlocked = cmd::wallet_unlock(app, *st, "password1");
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(unlocked->to_json().dump(), "{\"address\":\"" + address + "\"}");
  // Unlocking again rebuilds the account.
  ASSERT_TRUE(cmd::wallet_unlock(app, *st, "password1").has_value());

  auto key = cmd::wallet_export_private_key(app, *st, "password1");
  ASSERT_TRUE(key.has_value());
  // Two characters of prefix and 64 hex digits for 32 bytes.
  EXPECT_EQ(key->size(), 66u);
  EXPECT_TRUE(key->view().starts_with("0x"));
  // The search starts at index 2, because the 'x' of the prefix would otherwise be found at index
  // 1.
  EXPECT_EQ(key->view().find_first_not_of("0123456789abcdef", 2), std::string_view::npos);
  EXPECT_EQ(cmd::wallet_export_mnemonic(app, *st, "password1")->view(), phrase);
  // Export treats an empty password as a wrong one, unlike unlock and remove, which ask for a
  // password.
  EXPECT_EQ(error_of(cmd::wallet_export_private_key(app, *st, "")), kWrong);
  EXPECT_EQ(error_of(cmd::wallet_export_mnemonic(app, *st, "nope-nope")), kWrong);

  EXPECT_EQ(error_of(cmd::wallet_remove(app, *st, "")), "Enter a password to unlock");
  EXPECT_EQ(error_of(cmd::wallet_remove(app, *st, "password2")), kWrong);
  // A refused removal must not lock the wallet either.
  EXPECT_EQ(status()["unlocked"], true);
  EXPECT_EQ(snapshot(data.root()), before);

  // Both preferences are moved off their defaults first, so the reset made by the removal can be
  // seen.
  ASSERT_TRUE(cmd::wallet_set_auto_send_rewards(app, *st, false).has_value());
  ASSERT_TRUE(cmd::wallet_set_confirm_signatures(app, *st, true).has_value());
  ASSERT_TRUE(cmd::wallet_remove(app, *st, "password1").has_value());
  s = status();
  EXPECT_EQ(s["exists"], false);
  EXPECT_EQ(s["unlocked"], false);
  EXPECT_EQ(s["address"], nullptr);
  EXPECT_FALSE(fs::exists(data.store()));
  // The removed wallet's choices go with it: the next one starts with the defaults.
  EXPECT_EQ(s["confirmSignatures"], false);
  EXPECT_EQ(s["autoSendRewards"], true);
  EXPECT_EQ(nlohmann::json::parse(read_text(data.app_dir() / "wallet-prefs.json")),
            nlohmann::json::parse(R"({"confirmSignatures":false,"autoSendRewards":true})"));
  // A new state has nothing in memory, so this value shows that the reset reached the disk.
  EXPECT_EQ(cmd::wallet_status(app, *wallet::WalletState::create())->to_json()["confirmSignatures"], false);

  // Unlock has a longer message for a missing wallet than remove and the exports do.
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "password1")), "No wallet found. Create or import one first.");
  EXPECT_EQ(error_of(cmd::wallet_remove(app, *st, "password1")), "No wallet found");
  EXPECT_EQ(error_of(cmd::wallet_export_private_key(app, *st, "password1")), "No wallet found");
  EXPECT_EQ(error_of(cmd::wallet_export_mnemonic(app, *st, "password1")), "No wallet found");

  // A new wallet after removal: the old store's copy is kept as the backup
  // only when a store was there to copy; here none was.
  ASSERT_TRUE(cmd::wallet_import_mnemonic(app, *st, kPhrase, "password1").has_value());
  EXPECT_FALSE(fs::exists(data.app_dir() / "wallet.enc.json.bak"));
}

TEST_F(WalletCommands, PasswordLengthCountsCharacters) {
  const std::string seven_wide =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x94\x91";  // 7 chars, 16 bytes
  // One more two-byte character makes 8 characters in 18 bytes. The refusal of the 16-byte
  // password shows that bytes are not what is counted.
  const std::string eight_wide = seven_wide + "\xc3\xa9";
  const char* too_short = "Password must be at least 8 characters";
  EXPECT_EQ(error_of(cmd::wallet_create(app, *st, seven_wide)), too_short);
  EXPECT_EQ(error_of(cmd::wallet_import_mnemonic(app, *st, kPhrase, "1234567")), too_short);
  EXPECT_EQ(error_of(cmd::wallet_import_private_key(app, *st, kHardhatHex, seven_wide)), too_short);
  // The password is checked before the phrase.
  EXPECT_EQ(error_of(cmd::wallet_import_mnemonic(app, *st, "bad", "short")), too_short);
  // None of the refusals above may have created a file, not even the lock or a temporary one.
  EXPECT_EQ(snapshot(data.root()), (std::map<std::string, std::string>{}));
  auto ok = cmd::wallet_import_mnemonic(app, *st, kPhrase, eight_wide);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(cmd::wallet_lock(*st).has_value());
  // Unlocking proves that the wide password was accepted and also used unchanged for the store.
  EXPECT_EQ(cmd::wallet_unlock(app, *st, eight_wide)->address, kHardhatAddress);
}

TEST_F(WalletCommands, ImportMnemonicNormalisesWhitespace) {
  // Mixes leading and trailing blanks, doubled spaces, tabs, line breaks and a no-break space. All
  // of them must count as word separators.
  std::string messy = " \t test  test\ttest test\u00a0test test test test test test test\n junk\n";
  auto r = cmd::wallet_import_mnemonic(app, *st, messy, "password1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->address, kHardhatAddress);
  // The export returns the phrase with single spaces, so the cleaned text is what was stored, not
  // the text as typed.
  EXPECT_EQ(cmd::wallet_export_mnemonic(app, *st, "password1")->view(), kPhrase);
  EXPECT_EQ(cmd::wallet_export_private_key(app, *st, "password1")->view(), std::string("0x") + kHardhatHex);
  EXPECT_EQ(status()["address"], kHardhatAddress);
}

TEST_F(WalletCommands, ImportMnemonicRefusals) {
  // Eleven words despite the name; the cases add the twelfth. A valid last word still fails the
  // checksum, a misspelt one is reported by its position counted from 1, and none at all is a
  // wrong word count.
  const std::string zero12 = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  const struct {
    std::string phrase;
    const char* error;
  } cases[] = {
      {zero12 + " abandon", "invalid mnemonic: invalid checksum"},
      {zero12 + " abandonn", "invalid mnemonic: unknown word at position 12"},
      {zero12, "invalid mnemonic: invalid word count 11 (12, 15, 18, 21 or 24)"},
      {"TEST test test test test test test test test test test junk", "invalid mnemonic: unknown word at position 1"},
      {"   ", "invalid mnemonic: empty word at position 1"},
  };
  // The capitalised case shows that words are not folded to lower case, and the blank one that it
  // is reported as an empty word rather than a word count of 0.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(cmd::wallet_import_mnemonic(app, *st, c.phrase, "password1")), c.error);
  EXPECT_EQ(snapshot(data.root()), (std::map<std::string, std::string>{}));
  // 24 words import.
  std::string zero24;
  // Twenty-three words here and "art" below make 24, with a last word that satisfies the checksum.
  for (int i = 0; i < 23; ++i) zero24 += "abandon ";
  zero24 += "art";
  EXPECT_TRUE(cmd::wallet_import_mnemonic(app, *st, zero24, "password1").has_value());
}

TEST_F(WalletCommands, ImportPrivateKey) {
  // Surrounding spaces and a doubled prefix; the case of the digits is kept.
  std::string upper = kHardhatHex;
  // Upper-case digits make a changed case visible in the export below, while the address stays the
  // same because the key's bytes do.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto r = cmd::wallet_import_private_key(app, *st, "  0x0x" + upper + " ", "password1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->address, kHardhatAddress);
  EXPECT_EQ(cmd::wallet_export_private_key(app, *st, "password1")->view(), "0x" + upper);
  // The password is checked before the kind of wallet: a wrong one gets the usual text, and only
  // the right one learns that there is no mnemonic.
  EXPECT_EQ(error_of(cmd::wallet_export_mnemonic(app, *st, "wrong-pass")), kWrong);
  EXPECT_EQ(error_of(cmd::wallet_export_mnemonic(app, *st, "password1")),
            "This wallet was imported from a private key and has no mnemonic.");
  ASSERT_TRUE(cmd::wallet_lock(*st).has_value());
  EXPECT_EQ(cmd::wallet_unlock(app, *st, "password1")->address, kHardhatAddress);
}

TEST_F(WalletCommands, ImportPrivateKeyRefusals) {
  // 62 digits are 31 bytes and 66 are 33, one short and one over. Zero and the curve order itself
  // are refused, so valid keys run from 1 to the order less one. In the last case 63 good digits
  // fill positions 0 to 62, which puts the 'z' at 63, counted after the prefix.
  const struct {
    std::string key;
    const char* error;
  } cases[] = {
      {std::string(62, 'a'), "invalid private key: private key must be 32 bytes, got 31"},
      {"0x" + std::string(66, 'a'), "invalid private key: private key must be 32 bytes, got 33"},
      {std::string(64, '0'), "invalid private key: private key is zero or not below the curve order"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "invalid private key: private key is zero or not below the curve order"},
      {"0x" + std::string(63, 'a') + "z", "invalid private key: invalid hex: Invalid character 'z' at position 63"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(cmd::wallet_import_private_key(app, *st, c.key, "password1")), c.error);
  EXPECT_EQ(snapshot(data.root()), (std::map<std::string, std::string>{}));
  // A refused import must not leave an account in memory.
  EXPECT_EQ(status()["unlocked"], false);
}

TEST_F(WalletCommands, UnlockReportsTheKeysAddressNotTheStored) {
  ASSERT_TRUE(cmd::wallet_import_private_key(app, *st, kHardhatHex, "password1").has_value());
  ASSERT_TRUE(cmd::wallet_lock(*st).has_value());
  auto text = read_text(data.store());
  // 42 is the length of "0x" and 40 digits. The replacement is equally long, so the store stays
  // well formed and differs only in its address.
  text.replace(text.find(kHardhatAddress), 42, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  write_text(data.store(), text);
  // While locked there is no key to derive from, so the status repeats the stored address.
  EXPECT_EQ(status()["address"], "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(cmd::wallet_unlock(app, *st, "password1")->address, kHardhatAddress);
  // Once unlocked, the status takes the address from the account in memory, which was derived from
  // the key.
  EXPECT_EQ(status()["address"], kHardhatAddress);
}

TEST_F(WalletCommands, BrokenStoresFailEveryReader) {
  // Valid JSON with a field missing, so the failure comes from reading the store's fields and not
  // from JSON syntax.
  write_text(data.store(), "{\"version\": 1}");
  const std::string json_error = "missing field `salt_b64`";
  EXPECT_EQ(error_of(cmd::wallet_status(app, *st)), json_error);
  // Create fails as well, because it has to read the store to learn whether a wallet exists. A
  // broken store is not taken for a free place.
  EXPECT_EQ(error_of(cmd::wallet_create(app, *st, "password1")), json_error);
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "password1")), json_error);
  EXPECT_EQ(error_of(cmd::wallet_remove(app, *st, "password1")), json_error);

  // A corrupted store and a wrong password read the same.
  ASSERT_TRUE(wallet::keystore::remove_store_files(data.store()).has_value());
  ASSERT_TRUE(cmd::wallet_import_mnemonic(app, *st, kPhrase, "password1").has_value());
  auto store = wallet::keystore::read_store(data.store()).value().value();
  auto bytes = wallet::keystore::base64_decode(store.ciphertext_b64).value();
  // Flips a single bit of the last ciphertext byte. The base64 and the JSON stay valid, so the
  // failure can only appear when the store is decrypted.
  bytes.back() ^= 0x80;
  store.ciphertext_b64 = wallet::keystore::base64_encode(bytes);
  write_text(data.store(), wallet::keystore::serialize_store(store));
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "password1")), kWrong);
  EXPECT_EQ(error_of(cmd::wallet_unlock(app, *st, "password2")), kWrong);
  // A failed unlock keeps the account that was unlocked.
  EXPECT_EQ(status()["unlocked"], true);

  // Something at the store path that is not a file is an I/O error, not "no wallet".
  fs::remove(data.store());
  fs::create_directories(data.store());
  // The system's own error text is passed on unchanged.
  EXPECT_EQ(error_of(cmd::wallet_status(app, *st)), "Is a directory");
  EXPECT_EQ(error_of(cmd::wallet_create(app, *st, "password1")), "Is a directory");
}

TEST_F(WalletCommands, ConfigureKeepsTheUnlockedAccount) {
  ASSERT_TRUE(cmd::wallet_import_mnemonic(app, *st, kPhrase, "password1").has_value());
  // Both arguments are bad, and the message shows that the chain id is checked first.
  EXPECT_EQ(error_of(cmd::wallet_configure(app, *st, 0, {"nonsense"})), "chainId must be non-zero");
  // None of these entries survives the clean-up: one has another scheme, one is blank, and one
  // writes its scheme in capitals. A list left empty is refused like one given empty.
  EXPECT_EQ(error_of(cmd::wallet_configure(app, *st, 5, {"ftp://x", "  ", "HTTPS://x"})), "rpcUrls required");
  EXPECT_EQ(error_of(cmd::wallet_configure(app, *st, 5, {})), "rpcUrls required");
  // A refused call changes neither the chain nor the endpoints.
  EXPECT_EQ(st->chain_id, 421614u);
  EXPECT_EQ(st->rpc_urls, std::vector<std::string>{wallet::kDefaultRpcUrl});

  // Index 1 would still be in range for the new two-entry list, so nothing but an explicit reset
  // stops the old memory from putting the wrong endpoint first.
  st->remembered_rpc = {{1, std::chrono::steady_clock::now()}};
  ASSERT_TRUE(
      cmd::wallet_configure(
          app, *st, 1, {" https://a.example/rpc ", "wss://b", "https://a.example/rpc", "HTTP://c", "http://d.example"})
          .has_value());
  // Of five entries two remain: the trimmed first one, whose repeat is dropped, and the last. The
  // others have a scheme that is not accepted as written.
  EXPECT_EQ(st->rpc_urls, (std::vector<std::string>{"https://a.example/rpc", "http://d.example"}));
  EXPECT_FALSE(st->remembered_rpc.has_value());
  auto s = status();
  EXPECT_EQ(s["chainId"], 1);
  EXPECT_EQ(s["unlocked"], true);
  // The account keeps the chain it was unlocked with.
  EXPECT_EQ(st->unlocked->wallet.chain_id, 421614u);
}

TEST_F(WalletCommands, Preferences) {
  EXPECT_EQ(cmd::wallet_set_auto_send_rewards(app, *st, false).value(), false);
  // The text is compared exactly: two-space indent, fixed member order and no line break at the
  // end.
  EXPECT_EQ(read_text(data.app_dir() / "wallet-prefs.json"),
            "{\n  \"confirmSignatures\": false,\n  \"autoSendRewards\": false\n}");
  EXPECT_EQ(cmd::wallet_set_confirm_signatures(app, *st, true).value(), true);
  // The second change must keep the first one, since the file holds both preferences.
  EXPECT_EQ(nlohmann::json::parse(read_text(data.app_dir() / "wallet-prefs.json")),
            nlohmann::json::parse(R"({"confirmSignatures":true,"autoSendRewards":false})"));
  auto s = status();
  EXPECT_EQ(s["confirmSignatures"], true);
  EXPECT_EQ(s["autoSendRewards"], false);

  // The file is read once, on the first command of a run.
  auto next_run = wallet::WalletState::create();
  auto s2 = cmd::wallet_status(app, *next_run)->to_json();
  EXPECT_EQ(s2["confirmSignatures"], true);
  EXPECT_EQ(s2["autoSendRewards"], false);
  // An empty object would bring auto-send back to its default of true if it were read. The value
  // stays false because this state has read the file already.
  write_text(data.app_dir() / "wallet-prefs.json", "{}");
  EXPECT_EQ(cmd::wallet_status(app, *next_run)->to_json()["autoSendRewards"], false);

  // A missing member or an unreadable file falls back to the defaults, false for confirmation and
  // true for auto-send. Each text gets a new state, because a state reads the file once.
  for (const char* text : {"{}", "not json", R"({"autoSendRewards": false})"}) {
    write_text(data.app_dir() / "wallet-prefs.json", text);
    auto fresh = wallet::WalletState::create();
    auto f = cmd::wallet_status(app, *fresh)->to_json();
    EXPECT_EQ(f["confirmSignatures"], false) << text;
    // Only the third text contains "false", so auto-send is expected to be false there and true
    // for the other two.
    EXPECT_EQ(f["autoSendRewards"], std::string(text).find("false") == std::string::npos) << text;
  }
}

TEST_F(WalletCommands, PreferenceKeptInMemoryWhenTheWriteFails) {
  // A folder in the file's place makes the rename fail.
  fs::create_directories(data.app_dir() / "wallet-prefs.json");
  // The caller learns that the write failed, although the choice holds for the rest of the run.
  EXPECT_EQ(error_of(cmd::wallet_set_confirm_signatures(app, *st, true)), "Is a directory");
  EXPECT_EQ(status()["confirmSignatures"], true);
  EXPECT_TRUE(fs::is_directory(data.app_dir() / "wallet-prefs.json"));
  // The failed rename must not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(data.app_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(WalletCommands, PreferencesOfTwoInstancesAreBothKept) {
  // Two instances read the preferences at start; each then changes a different one.
  auto other = wallet::WalletState::create();
  ASSERT_TRUE(cmd::wallet_status(app, *other).has_value());
  // Called for its effect: it makes st read the preferences before either instance changes one.
  status();
  EXPECT_EQ(cmd::wallet_set_confirm_signatures(app, *st, true).value(), true);
  // The second instance still has confirmation as false in memory. Writing its own copy would undo
  // the change made by the first, so it must take over the file's current values before it writes.
  EXPECT_EQ(cmd::wallet_set_auto_send_rewards(app, *other, false).value(), false);
  EXPECT_EQ(nlohmann::json::parse(read_text(data.app_dir() / "wallet-prefs.json")),
            nlohmann::json::parse(R"({"confirmSignatures":true,"autoSendRewards":false})"));
  // The write also refreshes the second instance's memory with the other's choice.
  EXPECT_EQ(cmd::wallet_status(app, *other)->to_json()["confirmSignatures"], true);
  // The lock file that orders the two writers is private to the owner.
  EXPECT_EQ(mode_of(data.app_dir() / "wallet.lock"), 0600u);
}

TEST_F(WalletCommands, TemporaryFilesOfKilledPreferenceWritesAreRemoved) {
  // Both name forms must go, with and without a suffix after ".tmp". The content is cut off in the
  // middle, as an interrupted write would leave it.
  for (const char* left : {"wallet-prefs.json.tmp", "wallet-prefs.json.tmp.4242.0011223344556677"})
    write_text(data.app_dir() / left, "{\"confirmSignatures\": tr");
  // Shares the beginning of the name but is not a temporary file, so matching by prefix alone
  // would delete it wrongly.
  write_text(data.app_dir() / "wallet-prefs.json.tmpl", "not a temporary file of ours");
  EXPECT_EQ(cmd::wallet_set_auto_send_rewards(app, *st, false).value(), false);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data.app_dir())) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"wallet-prefs.json", "wallet-prefs.json.tmpl", "wallet.lock"}));
}

TEST_F(WalletCommands, ConcurrentCreatesMakeOneWallet) {
  // The lock covers the existence check and the write: exactly one create wins.
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = cmd::wallet_create(app, *st, "password1");
      outcomes[i] = r ? "ok" : r.error().string_form();
    });
  for (auto& t : threads) t.join();
  // One success and three refusals with the usual text account for all four threads; any other
  // failure would break the sum.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kExists), 3);
  // A backup is made when a store gets replaced, so its absence shows that no create wrote over
  // another's wallet.
  EXPECT_FALSE(fs::exists(data.app_dir() / "wallet.enc.json.bak"));
  // The store left on disk opens with the password and belongs to the account that the status
  // reports.
  EXPECT_EQ(cmd::wallet_unlock(app, *st, "password1")->address, status()["address"]);
}

TEST_F(WalletCommands, LockedStateSurvivesARestart) {
  ASSERT_TRUE(cmd::wallet_create(app, *st, "password1").has_value());
  // A second state stands for the next run: it shares the data folder but not the account in
  // memory.
  auto next_run = wallet::WalletState::create();
  auto s = cmd::wallet_status(app, *next_run)->to_json();
  EXPECT_EQ(s["exists"], true);
  EXPECT_EQ(s["unlocked"], false);
  // The locked state takes the address from the store, and the first one from its unlocked
  // account; the two must agree.
  EXPECT_EQ(s["address"], status()["address"]);
}

}  // namespace
