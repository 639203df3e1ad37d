/*
 * Plays one file of an album from the first peer that delivers it, and moves on to another peer
 * when one misses or drops out. A command installs a session in CURRENT and queues a blocking job;
 * the job builds its Ops and hands both to a Runner, whose loop picks a peer, asks it and plays
 * the answer. Kept peers go first, and a search starts when there are none or when they run out.
 * Threads share just the stop and done flags and CURRENT, whose lock guards each swap. A replaced
 * session must raise its done flag, or the next one waits out its full limit.
 */
#include "previews/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <thread>

#include "preview/protocol.hpp"
#include "previews/dial.hpp"
#include "previews/audio/playback.hpp"
#include "shell/log.hpp"

namespace preview_listen {
namespace {

using namespace std::chrono_literals;
using search::Provider;

constexpr std::string_view kLogTarget = "app_lib::preview_listen::session";

// Past this limit the new session starts even if the old one has not reported done.
constexpr auto kReplacedWait = 3s;
constexpr auto kReplacedPoll = 50ms;
// How long the last peer is held back while a running search may still find others.
constexpr auto kGrace = 3s;
// Also bounds how late the loop notices the stop flag while it waits for a search.
constexpr auto kSearchWait = 250ms;
// Counts from the start of the session, and again from each drop during playback.
constexpr auto kDeadline = 60s;
constexpr auto kBusyPause = 700ms;
// The fifth failure is the last: with failures at 5 the next peer is not asked.
constexpr unsigned kFailureCap = 4;  // no new peer once failures exceed this
// Three retries after the first ask make four asks, with 2.1 s of pauses between them.
constexpr unsigned kBusyBudget = 3;

// What one ask came to, for the loop.
enum class Step { Next, Finish, End };

// Good for one run, since tried peers, failures and position are not reset. Finish means the final
// event is already out; End leaves it to the_end, so a step must not emit a final event and then
// return End.
class Runner {
 public:
  // Ops is held by reference and must outlive the runner.
  Runner(Session s, const Ops& ops) : s_(std::move(s)), ops_(ops) {}

  void run(const Flag& replaced_done) {
    if (replaced_done) {
      const auto until = ops_.now() + kReplacedWait;
      while (!replaced_done->load() && ops_.now() < until) ops_.sleep(kReplacedPoll);
    }
    // Read after the wait, so what the replaced session last changed in the kept peers already
    // counts here.
    auto kept = ops_.cache_get(s_.content_hash);
    began_with_kept_ = kept && !kept->peers.empty();
    // The kept file list lets the first event name the files before a peer has answered.
    if (began_with_kept_) s_.files = kept->files;
    position_ = s_.start_ms;
    emit("finding", position_);
    if (!began_with_kept_) {
      log(fmt::format("preview {}: no kept peers, searching", s_.content_hash));
      sub_.emplace(ops_.start_search(s_.content_hash));
      // Only the id is known here; take_news fills in the addresses if the search finds this peer.
      if (s_.last_peer) held_ = Provider{*s_.last_peer, {}};
    } else {
      log(fmt::format("preview {}: {} kept peers, first {}", s_.content_hash, kept->peers.size(),
                      kept->peers.front().id));
      auto order = search::kept_order(kept->peers, s_.last_peer);
      queue_ = std::move(order.queue);
      held_ = std::move(order.held);
    }
    has_searched_ = sub_.has_value();
    grace_ = ops_.now() + kGrace;
    deadline_ = ops_.now() + kDeadline;

    if (loop() == Step::Finish) return;
    the_end();
  }

 private:
  bool stopped() const { return s_.stop->load(); }

  void emit(const char* state, std::uint64_t position, std::optional<std::string> message = std::nullopt) {
    ops_.emit(PreviewEvent{s_.id, state, s_.content_hash, s_.files, s_.file, s_.start_ms, position, std::move(message)});
  }
  void log(const std::string& line) { ops_.log(line); }
  void change(const std::function<void(search::CachedPeers&)>& c) { ops_.cache_update(s_.content_hash, c); }
  void demote(const std::string& id) {
    change([&](search::CachedPeers& k) { k.demote(id); });
  }
  // A miss costs the peer its place in the kept order and counts toward the failure cap, but
  // leaves it kept for later sessions.
  void missed(const std::string& peer, const std::string& text) {
    log(fmt::format("preview {}: {} missed: {}", s_.content_hash, peer, text));
    demote(peer);
    ++failures_;
  }

