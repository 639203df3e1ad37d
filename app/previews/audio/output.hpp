// Our small audio output layer: hosts that list output devices, tell their
// default and supported configurations, and build output streams that pull
// samples of one type through a data callback. The real host talks to ALSA;
// the fake host (fake_host.hpp) stands in for it where timing matters.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace audio_out {

struct Error {
  std::string message;
};

// Sample types a device may ask for; streams are built only for the four that
// have a data callback below, the others exist so that they can be refused.
enum class SampleFormat { I8, I16, I32, U8, U16, U32, F32, F64 };

// The short name of a format ("i16", "f32", ...).
[[nodiscard]] std::string_view short_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const ConfigRange&) const = default;
};

// Fills one device buffer: interleaved samples, a whole number of frames. It
// runs on the output thread and must neither block long nor allocate.
template <class T>
using DataFn = std::function<void(std::span<T>)>;
// The alternative chosen fixes the stream's sample type.
using DataCallback = std::variant<DataFn<float>, DataFn<std::int32_t>, DataFn<std::int16_t>, DataFn<std::uint16_t>>;
using ErrorCallback = std::function<void(const std::string&)>;

// The sample type a data callback fixes.
[[nodiscard]] SampleFormat format_of(const DataCallback& data);

// A built output stream. Destroying it stops the output thread and closes the
// device; no callback runs after the destructor returns.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::expected<void, Error> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  [[nodiscard]] virtual std::expected<std::string, Error> name() const = 0;
  [[nodiscard]] virtual std::expected<StreamConfig, Error> default_output_config() const = 0;
  // In the host's order of preference.
  [[nodiscard]] virtual std::expected<std::vector<ConfigRange>, Error> supported_output_configs() const = 0;
  // With the host's default buffer size.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Stream>, Error> build_output_stream(
      std::uint16_t channels, std::uint32_t rate, DataCallback data, ErrorCallback error) const = 0;
};

class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // Null when the host has no default output device.
  [[nodiscard]] virtual std::unique_ptr<Device> default_output_device() = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::unique_ptr<Device>>, Error> output_devices() = 0;
};

// The process-wide ALSA host.
[[nodiscard]] OutputHost& alsa_host();

}  // namespace audio_out
