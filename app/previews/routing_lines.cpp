// Reading the node's routing answers: pure functions over text, apart from
// any transport, so they are tested and fuzzed without a node.
#include <algorithm>

#include "previews/dial.hpp"
#include "previews/search.hpp"
#include "shell/json.hpp"

namespace preview_listen::search {
namespace {
bool has_id(const std::vector<Provider>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == id; });
}
}  // namespace

// Takes one JSON event per line and skips a line that is blank, not JSON or not a provider event,
// so a bad line costs only itself. Providers come out in the order they first appear.
std::vector<Provider> parse_providers(std::string_view text, std::string_view own_id) {
  std::vector<Provider> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parsed = shell::parse_json<Json>(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& event = *parsed;
    auto type = event.find("Type");
    // The kind of value is checked first, since get throws on one that is not a number.
    if (type == event.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() != 4) continue;
    auto responses = event.find("Responses");
    if (responses == event.end() || !responses->is_array()) continue;
    for (const auto& entry : *responses) {
      if (!entry.is_object()) continue;
      auto id = entry.find("ID");
      if (id == entry.end() || !id->is_string()) continue;
      const auto& id_text = id->get_ref<const std::string&>();
      // The first entry for an ID wins: addresses in a later repeat are not merged. An empty
      // own_id filters out no real peer.
      if (id_text == own_id || has_id(out, id_text)) continue;
      Provider p{id_text, {}};
      if (auto addrs = entry.find("Addrs"); addrs != entry.end() && addrs->is_array())
        for (const auto& a : *addrs)
          if (a.is_string()) p.addrs.push_back(a.get<std::string>());
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Appends only, so entries already in the list keep their place and addresses;
// Subscription::take_new counts on that. A peer that `found` names twice is added once, as has_id
// sees each push.
bool add_found(std::vector<Provider>& list, const std::vector<Provider>& found) {
  bool grew = false;
  for (const auto& p : found) {
    if (has_id(list, p.id)) continue;
    list.push_back(p);
    grew = true;
  }
  return grew;
}

// Returned lines keep their newline, and an unfinished tail waits for the next chunk: "ab\ncd"
// gives "ab\n" and keeps "cd", then "e\n" gives "cde\n".
std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', from)) {
    lines.push_back(buffer_.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  buffer_.erase(0, from);
  return lines;
}

// Hands over an unterminated last line and leaves the splitter empty.
std::string LineSplitter::finish() { return std::exchange(buffer_, {}); }

}  // namespace preview_listen::search

namespace preview_listen::forward {

bool is_relay(std::string_view addr) { return addr.find("/p2p-circuit") != std::string_view::npos; }

// One direct connection is enough, even if the peer is also connected through a relay; an answer
// of another shape counts as none.
bool has_direct_conn(const search::Json& answer, std::string_view peer) {
  if (!answer.is_object()) return false;
  auto peers = answer.find("Peers");
  if (peers == answer.end() || !peers->is_array()) return false;
  return std::any_of(peers->begin(), peers->end(), [&](const search::Json& e) {
    if (!e.is_object()) return false;
    auto id = e.find("Peer");
    auto addr = e.find("Addr");
    return id != e.end() && id->is_string() && id->get_ref<const std::string&>() == peer && addr != e.end() &&
           addr->is_string() && !is_relay(addr->get_ref<const std::string&>());
  });
}

std::vector<std::string> parse_findpeer(std::string_view text, std::string_view peer) {
  // Found-peer events carry the same Responses as provider events.
  std::string as_providers(text);
  // Both texts have the same length, so replacing shifts nothing and the search can go on right
  // behind the changed spot.
  constexpr std::string_view kFrom = "\"Type\":2", kTo = "\"Type\":4";
  for (auto at = as_providers.find(kFrom); at != std::string::npos; at = as_providers.find(kFrom, at + kTo.size()))
    as_providers.replace(at, kFrom.size(), kTo);
  std::vector<std::string> out;
  for (const auto& p : search::parse_providers(as_providers, ""))
    if (p.id == peer)
      for (const auto& a : p.addrs)
        if (!is_relay(a)) out.push_back(a);
  return out;
}

}  // namespace preview_listen::forward
