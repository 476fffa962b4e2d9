// The "Who is late" card: which venues are shown and in what order, the bars' positions
// and widths, the headline and the pair table.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component_host.hpp"
#include "components/lag.hpp"
#include "model.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::LagPanel;
using velmora::components::LagPanelProps;
using velmora::ui::testing::TestRoot;
using velmora_core::PairLag;
using velmora_core::Venue;
using velmora_core::VenueView;
using velmora_test::outline;
using velmora_test::texts;

// Written in the form outline gives, tag and class included, so it compares directly with an entry
// of the card's outline.
constexpr const char* kCollecting = "p.muted: Collecting price moves\u2026 needs a few moves of 3 bps or more.";

// Six views in venue order with the given leads (absent where not listed).
std::vector<VenueView> with_leads(std::vector<std::pair<Venue, double>> leads) {
  // Each lead goes to its venue's own slot, so the order of the list passed in has no effect: OKX
  // listed before Binance still gives views in venue order.
  auto views = velmora_core::default_venue_views();
  for (auto [venue, lead] : leads) views[venue.index()].lead_ms = lead;
  return views;
}

// The arguments run leader, lagger, lag, samples, while the fields start with the lag. The last
// field is worked out here: 5 samples or more make the pair reliable, so 7 does and 4 does not.
PairLag pair(Venue leader, Venue lagger, double lag_ms, std::size_t samples) {
  return PairLag{lag_ms, samples, leader, lagger, samples >= 5};
}

// One venue's row as the texts and attributes on the page. The bar is kept as its class and inline
// style, so side and width are compared exactly as written.
struct Row {
  std::string name, bar_class, style, lag, network;
  friend bool operator==(const Row&, const Row&) = default;
};

// Lets a failed comparison print the row's fields instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.name << " | " << r.bar_class << " | " << r.style << " | " << r.lag << " | " << r.network;
}

std::vector<Row> rows(const TestRoot& t) {
  std::vector<Row> out;
  for (const auto& row : t.find_all("div.lag-row")) {
    // The legend shares the row class but has no track, so looking for a bar in it would fail.
    if (row.has_class("lag-legend")) continue;
    auto bar = row.find("div.lag-track").element_children().at(0);
    auto nums = row.find_all("span.num");
    out.push_back({row.find("span.lag-name").text(), bar.classes(), bar.attr("style").value_or(""), nums.at(0).text(),
                   nums.at(1).text()});
  }
  return out;
}

TEST(LagPanel, NothingMeasuredYet) {
  TestRoot t;
  t.mount(velmora::ui::component<LagPanel>({velmora_core::default_venue_views(), {}, 0}));
  EXPECT_EQ(t.dom().classes(), "card lag");
  EXPECT_EQ(outline(t.dom()), (std::vector<std::string>{"h3: Who is late", kCollecting}));
}

// With 4 samples and 1, neither pair reaches five, so the summary counts 0 of 2. No venue has a
// lead either, so the collecting line stays while the table still lists both pairs, each marked as
// unreliable.
TEST(LagPanel, UnreliablePairsAloneShowTheTableUnderTheCollectingLine) {
  TestRoot t;
  t.mount(velmora::ui::component<LagPanel>(
      {velmora_core::default_venue_views(),
       {pair(Venue::Binance, Venue::Okx, 30.0, 4), pair(Venue::Bybit, Venue::Gate, 10.0, 1)},
       5}));
  auto shown = outline(t.dom());
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1], kCollecting);
  auto details = t.find("details");
  EXPECT_EQ(details.classes(), "pairs");
  // The pair table starts folded.
  EXPECT_FALSE(details.attr("open"));
  EXPECT_EQ(details.find("summary").classes(), "muted small");
  EXPECT_EQ(details.find("summary").text(), "Per pair (0 of 2 with enough moves)");
  auto trs = details.find_all("tr");
  ASSERT_EQ(trs.size(), 2u);
  for (const auto& tr : trs) EXPECT_EQ(tr.classes(), "unreliable");
  // The key names the leader first, the reverse of the order in which the row reads.
  EXPECT_EQ(trs[0].node()->key, "Binance-OKX");
  EXPECT_EQ(trs[1].node()->key, "Bybit-Gate");
}

