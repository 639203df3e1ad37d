/*
 * Decodes a preview stream on the calling thread and plays it through a ring shared with two other
 * threads: the output callback, which drains it in fill(), and the watcher, which reports progress
 * and shuts the socket down on a stop or a starved ring. Samples pass from the decoder to the sink
 * in play_on, through channel mapping and, if the device does not run at 48000, a resampler, then
 * into the queue under the ring's mutex. The output starts before the queue has storage, so early
 * callbacks get silence. At the end the watcher is joined and the stream destroyed before the
 * result is chosen.
 */
#include "previews/audio/playback.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "preview/codec.hpp"
#include "preview/listen.hpp"
#include "shell/log.hpp"

namespace preview_listen::audio {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "app_lib::preview_listen::audio";
constexpr std::uint32_t kStreamRate = 48000;
constexpr std::size_t kChunkFrames = 960;  // 20 ms: fixed transform sizes
constexpr std::size_t kSubChunks = 2;
constexpr auto kPoll = 20ms;
// Room beyond the three seconds: one decoded block, the longest Opus frame
// (120 ms) plus a resampler chunk, with slack; a block that does not fit
// waits like any other back-pressure.
constexpr std::uint32_t kBlockRoomMs = 200;

// Null stands for ALSA. play() loads it once per run, so a later change leaves a running playback
// on its host.
std::atomic<audio_out::OutputHost*> g_host{nullptr};

std::uint64_t played_ms(const Ring& ring, std::uint32_t rate) {
  // Rounds down: 72000 frames at 48000 give 1500 ms.
  return rate == 0 ? 0 : ring.played_frames.load() * 1000 / rate;
}

// Notices a device that takes no frame for `limit` during one wait.
class DeviceGuard {
 public:
  DeviceGuard(const Ring& ring, std::chrono::milliseconds limit) : ring_(ring), limit_(limit) {}
  // Call at the start of each wait; otherwise the time since the previous wait would count towards
  // the limit.
  void begin() {
    frames_ = ring_.played_frames.load();
    since_ = Clock::now();
  }
  bool stalled() {
    const auto now = Clock::now();
    const auto frames = ring_.played_frames.load();
    // Any frame taken restarts the clock, so a slow device that still plays does not count as
    // stalled.
    if (frames != frames_) {
      frames_ = frames;
      since_ = now;
      return false;
    }
    return now - since_ >= limit_;
  }

 private:
  const Ring& ring_;
  std::chrono::milliseconds limit_;
  std::uint64_t frames_ = 0;
  Clock::time_point since_;
};

std::size_t queue_length(Ring& ring) {
  // The output callback changes the size under this mutex.
  std::lock_guard lock(ring.mutex);
  return ring.queue.size();
}

}  // namespace

// ---- Queue and conversion -------------------------------------------------

void SampleQueue::reserve(std::size_t samples) {
  // Fixes the storage and empties the queue; push and pop_into then work in place.
  storage_.assign(samples, 0.0f);
  head_ = size_ = 0;
}

std::size_t SampleQueue::push(std::span<const float> samples) {
  // Free space bounds the copy, so unread samples are not overwritten. With storage 10, head 8 and
  // size 5, writing starts at index 3 and at most 5 samples fit.
  const std::size_t n = std::min(samples.size(), storage_.size() - size_);
  // Without storage the modulo would divide by zero; n is 0 then and nothing is written.
  std::size_t tail = storage_.empty() ? 0 : (head_ + size_) % storage_.size();
  for (std::size_t i = 0; i < n; ++i) {
    storage_[tail] = samples[i];
    if (++tail == storage_.size()) tail = 0;
  }
  size_ += n;
  return n;
}

float to_f32(float s) { return s; }

std::int32_t to_i32(float s) {
  // NaN would fail both range checks below and reach the cast, which is undefined for it.
  if (std::isnan(s)) return 0;
  // Scaled in double because float cannot hold 2147483647 exactly. 0.5 gives 1073741824, and 1.0
  // gives 2147483648, which the next check turns into the maximum.
  const double v = static_cast<double>(s) * 2147483648.0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int16_t to_i16(float s) {
  // std::clamp lets NaN through, and casting that to an integer is undefined.
  if (std::isnan(s)) return 0;
  // Clamps before the cast, which cuts towards zero: 0.5 gives 16384, 1.0 gives 32767 and -1.0
  // gives -32768.
  return static_cast<std::int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
}

// Flipping the top bit moves the signed range up by 32768: -32768 becomes 0, 0 becomes 32768 and
// 32767 becomes 65535.
std::uint16_t to_u16(float s) { return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(s)) ^ 0x8000u); }

