// update_bench serve FILE CERT KEY          HTTPS on 127.0.0.1 (a free port) serving FILE at
//                                           /downloads/app.AppImage; prints the port, runs until killed
// update_bench fetch PORT CA OUT SHA SIZE   one download_partial of the update into OUT through
//                                           "localhost" on PORT; prints "seconds peak_rss_kib"
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/test_support.hpp"
#include "update/download.hpp"

namespace {

// Blocks in the accept loop at the end, so the locals that the handler captures by reference
// outlive every request. The size is taken once, before serving.
int serve(const char* file, const char* cert, const char* key) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  httplib::SSLServer server(cert, key);
  server.Get("/downloads/app.AppImage", [&](const httplib::Request&, httplib::Response& res) {
    // With the length declared up front, httplib calls the provider repeatedly, passing the
    // current offset and the bytes left. A 150000-byte file goes out in reads of at most 65536,
    // 65536 and 18928 bytes.
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // One buffer per server thread, so parallel responses never
                               // overwrite each other's data.
                               static thread_local std::string buf(1 << 16, '\0');
                               // pread leaves the shared descriptor's file position alone, so
                               // concurrent requests can use the same fd.
                               const ssize_t n =
                                   ::pread(fd, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
                               // Zero here means the file has become shorter than the declared
                               // length; returning false aborts the response.
                               if (n <= 0) return false;
                               return sink.write(buf.data(), static_cast<std::size_t>(n));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  // A piped stdout is block-buffered and the next call blocks, so without the flush a waiting
  // script would not see the port.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

int fetch(const char* port, const char* ca, const char* out, const char* sha, const char* size_text) {
  desktop_update::Settings s{"localhost", "", "", ca, {std::string("localhost:443:127.0.0.1:") + port}};
  auto client = desktop_update::download_client(s);
  desktop_update::AppImageReplaceJob job;
  shell::AppHandle app(std::make_shared<qm_test::PathsOnlyHost>());
  // Started after the client and job are set up, so only the download call is timed.
  const auto start = std::chrono::steady_clock::now();
  auto n = desktop_update::download::download_partial(app, job, *client, "https://localhost/downloads/app.AppImage",
                                                      out, sha, std::strtoull(size_text, nullptr, 10));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().message.c_str());
    return 1;
  }
  // The peak covers the whole process, setup included; Linux reports it in KiB.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", secs, ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
  if (mode == "fetch" && argc == 7) return fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fputs("usage: update_bench serve FILE CERT KEY | fetch PORT CA OUT SHA SIZE\n", stderr);
  return 2;
}
