/*
 * Plays audio into memory so that a test can drive output without a sound card. Starting a stream
 * installs its callbacks in a State shared by the host, its devices and its streams. Samples are
 * then drawn by pull() on the caller's thread, or by the pacer thread once pace() has set a
 * period, and both append to played. One mutex guards the state and stays held during callbacks,
 * so a callback must not call back into the host or destroy its stream.
 */
#include "previews/audio/fake_host.hpp"

#include <chrono>

namespace audio_out {

namespace {
// Recovers T from DataFn<T>, so call() can make a buffer of the type that the installed callback
// fills.
template <class Fn>
struct SampleOf;
template <class T>
struct SampleOf<DataFn<T>> {
  using type = T;
};
}  // namespace

// Held by shared_ptr, so a stream or device that outlives the host still has valid state to lock.
struct FakeHost::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  const void* owner = nullptr;  // the stream whose callbacks are installed
  std::optional<DataCallback> data;
  ErrorCallback error;
  // Stays set after the stream is gone, so it describes the stream started last.
  std::optional<StreamConfig> config;
  std::vector<double> played;
  std::vector<std::string> started;
  std::optional<std::size_t> pace_frames;
  bool stalled = false;
  bool quit = false;

  // One callback pass; the caller holds the mutex, so a stream being
  // destroyed waits for it.
  void call(std::size_t frames) {
    // Needs data and config, which start() sets together. 480 stereo frames make 960 samples.
    const std::size_t n = frames * config->channels;
    std::visit(
        [&](auto& fn) {
          using Fn = std::decay_t<decltype(fn)>;
          using T = typename SampleOf<Fn>::type;
          // Starts zeroed, so samples the callback leaves alone are recorded as 0. Values are
          // stored unscaled: a 16-bit 1000 becomes 1000.0.
          std::vector<T> buffer(n);
          fn(std::span<T>(buffer));
          for (T v : buffer) played.push_back(static_cast<double>(v));
        },
        *data);
  }
};

namespace {

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost::State> state, std::string name, StreamConfig config, DataCallback data,
             ErrorCallback error, std::optional<std::string> start_error)
      : state_(std::move(state)),
        name_(std::move(name)),
        config_(config),
        data_(std::move(data)),
        error_(std::move(error)),
        start_error_(std::move(start_error)) {}

  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    // If another stream has started since, the installed callbacks are that stream's and must
    // stay.
    if (state_->owner == this) {
      state_->owner = nullptr;
      state_->data.reset();
      state_->error = nullptr;
    }
  }

  std::expected<void, Error> start() override {
    // Checked before the state is touched, so a failed start leaves running() and started() as
    // they were.
    if (start_error_) return std::unexpected(Error{*start_error_});
    std::lock_guard lock(state_->mutex);
    state_->owner = this;
    // Copied and not moved, so the same stream can be started again. The latest start replaces
    // whatever was installed.
    state_->data = data_;
    state_->error = error_;
    state_->config = config_;
    state_->started.push_back(name_);
    state_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::string name_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  std::optional<std::string> start_error_;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeHost::State> state, FakeDeviceSpec spec)
      : state_(std::move(state)), spec_(std::move(spec)) {}

  std::expected<std::string, Error> name() const override {
    if (!spec_.name) return std::unexpected(Error{"name unavailable"});
    return *spec_.name;
  }
  std::expected<StreamConfig, Error> default_output_config() const override {
    if (!spec_.default_config) return std::unexpected(Error{spec_.default_config.error()});
    return *spec_.default_config;
  }
  std::expected<std::vector<ConfigRange>, Error> supported_output_configs() const override {
    if (!spec_.ranges) return std::unexpected(Error{spec_.ranges.error()});
    return *spec_.ranges;
  }
  // The channels and rate are taken as given, without a check against the device's ranges. A
  // device without a name appears in started as an empty string.
  std::expected<std::unique_ptr<Stream>, Error> build_output_stream(std::uint16_t channels, std::uint32_t rate,
                                                                    DataCallback data,
                                                                    ErrorCallback error) const override {
    if (spec_.build_error) return std::unexpected(Error{*spec_.build_error});
    StreamConfig config{channels, rate, format_of(data)};
    return std::make_unique<FakeStream>(state_, spec_.name.value_or(""), config, std::move(data), std::move(error),
                                        spec_.start_error);
  }

 private:
  std::shared_ptr<FakeHost::State> state_;
  FakeDeviceSpec spec_;
};

}  // namespace

