// The real output host over ALSA. Each stream writes whole periods from a
// thread of its own, recovers from underruns with snd_pcm_recover and reports
// what it cannot recover from through the error callback.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "previews/audio/output.hpp"
#include "shell/log.hpp"

namespace audio_out {

namespace {

constexpr std::string_view kLogTarget = "app_lib::preview_listen::audio";

// Our default buffer: short enough that a stop is heard at once, long enough
// that a busy machine does not underrun.
constexpr unsigned kBufferMicros = 100'000;
// Four periods fit the buffer: at 48 kHz, 1200 frames each in a buffer of 4800.
constexpr unsigned kPeriodMicros = 25'000;
// Devices such as "plug" claim thousands of channels; nobody plays more.
constexpr unsigned kMaxListedChannels = 32;

// The table is read both ways: alsa_format looks up our format, and supported_output_configs tries
// each ALSA format on the device.
struct FormatMap {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// Also the order of preference of the listed configurations.
constexpr FormatMap kFormats[] = {
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE}, {SampleFormat::I32, SND_PCM_FORMAT_S32_LE},
    {SampleFormat::I16, SND_PCM_FORMAT_S16_LE},   {SampleFormat::U16, SND_PCM_FORMAT_U16_LE},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},        {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U32, SND_PCM_FORMAT_U32_LE},   {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE},
};

snd_pcm_format_t alsa_format(SampleFormat f) {
  for (const auto& m : kFormats)
    if (m.ours == f) return m.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

// alsa-lib prints its complaints to stderr, where the harness writes its
// events; they go to the log at debug level instead.
void quiet_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // Longer messages are cut to 511 characters and the terminator.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // An err of 0 means there is no error code, so the colon and the error text are both left out.
  shell::log::debug(kLogTarget, "alsa {}:{} {}: {}{}{}", file ? file : "", line, function ? function : "",
                    std::string_view(text), err ? ": " : "", err ? snd_strerror(err) : "");
}

// The handler is process-wide, so one installation is enough. open_pcm and output_devices call
// this before their first ALSA call, whichever comes first.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_handler); });
}

Error alsa_error(int err) { return Error{snd_strerror(err)}; }

// With the close in the deleter, every early return after open_pcm gives the device back.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Copying is deep. ALSA's set calls narrow a parameter set in place, so supported_output_configs
// narrows a copy and keeps the wider set for its next attempt.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams& o) : HwParams() { snd_pcm_hw_params_copy(p, o.p); }
  HwParams& operator=(const HwParams&) = delete;
};

// In non-blocking mode a busy device gives an error at once and does not hang the caller. It also
// makes a full buffer return -EAGAIN on write, which write_period relies on.
std::expected<Pcm, Error> open_pcm(const std::string& name) {
  quiet_alsa();
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(alsa_error(err));
  return Pcm(raw);
}

// Writes the periods the data callback fills, from its own thread.
template <class T>
class AlsaStream final : public Stream {
 public:
  // The PCM must already be configured for T, this channel count and this period. The buffer holds
  // one period of interleaved samples: 1200 stereo frames make 2400 values.
  AlsaStream(Pcm pcm, std::uint16_t channels, snd_pcm_uframes_t period, DataFn<T> data, ErrorCallback error)
      : pcm_(std::move(pcm)),
        channels_(channels),
        period_(period),
        data_(std::move(data)),
        error_(std::move(error)),
        buffer_(static_cast<std::size_t>(period) * channels) {}

