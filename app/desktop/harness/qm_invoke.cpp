// qm-invoke: runs the program's real command handler with its real state
// objects and a windowless application handle, for tests and scripts.
//   qm-invoke COMMAND [JSON-ARGS]   one call; answer on stdout, exit 0 / 1
//   qm-invoke --script              JSON lines {"cmd":..,"args":{..}} from stdin
// Events go to stderr as {"event": NAME, "payload": ...} lines. A script may
// also wait for an event: {"wait": NAME, "match": {FIELD: VALUE, ...},
// "timeoutMs": N} answers {"ok": PAYLOAD} for the first such event emitted
// after the one the previous wait line took, or {"err": "timeout"}.
// QM_HARNESS_KILL_AT=STEP[:N] kills the process (SIGKILL) the Nth time (default
// the first) a library move reaches STEP, as a crash or power cut there would.
// A command line with an "id" (a JSON string) starts its call without waiting
// for it; its answer line carries the same id. At the end of the input the
// harness waits for the calls still under way. {"dialogs": "Ok"} (or "Cancel")
// answers the message dialogs that QM_HARNESS_MESSAGE=hold keeps open.
// Lines and arguments are read with the page's call parser, so commands get
// them as they get the page's calls (long byte lists packed).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "library/library.hpp"
#include "previews/session.hpp"
#include "shell/call_json.hpp"

namespace {

// JSON text is UTF-8; a line of other bytes is refused as a whole.
constexpr std::string_view kNotUtf8 = "invalid script line: not UTF-8";

struct Outcome {
  bool ok = false;
  std::string json;  // serialised value
};

// Runs one call through the real handler and waits for its one answer.
Outcome call(lib::HeadlessHost& host, const shell::AppHandle& app, const std::string& cmd, shell::Json args) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto out = std::make_shared<Outcome>();
  shell::Invocation inv;
  inv.cmd = cmd;
  inv.args = std::move(args);
  inv.responder = shell::Responder([done, out, &host](bool ok, std::string json) {
    out->ok = ok;
    out->json = std::move(json);
    done->store(true);
    host.wake();
  });
  if (!lib::invoke_handler(app, inv)) {
    // Not one of the program's commands: the shell's own rejection.
    inv.responder.reject_text(shell::command_not_found_text(cmd));
  }
  host.drain_until([&] { return done->load(); });
  return std::move(*out);  // the answer may be as large as an outside body
}

// Stops the runtime from the main thread before main returns. A task may still
// be letting go of its copy of the application handle after it answered; left
// alone, that copy could be the last one, and the host would then be torn down
// on the runtime's own thread while static destructors run here.
int finish(lib::HeadlessHost& host, int status) {
  std::cout.flush();
  // A preview session left playing would hold the runtime's join for as long
  // as its stream lasts.
  preview_listen::preview_stop();
  host.runtime().shutdown();
  return status;
}

// A wait line: the answer line it prints.
std::string wait_line(lib::HeadlessHost& host, const shell::Json& req) {
  auto invalid = [](const char* why) {
    return shell::dump_json(shell::Json{{"err", std::string("invalid script line: ") + why}});
  };
  const auto& name = req["wait"];
  if (!name.is_string()) return invalid("\"wait\" must be an event name");
  shell::Json match = shell::Json::object();
  if (auto m = req.find("match"); m != req.end() && !m->is_null()) {
    if (!m->is_object()) return invalid("\"match\" must be an object");
    // Payloads are plain JSON: a long byte list in the match is compared as one.
    match = shell::has_packed_bytes(*m) ? shell::unpack_bytes(*m) : *m;
  }
  auto t = req.find("timeoutMs");
  if (t == req.end() || !t->is_number_unsigned()) return invalid("\"timeoutMs\" must be a whole number of milliseconds");
  auto payload = host.wait_event(name.get<std::string>(), match, std::chrono::milliseconds(t->get<std::uint64_t>()));
  if (!payload) return shell::dump_json(shell::Json{{"err", "timeout"}});
  return shell::dump_json(shell::Json{{"ok", std::move(*payload)}});
}