namespace {
template <class T>
struct Convert;
template <>
struct Convert<float> {
  static float from(float s) { return to_f32(s); }
  static constexpr float silence = 0.0f;
};
template <>
struct Convert<std::int32_t> {
  static std::int32_t from(float s) { return to_i32(s); }
  static constexpr std::int32_t silence = 0;
};
template <>
struct Convert<std::int16_t> {
  static std::int16_t from(float s) { return to_i16(s); }
  static constexpr std::int16_t silence = 0;
};
template <>
struct Convert<std::uint16_t> {
  static std::uint16_t from(float s) { return to_u16(s); }
  // The middle of the unsigned range, equal to to_u16(0.0f); zero would be the lowest peak, not
  // silence.
  static constexpr std::uint16_t silence = 32768;
};
}  // namespace

template <class T>
void fill(Ring& ring, std::span<T> out, std::uint16_t channels) {
  // One pass under the lock, no allocation: this runs on the output thread.
  std::lock_guard lock(ring.mutex);
  const std::size_t taken = ring.queue.pop_into(out, [](float s) { return Convert<T>::from(s); });
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), Convert<T>::silence);
  // An empty queue before the first pushed sample is normal start-up, not starvation. Each
  // callback sets the flag anew, so one full buffer clears it.
  ring.starving.store(ring.started.load() && taken < out.size());
  // Counts only frames that came from the queue, so silence does not advance the played time: 960
  // samples on 2 channels add 480 frames.
  ring.played_frames.fetch_add(taken / std::max<std::uint16_t>(channels, 1));
}

// The template's body is in this source file, so each sample type used elsewhere needs an
// instantiation here.
template void fill<float>(Ring&, std::span<float>, std::uint16_t);
template void fill<std::int32_t>(Ring&, std::span<std::int32_t>, std::uint16_t);
template void fill<std::int16_t>(Ring&, std::span<std::int16_t>, std::uint16_t);
template void fill<std::uint16_t>(Ring&, std::span<std::uint16_t>, std::uint16_t);

std::vector<float> map_channels(std::span<const float> samples, std::uint8_t from, std::uint16_t to) {
  const std::size_t n = std::max<std::size_t>(from, 1);
  const std::size_t m = std::max<std::size_t>(to, 1);
  // Whole frames only; samples of a partial last frame are dropped.
  const std::size_t frames = samples.size() / n;
  std::vector<float> out;
  out.reserve(frames * m);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * n;
    // Averaging instead of summing keeps the mix in range: 0.5 and 1.0 give 0.75.
    if (m == 1) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < n; ++c) sum += frame[c];
      out.push_back(sum / static_cast<float>(n));
    } else if (n > 1) {
      // Surplus source channels are dropped and missing ones are silent: 2 to 6 keeps the pair and
      // adds four zeros.
      for (std::size_t c = 0; c < m; ++c) out.push_back(c < n ? frame[c] : 0.0f);
    } else {
      out.insert(out.end(), m, frame[0]);
    }
  }
  return out;
}

// ---- Opening the output ---------------------------------------------------

template <class T>
std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream(const audio_out::Device& device,
                                                                                 std::uint16_t channels,
                                                                                 std::uint32_t rate,
                                                                                 const std::shared_ptr<Ring>& ring) {
  // The callback holds its own share of the ring, so the ring lives at least as long as the stream
  // can call it.
  audio_out::DataFn<T> data = [ring, channels](std::span<T> out) { fill<T>(*ring, out, channels); };
  audio_out::ErrorCallback error = [](const std::string& text) {
    shell::log::warn(kLogTarget, "preview output: {}", text);
  };
  return device.build_output_stream(channels, rate, std::move(data), std::move(error));
}

template std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream<float>(
    const audio_out::Device&, std::uint16_t, std::uint32_t, const std::shared_ptr<Ring>&);
template std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream<std::int32_t>(
    const audio_out::Device&, std::uint16_t, std::uint32_t, const std::shared_ptr<Ring>&);
template std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream<std::int16_t>(
    const audio_out::Device&, std::uint16_t, std::uint32_t, const std::shared_ptr<Ring>&);
template std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> build_stream<std::uint16_t>(
    const audio_out::Device&, std::uint16_t, std::uint32_t, const std::shared_ptr<Ring>&);

