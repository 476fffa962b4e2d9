/*
 * Turns doubles and durations into text and number texts back into values. Both float writers
 * start from the shortest scientific digits of std::to_chars; the short one hands ordinary
 * magnitudes to the long one and keeps the exponent for the rest. The readers check the whole text
 * and give nullopt on a stray byte, so a number with junk behind it never passes as its prefix.
 * The price reader computes short decimals itself and leaves the others to std::from_chars.
 */
#include "platform/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velmora_core {

std::string fmt_float(double v) {
  // NaN and the infinities have no exponent part in to_chars output, so they must leave before the
  // text is taken apart. The sign of a NaN is dropped.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same double,
  // at most 17, so 64 bytes suffice.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... stand for d0.d1d2... × 10^exp
  int point = exp + 1;  // digits before the decimal point
  // 1234.5 arrives as 1.2345e+03: digits 12345, point 4, so "1234.5". 0.05 is 5e-02: point -1, so
  // one zero goes between "0." and the 5. 1500 is 1.5e+03: point 4 exceeds the two digits, so two
  // zeros are added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string fmt_float_short(double v) {
  if (!std::isfinite(v) || v == 0) return fmt_float(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponents -6 to 20 are written out, so 0.000001 stays plain while 2.5e-7 keeps its exponent.
  if (exp > -7 && exp < 21) return fmt_float(v);
  // "1.5e+300" as people write it: no "+", no leading zero in the exponent.
  return fmt::format("{}e{}", sci.substr(0, e), exp);
}

std::string fmt_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and gives "0ns".
  std::uint64_t ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t whole;
  std::uint64_t frac;
  int frac_digits;
  const char* unit;
  if (ns >= 1'000'000'000ULL) {
    whole = ns / 1'000'000'000ULL, frac = ns % 1'000'000'000ULL, frac_digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    whole = ns / 1'000'000ULL, frac = ns % 1'000'000ULL, frac_digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    whole = ns / 1'000ULL, frac = ns % 1'000ULL, frac_digits = 3, unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", whole);
  // The remainder is padded to the unit's full width before its trailing zeros go: 1'050'000 ns
  // leaves 50000, padded to "050000", so the text is "1.05ms"; unpadded it would read "1.5ms".
  if (frac) {
    std::string f = fmt::format("{:0{}}", frac, frac_digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be in lower case already, as only `text` is folded, and only its ASCII letters.
bool equals_lower(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != word[i]) return false;
  return true;
}

// Decimal exponent of the leading significant digit of a checked decimal text that is
// not zero; tells overflow from underflow when from_chars reports a range error.
std::int64_t leading_exponent(std::string_view text) {
  constexpr std::int64_t cap = std::int64_t{1} << 40;
  const std::size_t e = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, e);
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const auto first = static_cast<std::int64_t>(std::min(mantissa.find_first_not_of("0."), mantissa.size()));
  // In "123.4" point is 3 and first is 0, giving 2; in "0.00123" point is 1 and first is 4, giving
  // -3, since the point itself takes up one index.
  const std::int64_t lead = first < point ? point - 1 - first : point - first;
  std::int64_t exp = 0;
  bool negative = false;
  std::size_t k = e + 1;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  for (; k < text.size(); ++k) exp = std::min(cap, exp * 10 + (text[k] - '0'));
  return lead + (negative ? -exp : exp);
}

}  // namespace

std::optional<double> parse_price(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off here and put back on the result, because from_chars accepts no "+".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view body = text.substr(i);

  if (!body.empty() && !is_digit(body[0]) && body[0] != '.') {
    if (equals_lower(body, "inf") || equals_lower(body, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_lower(body, "nan"))
      return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // Check the whole syntax first: from_chars stops early on "1e" or "0x10" and accepts
  // "nan(...)", so its own end pointer alone would let those through. The digits are
  // gathered on the way for the exact fast path below.
  std::size_t k = 0;
  std::size_t mantissa_digits = 0;
  std::uint64_t significand = 0;
  int significant_digits = 0;  // leading zeros not counted
  std::int64_t fraction_digits = 0;
  const auto take_digit = [&](char c) {
    ++mantissa_digits;
    // Nineteen decimal digits always fit in 64 bits. A further digit, even a zero, sets the count
    // to 100, which sends the text to from_chars; leading zeros enter neither branch.
    if (significant_digits < 19 && (significant_digits > 0 || c != '0')) {
      significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
      ++significant_digits;
    } else if (c != '0' || significant_digits > 0) {
      significant_digits = 100;  // too long for the fast path
    }
  };
  while (k < body.size() && is_digit(body[k])) take_digit(body[k++]);
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) take_digit(body[k++]), ++fraction_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  int exponent = 0;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) exp_negative = body[k++] == '-';
    std::size_t exp_digits = 0;
    for (; k < body.size() && is_digit(body[k]); ++k, ++exp_digits)
      exponent = std::min(exponent * 10 + (body[k] - '0'), 100000);
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (k != body.size()) return std::nullopt;

  // At most 15 significant digits and a power of ten up to 1e22 are both exact doubles,
  // so one multiplication or division rounds correctly (Clinger's fast path).
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // "12.34e1" gives significand 1234, two fraction digits and exponent 1, so scale is -1 and the
  // value 1234 / 10 = 123.4.
  const std::int64_t scale = exponent - fraction_digits;
  if (significant_digits <= 15 && scale >= -22 && scale <= 22) {
    const auto m = static_cast<double>(significand);
    const double value = scale < 0 ? m / powers[-scale] : m * powers[scale];
    return negative ? -value : value;
  }

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // After a range error the sign of the decimal exponent picks the result: "1e400" gives 400 and
    // so an infinity, "1e-400" gives -400 and so a zero.
    value = leading_exponent(body) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !is_digit(text[0])) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further: -9223372036854775808 has magnitude max + 1, which
    // int64_t cannot hold as a positive value. Negating in unsigned arithmetic avoids a signed
    // overflow there.
    if (magnitude > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
  // A "-" is left in place and fails the digit check, so even "-0" is refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !is_digit(text[0])) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velmora_core
