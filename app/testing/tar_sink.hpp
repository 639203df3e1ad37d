#pragma once
// A tar sink that keeps what is written, for the archive tests that build or
// rewrite streams in memory.
#include <string>
#include <string_view>

#include "library/tar.hpp"

namespace qm_test {

class StringSink final : public tar::Sink {
 public:
  tar::Result<void> write(std::string_view d) override {
    out.append(d);
    return {};
  }
  std::string out;
};

}  // namespace qm_test
