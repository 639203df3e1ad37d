/*
 * Lets at most one answer through per state: settle() and the state's destructor compete for the
 * same done flag, and only the one that flips it may call the sink. The other functions word the
 * failure texts.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

namespace shell {

Responder::State::~State() {
  bool expected = false;
  // An earlier settle() makes this exchange fail, so the failure is sent only for a call nobody
  // answered.
  if (done.compare_exchange_strong(expected, true) && sink)
    sink(false, dump_json(Json("the call was dropped without an answer")));
}

void Responder::settle(bool ok, std::string json_text) const {
  if (!state_) return;
  bool expected = false;
  if (!state_->done.compare_exchange_strong(expected, true)) return;  // answered once only
  if (state_->sink) state_->sink(ok, std::move(json_text));
}

std::string command_not_found_text(const std::string& cmd) { return fmt::format("command {} not found", cmd); }

std::string missing_key_text(const std::string& cmd, const std::string& key) {
  // Key `id` of command `open` gives: invalid args `id` for command `open`: command open missing
  // required key id.
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
}

std::string invalid_arg_text(const std::string& cmd, const std::string& key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string state_not_managed_text(const std::string& cmd, const std::string& what) {
  return fmt::format("state not managed for command `{}`: {}", cmd, what);
}

}  // namespace shell
