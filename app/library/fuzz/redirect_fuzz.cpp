// Any Location header against a public page, through the redirect join and
// the web URL rule; also any text as an address literal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/store_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto from = *base::url::parse("https://music.example/a/b/page?x=1");
  if (auto target = store_fetch::redirect_target(from, text)) {
    (void)store_fetch::check_web_url(*target);
    (void)store_fetch::check(store_fetch::StoreSource::BandcampPage, *target);
  }
  (void)store_fetch::is_public_ip(text);
  return 0;
}
