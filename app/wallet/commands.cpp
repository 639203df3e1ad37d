/*
 * Carries out the wallet commands: status, configuration, create, import, unlock, lock, remove,
 * export and two preferences. Create and import turn a phrase or private key into an account,
 * write it encrypted under the password, then place it in st.unlocked; unlock goes the other way,
 * from the stored private key back to an account. Commands hold st.mutex while they use the shared
 * state. Those that write the store or the preferences then also take the folder's file lock, in
 * that order, because the mutex does not reach other instances of the program.
 */
#include "wallet/commands.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/random.hpp"
#include "wallet/keystore.hpp"
#include "wallet/rpc.hpp"
#include "wallet/text.hpp"

namespace wallet {

shell::Json WalletStatus::to_json() const {
  shell::Json j = shell::Json::object();
  j["exists"] = exists;
  j["unlocked"] = unlocked;
  // The key is present either way; null means that wallet_status found no address to show.
  j["address"] = address ? shell::Json(*address) : shell::Json(nullptr);
  j["chainId"] = chain_id;
  j["confirmSignatures"] = confirm_signatures;
  j["autoSendRewards"] = auto_send_rewards;
  return j;
}

shell::Json CreateResult::to_json() const {
  shell::Json j = shell::Json::object();
  j["address"] = address;
  j["mnemonic"] = std::string(mnemonic.view());
  return j;
}

shell::Json AddressResult::to_json() const {
  shell::Json j = shell::Json::object();
  j["address"] = address;
  return j;
}

}  // namespace wallet

