// The rows of the preview service commands.
#include "commands/table.hpp"
#include "previews/session.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void previews_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      {"preview_map_record", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         auto dir = c.arg<std::string>("dir");
         auto subdir = c.opt<std::string>("subdir");
         taken(content_hash, dir, subdir);
         return not_available(c);
       }},
      {"preview_hosting_status", S, [](Call& c) { return not_available(c); }},
      {"preview_hosting_set", S, [](Call& c) {
         auto enabled = c.arg<bool>("enabled");
         taken(enabled);
         return not_available(c);
       }},
      {"preview_offers_reconcile", T, [](Call& c) {
         auto published = c.arg<Strings>("published");
         auto reachability = c.arg<preview_offers::Reachability>("reachability");
         taken(published, reachability);
         return not_available(c);
       }},
      {"preview_play", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         auto file = c.arg<u32>("file");
         auto start_ms = c.arg<u64>("startMs");
         auto last_peer = c.opt<std::string>("lastPeer");
         return answer(preview_listen::preview_play(c.app(), content_hash, file, start_ms, last_peer));
       }},
      {"preview_stop", S, [](Call&) {
         preview_listen::preview_stop();
         return resolve(nullptr);
       }},
      {"preview_warm", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         return answer(preview_listen::preview_warm(c.app(), content_hash));
       }},
      {"preview_host_status", S, [](Call& c) { return not_available(c); }},
      {"preview_uplink_status", S, [](Call& c) { return not_available(c); }},
      {"preview_uplink_override", S, [](Call& c) {
         auto kbits = c.opt<u64>("kbits");
         taken(kbits);
         return not_available(c);
       }}
  });
}
// clang-format on

}  // namespace lib::rows
