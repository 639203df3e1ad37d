/*
 * Finds the table row for a page's call, runs it and settles the call with the outcome. Decode
 * turns JSON arguments into C++ values and words the refusals, and guarded turns a value that
 * cannot be taken, or an escaped exception, into a rejection. dispatch runs a Sync row on the spot
 * and hands the others to the runtime: a deferred row answers through Reply, a taking row queues
 * its operation once its arguments are checked, and the rest run their body as a task. Those task
 * paths move the name, arguments and responder out of the Invocation, so they must not be read
 * from it afterwards.
 */
#include "desktop/dispatch.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lib {

namespace detail {

// Words a value for the "invalid type" messages. Scalars show their value, but lists and maps only
// their kind, so a large argument does not swell the message.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump() keeps the point, so a refused 1.0 is shown as `1.0` and not as an integer.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Integers only: a number written with a point or an exponent is parsed as a
// float and refused, as is anything negative or beyond the type.
template <class U>
std::expected<U, std::string> unsigned_from(const Json& v, const char* expected) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned values as well, so the
  // other order would refuse every valid number.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // For a u8, 255 passes and 256 is refused with "invalid value: integer `256`, expected u8".
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  // The parser stores an integer as signed when it is written with a minus sign, so -1 ends here.
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
  }
  return std::unexpected("invalid type: " + type_name(v) + ", expected " + expected);
}

}  // namespace
}  // namespace detail

std::expected<std::string, std::string> Decode<std::string>::from(const Json& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a string");
  return v.get<std::string>();
}

