#include "preview/caps.hpp"

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "preview/codec.hpp"

namespace preview::caps {

std::size_t stream_cap(std::optional<std::uint64_t> uplink_kbits, std::size_t cores, double cost) {
  // k × 80 ÷ 5200 is k ÷ 65 exactly; dividing first cannot overflow for any
  // stored rate, where multiplying by 80 would for rates above 2^64 ÷ 80.
  const std::uint64_t uplink_limit = uplink_kbits ? *uplink_kbits / 65 : 50;
  if (!(cost > 0.0) || !std::isfinite(cost)) return static_cast<std::size_t>(uplink_limit);
  const double cpu = std::floor(static_cast<double>(cores) * 0.5 / cost);
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  const std::uint64_t cpu_limit =
      cpu >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(cpu);
  return static_cast<std::size_t>(std::min(uplink_limit, cpu_limit));
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamplePackets = 500;         // 10 s of 20 ms packets
constexpr std::uint64_t kSyntheticFrames = 480000;  // 10 s at 48 kHz

// Milliseconds of audio encoded from the sample, or none when no encoder
// could be made for it.
std::optional<std::uint64_t> encode_sample(const std::filesystem::path& path) {
  auto encoder = codec::PreviewEncoder::create(path, 0);
  if (!encoder) return std::nullopt;
  std::uint64_t ms = 0;
  for (std::size_t n = 0; n < kSamplePackets; ++n) {
    auto packet = encoder->next_packet();
    if (!packet || !*packet) break;
    ms += 20;
  }
  return ms;
}

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// A 440 Hz tone at 44.1 kHz through the same resampling and Opus settings
// as a real stream. 0 ms on any failure.
std::uint64_t encode_synthetic() {
  auto resampler =
      codec::Resampler::create(44100, codec::kOpusRate, codec::kResamplerChunk, codec::kResamplerSubChunks, 2);
  if (!resampler) return 0;
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, OpusEncoderFree> enc(
      opus_encoder_create(codec::kOpusRate, 2, codec::kOpusApplicationAudio, &err));
  if (err != OPUS_OK || !enc) return 0;
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(codec::kOpusBitrate));
  opus_encoder_ctl(enc.get(), OPUS_SET_VBR(0));

  double phase = 0.0;
  std::uint64_t frames = 0;
  std::vector<float> pending;
  std::vector<float> block;
  std::vector<unsigned char> out(codec::kMaxPacketBytes);
  std::size_t consumed = 0;
  while (frames < kSyntheticFrames) {
    block.resize(resampler->input_frames_next());
    for (float& s : block) {
      phase += 0.0627;
      s = static_cast<float>(0.3 * std::sin(phase));
    }
    const std::span<const float> ch(block);
    const std::span<const float> channels[2] = {ch, ch};
    auto resampled = resampler->process(channels);
    if (!resampled) return 0;
    const auto& r = *resampled;
    const std::size_t n = r.size() < 2 ? 0 : std::min(r[0].size(), r[1].size());
    for (std::size_t i = 0; i < n; ++i) {
      pending.push_back(r[0][i]);
      pending.push_back(r[1][i]);
    }
    while (pending.size() - consumed >= 2 * codec::kPacketFrames) {
      const int bytes = opus_encode_float(enc.get(), pending.data() + consumed, codec::kPacketFrames, out.data(),
                                          static_cast<opus_int32>(out.size()));
      if (bytes < 0) return 0;
      consumed += 2 * codec::kPacketFrames;
      frames += codec::kPacketFrames;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    consumed = 0;
  }
  return frames * 1000 / codec::kOpusRate;
}

}  // namespace

double measure_stream_cost(const std::optional<std::filesystem::path>& sample) {
  // Wall-clock time from here on, opening the sample included.
  const auto start = Clock::now();
  std::optional<std::uint64_t> ms;
  if (sample) ms = encode_sample(*sample);
  if (!ms) ms = encode_synthetic();
  if (*ms == 0) return 0.0;
  const double elapsed = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.000001);
  return elapsed / (static_cast<double>(*ms) / 1000.0);
}

}  // namespace preview::caps
