// Preview playback against the fake output host: real WebM/Opus streams made
// by preview-encode from sox tones, fed through a socket pair. The tests pull
// the device themselves (or let it run paced) and never time anything.
#include "previews/audio/playback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "preview/listen.hpp"
#include "previews/audio/fake_host.hpp"
#include "shell/log.hpp"
#include "testing/process_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using audio_out::ConfigRange;
using audio_out::FakeDeviceSpec;
using audio_out::FakeHost;
using audio_out::SampleFormat;
using audio_out::StreamConfig;
using preview_listen::Played;
namespace audio = preview_listen::audio;

using Bytes = std::vector<std::uint8_t>;

// ---- Log capture ----------------------------------------------------------

qm_test::CapturedLog& captured() {
  // Captures from Debug level on, as one of the expected messages is a DEBUG line. The log is
  // shared by the whole program, so a test calls take() first to drop what earlier tests left in
  // it.
  auto* log = qm_test::CapturedLog::get(shell::log::Level::Debug);
  if (log == nullptr) std::abort();  // nothing else installs a logger in this program
  return *log;
}

// ---- Streams --------------------------------------------------------------

// A tone made by sox and encoded by preview-encode, plus what decoding it
// gives (the reference the device output is held against).
struct Tone {
  // The encoded stream as the peer sends it.
  Bytes webm;
  std::size_t channels = 0;
  // Holds frames times channels values, so dividing the size by channels gives the frame count
  // that the tests turn into milliseconds.
  std::vector<float> decoded;  // 48 kHz, interleaved
};

// Builds the reference by decoding the encoded stream again, not from the sox samples. Opus is
// lossy, so only decoded audio can be compared exactly with what the device receives.
Tone make_tone(int channels, int seconds) {
  // Shared by all tones and kept until the program ends. The file names carry channels and
  // seconds, so tones do not overwrite one another.
  static qm_test::TempDir dir("playback");
  const auto flac = dir / fmt::format("tone{}x{}.flac", channels, seconds);
  const auto webm = dir / fmt::format("tone{}x{}.webm", channels, seconds);
  std::vector<std::string> sox = {
      "sox",  "-n", "-r", "48000", "-c", std::to_string(channels), flac.string(), "synth", std::to_string(seconds),
      "sine", "440"};
  // The second channel gets 660 Hz against 440 Hz in the first, so swapped or mixed channels show
  // up in the frequency checks.
  if (channels == 2) sox.insert(sox.end(), {"sine", "660"});
  // Half volume keeps the peaks well inside -1 to 1, so clamping in the sample conversion plays no
  // part in the comparisons.
  sox.insert(sox.end(), {"vol", "0.5"});
  // This function returns a value, so ASSERT macros cannot be used in it; a failure here is
  // recorded and the function goes on.
  EXPECT_EQ(qm_test::run_program(sox).status, 0);
  EXPECT_EQ(qm_test::run_to_file({std::string(QM_BIN_DIR) + "/preview-encode", flac.string(), "0"}, webm), 0);
  const std::string bytes = qm_test::slurp(webm);
  Tone t;
  t.webm.assign(bytes.begin(), bytes.end());
  preview::io::MemReader mem(t.webm);
  preview::io::BufReader buf(mem);
  // The callback may be called many times, and each call appends its samples. Returning false lets
  // the decoder go on; the check for Ended below confirms that the stream was read to its end.
  auto outcome = preview::listen::decode_stream(buf, seconds * 1000ull, [&](std::span<const float> s, std::size_t c) {
    t.channels = c;
    t.decoded.insert(t.decoded.end(), s.begin(), s.end());
    return false;
  });
  EXPECT_EQ(outcome.kind, preview::listen::Outcome::Kind::Ended) << outcome.error;
  return t;
}

// Made at the first call and kept, so sox and the encoder run once per tone however many tests use
// it. The result is const because those tests share it.
const Tone& stereo3() {
  static Tone t = make_tone(2, 3);
  return t;
}
const Tone& stereo5() {
  static Tone t = make_tone(2, 5);
  return t;
}
const Tone& mono2() {
  static Tone t = make_tone(1, 2);
  return t;
}

// Offset of the n-th Cluster (0-based) in a stream: cutting there ends the
// stream between elements.
std::size_t cluster_offset(const Bytes& webm, int n) {
  // The four-byte element ID that opens a Cluster in WebM.
  const std::uint8_t id[] = {0x1F, 0x43, 0xB6, 0x75};
  for (std::size_t i = 0; i + 4 <= webm.size(); ++i) {
    // The count goes down on a match alone, because n-- stands after the && and is skipped
    // otherwise. With n = 1 the first match lowers it to 0 and the second returns its offset.
    if (std::equal(id, id + 4, webm.begin() + static_cast<std::ptrdiff_t>(i)) && n-- == 0) return i;
  }
  // With fewer clusters than asked for, the cut lies at the end and leaves the stream whole.
  return webm.size();
}