std::string g_kill_step;
std::atomic<unsigned> g_kill_count{0};

void kill_at_step(std::string_view step) {
  if (step == g_kill_step && g_kill_count.fetch_sub(1) == 1) std::raise(SIGKILL);
}

// The move step to die at, from QM_HARNESS_KILL_AT; false when it is malformed.
bool arm_kill_at() {
  const char* v = std::getenv("QM_HARNESS_KILL_AT");
  if (!v || !*v) return true;
  std::string_view text(v);
  unsigned count = 1;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || count == 0) return false;
    text = text.substr(0, colon);
  }
  if (text.empty()) return false;
  g_kill_step = text;
  g_kill_count = count;
  library::set_move_step_hook(kill_at_step);
  return true;
}
// Answer lines come from whichever thread answers: one line at a time.
std::mutex g_out_mutex;
void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line << std::endl;
}

std::string answer_line(const shell::Json* id, bool ok, const std::string& json) {
  std::string out = "{";
  if (id) out += "\"id\":" + id->dump() + ",";
  out += ok ? "\"ok\":" : "\"err\":";
  return out + json + "}";
}

std::string invalid_line(const std::string& why) {
  return shell::dump_json(shell::Json{{"err", "invalid script line: " + why}});
}

// The lines of standard input, read straight into one buffer and handed out
// in place. std::getline on std::cin (kept in step with C stdio) takes a
// character at a time, and a growing string copies what it holds each time:
// seconds for a line with a 10 MiB byte argument. realloc grows a large block
// by remapping its pages rather than copying them.
class InputLines {
 public:
  InputLines() : buf_(static_cast<char*>(std::malloc(cap_))) {
    if (!buf_) throw std::bad_alloc();
  }
  ~InputLines() { std::free(buf_); }
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The next line without its '\n' (as with std::getline, a last line without
  // one counts), valid until the next call; nothing at the end of the input.
  std::optional<std::string_view> next() {
    start_ = next_;
    std::size_t scan = start_;
    for (;;) {
      if (const auto* nl = static_cast<const char*>(std::memchr(buf_ + scan, '\n', end_ - scan))) {
        next_ = static_cast<std::size_t>(nl - buf_) + 1;
        return std::string_view(buf_ + start_, nl);
      }
      scan = end_;
      if (start_ > 0) {  // the part of a line read so far goes to the front
        std::memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        scan -= start_;
        start_ = next_ = 0;
      }
      if (end_ == cap_) {
        auto* grown = static_cast<char*>(std::realloc(buf_, 2 * cap_));
        if (!grown) throw std::bad_alloc();
        buf_ = grown;
        cap_ *= 2;
      }
      const ssize_t got = ::read(STDIN_FILENO, buf_ + end_, cap_ - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (end_ == start_) return std::nullopt;
        next_ = end_;
        return std::string_view(buf_ + start_, end_ - start_);
      }
      end_ += static_cast<std::size_t>(got);
    }
  }

 private:
  std::size_t cap_ = 1 << 20;
  char* buf_;
  std::size_t start_ = 0, end_ = 0, next_ = 0;
};

// Script mode. A reader thread takes the lines; each is handled on this
// (the loop) thread, which keeps serving loop work while calls with an id are
// under way and while the next line has not come yet.
class Script {
 public:
  Script(lib::HeadlessHost& host, const shell::AppHandle& app) : host_(host), app_(app) {}

  void run() {
    std::thread reader([this] {
      InputLines input;
      while (const auto line = input.next()) {
        // The next line is read only when this one is through, so a line
        // without an id waits for its answer as it always has.
        std::promise<void> handled;
        auto done = handled.get_future();
        host_.run_on_loop([this, &line, &handled] {
          handle(*line);
          handled.set_value();
        });
        done.wait();
      }
      host_.run_on_loop([this] {
        // Nobody is left to answer a held dialog: it is closed, as a user would.
        host_.stop_holding_dialogs();
        eof_ = true;
      });
    });
    host_.drain_until([this] { return eof_ && outstanding_.load() == 0; });
    reader.join();
  }

