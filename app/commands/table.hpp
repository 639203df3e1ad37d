/*
 * Gives the row files their common ground: the JSON names of enum arguments, short aliases for
 * state and argument types, and the functions that fill the command table. commands() hands one
 * vector to each of these functions in turn, and each adds its own rows to it. The enum
 * specialisations stand ahead of the rows because a template has to be specialised before its
 * first use.
 */
#pragma once
// Shared pieces of the command table's row files: each file adds the rows of
// one subsystem, in the table's order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dispatch.hpp"
#include "library/state.hpp"
#include "library/store_fetch.hpp"
#include "nodes/ceramic.hpp"
#include "nodes/kubo/state.hpp"
#include "previews/offers.hpp"
#include "update/types.hpp"
#include "wallet/state.hpp"

namespace lib {

template <>
struct EnumStrings<preview_offers::Reachability> {
  // names and values are paired by position, so they must keep the same length and order: index 1
  // is "not-reachable" in one and NotReachable in the other.
  static constexpr std::string_view names[] = {"reachable", "not-reachable", "unknown"};
  static constexpr preview_offers::Reachability values[] = {preview_offers::Reachability::Reachable,
                                                            preview_offers::Reachability::NotReachable,
                                                            preview_offers::Reachability::Unknown};
};
template <>
struct EnumStrings<store_fetch::WebKind> {
  static constexpr std::string_view names[] = {"page", "image"};
  static constexpr store_fetch::WebKind values[] = {store_fetch::WebKind::Page, store_fetch::WebKind::Image};
};
template <>
struct EnumStrings<store_fetch::StoreSource> {
  static constexpr std::string_view names[] = {"discogs_image", "bandcamp_page", "bandcamp_image", "beatport_page",
                                               "beatport_image"};
  // The order follows names above: index 3 is "beatport_page" and BeatportPage. Swapping entries
  // in one array alone would compile and quietly fetch from the wrong source.
  static constexpr store_fetch::StoreSource values[] = {
      store_fetch::StoreSource::DiscogsImage, store_fetch::StoreSource::BandcampPage,
      store_fetch::StoreSource::BandcampImage, store_fetch::StoreSource::BeatportPage,
      store_fetch::StoreSource::BeatportImage};
};

namespace rows {

using Strings = std::vector<std::string>;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using archive_save::ArchiveSaveState;
using ceramic::CeramicState;
using desktop_update::AppImageReplaceJob;
using fs_download::FolderDownloadState;
using kubo::KuboState;
using library::LibraryState;
using wallet::WalletState;
// A Sync row runs to its end inside dispatch, while a Task row is handed to the runtime.
inline constexpr Run S = Run::Sync;
inline constexpr Run T = Run::Task;

// Marks values taken only for their checks until their operation lands.
template <class... V>
void taken(const V&...) {}

// find_command returns the first row whose name matches, so if two subsystems used one name, the
// function called earlier in commands() would win.
void wallet_rows(std::vector<Command>& table);
void nodes_rows(std::vector<Command>& table);
void library_rows(std::vector<Command>& table);
void update_rows(std::vector<Command>& table);
void previews_rows(std::vector<Command>& table);
void desktop_rows(std::vector<Command>& table);

}  // namespace rows
}  // namespace lib
