#pragma once
// Number texts shared by the panels. None of them reads the process locale.

#include <optional>
#include <string>

namespace velmora::components {

// A number with `decimals` fixed decimals, with a plus sign before a positive one when
// `sign`. Every number text of the interface goes through it: NaN is written "NaN" (never
// signed, never "nan"), the infinities "inf", "+inf" and "-inf".
std::string fmt_fixed(double v, int decimals, bool sign = false);

// The en dash shown for a missing figure.
inline constexpr const char* kDash = "\u2013";

// An optional value in basis points with its percent, "+1.25 bps (+0.0125 %)", or "–".
std::string fmt_bps_pct(std::optional<double> bps);

// An optional price with about six significant digits: clamp(5 − floor(log10 p), 2, 10)
// decimals, 2 for a price not above 0 (NaN included), "–" when absent.
std::string fmt_price(std::optional<double> price);

}  // namespace velmora::components
