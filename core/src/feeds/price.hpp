#pragma once
// The top of book that a feed codec reads from one frame, and the number readers the
// codecs share.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_core::feeds {

struct BookTop {
  // The exchange's own market name, as the codec's `market` forms it.
  std::string market;
  // The exchange's time of this top, Unix milliseconds.
  std::optional<std::int64_t> ts;
  double bid = 0.0;
  double ask = 0.0;

  friend bool operator==(const BookTop&, const BookTop&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& os, const BookTop& top);

// A price in the decimal syntax: optional sign, digits with optional fraction and
// optional exponent ("5.", ".5", "1E-5", "+3"), or inf, infinity, nan in any letter
// case with an optional sign. Correctly rounded; out-of-range magnitudes give an
// infinity or a zero of the right sign. Anything else (blanks included) is no number.
std::optional<double> parse_price(std::string_view text);

// Optional "+" or "-", one or more decimal digits, nothing else, within 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Optional "+", one or more decimal digits, nothing else, within 64 unsigned bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);

}  // namespace velmora_core::feeds