  // The thread uses pcm_ and both callbacks, so it is joined before the device is dropped and
  // closed. Dropping discards queued sound, so a stop does not play out the buffer. The stream
  // must not be destroyed from its own callbacks: they run on the thread being joined.
  ~AlsaStream() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
  }

  std::expected<void, Error> start() override {
    if (thread_.joinable()) return {};
    // Set before the thread exists, or run() could see false and end at once.
    running_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      running_ = false;
      return std::unexpected(Error{e.what()});
    }
    return {};
  }

 private:
  void run() {
    while (running_) {
      // The buffer is not cleared between periods, so the callback must write every sample or the
      // previous period's values play again.
      data_(std::span<T>(buffer_));
      if (!write_period()) return;
    }
  }

  // False once the device failed beyond recovery (reported) or we stop.
  bool write_period() {
    snd_pcm_uframes_t off = 0;
    while (off < period_) {
      if (!running_) return false;
      // A write may accept only part of the period. off counts frames, while the buffer is indexed
      // in samples: after 500 of 1200 stereo frames, the next write starts at sample 1000 with 700
      // frames left.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), buffer_.data() + off * channels_, period_ - off);
      if (n == -EAGAIN) {
        // The buffer is full. The 100 ms limit brings the loop back to the running_ check, so a
        // stalled device cannot hold up the destructor's join.
        int w = snd_pcm_wait(pcm_.get(), 100);
        if (w < 0 && !recover(w)) return false;
        continue;
      }
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return false;
        // off is unchanged, so after recovery the rest of the period is sent and no accepted frame
        // is repeated.
        continue;
      }
      off += static_cast<snd_pcm_uframes_t>(n);
    }
    return true;
  }

  // Underruns (-EPIPE), suspends and interrupted calls come back; anything
  // else ends the thread with one report.
  bool recover(int err) {
    // The last argument keeps alsa-lib from printing its own message. For an error it cannot
    // handle, the call returns that error.
    int r = snd_pcm_recover(pcm_.get(), err, 1);
    if (r >= 0) return true;
    if (error_) error_(snd_strerror(r));
    return false;
  }

  Pcm pcm_;
  std::uint16_t channels_;
  snd_pcm_uframes_t period_;
  DataFn<T> data_;
  ErrorCallback error_;
  std::vector<T> buffer_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Holds only a name. Each query opens the PCM and closes it again on return, so listing
// configurations does not keep the device busy.
class AlsaDevice final : public Device {
 public:
  explicit AlsaDevice(std::string name) : name_(std::move(name)) {}

  std::expected<std::string, Error> name() const override { return name_; }

