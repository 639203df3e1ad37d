// The bounded reader (shell::parse_json, the tree of every outside JSON text)
// against simdjson's DOM parser on the same text, alternated pair by pair, for
// each shape at sizes that double. simdjson reads every shape in linear time,
// so a ratio that stays level as the size doubles says ours is linear too; a
// ratio that doubles with the size says quadratic. Prints one line a pair of
// nanoseconds:
//   SHAPE SIZE_KIB OURS SIMDJSON      the first pair of each a warm-up
// usage: json_bench PAIRS [SIZE_KIB...]
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"

namespace {

struct Shape {
  const char* name;
  const char* item;
  bool keyed;  // members of one object, each under a key of its own
};

constexpr Shape kShapes[] = {
    {"array-of-objects", "{}", false},
    {"array-of-arrays", "[]", false},
    {"array-of-numbers", "7", false},
    {"object-of-objects", "{}", true},
    {"object-of-numbers", "1", true},
};

std::string text_of(const Shape& shape, std::size_t bytes) {
  std::string text = shape.keyed ? "{" : "[";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    if (shape.keyed) text += "\"k" + std::to_string(i) + "\":";
    text += shape.item;
  }
  return text + (shape.keyed ? "}" : "]");
}

long long nanos_of(auto&& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench PAIRS [SIZE_KIB...]\n");
    return 2;
  }
  const int pairs = std::atoi(argv[1]);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {256, 512, 1024, 2048, 4096};
  for (const Shape& shape : kShapes) {
    for (const std::size_t kib : sizes) {
      const std::string text = text_of(shape, kib * 1024);
      const simdjson::padded_string padded(text);
      // One parser for the reference, its buffers made once: its figure is
      // reading alone, which grows with the size and nothing else.
      simdjson::dom::parser parser;
      if (parser.allocate(padded.size())) return 1;
      for (int pair = 0; pair <= pairs; ++pair) {
        bool ok = true;
        const long long ours = nanos_of([&] {
          const auto parsed = shell::parse_json(text);
          ok = ok && parsed.has_value();
        });
        const long long theirs = nanos_of([&] {
          simdjson::dom::element doc;
          ok = ok && !parser.parse(padded).get(doc);
        });
        if (!ok) {
          std::fprintf(stderr, "%s %zu KiB: not read\n", shape.name, kib);
          return 1;
        }
        std::printf("%s %zu %lld %lld\n", shape.name, kib, ours, theirs);
      }
    }
  }
  return 0;
}
