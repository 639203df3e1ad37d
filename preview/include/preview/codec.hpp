// The preview codec: one local MP3 or FLAC file in, 20 ms Opus packets at
// 48 kHz (mono or stereo) out, starting at a requested position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace preview::codec {

inline constexpr std::uint32_t kOpusRate = 48000;
inline constexpr std::size_t kPacketFrames = 960;  // 20 ms at 48 kHz
inline constexpr std::int32_t kOpusBitrate = 46000;
inline constexpr std::int32_t kOpusApplicationAudio = 2049;
inline constexpr std::uint16_t kDefaultPreSkip = 312;
inline constexpr std::size_t kMaxPacketBytes = 1500;
inline constexpr std::size_t kResamplerChunk = 1024;
inline constexpr std::size_t kResamplerSubChunks = 2;

// Speaker sets of a channel mask (bit order as in the WAVE channel mask).
inline constexpr std::uint32_t kLeftMask = 0x40251;
inline constexpr std::uint32_t kRightMask = 0x804A2;
inline constexpr std::uint32_t kLfeMask = 0x2000008;

// Unit of packet time stamps, in seconds: numerator / denominator.
struct TimeBase {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
};

// A time stamp in `tb` units as a frame number at `sample_rate`, rounded down,
// saturating at the largest u64; the time stamp itself without a usable base.
std::uint64_t ts_to_frames(std::uint64_t ts, std::optional<TimeBase> tb, std::uint32_t sample_rate);

struct SourceImpl;

// An opened, probed audio file with its decoder.
class Source {
 public:
  Source();
  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;
  ~Source();

  std::optional<std::uint64_t> frame_count;  // declared by the container; gapless
  std::optional<TimeBase> time_base;
  std::uint32_t track_id = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_mask = 0;

  // Internal decoding state.
  std::unique_ptr<SourceImpl> impl;
};

// Opens and probes an MP3 or FLAC file (the extension is a hint only).
// Errors: "open: {}", "probe: {}", "no audio track", "no sample rate",
// "no channel layout", "empty audio track", "decoder: {}".
[[nodiscard]] std::expected<Source, std::string> open_source(const std::filesystem::path& path);

// Length of the file's audio in whole milliseconds; none when it cannot be
// opened or holds no frames. Files that declare no length are scanned.
std::optional<std::uint64_t> probe_duration_ms(const std::filesystem::path& path);

// (left, right) mix weight of each source channel, in channel-mask order.
[[nodiscard]] std::vector<std::pair<float, float>> mix_weights(std::uint32_t channel_mask);

// Fixed-input sample-rate converter with planar float buffers (one vector per
// channel). Each full call takes exactly input_frames_next() frames; a shorter
// last block and a drain call finish the stream. output_delay() frames at the
// front of the output are filter delay and should be dropped by the caller.
class Resampler {
 public:
  using Block = std::vector<std::vector<float>>;

  [[nodiscard]] static std::expected<Resampler, std::string> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                                    std::size_t chunk_frames, std::size_t sub_chunks,
                                                                    std::size_t channels);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  [[nodiscard]] std::size_t channels() const;
  [[nodiscard]] std::size_t input_frames_next() const;
  [[nodiscard]] std::size_t output_delay() const;
  // Exactly input_frames_next() frames in every channel.
  [[nodiscard]] std::expected<Block, std::string> process(std::span<const std::span<const float>> input);
  // A final block shorter than input_frames_next().
  [[nodiscard]] std::expected<Block, std::string> process_partial(std::span<const std::span<const float>> input);
  // No more input: whatever the converter still holds.
  [[nodiscard]] std::expected<Block, std::string> drain();

 private:
  struct Impl;
  explicit Resampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One encoding run. Owned and driven by one thread at a time.
class PreviewEncoder {
 public:
  // Opens the file, reaches start_ms (rounded down to a frame the decoder can
  // start at) and prepares mixing, resampling and Opus. Errors are those of
  // open_source and "resampler: {}", "opus: {}", "opus bitrate: {}", "opus cbr: {}".
  [[nodiscard]] static std::expected<PreviewEncoder, std::string> create(const std::filesystem::path& path,
                                                                         std::uint64_t start_ms);
  PreviewEncoder(PreviewEncoder&&) noexcept;
  PreviewEncoder& operator=(PreviewEncoder&&) noexcept;
  ~PreviewEncoder();

  // Next 20 ms Opus packet; none after the last one. Errors: "opus encode: {}",
  // "resample: {}". Stop using the encoder after an error.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> next_packet();

  [[nodiscard]] std::size_t channels() const;  // 1 or 2
  std::uint16_t pre_skip() const;              // 48 kHz samples, for the stream header
  std::uint64_t start_ms() const;              // actual start within the file

  // Inspection for tests and tools.
  std::uint32_t source_rate() const;
  std::uint64_t start_frame() const;
  [[nodiscard]] bool resampling() const;
  [[nodiscard]] std::size_t initial_delay() const;  // resampler output delay at creation
  // Called with each interleaved 960-frame buffer just before it is encoded.
  void set_pcm_tap(std::function<void(std::span<const float>)> tap);

 private:
  struct Impl;
  explicit PreviewEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace preview::codec
