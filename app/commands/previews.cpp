// The rows of the preview service commands.
#include "commands/table.hpp"
#include "previews/host_server.hpp"
#include "previews/offers.hpp"
#include "previews/preview_map.hpp"
#include "previews/uplink.hpp"
#include "previews/session.hpp"

namespace lib::rows {

namespace {
// The preview service's errors are plain message texts.
template <class T>
Answer reply(const std::expected<T, std::string>& r) {
  // The error is tested first because `*r` below is only defined when the result holds a value.
  if (!r) return reject_text(r.error());
  // A void result has no value to turn into JSON, so its success is sent as null. The `if
  // constexpr` also keeps `Json(*r)` from being compiled for void, where it would not build.
  if constexpr (std::is_void_v<T>) {
    return resolve(nullptr);
  } else {
    return resolve(Json(*r));
  }
}
}  // namespace

// The rows are laid out by hand, one command a block.
// clang-format off
void previews_rows(std::vector<Command>& table) {
  // Appending at the end keeps the rows of earlier subsystems in front. The braces form an
  // initializer list, whose elements are copied into the vector, so a Command has to stay
  // copyable.
  table.insert(table.end(), {
      {"preview_map_record", S, [](Call& c) {
         // Values go into locals first because C++ leaves the order of evaluating function
         // arguments open. With both contentHash and dir bad, the call is refused for contentHash.
         auto content_hash = c.arg<std::string>("contentHash");
         auto dir = c.arg<std::string>("dir");
         auto subdir = c.opt<std::string>("subdir");
         return reply(preview_map::preview_map_record(c.app(), content_hash, dir, subdir));
       }},
      {"preview_hosting_status", S, [](Call& c) {
         return reply(preview_map::preview_hosting_status(c.app()));
       }},
      {"preview_hosting_set", S, [](Call& c) {
         auto enabled = c.arg<bool>("enabled");
         return reply(preview_map::preview_hosting_set(c.app(), enabled));
       }},
      {.name = "preview_offers_reconcile", .run = T, .deferred = [](Call& c, Reply done) {
         // The outcome may come after this body has returned, so the list is moved into the call
         // rather than lent, and the callback keeps its own copy of `done`.
         auto published = c.arg<Strings>("published");
         auto reachability = c.arg<preview_offers::Reachability>("reachability");
         // A run waits for the one before it without holding a thread.
         preview_offers::preview_offers_reconcile(c.app(), std::move(published), reachability,
                                                  [done](const preview_offers::Outcome& r) { done(reply(r)); });
       }},
      {"preview_play", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         auto file = c.arg<u32>("file");
         auto start_ms = c.arg<u64>("startMs");
         auto last_peer = c.opt<std::string>("lastPeer");
         return answer(preview_listen::preview_play(c.app(), content_hash, file, start_ms, last_peer));
       }},
      {"preview_stop", S, [](Call&) {
         // There is no result to convert, so the row itself sends null once the stop has returned.
         preview_listen::preview_stop();
         return resolve(nullptr);
       }},
      {"preview_warm", S, [](Call& c) {
         auto content_hash = c.arg<std::string>("contentHash");
         return answer(preview_listen::preview_warm(c.app(), content_hash));
       }},
      {"preview_host_status", S, [](Call&) {
         // The test is for presence, not for value: a count of 0 is sent as 0, and no count at all
         // is a success with null.
         auto count = preview_host::preview_host_status();
         return count ? resolve(Json(*count)) : resolve(nullptr);
       }},
      {"preview_uplink_status", S, [](Call& c) {
         return reply(preview_uplink::preview_uplink_status(c.app()));
       }},
      {"preview_uplink_override", S, [](Call& c) {
         // Leaving kbits out does not refuse the call; the override then gets an empty optional.
         auto kbits = c.opt<u64>("kbits");
         return reply(preview_uplink::preview_uplink_override(c.app(), kbits));
       }}
  });
}
// clang-format on

}  // namespace lib::rows
