// Prints the joined last 80 lines of one log file as the diagnostics report
// reads it, so a run can be timed and measured against `tail -n 80`.
#include <cstdio>
#include <string>

#include "desktop/diagnostics.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: diagnostics_bench FILE\n", stderr);
    return 2;
  }
  const std::string text = diagnostics::file_tail(argv[1]);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