// The peer's end of a socket pair: sends `bytes`, then closes or stays silent
// until the test ends.
class Peer {
 public:
  // With close_after the reader sees an end of stream after the last byte. Without it the
  // connection stays open and silent, which is how a hanging peer looks.
  Peer(Bytes bytes, bool close_after) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mine_ = base::file::Fd(sv[0]);
    theirs_ = base::file::Fd(sv[1]);
    // Sending needs its own thread: a socket buffer is limited, so send blocks until the player
    // has read enough. The bytes are moved into the thread and do not depend on the caller's copy.
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return. Without it SIGPIPE would
        // end the whole test program.
        ssize_t n = ::send(theirs_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      // Closes the sending direction alone; data still in the socket remains readable.
      if (close_after) ::shutdown(theirs_.get(), SHUT_WR);
    });
  }
  ~Peer() {
    ::shutdown(theirs_.get(), SHUT_RDWR);
    // The shutdown above has to come first, because it wakes a send that is still blocked. Joining
    // before it could wait for ever when play returned without reading everything.
    writer_.join();
  }
  // The descriptor stays owned by the Peer, so the Peer must outlive the run that reads from it.
  // The tests declare it before the PlayRun for that reason.
  int fd() const { return mine_.get(); }

 private:
  base::file::Fd mine_, theirs_;
  std::thread writer_;
};

// Holds everything one play_on call needs while it runs on another thread: the readers, the stop
// flag and the progress reports. It must stay alive until the result has been fetched.
struct PlayRun {
  std::future<Played> result;
  int fd = -1;
  // Written by the test and polled by play on its own thread, hence atomic.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, bool>> progress;
  std::unique_ptr<preview::io::FdReader> fd_reader;
  std::unique_ptr<preview::io::BufReader> reader;

  // Starts play_on in the background and returns at once. Host and peer are held by reference, so
  // both must outlive the run. The descriptor is passed beside the reader, since play needs it for
  // more than reading.
  void start(FakeHost& host, const Peer& peer, std::uint64_t expected_ms, audio::Limits limits = {}) {
    fd = peer.fd();
    fd_reader = std::make_unique<preview::io::FdReader>(peer.fd());
    reader = std::make_unique<preview::io::BufReader>(*fd_reader);
    // launch::async forces a thread of its own. A deferred call would not start until get(), and
    // the test would pull from a device that nobody has opened.
    result = std::async(std::launch::async, [this, &host, &peer, expected_ms, limits] {
      return audio::play_on(
          host, limits, *reader, peer.fd(), expected_ms, [this] { return stop.load(); },
          [this](std::uint64_t ms, bool buffering) {
            // Reports arrive from play's side while the test may be reading the list, so each
            // access takes this lock.
            std::lock_guard lock(mutex);
            progress.emplace_back(ms, buffering);
          });
    });
  }
  // A wait of zero merely asks for the state. It is valid after start() and until get() has taken
  // the result, which empties the future.
  bool finished() { return result.wait_for(0s) == std::future_status::ready; }
  // Pulls 10 ms per pass, ten times faster than real time, until play returns.
  Played pull_to_end(FakeHost& host, std::size_t rate = 48000) {
    while (!finished()) {
      // rate / 100 is 10 ms of frames: 480 at 48000 and 441 at 44100. A device opened at another
      // rate than 48000 therefore needs the rate passed in.
      host.pull(rate / 100);
      std::this_thread::sleep_for(1ms);
    }
    return result.get();
  }
  // Only a guard against a hang: the run should end long before. Past it the
  // test fails, and the connection is shut down so that play can return.
  Played wait(std::chrono::seconds guard = 20s) {
    if (result.wait_for(guard) != std::future_status::ready) {
      ADD_FAILURE() << "play did not return";
      ::shutdown(fd, SHUT_RDWR);
      // Both are needed in case of a hang: the shutdown ends a blocked read, and the flag ends the
      // waits that poll it. After that get() can return and the test fails instead of hanging.
      stop = true;
    }
    return result.get();
  }
  bool saw_buffering() {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(progress, [](const auto& p) { return p.second; });
  }
};

// Defaults to a stereo 48 kHz float device that opens without trouble. An unexpected in place of
// the configuration stands for a device whose default cannot be read.
FakeDeviceSpec dev(std::optional<std::string> name,
                   std::expected<StreamConfig, std::string> config = StreamConfig{2, 48000, SampleFormat::F32},
                   std::vector<ConfigRange> ranges = {}) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.default_config = std::move(config);
  d.ranges = std::move(ranges);
  return d;
}

FakeHost one_device(StreamConfig config, std::vector<ConfigRange> ranges = {}) {
  return FakeHost({dev("default", config, ranges)}, 0);
}

