// The routes card: the first five routes as rows, the waiting line and the count of
// the others.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component_host.hpp"
#include "components/routes.hpp"
#include "model.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::RoutesPanel;
using velmora::components::RoutesPanelProps;
using velmora::ui::testing::TestRoot;
using velmora_core::Route;
using velmora_core::Venue;
using velmora_test::outline;

constexpr const char* kHeading = "h3: Best cross-venue edges";
// The dollar figure follows from the rate: 1 bp is 0.0001, and 0.0001 of $120 is $0.012.
constexpr const char* kUnit = "p.muted small: In bps of the mid price: 1 bp = 0.01 %, about $0.012 per SOL at $120.";
constexpr const char* kWaiting = "p.muted: Waiting for fresh quotes from at least two venues\u2026";

// Builds n routes whose gross edge falls by 1 bp each, from 10.0 down, so the rows have a known
// order. Net is 15 bps lower and thus negative throughout: route 0 has gross 10 and net -5. The
// modulo wraps the venue pairs after six, which lets n exceed the venue list.
std::vector<Route> routes(std::size_t n) {
  std::vector<Route> out;
  for (std::size_t i = 0; i < n; ++i) {
    Route r;
    r.gross_bps = 10.0 - static_cast<double>(i);
    r.net_bps = r.gross_bps - 15.0;
    r.peak_bps = 12.0;
    r.buy = Venue::ALL[i % 6];
    r.sell = Venue::ALL[(i + 1) % 6];
    out.push_back(r);
  }
  return out;
}

TEST(RoutesPanel, ShowsFiveRowsAndCountsTheRest) {
  struct Case {
    std::size_t routes;
    bool waiting;
    std::size_t rows;
    const char* more;
  };
  // A single route still gets its row, but the waiting line stays until there are two. The last
  // line counts what the five rows leave out, 30 - 5 = 25, and nullptr means that no such line may
  // appear.
  const Case cases[] = {
      {0, true, 0, nullptr},
      {1, true, 1, nullptr},
      {2, false, 2, nullptr},
      {5, false, 5, nullptr},
      {6, false, 5, "p.muted small: 1 more routes below zero edge or smaller"},
      {30, false, 5, "p.muted small: 25 more routes below zero edge or smaller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    TestRoot t;
    t.mount(velmora::ui::component<RoutesPanel>({routes(c.routes)}));
    EXPECT_EQ(t.dom().classes(), "card routes");
    std::vector<std::string> expected = {kHeading, kUnit};
    if (c.waiting) expected.push_back(kWaiting);
    auto shown = outline(t.dom());
    // Row texts are not spelled out here: each shown line is checked for its 11-character prefix
    // and then copied into the expectation. The full comparison below therefore still proves the
    // number of lines and the place of the heading, waiting and count lines.
    for (std::size_t i = 0; i < c.rows; ++i) {
      // Stops the test before the index below runs past the outline when a row is missing.
      ASSERT_LT(expected.size(), shown.size());
      EXPECT_EQ(shown[expected.size()].substr(0, 11), "div.route: ");
      expected.push_back(shown[expected.size()]);
    }
    if (c.more) expected.push_back(c.more);
    EXPECT_EQ(shown, expected);
    // The rows are the first routes, in the given order.
    auto names = t.find_all("span.route-name");
    ASSERT_EQ(names.size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(names[0].text(), "Buy Binance \u2192 sell Bybit");
    }
    // The fifth route has i = 4, so it buys at ALL[4] and sells at ALL[5].
    if (c.rows == 5) {
      EXPECT_EQ(names[4].text(), "Buy OKX \u2192 sell Jupiter");
    }
  }
}

TEST(RoutesPanel, RowTextsAndClassesBySign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double gross, net;
    const char* gross_class;
    const char* gross_text;
    const char* net_class;
    const char* net_text;
  };
  // Gross is marked only above zero, while net is negative for everything not above zero, NaN
  // included. Percent is bps / 100, so 3.10 bps reads 0.0310 %. The -nan case flips the sign bit,
  // which must not show in the text.
  const Case cases[] = {
      {3.10, -16.90, "num pos", "+3.10 bps (+0.0310 %) gross", "num neg", "-16.90 bps (-0.1690 %) net"},
      {21.0, 1.0, "num pos", "+21.00 bps (+0.2100 %) gross", "num pos strong", "+1.00 bps (+0.0100 %) net"},
      {0.0, 0.0, "num", "+0.00 bps (+0.0000 %) gross", "num neg", "+0.00 bps (+0.0000 %) net"},
      {-4.0, -24.0, "num", "-4.00 bps (-0.0400 %) gross", "num neg", "-24.00 bps (-0.2400 %) net"},
      {nan, nan, "num", "NaN bps (NaN %) gross", "num neg", "NaN bps (NaN %) net"},
      {-nan, -nan, "num", "NaN bps (NaN %) gross", "num neg", "NaN bps (NaN %) net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gross_text);
    Route r;
    r.gross_bps = c.gross;
    r.net_bps = c.net;
    r.peak_bps = 8.5;
    r.buy = Venue::Mexc;
    r.sell = Venue::Jupiter;
    TestRoot t;
    // Two equal routes are enough to avoid the waiting line; only the first row is read.
    t.mount(velmora::ui::component<RoutesPanel>({{r, r}}));
    auto spans = t.find_all("div.route")[0].element_children();
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].classes(), "route-name");
    EXPECT_EQ(spans[0].text(), "Buy MEXC \u2192 sell Jupiter");
    EXPECT_EQ(spans[1].classes(), c.gross_class);
    EXPECT_EQ(spans[1].text(), c.gross_text);
    EXPECT_EQ(spans[2].classes(), c.net_class);
    EXPECT_EQ(spans[2].text(), c.net_text);
    EXPECT_EQ(spans[3].classes(), "num muted");
    // The peak is the same 8.5 in each case, so its text and muted class must not vary with the
    // signs of gross and net.
    EXPECT_EQ(spans[3].text(), "best +8.50 bps (+0.0850 %)");
  }
}

}  // namespace
