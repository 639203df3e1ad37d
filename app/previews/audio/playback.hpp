// Playback of one accepted preview stream on the sound output: the stream
// decoder feeds a bounded sample ring that the output callback drains, with
// channel mapping, resampling to the device rate, and a watch that reports
// progress and gives up on a peer that starves the ring.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "preview/io.hpp"
#include "previews/audio/output.hpp"
#include "previews/played.hpp"

namespace preview_listen::audio {

// Plays the stream that follows the answer line in `reader` on the process's
// output host (ALSA unless set_output_host installed another). `socket_fd` is
// the connection `reader` reads; it stays the caller's. Blocks until the
// stream ended, was stopped or dropped, or the output could not be opened.
[[nodiscard]] preview_listen::Played play(preview::io::BufReader& reader, int socket_fd, std::uint64_t expected_ms,
                                          const std::function<bool()>& stopped,
                                          const std::function<void(std::uint64_t played_ms, bool buffering)>& progress);

// Installs the host play() uses (null: ALSA again); returns the previous one,
// null for ALSA. For tests and tools.
audio_out::OutputHost* set_output_host(audio_out::OutputHost* host);

// Bounds of one run. The read time-out is the Part's; the device stall bound
// keeps a device that stopped calling back from holding play() forever.
struct Limits {
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds device_stall{2'000};
};

// Result text when the device stopped taking samples while some waited.
inline constexpr std::string_view kDeviceStalled = "audio output stopped playing";
// Reason of a drop by the watch.
inline constexpr std::string_view kGaveUp = "sent too slowly; the buffer ran empty";

// play() on a given host with given bounds.
[[nodiscard]] preview_listen::Played play_on(audio_out::OutputHost& host, const Limits& limits,
                                             preview::io::BufReader& reader, int socket_fd, std::uint64_t expected_ms,
                                             const std::function<bool()>& stopped,
                                             const std::function<void(std::uint64_t, bool)>& progress);

// Samples waiting for the device, in storage fixed before the first push, so
// that the output callback never allocates or frees.
class SampleQueue {
 public:
  void reserve(std::size_t samples);  // once, before use
  [[nodiscard]] std::size_t size() const { return size_; }
  // Appends as many samples as fit; returns how many.
  std::size_t push(std::span<const float> samples);
  // Removes up to out.size() samples from the front, each through `convert`;
  // returns how many.
  template <class T, class F>
  std::size_t pop_into(std::span<T> out, F&& convert) {
    std::size_t n = std::min(out.size(), size_);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = convert(storage_[head_]);
      if (++head_ == storage_.size()) head_ = 0;
    }
    size_ -= n;
    return n;
  }

 private:
  std::vector<float> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Ring {
  std::mutex mutex;
  SampleQueue queue;  // under mutex; interleaved in the device's layout
  std::atomic<std::uint64_t> played_frames{0};
  std::atomic<bool> started{false};
  std::atomic<bool> starving{false};
};

// Conversion of one float sample to the device's type.
[[nodiscard]] float to_f32(float s);
[[nodiscard]] std::int32_t to_i32(float s);
[[nodiscard]] std::int16_t to_i16(float s);
[[nodiscard]] std::uint16_t to_u16(float s);

// One output callback: fills `out` from the ring, silence where it runs dry.
template <class T>
void fill(Ring& ring, std::span<T> out, std::uint16_t channels);

[[nodiscard]] std::vector<float> map_channels(std::span<const float> samples, std::uint8_t from, std::uint16_t to);

struct OpenedOutput {
  std::unique_ptr<audio_out::Stream> stream;  // started
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string device;  // its name, empty when unreadable
};

// The default device, then the fallbacks; the error text when none opens.
[[nodiscard]] std::expected<OpenedOutput, std::string> open_output(audio_out::OutputHost& host,
                                                                   const std::shared_ptr<Ring>& ring);
[[nodiscard]] std::expected<OpenedOutput, std::string> open_device(const audio_out::Device& device,
                                                                   const std::shared_ptr<Ring>& ring);
// The stream for one sample type: T is float, int32_t, int16_t or uint16_t.
template <class T>
[[nodiscard]] std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream(
    const audio_out::Device& device, std::uint16_t channels, std::uint32_t rate, const std::shared_ptr<Ring>& ring);

// The watch's decisions, apart from its thread and clock.
class WatchState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchState(Clock::time_point start) : last_emit_(start) {}

  struct Step {
    bool give_up = false;      // set the gave-up flag and shut the connection down
    std::optional<bool> emit;  // report progress with this buffering flag
  };
  // One wake-up of the watch at `now`, with the ring's starving flag.
  Step step(Clock::time_point now, bool starving);

 private:
  Clock::time_point last_emit_;
  bool last_buffering_ = false;
  std::optional<Clock::time_point> stall_start_;
  bool stall_counted_ = false;
  std::deque<Clock::time_point> stalls_;
  bool gave_up_ = false;
};

// Runs until `done`: reports progress, gives the peer up by shutting the
// socket down, and shuts it down as well once `stopped` turns true, so that a
// stop does not wait for a silent peer's read time-out.
void watch(const Ring& ring, std::uint32_t rate, int socket_fd, const std::atomic<bool>& done,
           std::atomic<bool>& gave_up, const std::function<void(std::uint64_t, bool)>& progress,
           const std::function<bool()>& stopped);

}  // namespace preview_listen::audio
