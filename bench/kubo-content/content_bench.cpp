// One operation of the node's content commands, timed from inside; run.sh
// measures the process's peak memory around it and runs the reference tools
// (the forwarded post it runs through qm-invoke, answer and all).
//   content_bench car GATEWAY_URL CID API_BASE   gateway CAR import, pinned
//   content_bench move FROM TO                   repository move (rename or copy)
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>

#include "library/library.hpp"
#include "nodes/kubo/car_import.hpp"

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  std::string outcome;
  bool ok = false;
  if (argc == 5 && std::strcmp(argv[1], "car") == 0) {
    auto r = kubo::api::kubo_import_gateway_car(argv[2], argv[3], "bench", argv[4]);
    ok = r.has_value();
    outcome = r ? fmt::format("{} bytes", r->bytes) : r.error().text();
  } else if (argc == 4 && std::strcmp(argv[1], "move") == 0) {
    auto r = library::relocate_dir(argv[2], argv[3]);
    ok = r.has_value();
    outcome = r ? "moved" : r.error();
  } else {
    fmt::print(stderr, "usage: content_bench car URL CID API | move FROM TO\n");
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:.3f} {}\n", ms, outcome);
  return ok ? 0 : 1;
}
