// The venue card: its class and status by state, and the texts of its figures.

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "components/venue_card.hpp"
#include "model.hpp"
#include "component_host.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::VenueCard;
using velmora::components::VenueCardProps;
using velmora::ui::Dom;
using velmora::ui::testing::TestRoot;
using velmora_core::ConnState;
using velmora_core::Venue;
using velmora_core::VenueView;

using velmora_test::kDash;

// Fields other than the venue keep the defaults of VenueView. Tests whose outcome depends on the
// state or on staleness set those fields themselves.
VenueView view_of(Venue venue) {
  VenueView v;
  v.venue = venue;
  return v;
}

// The card's figures by their label.
std::map<std::string, Dom> stats(const TestRoot& t) {
  std::map<std::string, Dom> out;
  auto items = t.find("dl.stats").element_children();
  // The list alternates label and value, so the items are taken in pairs. Testing i + 1 < size()
  // skips a label without a value and also holds for an empty list, where size() - 1 would wrap
  // round. A repeated label keeps its first value, and the count of seven checked below would then
  // fall short.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.emplace(items[i].text(), items[i + 1]);
  return out;
}

TEST(VenueCard, TheInitialViewOfEveryVenue) {
  for (const auto& v : velmora_core::default_venue_views()) {
    SCOPED_TRACE(v.venue.name());
    // Jupiter differs in two figures only, Lag and Network, which say that it is polled.
    const bool jupiter = v.venue == Venue::Jupiter;
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    EXPECT_EQ(t.dom().classes(), "card venue stale");
    EXPECT_EQ(t.find("h2").text(), v.venue.name());
    EXPECT_EQ(t.find("span.dot").classes(), "dot warn");
    EXPECT_EQ(t.find("span.status").text(), "connecting");
    EXPECT_EQ(t.find("span.px.bid").text(), kDash);
    EXPECT_EQ(t.find("span.px.ask").text(), kDash);
    auto s = stats(t);
    // Stops the test here if a figure is missing, before the at() calls below would throw.
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s.at("Spread").text(), kDash);
    EXPECT_EQ(s.at("Last quote").text(), kDash);
    EXPECT_EQ(s.at("Rate").text(), "0/s");
    EXPECT_EQ(s.at("vs median").text(), kDash);
    EXPECT_EQ(s.at("vs median").classes(), "");
    EXPECT_EQ(s.at("Lag").text(), jupiter ? "n/a (polled)" : kDash);
    EXPECT_EQ(s.at("Network").text(), jupiter ? "n/a (polled)" : "no timestamp");
    // A fee of zero is printed as a figure, not as a dash.
    EXPECT_EQ(s.at("Taker fee").text(), "0 bps (0.00 %)");
    EXPECT_TRUE(t.find_all("p").empty());
  }
}

