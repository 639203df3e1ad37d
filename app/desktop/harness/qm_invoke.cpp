// qm-invoke: runs the program's real command handler with its real state
// objects and a windowless application handle, for tests and scripts.
//   qm-invoke COMMAND [JSON-ARGS]   one call; answer on stdout, exit 0 / 1
//   qm-invoke --script              JSON lines {"cmd":..,"args":{..}} from stdin
// Events go to stderr as {"event": NAME, "payload": ...} lines. A script may
// also wait for an event: {"wait": NAME, "match": {FIELD: VALUE, ...},
// "timeoutMs": N} answers {"ok": PAYLOAD} for the first such event emitted
// after the one the previous wait line took, or {"err": "timeout"}.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "previews/session.hpp"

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
    match = *m;
  }
  auto t = req.find("timeoutMs");
  if (t == req.end() || !t->is_number_unsigned()) return invalid("\"timeoutMs\" must be a whole number of milliseconds");
  auto payload = host.wait_event(name.get<std::string>(), match, std::chrono::milliseconds(t->get<std::uint64_t>()));
  if (!payload) return shell::dump_json(shell::Json{{"err", "timeout"}});
  return shell::dump_json(shell::Json{{"ok", std::move(*payload)}});
}

int usage() {
  std::cerr << "usage: qm-invoke COMMAND [JSON-ARGS]\n       qm-invoke --script\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();

  auto host = std::make_shared<lib::HeadlessHost>(std::cerr);
  lib::register_states(host->registry(), lib::create_states());
  shell::AppHandle app(host);

  std::string first = argv[1];
  if (first == "--script") {
    if (argc != 2) return usage();
    host->keep_events();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!base::text::is_utf8(line)) {
        std::cout << shell::dump_json(shell::Json{{"err", std::string(kNotUtf8)}}) << std::endl;
        continue;
      }
      auto parsed = shell::parse_json(line);
      if (!parsed) {
        std::cout << shell::dump_json(shell::Json{{"err", "invalid script line: " + parsed.error().message}})
                  << std::endl;
        continue;
      }
      shell::Json& req = *parsed;
      if (req.is_object() && req.contains("wait")) {
        std::cout << wait_line(*host, req) << std::endl;
        continue;
      }
      if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        std::cout << shell::dump_json(
                         shell::Json{{"err", "invalid script line: expected {\"cmd\": NAME, \"args\": {...}}"}})
                  << std::endl;
        continue;
      }
      shell::Json args = req.contains("args") ? std::move(req["args"]) : shell::Json::object();
      Outcome o = call(*host, app, req["cmd"].get<std::string>(), std::move(args));
      std::cout << "{\"" << (o.ok ? "ok" : "err") << "\":" << o.json << "}" << std::endl;
    }
    return finish(*host, 0);
  }

  if (argc > 3) return usage();
  shell::Json args = shell::Json::object();
  if (argc == 3) {
    if (!base::text::is_utf8(argv[2])) {
      std::cout << shell::dump_json(shell::Json("invalid JSON arguments: not UTF-8")) << std::endl;
      return finish(*host, 1);
    }
    auto parsed = shell::parse_json(argv[2]);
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
