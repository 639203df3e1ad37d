#pragma once
// What one playback run of a preview stream came to; the listening session
// decides from it whether to end or to go on with another peer.
#include <cstdint>
#include <string>

namespace preview_listen {

struct Played {
  enum class Kind {
    Ended,    // played to its end
    Stopped,  // the session asked to stop
    Dropped,  // the stream stopped arriving: go on from `ms` with another peer
    Error,    // the playback did not start
  };
  Kind kind = Kind::Ended;
  std::uint64_t ms = 0;  // milliseconds the device received
  std::string text;      // Dropped: the reason; Error: the error text
  bool operator==(const Played&) const = default;
};

}  // namespace preview_listen
