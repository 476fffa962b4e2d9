// The shared price and basis-point texts of the panels.

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "components/format.hpp"

namespace {

using velmora::components::fmt_bps_pct;
using velmora::components::fmt_price;

TEST(Format, PriceKeepsAboutSixSignificantDigits) {
  struct Case {
    std::optional<double> price;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "\u2013"},
      // Not above zero: two decimals, NaN included.
      {0.0, "0.00"},
      {-1.0, "-1.00"},
      {-0.004, "-0.00"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      // 1000 and more: always two.
      {1000.0, "1000.00"},
      {65000.0, "65000.00"},
      {1e12, "1000000000000.00"},
      {999.99, "999.990"},
      {150.123456, "150.123"},
      {150.25, "150.250"},
      {1.234567, "1.23457"},
      {1.0, "1.00000"},
      {0.5, "0.500000"},
      {0.0123456789, "0.0123457"},
      {0.0001, "0.000100000"},
      // Below 0.0001: ten decimals at most.
      {0.00001234, "0.0000123400"},
      {0.00009, "0.0000900000"},
      {1e-12, "0.0000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_price(c.price), c.text);
  }
}

TEST(Format, BasisPointsWithPercentAlwaysSigned) {
  struct Case {
    std::optional<double> bps;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "\u2013"},
      {0.0, "+0.00 bps (+0.0000 %)"},
      {1.25, "+1.25 bps (+0.0125 %)"},
      {-3.0, "-3.00 bps (-0.0300 %)"},
      {250.0, "+250.00 bps (+2.5000 %)"},
      {-16.9, "-16.90 bps (-0.1690 %)"},
      // NaN is never signed nor lower case, whatever its sign bit; infinities keep theirs.
      {std::numeric_limits<double>::quiet_NaN(), "NaN bps (NaN %)"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN bps (NaN %)"},
      {std::numeric_limits<double>::infinity(), "+inf bps (+inf %)"},
      {-std::numeric_limits<double>::infinity(), "-inf bps (-inf %)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_bps_pct(c.bps), c.text);
  }
}

}  // namespace
