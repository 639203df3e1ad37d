/*
 * Adds one album's release key to a JSON file on disk while keeping the entries already there.
 * write_ctr_keymap_entry turns raw strings into a checked folder name and key, then hands them to
 * merge_ctr_keymap, which reads the file, backs it up and replaces it under a cross-process lock.
 * Parsing turns JSON exceptions into error text itself, while serializing lets them through for
 * the merge to catch.
 */
#include "nodes/kubo/keymap.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/library.hpp"
#include "nodes/kubo/config.hpp"

namespace kubo {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kField = "albumDirToKey";

// How a JSON value reads in a type error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string io_text(const std::error_code& ec) { return sidecar::SidecarError::io(ec).text(); }

}  // namespace

std::expected<CtrKeymapFile, std::string> parse_ctr_keymap(std::string_view text) {
  // The JSON library silently keeps the last of two equal keys, so repeats are counted during the
  // parse. Keys of the top object arrive at depth 1: in {"albumDirToKey":{"albumDirToKey":"x"}}
  // the inner one has depth 2 and the count stays 1.
  int field_count = 0;
  Json root;
  try {
    root = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
          parsed.get_ref<const std::string&>() == kField)
        ++field_count;
      // Returning false would drop the element from the parsed result; the callback is here to
      // count, not to filter.
      return true;
    });
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!root.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct CtrKeymapFile", describe(root)));
  if (field_count > 1) return std::unexpected(fmt::format("duplicate field `{}`", kField));
  CtrKeymapFile out;
  auto it = root.find(kField);
  // A missing field means an empty map, but a field set to null is refused by the next check.
  if (it == root.end()) return out;
  if (!it->is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(*it)));
  for (const auto& [dir, key] : it->items()) {
    if (!key.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(key)));
    out.album_dir_to_key[dir] = key.get<std::string>();
  }
  return out;
}

std::string serialize_ctr_keymap(const CtrKeymapFile& map) {
  Json inner = Json::object();
  for (const auto& [dir, key] : map.album_dir_to_key) inner[dir] = key;
  Json root = Json::object();
  root[std::string(kField)] = std::move(inner);
  // -1 puts everything on one line and false leaves non-ASCII names unescaped. dump throws on a
  // name that is not valid UTF-8.
  return root.dump(-1, ' ', false);  // std::map keeps byte order
}

// Separators and dot names are refused so that the entry names one folder: " Demos " gives
// "Demos", while "a/b" and ".." give nothing.
std::optional<std::string> normalize_album_dir(std::string_view album_dir) {
  auto t = base::text::trim(album_dir);
  if (t.empty() || t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos || t == "." ||
      t == "..")
    return std::nullopt;
  return std::string(t);
}

std::optional<std::string> normalize_release_key(std::string_view key_hex) {
  std::string k(base::text::trim(key_hex));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The length is taken after trimming, so 64 digits with a "0x" prefix count 66 and are refused.
  if (k.size() != 64) return std::nullopt;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return k;
}

// Expects values that are already normalized: the name is matched byte for byte and the key is
// stored as given.
sidecar::Result<std::string> merge_ctr_keymap(const std::filesystem::path& path, const std::string& album_dir,
                                              const std::string& key_hex) {
  namespace fs = std::filesystem;
  // The lock file lives beside the map; with no folder there is no map either.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(sidecar::err(fmt::format("keymap dir: {}", io_text(ec))));
  // Another instance of the program may be adding its own entry: the whole
  // read-merge-write runs under the map's cross-process lock, and the map is
  // read again under it.
  auto held = base::file::lock_shared_file(path);
  if (!held) return std::unexpected(sidecar::err(fmt::format("keymap lock: {}", io_text(held.error()))));

  CtrKeymapFile map;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::string old;
  if (exists) {
    auto text = base::file::read_all(path);
    if (!text) return std::unexpected(sidecar::err(fmt::format("read keymap: {}", io_text(text.error()))));
    auto parsed = parse_ctr_keymap(*text);
    // Going on with an empty map would overwrite the keys in a file that merely failed to parse.
    if (!parsed)
      return std::unexpected(sidecar::err(fmt::format("corrupt CTR keymap (not resetting): {}", parsed.error())));
    map = std::move(*parsed);
    old = std::move(*text);
  }
  // Returns before any write, so a repeated call leaves map and backup alone. The answer may
  // differ from key_hex: with A on file, asking for B returns A.
  if (auto it = map.album_dir_to_key.find(album_dir); it != map.album_dir_to_key.end()) return it->second;
  map.album_dir_to_key[album_dir] = key_hex;

  if (exists) {
    // The backup holds release keys too: private and on disk before the swap.
    // The lock keeps the file as it was read.
    const fs::path bak = fs::path(path.string() + ".bak");
    // The backup is the text as read, including top-level keys the parser ignores; the rewritten
    // map holds the one known field. If the backup fails, the map is left unchanged.
    if (auto w = base::file::write_synced(bak, old); !w)
      return std::unexpected(sidecar::err(fmt::format("keymap bak: {}", io_text(w.error().code))));
  }
  std::string text;
  try {
    text = serialize_ctr_keymap(map);
  } catch (const Json::exception& e) {
    return std::unexpected(sidecar::err(fmt::format("keymap json: {}", e.what())));
  }
  // The error names the step that failed; anything other than sync or rename is reported as a
  // write.
  auto w = base::file::replace_unique(path, text);
  if (!w) {
    const auto& e = w.error();
    const char* what = e.step == base::file::Step::Sync     ? "keymap fsync"
                       : e.step == base::file::Step::Rename ? "keymap persist"
                                                            : "keymap write";
    return std::unexpected(sidecar::err(fmt::format("{}: {}", what, io_text(e.code))));
  }
  return key_hex;
}

sidecar::Result<std::string> write_ctr_keymap_entry(const shell::AppHandle& app, library::LibraryState& lib,
                                                    const std::string& album_dir, const std::string& key_hex) {
  // Calls from several threads must not interleave (the root's first
  // resolution included, which probes the folder).
  static std::mutex call_mutex;
  std::lock_guard lock(call_mutex);
  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::unexpected(sidecar::err(root.error()));
  // With the repository in the library root, this is the path spawn_daemon passes to the node as
  // IPFS_CTR_KEYMAP.
  const auto path = *root / config::kRepoDirName / kKeymapFile;
  auto dir = normalize_album_dir(album_dir);
  if (!dir) return std::unexpected(sidecar::err("album folder name is invalid"));
  auto key = normalize_release_key(key_hex);
  if (!key) return std::unexpected(sidecar::err("release key must be 64 hex chars"));
  return merge_ctr_keymap(path, *dir, *key);
}

}  // namespace kubo
