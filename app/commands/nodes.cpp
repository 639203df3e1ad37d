// The rows of the sidecar nodes commands.
#include "commands/table.hpp"
#include "nodes/kubo/keymap.hpp"
#include "nodes/kubo/kubo.hpp"

namespace lib::rows {

void nodes_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      {"ceramic_status", T, [](Call& c) {
         auto& st = c.state<CeramicState>();
         return resolve(ceramic::status_inner(st));
       }},
      {"ceramic_start", T, [](Call& c) {
         auto st = c.shared_state<CeramicState>();
         auto peers = c.opt<Strings>("bootstrapPeers");
         auto r = ceramic::start_ceramic_inner(c.app(), *st, peers);
         ceramic::ensure_delivery_watch(c.app(), st);
         return answer(r);
       }},
      {"kubo_status", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         return resolve(kubo::status_inner(st));
       }},
      {"kubo_start", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         auto& lib = c.state<LibraryState>();
         auto peers = c.opt<Strings>("bootstrapPeers");
         return answer(kubo::start_kubo_inner(c.app(), st, lib, peers));
       }},
      {"kubo_review_peering", T, [](Call& c) {
         auto on = c.arg<bool>("on");
         taken(on);
         return not_available(c);
       }},
      {"kubo_http_post", T, [](Call& c) {
         auto url = c.arg<std::string>("url");
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         taken(url, headers, body);
         return not_available(c);
       }},
      {"kubo_import_gateway_car", T, [](Call& c) {
         auto gateway_url = c.arg<std::string>("gatewayUrl");
         auto cid = c.arg<std::string>("cid");
         auto pin_name = c.arg<std::string>("pinName");
         taken(gateway_url, cid, pin_name);
         return not_available(c);
       }},
      {"kubo_add_path", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         auto nocopy = c.opt<bool>("nocopy");
         taken(picked, lib, path, nocopy);
         return not_available(c);
       }},
      {"kubo_add_chunk_manifest", T, [](Call& c) {
         auto manifest = c.arg<std::string>("manifestJson");
         auto pin_name = c.opt<std::string>("pinName");
         taken(manifest, pin_name);
         return not_available(c);
       }},
      {"set_library_root", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         taken(st, lib, path);
         return not_available(c);
       }},
      {"write_ctr_keymap_entry", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         auto album_dir = c.arg<std::string>("albumDir");
         auto key_hex = c.arg<std::string>("keyHex");
         return answer(kubo::write_ctr_keymap_entry(c.app(), lib, album_dir, key_hex));
       }},
      {"pinner_bind_payload", S, [](Call& c) {
         // The node's state comes after the page's arguments here.
         auto wallet_addr = c.arg<std::string>("wallet");
         auto chain_id = c.arg<u64>("chainId");
         auto& st = c.state<KuboState>();
         taken(wallet_addr, chain_id, st);
         return not_available(c);
       }}
  });
}

}  // namespace lib::rows
