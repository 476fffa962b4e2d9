#pragma once
// Number texts of the message templates, and the strict readers of number texts (prices,
// counts, timestamps) that the feeds and the scanner share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_core {

// "{}" of a float: the shortest decimal that reads back to the same value, never with
// an exponent (1.0 -> "1", 0.01 -> "0.01", 1e21 -> "1000000000000000000000").
std::string fmt_float(double v);

// A float for a text a person reads (notes, refusals, the panel): as fmt_float where that
// is how people write it (1e-7 < |v| < 1e21), else the same shortest digits with an
// exponent, so that no value runs to hundreds of digits (1e300 -> "1e300", 2.5e-8 ->
// "2.5e-8", -1.5e22 -> "-1.5e22").
std::string fmt_float_short(double v);

// "{}" of a duration: the short form with unit ("15s", "1.5s", "2.4s", "250ms").
std::string fmt_duration(std::chrono::nanoseconds d);

// A price in the decimal syntax: optional sign, digits with optional fraction and
// optional exponent ("5.", ".5", "1E-5", "+3"), or inf, infinity, nan in any letter
// case with an optional sign. Correctly rounded; out-of-range magnitudes give an
// infinity or a zero of the right sign. Anything else (blanks included) is no number.
std::optional<double> parse_price(std::string_view text);

// Optional "+" or "-", one or more decimal digits, nothing else, within 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Optional "+", one or more decimal digits, nothing else, within 64 unsigned bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);

}  // namespace velmora_core