namespace wallet::commands {
namespace {

// The number is spelled out in the text while the commands test kMinPasswordChars, so change both
// together.
constexpr std::string_view kPasswordTooShort = "Password must be at least 8 characters";
constexpr std::string_view kAlreadyExists = "Wallet already exists. Remove it before creating or importing another.";
constexpr std::string_view kEnterPassword = "Enter a password to unlock";

using Lock = std::lock_guard<std::mutex>;

// Where a new store goes, with the folder's file lock that keeps another
// instance of the program from writing one between the check and the write.
struct NewStore {
  std::filesystem::path path;
  // Lasts as long as the NewStore does. Create and import keep that in a local until they return,
  // so the lock covers the write as well.
  base::file::Lock files;
};

// Resolves the store path, locks the folder and checks there is no store yet;
// for create and import.
Result<NewStore> path_for_new_store(const shell::AppHandle& app, WalletState& st) {
  auto path = keystore::ensure_store_path(app, st);
  if (!path) return std::unexpected(path.error());
  auto files = keystore::lock_files(path->parent_path());
  if (!files) return std::unexpected(files.error());
  auto store = keystore::read_store(*path);
  // A store that cannot be read is an error, not an absent one; otherwise create or import could
  // write over it.
  if (!store) return std::unexpected(store.error());
  if (*store) return std::unexpected(err(kAlreadyExists));
  return NewStore{std::move(*path), std::move(*files)};
}

// Encrypts and writes a new store, then makes the account the unlocked one.
Result<void> store_and_unlock(WalletState& st, const std::filesystem::path& path, std::string_view password,
                              const keystore::SecretPayload& payload, Unlocked account) {
  auto store = keystore::encrypt_payload(password, payload);
  if (!store) return std::unexpected(store.error());
  // Written before st changes: if this fails, st.unlocked still holds what it held before.
  if (auto ok = keystore::write_store(path, *store); !ok) return ok;
  // The account was built from a phrase or key alone, so the configured chain has to be copied in
  // here.
  account.wallet.chain_id = st.chain_id;
  st.unlocked = std::move(account);
  return {};
}

// Create and import both derive through this one fixed path, so a phrase shown by create leads to
// the same address when it is imported again.
Result<Unlocked> account_from_phrase(std::string_view phrase) {
  auto w = eth::LocalWallet::from_mnemonic(phrase, "", eth::bip32::kEthereumPath);
  if (!w) return std::unexpected(WalletError::signer(w.error()));
  // Taken before w is moved from in the return.
  std::string address = w->checksum_address();
  return Unlocked{std::move(address), std::move(*w)};
}

// "0x" and the key's 64 lower-case hex digits.
eth::SecretString key_text(const eth::LocalWallet& w) {
  eth::SecretString s("0x");
  s.append(eth::to_hex_secret(w.key.secret().bytes).view());
  return s;
}

// Resolve, read (none: no_wallet_text), decrypt: the shared start of remove and exports.
Result<keystore::SecretPayload> open_store(const shell::AppHandle& app, WalletState& st, std::string_view password,
                                           std::string_view no_wallet_text) {
  // Takes no lock itself: callers hold st.mutex, and wallet_remove the folder's file lock as well.
  auto path = keystore::ensure_store_path(app, st);
  if (!path) return std::unexpected(path.error());
  auto store = keystore::read_store(*path);
  if (!store) return std::unexpected(store.error());
  // The Result tells whether reading worked, the optional inside it whether there is a store.
  if (!*store) return std::unexpected(err(no_wallet_text));
  return keystore::decrypt_payload(password, **store);
}

// Sets the preference that the member pointer picks, in memory and on disk, and returns the new
// value. The file holds both preferences, so changing one means writing the other again too.
Result<bool> set_pref(const shell::AppHandle& app, WalletState& st, bool WalletState::*field, bool enabled) {
  Lock lock(st.mutex);
  auto path = keystore::ensure_store_path(app, st);
  if (!path) return std::unexpected(path.error());
  // Takes effect in memory at once, even if a later step returns an error.
  st.*field = enabled;
  if (!path->has_parent_path()) return std::unexpected(err("wallet store path has no parent"));
  const std::filesystem::path folder = path->parent_path();
  auto files = keystore::lock_files(folder);
  if (!files) return std::unexpected(files.error());
  // Another instance may have changed the other preference since this one
  // read the file: write it back as it is now, not as it was.
  if (auto on_disk = keystore::read_wallet_prefs(folder)) {
    st.confirm_signatures = on_disk->confirm_signatures;
    st.auto_send_rewards = on_disk->auto_send_rewards;
    // Set again, because one of the two lines above has just put the old value from disk over it.
    // Say memory holds auto-send off and another instance has saved it on: turning confirmation
    // off here writes confirmation off and auto-send on.
    st.*field = enabled;
  }
  // Both values are bool and matched by position, so reordering the struct's fields would swap
  // them without a compile error.
  keystore::WalletPrefs prefs{st.confirm_signatures, st.auto_send_rewards};
  if (auto ok = keystore::write_wallet_prefs(folder, prefs); !ok) return std::unexpected(ok.error());
  return enabled;
}

}  // namespace

Result<WalletStatus> wallet_status(const shell::AppHandle& app, WalletState& st) {
  Lock lock(st.mutex);
  auto path = keystore::ensure_store_path(app, st);
  if (!path) return std::unexpected(path.error());
  auto store = keystore::read_store(*path);
  if (!store) return std::unexpected(store.error());
  WalletStatus s;
  // Existence is read from disk at each call, so a store made or removed by another instance shows
  // up here.
  s.exists = store->has_value();
  s.unlocked = st.unlocked.has_value();
  if (st.unlocked) {
    s.address = st.unlocked->address;
  } else if (*store) {
    // The store keeps the address readable without the password, so a locked wallet can still show
    // it.
    s.address = (*store)->address;
  }
  s.chain_id = st.chain_id;
  s.confirm_signatures = st.confirm_signatures;
  s.auto_send_rewards = st.auto_send_rewards;
  return s;
}

Result<void> wallet_configure(const shell::AppHandle& app, WalletState& st, std::uint64_t chain_id,
                              const std::vector<std::string>& rpc_urls) {
  Lock lock(st.mutex);
  // The path is not used here; the call still matters for its error, which takes precedence over
  // those of the argument checks.
  if (auto path = keystore::ensure_store_path(app, st); !path) return std::unexpected(path.error());
  if (chain_id == 0) return std::unexpected(err("chainId must be non-zero"));
  auto urls = rpc::normalize_rpc_list(rpc_urls);
  // Tests the normalised list, the one that would be stored, not the input.
  if (urls.empty()) return std::unexpected(err("rpcUrls required"));
  // Assigned only after every check has passed, so a refused call leaves the previous chain and
  // URLs in place.
  st.chain_id = chain_id;
  st.rpc_urls = std::move(urls);
  // Belongs to the URL list and chain just replaced, so it must not outlive them.
  st.remembered_rpc.reset();
  return {};
}

Result<CreateResult> wallet_create(const shell::AppHandle& app, WalletState& st, std::string_view password) {
  // Refused before the mutex, the store path or the file lock is touched.
  if (text::char_count(password) < kMinPasswordChars) return std::unexpected(err(kPasswordTooShort));
  Lock lock(st.mutex);
  // Keep this local alive until the store is written: it owns the folder's lock.
  auto path = path_for_new_store(app, st);
  if (!path) return std::unexpected(path.error());
  // 16 bytes are 128 bits; BIP-39 adds 4 checksum bits, and 132 bits at 11 per word make 12 words.
  eth::Secret<16> entropy;
  if (auto ok = eth::random_fill(entropy.bytes); !ok) return std::unexpected(err(ok.error()));
  auto phrase = eth::bip39::entropy_to_mnemonic(entropy.bytes);
  if (!phrase) return std::unexpected(err(fmt::format("wallet from mnemonic failed: {}", phrase.error())));
  auto account = account_from_phrase(phrase->view());
  if (!account) return std::unexpected(err(fmt::format("wallet from mnemonic failed: {}", account.error().text())));
  // Copies the phrase, since the next line moves the original into the result.
  keystore::SecretPayload payload{key_text(account->wallet), *phrase};
  CreateResult result{account->address, std::move(*phrase)};
  // On failure the result is dropped, so the caller does not receive a phrase for a wallet that
  // was not saved.
  if (auto ok = store_and_unlock(st, path->path, password, payload, std::move(*account)); !ok)
    return std::unexpected(ok.error());
  return result;
}

Result<AddressResult> wallet_import_mnemonic(const shell::AppHandle& app, WalletState& st, std::string_view mnemonic,
                                             std::string_view password) {
  if (text::char_count(password) < kMinPasswordChars) return std::unexpected(err(kPasswordTooShort));
  // The joined phrase is both derived from and stored, so a later export gives the text that
  // produced this account.
  eth::SecretString phrase = text::join_words(mnemonic);
  // Derivation needs no shared state, so it runs before the mutex is taken and a bad phrase fails
  // without making other commands wait.
  auto account = account_from_phrase(phrase.view());
  if (!account) return std::unexpected(err(fmt::format("invalid mnemonic: {}", account.error().text())));
  Lock lock(st.mutex);
  auto path = path_for_new_store(app, st);
  if (!path) return std::unexpected(path.error());
  keystore::SecretPayload payload{key_text(account->wallet), std::move(phrase)};
  // The address is copied out first, because the account is moved away in the call below.
  AddressResult result{account->address};
  if (auto ok = store_and_unlock(st, path->path, password, payload, std::move(*account)); !ok)
    return std::unexpected(ok.error());
  return result;
}

// Stores no phrase with the key, which is what later makes wallet_export_mnemonic refuse this
// wallet.
Result<AddressResult> wallet_import_private_key(const shell::AppHandle& app, WalletState& st,
                                                std::string_view private_key, std::string_view password) {
  if (text::char_count(password) < kMinPasswordChars) return std::unexpected(err(kPasswordTooShort));
  auto account = keystore::wallet_from_private_key(private_key);
  if (!account) return std::unexpected(account.error());
  Lock lock(st.mutex);
  auto path = path_for_new_store(app, st);
  if (!path) return std::unexpected(path.error());
  // The key as the user gave it (hex case kept), under a single "0x".
  keystore::SecretPayload payload{keystore::normalize_private_key_text(private_key), std::nullopt};
  AddressResult result{account->address};
  if (auto ok = store_and_unlock(st, path->path, password, payload, std::move(*account)); !ok)
    return std::unexpected(ok.error());
  return result;
}

Result<AddressResult> wallet_unlock(const shell::AppHandle& app, WalletState& st, std::string_view password) {
  // The minimum length is not applied here: it is a rule for new passwords, and a wrong one fails
  // at decryption.
  if (password.empty()) return std::unexpected(err(kEnterPassword));
  Lock lock(st.mutex);
  auto payload = open_store(app, st, password, "No wallet found. Create or import one first.");
  if (!payload) return std::unexpected(payload.error());
  // The payload holds the private key for phrase-made wallets too, so no derivation from the
  // phrase is needed.
  auto account = keystore::wallet_from_private_key(payload->private_key.view());
  if (!account) return std::unexpected(account.error());
  account->wallet.chain_id = st.chain_id;
  AddressResult result{account->address};
  // Replaced last, so a wrong password leaves an account that is already unlocked as it was.
  st.unlocked = std::move(*account);
  return result;
}

// Drops the account from memory and nothing else: chain, URLs and preferences stay. Locking an
// already locked wallet succeeds.
Result<void> wallet_lock(WalletState& st) {
  Lock lock(st.mutex);
  st.unlocked.reset();
  return {};
}

Result<void> wallet_remove(const shell::AppHandle& app, WalletState& st, std::string_view password) {
  if (password.empty()) return std::unexpected(err(kEnterPassword));
  Lock lock(st.mutex);
  auto path = keystore::ensure_store_path(app, st);
  if (!path) return std::unexpected(path.error());
  // Held from the password check to the removal, so the store removed is the
  // one the password opened, not one another instance wrote meanwhile.
  auto files = keystore::lock_files(path->parent_path());
  if (!files) return std::unexpected(files.error());
  // Decrypting serves as the password check; the secrets themselves are not used.
  auto payload = open_store(app, st, password, "No wallet found");
  if (!payload) return std::unexpected(payload.error());
  // A wallet made after this one starts with the default preferences, not
  // with the choices made for the removed one. Written before the store goes,
  // so a failed write leaves the wallet where it was.
  const keystore::WalletPrefs defaults{};
  if (auto ok = keystore::write_wallet_prefs(path->parent_path(), defaults); !ok) return std::unexpected(ok.error());
  st.confirm_signatures = defaults.confirm_signatures;
  st.auto_send_rewards = defaults.auto_send_rewards;
  // Locked before the files go: if removing them fails, the wallet may still be on disk but is no
  // longer unlocked in memory.
  st.unlocked.reset();
  // store_path is set: open_store resolved it.
  if (auto ok = keystore::remove_store_files(*st.store_path); !ok) return ok;
  return {};
}

// Decrypts the stored file anew instead of using st.unlocked, so the password is needed even while
// the wallet is unlocked.
Result<eth::SecretString> wallet_export_private_key(const shell::AppHandle& app, WalletState& st,
                                                    std::string_view password) {
  Lock lock(st.mutex);
  auto payload = open_store(app, st, password, "No wallet found");
  if (!payload) return std::unexpected(payload.error());
  // The payload is a local about to be destroyed, so the key is moved out of it, not copied.
  return std::move(payload->private_key);
}

Result<eth::SecretString> wallet_export_mnemonic(const shell::AppHandle& app, WalletState& st,
                                                 std::string_view password) {
  Lock lock(st.mutex);
  auto payload = open_store(app, st, password, "No wallet found");
  if (!payload) return std::unexpected(payload.error());
  // Absent for a wallet imported by private key, since a phrase cannot be worked out from a key.
  if (!payload->mnemonic)
    return std::unexpected(err("This wallet was imported from a private key and has no mnemonic."));
  return std::move(*payload->mnemonic);
}

Result<bool> wallet_set_confirm_signatures(const shell::AppHandle& app, WalletState& st, bool enabled) {
  return set_pref(app, st, &WalletState::confirm_signatures, enabled);
}

Result<bool> wallet_set_auto_send_rewards(const shell::AppHandle& app, WalletState& st, bool enabled) {
  return set_pref(app, st, &WalletState::auto_send_rewards, enabled);
}

}  // namespace wallet::commands
