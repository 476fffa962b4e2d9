/*
 * Turns numbers into panel text, with the price and basis-point formatters both handing their
 * digits to one fixed-decimal function.
 */
#include "components/format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora::components {

std::string fmt_fixed(double v, int decimals, bool sign) {
  if (std::isnan(v)) return "NaN";
  return sign ? fmt::format("{:+.{}f}", v, decimals) : fmt::format("{:.{}f}", v, decimals);
}

std::string fmt_bps_pct(std::optional<double> bps) {
  if (!bps) return kDash;
  return fmt::format("{} bps ({} %)", fmt_fixed(*bps, 2, true), fmt_fixed(*bps / 100.0, 4, true));
}

std::string fmt_price(std::optional<double> price) {
  if (!price) return kDash;
  const double p = *price;
  int decimals = 2;
  if (p > 0) {
    const double e = std::floor(std::log10(p));
    // 65000 has e = 4, so 1 is raised to 2 decimals; 0.0123 has e = -2 and gets 7.
    decimals = static_cast<int>(std::clamp(5.0 - e, 2.0, 10.0));
  }
  return fmt_fixed(p, decimals);
}

}  // namespace velmora::components
