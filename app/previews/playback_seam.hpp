#pragma once
// Where the listening session hands an accepted stream to the playback on the
// sound device. Until the playback is part of the build, every stream ends in
// an error the session passes on to the page.
#include <cstdint>
#include <functional>

#include "preview/io.hpp"
#include "previews/played.hpp"

namespace preview_listen::audio_seam {

inline constexpr const char* kNotAvailable = "preview playback is not available in this build";

[[nodiscard]] Played play(preview::io::BufReader& reader, int socket_fd, std::uint64_t expected_ms,
                          const std::function<bool()>& stopped,
                          const std::function<void(std::uint64_t played_ms, bool buffering)>& progress);

}  // namespace preview_listen::audio_seam