TEST(VenueCard, ClassAndStatusFollowUnlistedThenStaleThenTheConnection) {
  struct Case {
    Venue venue;
    ConnState state;
    bool stale;
    bool unlisted;
    const char* card;
    const char* dot;
    const char* word;
  };
  // The rows set conflicting flags to fix the order. Binance is live, stale and unlisted at once,
  // and unlisted wins. Staleness changes the word and the dot of a live venue only, from "live" to
  // "late"; a connecting or disconnected one keeps both and just gains the stale class on the
  // card. Jupiter has its own word for unlisted.
  const Case cases[] = {
      {Venue::Binance, ConnState::Live, true, true, "card venue unlisted", "dot bad", "not listed"},
      {Venue::Gate, ConnState::Disconnected, false, true, "card venue unlisted", "dot bad", "not listed"},
      {Venue::Jupiter, ConnState::Connecting, true, true, "card venue unlisted", "dot bad", "no Solana token"},
      {Venue::Bybit, ConnState::Connecting, true, false, "card venue stale", "dot warn", "connecting"},
      {Venue::Bybit, ConnState::Connecting, false, false, "card venue", "dot warn", "connecting"},
      {Venue::Okx, ConnState::Live, true, false, "card venue stale", "dot warn", "late"},
      {Venue::Okx, ConnState::Live, false, false, "card venue", "dot ok", "live"},
      {Venue::Mexc, ConnState::Disconnected, true, false, "card venue stale", "dot bad", "disconnected"},
      {Venue::Mexc, ConnState::Disconnected, false, false, "card venue", "dot bad", "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.venue.name()) + " " + c.word + (c.stale ? " stale" : ""));
    auto v = view_of(c.venue);
    v.state = c.state;
    v.stale = c.stale;
    v.unlisted = c.unlisted;
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    EXPECT_EQ(t.dom().classes(), c.card);
    // The dot must be the first element inside the status. The exact text match that follows also
    // shows that the dot adds no text of its own.
    EXPECT_EQ(t.find("span.status").element_children().at(0).classes(), c.dot);
    EXPECT_EQ(t.find("span.status").text(), c.word);
  }
}

// Snapshots that stopped coming: whatever the last view said, the card is stale and says
// since when, with no quote a second now, its last prices still on view.
TEST(VenueCard, ACardOfSnapshotsThatStoppedComingIsStaleWhateverItsView) {
  struct Case {
    Venue venue;
    ConnState state;
    bool stale;
    bool unlisted;
    long long silent_s;
  };
  // Silence outranks everything the view says, even unlisted, as the Gate row shows. Most rows
  // have stale set to false, so the stale class must come from the silent seconds and not from the
  // view.
  const Case cases[] = {
      {Venue::Binance, ConnState::Live, false, false, 3},
      {Venue::Okx, ConnState::Live, true, false, 4},
      {Venue::Bybit, ConnState::Connecting, false, false, 12},
      {Venue::Mexc, ConnState::Disconnected, false, false, 3},
      {Venue::Gate, ConnState::Live, false, true, 3},
      {Venue::Jupiter, ConnState::Live, false, false, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.venue.name()) + " " + std::to_string(c.silent_s));
    auto v = view_of(c.venue);
    v.state = c.state;
    v.stale = c.stale;
    v.unlisted = c.unlisted;
    v.bid = 150.25;
    v.ask = 150.27;
    // An age of 4 ms and a rate of 42 would show as "4 ms" and "42/s" if the card still read them
    // from the view, so the texts expected below prove that they are overridden.
    v.age_ms = 4;
    v.rate = 42;
    TestRoot t;
    // The second property is the number of seconds without a snapshot. Leaving it out, as the
    // other tests do, or passing nullopt shows the view as it is.
    t.mount(velmora::ui::component<VenueCard>({v, c.silent_s}));
    EXPECT_EQ(t.dom().classes(), "card venue stale");
    EXPECT_EQ(t.find("span.status").element_children().at(0).classes(), "dot bad");
    EXPECT_EQ(t.find("span.status").text(), "stale");
    EXPECT_EQ(stats(t).at("Last quote").text(), fmt::format("no update for {} s", c.silent_s));
    EXPECT_EQ(stats(t).at("Rate").text(), "0/s");
    // The price is the one figure still taken from the view: 150.25 is shown with three decimals.
    EXPECT_EQ(t.find("span.px.bid").text(), "150.250");
  }
  // Coming again: the view as it is.
  auto v = view_of(Venue::Binance);
  // The same age and rate as in the loop, now expected to appear unchanged.
  v.state = ConnState::Live;
  v.stale = false;
  v.age_ms = 4;
  v.rate = 42;
  TestRoot t;
  t.mount(velmora::ui::component<VenueCard>({v, std::nullopt}));
  EXPECT_EQ(t.find("span.status").text(), "live");
  EXPECT_EQ(stats(t).at("Last quote").text(), "4 ms");
  EXPECT_EQ(stats(t).at("Rate").text(), "42/s");
}

