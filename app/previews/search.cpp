/*
 * Runs one provider search per album at a time and shares its findings with every caller that asks
 * meanwhile. start_search hands find_providers to the caller's spawner; each answer line is parsed
 * into the SearchChannel, from which Subscriptions take what they have not seen. Afterwards the
 * peers go into a process-wide cache, the album leaves the map of running searches, and only then
 * is the channel marked done. kept_order turns a cached list into a queue to try.
 */
#include "previews/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/http.hpp"
#include "base/text.hpp"
#include "nodes/sidecar.hpp"
#include "previews/cells.hpp"

namespace preview_listen::search {
namespace {

// The running searches by album; an entry lives exactly while its task runs.
struct Searches {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SearchChannel>> running;
};
Searches& searches() {
  static Searches s;
  return s;
}

struct Peers {
  std::mutex mutex;
  std::map<std::string, CachedPeers> kept;
};
Peers& peers() {
  static Peers p;
  return p;
}

bool has_id(const std::vector<Provider>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == id; });
}

}  // namespace

void SearchChannel::add(const std::vector<Provider>& found) {
  {
    std::lock_guard lock(mutex_);
    if (!add_found(value_.providers, found)) return;
    ++version_;
  }
  changed_.notify_all();
}

void SearchChannel::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    value_.done = true;
    value_.error = std::move(error);
    ++version_;
  }
  changed_.notify_all();
}

Search SearchChannel::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// The provider list only grows at its end, so seen_ works as an index: with 3 seen and 5 in the
// list, fresh gets the last 2. The version is noted under the same lock, so a change after this
// call makes the next wait_change return at once.
Subscription::News Subscription::take_new() {
  std::lock_guard lock(channel_->mutex_);
  const auto& v = channel_->value_;
  News news;
  if (seen_ < v.providers.size()) news.fresh.assign(v.providers.begin() + seen_, v.providers.end());
  seen_ = v.providers.size();
  seen_version_ = channel_->version_;
  news.done = v.done;
  news.error = v.error;
  return news;
}

// May return without news when the time is up; take_new tells. Once the search is done it no
// longer waits.
void Subscription::wait_change(std::chrono::milliseconds at_most) {
  std::unique_lock lock(channel_->mutex_);
  channel_->changed_.wait_for(lock, at_most,
                              [&] { return channel_->version_ != seen_version_ || channel_->value_.done; });
}

// The lock is held across spawn and the task takes the same mutex, so spawn must return without
// running the task itself.
Subscription start_search(const std::string& content_hash, const Spawn& spawn) {
  auto& s = searches();
  std::lock_guard lock(s.mutex);
  if (auto it = s.running.find(content_hash); it != s.running.end()) return Subscription(it->second);
  auto channel = std::make_shared<SearchChannel>();
  s.running.emplace(content_hash, channel);
  spawn([content_hash, channel] {
    auto result = find_providers(content_hash, *channel);
    // Done after a failed search too, so peers found before an error are kept.
    keep_found(content_hash, channel->snapshot().providers, Clock::now());
    {
      // Out of the map before done is published, so a later start_search
      // always starts a new search.
      auto& s = searches();
      std::lock_guard lock(s.mutex);
      s.running.erase(content_hash);
    }
    channel->finish(result ? std::nullopt : std::optional<std::string>(result.error()));
  });
  return Subscription(channel);
}

