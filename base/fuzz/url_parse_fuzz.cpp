// The URL rules on hostile text: whatever parses must serialize to a text that
// parses again to the same URL (the download rule checks the parsed form and
// requests the serialized one, so the two must never disagree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = base::url::parse(text);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = base::url::parse(href);
  if (!again || again->href() != href || again->scheme != url->scheme || again->host != url->host ||
      again->port != url->port || again->path != url->path || again->query != url->query ||
      again->fragment != url->fragment)
    std::abort();
  return 0;
}
