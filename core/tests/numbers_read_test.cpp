/*
 * Checks the readers that turn text into prices and integers, where an empty optional means the
 * text was refused. Tables cover the accepted syntax and the edges of each range, and a seeded
 * random run compares prices with the standard library. The two kinds treat size differently: a
 * price too large or too small becomes infinity or zero and is still accepted, while an integer
 * that does not fit is refused.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/numbers.hpp"

namespace {

using velmora_core::parse_i64;
using velmora_core::parse_price;
using velmora_core::parse_u64_plus;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The text is a std::string so that it can carry a NUL byte. An empty want means the text must be
// refused.
struct PriceCase {
  std::string text;
  std::optional<double> want;
};

// Same value, same sign of zero, any NaN for NaN.
bool same(double a, double b) {
  // NaN is settled first because a == b is false even for two NaNs. The sign test below is needed
  // because -0.0 == 0.0 is true.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(ParsePrice, DecimalSyntaxAndWords) {
  // A number needs at least one digit beside the point, so "5." and ".5" pass but "." does not,
  // and an exponent needs digits of its own. Words match in any letter case, and the whole text
  // must be used up. The last case passes a length of 2 to keep the NUL, since a plain literal
  // would end there and read as 1.
  const PriceCase cases[] = {
      {"0", 0.0},
      {"67123.45", 67123.45},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e5", 1e5},
      {"1E-5", 1e-5},
      {"1e+5", 1e5},
      {"+3", 3.0},
      {"-2.5", -2.5},
      {"+.5e1", 5.0},
      {"00012", 12.0},
      {"-0", -0.0},
      {"-0.0e10", -0.0},
      {"1.e2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
      {"nan", nan},
      {"NaN", nan},
      {"-nan", nan},
      {"+NAN", nan},
      // Rejected forms.
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"\t1", std::nullopt},
      {".", std::nullopt},
      {"+.", std::nullopt},
      {"e5", std::nullopt},
      {".e1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e5.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"nanx", std::nullopt},
      {"inf1", std::nullopt},
      {"infinit", std::nullopt},
      {"infinityy", std::nullopt},
      {"in", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_price(c.text);
    // Stops at the first disagreement, so want is never dereferenced while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_TRUE(same(*got, *c.want)) << '"' << c.text << "\" gave " << *got;
    }
  }
}

TEST(ParsePrice, CorrectlyRoundedAtTheLimits) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // A one followed by 400 zeros, far above the double range. With "e-400" it is exactly 1, so
  // digits and exponent must be combined before deciding that a value overflows.
  const std::string ones_400 = "1" + std::string(400, '0');
  // The largest double is about 1.7976931348623157e308. The text ending in 158 lies less than half
  // a step above it and rounds back, while 159 lies past the halfway point and becomes infinity.
  // Some exponents are too long for a 64-bit integer, yet zero digits must still give zero.
  const PriceCase cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623158e308", max},
      {"1.7976931348623159e308", inf},
      {"-1.7976931348623159e308", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999999999999999999", 0.0},
      {"4.9e-324", tiny},
      {"2.4703282292062328e-324", tiny},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},   // just below it
      {ones_400, inf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {ones_400 + "e-400", 1.0},
      {"0." + std::string(400, '0') + "1e402", 10.0},
      {ones_400 + "e-1", inf},
      {"0.01e311", inf},
      {"-0.001e311", -1e308},
      {"1000e-330", 0.0},
  };
  for (const auto& c : cases) {
    const auto got = parse_price(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_TRUE(same(*got, *c.want)) << c.text << " gave " << *got;
  }
}

// Many generated decimals, short and long, read the same as by std::from_chars, which
// rounds correctly.
TEST(ParsePrice, AgreesWithACorrectlyRoundedReader) {
  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20260501);
  int mismatches = 0;
  for (int n = 0; n < 200000; ++n) {
    const int digits = 1 + static_cast<int>(rng() % 22);
    std::string text;
    for (int d = 0; d < digits; ++d) text.push_back(static_cast<char>('0' + rng() % 10));
    // A point equal to digits means no point is inserted. For "123", 0 gives ".123", 1 gives
    // "1.23" and 3 leaves it whole.
    const int point = static_cast<int>(rng() % (digits + 1));
    if (point < digits) text.insert(static_cast<std::size_t>(point), ".");
    // About a third of the texts get an exponent from -40 to 39. With at most 22 digits the values
    // stay well inside the double range, so std::from_chars has no range error to report and the
    // assertion below holds.
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    double want = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
    const auto got = parse_price(text);
    // Every mismatch is counted but only the first ten are printed. A refused text shows as -1,
    // which cannot be a real result because no generated text has a minus sign.
    if ((!got || !same(*got, want)) && ++mismatches <= 10) ADD_FAILURE() << text << " gave " << got.value_or(-1);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseIntegers, SignedAndPlusOnly) {
  // The lowest value has a magnitude one above the highest, so it cannot be read as a positive
  // int64 and then negated. The text 18446744073709551616 is 2^64, which would wrap to 0 in
  // unchecked 64-bit arithmetic.
  const std::pair<const char*, std::optional<std::int64_t>> signed_cases[] = {
      {"0", 0},
      {"1736412092433", 1736412092433},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, want] : signed_cases) EXPECT_EQ(parse_i64(text), want) << '"' << text << '"';

  // One leading plus is allowed but a minus never is, so "-0" is refused here although parse_i64
  // reads it as 0.
  const std::pair<const char*, std::optional<std::uint64_t>> unsigned_cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& [text, want] : unsigned_cases) EXPECT_EQ(parse_u64_plus(text), want) << '"' << text << '"';
}

}  // namespace