  // Takes the providers the search found since the last look.
  void take_news() {
    if (!sub_) return;
    auto news = sub_->take_new();
    // The fresh providers are taken before done is looked at, so those arriving together with the
    // end of the search are not lost.
    for (auto& p : news.fresh) {
      if (tried_.contains(p.id)) continue;
      // The last peer stays out of the queue, where it would be asked before its turn; a find just
      // refreshes the held addresses.
      if (s_.last_peer && p.id == *s_.last_peer) {
        if (held_) held_->addrs = p.addrs;
        continue;
      }
      if (std::any_of(queue_.begin(), queue_.end(), [&](const Provider& q) { return q.id == p.id; })) continue;
      queue_.push_back(std::move(p));
    }
    if (news.done) {
      search_error_ = news.error;
      // From here an empty sub_ tells the loop that no more providers will come.
      sub_.reset();
    }
  }

  // Order of choice: queued peers, then the held one, then waiting for the search, then a first
  // search if none ran. With none of these left the session ends.
  Step loop() {
    for (;;) {
      if (stopped()) return Step::End;
      take_news();
      Provider peer;
      if (!queue_.empty()) {
        peer = std::move(queue_.front());
        queue_.pop_front();
      } else if (held_) {
        // Once the search is over there is nobody better to wait for, so the held peer is asked
        // without sitting out the grace time.
        if (!sub_ || ops_.now() >= grace_) {
          peer = std::move(*held_);
          held_.reset();
        } else {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_ - ops_.now());
          // Waits for the shorter of the two: with 100 ms of grace left it wakes after 100 ms, not
          // 250.
          ops_.wait_search(*sub_, std::min<std::chrono::milliseconds>(left, kSearchWait));
          continue;
        }
      } else if (sub_) {
        ops_.wait_search(*sub_, kSearchWait);
        continue;
      } else if (!has_searched_) {
        log(fmt::format("preview {}: every kept peer missed, searching", s_.content_hash));
        // Set before searching, so a session that began with kept peers searches once at most. The
        // grace time starts anew, the deadline does not.
        has_searched_ = true;
        grace_ = ops_.now() + kGrace;
        emit("finding", position_);
        sub_.emplace(ops_.start_search(s_.content_hash));
        continue;
      } else {
        return Step::End;
      }
      if (auto step = ask_one(peer); step != Step::Next) return step;
    }
  }

  Step ask_one(const Provider& peer) {
    // Must be read before the insert below, which makes tried_ non-empty.
    const bool first = tried_.empty();
    // Each peer gets one turn per session, even when the kept list and the search both name it.
    if (!tried_.insert(peer.id).second) return Step::Next;
    // Waiting for a busy host is worth it just for the preferred kept peer; elsewhere the next
    // peer is the quicker choice.
    const unsigned busy_budget = began_with_kept_ && first ? kBusyBudget : 0;
    if (stopped()) {
      emit("stopped", position_);
      return Step::Finish;
    }
    // Checked before a new peer only, so a playback already under way may run past the deadline.
    if (failures_ > kFailureCap || ops_.now() >= deadline_) return Step::End;
    emit("connecting", position_);
    log(fmt::format("preview {}: asking {}", s_.content_hash, peer.id));

    if (auto d = ops_.dial(peer); !d) {
      missed(peer.id, d.error());
      return Step::Next;
    }
    auto link = ops_.open_forward(peer.id);
    if (!link) {
      missed(peer.id, link.error());
      return Step::Next;
    }

    unsigned busy_retries = 0;
    for (;;) {
      std::expected<preview::Answer, std::string> asked;
      try {
        asked = ops_.ask(**link, s_.content_hash, s_.file, position_);
      } catch (const std::exception& e) {
        // A throw from the ask counts as an ordinary miss, and the session goes on with the next
        // peer.
        asked = std::unexpected(std::string(e.what()));
      }
      if (!asked) {
        missed(peer.id, asked.error());
        return Step::Next;  // dropping the link closes the forward
      }
      const auto& answer = *asked;
      // When stop is set, the busy answer falls through to the demotion below and the loop then
      // ends the session.
      if (answer.refusal == preview::Refusal::Busy && busy_retries < busy_budget && !stopped()) {
        ++busy_retries;
        ops_.sleep(kBusyPause);
        continue;
      }
      if (answer.refusal == preview::Refusal::Unavailable) {
        log(fmt::format("preview {}: {} does not offer it", s_.content_hash, peer.id));
        // Forgotten rather than demoted: this peer answered that it does not have the album on
        // offer, so keeping it would waste a later ask.
        change([&](search::CachedPeers& k) { k.forget(peer.id); });
        ++failures_;
        return Step::Next;
      }
      if (answer.refusal == preview::Refusal::Busy) {
        log(fmt::format("preview {}: {} busy", s_.content_hash, peer.id));
        demote(peer.id);
        ++failures_;
        return Step::Next;
      }
      // Final for the session: a refused file or offset is not tried on other peers. The answer's
      // file list goes out with the error.
      if (answer.refusal == preview::Refusal::BadRequest) {
        s_.files = answer.files;
        emit("error", position_, kRefusedText);
        return Step::Finish;
      }
      return play(peer, answer, std::move(*link));
    }
  }

