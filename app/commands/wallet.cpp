// The rows of the wallet commands.
#include "commands/table.hpp"
#include "wallet/commands.hpp"
#include "wallet/provider.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void wallet_rows(std::vector<Command>& table) {
  // The short rows fill Command's leading fields by position, so they depend on the order in which
  // Command declares them. The last row names its fields instead, because it sets `deferred`
  // rather than a body, and dispatch chooses its path by which of these is set.
  table.insert(table.end(), {
      {"wallet_status", S, [](Call& c) {
         // A plain reference is enough here: the row is Sync, so its work is over before the body
         // returns.
         auto& st = c.state<WalletState>();
         return answer(wallet::commands::wallet_status(c.app(), st));
       }},
      {"wallet_configure", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // Decode<u64> takes only whole numbers from 0 up: 1 passes, while -1 and 1.0 are refused
         // before wallet_configure runs.
         auto chain_id = c.arg<u64>("chainId");
         // One element that is not a string refuses the whole list, so no partly read list gets
         // through.
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         return answer(wallet::commands::wallet_configure(c.app(), st, chain_id, rpc_urls));
       }},
      {"wallet_create", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_create(c.app(), st, password));
       }},
      {"wallet_import_mnemonic", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // Decoding checks only that this is a string. An empty or misspelt phrase still reaches
         // wallet_import_mnemonic, which has to judge it.
         auto mnemonic = c.arg<std::string>("mnemonic");
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_import_mnemonic(c.app(), st, mnemonic, password));
       }},
      {"wallet_import_private_key", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto private_key = c.arg<std::string>("privateKey");
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_import_private_key(c.app(), st, private_key, password));
       }},
      {"wallet_unlock", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_unlock(c.app(), st, password));
       }},
      {"wallet_lock", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // Locking is given the state alone; no password is asked for, so no argument can refuse
         // it.
         return answer(wallet::commands::wallet_lock(st));
       }},
      {"wallet_remove", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_remove(c.app(), st, password));
       }},
      {"wallet_export_private_key", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // The password is a required argument whatever state the wallet is in, so a call without
         // one is refused before the export starts.
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_export_private_key(c.app(), st, password));
       }},
      {"wallet_export_mnemonic", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_export_mnemonic(c.app(), st, password));
       }},
      {"wallet_set_confirm_signatures", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // Only a JSON true or false will do; 1 and "true" are refused.
         auto enabled = c.arg<bool>("enabled");
         return answer(wallet::commands::wallet_set_confirm_signatures(c.app(), st, enabled));
       }},
      {"wallet_set_auto_send_rewards", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto enabled = c.arg<bool>("enabled");
         return answer(wallet::commands::wallet_set_auto_send_rewards(c.app(), st, enabled));
       }},
      {.name = "wallet_provider_request", .run = T, .deferred = [](Call& c, Reply reply) {
         // Shared ownership, not the reference the other rows use: the answer can come from the
         // pool after this body has returned, and the state must still be alive then.
         auto st = c.shared_state<WalletState>();
         auto method = c.arg<std::string>("method");
         // The parameters stay as Json because their shape depends on the method;
         // wallet_provider_request has to check them.
         auto params = c.arg<Json>("params");
         // Local methods answer here at once; forwarded reads and sends
         // answer from the pool once their endpoints (or their turn) come.
         wallet::provider::wallet_provider_request(
             std::move(st), c.app().runtime(), std::move(method), std::move(params),
             [reply](const wallet::Result<Json>& r) { reply(answer(r)); });
       }}
  });
}
// clang-format on

}  // namespace lib::rows