// Frames (of `channels` samples) that are not all exact zeros: underruns
// write exact silence, decoded audio almost never does.
std::vector<float> audible(const std::vector<double>& played, std::size_t channels) {
  std::vector<float> out;
  for (std::size_t f = 0; f + channels <= played.size(); f += channels) {
    // A frame counts as silent when each of its channels is zero. A frame with one sounding
    // channel is kept whole, or the interleaving would shift.
    bool silent = true;
    for (std::size_t c = 0; c < channels; ++c) silent = silent && played[f + c] == 0.0;
    if (!silent)
      for (std::size_t c = 0; c < channels; ++c) out.push_back(static_cast<float>(played[f + c]));
  }
  return out;
}
std::vector<float> audible(const std::vector<float>& samples, std::size_t channels) {
  // Going from float to double and back is exact, so filtering both sides this way cannot hide or
  // create a difference.
  return audible(std::vector<double>(samples.begin(), samples.end()), channels);
}

// Frequency of one channel from its rising zero crossings.
double frequency(const std::vector<float>& samples, std::size_t channels, std::size_t channel, double rate) {
  std::optional<std::size_t> first, last;
  std::size_t crossings = 0;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t f = 1; f < frames; ++f) {
    // The strict test on one side and >= on the other count a sample of exactly zero once.
    if (samples[(f - 1) * channels + channel] < 0 && samples[f * channels + channel] >= 0) {
      if (!first)
        first = f;
      else
        ++crossings;
      last = f;
    }
  }
  // Without two crossings there is no period to measure. Returning 0 also avoids a division by
  // zero, as first and last are then the same frame.
  if (!first || crossings == 0) return 0;
  return crossings * rate / static_cast<double>(*last - *first);
}

// ---- Pure parts -----------------------------------------------------------

TEST(SampleConversion, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    float f32;
    std::int32_t i32;
    std::int16_t i16;
    std::uint16_t u16;
  };
  // Integer formats scale, clamp and cut off: 0.5 becomes 16384 as i16, and 1.5 becomes 32767.
  // Floats pass unclamped. u16 is the i16 value plus 32768, so -0.000001 gives 0 and then 32768;
  // shifting before cutting off would give 32767.
  const Case cases[] = {
      {0.0f, 0.0f, 0, 0, 32768},
      {0.5f, 0.5f, 1073741824, 16384, 49152},
      {-0.5f, -0.5f, -1073741824, -16384, 16384},
      {1.0f, 1.0f, 2147483647, 32767, 65535},
      {-1.0f, -1.0f, -2147483647 - 1, -32768, 0},
      {1.5f, 1.5f, 2147483647, 32767, 65535},
      {-1.5f, -1.5f, -2147483647 - 1, -32768, 0},
      {1.0f / 32768, 1.0f / 32768, 65536, 1, 32769},
      {-0.000001f, -0.000001f, -2147, 0, 32768},  // truncated toward zero
      {0.99999f, 0.99999f, 2147462144, 32767, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(audio::to_f32(c.in), c.f32);
    EXPECT_EQ(audio::to_i32(c.in), c.i32);
    EXPECT_EQ(audio::to_i16(c.in), c.i16);
    EXPECT_EQ(audio::to_u16(c.in), c.u16);
  }
  // NaN is unequal to itself, so EXPECT_EQ cannot check it. For the integer formats it must become
  // silence, which is 0 for signed samples and 32768 for u16, because converting NaN to an integer
  // is undefined in C++.
  EXPECT_TRUE(std::isnan(audio::to_f32(nan)));
  EXPECT_EQ(audio::to_i32(nan), 0);
  EXPECT_EQ(audio::to_i16(nan), 0);
  EXPECT_EQ(audio::to_u16(nan), 32768);
}

