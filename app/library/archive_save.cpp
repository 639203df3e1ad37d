// Archive saves; see archive_save.hpp.
#include "library/archive_save.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "base/text.hpp"
#include "library/archive_rewrite.hpp"
#include "library/fs_download_save.hpp"
#include "library/library.hpp"
#include "library/release_crypto.hpp"

namespace archive_save {

// Reservations still held when the program ends leave no empty part files behind.
ArchiveSaveState::~ArchiveSaveState() {
  for (auto& [id, save] : saves)
    if (save) ::unlink(save->part.c_str());
}

namespace {

// Counts chunks, not bytes: when the disk is slower than the network, the 33rd chunk waits in send
// and so holds back the download.
constexpr std::size_t kChannelCapacity = 32;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr auto kDownloadTimeout = std::chrono::seconds(3600);

// A body chunk, or the text of the failure that ended the body.
struct Failure {
  std::string text;
};
using Message = std::variant<std::string, Failure>;

// The bounded hand-over from the download loop to the writer thread.
class Channel {
 public:
  // Waits while full; false when the receiver has gone.
  bool send(Message m) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kChannelCapacity || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(m));
    // Both sides wait on the same condition variable, each for its own condition, so every change
    // wakes all waiters.
    changed_.notify_all();
    return true;
  }
  // Nothing once the sender has gone and the queue is empty.
  std::optional<Message> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
    // The queue is looked at before the sender's state counts, so chunks queued before
    // close_sender are still delivered.
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return m;
  }
  // Must come after the last send; without it a receiver with an empty queue would wait forever.
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    changed_.notify_all();
  }
  // Also wakes a sender blocked on a full queue, whose send then returns false. Chunks still
  // queued are dropped, as nobody will read them.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The writer's blocking byte source over the channel.
