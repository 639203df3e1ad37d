// Any answer body of the gateway to a staff upload, with a few statuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/staff_upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 403L}) {
    auto r = gateway::parse_staff_nocopy_response(status, body, 7);
    if (r) {
      shell::Json j = *r;
      (void)j.dump();
    }
  }
  return 0;
}