TEST(MapChannels, Table) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint8_t from;
    std::uint16_t to;
    std::vector<float> out;
  };
  // Stereo to mono averages: (0.2 + 0.4) / 2 = 0.3, and -1 with 1 cancels to 0. Mono is repeated
  // into stereo, whereas further channels stay silent or are dropped. A channel count of zero is
  // read as one, which keeps the frame arithmetic from dividing by zero.
  const Case cases[] = {
      {"stereo to mono is the mean", {0.2f, 0.4f, -1.0f, 1.0f}, 2, 1, {0.3f, 0.0f}},
      {"mono to stereo repeats", {0.25f, -0.5f}, 1, 2, {0.25f, 0.25f, -0.5f, -0.5f}},
      {"stereo to six fills zeros", {0.1f, 0.2f}, 2, 6, {0.1f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {"six to stereo keeps the first two", {1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},
      {"same layout is a copy", {0.1f, 0.2f}, 2, 2, {0.1f, 0.2f}},
      {"trailing partial frame dropped", {0.1f, 0.2f, 0.3f}, 2, 2, {0.1f, 0.2f}},
      {"zero source channels count as one", {0.5f}, 0, 2, {0.5f, 0.5f}},
      {"zero target channels count as one", {0.5f, 0.5f}, 2, 0, {0.5f}},
      {"empty", {}, 2, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mean is computed in floating point, so values are compared within a few units in the
    // last place.
    EXPECT_THAT(audio::map_channels(c.in, c.from, c.to), testing::Pointwise(testing::FloatEq(), c.out));
  }
}

TEST(SampleQueue, KeepsOrderAcrossTheWrapAndRefusesOverflow) {
  audio::SampleQueue q;
  // Sets the capacity to four samples, which the queue does not exceed afterwards.
  q.reserve(4);
  const float a[] = {1, 2, 3};
  EXPECT_EQ(q.push(a), 3u);
  float out[2];
  EXPECT_EQ(q.pop_into(std::span<float>(out), [](float s) { return s; }), 2u);
  EXPECT_THAT(out, testing::ElementsAre(1, 2));
  const float b[] = {4, 5, 6, 7};
  // After popping 1 and 2 the queue holds 3, so three places are free. 4, 5 and 6 go in, past the
  // end of the storage, and 7 is refused. The return value tells the caller how much to offer
  // again.
  EXPECT_EQ(q.push(b), 3u);  // one sample did not fit
  float rest[6] = {};
  // Six samples are asked for and four are there: pop_into returns what it had and does not wait.
  EXPECT_EQ(q.pop_into(std::span<float>(rest), [](float s) { return s; }), 4u);
  EXPECT_THAT(std::span<float>(rest, 4), testing::ElementsAre(3, 4, 5, 6));
}

// fill is what the device callback runs: it takes samples from the ring, writes silence for what
// is missing, and notes in the ring how much was played and whether it ran short.
TEST(OutputCallback, FillsSilenceCountsFramesAndStarvesOnlyAfterTheStart) {
  audio::Ring ring;
  ring.queue.reserve(16);
  std::uint16_t out[4];

  // Before the first push an empty ring is not starvation.
  audio::fill<std::uint16_t>(ring, out, 2);
  EXPECT_THAT(out, testing::Each(32768));
  EXPECT_FALSE(ring.starving);

  const float samples[] = {0.5f, -0.5f, 0.5f};  // one frame and a half
  ring.queue.push(samples);
  ring.started = true;
  audio::fill<std::uint16_t>(ring, out, 2);
  // The three samples convert to 49152, 16384 and 49152. The fourth place gets 32768, the silence
  // of an unsigned format, not 0, which would be a full negative swing.
  EXPECT_THAT(out, testing::ElementsAre(49152, 16384, 49152, 32768));
  EXPECT_TRUE(ring.starving);
  EXPECT_EQ(ring.played_frames, 1u);  // three samples are one whole frame

  // One whole frame fills the two-sample buffer exactly, so the same callback clears starving and
  // the count goes from 1 to 2.
  ring.queue.push(std::span<const float>(samples, 2));
  std::uint16_t two[2];
  audio::fill<std::uint16_t>(ring, two, 2);
  EXPECT_FALSE(ring.starving);
  EXPECT_EQ(ring.played_frames, 2u);
}

// The watch's decisions at its 100 ms wake-ups.
TEST(WatchState, StallRules) {
  struct Span {
    int from_ms, to_ms;  // starving wake-ups from..to inclusive, 100 ms apart
  };
  struct Case {
    const char* name;
    std::vector<Span> starving;
    // Milliseconds on the test's own clock at which the watch must give up, or empty if it must go
    // on.
    std::optional<int> gives_up_at;
    bool buffering;
  };
  // Starving for 500 ms makes a stall, so the one that begins at 9000 counts at 9500. For the 30 s
  // window, the first stall counts at 1500: a third at 31500 is exactly 30 s later and gives up,
  // one at 31600 is too late.
  const Case cases[] = {
      {"400 ms is neither a stall nor buffering", {{1000, 1400}}, std::nullopt, false},
      {"3.9 s shows buffering and goes on", {{1000, 4900}}, std::nullopt, true},
      {"4.0 s gives up", {{1000, 5000}}, 5000, true},
      {"two stalls go on", {{1000, 1600}, {5000, 5600}}, std::nullopt, true},
      {"three stalls within 30 s give up at the third", {{1000, 1600}, {5000, 5600}, {9000, 9600}}, 9500, true},
      {"a stall exactly 30 s old still counts", {{1000, 1600}, {5000, 5600}, {31000, 31600}}, 31500, true},
      {"a stall more than 30 s old does not", {{1000, 1600}, {5000, 5600}, {31100, 31700}}, std::nullopt, true},
      {"three 400 ms starvations are no stalls", {{1000, 1400}, {2000, 2400}, {3000, 3400}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is handed in as a value, so 40 seconds of watching take no real time and the
    // limits are hit exactly.
    const auto t0 = audio::WatchState::Clock::time_point{};
    audio::WatchState w(t0);
    std::optional<int> gave_up;
    bool buffering = false;
    // Runs past the last span, which ends at 31700, so a late or repeated give-up would be seen
    // too.
    for (int t = 100; t <= 40000; t += 100) {
      const bool starving =
          std::ranges::any_of(c.starving, [&](const Span& s) { return s.from_ms <= t && t <= s.to_ms; });
      const auto step = w.step(t0 + std::chrono::milliseconds(t), starving);
      if (step.give_up) {
        // Giving up is a one-time decision; a second one at a later wake-up would be an error.
        EXPECT_FALSE(gave_up) << "gave up twice";
        gave_up = t;
      }
      // emit is empty when there is nothing to report at this step, and otherwise tells whether
      // playback is buffering.
      buffering = buffering || step.emit.value_or(false);
    }
    EXPECT_EQ(gave_up, c.gives_up_at);
    EXPECT_EQ(buffering, c.buffering);
  }
}

TEST(WatchState, EmitsEvery500MsAndAtEachChange) {
  const auto t0 = audio::WatchState::Clock::time_point{};
  audio::WatchState w(t0);
  std::vector<std::pair<int, bool>> emitted;
  for (int t = 100; t <= 3000; t += 100) {
    // At 1500 the ring has starved for just 300 ms, so the periodic report still says playing. The
    // change at 2100 restarts the 500 ms period, so the next one comes at 2600 and not at 2200,
    // and the one after would be at 3100, past the end.
    const bool starving = t >= 1200 && t <= 2000;
    if (auto e = w.step(t0 + std::chrono::milliseconds(t), starving).emit) emitted.emplace_back(t, *e);
  }
  // Periodic at 500 and 1000; buffering from 1700 (500 ms after the stall
  // began at 1200); back to playing at 2100; periodic after each.
  const std::vector<std::pair<int, bool>> want = {{500, false}, {1000, false}, {1500, false},
                                                  {1700, true}, {2100, false}, {2600, false}};
  EXPECT_EQ(emitted, want);
}

// ---- Device choice ----------------------------------------------------------

TEST(OpenOutput, DeviceOrderAndErrors) {
  const StreamConfig ok{2, 48000, SampleFormat::F32};
  // This device can be built but not started, which must count as a failure just like one that
  // cannot be built.
  FakeDeviceSpec start_fails = dev("default");
  start_fails.start_error = "xrun";
  auto broken = [](std::string name) {
    FakeDeviceSpec d = dev(std::move(name));
    d.build_error = "device busy";
    return d;
  };
  struct Case {
    const char* name;
    std::vector<FakeDeviceSpec> devices;
    std::optional<std::size_t> default_device;
    bool enumeration_fails;
    std::vector<std::string> started;  // empty: nothing opened
    std::string error;
  };
  // The device lists put pulse before pipewire on purpose, so taking them in listed order would
  // fail. A listed device with the default's name is skipped. When the list cannot be read or
  // nothing else opens, the error of the default device is what the caller sees.
  const Case cases[] = {
      {"the default device when it opens", {dev("default", ok), dev("pipewire", ok)}, 0, false, {"default"}, ""},
      {"pipewire before pulse",
       {broken("default"), dev("hw:0", ok), dev("pulse", ok), dev("pipewire", ok)},
       0,
       false,
       {"pipewire"},
       ""},
      {"pulse when pipewire fails",
       {broken("default"), dev("hw:0", ok), dev("pulse", ok), broken("pipewire")},
       0,
       false,
       {"pulse"},
       ""},
      {"others in enumeration order",
       {broken("default"), broken("hw:0"), dev("hw:1", ok), dev("hw:2", ok)},
       0,
       false,
       {"hw:1"},
       ""},
      {"the default's name is not tried again",
       {broken("default"), broken("default")},
       0,
       false,
       {},
       "audio output: device busy"},
      {"8-bit default refused, next device used",
       {dev("default", StreamConfig{2, 48000, SampleFormat::U8}), dev("hw:0", ok)},
       0,
       false,
       {"hw:0"},
       ""},
      {"8-bit alone",
       {dev("default", StreamConfig{2, 48000, SampleFormat::U8})},
       0,
       false,
       {},
       "audio output format u8 is not supported"},
      {"no default device, enumerated one used", {dev("hw:0", ok)}, std::nullopt, false, {"hw:0"}, ""},
      {"no devices at all", {}, std::nullopt, false, {}, "No audio output device."},
      {"enumeration fails", {broken("default")}, 0, true, {}, "audio output: device busy"},
      {"unreadable default configuration",
       {dev("default", std::unexpected(std::string("no config")))},
       0,
       false,
       {},
       "audio output: no config"},
      {"start fails", {start_fails}, 0, false, {}, "audio output: xrun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(c.devices, c.default_device,
                  c.enumeration_fails ? std::optional<std::string>("no hints") : std::nullopt);
    auto opened = audio::open_output(host, std::make_shared<audio::Ring>());
    // Checked on failure as well: a run that opened nothing must not leave a started stream
    // behind.
    EXPECT_EQ(host.started(), c.started);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->device, c.started.front());
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
    }
  }
}

// The two lines are matched exactly, so the default device's own failure is not logged. The device
// passed over appears at DEBUG, and the one finally chosen at INFO.
TEST(OpenOutput, LogsTheFallbackChoice) {
  captured().take();
  FakeDeviceSpec bad = dev("default");
  bad.build_error = "busy";
  FakeDeviceSpec pw = dev("pipewire");
  pw.build_error = "gone";
  FakeHost host({bad, pw, dev("pulse")}, 0);
  ASSERT_TRUE(audio::open_output(host, std::make_shared<audio::Ring>()));
  EXPECT_THAT(
      captured().take(),
      testing::ElementsAre("DEBUG app_lib::preview_listen::audio preview audio output pipewire: audio output: gone",
                           "INFO app_lib::preview_listen::audio preview audio output: pulse"));
}

TEST(OpenDevice, Takes48kHzFromAMatchingRange) {
  struct Case {
    const char* name;
    StreamConfig def;
    std::vector<ConfigRange> ranges;
    std::uint32_t rate;
  };
  // Decoded audio is 48 kHz, so a device that can take that rate needs no resampling. A range is
  // used when its format and channel count equal the default's and it includes 48000, both ends
  // counted. Otherwise the default's 44100 stays.
  const Case cases[] = {
      {"matching range", {2, 44100, SampleFormat::I16}, {{2, 8000, 96000, SampleFormat::I16}}, 48000},
      {"range of another format", {2, 44100, SampleFormat::I16}, {{2, 8000, 96000, SampleFormat::F32}}, 44100},
      {"range of another channel count", {2, 44100, SampleFormat::I16}, {{1, 8000, 96000, SampleFormat::I16}}, 44100},
      {"range without 48 kHz", {2, 44100, SampleFormat::I16}, {{2, 8000, 44100, SampleFormat::I16}}, 44100},
      {"range starting at 48 kHz", {2, 44100, SampleFormat::I16}, {{2, 48000, 48000, SampleFormat::I16}}, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host({dev("default", c.def, c.ranges)}, 0);
    auto opened = audio::open_output(host, std::make_shared<audio::Ring>());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->rate, c.rate);
    // The rate alone may differ from the device's default; channels and format are taken over as
    // they are.
    EXPECT_EQ(host.stream_config(), (StreamConfig{c.def.channels, c.rate, c.def.format}));
  }
}

TEST(OutputErrors, AreLoggedAndPlaybackGoesOn) {
  captured().take();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  auto ring = std::make_shared<audio::Ring>();
  auto opened = audio::open_output(host, ring);
  ASSERT_TRUE(opened);
  // The error comes through the stream's error callback while the stream is open. It is logged as
  // a warning, and the pull after it must still be served.
  host.raise_error("underrun on the wire");
  EXPECT_TRUE(host.pull(10));
  EXPECT_THAT(captured().take(),
              testing::Contains("WARN app_lib::preview_listen::audio preview output: underrun on the wire"));
}

// ---- Whole runs -------------------------------------------------------------

TEST(Play, EndsAfterTheQueueIsPlayedWithTheDevicesMilliseconds) {
  const Tone& tone = stereo3();
  // Same rate, layout and format as the decoded audio, so no conversion takes place and the output
  // can be compared for exact equality.
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  Peer peer(tone.webm, true);
  PlayRun run;
  run.start(host, peer, 3000);
  const Played played = run.pull_to_end(host);
  ASSERT_EQ(played.kind, Played::Kind::Ended) << played.text;
  const auto out = audible(host.played(), 2);
  // Everything decoded reached the device, unchanged, and ms counts it.
  EXPECT_EQ(out, audible(tone.decoded, 2));
  // Size / 2 is the number of stereo frames, so 144000 frames would give 3000 ms. The position
  // comes from frames the device has taken, not from what was decoded or how much time went by.
  EXPECT_EQ(played.ms, tone.decoded.size() / 2 * 1000 / 48000);
  EXPECT_NEAR(frequency(out, 2, 0, 48000), 440, 4.4);
  EXPECT_NEAR(frequency(out, 2, 1, 48000), 660, 6.6);
  // The last report is the final one, not buffering.
  std::lock_guard lock(run.mutex);
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), std::make_pair(played.ms, false));
}

TEST(Play, MapsTheStreamToTheDeviceLayout) {
  struct Case {
    const char* name;
    // A function and not a Tone, so a tone is made when its row is reached and the table itself
    // costs nothing.
    const Tone& (*tone)();
    std::uint16_t device_channels;
    SampleFormat format;
  };
  const Case cases[] = {
      {"stereo on mono", stereo3, 1, SampleFormat::F32},
      {"mono on stereo", mono2, 2, SampleFormat::F32},
      {"stereo on six channels", stereo3, 6, SampleFormat::F32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tone& tone = c.tone();
    FakeHost host = one_device({c.device_channels, 48000, c.format});
    Peer peer(tone.webm, true);
    PlayRun run;
    // There are 48 frames in a millisecond at 48 kHz, so frames divided by 48 is the length in
    // milliseconds.
    run.start(host, peer, tone.decoded.size() / tone.channels / 48);
    const Played played = run.pull_to_end(host);
    ASSERT_EQ(played.kind, Played::Kind::Ended) << played.text;
    // The reference goes through map_channels, whose results the table test above pins down. This
    // test is about play applying it to the whole stream.
    const auto want =
        audible(audio::map_channels(tone.decoded, static_cast<std::uint8_t>(tone.channels), c.device_channels),
                c.device_channels);
    EXPECT_EQ(audible(host.played(), c.device_channels), want);
    if (c.device_channels == 6) {
      // Looks at the unfiltered output, silence included: channels 3 to 6 must be zero in each
      // frame, not just in the audible ones.
      const auto p = host.played();
      for (std::size_t i = 0; i < p.size(); i += 6)
        ASSERT_THAT(std::vector<double>(p.begin() + i + 2, p.begin() + i + 6), testing::Each(0.0));
    }
  }
}

TEST(Play, ResamplesFor44100AndLeavesTheLastPartialChunk) {
  const Tone& tone = stereo3();
  FakeHost host = one_device({2, 44100, SampleFormat::F32});
  Peer peer(tone.webm, true);
  PlayRun run;
  run.start(host, peer, 3000);
  // The device now runs at 44100, so 441 frames are pulled per pass to keep the pace at 10 ms.
  const Played played = run.pull_to_end(host, 44100);
  ASSERT_EQ(played.kind, Played::Kind::Ended) << played.text;
  EXPECT_EQ(host.stream_config()->rate, 44100u);
  const auto out = audible(host.played(), 2);
  EXPECT_NEAR(frequency(out, 2, 0, 44100), 440, 4.4);
  EXPECT_NEAR(frequency(out, 2, 1, 44100), 660, 6.6);
  // Whole 960-frame chunks only: at most what they make, less the
  // resampler's own delay, never the partial chunk at the end.
  const std::size_t decoded_frames = tone.decoded.size() / 2;
  // The resampler works on 960 input frames at a time, and 960 * 44100 / 48000 = 882 come out. A
  // tone of 144000 frames has 150 such chunks and gives at most 132300 frames. The lower bound
  // allows one chunk for the delay.
  const std::size_t whole_chunks = decoded_frames / 960;
  EXPECT_LE(out.size() / 2, whole_chunks * 882);
  EXPECT_GE(out.size() / 2, whole_chunks * 882 - 882);
  EXPECT_NEAR(static_cast<double>(played.ms), out.size() / 2 * 1000.0 / 44100, 1.0);
}

TEST(Play, StoppedMidwayReturnsAtOnceWithWhatWasPlayed) {
  // Longer than the queue, so the decoder is still running at the stop.
  const Tone& tone = stereo5();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  Peer peer(tone.webm, true);
  PlayRun run;
  run.start(host, peer, 5000);
  // Pulls until one second of sound, 48000 frames, has really been played. Counting pulls instead
  // would include any underruns.
  while (audible(host.played(), 2).size() / 2 < 48000) {
    host.pull(480);
    std::this_thread::sleep_for(1ms);
  }
  run.stop = true;
  const Played played = run.wait();  // no more pulls: the queue is not drained
  EXPECT_EQ(played.kind, Played::Kind::Stopped);
  EXPECT_NEAR(static_cast<double>(played.ms), audible(host.played(), 2).size() / 2 * 1000.0 / 48000, 1.0);
  // About one second was played out of five, so a value under two shows that the rest of the queue
  // was dropped and not played out.
  EXPECT_LT(played.ms, 2000u);
}

TEST(Play, StreamEndingEarlyIsDroppedWithTheDecodersText) {
  const Tone& tone = stereo3();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  // Cutting at the second cluster leaves the header and the first cluster, about one second of
  // audio, and the connection then closes. The cut falls between elements, so the length announced
  // to play is what gives the early end away.
  Peer peer(Bytes(tone.webm.begin(), tone.webm.begin() + static_cast<std::ptrdiff_t>(cluster_offset(tone.webm, 1))),
            true);
  PlayRun run;
  run.start(host, peer, 3000);
  const Played played = run.pull_to_end(host);
  EXPECT_EQ(played.kind, Played::Kind::Dropped);
  EXPECT_EQ(played.text, "stream ended early");
  // What had arrived was still played.
  EXPECT_NEAR(static_cast<double>(played.ms), 1000, 30);
}

// The same cut as in the test before, but the connection stays open. There is no end of stream to
// notice, so the watch has to end the run once the device has starved for too long.
TEST(Play, SilentPeerIsGivenUpOnceTheRingStarves) {
  const Tone& tone = stereo3();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  Peer peer(Bytes(tone.webm.begin(), tone.webm.begin() + static_cast<std::ptrdiff_t>(cluster_offset(tone.webm, 1))),
            false);
  PlayRun run;
  run.start(host, peer, 3000);
  const Played played = run.pull_to_end(host);
  EXPECT_EQ(played.kind, Played::Kind::Dropped);
  EXPECT_EQ(played.text, audio::kGaveUp);
  EXPECT_NEAR(static_cast<double>(played.ms), 1000, 30);
  // Buffering has to be reported before the run is given up, so a listener sees a reason for the
  // silence.
  EXPECT_TRUE(run.saw_buffering());
}

TEST(Play, StopWhilePeerIsSilentDoesNotWaitForTheReadTimeout) {
  const Tone& tone = stereo3();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  // The header only: the decoder then waits in a read, nothing ever plays.
  Peer peer(Bytes(tone.webm.begin(), tone.webm.begin() + static_cast<std::ptrdiff_t>(cluster_offset(tone.webm, 0))),
            false);
  PlayRun run;
  run.start(host, peer, 3000);  // the Part's 30 s read time-out
  // The device must already be running, so that the stop meets play while it waits for data and
  // not before it has begun.
  ASSERT_TRUE(host.wait_running(10s));
  run.stop = true;
  // The guard is shorter than the 30 s read time-out. A play that waited for the read to end by
  // itself would fail here.
  const Played played = run.wait(15s);
  EXPECT_EQ(played.kind, Played::Kind::Stopped);
  EXPECT_EQ(played.ms, 0u);
}

TEST(Play, SilentPeerBeforeAnyAudioEndsAtTheReadTimeout) {
  const Tone& tone = stereo3();
  FakeHost host = one_device({2, 48000, SampleFormat::F32});
  Peer peer(Bytes(tone.webm.begin(), tone.webm.begin() + static_cast<std::ptrdiff_t>(cluster_offset(tone.webm, 0))),
            false);
  PlayRun run;
  audio::Limits limits;
  // Shortened from the default so the test ends quickly. No audio has reached the ring, so it does
  // not count as starving, and the read time-out is what ends the run.
  limits.read_timeout = 300ms;
  run.start(host, peer, 3000, limits);
  const Played played = run.wait();
  EXPECT_EQ(played.kind, Played::Kind::Dropped);
  EXPECT_EQ(played.text, "webm: read timed out");
}

TEST(Play, DeviceThatStopsCallingBackCannotHoldPlay) {
  struct Case {
    const char* name;
    const Tone& (*tone)();
    // Chooses between a device that works for a while and then freezes and one that does not take
    // a single frame.
    bool paced_then_stalled;  // else: never called back at all
  };
  // The five-second tone is longer than the queue, so the decoder is stuck waiting for room when
  // the device freezes. The two-second one is meant to be queued whole, so play is waiting for the
  // queue to drain instead. Both waits need the device limit.
  const Case cases[] = {
      {"stalls mid-stream under back-pressure", stereo5, true},
      {"never calls back while the queue drains", mono2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tone& tone = c.tone();
    FakeHost host = one_device({2, 48000, SampleFormat::F32});
    Peer peer(tone.webm, true);
    PlayRun run;
    audio::Limits limits;
    limits.device_stall = 300ms;
    run.start(host, peer, 3000, limits);
    if (c.paced_then_stalled) {
      ASSERT_TRUE(host.wait_running(10s));
      host.pace(480);
      // Some sound must have been played before the freeze, or this row would test the same thing
      // as the other.
      ASSERT_TRUE(qm_test::eventually([&] { return !audible(host.played(), 2).empty(); }, 10s));
      host.stall(true);
    }
    const Played played = run.wait();
    EXPECT_EQ(played.kind, Played::Kind::Error);
    EXPECT_EQ(played.text, audio::kDeviceStalled);
    // The position must still be the device's own count, also when that count is zero.
    EXPECT_NEAR(static_cast<double>(played.ms), audible(host.played(), 2).size() / 2 * 1000.0 / 48000, 1.0);
  }
}

TEST(Play, OutputThatCannotOpenIsAnError) {
  FakeHost none({}, std::nullopt);
  Peer peer(stereo3().webm, true);
  PlayRun run;
  run.start(none, peer, 3000);
  const Played played = run.wait();
  // Compares the whole result: no time played, and the text from open_output passed on without
  // change.
  EXPECT_EQ(played, (Played{Played::Kind::Error, 0, "No audio output device."}));
}

TEST(Play, PacedDeviceWithU16SamplesPlaysTheToneToItsEnd) {
  const Tone& tone = mono2();
  FakeHost host = one_device({2, 48000, SampleFormat::U16});
  Peer peer(tone.webm, true);
  PlayRun run;
  run.start(host, peer, 2000);
  ASSERT_TRUE(host.wait_running(10s));
  // From here the fake device calls back on its own, 960 frames or 20 ms at a time, and the test
  // does not pull.
  host.pace(960);
  const Played played = run.wait();
  ASSERT_EQ(played.kind, Played::Kind::Ended) << played.text;
  // Silence is 32768 on this device; the tone's samples are the converted
  // decoded ones, left equal to right.
  const auto p = host.played();
  std::vector<std::uint16_t> heard;
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    // The mono tone goes to a stereo device, so both samples of each frame must be the same.
    ASSERT_EQ(p[i], p[i + 1]);
    // audible() looks for zeros and would not recognise silence here, so the midpoint is filtered
    // out by hand. Quiet samples of the tone can convert to 32768 too, so the reference below
    // leaves them out as well.
    if (p[i] != 32768) heard.push_back(static_cast<std::uint16_t>(p[i]));
  }
  std::vector<std::uint16_t> want;
  for (float s : tone.decoded)
    if (audio::to_u16(s) != 32768) want.push_back(audio::to_u16(s));
  EXPECT_EQ(heard, want);
}

}  // namespace
