#pragma once
// Taking a command's values out of a call: injected state objects and JSON
// arguments decoded strictly by type. The first value that cannot be taken ends
// the call with the shell's rejection text; the operation is never started.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/json.hpp"

namespace lib {

using Json = shell::Json;
using Bytes = std::vector<std::uint8_t>;
using StringMap = std::vector<std::pair<std::string, std::string>>;  // in the page's order

// A value could not be taken; text is the shell's rejection.
struct TakeError {
  std::string text;
};

// A JSON enumeration: the strings a value may take, in order.
template <class E>
struct EnumStrings;  // specialised with: static constexpr std::string_view names[]; static constexpr E values[];

namespace detail {
// Why a JSON value does not fit the type; empty when it fits.
[[nodiscard]] std::string type_name(const Json& v);
}  // namespace detail

template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  [[nodiscard]] static std::expected<std::string, std::string> from(const Json& v);
};
template <>
struct Decode<bool> {
  [[nodiscard]] static std::expected<bool, std::string> from(const Json& v);
};
template <>
struct Decode<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> from(const Json& v);
};
template <>
struct Decode<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> from(const Json& v);
};
template <>
struct Decode<std::vector<std::string>> {
  [[nodiscard]] static std::expected<std::vector<std::string>, std::string> from(const Json& v);
};
template <>
struct Decode<Bytes> {
  [[nodiscard]] static std::expected<Bytes, std::string> from(const Json& v);
};
template <>
struct Decode<StringMap> {
  [[nodiscard]] static std::expected<StringMap, std::string> from(const Json& v);
};
template <>
struct Decode<Json> {
  static std::expected<Json, std::string> from(const Json& v) { return v; }
};

template <class E>
requires requires { EnumStrings<E>::names; }
struct Decode<E> {
  [[nodiscard]] static std::expected<E, std::string> from(const Json& v) {
    if (!v.is_string()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a string");
    const auto& s = v.get_ref<const std::string&>();
    std::string expected;
    for (std::size_t i = 0; i < std::size(EnumStrings<E>::names); ++i) {
      if (s == EnumStrings<E>::names[i]) return EnumStrings<E>::values[i];
      expected += (i ? ", `" : "`") + std::string(EnumStrings<E>::names[i]) + "`";
    }
    return std::unexpected("unknown variant `" + s + "`, expected one of " + expected);
  }
};

// One call being dispatched.
class Call {
 public:
  Call(const shell::AppHandle& app, std::string_view cmd, const Json& args) : app_(app), cmd_(cmd), args_(args) {}

  const shell::AppHandle& app() const { return app_; }
  const std::string& cmd() const { return cmd_; }

  template <class T>
  [[nodiscard]] T& state() const {
    if (T* p = app_->states().try_get<T>()) return *p;
    throw TakeError{shell::state_not_managed_text(cmd_, typeid(T).name())};
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> shared_state() const {
    (void)state<T>();  // throws the "not managed" error when it is missing
    return app_->states().shared<T>();
  }

  // A required argument.
  template <class T>
  [[nodiscard]] T arg(const char* key) const {
    const Json* v = find(key);
    if (!v) throw TakeError{shell::missing_key_text(cmd_, key)};
    return decode<T>(key, *v);
  }

  // An optional argument: absent or null means not given.
  template <class T>
  [[nodiscard]] std::optional<T> opt(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode<T>(key, *v);
  }

 private:
  [[nodiscard]] const Json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  template <class T>
  [[nodiscard]] T decode(const char* key, const Json& v) const {
    // Byte lists from the page may arrive packed; only bytes are read from
    // them as they are, every other type from the plain JSON they stand for.
    if constexpr (!std::is_same_v<T, Bytes>) {
      if (shell::has_packed_bytes(v)) return decode<T>(key, shell::unpack_bytes(v));
    }
    auto r = Decode<T>::from(v);
    if (!r) throw TakeError{shell::invalid_arg_text(cmd_, key, r.error())};
    return std::move(*r);
  }

  shell::AppHandle app_;
  std::string cmd_;
  const Json& args_;
};

// What a command answers: resolve with a value, or reject with a value (the error string).
// A large result may come already written as JSON text instead of a value.
struct Answer {
  bool ok = true;
  Json value;
  std::optional<std::string> json_text;  // sent in place of value when set
};

inline Answer resolve(Json v) { return {true, std::move(v), std::nullopt}; }
inline Answer resolve_json_text(std::string text) { return {true, nullptr, std::move(text)}; }
inline Answer reject_text(std::string text) { return {false, Json(std::move(text)), std::nullopt}; }
// The answer of a command whose subsystem is not part of this build yet.
[[nodiscard]] Answer not_available(const Call& call);

// Serialises an operation's outcome: the value through to_json, or straight
// to text through json_text where its type offers one (results as large as an
// outside answer's body, which as a tree would cost tens of bytes a byte); the
// error through error_text (each error type provides one).
template <class T, class E>
[[nodiscard]] Answer answer(const std::expected<T, E>& r) {
  if (!r) return reject_text(error_text(r.error()));
  if constexpr (std::is_void_v<T>) {
    return resolve(nullptr);
  } else if constexpr (requires {
                         { json_text(*r) } -> std::convertible_to<std::string>;
                       }) {
    return resolve_json_text(json_text(*r));
  } else {
    Json j = *r;
    return resolve(std::move(j));
  }
}

// Answers a call later, from whichever thread its outcome lands on (a dialog's
// answer, a lock's turn). Copies share the call; only the first answer counts.
class Reply {
 public:
  explicit Reply(shell::Responder responder) : responder_(std::move(responder)) {}
  void operator()(const Answer& a) const;

