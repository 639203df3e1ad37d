// The real ALSA host, with no sound card: each test writes an .asoundrc into
// a fresh HOME whose devices are `file` plugins over `null`, and makes
// alsa-lib read its configuration again. Opening, byte-exact output and the
// device order only; the file plugin is not paced, so nothing here is timed.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "previews/audio/output.hpp"
#include "previews/audio/playback.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace audio = preview_listen::audio;
using audio_out::SampleFormat;

// A HOME with this .asoundrc for the rest of the test. "@DIR@" stands for the
// folder, where the devices write their files.
class AlsaHome {
 public:
  explicit AlsaHome(const std::string& asoundrc) : home_("HOME", dir_.path().string()) {
    std::string text = asoundrc;
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir_.path().string());
    qm_test::write_text(dir_ / ".asoundrc", text);
    snd_config_update_free_global();
  }
  ~AlsaHome() { snd_config_update_free_global(); }
  std::filesystem::path operator/(const char* name) const { return dir_ / name; }

 private:
  qm_test::TempDir dir_{"alsa"};
  qm_test::EnvGuard home_;
};

std::string file_device(const std::string& name, const std::string& file, bool hint) {
  return "pcm.!" + name + " { type file; slave.pcm \"null\"; file \"@DIR@/" + file + "\"; format \"raw\"" +
         (hint ? "; hint { show on; description \"" + name + "\" }" : "") + " }\n";
}
std::string broken_device(const std::string& name) {
  return "pcm.!" + name + " { type hw; card 29; hint { show on; description \"" + name + "\" } }\n";
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Plays `samples` (stereo, 48 kHz) through the real default device with
// samples of type T, stops once they were taken, and returns the file.
template <class T>
std::string play_to_file(const std::vector<float>& samples, const std::filesystem::path& file) {
  auto ring = std::make_shared<audio::Ring>();
  ring->queue.reserve(samples.size());
  ring->queue.push(samples);
  ring->started = true;
  auto device = audio_out::alsa_host().default_output_device();
  auto stream = audio::build_stream<T>(*device, 2, 48000, ring);
  EXPECT_TRUE(stream) << stream.error().message;
  if (!stream) return {};
  EXPECT_TRUE((*stream)->start());
  EXPECT_TRUE(qm_test::eventually([&] { return ring->played_frames.load() >= samples.size() / 2; }, 10s, 1ms));
  stream->reset();
  return qm_test::slurp(file);
}

TEST(AlsaHost, WritesEachSampleTypeByteExact) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, nan, 0.25f};
  struct Case {
    const char* name;
    std::string (*play)(const std::vector<float>&, const std::filesystem::path&);
    std::vector<std::uint8_t> want;
    std::vector<std::uint8_t> silence;  // one sample of it
  };
  std::vector<float> f32;
  std::vector<std::int32_t> i32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  for (float s : samples) {
    f32.push_back(audio::to_f32(s));
    i32.push_back(audio::to_i32(s));
    i16.push_back(audio::to_i16(s));
    u16.push_back(audio::to_u16(s));
  }
  // Spot checks that the conversions are the ones meant, not just consistent.
  EXPECT_EQ(i16[1], 16384);
  EXPECT_EQ(u16[0], 32768);
  EXPECT_EQ(i32[5], std::numeric_limits<std::int32_t>::max());
  const Case cases[] = {
      {"f32", play_to_file<float>, bytes_of(f32), bytes_of(std::vector<float>{0.0f})},
      {"i32", play_to_file<std::int32_t>, bytes_of(i32), bytes_of(std::vector<std::int32_t>{0})},
      {"i16", play_to_file<std::int16_t>, bytes_of(i16), bytes_of(std::vector<std::int16_t>{0})},
      {"u16", play_to_file<std::uint16_t>, bytes_of(u16), bytes_of(std::vector<std::uint16_t>{32768})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlsaHome home(file_device("default", "out.raw", false));
    const std::string file = c.play(samples, home / "out.raw");
    ASSERT_GE(file.size(), c.want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.want.size())),
              c.want);
    // Then silence of the type, whole samples only.
    const std::size_t width = c.silence.size();
    ASSERT_EQ(file.size() % width, 0u);
    for (std::size_t at = c.want.size(); at < file.size(); at += width)
      ASSERT_EQ(std::memcmp(file.data() + at, c.silence.data(), width), 0) << "at byte " << at;
  }
}

TEST(AlsaHost, DefaultDeviceConfigurations) {
  AlsaHome home(file_device("default", "out.raw", false));
  auto device = audio_out::alsa_host().default_output_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name().value(), "default");
  auto def = device->default_output_config();
  ASSERT_TRUE(def) << def.error().message;
  // The file plugin takes every format: float first, two channels, 48 kHz.
  EXPECT_EQ(*def, (audio_out::StreamConfig{2, 48000, SampleFormat::F32}));
  auto ranges = device->supported_output_configs();
  ASSERT_TRUE(ranges);
  for (auto format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U16, SampleFormat::U8}) {
    SCOPED_TRACE(audio_out::short_name(format));
    EXPECT_TRUE(std::ranges::any_of(*ranges, [&](const audio_out::ConfigRange& r) {
      return r.format == format && r.channels == 2 && r.min_rate <= 48000 && r.max_rate >= 48000;
    }));
  }
}

TEST(AlsaHost, DeviceOrderAfterAFailingDefault) {
  struct Case {
    const char* name;
    std::string asoundrc;
    std::string device;  // empty: nothing opens
    std::vector<const char*> silent_files;
  };
  const Case cases[] = {
      {"the default when it opens",
       file_device("default", "default.raw", false) + file_device("pipewire", "pipewire.raw", true),
       "default",
       {"pipewire.raw"}},
      {"pipewire before pulse",
       broken_device("default") + file_device("pulse", "pulse.raw", true) +
           file_device("pipewire", "pipewire.raw", true),
       "pipewire",
       {"pulse.raw"}},
      {"pulse when pipewire fails",
       broken_device("default") + file_device("pulse", "pulse.raw", true) + broken_device("pipewire"),
       "pulse",
       {}},
      {"nothing opens", broken_device("default") + broken_device("pulse") + broken_device("pipewire"), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlsaHome home(c.asoundrc);
    auto ring = std::make_shared<audio::Ring>();
    auto opened = audio::open_output(audio_out::alsa_host(), ring);
    if (c.device.empty()) {
      ASSERT_FALSE(opened);
      // The default device's own error, not a fallback's.
      EXPECT_EQ(opened.error().rfind("audio output: ", 0), 0u) << opened.error();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->device, c.device);
    EXPECT_EQ(opened->rate, 48000u);
    EXPECT_TRUE(qm_test::eventually([&] { return std::filesystem::file_size(home / (c.device + ".raw").c_str()) > 0; },
                                    10s, 1ms));
    opened->stream.reset();
    for (const char* f : c.silent_files) EXPECT_FALSE(std::filesystem::exists(home / f)) << f;
  }
}

// alsa-lib's own complaints must not reach stderr, where the harness writes
// its events.
TEST(AlsaHost, KeepsStderrClean) {
  qm_test::TempDir dir("alsa-stderr");
  const auto err = dir / "stderr";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // No .asoundrc: the system's default device looks for a card that is
    // not there, which alsa-lib complains about.
    ::setenv("HOME", dir.path().c_str(), 1);
    snd_config_update_free_global();
    auto device = audio_out::alsa_host().default_output_device();
    const bool failed = !device->default_output_config();
    ::_exit(failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qm_test::slurp(err), "");
}

}  // namespace