std::expected<OpenedOutput, std::string> open_device(const audio_out::Device& device,
                                                     const std::shared_ptr<Ring>& ring) {
  using audio_out::SampleFormat;
  auto def = device.default_output_config();
  if (!def) return std::unexpected("audio output: " + def.error().message);
  audio_out::StreamConfig use = *def;
  // Format and channel count stay the device's defaults; only the rate may change. A default of
  // 44100 with a matching range of 8000 to 96000 opens at 48000, which spares the resampler. If
  // the ranges cannot be read, the default rate stands.
  if (auto ranges = device.supported_output_configs()) {
    for (const auto& r : *ranges) {
      if (r.format == def->format && r.channels == def->channels && r.min_rate <= kStreamRate &&
          r.max_rate >= kStreamRate) {
        use.rate = kStreamRate;
        break;
      }
    }
  }
  std::expected<std::unique_ptr<audio_out::Stream>, audio_out::Error> stream;
  switch (use.format) {
    case SampleFormat::F32: stream = build_stream<float>(device, use.channels, use.rate, ring); break;
    case SampleFormat::I16: stream = build_stream<std::int16_t>(device, use.channels, use.rate, ring); break;
    case SampleFormat::I32: stream = build_stream<std::int32_t>(device, use.channels, use.rate, ring); break;
    case SampleFormat::U16: stream = build_stream<std::uint16_t>(device, use.channels, use.rate, ring); break;
    // I8, U8, U32 and F64 have no data callback type, so no stream can be built for them.
    default:
      return std::unexpected(fmt::format("audio output format {} is not supported", audio_out::short_name(use.format)));
  }
  if (!stream) return std::unexpected("audio output: " + stream.error().message);
  // Callbacks may run from here on, before the caller has given the queue any storage.
  if (auto started = (*stream)->start(); !started) return std::unexpected("audio output: " + started.error().message);
  return OpenedOutput{std::move(*stream), use.rate, use.channels, device.name().value_or("")};
}

std::expected<OpenedOutput, std::string> open_output(audio_out::OutputHost& host, const std::shared_ptr<Ring>& ring) {
  std::optional<std::string> default_name;
  std::optional<std::string> default_error;
  if (auto device = host.default_output_device()) {
    if (auto name = device->name()) default_name = *name;
    auto opened = open_device(*device, ring);
    if (opened) return opened;
    // Becomes the result if no fallback opens either; the fallbacks' own errors only go to the
    // debug log.
    default_error = opened.error();
  }

  std::vector<std::unique_ptr<audio_out::Device>> devices;
  // A failed listing counts as an empty one, so the default device's error is still what gets
  // returned.
  if (auto listed = host.output_devices()) devices = std::move(*listed);
  std::vector<std::string> names;
  // An unreadable name becomes an empty string instead of being skipped, which keeps names and
  // devices at matching indexes.
  for (const auto& d : devices) names.push_back(d->name().value_or(""));

  std::vector<std::string> order;
  // Leaves out the default device, already tried above, and names already in the order. With
  // default "hw" and names "a", "pulse", "hw", "a", the order is "pulse", "a".
  auto candidate = [&](const std::string& n) {
    return (!default_name || n != *default_name) && std::ranges::find(order, n) == order.end();
  };
  for (const char* preferred : {"pipewire", "pulse"})
    if (std::ranges::find(names, preferred) != names.end() && candidate(preferred)) order.emplace_back(preferred);
  for (const auto& n : names)
    if (candidate(n)) order.push_back(n);

  for (const auto& n : order) {
    // Each entry of order came from names, so the search succeeds; of devices sharing a name, the
    // first is used.
    const auto at = static_cast<std::size_t>(std::ranges::find(names, n) - names.begin());
    auto opened = open_device(*devices[at], ring);
    if (opened) {
      shell::log::info(kLogTarget, "preview audio output: {}", n);
      return opened;
    }
    shell::log::debug(kLogTarget, "preview audio output {}: {}", n, opened.error());
  }
  return std::unexpected(default_error.value_or("No audio output device."));
}

// ---- Watch ----------------------------------------------------------------

WatchState::Step WatchState::step(Clock::time_point now, bool starving) {
  Step out;
  bool buffering = false;
  if (starving) {
    if (!stall_start_) stall_start_ = now;
    const auto starved = now - *stall_start_;
    // Counts a stall once, when it reaches 500 ms, and then forgets stalls counted more than 30 s
    // ago.
    if (starved >= 500ms && !stall_counted_) {
      stalls_.push_back(now);
      while (!stalls_.empty() && now - stalls_.front() > 30s) stalls_.pop_front();
      stall_counted_ = true;
    }
    // Gives up after 4 s without a break, or on the third counted stall within 30 s: stalls
    // counted at 5, 15 and 25 s end it at 25 s. The flag makes the request a single one.
    if (!gave_up_ && (starved >= 4s || stalls_.size() >= 3)) {
      gave_up_ = true;
      out.give_up = true;
    }
    buffering = starved >= 500ms;
  } else {
    stall_counted_ = false;
    // One step without starvation ends the stall, so the next one is timed from zero.
    stall_start_.reset();
  }
  // A change of the buffering state is reported at once, an unchanged state every 500 ms.
  if (buffering != last_buffering_ || now - last_emit_ >= 500ms) {
    out.emit = buffering;
    last_buffering_ = buffering;
    last_emit_ = now;
  }
  return out;
}

