// The rows of the application shell commands.
#include "commands/table.hpp"
#include "desktop/diagnostics.hpp"
#include "desktop/native_message_dialog.hpp"

namespace lib::rows {

// The rows are laid out by hand, one command a block.
// clang-format off
void desktop_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      {"collect_diagnostics", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         return resolve(diagnostics::collect_diagnostics(c.app(), lib));
       }},
      // Answers from the dialog's callback: an open dialog holds no thread.
      {.name = "show_app_message", .run = T, .deferred = [](Call& c, Reply reply) {
         auto title = c.arg<std::string>("title");
         auto message = c.arg<std::string>("message");
         auto kind = c.opt<std::string>("kind");
         native_message_dialog::ask_app_message(c.app(), title, message, kind,
                                                [reply](std::string answer) { reply(resolve(std::move(answer))); });
       }}
  });
}
// clang-format on

}  // namespace lib::rows
