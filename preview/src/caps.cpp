#include "preview/caps.hpp"

#include <cmath>
#include <limits>

namespace preview::caps {

std::size_t stream_cap(std::optional<std::uint64_t> uplink_kbits, std::size_t cores, double cost) {
  // k × 80 ÷ 5200 is k ÷ 65 exactly; dividing first cannot overflow for any
  // stored rate, where multiplying by 80 would for rates above 2^64 ÷ 80.
  const std::uint64_t uplink_limit = uplink_kbits ? *uplink_kbits / 65 : 50;
  if (!(cost > 0.0) || !std::isfinite(cost)) return static_cast<std::size_t>(uplink_limit);
  const double cpu = std::floor(static_cast<double>(cores) * 0.5 / cost);
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  const std::uint64_t cpu_limit =
      cpu >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(cpu);
  return static_cast<std::size_t>(std::min(uplink_limit, cpu_limit));
}

}  // namespace preview::caps
