// The uplink test's two halves for run.sh:
//   uplink_bench serve BYTES_PER_SECOND   a throttled discard server on
//                                         127.0.0.1; prints its port, serves
//                                         until stopped
//   uplink_bench measure URL              one measurement; prints kbit/s
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "previews/uplink.hpp"
#include "testing/discard_server.hpp"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "serve" && argc == 3) {
    qm_test::DiscardServer server(std::strtoull(argv[2], nullptr, 10));
    fmt::print("{}\n", server.port());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (what == "measure" && argc == 3) {
    auto kbits = preview_uplink::measure(argv[2]);
    if (!kbits) {
      fmt::print(stderr, "{}\n", kbits.error());
      return 1;
    }
    fmt::print("{}\n", *kbits);
    return 0;
  }
  fmt::print(stderr, "usage: uplink_bench serve BYTES_PER_SECOND | measure URL\n");
  return 2;
}