  // Gives one entry per format and channel count, grouped by format in kFormats order. A device
  // that will not open is an error, but a rejected format or count is just skipped, so the list
  // can be empty.
  std::expected<std::vector<ConfigRange>, Error> supported_output_configs() const override {
    auto pcm = open_pcm(name_);
    if (!pcm) return std::unexpected(pcm.error());
    HwParams any;
    int err = snd_pcm_hw_params_any(pcm->get(), any.p);
    if (err < 0) return std::unexpected(alsa_error(err));
    std::vector<ConfigRange> out;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm->get(), any.p, f.alsa) < 0) continue;
      HwParams with_format(any);
      if (snd_pcm_hw_params_set_format(pcm->get(), with_format.p, f.alsa) < 0) continue;
      unsigned cmin = 0, cmax = 0;
      if (snd_pcm_hw_params_get_channels_min(with_format.p, &cmin) < 0 ||
          snd_pcm_hw_params_get_channels_max(with_format.p, &cmax) < 0)
        continue;
      cmin = std::max(cmin, 1u);
      cmax = std::min(cmax, kMaxListedChannels);
      // Each count is tried alone, because a device may refuse some between its limits and its
      // rate range may depend on the count. A minimum above 32 leaves the loop empty.
      for (unsigned c = cmin; c <= cmax; ++c) {
        HwParams with_channels(with_format);
        if (snd_pcm_hw_params_set_channels(pcm->get(), with_channels.p, c) < 0) continue;
        unsigned rmin = 0, rmax = 0;
        int dir = 0;
        if (snd_pcm_hw_params_get_rate_min(with_channels.p, &rmin, &dir) < 0 ||
            snd_pcm_hw_params_get_rate_max(with_channels.p, &rmax, &dir) < 0)
          continue;
        out.push_back(ConfigRange{static_cast<std::uint16_t>(c), rmin, rmax, f.ours});
      }
    }
    return out;
  }

  // The first listed format; two channels when offered; 48 kHz, else 44.1 kHz,
  // else the highest rate.
  std::expected<StreamConfig, Error> default_output_config() const override {
    auto ranges = supported_output_configs();
    if (!ranges) return std::unexpected(ranges.error());
    if (ranges->empty()) return std::unexpected(Error{"no supported output configuration"});
    const SampleFormat format = ranges->front().format;
    const ConfigRange* pick = nullptr;
    for (const auto& r : *ranges) {
      if (r.format != format) continue;
      // Counts are listed in ascending order, so without a stereo entry the smallest count stays
      // picked.
      if (!pick) pick = &r;
      if (r.channels == 2) {
        pick = &r;
        break;
      }
    }
    // A range of 8000 to 96000 gives 48000, 8000 to 44100 gives 44100, and 96000 to 192000 gives
    // 192000.
    std::uint32_t rate = pick->max_rate;
    for (std::uint32_t want : {48000u, 44100u}) {
      if (pick->min_rate <= want && want <= pick->max_rate) {
        rate = want;
        break;
      }
    }
    return StreamConfig{pick->channels, rate, format};
  }

  std::expected<std::unique_ptr<Stream>, Error> build_output_stream(std::uint16_t channels, std::uint32_t rate,
                                                                    DataCallback data,
                                                                    ErrorCallback error) const override {
    // The sample format follows from the type of callback passed in, so the caller cannot ask for
    // one format and fill another.
    const SampleFormat format = format_of(data);
    auto pcm = open_pcm(name_);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_t* p = pcm->get();
    HwParams hw;
    // Each step runs only if the one before succeeded, so err keeps the first failure. The rate
    // must match exactly, since playing at another rate would change speed and pitch.
    int err = snd_pcm_hw_params_any(p, hw.p);
    if (err >= 0) err = snd_pcm_hw_params_set_access(p, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(p, hw.p, alsa_format(format));
    if (err >= 0) err = snd_pcm_hw_params_set_channels(p, hw.p, channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(p, hw.p, rate, 0);
    if (err < 0) return std::unexpected(alsa_error(err));
    unsigned buffer_us = kBufferMicros, period_us = kPeriodMicros;
    int dir = 0;
    // Near values only: a device that cannot do them keeps its own.
    (void)snd_pcm_hw_params_set_buffer_time_near(p, hw.p, &buffer_us, &dir);
    (void)snd_pcm_hw_params_set_period_time_near(p, hw.p, &period_us, &dir);
    if ((err = snd_pcm_hw_params(p, hw.p)) < 0) return std::unexpected(alsa_error(err));
    // Read back after the parameters are installed, because the device may have settled on another
    // period than the one asked for.
    snd_pcm_uframes_t period = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw.p, &period, &dir)) < 0 || period == 0)
      return std::unexpected(err < 0 ? alsa_error(err) : Error{"period size 0"});

    return std::visit(
        [&](auto& fn) -> std::expected<std::unique_ptr<Stream>, Error> {
          using Arg = std::decay_t<decltype(fn)>;
          // The stream's T must match the format set above. The last branch takes whatever
          // alternative is left as 16-bit unsigned, so a new callback type needs a branch of its
          // own.
          if constexpr (std::is_same_v<Arg, DataFn<float>>)
            return std::make_unique<AlsaStream<float>>(std::move(*pcm), channels, period, std::move(fn), error);
          else if constexpr (std::is_same_v<Arg, DataFn<std::int32_t>>)
            return std::make_unique<AlsaStream<std::int32_t>>(std::move(*pcm), channels, period, std::move(fn), error);
          else if constexpr (std::is_same_v<Arg, DataFn<std::int16_t>>)
            return std::make_unique<AlsaStream<std::int16_t>>(std::move(*pcm), channels, period, std::move(fn), error);
          else
            return std::make_unique<AlsaStream<std::uint16_t>>(std::move(*pcm), channels, period, std::move(fn), error);
        },
        data);
  }

 private:
  std::string name_;
};

class AlsaHost final : public OutputHost {
 public:
  // Nothing is opened here, so the result is never null; a missing device shows up as an error
  // from the first query.
  std::unique_ptr<Device> default_output_device() override { return std::make_unique<AlsaDevice>("default"); }

  std::expected<std::vector<std::unique_ptr<Device>>, Error> output_devices() override {
    quiet_alsa();
    void** hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return std::unexpected(alsa_error(err));
    std::vector<std::unique_ptr<Device>> out;
    // The list ends with a null entry. A missing IOID means the device works in both directions,
    // so it is kept.
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      // "null" accepts everything and plays nothing: never a fallback.
      if (name && std::strcmp(name, "null") != 0 && (!ioid || std::strcmp(ioid, "Output") == 0))
        out.push_back(std::make_unique<AlsaDevice>(name));
      // The hint strings are malloc'ed for the caller, and the device has its own copy of the name
      // by now. free accepts null.
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }
};

}  // namespace

// Created on first use and kept until the program exits, so the reference stays valid.
OutputHost& alsa_host() {
  static AlsaHost host;
  return host;
}

}  // namespace audio_out