class ChannelReader final : public tar::Source {
 public:
  explicit ChannelReader(Channel& channel) : channel_(channel) {}
  tar::Result<std::size_t> read(std::span<char> buf) override {
    // A loop, so an empty chunk is passed over and not mistaken for the end of the stream, which a
    // result of 0 means. A chunk of 1000 bytes read through a 512-byte buffer gives 512, then 488,
    // before the next receive.
    while (pos_ == chunk_.size()) {
      auto m = channel_.receive();
      if (!m) return std::size_t{0};
      // Carries no error code, so the rewriting reports the failure by its text.
      if (auto* f = std::get_if<Failure>(&*m)) return std::unexpected(tar::Error{f->text, {}});
      chunk_ = std::move(std::get<std::string>(*m));
      pos_ = 0;
    }
    const std::size_t n = std::min(buf.size(), chunk_.size() - pos_);
    std::memcpy(buf.data(), chunk_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Channel& channel_;
  std::string chunk_;
  std::size_t pos_ = 0;
};

std::string path_text(const fs::path& p) { return base::text::lossy_utf8(p.native()); }

// Removing the entry under the lock makes the caller its only taker: of an abort and a download
// racing for one id, just one gets the save and the other gets null.
std::shared_ptr<OpenSave> take_open(ArchiveSaveState& state, std::uint64_t id) {
  std::lock_guard lock(state.saves_mutex);
  auto it = state.saves.find(id);
  if (it == state.saves.end()) return nullptr;
  auto save = std::move(it->second);
  state.saves.erase(it);
  return save;
}

void discard(OpenSave& save) {
  // Deleted while still held: no other save can take the name over in between.
  ::unlink(save.part.c_str());
  save.file.reset();
  save.hold.reset();
}

// The refusal of a part file that is not ours to take: as when it could only
// be created exclusively.
fs_download::Result<base::file::Fd> part_taken() {
  return std::unexpected(FsDownloadError::io(std::make_error_code(std::errc::file_exists)));
}

// Creates the part file, or takes over a leftover one (see open_at), holding
// its flock either way.
fs_download::Result<base::file::Fd> claim_part(const fs::path& part) {
  // The name can change hands between the steps (its holder deletes or moves
  // it): each such race starts again, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL tells a file created here from one that was already there; only the latter needs the
    // ownership checks and the truncation below.
    base::file::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    const bool created = fd.valid();
    if (!created) {
      if (errno != EEXIST) return std::unexpected(FsDownloadError::io(base::file::last_error()));
      // No link followed, no wait on a FIFO (ENXIO), nothing truncated yet.
      fd.reset(::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      // The file that blocked the creation vanished before this open, so the name may be free now.
      if (!fd && errno == ENOENT) continue;
      if (!fd) return part_taken();
    }
    struct stat st {};
    // Looks at the opened file and not at the name, which could point elsewhere by now.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsDownloadError::io(base::file::last_error()));
    // A hard link would truncate a file someone keeps under another name.
    if (!created && (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())) return part_taken();
    // Held by the open file, not by the process, so it also refuses a second save of the same
    // target within this program.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return part_taken();
      return std::unexpected(FsDownloadError::io(base::file::last_error()));
    }
    struct stat now {};
    // The lock may have been won just after its former holder renamed the part file to its target.
    // The name then no longer leads to the locked inode, and truncating would empty a finished
    // archive.
    if (::stat(part.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    if (!created) {
      // Emptied only now that the lock is held and the name is confirmed; otherwise a running save
      // could lose its data. O_NONBLOCK served only the open and is cleared again.
      if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(FsDownloadError::io(base::file::last_error()));
      (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
  }
  return part_taken();
}

struct Prepared {
  base::url::Url url;
  bool zip = false;
  std::optional<release_crypto::Key> key;
};

fs_download::Result<Prepared> prepare(const DownloadRequest& req) {
  auto url = fs_download::assert_download_url(req.url);
  if (!url) return std::unexpected(err(url.error()));
  if (req.format != "tar" && req.format != "zip")
    return std::unexpected(err(fmt::format("unknown archive format: {}", req.format)));
  Prepared p{std::move(*url), req.format == "zip", std::nullopt};
  if (req.file_key) {
    const std::string_view trimmed = base::text::trim(*req.file_key);
    // A blank key counts as no key: the files are then copied as they are in the stream.
    if (!trimmed.empty()) {
      auto key = release_crypto::parse_release_key(trimmed);
      if (!key) return std::unexpected(err(key.error()));
      p.key = *key;
    }
  }
  return p;
}

// The prepared download, or the refusal check_download gives.
fs_download::Result<Prepared> prepare_or_release(ArchiveSaveState& state, const DownloadRequest& req) {
  auto prepared = prepare(req);
  // On success the save stays reserved, and the caller has to take it itself. Only a failed
  // request gives up the reservation.
  if (prepared) return prepared;
  auto save = take_open(state, req.id);
  if (!save) return std::unexpected(err("archive save is not open"));
  discard(*save);
  return std::unexpected(prepared.error());
}

// Receives the body through the HTTP callbacks while a second thread rewrites it into the part
// file, with the channel between them. The writer starts only on a 2xx head, and past that point
// the function does not return before joining it, because the thread refers to these locals. It
// leaves the part file's deletion or move to the caller.
fs_download::Result<void> run_download(const shell::AppHandle& app, std::uint64_t id, const Prepared& prep,
                                       const std::string& root_dir_name, OpenSave& save,
                                       const std::shared_ptr<std::atomic<bool>>& cancel) {
  Channel channel;
  std::atomic<std::uint64_t> files{0};
  std::optional<std::thread> writer;
  std::optional<fs_download::Result<void>> written;
  std::optional<long> bad_status;
  bool writer_gone = false;
  std::uint64_t bytes = 0;
  auto last_event = std::chrono::steady_clock::now();

  const auto start_writer = [&] {
    // The writing descriptor moves into the thread and is closed there; save.hold stays behind and
    // keeps the flock alive.
    writer.emplace([&, fd = std::move(save.file)]() mutable {
      ChannelReader reader(channel);
      fs_download::Result<void> result;
      // An exception leaving a thread's function would end the whole program, so it becomes an
      // ordinary failed result.
      try {
        auto out = rewrite_archive(reader, std::move(fd), root_dir_name, prep.key, prep.zip, *cancel, files);
        if (!out) {
          result = std::unexpected(out.error());
        } else if (::fsync(out->get()) != 0) {
          // The data must be on disk before the caller renames the file, or a power cut could
          // leave the final name on an incomplete archive.
          result = std::unexpected(FsDownloadError::io(base::file::last_error()));
        }
      } catch (const std::exception& e) {
        result = std::unexpected(err(fmt::format("archive writer stopped: {}", e.what())));
      }
      written = std::move(result);
      // Reached on success and failure alike, so the download loop cannot stay blocked on a full
      // channel after the writer has ended.
      channel.close_receiver();
    });
  };

  base::http::Request request;
  request.url = prep.url.href();
  request.timeout = kDownloadTimeout;
  request.cancel = cancel;
  request.on_head = [&](long status, const base::http::Headers&) {
    // Refused before the writer starts, so an error page never gets into the part file.
    if (status < 200 || status > 299) {
      bad_status = status;
      return false;
    }
    start_writer();
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (cancel->load()) return false;
    bytes += chunk.size();
    // The writer can be gone because it failed or because it finished before the body did; its own
    // result decides which, after the join.
    if (!channel.send(std::string(chunk))) {
      writer_gone = true;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event >= kProgressEvery) {
      app.emit(kProgressEvent, shell::Json(ArchiveProgress{id, bytes, files.load()}));
      last_event = now;
    }
    return true;
  };

  auto response = fs_download::download_client().send(request);
  // Looked at before the response, which may report no more than that on_head stopped the
  // transfer.
  if (bad_status) return std::unexpected(err(fmt::format("Failed to fetch archive ({})", *bad_status)));
  if (!writer) {
    if (cancel->load()) return std::unexpected(err(std::string(kCancelledText)));
    if (!response) return std::unexpected(FsDownloadError::http(response.error()));
    return std::unexpected(err("archive writer stopped: no answer head"));
  }
  // Lets the writer fail with the network's error; a bare close would look like a normal end of
  // the stream. When the writer has gone or the user cancelled, the failed response is only the
  // result of on_body returning false.
  if (!response && !writer_gone && !cancel->load()) channel.send(Failure{response.error().text});
  // Has to precede the join: the writer may be waiting for another chunk.
  channel.close_sender();
  writer->join();

  // A cancel wins even over an archive that was completed in the meantime. After the join, the
  // writer's result can be read without a lock.
  if (cancel->load()) return std::unexpected(err(std::string(kCancelledText)));
  if (!written) return std::unexpected(err("archive writer stopped: no result"));
  if (!*written) return std::unexpected(written->error());
  // Sent regardless of the 250 ms interval, so the last event carries the final counts.
  app.emit(kProgressEvent, shell::Json(ArchiveProgress{id, bytes, files.load()}));
  return {};
}

}  // namespace

void to_json(shell::Json& j, const ArchiveSaveTarget& t) {
  j = shell::Json::object();
  j["id"] = t.id;
  j["path"] = t.path;
}

void to_json(shell::Json& j, const ArchiveProgress& p) {
  j = shell::Json::object();
  j["id"] = p.id;
  j["bytes"] = p.bytes;
  j["files"] = p.files;
}

FsDownloadError err(std::string text) { return FsDownloadError::message(std::move(text)); }

std::expected<void, std::string> check_dest(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("save path must be absolute"));
  // Compares whole components: a folder named ".quillmarsh-ipfs-old" is not refused.
  for (const auto& part : path)
    if (part.native() == library::kSidecarRepo)
      return std::unexpected(std::string("save path must not be inside the sidecar repo (.quillmarsh-ipfs)"));
  const auto name = path.filename().native();
  // A path ending in a slash, such as "/music/", has an empty file name.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("save path has no file name"));
  return {};
}

// Appending keeps "a.tar" and "a.zip" apart as "a.tar.part" and "a.zip.part". Staying in the
// target's folder lets a plain rename finish the save.
fs::path part_path(const fs::path& target) { return fs::path(target.native() + ".part"); }

fs_download::Result<ArchiveSaveTarget> open_at(ArchiveSaveState& state, const fs::path& target) {
  if (auto ok = check_dest(target); !ok) return std::unexpected(err(ok.error()));
  const fs::path part = part_path(target);
  auto fd = claim_part(part);
  if (!fd) return std::unexpected(fd.error());
  // A duplicate shares the open file and with it the flock, which lasts until both descriptors are
  // closed.
  base::file::Fd hold(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!hold) {
    // Read before the unlink, which may overwrite errno.
    const auto error = base::file::last_error();
    ::unlink(part.c_str());
    return std::unexpected(FsDownloadError::io(error));
  }
  const std::uint64_t id = state.next_id.fetch_add(1) + 1;
  auto save = std::make_shared<OpenSave>(OpenSave{target, part, std::move(*fd), std::move(hold)});
  {
    std::lock_guard lock(state.saves_mutex);
    state.saves[id] = std::move(save);
  }
  return ArchiveSaveTarget{id, path_text(target)};
}

// A reserved save is still in the map and is deleted here. A running one has left the map, so it
// only gets its flag set, and archive_save_download deletes the part file once its threads have
// stopped.
void abort(ArchiveSaveState& state, std::uint64_t id) {
  {
    std::lock_guard lock(state.cancels_mutex);
    if (auto it = state.cancels.find(id); it != state.cancels.end()) it->second->store(true);
  }
  if (auto save = take_open(state, id)) discard(*save);
}

fs_download::Result<std::string> archive_file_name(std::string_view file_name) {
  std::string safe = fs_download::sanitize_segment(file_name);
  if (safe.empty()) return std::unexpected(err("archive file name is empty"));
  return safe;
}

fs_download::Result<std::optional<ArchiveSaveTarget>> archive_save_begin(const shell::AppHandle& app,
                                                                         ArchiveSaveState& state,
                                                                         const std::string& file_name) {
  auto safe = archive_file_name(file_name);
  if (!safe) return std::unexpected(safe.error());
  auto chosen = app->save_file("Save archive", *safe);
  if (!chosen) return std::optional<ArchiveSaveTarget>{};
  auto target = open_at(state, *chosen);
  if (!target) return std::unexpected(target.error());
  return std::optional<ArchiveSaveTarget>{std::move(*target)};
}

fs_download::Result<void> check_download(ArchiveSaveState& state, const DownloadRequest& req) {
  if (auto prepared = prepare_or_release(state, req); !prepared) return std::unexpected(prepared.error());
  return {};
}

fs_download::Result<std::string> archive_save_download(const shell::AppHandle& app, ArchiveSaveState& state,
                                                       const DownloadRequest& req) {
  auto prepared = prepare_or_release(state, req);
  if (!prepared) return std::unexpected(prepared.error());
  // From here this call owns the save; a second download with the same id is told that it is not
  // open.
  auto save = take_open(state, req.id);
  if (!save) return std::unexpected(err("archive save is not open"));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state.cancels_mutex);
    state.cancels[req.id] = cancel;
  }
  auto ran = run_download(app, req.id, *prepared, req.root_dir_name, *save, cancel);
  {
    // Once the flag is gone, an abort finds neither it nor the reservation and no longer affects
    // this save.
    std::lock_guard lock(state.cancels_mutex);
    state.cancels.erase(req.id);
  }
  if (!ran) {
    discard(*save);
    return std::unexpected(ran.error());
  }
  // Replaces an existing target in one step, so the name leads to either the old file or the whole
  // new archive. The flock is still held, which keeps other saves off the part file until it has
  // moved.
  if (::rename(save->part.c_str(), save->target.c_str()) != 0)
    return std::unexpected(FsDownloadError::io(base::file::last_error()));
  // Syncs the folder, since the fsync of the file does not cover its new name.
  base::file::sync_dir(save->target.parent_path());
  return path_text(save->target);
}

}  // namespace archive_save
