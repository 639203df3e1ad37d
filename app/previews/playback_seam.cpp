/*
 * Answers every playback request with an Error result at 0 ms, without reading the stream.
 */
#include "previews/playback_seam.hpp"

namespace preview_listen::audio_seam {

Played play(preview::io::BufReader&, int, std::uint64_t, const std::function<bool()>&,
            const std::function<void(std::uint64_t, bool)>&) {
  return Played{Played::Kind::Error, 0, kNotAvailable};
}

}  // namespace preview_listen::audio_seam
