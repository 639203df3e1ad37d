#pragma once
// The twelve wallet commands of the page (status, configure, create, imports,
// unlock, lock, remove, exports, preferences). Each takes the WalletState lock
// after its state-free checks and holds it to the end; those that write the
// wallet's files also hold the data folder's file lock from check to write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/json.hpp"
#include "wallet/error.hpp"
#include "wallet/eth/secure.hpp"
#include "wallet/state.hpp"

namespace wallet {

struct WalletStatus {
  bool exists = false;
  bool unlocked = false;
  std::optional<std::string> address;
  std::uint64_t chain_id = 0;
  bool confirm_signatures = false;
  bool auto_send_rewards = true;
  [[nodiscard]] shell::Json to_json() const;
};

struct CreateResult {
  std::string address;
  eth::SecretString mnemonic;
  [[nodiscard]] shell::Json to_json() const;
};

struct AddressResult {
  std::string address;
  [[nodiscard]] shell::Json to_json() const;
};

inline constexpr std::size_t kMinPasswordChars = 8;

// JSON forms for the command answers.
inline void to_json(shell::Json& j, const WalletStatus& v) { j = v.to_json(); }
inline void to_json(shell::Json& j, const CreateResult& v) { j = v.to_json(); }
inline void to_json(shell::Json& j, const AddressResult& v) { j = v.to_json(); }

}  // namespace wallet

namespace eth {
// An exported secret leaves wiping memory only here, at the bridge.
inline void to_json(shell::Json& j, const SecretString& s) { j = std::string(s.view()); }
}  // namespace eth

namespace wallet::commands {

[[nodiscard]] Result<WalletStatus> wallet_status(const shell::AppHandle& app, WalletState& state);
[[nodiscard]] Result<void> wallet_configure(const shell::AppHandle& app, WalletState& state, std::uint64_t chain_id,
                                            const std::vector<std::string>& rpc_urls);
[[nodiscard]] Result<CreateResult> wallet_create(const shell::AppHandle& app, WalletState& state,
                                                 std::string_view password);
[[nodiscard]] Result<AddressResult> wallet_import_mnemonic(const shell::AppHandle& app, WalletState& state,
                                                           std::string_view mnemonic, std::string_view password);
[[nodiscard]] Result<AddressResult> wallet_import_private_key(const shell::AppHandle& app, WalletState& state,
                                                              std::string_view private_key, std::string_view password);
[[nodiscard]] Result<AddressResult> wallet_unlock(const shell::AppHandle& app, WalletState& state,
                                                  std::string_view password);
[[nodiscard]] Result<void> wallet_lock(WalletState& state);
[[nodiscard]] Result<void> wallet_remove(const shell::AppHandle& app, WalletState& state, std::string_view password);
[[nodiscard]] Result<eth::SecretString> wallet_export_private_key(const shell::AppHandle& app, WalletState& state,
                                                                  std::string_view password);
[[nodiscard]] Result<eth::SecretString> wallet_export_mnemonic(const shell::AppHandle& app, WalletState& state,
                                                               std::string_view password);
[[nodiscard]] Result<bool> wallet_set_confirm_signatures(const shell::AppHandle& app, WalletState& state, bool enabled);
[[nodiscard]] Result<bool> wallet_set_auto_send_rewards(const shell::AppHandle& app, WalletState& state, bool enabled);

}  // namespace wallet::commands