void watch(const Ring& ring, std::uint32_t rate, int socket_fd, const std::atomic<bool>& done,
           std::atomic<bool>& gave_up, const std::function<void(std::uint64_t, bool)>& progress,
           const std::function<bool()>& stopped) {
  WatchState state(Clock::now());
  bool shut = false;
  for (;;) {
    // Checked before the sleep, so the last report comes after done is set and always has
    // buffering false. Progress runs on this thread, not on the caller's.
    if (done.load()) {
      if (progress) progress(played_ms(ring, rate), false);
      return;
    }
    std::this_thread::sleep_for(100ms);
    if (!shut && stopped && stopped()) {
      // The decoder may sit in a read on a silent peer: end it now.
      ::shutdown(socket_fd, SHUT_RDWR);
      shut = true;
    }
    const auto step = state.step(Clock::now(), ring.starving.load());
    if (step.give_up) {
      // Set before the shutdown, so that play_on finds the reason once the decoder's read fails.
      gave_up.store(true);
      ::shutdown(socket_fd, SHUT_RDWR);
      shut = true;
    }
    if (step.emit && progress) progress(played_ms(ring, rate), *step.emit);
  }
}

// ---- The run ----------------------------------------------------------------

audio_out::OutputHost* set_output_host(audio_out::OutputHost* host) { return g_host.exchange(host); }

Played play(preview::io::BufReader& reader, int socket_fd, std::uint64_t expected_ms,
            const std::function<bool()>& stopped,
            const std::function<void(std::uint64_t played_ms, bool buffering)>& progress) {
  audio_out::OutputHost* host = g_host.load();
  return play_on(host ? *host : audio_out::alsa_host(), Limits{}, reader, socket_fd, expected_ms, stopped, progress);
}

