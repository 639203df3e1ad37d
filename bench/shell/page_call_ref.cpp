// The reference of the harness's script line with a large argument: the page's
// call path in a process set up as qm-invoke is (the same states, windowless
// host and command handler). Standard input is read whole, parsed with the
// bridge's call parser, its command called as the bridge calls it, and the
// answer printed as the harness prints it.
// usage: shell_page_call_ref < LINE
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "desktop/dispatch.hpp"
#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "previews/session.hpp"
#include "shell/call_json.hpp"

int main() {
  std::string text;
  char chunk[1 << 16];
  for (ssize_t got; (got = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;) text.append(chunk, got);

  auto host = std::make_shared<lib::HeadlessHost>(std::cerr);
  lib::register_states(host->registry(), lib::create_states());
  shell::AppHandle app(host);

  auto parsed = shell::parse_call_json(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd")) {
    std::fprintf(stderr, "not a call\n");
    return 1;
  }
  std::atomic<bool> done{false};
  std::string answer;
  shell::Invocation inv;
  inv.cmd = (*parsed)["cmd"].get<std::string>();
  inv.args = std::move((*parsed)["args"]);
  inv.responder = shell::Responder([&](bool ok, std::string json) {
    answer = std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}";
    done = true;
    host->wake();
  });
  if (!lib::invoke_handler(app, inv)) inv.responder.reject_text(shell::command_not_found_text(inv.cmd));
  host->drain_until([&] { return done.load(); });
  std::cout << answer << std::endl;
  preview_listen::preview_stop();
  host->runtime().shutdown();
  return 0;
}
