// The reference of the harness's script line with a large argument: the page's
// call path in a process set up as qm-invoke is (the same states, windowless
// host and command handler). Standard input is read whole, parsed with the
// bridge's call parser, its command called as the bridge calls it, and the
// answer printed as the harness prints it.
// usage: shell_page_call_ref < LINE
#include <sys/stat.h>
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
  // Read into room made once, one byte more than the file so that the read
  // that finds its end needs no more (the page hands the bridge its text whole).
  struct stat st {};
  const bool sized = ::fstat(STDIN_FILENO, &st) == 0 && st.st_size > 0;
  std::string text(sized ? static_cast<std::size_t>(st.st_size) + 1 : 0, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.empty() ? 1 << 20 : 2 * text.size());
    const ssize_t got = ::read(STDIN_FILENO, text.data() + have, text.size() - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);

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
