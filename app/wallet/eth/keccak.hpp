#pragma once
// Keccak-256 as Ethereum uses it (the original padding 0x01, not SHA3's 0x06).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace eth {

using Hash32 = std::array<std::uint8_t, 32>;

class Keccak256 {
 public:
  Keccak256();
  ~Keccak256();
  Keccak256& update(std::span<const std::uint8_t> data);
  Keccak256& update(std::string_view text);
  [[nodiscard]] Hash32 finish();

 private:
  static constexpr std::size_t kRate = 136;
  std::array<std::uint64_t, 25> state_{};
  std::size_t pos_ = 0;  // bytes absorbed into the current block
};

[[nodiscard]] Hash32 keccak256(std::span<const std::uint8_t> data);
[[nodiscard]] Hash32 keccak256(std::string_view text);

}  // namespace eth
