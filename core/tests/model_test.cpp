/*
 * Checks plain value types: their defaults, their equality rules and the texts made from them.
 * Most tests build a value by hand, then compare it with another value or with a literal string,
 * so a change to a default, an order or a wording fails here. The listing texts depend on the
 * process time zone, so those tests run in a fixture that holds a zone object.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

#include "model.hpp"

using namespace velmora_core;

TEST(Venue, FixedOrderAndNames) {
  const char* names[] = {"Binance", "Bybit", "MEXC", "Gate", "OKX", "Jupiter"};
  // Stops the test on a wrong size, because the loop below would otherwise read past the six
  // entries of names.
  ASSERT_EQ(Venue::ALL.size(), 6u);
  for (std::size_t i = 0; i < Venue::ALL.size(); ++i) {
    EXPECT_EQ(Venue::ALL[i].index(), i);
    EXPECT_EQ(Venue::ALL[i].name(), names[i]);
    EXPECT_EQ(fmt::format("{}", Venue::ALL[i]), names[i]);
    EXPECT_EQ(Venue::from_index(i), Venue::ALL[i]);
  }
  EXPECT_EQ(Venue::ALL[2], Venue::Mexc);
  EXPECT_EQ(Venue::ALL[5], Venue::Jupiter);
  // Index 6 is one past the last venue and must give an empty result, not a clamped or wrapped
  // venue.
  EXPECT_FALSE(Venue::from_index(6));
}

TEST(Snapshot, DefaultKnowsNothing) {
  Snapshot s = Snapshot::make_default();
  ASSERT_EQ(s.venues.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& v = s.venues[i];
    EXPECT_EQ(v.venue, Venue::ALL[i]);
    // Eight fields are tested in one expression, so a failure prints the venue index but not which
    // field was set.
    EXPECT_FALSE(v.bid || v.ask || v.spread_bps || v.age_ms || v.deviation_bps || v.lead_ms || v.network_ms ||
                 v.refresh_ms)
        << i;
    EXPECT_EQ(v.fee_bps, 0.0);
    EXPECT_EQ(v.rate, 0u);
    EXPECT_TRUE(v.stale);
    EXPECT_FALSE(v.unlisted);
    EXPECT_EQ(v.state, ConnState::Connecting);
  }
  EXPECT_TRUE(s.routes.empty());
  EXPECT_TRUE(s.lags.empty());
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(s.lag_samples, 0u);
  // Both ways of getting an empty snapshot must agree, or code comparing against one of them would
  // see a change that never happened.
  EXPECT_EQ(Snapshot{}, s);

  MarketSnapshot m = MarketSnapshot::make_default();
  EXPECT_TRUE(m.assets.empty());
  EXPECT_EQ(m.snapshot, s);
  EXPECT_FALSE(m.selected || m.adding || m.status);
}

TEST(Snapshot, EqualityIsFieldByField) {
  MarketSnapshot a;
  a.assets.push_back(AssetSummary{"SOL", JupToken{"So111", 9, "Wrapped SOL"}, GateListing{GateListing::Trading{}},
                                  150.25, 3.5, 4, 6});
  // b is reset to a before each later edit, so every inequality comes from a single changed field.
  MarketSnapshot b = a;
  EXPECT_EQ(a, b);
  b.snapshot.venues[3].rate = 1;
  EXPECT_NE(a, b);
  b = a;
  // This also needs a deep copy: if a and b shared the token, the edit would reach both and they
  // would still be equal.
  b.assets[0].jupiter->decimals = 6;
  EXPECT_NE(a, b);
  b = a;
  b.assets[0].gate = GateListing{GateListing::PairAdded{}};
  EXPECT_NE(a, b);

  // NaN never equals, so a view holding one always counts as changed.
  VenueView nan_view;
  nan_view.bid = std::numeric_limits<double>::quiet_NaN();
  // Comparing the object with itself also rules out an identity shortcut in the comparison.
  EXPECT_NE(nan_view, nan_view);
}

TEST(MarketEvent, QuoteSymbolsCompareByText) {
  // The fixed time point keeps the quote the same on every run, and sharing q leaves the symbol as
  // the only difference between the events.
  Quote q{12.0, std::chrono::steady_clock::time_point(std::chrono::seconds(5)), 1.0, 2.0, Venue::Okx};
  auto a = MarketEvent::quote(std::make_shared<const std::string>("BTC"), q);
  // A second allocation with the same text, so comparing the pointers instead of the strings would
  // fail the check below.
  auto b = MarketEvent::quote(std::make_shared<const std::string>("BTC"), q);
  auto c = MarketEvent::quote(std::make_shared<const std::string>("ETH"), q);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, MarketEvent::status(Venue::Okx, ConnState::Live));
  EXPECT_EQ(MarketEvent::status(Venue::Okx, ConnState::Live), MarketEvent::status(Venue::Okx, ConnState::Live));
  EXPECT_NE(MarketEvent::status(Venue::Okx, ConnState::Live), MarketEvent::status(Venue::Gate, ConnState::Live));
}

TEST(Event, NowStampsTwelveCharacterLocalTime) {
  // The spaces at both ends must survive, so the message may not be trimmed.
  auto e = Event::now(EventKind::Listing, "  Gate: trading ");
  EXPECT_EQ(e.message, "  Gate: trading ");
  EXPECT_EQ(e.kind, EventKind::Listing);
  ASSERT_EQ(e.time.size(), 12u);
  // The current time is unknown here, so only the shape is checked. The seconds pattern lets a
  // leap second of 60 through.
  EXPECT_TRUE(std::regex_match(e.time, std::regex(R"([0-2]\d:[0-5]\d:[0-6]\d\.\d{3})"))) << e.time;
}

// GoogleTest builds a new fixture object for each test, so zone_ exists before the body starts and
// lasts until after it ends.
class GateListingText : public ::testing::Test {
 protected:
  velmora_test::TimeZone zone_{"UTC"};
};

TEST_F(GateListingText, ShortAndLongTexts) {
  struct Case {
    GateListing listing;
    const char* short_text;
    const char* describe;
  };
  // The time 1'700'000'000 is 2023-11-14 22:13:20 UTC. Both texts drop the seconds, and the short
  // one drops the year as well.
  const Case cases[] = {
      {{GateListing::NotListed{}}, "not on Gate", "Gate does not list the coin"},
      {{GateListing::Delisted{}}, "Gate: delisted", "Gate has delisted the coin"},
      {{GateListing::CoinAdded{true}}, "Gate: deposits open", "Gate added the coin with deposits open, no USDT pair yet"},
      {{GateListing::CoinAdded{false}}, "Gate: coin added", "Gate added the coin, deposits closed, no USDT pair yet"},
      {{GateListing::PairAdded{1'700'000'000}}, "Gate: opens 14 Nov 22:13",
       "Gate added the USDT pair, buying opens 2023-11-14 22:13"},
      {{GateListing::PairAdded{std::nullopt}}, "Gate: pair added", "Gate added the USDT pair, trading not open yet"},
      {{GateListing::Trading{}}, "Gate: trading", "Gate trades the USDT pair"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.listing.short_text(), c.short_text);
    EXPECT_EQ(c.listing.describe(), c.describe);
  }
}

TEST_F(GateListingText, TimesBeyondTheCalendarShowTheNumber) {
  // This many seconds is roughly 31.7 million years, so the texts fall back to the raw number
  // instead of a date.
  GateListing far{GateListing::PairAdded{1'000'000'000'000'000LL}};
  EXPECT_EQ(far.short_text(), "Gate: opens 1000000000000000");
  EXPECT_EQ(far.describe(), "Gate added the USDT pair, buying opens 1000000000000000");
  GateListing before{GateListing::PairAdded{-1'000'000'000'000'000LL}};
  EXPECT_EQ(before.short_text(), "Gate: opens -1000000000000000");
}

TEST_F(GateListingText, LocalZoneApplies) {
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library read the changed TZ value before the texts are built.
  tzset();
  GateListing l{GateListing::PairAdded{1'700'000'000}};
  // Tokyo is nine hours ahead of UTC, so 22:13 on the 14th becomes 07:13 on the 15th and the day
  // has to move too.
  EXPECT_EQ(l.short_text(), "Gate: opens 15 Nov 07:13");
  EXPECT_EQ(l.describe(), "Gate added the USDT pair, buying opens 2023-11-15 07:13");
}

TEST(GateListing, EqualOnlyWithSameVariantAndPayload) {
  using G = GateListing;
  EXPECT_EQ(G{G::PairAdded{5}}, G{G::PairAdded{5}});
  EXPECT_NE(G{G::PairAdded{5}}, G{G::PairAdded{6}});
  // A missing opening time is a value of its own and differs from any known time.
  EXPECT_NE(G{G::PairAdded{5}}, G{G::PairAdded{}});
  EXPECT_NE(G{G::CoinAdded{true}}, G{G::CoinAdded{false}});
  EXPECT_NE(G{G::NotListed{}}, G{G::Delisted{}});
  EXPECT_TRUE(G{G::Trading{}}.is<G::Trading>());
}

TEST(JupiterTokenPairs, TokenAssetsInWatchlistOrder) {
  std::vector<Asset> assets = {
      {"BTC", std::nullopt},
      {"SOL", JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"}},
      {"ETH", std::nullopt},
      {"JUP", JupToken{"JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", 6, ""}},
  };
  auto pairs = jupiter_token_pairs(assets);
  // Assets without a token are skipped and the rest keep their order, so entries 1 and 3 become
  // pairs 0 and 1. An empty token name does not exclude JUP.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (JupTokenPair{"SOL", *assets[1].jupiter}));
  EXPECT_EQ(pairs[1], (JupTokenPair{"JUP", *assets[3].jupiter}));
  EXPECT_TRUE(jupiter_token_pairs({}).empty());
}