// The row starts with the lagger although the pair is built leader first. Lags are shown as whole
// milliseconds, 12.4 as "+12 ms", and a lag of zero still carries a plus sign.
TEST(LagPanel, PairRowReadsLaggerFollowsLeader) {
  TestRoot t;
  t.mount(velmora::ui::component<LagPanel>(
      {with_leads({{Venue::Okx, 12.4}, {Venue::Binance, -12.4}}),
       {pair(Venue::Binance, Venue::Okx, 12.4, 7), pair(Venue::Gate, Venue::Mexc, 0.0, 2)},
       9}));
  EXPECT_EQ(t.find("summary").text(), "Per pair (1 of 2 with enough moves)");
  auto tr = t.find_all("tr");
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0].classes(), "");
  EXPECT_EQ(tr[0].node()->key, "Binance-OKX");
  EXPECT_EQ(outline(tr[0]), (std::vector<std::string>{"td: OKX", "td.muted: follows", "td: Binance",
                                                       "td.num: +12 ms", "td.num muted: n=7"}));
  EXPECT_EQ(texts(tr[1], "td"), (std::vector<std::string>{"MEXC", "follows", "Gate", "+0 ms", "n=2"}));
  EXPECT_EQ(tr[1].classes(), "unreliable");
}

TEST(LagPanel, BarsHeadlineAndOrderOfTheExamples) {
  struct Case {
    const char* what;
    std::vector<std::pair<Venue, double>> leads;
    std::string headline;
    std::vector<Row> rows;
  };
  // Rows go from the largest lead value to the smallest, and the headline names the first. The
  // largest absolute lead fills half the track and the others scale to it: with 20, -5 and -15 the
  // widths are 50, 5 / 20 * 50 = 12.5 and 15 / 20 * 50 = 37.5. The scale does not go below 1 ms,
  // so 0.4 gives 0.4 / 1 * 50 = 20. Positive values are drawn to the right of the middle as late,
  // negative ones to the left as early; NaN is expected on the early side, in venue order.
  const Case cases[] = {
      {"+20, -5, -15",
       {{Venue::Binance, -5.0}, {Venue::Bybit, 20.0}, {Venue::Okx, -15.0}},
       "Bybit trails the others by ~20 ms on average",
       {{"Bybit", "lag-bar late", "left: 50%; width: 50.0%", "+20 ms", "\u2013"},
        {"Binance", "lag-bar early", "right: 50%; width: 12.5%", "-5 ms", "\u2013"},
        {"OKX", "lag-bar early", "right: 50%; width: 37.5%", "-15 ms", "\u2013"}}},
      {"+-0.4 ms: the scale stays at 1 ms",
       {{Venue::Gate, -0.4}, {Venue::Mexc, 0.4}},
       "MEXC trails the others by ~0 ms on average",
       {{"MEXC", "lag-bar late", "left: 50%; width: 20.0%", "+0 ms", "\u2013"},
        {"Gate", "lag-bar early", "right: 50%; width: 20.0%", "-0 ms", "\u2013"}}},
      {"equal lags keep venue order",
       {{Venue::Okx, 7.0}, {Venue::Binance, 7.0}},
       "Binance trails the others by ~7 ms on average",
       {{"Binance", "lag-bar late", "left: 50%; width: 50.0%", "+7 ms", "\u2013"},
        {"OKX", "lag-bar late", "left: 50%; width: 50.0%", "+7 ms", "\u2013"}}},
      {"a NaN lag: NaN texts, a bar the page cannot size",
       {{Venue::Binance, std::numeric_limits<double>::quiet_NaN()}, {Venue::Okx, -std::numeric_limits<double>::quiet_NaN()}},
       "Binance trails the others by ~NaN ms on average",
       {{"Binance", "lag-bar early", "right: 50%; width: NaN%", "NaN ms", "\u2013"},
        {"OKX", "lag-bar early", "right: 50%; width: NaN%", "NaN ms", "\u2013"}}},
      {"every venue leads: the headline keeps the minus",
       {{Venue::Bybit, -8.0}, {Venue::Gate, -4.0}},
       "Gate trails the others by ~-4 ms on average",
       {{"Gate", "lag-bar early", "right: 50%; width: 25.0%", "-4 ms", "\u2013"},
        {"Bybit", "lag-bar early", "right: 50%; width: 50.0%", "-8 ms", "\u2013"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot t;
    t.mount(velmora::ui::component<LagPanel>({with_leads(c.leads), {}, 42}));
    EXPECT_EQ(t.find("p.lag-headline").text(), c.headline);
    // The text comparison above does not see markup, so the emphasised parts are counted
    // separately.
    EXPECT_EQ(t.find("p.lag-headline").find_all("strong").size(), 2u);
    EXPECT_EQ(rows(t), c.rows);
    // The rows are keyed by venue name.
    auto row_nodes = t.find_all("div.lag-row");
    // One more than the venues, because the legend matches the same selector and comes first. It
    // also guards the index 1 used next.
    ASSERT_EQ(row_nodes.size(), c.rows.size() + 1);
    // The key sits on the node above the row's div, so the check goes up one level.
    EXPECT_EQ(row_nodes[1].node()->parent->key, c.rows[0].name);
  }
}

TEST(LagPanel, LegendNoteAndNetworkCells) {
  auto views = with_leads({{Venue::Binance, 3.0}, {Venue::Okx, -3.0}});
  // Only Binance gets a network time, so the OKX row must show the dash for a missing figure.
  views[Venue(Venue::Binance).index()].network_ms = 35.4;
  TestRoot t;
  t.mount(velmora::ui::component<LagPanel>({views, {}, 42}));
  auto shown = outline(t.dom());
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0], "h3: Who is late");
  // Only the tag and class are compared here, which is 16 characters; the wording is covered by
  // the examples above.
  EXPECT_EQ(shown[1].substr(0, 16), "p.lag-headline: ");
  EXPECT_EQ(shown[5],
            "p.muted small: 42 matched moves \u00b7 network = local receive time \u2212 exchange timestamp, "
            "including clock skew. A lag that mirrors the network gap is distance, not the exchange.");
  auto legend = t.find("div.lag-legend");
  EXPECT_EQ(legend.classes(), "lag-row lag-legend muted small");
  EXPECT_EQ(outline(legend), (std::vector<std::string>{"span: ", "span: \u2190 leads \u00b7 follows \u2192",
                                                        "span.num: lag", "span.num: network"}));
  // The fourth cell, the network heading, carries the explanation as its tooltip.
  EXPECT_EQ(legend.element_children().at(3).attr("title"), "Median time for a message to reach this machine");
  auto r = rows(t);
  ASSERT_EQ(r.size(), 2u);
  // 35.4 is rounded to whole milliseconds, and Binance comes first because its lead of +3 is above
  // the -3 of OKX.
  EXPECT_EQ(r[0].network, "35 ms");
  EXPECT_EQ(r[1].network, "\u2013");
}

// A figure longer than its column's usual width widens the figure columns of every row
// together (the card is marked), so the tracks stay aligned.
TEST(LagPanel, LongFiguresWidenEveryRowTogether) {
  struct Case {
    const char* what;
    double lead_ms;
    std::optional<double> network_ms;
    bool wide;
  };
  // The first case sits within the usual widths: three digits of lag, and 9999, the largest
  // network time of four digits. The other two go past one limit each, so each column is shown to
  // set the mark by itself.
  const Case cases[] = {
      {"usual figures", 336.0, 9999.0, false},
      {"a five-digit network time", 12.0, 12502.0, true},
      {"a four-digit lag", -1234.0, 40.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Binance keeps a short lag and no network time, so the mark can only come from the OKX row.
    auto views = with_leads({{Venue::Binance, 3.0}, {Venue::Okx, c.lead_ms}});
    views[Venue(Venue::Okx).index()].network_ms = c.network_ms;
    TestRoot t;
    t.mount(velmora::ui::component<LagPanel>({views, {}, 9}));
    // The mark is an attribute, so the card's class list stays the same in both states.
    EXPECT_EQ(t.dom().classes(), "card lag");
    EXPECT_EQ(t.dom().attr("data-wide").has_value(), c.wide);
  }
  // Nothing measured: no rows, no mark.
  TestRoot t;
  t.mount(velmora::ui::component<LagPanel>({velmora_core::default_venue_views(), {}, 0}));
  EXPECT_FALSE(t.dom().attr("data-wide").has_value());
}

}  // namespace
