// The table of the program's commands. Each row takes its values in order
// (injected state objects, then JSON arguments) before anything runs; the
// rows of subsystems not in this build answer "<command> is not available in
// this build" once their arguments have been taken.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ceramic.hpp"
#include "desktop_update/types.hpp"
#include "dispatch.hpp"
#include "kubo/state.hpp"
#include "library/state.hpp"
#include "preview_offers.hpp"
#include "store_fetch.hpp"
#include "wallet/commands.hpp"
#include "wallet/state.hpp"

namespace lib {

// The two arrays are paired by index: "not-reachable" at 1 stands beside NotReachable at 1. An
// entry added, removed or moved in one array must get the same change in the other, or a name ends
// up beside the wrong value.
template <>
struct EnumStrings<preview_offers::Reachability> {
  static constexpr std::string_view names[] = {"reachable", "not-reachable", "unknown"};
  static constexpr preview_offers::Reachability values[] = {preview_offers::Reachability::Reachable,
                                                            preview_offers::Reachability::NotReachable,
                                                            preview_offers::Reachability::Unknown};
};
// Gives the spellings for the "kind" argument of web_http_get. Being a specialization, it has to
// be declared before the first use that needs it, so it stands above the table.
template <>
struct EnumStrings<store_fetch::WebKind> {
  static constexpr std::string_view names[] = {"page", "image"};
  static constexpr store_fetch::WebKind values[] = {store_fetch::WebKind::Page, store_fetch::WebKind::Image};
};
// Spellings here join words with an underscore, while the Reachability names use a hyphen; each
// table sets its own style, and callers must match it exactly.
template <>
struct EnumStrings<store_fetch::StoreSource> {
  static constexpr std::string_view names[] = {"discogs_image", "bandcamp_page", "bandcamp_image", "beatport_page",
                                               "beatport_image"};
  // Same order as the names above: index 2 is "bandcamp_image" and BandcampImage, index 3 is
  // "beatport_page" and BeatportPage.
  static constexpr store_fetch::StoreSource values[] = {
      store_fetch::StoreSource::DiscogsImage, store_fetch::StoreSource::BandcampPage,
      store_fetch::StoreSource::BandcampImage, store_fetch::StoreSource::BeatportPage,
      store_fetch::StoreSource::BeatportImage};
};

namespace {

using Strings = std::vector<std::string>;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using wallet::WalletState;
using ceramic::CeramicState;
using kubo::KuboState;
using library::LibraryState;
using fs_download::FolderDownloadState;
using archive_save::ArchiveSaveState;
using desktop_update::AppImageReplaceJob;

// Marks values taken only for their checks until their operation lands.
template <class... T>
void taken(const T&...) {}

// Builds the rows, each with a command name, a run mode and a handler without captures. A handler
// gets what it needs through its Call, and none of them tests a value after taking it, so a
// missing or mistyped value has to be dealt with by the take itself.
std::vector<Command> build_table() {
  const Run S = Run::Sync, T = Run::Task;
  // The vector copies its rows out of this braced list, so a row must stay copyable; a handler
  // that captured a move-only object would not fit here.
  return {
      // Wallet
      {"wallet_status", S, [](Call& c) {
         // Bound by reference so that the handler works on the shared wallet state; plain auto
         // would ask for a copy, and changes made through it would be lost to later commands.
         auto& st = c.state<WalletState>();
         return answer(wallet::commands::wallet_status(c.app(), st));
       }},
      {"wallet_configure", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // The quoted key is what the caller has to send, in camel case; the local name is free to
         // differ. Renaming a key changes the command's interface.
         auto chain_id = c.arg<u64>("chainId");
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
         // Taken before the password, so when both are missing the mnemonic is the one met first.
         // Swapping the two takes would change which failure the caller sees.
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
         // Needs the state alone: unlike the other wallet calls it is given no application handle,
         // and the command takes no password.
         return answer(wallet::commands::wallet_lock(st));
       }},
      {"wallet_remove", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // The row does not judge the password; it hands it on, and the outcome comes back through
         // answer().
         auto password = c.arg<std::string>("password");
         return answer(wallet::commands::wallet_remove(c.app(), st, password));
       }},
      {"wallet_export_private_key", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         // Taken with each export call, whatever an earlier wallet_unlock did, so a caller cannot
         // leave it out because the wallet is already open.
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
         // A required flag that states the wanted setting. The command is not a toggle, so sending
         // the same value twice asks for the same result.
         auto enabled = c.arg<bool>("enabled");
         return answer(wallet::commands::wallet_set_confirm_signatures(c.app(), st, enabled));
       }},
      {"wallet_set_auto_send_rewards", S, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto enabled = c.arg<bool>("enabled");
         return answer(wallet::commands::wallet_set_auto_send_rewards(c.app(), st, enabled));
       }},
      {"wallet_provider_request", T, [](Call& c) {
         auto& st = c.state<WalletState>();
         auto method = c.arg<std::string>("method");
         // Taken as raw Json because its shape goes with the method; the row sets no fixed
         // structure for it.
         auto params = c.arg<Json>("params");
         // The body of taken() is empty, so this line merely counts as a use of the values. Their
         // checks happened in the takes above, which is why those lines must stay although nothing
         // reads the results.
         taken(st, method, params);
         return not_available(c);
       }},

      // Sidecar nodes
      {"ceramic_status", T, [](Call& c) {
         auto& st = c.state<CeramicState>();
         taken(st);
         return not_available(c);
       }},
      {"ceramic_start", T, [](Call& c) {
         auto& st = c.state<CeramicState>();
         // Taken with opt, so a call that names no peers still gets through, whereas arg is for
         // values the call must carry.
         auto peers = c.opt<Strings>("bootstrapPeers");
         taken(st, peers);
         return not_available(c);
       }},
      {"kubo_status", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         taken(st);
         return not_available(c);
       }},
      {"kubo_start", T, [](Call& c) {
         auto& st = c.state<KuboState>();
         // Both states are taken before the peers, so a problem with either one is met ahead of a
         // badly typed list.
         auto& lib = c.state<LibraryState>();
         auto peers = c.opt<Strings>("bootstrapPeers");
         taken(st, lib, peers);
         return not_available(c);
       }},
      {"kubo_review_peering", T, [](Call& c) {
         auto on = c.arg<bool>("on");
         taken(on);
         return not_available(c);
       }},
      {"kubo_http_post", T, [](Call& c) {
         auto url = c.arg<std::string>("url");
         // Headers and body may each be left out, which leaves the URL as the one value the call
         // must carry.
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         taken(url, headers, body);
         return not_available(c);
       }},
      {"kubo_import_gateway_car", T, [](Call& c) {
         auto gateway_url = c.arg<std::string>("gatewayUrl");
         auto cid = c.arg<std::string>("cid");
         // Required here, while kubo_add_chunk_manifest takes its pinName as optional.
         auto pin_name = c.arg<std::string>("pinName");
         taken(gateway_url, cid, pin_name);
         return not_available(c);
       }},
      {"kubo_add_path", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         // Optional, so a call may leave the choice open instead of sending true or false.
         auto nocopy = c.opt<bool>("nocopy");
         taken(picked, lib, path, nocopy);
         return not_available(c);
       }},
      {"kubo_add_chunk_manifest", T, [](Call& c) {
         // Arrives as a string that holds JSON text, not as a nested object, so this take does not
         // look at the structure inside it.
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
         // Taken as plain text: neither the length nor the digits of the key are looked at in this
         // row.
         auto key_hex = c.arg<std::string>("keyHex");
         taken(lib, album_dir, key_hex);
         return not_available(c);
       }},
      {"pinner_bind_payload", S, [](Call& c) {
         // The node's state comes after the page's arguments here.
         auto wallet_addr = c.arg<std::string>("wallet");
         auto chain_id = c.arg<u64>("chainId");
         // Moving this take to the top, as in the other rows, would change which failure is met
         // first when both the state and an argument are bad.
         auto& st = c.state<KuboState>();
         taken(wallet_addr, chain_id, st);
         return not_available(c);
       }},

      // Album library and transfers
      {"get_library_root", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         taken(lib);
         return not_available(c);
       }},
      {"pick_directory", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         // Title and directory are both optional, so a call with no arguments at all is a valid
         // one.
         auto title = c.opt<std::string>("title");
         auto directory = c.opt<std::string>("directory");
         taken(picked, title, directory);
         return not_available(c);
       }},
      {"list_picked_directory", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dir = c.arg<std::string>("dir");
         taken(picked, lib, dir);
         return not_available(c);
       }},
      {"library_link_check", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         taken(picked, lib, path);
         return not_available(c);
       }},
      {"link_into_library", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         taken(picked, lib, path);
         return not_available(c);
       }},
      {"save_url_to_file", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dest_dir = c.arg<std::string>("destDir");
         auto relative_path = c.arg<std::string>("relativePath");
         auto url = c.arg<std::string>("url");
         auto expected_size = c.opt<u64>("expectedSize");
         // The three decrypt values are optional one by one, and the row does not tie them
         // together: a key without a path, or a path in both its text and byte forms, gets through
         // these takes.
         auto decrypt_key = c.opt<std::string>("decryptKey");
         auto decrypt_path = c.opt<std::string>("decryptRelativePath");
         auto decrypt_path_bytes = c.opt<Bytes>("decryptRelativePathBytes");
         taken(picked, lib, dest_dir, relative_path, url, expected_size, decrypt_key, decrypt_path,
               decrypt_path_bytes);
         return not_available(c);
       }},
      {"archive_save_begin", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         auto file_name = c.arg<std::string>("fileName");
         taken(st, file_name);
         return not_available(c);
       }},
      {"archive_save_download", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         // The same key and type as in archive_save_abort, so the number a page holds can be sent
         // unchanged to either command.
         auto id = c.arg<u64>("id");
         auto url = c.arg<std::string>("url");
         auto root_dir_name = c.arg<std::string>("rootDirName");
         auto file_key = c.opt<std::string>("fileKey");
         // Required, yet taken after the optional fileKey. A fileKey of the wrong type is
         // therefore met before a missing format.
         auto format = c.arg<std::string>("format");
         taken(st, id, url, root_dir_name, file_key, format);
         return not_available(c);
       }},
      {"archive_save_abort", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         auto id = c.arg<u64>("id");
         taken(st, id);
         return not_available(c);
       }},
      {"gateway_http_post", T, [](Call& c) {
         auto url = c.arg<std::string>("url");
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         taken(url, headers, body);
         return not_available(c);
       }},
      {"staff_nocopy_upload_dir", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         auto dir_name = c.arg<std::string>("dirName");
         // Optional values stand between required ones here because the order of the takes is the
         // order of the checks, not a grouping by need.
         auto pin_name = c.opt<std::string>("pinName");
         auto url = c.arg<std::string>("url");
         auto staff_auth = c.arg<std::string>("staffAuth");
         auto cover = c.opt<Bytes>("cover");
         auto cover_name = c.opt<std::string>("coverName");
         taken(picked, lib, path, dir_name, pin_name, url, staff_auth, cover, cover_name);
         return not_available(c);
       }},
      {"web_http_get", T, [](Call& c) {
         // Goes through the name table above: "page" stands for WebKind::Page and "image" for
         // WebKind::Image, and no other text has an entry.
         auto kind = c.arg<store_fetch::WebKind>("kind");
         auto url = c.arg<std::string>("url");
         taken(kind, url);
         return not_available(c);
       }},
      {"store_http_get", T, [](Call& c) {
         // Goes through the StoreSource table, so "bandcamp_page" at index 1 stands for
         // BandcampPage. A new source needs an entry in both arrays before a page can name it.
         auto source = c.arg<store_fetch::StoreSource>("source");
         auto url = c.arg<std::string>("url");
         taken(source, url);
         return not_available(c);
       }},

      // Desktop self-update
      {"fetch_desktop_latest_manifest", T, [](Call& c) {
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(contract, rpc_urls);
         return not_available(c);
       }},
      {"desktop_update_target", S, [](Call& c) { return not_available(c); }},
      {"apply_desktop_update", T, [](Call& c) {
         // The two node states and the job come first, then the contract and its RPC URLs, so a
         // missing state is met before a missing argument.
         auto& cer = c.state<CeramicState>();
         auto& kub = c.state<KuboState>();
         auto& job = c.state<AppImageReplaceJob>();
         auto contract = c.arg<std::string>("contractAddress");
         auto rpc_urls = c.arg<Strings>("rpcUrls");
         taken(cer, kub, job, contract, rpc_urls);
         return not_available(c);
       }},
      {"cancel_desktop_update", S, [](Call& c) {
         // Asks for the same state type as apply_desktop_update; that shared job is the link
         // between the two rows, as cancelling takes no id.
         auto& job = c.state<AppImageReplaceJob>();
         taken(job);
         return not_available(c);
       }},

      // Preview service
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
         // Required even when there is nothing to list: an empty array is a value, a missing key
         // is not.
         auto published = c.arg<Strings>("published");
         auto reachability = c.arg<preview_offers::Reachability>("reachability");
         taken(published, reachability);
         return not_available(c);
       }},
      {"preview_play", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         // A 32-bit number, while startMs is 64-bit. A file value above 4294967295 does not fit
         // its type.
         auto file = c.arg<u32>("file");
         auto start_ms = c.arg<u64>("startMs");
         auto last_peer = c.opt<std::string>("lastPeer");
         taken(content_hash, file, start_ms, last_peer);
         return not_available(c);
       }},
      {"preview_stop", S, [](Call& c) { return not_available(c); }},
      {"preview_warm", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         taken(content_hash);
         return not_available(c);
       }},
      {"preview_host_status", S, [](Call& c) { return not_available(c); }},
      {"preview_uplink_status", S, [](Call& c) { return not_available(c); }},
      {"preview_uplink_override", S, [](Call& c) {
         // Optional, so the command can also be called without a figure.
         auto kbits = c.opt<u64>("kbits");
         taken(kbits);
         return not_available(c);
       }},

      // Application shell
      {"collect_diagnostics", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         taken(lib);
         return not_available(c);
       }},
      {"show_app_message", T, [](Call& c) {
         auto title = c.arg<std::string>("title");
         auto message = c.arg<std::string>("message");
         // A plain optional string and not one of the enum tables above, so this take does not
         // compare its spelling with a list of names.
         auto kind = c.opt<std::string>("kind");
         taken(title, message, kind);
         return not_available(c);
       }},
  };
}

}  // namespace

// Builds the table on the first call and hands out the same one afterwards. The language makes
// that first initialization run once even when threads race for it, and the reference stays valid
// until static objects are destroyed at exit.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace lib