  Step play(const Provider& peer, const preview::Answer& answer, std::unique_ptr<Link> link) {
    // An answer for another file has no length to expect here: a miss, and
    // the list is never read past its end.
    if (s_.file >= answer.files.size()) {
      missed(peer.id, fmt::format("answer lists no file {}", s_.file));
      return Step::Next;
    }
    log(fmt::format("preview {}: {} answered", s_.content_hash, peer.id));
    s_.files = answer.files;
    change([&](search::CachedPeers& k) { k.promote(peer, answer.files); });
    // The host may start elsewhere than asked; positions from here on are counted from its start.
    s_.start_ms = answer.start_ms.value_or(position_);
    const std::uint64_t duration = answer.files[s_.file].duration_ms;
    // A 200000 ms file started at 30000 leaves 170000. A start at or past the duration gives 0,
    // where plain unsigned subtraction could wrap to a huge length.
    const std::uint64_t expected = duration > s_.start_ms ? duration - s_.start_ms : 0;
    emit("playing", s_.start_ms);

    const PreviewEvent tmpl{s_.id, "playing", s_.content_hash, answer.files, s_.file, s_.start_ms, s_.start_ms, {}};
    // Called with the time played since start_ms, so 5000 played from 30000 reports 35000. It
    // refers to tmpl and this, and must not be kept after play returns.
    auto progress = [this, &tmpl](std::uint64_t played_ms, bool buffering) {
      PreviewEvent e = tmpl;
      e.state = buffering ? "buffering" : "playing";
      e.position_ms = tmpl.start_ms + played_ms;
      ops_.emit(e);
    };
    Played played;
    try {
      played = ops_.play(*link, expected, progress);
    } catch (const std::exception& e) {
      played = Played{Played::Kind::Error, 0, fmt::format("player: {}", e.what())};
    }
    link.reset();  // the forward closes before anything else happens

    switch (played.kind) {
      case Played::Kind::Ended:
        emit("ended", s_.start_ms + played.ms);
        return Step::Finish;
      case Played::Kind::Stopped:
        emit("stopped", s_.start_ms + played.ms);
        return Step::Finish;
      case Played::Kind::Error:
        emit("error", position_, played.text);
        return Step::Finish;
      // The one outcome that leads to another peer. Started at 30000 with 12000 played, the next
      // peer is asked for 42000. The deadline is renewed, but the failure count is not, so
      // repeated drops still end the session.
      case Played::Kind::Dropped:
        log(fmt::format("preview {}: {} dropped: {}", s_.content_hash, peer.id, played.text));
        demote(peer.id);
        position_ = s_.start_ms + played.ms;
        // Stays set, so running out of peers later reports this error instead of "unavailable".
        end_message_ = kDroppedText;
        ++failures_;
        deadline_ = ops_.now() + kDeadline;
        return Step::Next;
    }
    return Step::Next;
  }

