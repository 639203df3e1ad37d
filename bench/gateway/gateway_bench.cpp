// gateway_bench encode MIB   the JSON form of a gateway_http_post answer of MIB
//                            MiB (the body as a list of byte numbers), as the
//                            command table sends it; prints "seconds peak_rss_kib length"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "library/gateway.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "encode") != 0) {
    std::fprintf(stderr, "usage: gateway_bench encode MIB\n");
    return 2;
  }
  gateway::GatewayHttpPostResult r{200, "application/octet-stream", std::string(std::stoul(argv[2]) << 20, '\0')};
  std::mt19937 rng(1);
  for (auto& c : r.body) c = static_cast<char>(rng());
  const auto t0 = std::chrono::steady_clock::now();
  const shell::Json j = r;
  const std::string text = j.dump();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld %zu\n", seconds, ru.ru_maxrss, text.size());
  return 0;
}
