// The table of the program's commands, one row file per subsystem (commands/).
// Each row takes its values in order (injected state objects, then JSON
// arguments) before anything runs; the rows of subsystems not in this build
// answer "<command> is not available in this build" once their arguments have
// been taken.
#include "commands/table.hpp"

namespace lib {

const std::vector<Command>& commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    rows::wallet_rows(t);
    rows::nodes_rows(t);
    rows::library_rows(t);
    rows::update_rows(t);
    rows::previews_rows(t);
    rows::desktop_rows(t);
    return t;
  }();
  return table;
}

}  // namespace lib
