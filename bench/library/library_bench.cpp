// Album linking benchmark pieces; run.sh times the link as a whole process
// against `cp -al` on the same album.
//   library_bench make ALBUM FILES   writes an album of FILES tracks
//   library_bench link ALBUM ROOT    links ALBUM into the library at ROOT once
//                                    (walk, staging, links, publish); prints
//                                    the new album folder
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "library/import_link.hpp"

namespace {

namespace fs = std::filesystem;

// FILES tracks in discs of 100, plus an empty file per disc.
int make_album(const fs::path& album, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path disc = album / fmt::format("Disc {:03}", i / 100);
    if (i % 100 == 0) {
      fs::create_directories(disc);
      std::ofstream(disc / "empty.txt");
    }
    std::ofstream(disc / fmt::format("{:05} Track.flac", i)) << "fLaC" << i;
  }
  return 0;
}

int link_album(const fs::path& album, const fs::path& root) {
  auto linked = library::import_link::link_into_library(album, root);
  if (!linked) {
    std::fprintf(stderr, "link failed: %s\n", linked.error().c_str());
    return 1;
  }
  std::printf("%s\n", linked->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) return make_album(argv[2], std::max(1, std::atoi(argv[3])));
  if (argc == 4 && std::strcmp(argv[1], "link") == 0) return link_album(argv[2], argv[3]);
  std::fprintf(stderr, "usage: library_bench make ALBUM FILES | link ALBUM ROOT\n");
  return 2;
}
