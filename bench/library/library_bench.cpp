// Links a generated album into a library with the program's linker and with
// `cp -al`, alternately, and prints best and median times and their ratio.
//   library_bench WORK_DIR RUNS FILES
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/import_link.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// FILES tracks in discs of 100, plus a cover and an empty file per disc.
void make_album(const fs::path& album, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path disc = album / fmt::format("Disc {:03}", i / 100);
    if (i % 100 == 0) {
      fs::create_directories(disc);
      std::ofstream(disc / "empty.txt");
    }
    std::ofstream(disc / fmt::format("{:05} Track.flac", i)) << "fLaC" << i;
  }
}

bool run_cp(const fs::path& from, const fs::path& to) {
  std::string a = from.string(), b = to.string();
  char cp[] = "cp", al[] = "-al";
  char* argv[] = {cp, al, a.data(), b.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Stats {
  double best, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: library_bench WORK_DIR RUNS FILES\n");
    return 2;
  }
  fs::path work = argv[1];
  int runs = std::max(1, std::atoi(argv[2]));
  int files = std::max(1, std::atoi(argv[3]));
  fs::path album = work / "music/Album", root = work / "lib", cp_dest = work / "cp/Album";
  make_album(album, files);
  fs::create_directories(root);
  fs::create_directories(cp_dest.parent_path());

  std::vector<double> ours, theirs;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms the caches and is not counted
    auto t0 = Clock::now();
    auto linked = library::import_link::link_into_library(album, root);
    double t_ours = ms_since(t0);
    if (!linked) {
      std::fprintf(stderr, "link failed: %s\n", linked.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (!run_cp(album, cp_dest)) {
      std::fprintf(stderr, "cp -al failed\n");
      return 1;
    }
    double t_cp = ms_since(t0);
    fs::remove_all(*linked);
    fs::remove_all(cp_dest);
    if (r > 0) {
      ours.push_back(t_ours);
      theirs.push_back(t_cp);
    }
  }
  Stats o = stats(ours), c = stats(theirs);
  std::printf("link %d files (%d folders), best of %d (ms)\n", files, (files + 99) / 100, runs);
  std::printf("  ours: walk + staging + links + publish  %9.3f  (median %.3f)\n", o.best, o.median);
  std::printf("  cp -al                                  %9.3f  (median %.3f)\n", c.best, c.median);
  std::printf("  ratio ours / cp -al: %.3f best, %.3f median (goal <= 1.5)\n", o.best / c.best, o.median / c.median);
  return 0;
}
