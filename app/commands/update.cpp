// The rows of the desktop self-update commands.
#include "commands/table.hpp"

namespace lib::rows {

void update_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      {"fetch_desktop_latest_manifest", T, [](Call& c) {
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(contract, rpc_urls);
         return not_available(c);
       }},
      {"desktop_update_target", S, [](Call& c) { return not_available(c); }},
      {"apply_desktop_update", T, [](Call& c) {
         auto& cer = c.state<CeramicState>();
         auto& kub = c.state<KuboState>();
         auto& job = c.state<AppImageReplaceJob>();
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(cer, kub, job, contract, rpc_urls);
         return not_available(c);
       }},
      {"cancel_desktop_update", S, [](Call& c) {
         auto& job = c.state<AppImageReplaceJob>();
         taken(job);
         return not_available(c);
       }}
  });
}

}  // namespace lib::rows