Played play_on(audio_out::OutputHost& host, const Limits& limits, preview::io::BufReader& reader, int socket_fd,
               std::uint64_t expected_ms, const std::function<bool()>& stopped,
               const std::function<void(std::uint64_t, bool)>& progress) {
  auto is_stopped = [&] { return stopped && stopped(); };

  // A failure to set the time-out is not fatal: the watch still ends a
  // starving stream, and a stop still shuts the socket down.
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(limits.read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The watcher gets a descriptor of its own for the same connection; shutdown acts on the socket
  // itself, so it also ends a read through socket_fd.
  base::file::Fd watch_fd(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
  if (!watch_fd) return Played{Played::Kind::Error, 0, "socket: " + base::file::last_error().message()};

  auto ring = std::make_shared<Ring>();
  auto opened = open_output(host, ring);
  if (!opened) return Played{Played::Kind::Error, 0, opened.error()};
  const std::uint32_t rate = opened->rate;
  const std::uint16_t channels = opened->channels;

  std::optional<preview::codec::Resampler> resampler;
  if (rate != kStreamRate) {
    // Works on two channels whatever the device has; the sink maps to stereo before it and to the
    // device's layout after it.
    auto r = preview::codec::Resampler::create(kStreamRate, rate, kChunkFrames, kSubChunks, 2);
    if (!r) return Played{Played::Kind::Error, 0, "resampler: " + r.error()};
    resampler.emplace(std::move(*r));
  }

  // Three seconds in samples: 2 channels at 48000 make 288000, and the extra room below adds
  // 19200.
  const std::size_t capacity = std::size_t{channels} * rate * 3;
  {
    // The output is already running, so its callback may be reading the queue.
    std::lock_guard lock(ring->mutex);
    ring->queue.reserve(capacity + std::size_t{channels} * (std::size_t{rate} * kBlockRoomMs / 1000));
  }

  std::atomic<bool> done{false};
  std::atomic<bool> gave_up{false};
  std::thread watcher;
  try {
    // The thread refers to locals of this function, so it must be joined before they go out of
    // scope.
    watcher = std::thread([&] { watch(*ring, rate, watch_fd.get(), done, gave_up, progress, stopped); });
  } catch (const std::system_error& e) {
    return Played{Played::Kind::Error, 0, fmt::format("watch: {}", e.what())};
  }

  DeviceGuard guard(*ring, limits.device_stall);
  bool device_stalled = false;
  std::optional<std::string> resample_error;

  // Appends one block, then holds the decoder while more than the capacity
  // waits. True: decoding must stop.
  auto push = [&](std::span<const float> block) -> bool {
    std::size_t off = 0;
    bool waiting = false;
    for (;;) {
      std::size_t length;
      {
        std::lock_guard lock(ring->mutex);
        // May take only part of the block; off remembers how far it got, and the rest follows once
        // the device has made room.
        off += ring->queue.push(block.subspan(off));
        length = ring->queue.size();
      }
      // Lets fill() report starvation from now on.
      if (off > 0) ring->started.store(true);
      if (is_stopped()) return true;
      // The whole block must be in and at most three seconds may be waiting. With a capacity of
      // 288000 and 290000 queued, this waits until 2000 samples have been taken.
      if (off == block.size() && length <= capacity) return false;
      if (!waiting) {
        // Only the first pass starts the guard; restarting it on each poll would keep the limit
        // from ever being reached.
        guard.begin();
        waiting = true;
      } else if (guard.stalled()) {
        device_stalled = true;
        return true;
      }
      std::this_thread::sleep_for(kPoll);
    }
  };

  // Frames left over from one sink call wait here for the next, since decoded blocks need not
  // match the resampler's chunks.
  std::vector<float> left, right;
  preview::listen::Sink sink = [&](std::span<const float> samples, std::size_t stream_channels) -> bool {
    const auto from = static_cast<std::uint8_t>(stream_channels);
    if (!resampler) return push(map_channels(samples, from, channels));
    const auto stereo = map_channels(samples, from, 2);
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
      left.push_back(stereo[i]);
      right.push_back(stereo[i + 1]);
    }
    // If the resampler asks for 960 frames and 2500 wait, two chunks go through and 580 stay.
    while (left.size() >= resampler->input_frames_next()) {
      const std::size_t n = resampler->input_frames_next();
      const std::span<const float> in[2] = {std::span<const float>(left.data(), n),
                                            std::span<const float>(right.data(), n)};
      auto out = resampler->process(in);
      // Erased only after process(), because the spans in `in` point into these vectors.
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
      right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
      if (!out) {
        resample_error = out.error();
        return true;
      }
      const std::size_t frames = std::min((*out)[0].size(), (*out)[1].size());
      std::vector<float> block;
      block.reserve(frames * 2);
      for (std::size_t f = 0; f < frames; ++f) {
        block.push_back((*out)[0][f]);
        block.push_back((*out)[1][f]);
      }
      if (push(map_channels(block, 2, channels))) return true;
    }
    return false;
  };

  const auto outcome = preview::listen::decode_stream(reader, expected_ms, sink);

  // After an end or a failure, what is already queued still plays out, unless a stop comes or the
  // device stalls.
  if (outcome.kind != preview::listen::Outcome::Kind::Stopped) {
    guard.begin();
    while (queue_length(*ring) > 0 && !is_stopped()) {
      if (guard.stalled()) {
        device_stalled = true;
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  // The order matters: without done the join would not return, and with the stream gone no
  // callback can change the frame count read below.
  done.store(true);
  watcher.join();
  opened->stream.reset();

  const std::uint64_t ms = played_ms(*ring, rate);
  using Kind = preview::listen::Outcome::Kind;
  // A stop can show up as a failed read, because the watcher shuts the socket down, so Failed
  // counts as Stopped here. A stream that had already ended goes on to the checks below.
  if (is_stopped()) {
    if (outcome.kind == Kind::Stopped || outcome.kind == Kind::Failed) return Played{Played::Kind::Stopped, ms, {}};
  }
  // This error and a device stall end decoding through the sink just as a stop does, so they are
  // checked before the outcome's kind.
  if (resample_error) return Played{Played::Kind::Error, ms, "resampler: " + *resample_error};
  if (device_stalled) {
    shell::log::warn(kLogTarget, "preview output: {}", kDeviceStalled);
    return Played{Played::Kind::Error, ms, std::string(kDeviceStalled)};
  }
  switch (outcome.kind) {
    case Kind::Ended: return Played{Played::Kind::Ended, ms, {}};
    case Kind::Stopped: return Played{Played::Kind::Stopped, ms, {}};
    case Kind::Failed:
      // The decoder only saw its connection end; the real reason is the watcher's.
      if (gave_up.load()) return Played{Played::Kind::Dropped, ms, std::string(kGaveUp)};
      return Played{Played::Kind::Dropped, ms, outcome.error};
  }
  return Played{Played::Kind::Dropped, ms, outcome.error};
}

}  // namespace preview_listen::audio
