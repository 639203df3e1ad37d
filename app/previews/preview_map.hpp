#pragma once
// The hosting state file, "preview-hosting.json" in the application data
// folder: the hosting switch, the album folder of each content hash, the
// albums offered, the last uplink measurement and the user's override. The
// file is the only record: every reader looks at it again (what was parsed
// before is reused only while the file shows no change), every change is a
// locked read, change and write of the whole file. Several instances of the
// program may share it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "preview/host.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace preview_map {

struct UplinkMeasure {
  std::uint64_t kbits = 0;
  std::uint64_t at = 0;  // Unix seconds
  std::string address;   // the node's public addresses then (see preview_uplink::public_address)
  bool operator==(const UplinkMeasure&) const = default;
};

struct HostingState {
  bool hosting = false;
  std::map<std::string, std::string> dirs;  // normalized content hash -> folder path (bytes as stored)
  std::set<std::string> offers;             // normalized content hashes
  std::optional<UplinkMeasure> uplink;
  std::optional<std::uint64_t> uplink_override_kbits;
  bool operator==(const HostingState&) const = default;
};

struct PreviewHostingStatus {
  bool hosting = false;
  std::size_t offers = 0;
};

// The data folder joined with "preview-hosting.json"; error "app data dir: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> state_path(const shell::AppHandle& app);

// Never fails: a missing or invalid file reads as the default state.
[[nodiscard]] HostingState read_state(const std::filesystem::path& path);

// How many times this process has read the file at `path` (readers and
// changes alike): tests tell from it how often an operation went to the file.
[[nodiscard]] std::uint64_t state_file_reads(const std::filesystem::path& path);

// The file's text as a state, or none when it is not one (bad JSON, a key
// given twice, a value of the wrong type, an incomplete "uplink"). Pure: no
// file is touched.
[[nodiscard]] std::optional<HostingState> parse_state(std::string_view text);

// The file's bytes for a state, or the encoder's error text (a string that is
// not valid UTF-8: "path contains invalid UTF-8 characters").
[[nodiscard]] std::expected<std::string, std::string> encode_state(const HostingState& state);

// Replaces the file atomically. Errors: "preview hosting dir: {}",
// "preview hosting encode: {}", "preview hosting write: {}".
[[nodiscard]] std::expected<void, std::string> write_state(const std::filesystem::path& path,
                                                           const HostingState& state);

// Under the process-wide write lock and the file's cross-process lock: read,
// prune `dirs` of folders that are gone (at most once a minute), apply
// `change`, write. Not reentrant: a change must not call it again. A FIFO,
// socket or device in the file's place fails it ("preview hosting read: {}").
[[nodiscard]] std::expected<void, std::string> update_state_with(const std::filesystem::path& path,
                                                                 const std::function<void(HostingState&)>& change);

template <class F>
[[nodiscard]] auto update_state(const std::filesystem::path& path, F&& change)
    -> std::expected<std::invoke_result_t<F, HostingState&>, std::string> {
  using R = std::invoke_result_t<F, HostingState&>;
  if constexpr (std::is_void_v<R>) {
    return update_state_with(path, [&](HostingState& s) { change(s); });
  } else {
    std::optional<R> result;
    auto written = update_state_with(path, [&](HostingState& s) { result.emplace(change(s)); });
    if (!written) return std::unexpected(written.error());
    return std::move(*result);
  }
}

// The changes other parts of the service make.
[[nodiscard]] bool add_offer(HostingState& state, const std::string& hash);       // true when new
[[nodiscard]] bool withdraw_offer(HostingState& state, const std::string& hash);  // true when it was there
void record_measure(HostingState& state, std::uint64_t kbits, std::string address);
void set_override(HostingState& state, std::optional<std::uint64_t> kbits);

// The uplink rate that feeds the stream cap: the override, else the measurement.
[[nodiscard]] std::optional<std::uint64_t> uplink_rate(const HostingState& state);

// "0x" and 64 lower-case hex digits, not all zero; the same rule as the
// preview protocol's.
[[nodiscard]] std::optional<std::string> normalize_content_hash(std::string_view text);

// The preview host's folder lookup: answers a folder only for an offered hash
// whose recorded folder exists now. The file is looked at on every call, but
// read again only when it is another file or was changed since it was last
// read (its device, inode, size, modification and change times), so a
// request costs one stat, not a parse of the whole library.
class OfferedFolders final : public preview::FolderSource {
 public:
  explicit OfferedFolders(std::filesystem::path state_file) : path_(std::move(state_file)) {}
  [[nodiscard]] std::optional<std::filesystem::path> folder(const std::string& content_hash) override;

 private:
  struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  [[nodiscard]] std::shared_ptr<const HostingState> current();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::shared_ptr<const HostingState> state_;  // what the file said when last read
  Stamp stamp_;                                // the file it was read from
  bool trusted_ = false;                       // that file was old enough for its stamp to tell changes apart
};

// Front-end commands.
[[nodiscard]] std::expected<void, std::string> preview_map_record(const shell::AppHandle& app,
                                                                  const std::string& content_hash,
                                                                  const std::string& dir,
                                                                  const std::optional<std::string>& subdir);
[[nodiscard]] std::expected<PreviewHostingStatus, std::string> preview_hosting_status(const shell::AppHandle& app);
[[nodiscard]] std::expected<void, std::string> preview_hosting_set(const shell::AppHandle& app, bool enabled);

// The reply of preview_hosting_status: {"hosting", "offers"}.
void to_json(shell::Json& j, const PreviewHostingStatus& s);

}  // namespace preview_map