  // A stop outranks everything, then a drop during playback. The search's error is told only if no
  // peer was asked; otherwise the peers' misses are the better explanation.
  void the_end() {
    if (stopped()) {
      emit("stopped", position_);
    } else if (end_message_) {
      emit("error", position_, *end_message_);
    } else if (tried_.empty() && search_error_) {
      emit("error", position_, *search_error_);
    } else {
      emit("unavailable", position_);
    }
  }

  Session s_;
  const Ops& ops_;
  // Where the next peer is asked to start; moves forward after a drop.
  std::uint64_t position_ = 0;
  bool began_with_kept_ = false;
  std::deque<Provider> queue_;
  std::optional<Provider> held_;
  std::optional<search::Subscription> sub_;
  bool has_searched_ = false;
  std::optional<std::string> search_error_;
  Clock::time_point grace_;
  std::set<std::string> tried_;
  unsigned failures_ = 0;
  Clock::time_point deadline_;
  std::optional<std::string> end_message_;
};

// The program's link: the node's forward and the connection asked through it.
class ForwardLink final : public Link {
 public:
  explicit ForwardLink(std::unique_ptr<forward::Forward> fwd) : forward_(std::move(fwd)) {}
  // Members are destroyed in reverse order of declaration, which would take forward_ first; the
  // explicit reset turns that around.
  ~ForwardLink() override {
    connection_.reset();  // the connection before the forward
  }
  forward::Forward& fwd() { return *forward_; }
  // Null until an ask succeeds, and again after a failed one.
  std::unique_ptr<forward::Connection> connection_;

 private:
  std::unique_ptr<forward::Forward> forward_;
};

}  // namespace

nlohmann::ordered_json to_json(const PreviewEvent& e) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : e.files) files.push_back({{"name", f.name}, {"duration_ms", f.duration_ms}});
  nlohmann::ordered_json j;
  j["session"] = e.session;
  j["state"] = e.state;
  j["contentHash"] = e.content_hash;
  j["files"] = std::move(files);
  j["file"] = e.file;
  j["startMs"] = e.start_ms;
  j["positionMs"] = e.position_ms;
  // The key is present even without a message, as null.
  j["message"] = e.message ? nlohmann::ordered_json(*e.message) : nlohmann::ordered_json(nullptr);
  return j;
}

void run(Session session, const Flag& replaced_done, const Ops& ops) {
  Runner(std::move(session), ops).run(replaced_done);
}

// With CURRENT emptied here, the stopped job finds no entry of its own to clear when it ends.
std::optional<Flag> stop_current() {
  std::lock_guard lock(CURRENT.mutex);
  if (!CURRENT.value) return std::nullopt;
  Current old = std::move(*CURRENT.value);
  CURRENT.value.reset();
  old.stop->store(true);
  return old.done;
}

Installed replace_current() {
  Installed out;
  std::lock_guard lock(CURRENT.mutex);
  if (CURRENT.value) {
    CURRENT.value->stop->store(true);
    out.replaced_done = CURRENT.value->done;
  }
  out.current.session_id = NEXT_SESSION.fetch_add(1);
  // The stored copy shares its flags with the returned one, so a later stop reaches the running
  // job.
  CURRENT.value = out.current;
  return out;
}

