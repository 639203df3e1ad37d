// The rows of the album library and transfers commands.
#include "library/library.hpp"
#include "commands/table.hpp"
#include "library/archive_save.hpp"
#include "library/fs_download.hpp"
#include "library/fs_download_save.hpp"
#include "library/gateway.hpp"
#include "library/staff_upload.hpp"
#include "library/store_fetch.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void library_rows(std::vector<Command>& table) {
  // Adds its rows behind those already in the table. All rows but the first have two stages: take
  // reads and checks the arguments, then returns either a refusal or a closure holding the real
  // work. The closure must own or safely refer to what it uses, because the Call is a parameter of
  // the first stage.
  table.insert(table.end(), {
      {"get_library_root", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         auto root = library::get_library_root(c.app(), lib);
         // An error leaves as text here, so the dereference below is reached just when a root
         // exists.
         if (!root) return reject_text(root.error());
         return resolve(*root);
       }},
      {.name = "pick_directory", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto title = c.opt<std::string>("title");
         auto directory = c.opt<std::string>("directory");
         // Must stay above the closure, whose captures move directory away; a check placed after
         // them would read a moved-from value.
         if (auto ok = fs_download::check_pick_start(directory); !ok) return refusal(ok);
         // The application handle and the strings are held by the closure itself, but picked is
         // captured by reference, so that state has to outlive the work.
         return [app = c.app(), &picked, title = std::move(title), directory = std::move(directory)] {
           auto chosen = fs_download::pick_directory(app, picked, title, directory);
           if (!chosen) return reject_text(fs_download::error_text(chosen.error()));
           // The first star opens the result, the second the optional inside it. An error was
           // rejected above, an empty optional answers null, and a chosen directory answers with
           // its value.
           return *chosen ? resolve(**chosen) : resolve(nullptr);
         };
       }},
      {.name = "list_picked_directory", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dir = c.arg<std::string>("dir");
         // A refused directory ends the command in the first stage, so no listing work is handed
         // on.
         if (auto ok = fs_download::check_list_dir(c.app(), picked, lib, dir); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, dir = std::move(dir)] {
           return answer(fs_download::list_picked_directory(app, picked, lib, dir));
         };
       }},
      {.name = "library_link_check", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         // link_into_library makes this same check with the same arguments, so a change to the
         // rule reaches both commands.
         if (auto ok = fs_download::check_link_source(c.app(), picked, lib, path); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, path = std::move(path)] {
           return answer(fs_download::library_link_check(app, picked, lib, path));
         };
       }},
      {.name = "link_into_library", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         if (auto ok = fs_download::check_link_source(c.app(), picked, lib, path); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, path = std::move(path)] {
           return answer(fs_download::link_into_library(app, picked, lib, path));
         };
       }},
      {.name = "save_url_to_file", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dest_dir = c.arg<std::string>("destDir");
         auto relative_path = c.arg<std::string>("relativePath");
         auto url = c.arg<std::string>("url");
         auto expected_size = c.opt<u64>("expectedSize");
         auto decrypt_key = c.opt<std::string>("decryptKey");
         auto decrypt_path = c.opt<std::string>("decryptRelativePath");
         auto decrypt_path_bytes = c.opt<Bytes>("decryptRelativePathBytes");
         // Filled by position. The first three members all take strings, so swapping two of them
         // would still compile and send the wrong one. After this line the moved locals are spent,
         // and later code must read req.
         fs_download::SaveUrlRequest req{std::move(dest_dir), std::move(relative_path), std::move(url), expected_size,
                                         std::move(decrypt_key), std::move(decrypt_path),
                                         std::move(decrypt_path_bytes)};
         // Looks at the whole request before it is moved into the closure, which then saves from
         // that same object.
         if (auto ok = fs_download::check_save_request(c.app(), picked, lib, req); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, req = std::move(req)] {
           return answer(fs_download::save_url_to_file(app, picked, lib, req));
         };
       }},
      {.name = "archive_save_begin", .run = T, .take = [](Call& c) -> Staged {
         auto& st = c.state<ArchiveSaveState>();
         auto file_name = c.arg<std::string>("fileName");
         // Called for its verdict alone: whatever it yields on success is dropped, and the closure
         // carries the name as the caller sent it.
         if (auto ok = archive_save::archive_file_name(file_name); !ok) return refusal(ok);
         return [app = c.app(), &st, file_name = std::move(file_name)] {
           auto target = archive_save::archive_save_begin(app, st, file_name);
           if (!target) return reject_text(fs_download::error_text(target.error()));
           // As in pick_directory, an empty optional is not an error and answers null; a target is
           // turned into Json first.
           return *target ? resolve(shell::Json(**target)) : resolve(nullptr);
         };
       }},
      {.name = "archive_save_download", .run = T, .take = [](Call& c) -> Staged {
         auto& st = c.state<ArchiveSaveState>();
         auto id = c.arg<u64>("id");
         auto url = c.arg<std::string>("url");
         auto root_dir_name = c.arg<std::string>("rootDirName");
         auto file_key = c.opt<std::string>("fileKey");
         auto format = c.arg<std::string>("format");
         // Also filled by position: id, url, root directory name, key, format. Keep this order in
         // step with the struct.
         archive_save::DownloadRequest req{id, std::move(url), std::move(root_dir_name), std::move(file_key),
                                           std::move(format)};
         // The state is part of the check, so the request is judged against the saves it holds and
         // not by its own fields alone.
         if (auto ok = archive_save::check_download(st, req); !ok) return refusal(ok);
         return [app = c.app(), &st, req = std::move(req)] {
           return answer(archive_save::archive_save_download(app, st, req));
         };
       }},
      {.name = "archive_save_abort", .run = T, .take = [](Call& c) -> Staged {
         auto& st = c.state<ArchiveSaveState>();
         auto id = c.arg<u64>("id");
         // There is no check stage, and nothing that abort returns is looked at: the command
         // answers null for whatever id it was given.
         return [&st, id] {
           archive_save::abort(st, id);
           return resolve(nullptr);
         };
       }},
      {.name = "gateway_http_post", .run = T, .take = [](Call& c) -> Staged {
         auto url = c.arg<std::string>("url");
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         // Judges the URL and headers before they are moved below; the body is not part of this
         // check.
         if (auto ok = gateway::check_gateway_post(url, headers); !ok) return refusal(ok);
         return [url = std::move(url), headers = std::move(headers), body = std::move(body)] {
           return answer(gateway::gateway_http_post(url, headers, body));
         };
       }},
      {.name = "staff_nocopy_upload_dir", .run = T, .take = [](Call& c) -> Staged {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         auto dir_name = c.arg<std::string>("dirName");
         auto pin_name = c.opt<std::string>("pinName");
         auto url = c.arg<std::string>("url");
         auto staff_auth = c.arg<std::string>("staffAuth");
         auto cover = c.opt<Bytes>("cover");
         auto cover_name = c.opt<std::string>("coverName");
         // Path, directory name, pin name and URL sit side by side as text, so the order of these
         // moves is what keeps them apart.
         gateway::StaffUploadRequest req{std::move(path), std::move(dir_name), std::move(pin_name), std::move(url),
                                         std::move(staff_auth), std::move(cover), std::move(cover_name)};
         if (auto ok = gateway::check_staff_upload(c.app(), picked, lib, req); !ok) return refusal(ok);
         return [app = c.app(), &picked, &lib, req = std::move(req)] {
           return answer(gateway::staff_nocopy_upload_dir(app, picked, lib, req));
         };
       }},
      {.name = "web_http_get", .run = T, .take = [](Call& c) -> Staged {
         auto kind = c.arg<store_fetch::WebKind>("kind");
         auto url = c.arg<std::string>("url");
         // The parsed form is used just to accept or refuse. The closure carries the original
         // text, which web_http_get receives again.
         if (auto ok = store_fetch::parse_web_url(url); !ok) return refusal(ok);
         return [kind, url = std::move(url)] { return answer(store_fetch::web_http_get(kind, url)); };
       }},
      {.name = "store_http_get", .run = T, .take = [](Call& c) -> Staged {
         auto source = c.arg<store_fetch::StoreSource>("source");
         auto url = c.arg<std::string>("url");
         // The URL is judged together with its source, so the pair must stay unchanged between
         // this check and the fetch.
         if (auto ok = store_fetch::assert_store_url(source, url); !ok) return refusal(ok);
         return [source, url = std::move(url)] { return answer(store_fetch::store_http_get(source, url)); };
       }}
  });
}
// clang-format on

}  // namespace lib::rows
