// How many preview streams this machine may serve at once, from its uplink,
// its processor cores and the measured cost of encoding one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace preview::caps {

// Uplink in kbit/s (none when neither measured nor overridden), cores, and
// seconds of processing per second of audio. One stream is budgeted at
// 65 kbit/s and half of the cores go to encoding.
[[nodiscard]] std::size_t stream_cap(std::optional<std::uint64_t> uplink_kbits, std::size_t cores, double cost);

// Wall-clock seconds spent per second of audio encoded, over up to 10 s of
// the sample (or of a synthetic tone when there is no usable sample); 0 when
// nothing could be encoded. Blocks while it encodes.
[[nodiscard]] double measure_stream_cost(const std::optional<std::filesystem::path>& sample);

}  // namespace preview::caps