TEST(VenueCard, DeviationIsFarFromTwoBasisPointsEitherWay) {
  struct Case {
    std::optional<double> dev;
    bool far;
    const char* text;
  };
  // The limit is inclusive and applies to the size of the value: 2.00 is far, 1.99 is not, and the
  // sign makes no difference. The percentage is the basis points divided by 100, so 35 bps reads
  // 0.3500 %. NaN is never far, since comparing it with a limit is false, and its sign is not
  // printed.
  const Case cases[] = {
      {2.0, true, "+2.00 bps (+0.0200 %)"},
      {-2.0, true, "-2.00 bps (-0.0200 %)"},
      {1.99, false, "+1.99 bps (+0.0199 %)"},
      {-1.99, false, "-1.99 bps (-0.0199 %)"},
      {35.0, true, "+35.00 bps (+0.3500 %)"},
      {std::numeric_limits<double>::quiet_NaN(), false, "NaN bps (NaN %)"},
      {-std::numeric_limits<double>::quiet_NaN(), false, "NaN bps (NaN %)"},
      {std::nullopt, false, kDash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = view_of(Venue::Binance);
    v.deviation_bps = c.dev;
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    // Copies the element out of the temporary map. A reference would dangle once this statement
    // ends.
    auto dd = stats(t).at("vs median");
    EXPECT_EQ(dd.classes(), c.far ? "dev-far" : "");
    EXPECT_EQ(dd.text(), c.text);
  }
}

TEST(VenueCard, FiguresOfAQuotingExchange) {
  auto v = view_of(Venue::Okx);
  v.state = ConnState::Live;
  v.stale = false;
  // Bid and ask are not a realistic pair; they cover both ends of the price format. The large one
  // is cut to two decimals, while the small one keeps six significant digits, so 0.00001234
  // becomes 0.0000123400.
  v.bid = 65000.5;
  v.ask = 0.00001234;
  v.spread_bps = -1.25;  // crossed: shown as its size
  v.age_ms = 42;
  v.rate = 17;
  // Milliseconds are rounded to the nearest whole number: -4.4 gives -4, and 35.6 further down
  // gives 36, which cutting off the fraction would not.
  v.lead_ms = -4.4;
  v.network_ms = 35.6;
  v.fee_bps = 5.0;
  TestRoot t;
  t.mount(velmora::ui::component<VenueCard>({v}));
  EXPECT_EQ(t.find("span.px.bid").text(), "65000.50");
  EXPECT_EQ(t.find("span.px.ask").text(), "0.0000123400");
  auto s = stats(t);
  EXPECT_EQ(s.at("Spread").text(), "+1.25 bps (+0.0125 %)");
  EXPECT_EQ(s.at("Last quote").text(), "42 ms");
  EXPECT_EQ(s.at("Rate").text(), "17/s");
  EXPECT_EQ(s.at("Lag").text(), "-4 ms");
  EXPECT_EQ(s.at("Network").text(), "36 ms");
  EXPECT_EQ(s.at("Taker fee").text(), "5 bps (0.05 %)");
  auto dt = t.find_all("dt");
  // Fixes the place of the label, sixth in the list, and not just its presence. The explanation
  // hangs on the label, not on the value.
  EXPECT_EQ(dt.at(5).text(), "Network");
  EXPECT_EQ(dt.at(5).attr("title"), "Local receive time minus the exchange's timestamp");
  EXPECT_TRUE(t.find_all("p").empty());

  // A positive lag carries a plus sign, so the direction can be read either way.
  v.lead_ms = 12.4;
  v.fee_bps = 10.0;
  TestRoot t2;
  t2.mount(velmora::ui::component<VenueCard>({v}));
  EXPECT_EQ(stats(t2).at("Lag").text(), "+12 ms");
  EXPECT_EQ(stats(t2).at("Taker fee").text(), "10 bps (0.10 %)");
}

// Prices longer than ten characters are marked, so that the stylesheet shrinks them to fit
// their half of the card; the usual ones are not and keep their size.
TEST(VenueCard, OnlyLongPricesAreMarkedToShrink) {
  struct Case {
    std::optional<double> price;
    const char* text;
    bool marked;
  };
  // What counts is the length of the shown text, not the size of the number. "1234567.00" and
  // "0.00512345" have exactly ten characters and stay unmarked, "0.000234505" has eleven and is
  // marked.
  const Case cases[] = {
      {std::nullopt, kDash, false},         {150.123456, "150.123", false},
      {0.00512345, "0.00512345", false},    {1234567.0, "1234567.00", false},
      {0.000234505, "0.000234505", true},   {0.00002345, "0.0000234500", true},
      {123456789.0, "123456789.00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = view_of(Venue::Gate);
    v.bid = c.price;
    v.ask = c.price;
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    // Both sides get the same price, so bid and ask must follow the same rule.
    for (const char* side : {"span.px.bid", "span.px.ask"}) {
      auto px = t.find(side);
      EXPECT_EQ(px.text(), c.text);
      // Only the presence of the attribute is checked; its value is left open.
      EXPECT_EQ(px.attr("data-long").has_value(), c.marked);
    }
  }
}

// Figures longer than the value column of the narrowest card holds at full size are marked,
// so that the stylesheet sets them smaller rather than let them wrap.
TEST(VenueCard, OnlyLongFiguresAreMarkedToShrink) {
  struct Case {
    std::optional<double> deviation;
    const char* text;
    bool marked;
  };
  // The limit lies between the 22 characters of the -23.47 row and the 23 of the +123.45 row.
  const Case cases[] = {
      {std::nullopt, kDash, false},
      {2.13, "+2.13 bps (+0.0213 %)", false},
      {-23.47, "-23.47 bps (-0.2347 %)", false},
      {123.45, "+123.45 bps (+1.2345 %)", true},
      {1201.45, "+1201.45 bps (+12.0145 %)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = view_of(Venue::Mexc);
    v.deviation_bps = c.deviation;
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    auto dd = stats(t).at("vs median");
    EXPECT_EQ(dd.text(), c.text);
    EXPECT_EQ(dd.attr("data-long").has_value(), c.marked);
    // The two marks are independent: -23.47 bps is far but short enough to keep its size. Testing
    // the optional first keeps the missing deviation from being dereferenced.
    EXPECT_EQ(dd.has_class("dev-far"), c.deviation && std::abs(*c.deviation) >= 2.0);
  }
}

TEST(VenueCard, JupiterIsPolledAndSaysHowOften) {
  struct Case {
    std::optional<std::uint64_t> refresh_ms;
    std::optional<double> network_ms;
    const char* note;
    const char* network;
  };
  // The interval is shown in seconds with one decimal, so 2400 ms reads 2.4 s and 6000 ms reads
  // 6.0 s. A measured network time replaces the polled text, while Lag keeps it in every row. A
  // null note means that no paragraph is expected.
  const Case cases[] = {
      {2400, std::nullopt, "Executable quote for $100 of USDT, refreshed every 2.4 s", "n/a (polled)"},
      {6000, 20.0, "Executable quote for $100 of USDT, refreshed every 6.0 s", "20 ms"},
      {std::nullopt, std::nullopt, nullptr, "n/a (polled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto v = view_of(Venue::Jupiter);
    v.refresh_ms = c.refresh_ms;
    v.network_ms = c.network_ms;
    v.lead_ms = 30.0;  // never shown for a polled venue
    TestRoot t;
    t.mount(velmora::ui::component<VenueCard>({v}));
    auto s = stats(t);
    EXPECT_EQ(s.at("Lag").text(), "n/a (polled)");
    EXPECT_EQ(s.at("Network").text(), c.network);
    auto notes = t.find_all("p");
    if (c.note) {
      // Stops before notes[0] is read from an empty list. The figure expected further down is cut
      // from the note itself: rfind finds the last "every " and adding 6 steps over it, which
      // leaves "2.4 s".
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].classes(), "muted small note");
      EXPECT_EQ(notes[0].text(), c.note);
      // Its figure on one line.
      EXPECT_EQ(notes[0].find("span.fig").text(), std::string(c.note).substr(std::string(c.note).rfind("every ") + 6));
      // The note closes the card.
      EXPECT_EQ(t.dom().element_children().back().tag(), "p");
    } else {
      // Without a known interval the card leaves the whole note out rather than show it with a
      // gap.
      EXPECT_TRUE(notes.empty());
    }
  }
}

}  // namespace
