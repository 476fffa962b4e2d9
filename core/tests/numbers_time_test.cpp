/*
 * Compares the exact text that the number, duration and time helpers write with the text expected.
 * The float tests walk tables of value and text, and the short form is parsed back as well. The
 * local-time tests share a fixture that starts in UTC, so that their texts do not follow the zone
 * of the machine.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "platform/numbers.hpp"
#include "support/time_zone.hpp"
#include "platform/time.hpp"

using namespace std::chrono_literals;
using velmora_core::fmt_duration;
using velmora_core::fmt_float;
using velmora_core::fmt_local;

TEST(Numbers, ShortestFloatWithoutExponent) {
  // Plain digits at both ends of the scale: 1e21 takes 22 of them. 0.1 + 0.2 needs 17 digits,
  // because 0.3 would read back as a different double.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},       {0.01, "0.01"}, {1e21, "1000000000000000000000"}, {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"}, {0.0, "0"}, {123456.789, "123456.789"},
      {25.3519, "25.3519"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(fmt_float(v), text) << text;
  EXPECT_EQ(fmt_float(std::nan("")), "NaN");
}

// What a person reads in a note: the ordinary values as fmt_float writes them, the huge and
// the tiny in the same shortest digits with an exponent, never hundreds of digits; every text
// reads back as the same value.
TEST(Numbers, ShortFloatsForPeople) {
  // The exponent starts at 1e21 above and under 0.000001 below. 123456789012345678901 is still
  // plain: its 17 shortest digits are padded with four zeros.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {12.5, "12.5"},
      {20.0, "20"},
      {10.0, "10"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {1.2345e300, "1.2345e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {-3e-9, "-3e-9"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
  };
  for (auto [v, text] : cases) {
    EXPECT_EQ(velmora_core::fmt_float_short(v), text) << text;
    EXPECT_EQ(velmora_core::parse_price(text), v) << text;
  }
  EXPECT_EQ(velmora_core::fmt_float_short(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(velmora_core::fmt_float_short(-std::numeric_limits<double>::infinity()), "-inf");
  // NaN stays out of the table, since it is not equal even to itself and the parse check would
  // fail.
  EXPECT_EQ(velmora_core::fmt_float_short(std::nan("")), "NaN");
}

TEST(Numbers, ShortDurations) {
  EXPECT_EQ(fmt_duration(15s), "15s");
  EXPECT_EQ(fmt_duration(1500ms), "1.5s");
  EXPECT_EQ(fmt_duration(2400ms), "2.4s");
  EXPECT_EQ(fmt_duration(6s), "6s");
  EXPECT_EQ(fmt_duration(60s), "60s");
  EXPECT_EQ(fmt_duration(std::chrono::nanoseconds(1'333'333'333)), "1.333333333s");
  EXPECT_EQ(fmt_duration(250ms), "250ms");
  EXPECT_EQ(fmt_duration(0ns), "0ns");
}

class LocalTime : public ::testing::Test {
 protected:
  velmora_test::TimeZone zone_{"UTC"};
};

TEST_F(LocalTime, PatternsAndCalendarRange) {
  EXPECT_EQ(fmt_local(1'700'000'000, "%d %b %H:%M"), "14 Nov 22:13");
  EXPECT_EQ(fmt_local(1'700'000'000, "%Y-%m-%d %H:%M"), "2023-11-14 22:13");
  // 10^15 seconds is about 31.7 million years; such an instant comes back as the bare number,
  // whatever the pattern.
  EXPECT_EQ(fmt_local(1'000'000'000'000'000LL, "%d %b %H:%M"), "1000000000000000");
  EXPECT_EQ(fmt_local(-1'000'000'000'000'000LL, "%Y"), "-1000000000000000");
  EXPECT_EQ(fmt_local(0, "%Y-%m-%d"), "1970-01-01");
}

TEST_F(LocalTime, OtherZoneShiftsTheText) {
  zone_.set("Asia/Tokyo");
  EXPECT_EQ(fmt_local(1'700'000'000, "%d %b %H:%M"), "15 Nov 07:13");
}

TEST_F(LocalTime, ClockTextIsTwelveCharacters) {
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'005LL));
  EXPECT_EQ(velmora_core::local_clock_ms(at), "22:13:20.005");
  // The current time has no fixed text to compare with, so its length is checked: eight
  // characters, a dot and three digits.
  EXPECT_EQ(velmora_core::local_clock_ms().size(), 12u);
}

TEST(UnixMs, IsAfterTheEpoch) { EXPECT_GT(velmora_core::unix_ms(), 1'600'000'000'000ULL); }