FakeHost::FakeHost(std::vector<FakeDeviceSpec> devices, std::optional<std::size_t> default_device,
                   std::optional<std::string> enumeration_error)
    : devices_(std::move(devices)),
      default_(default_device),
      enumeration_error_(std::move(enumeration_error)),
      state_(std::make_shared<State>()) {
  // The thread captures the shared state and not the host, so it touches no other member.
  pacer_ = std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    while (!state->quit) {
      if (!state->pace_frames || !state->data || state->stalled) {
        // Waits without a condition because the loop checks everything again, which also covers
        // spurious wakeups.
        state->cv.wait(lock);
        continue;
      }
      const std::size_t frames = *state->pace_frames;
      state->call(frames);
      // 480 frames at 48000 Hz last 10,000 microseconds. The lower bound of 1 avoids dividing by
      // zero.
      const auto period =
          std::chrono::microseconds(frames * 1'000'000 / std::max<std::uint32_t>(state->config->rate, 1));
      // Waiting releases the mutex, which lets other calls in between passes. Only quit ends the
      // wait early, so other notifications do not shorten the period.
      state->cv.wait_for(lock, period, [&] { return state->quit; });
    }
  });
}

// quit is set under the mutex so the pacer cannot miss it between its check and its wait. The lock
// is released before the join, because the pacer needs it to finish.
FakeHost::~FakeHost() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->cv.notify_all();
  pacer_.join();
}

std::unique_ptr<Device> FakeHost::default_output_device() {
  // No default and an index past the end both mean that there is no default device.
  if (!default_ || *default_ >= devices_.size()) return nullptr;
  return std::make_unique<FakeDevice>(state_, devices_[*default_]);
}

std::expected<std::vector<std::unique_ptr<Device>>, Error> FakeHost::output_devices() {
  if (enumeration_error_) return std::unexpected(Error{*enumeration_error_});
  std::vector<std::unique_ptr<Device>> out;
  for (const auto& d : devices_) out.push_back(std::make_unique<FakeDevice>(state_, d));
  return out;
}

// Works while stalled too, since stall() holds back only the pacer. Returns false when no stream
// is installed.
bool FakeHost::pull(std::size_t frames) {
  std::lock_guard lock(state_->mutex);
  if (!state_->data) return false;
  state_->call(frames);
  return true;
}

void FakeHost::pace(std::size_t period_frames) {
  std::lock_guard lock(state_->mutex);
  state_->pace_frames = period_frames;
  state_->cv.notify_all();
}

void FakeHost::stall(bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stalled;
  state_->cv.notify_all();
}

// Only reports the error: the callbacks stay installed, and the stream still counts as running.
void FakeHost::raise_error(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  if (state_->error) state_->error(text);
}

// Returns a copy, as the pacer may append at any time. Samples add up across streams and are never
// cleared.
std::vector<double> FakeHost::played() const {
  std::lock_guard lock(state_->mutex);
  return state_->played;
}

std::optional<StreamConfig> FakeHost::stream_config() const {
  std::lock_guard lock(state_->mutex);
  return state_->config;
}

std::vector<std::string> FakeHost::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool FakeHost::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->data.has_value();
}

// Returns at once if a stream is already running, and false when the timeout passes first.
bool FakeHost::wait_running(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->data.has_value(); });
}

}  // namespace audio_out