std::expected<bool, std::string> Decode<bool>::from(const Json& v) {
  if (!v.is_boolean()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a boolean");
  return v.get<bool>();
}

std::expected<std::uint32_t, std::string> Decode<std::uint32_t>::from(const Json& v) {
  return detail::unsigned_from<std::uint32_t>(v, "u32");
}

std::expected<std::uint64_t, std::string> Decode<std::uint64_t>::from(const Json& v) {
  return detail::unsigned_from<std::uint64_t>(v, "u64");
}

std::expected<std::vector<std::string>, std::string> Decode<std::vector<std::string>>::from(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first bad element ends the decoding, and the message names its type but not its place:
    // ["a", 1] gives "invalid type: integer `1`, expected a string".
    if (!e.is_string()) return std::unexpected("invalid type: " + detail::type_name(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<Bytes, std::string> Decode<Bytes>::from(const Json& v) {
  // A packed list holds only values 0..255: nothing to check per byte.
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (!v.is_array()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a sequence");
  Bytes out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Each element gets the same range check as a single number, so [1, 256] is refused as a
    // whole, not cut down to a byte.
    auto b = detail::unsigned_from<std::uint8_t>(e, "u8");
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

std::expected<StringMap, std::string> Decode<StringMap>::from(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + detail::type_name(v) + ", expected a map");
  StringMap out;
  out.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected("invalid type: " + detail::type_name(it.value()) + ", expected a string");
    // Pairs are appended in the object's own iteration order, with no search for duplicates
    // because an object's keys are already unique.
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

Answer not_available(const Call& call) { return reject_text(call.cmd() + " is not available in this build"); }

namespace {

// Ready JSON text takes precedence and a.value is then not looked at. The answer comes by value so
// that this text can be moved out rather than copied.
void settle(const shell::Responder& responder, Answer a) {
  if (a.json_text)
    responder.settle(a.ok, std::move(*a.json_text));
  else if (a.ok)
    responder.resolve(a.value);
  else
    responder.reject(a.value);
}

// Runs fn with the call's values; a value that cannot be taken, or an
// exception that escaped its module, becomes the call's rejection.
template <class Fn>
std::optional<Answer> guarded(const std::string& cmd, Fn&& fn) {
  try {
    return fn();
  } catch (const TakeError& e) {
    // A refused value goes out in its own words; other exceptions get the command's name in front.
    return reject_text(e.text);
  } catch (const std::exception& e) {
    // Modules turn library exceptions into their own errors; this is the last net.
    return reject_text(cmd + ": " + e.what());
  }
}

Answer run_body(const Command& c, const shell::AppHandle& app, const std::string& cmd, const Json& args) {
  // The dereference holds because the lambda returns a filled optional, and so do both catch
  // branches.
  return *guarded(cmd, [&] {
    Call call(app, cmd, args);
    return std::optional<Answer>(c.body(call));
  });
}

void run_deferred(const Command& c, const shell::AppHandle& app, const std::string& cmd, const Json& args,
                  const Reply& reply) {
  // An empty result means the row ran without throwing and answering is now up to its copy of
  // `reply`; only a thrown error is answered here.
  auto failed = guarded(cmd, [&] {
    Call call(app, cmd, args);
    c.deferred(call, reply);
    return std::optional<Answer>();
  });
  if (failed) reply(*failed);
}

// The pointer leads into the static table, so it stays good for tasks that run long after the
// lookup.
const Command* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

// One lane per task command, made on its first call and kept.
shell::Lane& lane_of(const Command& c) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<shell::Lane>, std::less<>> lanes;
  // The lock covers search and insertion together, as two first calls of one command may meet
  // here. The reference outlives the lock because lanes are not erased and each sits behind its
  // own pointer.
  std::lock_guard lock(mutex);
  auto it = lanes.find(c.name);
  if (it == lanes.end())
    it = lanes.emplace(std::string(c.name), std::make_unique<shell::Lane>(kCommandLaneLimit)).first;
  return *it->second;
}

// The first stage of a row that takes: the refusal, answered here, or the
// operation, queued in the row's lane with the call's answerer. The arguments
// go with this stage; the operation holds only the values it was bound to.
void run_staged(const Command& c, const shell::AppHandle& app, const std::string& cmd, const Json& args,
                shell::Responder responder) {
  Operation op;
  auto refused = guarded(cmd, [&]() -> std::optional<Answer> {
    Call call(app, cmd, args);
    Staged staged = c.take(call);
    // A row may also refuse without throwing; its answer then takes the same way out as a caught
    // error.
    if (staged.refusal) return std::move(staged.refusal);
    op = std::move(staged.operation);
    return std::nullopt;
  });
  if (refused) {
    settle(responder, std::move(*refused));
    return;
  }
  // The operation runs after this stage is over, beyond the reach of the guard above, so it needs
  // one of its own.
  app.runtime().spawn_blocking(lane_of(c), [app, cmd, op = std::move(op), responder = std::move(responder)] {
    settle(responder, *guarded(cmd, [&] { return std::optional<Answer>(op()); }));
  });
}

}  // namespace

// Passes a copy of the answer, since settle may move the text out of what it gets.
void Reply::operator()(const Answer& a) const { settle(responder_, a); }

bool invoke_handler(const shell::AppHandle& app, shell::Invocation& call) {
  const Command* c = find_command(call.cmd);
  // The call is still untouched here, responder included, so the caller can answer it. True means
  // only that a row took the call, not that it has been answered.
  if (!c) return false;
  dispatch(*c, app, call);
  return true;
}

void dispatch(const Command& row, const shell::AppHandle& app, shell::Invocation& call) {
  // Tasks keep this pointer after dispatch has returned, so the row must outlive them, as the rows
  // of commands() do.
  const Command* c = &row;
  if (c->run == Run::Sync) {
    // Nothing is moved here: the call is settled before dispatch returns, and the calling thread
    // is held until then.
    settle(call.responder, run_body(*c, app, call.cmd, call.args));
    return;
  }
  // A task owns its call, answerer included; the dispatch keeps no handle.
  if (c->deferred) {
    // This path is tested before `take`, so a row that set both would run as deferred.
    app.runtime().spawn([c, app, cmd = std::move(call.cmd), args = std::move(call.args),
                         reply = Reply(std::move(call.responder))] { run_deferred(*c, app, cmd, args, reply); });
    return;
  }
  if (c->take) {
    // Only the argument stage is spawned here; run_staged puts the operation itself into the row's
    // lane.
    app.runtime().spawn([c, app, cmd = std::move(call.cmd), args = std::move(call.args),
                         responder = std::move(call.responder)] { run_staged(*c, app, cmd, args, responder); });
    return;
  }
  // The arguments must be looked at before the next statement moves them into the task. A row
  // without a quick test counts as slow and goes through its lane.
  const bool quick = c->quick && c->quick(call.args);
  auto task = [c, app, cmd = std::move(call.cmd), args = std::move(call.args),
               responder = std::move(call.responder)]() { settle(responder, run_body(*c, app, cmd, args)); };
  if (quick)
    app.runtime().spawn(std::move(task));
  else
    app.runtime().spawn_blocking(lane_of(*c), std::move(task));
}

}  // namespace lib