std::expected<void, std::string> find_providers(const std::string& content_hash, SearchChannel& channel) {
  const std::string cid = preview_offers::offer_cid(content_hash);
  std::string own_id;
  // Needed to leave this node out of its own results; if the call fails, the search goes on
  // without that filter.
  if (auto id = preview_node::kubo_post("id", {}, std::chrono::seconds(10)); id && id->is_object()) {
    if (auto it = id->find("ID"); it != id->end() && it->is_string()) own_id = it->get<std::string>();
  }

  base::http::Request req;
  req.method = "POST";
  req.url = preview_node::call_url("routing/findprovs", {{"arg", cid}, {"num-providers", "20"}});
  req.timeout = std::chrono::seconds(30);
  long status = 0;
  req.on_head = [&](long s, const base::http::Headers&) {
    status = s;
    return s >= 200 && s <= 299;  // a failed search's body is not read
  };
  LineSplitter lines;
  auto take = [&](std::string_view bytes) {
    // Converted by line, not by chunk: a character split between two chunks is whole again here.
    channel.add(parse_providers(base::text::lossy_utf8(bytes), own_id));
  };
  req.on_body = [&](std::string_view chunk) {
    for (const auto& line : lines.feed(chunk)) take(line);
    return true;
  };
  auto res = sidecar::http_client().send(req);
  // Checked before the transport result, so that a refused body is reported with the node's
  // status.
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected(fmt::format("findprovs failed: {}", preview_node::status_text(status)));
  if (!res && status == 0) return std::unexpected(fmt::format("findprovs: {}", res.error().text));
  // The body ended, or reading it failed after a good head: what came is kept.
  if (auto rest = lines.finish(); !rest.empty()) take(rest);
  return {};
}

// Moves a known peer to the front and keeps the order of the others: A B C with C promoted becomes
// C A B. A known peer keeps its stored addresses.
void CachedPeers::promote(const Provider& provider, std::vector<preview::FileEntry> new_files) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const Provider& p) { return p.id == provider.id; });
  if (it != peers.end()) {
    std::rotate(peers.begin(), it, it + 1);
  } else {
    peers.insert(peers.begin(), provider);
  }
  files = std::move(new_files);
}

void CachedPeers::demote(std::string_view id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const Provider& p) { return p.id == id; });
  if (it != peers.end()) std::rotate(it, it + 1, peers.end());
}

void CachedPeers::forget(std::string_view id) {
  std::erase_if(peers, [&](const Provider& p) { return p.id == id; });
}

void keep_found(const std::string& content_hash, const std::vector<Provider>& found, Clock::time_point now) {
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  auto [it, made] = p.kept.try_emplace(content_hash, CachedPeers{{}, {}, now});
  auto& entry = it->second;
  // An entry that has reached kKeepFor gets the new list instead; a younger one keeps its order
  // and gains unknown peers at the end.
  if (now - entry.at >= kKeepFor) {
    entry.peers = found;
  } else {
    for (const auto& f : found)
      if (!has_id(entry.peers, f.id)) entry.peers.push_back(f);
  }
  entry.at = now;
}

std::optional<CachedPeers> cache_get(const std::string& content_hash, Clock::time_point now) {
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  std::erase_if(p.kept, [&](const auto& kv) { return now - kv.second.at >= kKeepFor; });
  auto it = p.kept.find(content_hash);
  if (it == p.kept.end()) return std::nullopt;
  return it->second;
}

// Leaves an existing entry's time alone, so a change does not prolong its life. `change` runs
// under the cache mutex and must not call the cache functions.
void cache_update(const std::string& content_hash, const std::function<void(CachedPeers&)>& change,
                  Clock::time_point now) {
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  auto [it, made] = p.kept.try_emplace(content_hash, CachedPeers{{}, {}, now});
  change(it->second);
}

// With A B C kept, last peer B gives queue A C and held B; last peer A, or none, gives the whole
// queue and nothing held. A last peer that is not kept is held without addresses.
KeptOrder kept_order(std::vector<Provider> kept, const std::optional<std::string>& last_peer) {
  KeptOrder order;
  if (!last_peer || (!kept.empty() && kept.front().id == *last_peer)) {
    order.queue.assign(kept.begin(), kept.end());
    return order;
  }
  for (auto& p : kept) {
    if (p.id == *last_peer) {
      order.held = std::move(p);
    } else {
      order.queue.push_back(std::move(p));
    }
  }
  if (!order.held) order.held = Provider{*last_peer, {}};
  return order;
}

}  // namespace preview_listen::search
