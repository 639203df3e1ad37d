// Audio fixtures for the codec, WebM and paced tests, made at test time with
// the outside tools (sox, lame, flac, ffmpeg) in a temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm_test {

namespace fs = std::filesystem;

// Runs a program with an argument vector; stdin/stdout optionally from/to
// files, stderr into `err` when given. Returns the exit status (-1 on failure).
inline int run(const std::vector<std::string>& argv, const std::optional<fs::path>& in = std::nullopt,
               const std::optional<fs::path>& out = std::nullopt, std::string* err = nullptr) {
  int errpipe[2] = {-1, -1};
  if (err && ::pipe(errpipe) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (in) {
      int fd = ::open(in->c_str(), O_RDONLY);
      if (fd < 0) _exit(127);
      ::dup2(fd, 0);
    } else {
      int fd = ::open("/dev/null", O_RDONLY);
      ::dup2(fd, 0);
    }
    if (out) {
      int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      ::dup2(fd, 1);
    }
    if (err) {
      ::dup2(errpipe[1], 2);
      ::close(errpipe[0]);
    } else {
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (err) {
    ::close(errpipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errpipe[0], buf, sizeof buf)) > 0) err->append(buf, static_cast<std::size_t>(n));
    ::close(errpipe[0]);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-preview-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

// Deterministic 16-bit sample value of channel c at frame i.
inline std::int16_t pattern(std::size_t i, std::size_t c) {
  double v = 0.4 * std::sin(0.0577 * static_cast<double>(i) * static_cast<double>(c + 1)) +
             0.1 * std::sin(0.311 * static_cast<double>(i));
  return static_cast<std::int16_t>(std::lround(v * 32767.0));
}

// Raw little-endian 16-bit PCM of `frames` frames; `value` picks each sample.
template <typename F>
inline fs::path write_raw(const fs::path& p, std::size_t frames, std::size_t channels, F value) {
  std::vector<std::uint8_t> data;
  data.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c) {
      auto v = static_cast<std::uint16_t>(value(i, c));
      data.push_back(static_cast<std::uint8_t>(v & 0xFF));
      data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  write_file(p, data);
  return p;
}

// FLAC from raw PCM; with unknown_length the encoder reads stdin and writes
// stdout, so it cannot record the total sample count.
inline bool raw_to_flac(const fs::path& raw, const fs::path& flac, unsigned rate, unsigned channels,
                        bool unknown_length = false) {
  std::vector<std::string> args = {"flac",
                                   "-s",
                                   "-f",
                                   "--force-raw-format",
                                   "--endian=little",
                                   "--sign=signed",
                                   "--bps=16",
                                   "--channels=" + std::to_string(channels),
                                   "--sample-rate=" + std::to_string(rate)};
  if (unknown_length) {
    args.push_back("-c");
    args.push_back("-");
    return run(args, raw, flac) == 0;
  }
  args.push_back("-o");
  args.push_back(flac.string());
  args.push_back(raw.string());
  return run(args) == 0;
}

// A 16-bit WAV sine made by sox.
inline bool sox_sine(const fs::path& wav, unsigned rate, unsigned channels, double seconds, double freq = 440) {
  return run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav.string(),
              "synth", std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"}) == 0;
}

inline bool lame(const fs::path& wav, const fs::path& mp3, bool info_tag = true) {
  std::vector<std::string> args = {"lame", "-S", "--cbr", "-b", "128"};
  if (!info_tag) args.push_back("-t");
  args.push_back(wav.string());
  args.push_back(mp3.string());
  return run(args) == 0;
}

// Overwrites `len` bytes in the middle of a file with a fixed junk pattern.
inline void corrupt_middle(const fs::path& p, std::size_t len) {
  auto data = read_file(p);
  std::size_t at = data.size() / 2;
  for (std::size_t i = 0; i < len && at + i < data.size(); ++i)
    data[at + i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
  write_file(p, data);
}

}  // namespace qm_test
