// preview_codec_bench decode FILE.webm decodes a preview stream as a listener would
// Prints "<wall seconds> <audio seconds> <cost per audio second>". (Encoding is
// timed through preview-encode, the program a host's stream comes from.)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "preview/codec.hpp"
#include "preview/io.hpp"
#include "preview/listen.hpp"
#include "preview/webm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void report(Clock::time_point start, double audio_s) {
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %.3f %.6f\n", wall, audio_s, audio_s > 0 ? wall / audio_s : 0.0);
}

int decode(const char* path) {
  const auto start = Clock::now();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "decode: %s\n", std::strerror(errno));
    return 1;
  }
  preview::io::FdReader file(fd);
  preview::io::BufReader buf(file);
  std::size_t frames = 0;
  // An hour expected: the stream is never cut, and its end reads as "early".
  auto out = preview::listen::decode_stream(buf, 3'600'000, [&](std::span<const float> s, std::size_t ch) {
    frames += s.size() / ch;
    return false;
  });
  ::close(fd);
  if (out.kind == preview::listen::Outcome::Kind::Failed && out.error != "stream ended early") {
    std::fprintf(stderr, "decode: %s\n", out.error.c_str());
    return 1;
  }
  report(start, static_cast<double>(frames) / 48000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
  std::fprintf(stderr, "usage: preview_codec_bench decode FILE.webm\n");
  return 2;
}
