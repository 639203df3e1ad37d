// preview_audio_bench callback FORMAT PERIOD_FRAMES CHANNELS ROUNDS
//   one output callback per round over a full ring, its time in ns a line
//   (FORMAT f32 or i16)
// preview_audio_bench resample IN.f32 OUT.f32
//   48 kHz stereo raw floats to 44.1 kHz the way playback does it: 960-frame
//   chunks, no drain
// preview_audio_bench snr OURS.f32 REFERENCE.f32
//   signal-to-noise ratio of ours against the reference in dB, edges left out
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "preview/codec.hpp"
#include "previews/audio/playback.hpp"

namespace {

namespace audio = preview_listen::audio;
using Clock = std::chrono::steady_clock;

// Whole files in one read and one write: the timed run is the resampling,
// not the benchmark's own I/O.
std::vector<float> read_floats(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<float> out(size / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  if (!in) out.clear();
  return out;
}

template <class T>
int callback(std::size_t period, std::uint16_t channels, int rounds) {
  audio::Ring ring;
  const std::size_t samples = period * channels;
  ring.queue.reserve(samples);
  std::vector<float> block(samples);
  for (std::size_t i = 0; i < samples; ++i) block[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
  std::vector<T> out(samples);
  ring.started = true;
  for (int r = 0; r < rounds; ++r) {
    ring.queue.push(block);
    const auto t0 = Clock::now();
    audio::fill<T>(ring, std::span<T>(out), channels);
    const auto t1 = Clock::now();
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  return 0;
}

int resample(const char* in_path, const char* out_path) {
  const auto in = read_floats(in_path);
  if (in.empty()) {
    std::fprintf(stderr, "cannot read %s\n", in_path);
    return 1;
  }
  auto r = preview::codec::Resampler::create(48000, 44100, 960, 2, 2);
  if (!r) {
    std::fprintf(stderr, "resampler: %s\n", r.error().c_str());
    return 1;
  }
  std::vector<float> left(960), right(960), out;
  const std::size_t frames = in.size() / 2;
  out.reserve(in.size() * 44100 / 48000 + 2 * 960);
  for (std::size_t f = 0; f + 960 <= frames; f += 960) {
    for (std::size_t i = 0; i < 960; ++i) {
      left[i] = in[(f + i) * 2];
      right[i] = in[(f + i) * 2 + 1];
    }
    const std::span<const float> chunk[2] = {left, right};
    auto o = r->process(chunk);
    if (!o) return 1;
    for (std::size_t i = 0; i < std::min((*o)[0].size(), (*o)[1].size()); ++i) {
      out.push_back((*o)[0][i]);
      out.push_back((*o)[1][i]);
    }
  }
  std::ofstream(out_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return 0;
}

int snr(const char* ours_path, const char* ref_path) {
  const auto ours = read_floats(ours_path);
  const auto ref = read_floats(ref_path);
  const std::size_t n = std::min(ours.size(), ref.size());
  const std::size_t edge = 44100 * 2;  // a second at each end
  if (n < 3 * edge) return 1;
  double signal = 0, noise = 0;
  for (std::size_t i = edge; i < n - edge; ++i) {
    signal += double(ref[i]) * ref[i];
    noise += (double(ours[i]) - ref[i]) * (double(ours[i]) - ref[i]);
  }
  std::printf("%.1f\n", noise == 0 ? 999.0 : 10 * std::log10(signal / noise));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "callback" && argc == 6) {
    const std::size_t period = std::strtoul(argv[3], nullptr, 10);
    const auto channels = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 10));
    const int rounds = std::atoi(argv[5]);
    if (std::strcmp(argv[2], "f32") == 0) return callback<float>(period, channels, rounds);
    if (std::strcmp(argv[2], "i16") == 0) return callback<std::int16_t>(period, channels, rounds);
  }
  if (mode == "resample" && argc == 4) return resample(argv[2], argv[3]);
  if (mode == "snr" && argc == 4) return snr(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see the head of audio_bench.cpp\n");
  return 2;
}