 private:
  void handle(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    if (!base::text::is_utf8(line)) return print_line(shell::dump_json(shell::Json{{"err", std::string(kNotUtf8)}}));
    auto parsed = shell::parse_call_json(line);
    if (!parsed) return print_line(invalid_line(parsed.error().message));
    shell::Json& req = *parsed;
    if (!req.is_object()) return print_line(invalid_line("expected {\"cmd\": NAME, \"args\": {...}}"));
    const auto id = req.find("id");
    if (id != req.end() && !id->is_string()) return print_line(invalid_line("\"id\" must be a string"));
    if (req.contains("wait")) {
      if (id != req.end()) return print_line(invalid_line("a wait line takes no \"id\""));
      return print_line(wait_line(host_, req));
    }
    if (req.contains("dialogs")) {
      const auto& answer = req["dialogs"];
      if (!answer.is_string() || (answer != "Ok" && answer != "Cancel"))
        return print_line(invalid_line("\"dialogs\" must be \"Ok\" or \"Cancel\""));
      const auto n = host_.answer_held_dialogs(answer == "Ok");
      return print_line(shell::Json{{"ok", n}}.dump());
    }
    if (!req.contains("cmd") || !req["cmd"].is_string())
      return print_line(invalid_line("expected {\"cmd\": NAME, \"args\": {...}}"));
    shell::Json args = req.contains("args") ? std::move(req["args"]) : shell::Json::object();
    const std::string cmd = req["cmd"].get<std::string>();
    if (id == req.end()) {
      Outcome o = call(host_, app_, cmd, std::move(args));
      return print_line(answer_line(nullptr, o.ok, o.json));
    }
    start(cmd, std::move(args), *id);
  }

  // A call with an id: printed whenever it is answered, from whichever thread.
  void start(const std::string& cmd, shell::Json args, shell::Json id) {
    ++outstanding_;
    shell::Invocation inv;
    inv.cmd = cmd;
    inv.args = std::move(args);
    inv.responder = shell::Responder([this, id = std::move(id)](bool ok, std::string json) {
      print_line(answer_line(&id, ok, json));
      --outstanding_;
      host_.wake();
    });
    if (!lib::invoke_handler(app_, inv)) inv.responder.reject_text(shell::command_not_found_text(cmd));
  }

  lib::HeadlessHost& host_;
  shell::AppHandle app_;
  std::atomic<int> outstanding_{0};
  bool eof_ = false;  // loop thread only
};

int usage() {
  std::cerr << "usage: qm-invoke COMMAND [JSON-ARGS]\n       qm-invoke --script\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  if (!arm_kill_at()) {
    std::cerr << "QM_HARNESS_KILL_AT: expected STEP or STEP:N (N from 1)\n";
    return 2;
  }

  auto host = std::make_shared<lib::HeadlessHost>(std::cerr);
  lib::register_states(host->registry(), lib::create_states());
  shell::AppHandle app(host);

  std::string first = argv[1];
  if (first == "--script") {
    if (argc != 2) return usage();
    host->keep_events();
    Script script(*host, app);
    script.run();
    return finish(*host, 0);
  }

  if (argc > 3) return usage();
  shell::Json args = shell::Json::object();
  if (argc == 3) {
    if (!base::text::is_utf8(argv[2])) {
      std::cout << shell::dump_json(shell::Json("invalid JSON arguments: not UTF-8")) << std::endl;
      return finish(*host, 1);
    }
    auto parsed = shell::parse_call_json(argv[2]);
    if (!parsed) {
      std::cout << shell::dump_json(shell::Json("invalid JSON arguments: " + parsed.error().message)) << std::endl;
      return finish(*host, 1);
    }
    args = std::move(*parsed);
  }
  Outcome o = call(*host, app, first, std::move(args));
  std::cout << o.json << std::endl;
  return finish(*host, o.ok ? 0 : 1);
}
