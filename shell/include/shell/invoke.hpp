#pragma once
// A call from the page: a command name, its JSON arguments and the answerer that
// settles the page's promise. Every call is answered exactly once; a responder
// dropped without an answer rejects the call so that no promise hangs.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/json.hpp"

namespace shell {

class AppHandle;

class Responder {
 public:
  // ok: resolve or reject; json_text: the serialised value.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // Answers are written with dump_json, which cannot throw on text from outside.
  void resolve(const Json& value) const { settle(true, dump_json(value)); }
  void reject(const Json& value) const { settle(false, dump_json(value)); }
  // Rejects with a JSON string holding text.
  void reject_text(const std::string& text) const { reject(Json(text)); }
  // For values already serialised (large results).
  void settle(bool ok, std::string json_text) const;

  [[nodiscard]] bool answered() const { return state_ && state_->done.load(); }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State();
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string cmd;
  Json args;  // the call's argument object; long byte lists packed (see kPackedByteListMin)
  Responder responder;
};

// Returns true when the name is one of the program's commands (the call is then
// answered, or a task that will answer it is running); false leaves the call
// unanswered for the shell to reject as not found.
using InvokeHandler = std::function<bool(const AppHandle& app, Invocation& call)>;

// The shell's own rejection texts.
[[nodiscard]] std::string command_not_found_text(const std::string& cmd);
[[nodiscard]] std::string missing_key_text(const std::string& cmd, const std::string& key);
[[nodiscard]] std::string invalid_arg_text(const std::string& cmd, const std::string& key, const std::string& reason);
[[nodiscard]] std::string state_not_managed_text(const std::string& cmd, const std::string& what);

}  // namespace shell
