#pragma once
// The encrypted key store (wallet.enc.json) and the preferences
// (wallet-prefs.json) in the application data folder. Callers hold the
// WalletState mutex, and the folder's file lock (lock_files) across every
// check-then-write, since two instances of the program may share the folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "shell/app.hpp"
#include "wallet/error.hpp"
#include "wallet/eth/secure.hpp"
#include "wallet/state.hpp"

namespace wallet::keystore {

inline constexpr const char* kStoreFile = "wallet.enc.json";
inline constexpr const char* kPrefsFile = "wallet-prefs.json";
inline constexpr const char* kLockFile = "wallet.lock";

// Key derivation: Argon2id v0x13, 19,456 KiB, 2 passes, 1 lane, 32-byte key.
inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

struct StoreFile {
  std::uint32_t version = 1;
  std::string salt_b64;
  std::string nonce_b64;
  std::string ciphertext_b64;
  std::string address;
};

struct SecretPayload {
  eth::SecretString private_key;
  std::optional<eth::SecretString> mnemonic;
};

struct WalletPrefs {
  bool confirm_signatures = false;
  bool auto_send_rewards = true;
};

// Path of wallet.enc.json; on the first success also loads the preferences.
[[nodiscard]] Result<std::filesystem::path> ensure_store_path(const shell::AppHandle& app, WalletState& locked);
[[nodiscard]] Result<std::filesystem::path> ensure_store_path(const shell::PathResolver& paths, WalletState& locked);

// None only when there is no file at the path.
[[nodiscard]] Result<std::optional<StoreFile>> read_store(const std::filesystem::path& path);
[[nodiscard]] Result<void> write_store(const std::filesystem::path& path, const StoreFile& store);
[[nodiscard]] Result<StoreFile> encrypt_payload(std::string_view password, const SecretPayload& payload);
[[nodiscard]] Result<SecretPayload> decrypt_payload(std::string_view password, const StoreFile& store);
// Removes the store and any temporary files a crashed write left; the .bak copy stays.
[[nodiscard]] Result<void> remove_store_files(const std::filesystem::path& path);
// The preferences file of `folder`; none when it is missing or unreadable.
[[nodiscard]] std::optional<WalletPrefs> read_wallet_prefs(const std::filesystem::path& folder);
[[nodiscard]] Result<void> write_wallet_prefs(const std::filesystem::path& folder, const WalletPrefs& prefs);
// The exclusive lock on the folder's wallet.lock (created 0600 and kept),
// waiting while another process holds it. Take it after the state mutex.
[[nodiscard]] Result<base::file::Lock> lock_files(const std::filesystem::path& folder);

// The key text trimmed, every leading "0x" removed and one put back.
[[nodiscard]] eth::SecretString normalize_private_key_text(std::string_view text);
// An account from key text (normalised as above); chain id left for the caller.
[[nodiscard]] Result<Unlocked> wallet_from_private_key(std::string_view text);

// The file forms, for the operations above and their tests.
[[nodiscard]] Result<StoreFile> parse_store(std::string_view text);
[[nodiscard]] std::string serialize_store(const StoreFile& store);
[[nodiscard]] Result<SecretPayload> parse_payload(std::string_view text);
[[nodiscard]] eth::SecretString serialize_payload(const SecretPayload& payload);
[[nodiscard]] std::optional<WalletPrefs> parse_prefs(std::string_view text);
[[nodiscard]] std::string serialize_prefs(const WalletPrefs& prefs);

// Strict Base64: standard alphabet, padding required, canonical.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace wallet::keystore
