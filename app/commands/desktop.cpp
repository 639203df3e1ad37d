// The rows of the application shell commands.
#include "commands/table.hpp"

namespace lib::rows {

void desktop_rows(std::vector<Command>& table) {
  table.insert(table.end(), {
      {"collect_diagnostics", S, [](Call& c) {
         auto& lib = c.state<LibraryState>();
         taken(lib);
         return not_available(c);
       }},
      {"show_app_message", T, [](Call& c) {
         auto title = c.arg<std::string>("title");
         auto message = c.arg<std::string>("message");
         auto kind = c.opt<std::string>("kind");
         taken(title, message, kind);
         return not_available(c);
       }}
  });
}

}  // namespace lib::rows
