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
  table.insert(table.end(), {
      {"get_library_root", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         auto root = library::get_library_root(c.app(), lib);
         if (!root) return reject_text(root.error());
         return resolve(*root);
       }},
      {"pick_directory", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto title = c.opt<std::string>("title");
         auto directory = c.opt<std::string>("directory");
         auto chosen = fs_download::pick_directory(c.app(), picked, title, directory);
         if (!chosen) return reject_text(fs_download::error_text(chosen.error()));
         return *chosen ? resolve(**chosen) : resolve(nullptr);
       }},
      {"list_picked_directory", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dir = c.arg<std::string>("dir");
         return answer(fs_download::list_picked_directory(c.app(), picked, lib, dir));
       }},
      {"library_link_check", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         return answer(fs_download::library_link_check(c.app(), picked, lib, path));
       }},
      {"link_into_library", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         return answer(fs_download::link_into_library(c.app(), picked, lib, path));
       }},
      {"save_url_to_file", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto dest_dir = c.arg<std::string>("destDir");
         auto relative_path = c.arg<std::string>("relativePath");
         auto url = c.arg<std::string>("url");
         auto expected_size = c.opt<u64>("expectedSize");
         auto decrypt_key = c.opt<std::string>("decryptKey");
         auto decrypt_path = c.opt<std::string>("decryptRelativePath");
         auto decrypt_path_bytes = c.opt<Bytes>("decryptRelativePathBytes");
         return answer(fs_download::save_url_to_file(
             c.app(), picked, lib,
             {std::move(dest_dir), std::move(relative_path), std::move(url), expected_size, std::move(decrypt_key),
              std::move(decrypt_path), std::move(decrypt_path_bytes)}));
       }},
      {"archive_save_begin", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         auto file_name = c.arg<std::string>("fileName");
         auto target = archive_save::archive_save_begin(c.app(), st, file_name);
         if (!target) return reject_text(fs_download::error_text(target.error()));
         return *target ? resolve(shell::Json(**target)) : resolve(nullptr);
       }},
      {"archive_save_download", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         auto id = c.arg<u64>("id");
         auto url = c.arg<std::string>("url");
         auto root_dir_name = c.arg<std::string>("rootDirName");
         auto file_key = c.opt<std::string>("fileKey");
         auto format = c.arg<std::string>("format");
         return answer(archive_save::archive_save_download(
             c.app(), st, {id, std::move(url), std::move(root_dir_name), std::move(file_key), std::move(format)}));
       }},
      {"archive_save_abort", T, [](Call& c) {
         auto& st = c.state<ArchiveSaveState>();
         auto id = c.arg<u64>("id");
         archive_save::abort(st, id);
         return resolve(nullptr);
       }},
      {"gateway_http_post", T, [](Call& c) {
         auto url = c.arg<std::string>("url");
         auto headers = c.opt<StringMap>("headers");
         auto body = c.opt<Bytes>("body");
         return answer(gateway::gateway_http_post(url, headers, body));
       }},
      {"staff_nocopy_upload_dir", T, [](Call& c) {
         auto& picked = c.state<FolderDownloadState>();
         auto& lib = c.state<LibraryState>();
         auto path = c.arg<std::string>("path");
         auto dir_name = c.arg<std::string>("dirName");
         auto pin_name = c.opt<std::string>("pinName");
         auto url = c.arg<std::string>("url");
         auto staff_auth = c.arg<std::string>("staffAuth");
         auto cover = c.opt<Bytes>("cover");
         auto cover_name = c.opt<std::string>("coverName");
         return answer(gateway::staff_nocopy_upload_dir(
             c.app(), picked, lib,
             {std::move(path), std::move(dir_name), std::move(pin_name), std::move(url), std::move(staff_auth),
              std::move(cover), std::move(cover_name)}));
       }},
      {"web_http_get", T, [](Call& c) {
         auto kind = c.arg<store_fetch::WebKind>("kind");
         auto url = c.arg<std::string>("url");
         return answer(store_fetch::web_http_get(kind, url));
       }},
      {"store_http_get", T, [](Call& c) {
         auto source = c.arg<store_fetch::StoreSource>("source");
         auto url = c.arg<std::string>("url");
         return answer(store_fetch::store_http_get(source, url));
       }}
  });
}
// clang-format on

}  // namespace lib::rows