 private:
  shell::Responder responder_;
};

enum class Run { Sync, Task };

// A task call whose values were taken and checked, bound to them: it runs in
// the command's lane and answers there.
using Operation = std::function<Answer()>;
// What a task row's first stage gives: the answer of a call refused by its
// arguments, sent at once, or the operation that then waits its turn.
struct Staged {
  Staged(Answer a) : refusal(std::move(a)) {}
  template <class F>
  requires std::is_invocable_r_v<Answer, F&>
  Staged(F op) : operation(std::move(op)) {}

  std::optional<Answer> refusal;
  Operation operation;
};

// The refusal of a failed check: its error's text, or the text itself.
template <class T, class E>
[[nodiscard]] Answer refusal(const std::expected<T, E>& r) {
  if constexpr (std::is_same_v<E, std::string>)
    return reject_text(r.error());
  else
    return reject_text(error_text(r.error()));
}

// How many calls of one task command run at once; more wait their turn in the
// command's lane, holding no thread, so a command stuck on an outside party
// holds up only its own later calls.
inline constexpr unsigned kCommandLaneLimit = 64;

struct Command {
  std::string_view name;
  Run run;
  // The operation, answering on the thread it runs on: the loop thread for a
  // sync command, a thread of the blocking pool in the command's lane for a task.
  std::function<Answer(Call&)> body = nullptr;
  // Task commands with arguments, in place of body: takes every value and
  // makes the module's argument checks on an io worker, before the call takes
  // a place in the lane, so that a refusal never waits behind calls stuck on
  // an outside party. Must wait on nobody.
  std::function<Staged(Call&)> take = nullptr;
  // Task commands with a body: true when this call's body waits on nobody (no
  // network, no child, no lock held by others); it then runs at once on an io worker.
  std::function<bool(const Json& args)> quick = nullptr;
  // Task commands that wait on a person or a callback, in place of body: takes
  // the values, starts the work and returns; the work answers through the
  // Reply. Runs on an io worker and must not block.
  std::function<void(Call&, Reply)> deferred = nullptr;
};

// The table of the program's commands.
[[nodiscard]] const std::vector<Command>& commands();

// The shell's command handler: true for a name of the table (the call is then
// answered, or a task that will answer it is running), false otherwise.
[[nodiscard]] bool invoke_handler(const shell::AppHandle& app, shell::Invocation& call);

// Runs one call of a row where its kind says: a sync row at once on this
// thread; a task row on an io worker (deferred rows, quick calls, and the
// first stage of rows that take) or on the blocking pool in the row's own
// lane. Takes the call's answerer.
void dispatch(const Command& row, const shell::AppHandle& app, shell::Invocation& call);

}  // namespace lib
