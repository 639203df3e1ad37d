// The rows of the desktop self-update commands.
#include "commands/table.hpp"
#include "update/commands.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void update_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      // Both arguments are required by the page's contract and not used.
      {.name = "fetch_desktop_latest_manifest", .run = T, .take = [](Call& c) -> Staged {
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(contract, rpc_urls);
         return [] { return answer(desktop_update::fetch_desktop_latest_manifest()); };
       }},
      {"desktop_update_target", S, [](Call&) { return resolve(desktop_update::desktop_update_target()); }},
      {.name = "apply_desktop_update", .run = T, .take = [](Call& c) -> Staged {
         auto& cer = c.state<CeramicState>();
         auto& kub = c.state<KuboState>();
         auto& job = c.state<AppImageReplaceJob>();
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(contract, rpc_urls);
         return [app = c.app(), &cer, &kub, &job] {
           return answer(desktop_update::apply_desktop_update(app, cer, kub, job));
         };
       }},
      {"cancel_desktop_update", S, [](Call& c) {
         auto& job = c.state<AppImageReplaceJob>();
         return answer(desktop_update::cancel_desktop_update(job));
       }}
  });
}
// clang-format on

}  // namespace lib::rows
