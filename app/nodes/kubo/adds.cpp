/*
 * Adds content to the local IPFS node by running the node's own executable as a child and reading
 * the CID it prints. Both adds check their input, probe the API and resolve the binary before
 * anything is spawned, then build an argument list, run the client and judge the outcome in one
 * shared function. The first failing step ends the call with its error. The path add works on the
 * library's repository and secures its config afterwards, while the manifest add passes its text
 * through a temporary folder that is removed once the client has ended.
 */
#include "nodes/kubo/adds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/filename_repair.hpp"
#include "library/fs_download.hpp"
#include "library/library.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/config.hpp"
#include "nodes/kubo/keymap.hpp"
#include "nodes/sidecar_process.hpp"

namespace kubo {
namespace {

namespace fs = std::filesystem;
constexpr const char* kHint = "Run scripts/download-kubo.sh";

// Judges a finished client run: its trimmed standard output is the CID.
sidecar::Result<KuboAddResult> evaluate(const sidecar::Result<config::RunOutput>& run) {
  // No status exists when the run itself failed, so the runner's own error is reported; a client
  // that ran and failed is handled next.
  if (!run) return std::unexpected(sidecar::err(fmt::format("ipfs add failed: {}", run.error().text())));
  // WEXITSTATUS has a meaning only after WIFEXITED, so a child killed by a signal also lands here.
  // Standard error can hold any bytes and is made valid UTF-8 for the message.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return std::unexpected(
        sidecar::err(fmt::format("ipfs add failed: {}", base::text::trim(base::text::lossy_utf8(run->err)))));
  const std::string out = base::text::lossy_utf8(run->out);
  const auto cid = base::text::trim(out);
  // Exit code 0 with blank output still counts as a failure, so a successful result never carries
  // an empty CID.
  if (cid.empty()) return std::unexpected(sidecar::err("ipfs add returned no CID"));
  return KuboAddResult{std::string(cid)};
}

}  // namespace

void to_json(shell::Json& j, const KuboAddResult& r) { j = shell::Json{{"cid", r.cid}}; }

// A folder added without copying gives: --api ADDR add --cid-version=1 --pin=false -Q --nocopy -r
// PATH. The -Q flag limits the output to the final hash, which for a folder is its root; evaluate
// relies on that.
std::vector<std::string> add_path_args(const fs::path& path, bool folder, bool nocopy) {
  std::vector<std::string> args = {"--api", std::string(config::kApiAddr), "add", "--cid-version=1", "--pin=false",
                                   "-Q"};
  if (nocopy) args.push_back("--nocopy");
  if (folder) args.push_back("-r");
  args.push_back(path.string());
  return args;
}

// There is no --pin=false here, unlike in add_path_args, so the client's default of pinning
// applies.
std::vector<std::string> chunk_manifest_add_args(const fs::path& file, const std::optional<std::string>& pin_name) {
  std::vector<std::string> args = {"--api", std::string(config::kApiAddr), "add", "--cid-version=1", "-Q"};
  // A name with nothing left after cleaning drops the option, and the manifest is then pinned
  // without a name. Joining with "=" keeps a name that starts with a dash from being read as
  // another option.
  if (pin_name)
    if (auto name = effective_pin_name(*pin_name)) args.push_back("--pin-name=" + *name);
  args.push_back(base::text::lossy_utf8(file.native()));
  return args;
}

sidecar::Result<void> check_chunk_manifest(std::string_view manifest) {
  if (base::text::trim(manifest).empty()) return std::unexpected(sidecar::err("chunk manifest json is empty"));
  // accept only tests the syntax: it builds no value and reports bad input by returning false
  // instead of throwing.
  if (!nlohmann::json::accept(manifest)) return std::unexpected(sidecar::err("chunk manifest json is invalid"));
  return {};
}

sidecar::Result<fs::path> write_chunk_manifest_temp(std::string_view manifest) {
  if (auto ok = check_chunk_manifest(manifest); !ok) return std::unexpected(ok.error());
  // A clock set before 1970 would give a negative count, hence the floor of 0. The number only
  // labels the folder; mkdtemp makes the name unique.
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(sidecar::err(fmt::format("chunk manifest dir: {}", library::os_error_text(ec))));
  // mkdtemp: a fresh private folder, never one someone made beforehand under a guessable name.
  std::string tmpl = (tmp / fmt::format("qm-chunk-manifest-{}-{}-XXXXXX", ::getpid(), nanos)).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after this
  // call.
  if (!::mkdtemp(tmpl.data()))
    return std::unexpected(
        sidecar::err(fmt::format("chunk manifest dir: {}", library::os_error_text(base::file::last_error()))));
  const fs::path dir = tmpl;
  const fs::path file = dir / "chunk-manifest.png";
  // O_EXCL makes the open fail if the file exists. Below, close is called by hand because it can
  // report a late write error; release() gives up ownership first, so the descriptor is not closed
  // twice.
  base::file::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::error_code write_ec;
  if (!fd)
    write_ec = base::file::last_error();
  else if (auto w = base::file::write_all(fd.get(), manifest); !w)
    write_ec = w.error();
  else if (::close(fd.release()) != 0)
    write_ec = base::file::last_error();
  if (write_ec) {
    // The caller gets no path on failure, so the folder must go here. The separate ec keeps
    // write_ec intact for the message.
    fs::remove_all(dir, ec);
    return std::unexpected(sidecar::err(fmt::format("chunk manifest write: {}", library::os_error_text(write_ec))));
  }
  // From here the caller owns the folder too and has to remove the file's parent path, not just
  // the file.
  return file;
}

