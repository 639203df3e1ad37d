// A scripted output host for tests: devices with set names, configurations
// and failures; the started stream is driven by the test (one data callback
// per pull) or paced at the device rate by a thread of its own, can stall, and
// keeps every sample it was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "previews/audio/output.hpp"

namespace audio_out {

struct FakeDeviceSpec {
  std::optional<std::string> name;  // none: the name cannot be read
  std::expected<StreamConfig, std::string> default_config = StreamConfig{2, 48000, SampleFormat::F32};
  std::expected<std::vector<ConfigRange>, std::string> ranges = std::vector<ConfigRange>{};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
};

class FakeHost final : public OutputHost {
 public:
  // `default_device` indexes `devices`; none: the host has no default device.
  FakeHost(std::vector<FakeDeviceSpec> devices, std::optional<std::size_t> default_device,
           std::optional<std::string> enumeration_error = std::nullopt);
  ~FakeHost() override;

  std::unique_ptr<Device> default_output_device() override;
  std::expected<std::vector<std::unique_ptr<Device>>, Error> output_devices() override;

  // One data callback of `frames` frames on the calling thread; false when no
  // stream is running.
  bool pull(std::size_t frames);
  // From now on a thread calls back every `period_frames` at the stream's rate.
  void pace(std::size_t period_frames);
  // A stalled device calls back no more (paced mode) until unstalled.
  void stall(bool stalled);
  // Calls the running stream's error callback.
  void raise_error(const std::string& text);

  // Every sample written by the callbacks, as numbers, in order.
  [[nodiscard]] std::vector<double> played() const;
  // The configuration of the running (or last) stream; none before any.
  [[nodiscard]] std::optional<StreamConfig> stream_config() const;
  // Names of the devices whose streams were started, in order.
  [[nodiscard]] std::vector<std::string> started() const;
  [[nodiscard]] bool running() const;
  // Waits until a stream runs (true) or `timeout` passes (false).
  bool wait_running(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::vector<FakeDeviceSpec> devices_;
  std::optional<std::size_t> default_;
  std::optional<std::string> enumeration_error_;
  std::shared_ptr<State> state_;
  std::thread pacer_;
};

}  // namespace audio_out
