// archive_bench save URL OUT FORMAT KEY   one archive save (tar or zip) of the
//                                         gateway tar stream at URL into OUT,
//                                         deciphering with KEY; prints
//                                         "seconds peak_rss_kib files"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "library/archive_save.hpp"
#include "testing/test_support.hpp"

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "save") != 0) {
    std::fprintf(stderr, "usage: archive_bench save URL OUT FORMAT KEY\n");
    return 2;
  }
  archive_save::ArchiveSaveState state;
  shell::AppHandle app(std::make_shared<qm_test::PathsOnlyHost>());
  auto target = archive_save::open_at(state, argv[3]);
  if (!target) {
    std::fprintf(stderr, "reserve failed: %s\n", target.error().text().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r =
      archive_save::archive_save_download(app, state, {target->id, argv[2], "Album", std::string(argv[5]), argv[4]});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "archive save failed: %s\n", r.error().text().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", seconds, ru.ru_maxrss);
  return 0;
}
