// Any byte stream read as a tar archive: entries and their data to the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "library/tar.hpp"

namespace {

class Bytes final : public tar::Source {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  tar::Result<std::size_t> read(std::span<char> buf) override {
    // Short reads of varying size exercise the reader's loops.
    std::size_t k = std::min<std::size_t>({buf.size(), n_ - at_, std::size_t{1} + at_ % 700});
    std::memcpy(buf.data(), d_ + at_, k);
    at_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes src(data, size);
  tar::Reader reader(src);
  char buf[333];
  for (int i = 0; i < 10000; ++i) {
    auto e = reader.next();
    if (!e || !*e) break;
    for (;;) {
      auto n = reader.read(buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
