// Real folders, real audio made by sox/lame at test time, and loopback TCP
// helpers for the host, listing and protocol tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// run hands this to posix_spawnp, which takes the child's environment as an argument, so sox and
// lame start with the test's own.
extern char** environ;

namespace fixtures {

namespace fs = std::filesystem;

// Owns one folder for its lifetime. Copy construction is deleted because two owners would each
// remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-phost-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so path_ can be set only after it succeeds.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem_error, which must not leave a
    // destructor; a folder that can't be removed just stays.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Runs a program with an argument vector (no shell); returns its exit status.
inline int run(const std::vector<std::string>& args) {
  // These pointers borrow from args, which outlives the spawn. The list needs the closing null,
  // and args must hold at least the program name.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // pid is set only when the spawn succeeds, so waitpid must not be reached after a failure.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the new size is on disk before the
  // caller goes on. Existing content is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A sine tone as FLAC (sox) or MP3 (sox to WAV, then lame), by extension.
inline void make_tone(const fs::path& out, double seconds, int rate = 44100, int channels = 2, double freq = 440.0) {
  fs::create_directories(out.parent_path());
  const std::string synth = std::to_string(seconds);
  const std::string ext = out.extension().string();
  // Any other spelling or extension takes the MP3 path below.
  if (ext == ".flac" || ext == ".FLAC" || ext == ".Flac") {
    if (run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", out.string(), "synth",
             synth, "sine", std::to_string(freq), "vol", "0.5"}) != 0)
      throw std::runtime_error("sox failed for " + out.string());
    return;
  }
  const fs::path wav = out.string() + ".tmp.wav";
  if (run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav.string(), "synth",
           synth, "sine", std::to_string(freq), "vol", "0.5"}) != 0)
    throw std::runtime_error("sox failed for " + wav.string());
  const int rc = run({"lame", "--quiet", "-b", "128", wav.string(), out.string()});
  // Removed before rc is checked, so a failed lame leaves no stray WAV beside the output: "b.mp3"
  // goes through "b.mp3.tmp.wav".
  fs::remove(wav);
  if (rc != 0) throw std::runtime_error("lame failed for " + out.string());
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("listen");
  // Binding to port 0 lets the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

inline void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the host may already have closed; callers check what they read
    off += static_cast<std::size_t>(n);
  }
}

// Everything the other side sends until it closes.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and negative an error; either way the bytes read so far are
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace fixtures
