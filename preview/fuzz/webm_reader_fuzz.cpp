// libFuzzer target: the WebM reader and stream decoding on arbitrary bytes, as
// a hostile peer could send them after an accepted answer line.
#include <cstddef>
#include <cstdint>
#include <span>

#include "preview/io.hpp"
#include "preview/listen.hpp"
#include "preview/webm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  {
    // The reader alone, every packet until the end or an error.
    preview::io::MemReader mem(bytes);
    preview::io::BufReader buf(mem, 97);  // odd buffer size: refills land mid-element
    auto reader = preview::webm::WebmReader::open(buf);
    if (reader) {
      for (int i = 0; i < 100000; ++i) {
        auto p = reader->next_packet();
        if (!p || !*p) break;
      }
    }
  }
  {
    // The whole listener path with Opus decoding; a sink that stops after a while.
    preview::io::MemReader mem(bytes);
    preview::io::BufReader buf(mem);
    int calls = 0;
    (void)preview::listen::decode_stream(buf, size % 5000,
                                         [&](std::span<const float>, std::size_t) { return ++calls > 500; });
  }
  return 0;
}
