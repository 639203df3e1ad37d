// download_bench serve FILE            serves FILE to every GET on 127.0.0.1 (sendfile);
//                                      prints the port, runs until killed
// download_bench fetch URL DIR KEY N   one encrypted download of N bytes into DIR;
//                                      prints "seconds peak_rss_kib"
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "library/fs_download_save.hpp"

namespace {

// Plays both ends of a download measurement in separate processes, so the peak memory that fetch
// reports is the client's alone. The serving side gives each accepted connection its own thread,
// which reads one request head, sends the file whatever path was asked for, and closes. The
// fetching side fills in a request, times the single save_url call and prints the figures.
void answer(int c, const char* file) {
  std::string head;
  char buf[4096];
  // The search covers all the bytes gathered so far, so a blank line split across two reads is
  // still found. A peer that closes early ends the answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return;
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
      st.st_size);
  if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  off_t off = 0;
  while (off < st.st_size) {
    // sendfile advances off by what it sent, so after a partial send the next pass asks only for
    // the rest.
    const ssize_t n = sendfile(c, fd, &off, static_cast<std::size_t>(st.st_size - off));
    if (n <= 0) break;
  }
  close(fd);
}

int serve(const char* file) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which lets the system pick a free one; getsockname then reads it back for
  // printing.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return 1;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  // Output to a pipe is fully buffered and the loop below never ends, so without the flush a
  // script would wait forever for the port.
  std::fflush(stdout);
  for (;;) {
    const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Captured by value because c changes on the next pass; file points into argv, which outlives
    // the thread. Closing c here covers each early return in answer.
    std::thread([c, file] {
      answer(c, file);
      close(c);
    }).detach();
  }
}

int fetch(const char* url, const char* dir, const char* key, const char* size) {
  fs_download::FolderDownloadState picked;
  // Records dir as picked in the same state object that save_url is given below.
  fs_download::remember_picked(picked, dir);
  fs_download::SaveUrlRequest req;
  req.dest_dir = dir;
  req.relative_path = "Album/CD1/01 Track.flac";
  req.url = url;
  req.expected_size = std::stoull(size);
  req.decrypt_key = key;
  // The clock covers the save alone, not the setup of the request.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fs_download::save_url(picked, std::nullopt, req);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", fs_download::error_text(r.error()).c_str());
    return 1;
  }
  rusage ru{};
  // On Linux ru_maxrss is in KiB and is the peak of the whole process, not just of the timed span.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", seconds, ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "fetch") == 0) return fetch(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: download_bench serve FILE | fetch URL DIR KEY SIZE\n");
  return 2;
}