// The callbacks hold their own copies of the app handle and the shared flag, so they stay valid
// after this returns.
Ops real_ops(const shell::AppHandle& app, const Flag& stop) {
  auto stopped = [stop] { return stop->load(); };
  auto background = [app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); };
  Ops ops;
  ops.now = [] { return Clock::now(); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.emit = [app](const PreviewEvent& e) {
    try {
      app.emit(kEvent, to_json(e));
    } catch (...) {
      // A failure to emit changes nothing for the session.
    }
  };
  // The line is passed as an argument, so braces in a peer's error text are not read as format
  // fields.
  ops.log = [](const std::string& line) { shell::log::info(kLogTarget, "{}", line); };
  ops.cache_get = [](const std::string& h) { return search::cache_get(h, Clock::now()); };
  ops.cache_update = [](const std::string& h, const std::function<void(search::CachedPeers&)>& c) {
    search::cache_update(h, c, Clock::now());
  };
  ops.start_search = [background](const std::string& h) { return search::start_search(h, background); };
  ops.wait_search = [](search::Subscription& sub, std::chrono::milliseconds d) { sub.wait_change(d); };
  ops.dial = [stop](const Provider& p) { return forward::dial_direct(p, 10s, stop); };
  ops.open_forward = [background](const std::string& peer) -> std::expected<std::unique_ptr<Link>, std::string> {
    auto f = forward::Forward::open(peer, background);
    if (!f) return std::unexpected(std::move(f.error()));
    return std::make_unique<ForwardLink>(std::move(*f));
  };
  ops.ask = [stopped](Link& link, const std::string& hash, std::uint32_t file,
                      std::uint64_t position) -> std::expected<preview::Answer, std::string> {
    // Holds because open_forward above makes nothing but ForwardLinks; links from another Ops must
    // not be mixed in.
    auto& fl = static_cast<ForwardLink&>(link);
    fl.connection_.reset();  // a busy retry asks on a fresh connection
    auto asked = forward::ask(fl.fwd().port(), hash, file, position, stopped);
    if (!asked) return std::unexpected(std::move(asked.error()));
    fl.connection_ = std::move(asked->connection);
    return std::move(asked->answer);
  };
  ops.play = [stopped](Link& link, std::uint64_t expected,
                       const std::function<void(std::uint64_t, bool)>& progress) -> Played {
    auto& fl = static_cast<ForwardLink&>(link);
    // Needs a successful ask on this link first, as the connection is null before that.
    auto& c = *fl.connection_;
    return audio::play(*c.reader, c.socket.get(), expected, stopped, progress);
  };
  return ops;
}

std::expected<std::uint64_t, ListenError> preview_play(const shell::AppHandle& app, const std::string& content_hash,
                                                       std::uint32_t file, std::uint64_t start_ms,
                                                       const std::optional<std::string>& last_peer) {
  auto hash = preview::protocol::normalize_hash(content_hash);
  // Checked before anything is replaced, so a bad hash leaves the current session playing.
  if (!hash) return std::unexpected(ListenError{kInvalidHash});
  auto installed = replace_current();
  Session s;
  s.content_hash = std::move(*hash);
  s.last_peer = last_peer && !last_peer->empty() ? last_peer : std::nullopt;
  s.stop = installed.current.stop;
  s.id = installed.current.session_id;
  s.start_ms = start_ms;
  s.file = file;
  // Copied now, because the session is moved into the job below.
  const auto id = s.id;
  // The session blocks for its whole life (waits, node calls, the exchange
  // and the playback), so it runs on the blocking pool, never on a worker.
  app.runtime().spawn_blocking([app, s = std::move(s), replaced = installed.replaced_done.value_or(nullptr),
                                done = installed.current.done]() mutable {
    // Both are copied before the session is moved into run; the handler and the cleanup still need
    // the id.
    const Flag stop = s.stop;
    const auto id = s.id;
    try {
      const Ops ops = real_ops(app, stop);
      run(std::move(s), replaced, ops);
    } catch (const std::exception& e) {
      shell::log::warn(kLogTarget, "preview session {}: {}", id, e.what());
    }
    // Reached after a caught exception too, so a successor is not left waiting for its full limit.
    done->store(true);
    std::lock_guard lock(CURRENT.mutex);
    // If session 8 has replaced session 7, the entry carries id 8 and the ending job 7 leaves it
    // alone.
    if (CURRENT.value && CURRENT.value->session_id == id) CURRENT.value.reset();
  });
  return id;
}

void preview_stop() { (void)stop_current(); }

// Returns without waiting for the search. The subscription is dropped, yet the search still stores
// its finds among the kept peers, and a play started meanwhile joins it. The current session is
// untouched.
std::expected<void, ListenError> preview_warm(const shell::AppHandle& app, const std::string& content_hash) {
  auto hash = preview::protocol::normalize_hash(content_hash);
  if (!hash) return std::unexpected(ListenError{kInvalidHash});
  if (auto kept = search::cache_get(*hash, Clock::now()); kept && !kept->peers.empty()) return {};
  (void)search::start_search(*hash, [app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); });
  return {};
}

}  // namespace preview_listen
