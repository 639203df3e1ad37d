// The rows of the sidecar nodes commands.
#include "commands/table.hpp"
#include "nodes/kubo/adds.hpp"
#include "nodes/kubo/car_import.hpp"
#include "nodes/kubo/forward.hpp"
#include "nodes/kubo/keymap.hpp"
#include "nodes/kubo/kubo.hpp"
#include "nodes/pinner_bind.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void nodes_rows(std::vector<Command>& table) {
  // Rows come in three forms here. A plain handler returns its answer, a take row checks first and
  // returns the work as a closure, and a deferred row returns nothing and answers later through
  // done, which its callback has to call or the caller gets no reply.
  table.insert(table.end(), {
      {"ceramic_status", T, [](Call& c) {
         auto& st = c.state<CeramicState>();
         return resolve(ceramic::status_inner(st));
       }},
      {.name = "ceramic_start", .run = T, .deferred = [](Call& c, Reply done) {
         // Taken as a shared pointer, unlike the plain reference in ceramic_status, because the
         // callback below copies it and so keeps the state alive until the start has reported.
         auto st = c.shared_state<CeramicState>();
         auto peers = c.opt<Strings>("bootstrapPeers");
         ceramic::start_ceramic(c.app(), st, std::move(peers),
                                [app = c.app(), st, done](const sidecar::Result<ceramic::CeramicNodeStatus>& r) {
                                  // Runs before the reply and without looking at r, so the watch
                                  // is ensured after a failed start as well as a successful one.
                                  ceramic::ensure_delivery_watch(app, st);
                                  done(answer(r));
                                });
       }},
      {"kubo_status", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         return resolve(kubo::status_inner(st));
       }},
      {.name = "kubo_start", .run = T, .deferred = [](Call& c, Reply done) {
         auto& st = c.state<KuboState>();
         auto& lib = c.state<LibraryState>();
         auto peers = c.opt<Strings>("bootstrapPeers");
         // The callback holds nothing but the reply; both states go in by reference and must
         // outlive the start.
         kubo::start_kubo(c.app(), st, lib, std::move(peers),
                          [done](const sidecar::Result<kubo::KuboNodeStatus>& r) { done(answer(r)); });
       }},
      {.name = "kubo_review_peering", .run = T, .take = [](Call& c) -> Staged {
         auto on = c.arg<bool>("on");
         // A single flag needs no check of its own, so the first stage just copies it into the
         // work.
         return [on] { return answer(kubo::api::kubo_review_peering(on)); };
       }},
      {.name = "kubo_http_post", .run = T, .take = [](Call& c) -> Staged {
         auto url = c.arg<std::string>("url");
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         // The URL is judged before it is moved into the closure, so a refused one never reaches
         // the post.
         if (auto ok = kubo::api::assert_local_kubo_url(url); !ok) return refusal(ok);
         return [url = std::move(url), headers = std::move(headers), body = std::move(body)] {
           return answer(kubo::api::kubo_http_post(url, headers, body));
         };
       }},
      {.name = "kubo_import_gateway_car", .run = T, .take = [](Call& c) -> Staged {
         auto gateway_url = c.arg<std::string>("gatewayUrl");
         auto cid = c.arg<std::string>("cid");
         auto pin_name = c.arg<std::string>("pinName");
         // The content id and pin name are judged here, before any import work is handed on.
         if (auto ok = kubo::api::check_car_import(cid, pin_name); !ok) return refusal(ok);
         return [gateway_url = std::move(gateway_url), cid = std::move(cid), pin_name = std::move(pin_name)] {
           return answer(kubo::api::kubo_import_gateway_car(gateway_url, cid, pin_name));
         };
       }},
      {.name = "kubo_add_path", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         auto nocopy = c.opt<bool>("nocopy");
         // Here the path comes before the library state, whereas the fs_download checks take it
         // last.
         if (auto ok = kubo::check_add_path(c.app(), picked, path, lib); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, path = std::move(path), nocopy] {
           return answer(kubo::kubo_add_path(app, picked, path, lib, nocopy));
         };
       }},
      {.name = "kubo_add_chunk_manifest", .run = T, .take = [](Call& c) -> Staged {
         auto manifest = c.arg<std::string>("manifestJson");
         auto pin_name = c.opt<std::string>("pinName");
         // Reads the manifest text while it is still in place; the capture below moves it away.
         if (auto ok = kubo::check_chunk_manifest(manifest); !ok) return refusal(ok);
         return [app = c.app(), manifest = std::move(manifest), pin_name = std::move(pin_name)] {
           return answer(kubo::kubo_add_chunk_manifest(app, manifest, pin_name));
         };
       }},
      {.name = "set_library_root", .run = T, .deferred = [](Call& c, Reply done) {
         auto& st = c.state<KuboState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         // The new root is reported through the callback, as a string on success or as the error
         // that answer() passes on.
         kubo::set_library_root(c.app(), st, lib, std::move(path),
                                [done](const sidecar::Result<std::string>& r) { done(answer(r)); });
       }},
      {"write_ctr_keymap_entry", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         auto album_dir = c.arg<std::string>("albumDir");
         auto key_hex = c.arg<std::string>("keyHex");
         // A sync row: the entry is written inside the handler, and its result is the reply.
         return answer(kubo::write_ctr_keymap_entry(c.app(), lib, album_dir, key_hex));
       }},
      {"pinner_bind_payload", S, [](Call& c) {
         // The node's state comes after the page's arguments here.
         auto wallet_addr = c.arg<std::string>("wallet");
         auto chain_id = c.arg<u64>("chainId");
         auto& st = c.state<KuboState>();
         return answer(pinner_bind::pinner_bind_payload(wallet_addr, chain_id, st));
       }}
  });
}
// clang-format on

}  // namespace lib::rows
