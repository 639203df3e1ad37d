#pragma once
// Process-wide cells of the preview service: written by one side (listening
// session, hosting server, encoding-cost measurement) and read by the others
// (uplink test, reconcile, status commands).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "preview/host.hpp"

namespace preview_cells {

// A value set once and never cleared; readers never block.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(); }

  // False (and the value dropped) when the cell was already set.
  bool set(T value) {
    auto* fresh = new T(std::move(value));
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  [[nodiscard]] const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace preview_cells

namespace preview_listen {

// The listening session that is current.
struct Current {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t session_id = 0;
};

// Held only for a few instructions; no other lock is taken inside.
struct CurrentCell {
  std::mutex mutex;
  std::optional<Current> value;
};
extern CurrentCell CURRENT;

// Session ids: 1, 2, 3, ... never repeated within a run.
extern std::atomic<std::uint64_t> NEXT_SESSION;

}  // namespace preview_listen

namespace preview_host {

// The started preview host and its loopback port.
struct Running {
  std::shared_ptr<preview::Host> host;
  std::uint16_t port = 0;
};
extern preview_cells::SetOnce<Running> RUNNING;

// The machine's processors and the seconds one second of preview audio takes
// to encode here.
struct Cpu {
  std::size_t cores = 1;
  double cost = 0.0;
};
extern preview_cells::SetOnce<Cpu> CPU;

}  // namespace preview_host

namespace preview_offers {

// CID text of the album's offer block (content hash already normalized): a
// CIDv1, raw codec, of the offer multihash, in lower-case base32 without fill
// characters behind the multibase prefix "b".
[[nodiscard]] std::string offer_cid(std::string_view content_hash);

}  // namespace preview_offers
