// libFuzzer target for the listening side's readers of the node's routing
// answers: provider lines, find-peer lines, the peer list, and the line
// splitter that cuts a streamed body. The first byte picks the reader and
// where the body is cut; the rest is the node's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "previews/dial.hpp"
#include "previews/search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace search = preview_listen::search;
  namespace fwd = preview_listen::forward;
  switch (data[0] % 4) {
    case 0: {
      auto found = search::parse_providers(text, "12D3KooWself");
      std::vector<search::Provider> list;
      (void)search::add_found(list, found);
      (void)search::add_found(list, found);
      break;
    }
    case 1: (void)fwd::parse_findpeer(text, "12D3KooWpeer"); break;
    case 2: {
      auto j = search::Json::parse(text, nullptr, false);
      (void)fwd::has_direct_conn(j, "12D3KooWpeer");
      break;
    }
    case 3: {
      search::LineSplitter s;
      const std::size_t cut = (data[0] / 4) % (text.size() + 1);
      for (const auto& line : s.feed(text.substr(0, cut))) (void)search::parse_providers(line, "");
      for (const auto& line : s.feed(text.substr(cut))) (void)search::parse_providers(line, "");
      (void)search::parse_providers(s.finish(), "");
      break;
    }
  }
  return 0;
}