namespace {

// A path to add and the library root whose repository takes it.
struct AddSource {
  fs::path path, root;
};

// The root is settled first because the picked-path check needs it. Later steps use the path that
// check returns, not the caller's string.
sidecar::Result<AddSource> add_source(const shell::AppHandle& app, fs_download::FolderDownloadState& picked,
                                      const std::string& path, library::LibraryState& lib) {
  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::unexpected(sidecar::err(root.error()));
  auto accepted = fs_download::require_picked_path(picked, fs::path(path), *root);
  if (!accepted) return std::unexpected(sidecar::err(accepted.error()));
  return AddSource{std::move(*accepted), std::move(*root)};
}

}  // namespace

// Shares add_source with kubo_add_path, so both apply the same rules; the add still runs the check
// again itself.
sidecar::Result<void> check_add_path(const shell::AppHandle& app, fs_download::FolderDownloadState& picked,
                                     const std::string& path, library::LibraryState& lib) {
  if (auto ok = add_source(app, picked, path, lib); !ok) return std::unexpected(ok.error());
  return {};
}

sidecar::Result<KuboAddResult> kubo_add_path(const shell::AppHandle& app, fs_download::FolderDownloadState& picked,
                                             const std::string& path, library::LibraryState& lib,
                                             std::optional<bool> nocopy) {
  auto source = add_source(app, picked, path, lib);
  if (!source) return std::unexpected(source.error());
  const fs::path& root = source->root;
  const fs::path& accepted = source->path;
  // Probing before the filename repair means a stopped node leaves the user's folder unchanged.
  if (!api::probe_api(1500)) return std::unexpected(sidecar::err("Local Kubo sidecar is not running."));
  auto exe = sidecar::resolve_binary(app, "kubo", "kubo", kHint);
  if (!exe) return std::unexpected(exe.error());
  const fs::path repo = root / config::kRepoDirName;
  const fs::path keymap = repo / kKeymapFile;
  std::error_code ec;
  // With an error code given, a failed lookup yields false instead of throwing, and the path is
  // then added without -r.
  const bool folder = fs::is_directory(accepted, ec);
  // Renaming has to come before the add: folder nodes record file names, and with --nocopy the
  // repository refers to files by path, so a later rename would break both.
  if (folder)
    if (auto repaired = filename_repair::repair_non_utf8_filenames(accepted); !repaired)
      return std::unexpected(sidecar::err(repaired.error()));
  // An unset nocopy means true. IPFS_PATH points the client at this library's repository.
  auto run = config::run_captured(*exe, add_path_args(accepted, folder, nocopy.value_or(true)),
                                  {{"IPFS_PATH", repo.string()}, {"IPFS_CTR_KEYMAP", keymap.string()}});
  // The client runs against the repository: it must not leave config readable.
  if (auto secured = config::secure_config(repo); !secured) return std::unexpected(secured.error());
  // Judged last so that the config is secured after a failed add as well; an error from securing
  // it replaces even a good CID.
  return evaluate(run);
}

sidecar::Result<KuboAddResult> kubo_add_chunk_manifest(const shell::AppHandle& app, const std::string& manifest,
                                                       const std::optional<std::string>& pin_name) {
  // Refuses bad text before the node is probed; write_chunk_manifest_temp repeats the check for
  // its other callers.
  if (auto ok = check_chunk_manifest(manifest); !ok) return std::unexpected(ok.error());
  if (!api::probe_api(1500)) return std::unexpected(sidecar::err("Local Kubo sidecar is not running."));
  auto exe = sidecar::resolve_binary(app, "kubo", "kubo", kHint);
  if (!exe) return std::unexpected(exe.error());
  auto file = write_chunk_manifest_temp(manifest);
  if (!file) return std::unexpected(file.error());
  auto run = config::run_captured(*exe, chunk_manifest_add_args(*file, pin_name), {});
  std::error_code ec;
  // The client has ended by now, so its input can go, whether the add worked or not. A failed
  // removal is ignored and does not spoil a good CID.
  fs::remove_all(file->parent_path(), ec);
  return evaluate(run);
}

}  // namespace kubo
