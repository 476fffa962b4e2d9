#include "components/format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora::components {

std::string fmt_bps_pct(std::optional<double> bps) {
  if (!bps) return kDash;
  return fmt::format("{:+.2f} bps ({:+.4f} %)", *bps, *bps / 100.0);
}

std::string fmt_price(std::optional<double> price) {
  if (!price) return kDash;
  const double p = *price;
  int decimals = 2;
  if (p > 0) {
    const double e = std::floor(std::log10(p));
    decimals = static_cast<int>(std::clamp(5.0 - e, 2.0, 10.0));
  }
  return fmt::format("{:.{}f}", p, decimals);
}

}  // namespace velmora::components
