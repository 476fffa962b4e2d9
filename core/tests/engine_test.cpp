#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"

using namespace velmora_core;
using namespace velmora_core::engine;
using namespace std::chrono_literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Drives one engine with explicit instants: a fixed base plus offsets in ms.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(EngineSettings settings = {}) : eng(settings) {}

  static Instant at(double ms) {
    return base + std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms));
  }
  void status(Venue v, ConnState s, double ms) { eng.on_event(MarketEvent::status(v, s), at(ms)); }
  void live(Venue v, double ms = 0) { status(v, ConnState::Live, ms); }
  void quote(Venue v, double bid, double ask, double ms, std::optional<double> latency = std::nullopt) {
    eng.on_event(MarketEvent::quote(symbol, Quote{latency, at(ms), bid, ask, v}), at(ms));
  }
  void mid(Venue v, double m, double ms) { quote(v, m, m, ms); }

  // Messages of the log, newest first.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : eng.events()) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> messages_of(EventKind kind) const {
    std::vector<std::string> out;
    for (const auto& e : eng.events())
      if (e.kind == kind) out.push_back(e.message);
    return out;
  }

  static inline const Instant base = Instant(std::chrono::hours(1000));
  std::shared_ptr<const std::string> symbol = std::make_shared<const std::string>("BTC");
  Engine eng;
};

// Moves of several venues: each step moves a venue's mid 1 % in one direction.
class LagTest : public EngineTest {
 protected:
  void prime(std::initializer_list<Venue> vs) {
    for (Venue v : vs) mid(v, price[v.index()], 0);
  }
  void step(Venue v, double ms, bool up = true) {
    price[v.index()] *= up ? 1.01 : 0.99;
    mid(v, price[v.index()], ms);
  }
  // n rounds, 10 s apart (older moves expire), in which `first` moves and `second`
  // follows `lag` ms later.
  void rounds(Venue first, Venue second, double lag, int n, double start = 10'000) {
    for (int k = 0; k < n; ++k) {
      double t = start + 10'000.0 * k;
      step(first, t);
      step(second, t + lag);
    }
  }
  std::array<double, 6> price{100, 100, 100, 100, 100, 100};
};

}  // namespace

TEST(Median, UpperMedianByTotalOrder) {
  struct Case {
    std::vector<double> values;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{7.0}, 7.0},
      {{10.0, 1.0, 2.0}, 2.0},
      {{1.0, 2.0, 3.0, 10.0}, 3.0},  // even count: the upper middle value, no averaging
      {{-5.0, -1.0}, -1.0},
      {{kNaN, 2.0, 1.0}, 2.0},  // NaN sorts above every number
      {{-kInf, 1.0, kInf}, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(median(c.values), c.expected) << c.values.size();
  // Total order puts -0 below +0.
  auto z = median(std::vector<double>{0.0, -0.0});
  ASSERT_TRUE(z);
  EXPECT_FALSE(std::signbit(*z));
  z = median(std::vector<double>{0.0, -0.0, -0.0});
  EXPECT_TRUE(std::signbit(*z));
}

TEST_F(EngineTest, ConsensusMidOddAndEven) {
  for (Venue v : {Venue::Binance, Venue::Bybit, Venue::Mexc, Venue::Gate}) live(v);
  mid(Venue::Binance, 10.0, 0);
  EXPECT_FALSE(eng.consensus_mid(at(1)));
  mid(Venue::Bybit, 1.0, 0);
  mid(Venue::Mexc, 2.0, 0);
  EXPECT_EQ(eng.consensus_mid(at(1)), 2.0);
  EXPECT_EQ(eng.summary(at(1)).mid, 2.0);
  mid(Venue::Gate, 3.0, 0);
  EXPECT_EQ(eng.consensus_mid(at(1)), 2.5);
  EXPECT_EQ(eng.summary(at(1)).mid, 2.5);
  // Stale venues leave the consensus.
  mid(Venue::Gate, 3.0, 4'000);
  EXPECT_EQ(eng.consensus_mid(at(6'000)), std::nullopt);
}

TEST_F(EngineTest, OneFreshVenueHasNoConsensusNoRoutesNoDeviation) {
  live(Venue::Binance);
  live(Venue::Bybit);
  quote(Venue::Binance, 99, 101, 0);
  auto snap = eng.snapshot(at(10));
  EXPECT_TRUE(snap.routes.empty());
  for (const auto& v : snap.venues) EXPECT_FALSE(v.deviation_bps);
  auto s = eng.summary(at(10));
  EXPECT_FALSE(s.mid);
  EXPECT_FALSE(s.best_gross_bps);
  EXPECT_EQ(s.fresh_venues, 1u);

  quote(Venue::Bybit, 100, 102, 5);
  auto routes = eng.routes(at(10));
  ASSERT_EQ(routes.size(), 2u);
  // Buy Binance at 101, sell Bybit at 100, over the mean mid 100.5.
  EXPECT_EQ(routes[0].buy, Venue::Binance);
  EXPECT_EQ(routes[0].sell, Venue::Bybit);
  EXPECT_DOUBLE_EQ(routes[0].gross_bps, -1.0 / 100.5 * 10000);
  EXPECT_DOUBLE_EQ(routes[0].net_bps, -1.0 / 100.5 * 10000 - 20);
  EXPECT_DOUBLE_EQ(routes[1].gross_bps, -3.0 / 100.5 * 10000);
  EXPECT_EQ(eng.summary(at(10)).best_gross_bps, routes[0].gross_bps);
}

TEST_F(EngineTest, RoutesSortStablyOnEqualEdges) {
  for (Venue v : {Venue::Binance, Venue::Mexc, Venue::Okx}) {
    live(v);
    quote(v, 99, 101, 0);
  }
  auto routes = eng.routes(at(1));
  std::vector<std::pair<Venue, Venue>> order;
  for (const auto& r : routes) order.emplace_back(r.buy, r.sell);
  std::vector<std::pair<Venue, Venue>> expected = {
      {Venue::Binance, Venue::Mexc}, {Venue::Binance, Venue::Okx}, {Venue::Mexc, Venue::Binance},
      {Venue::Mexc, Venue::Okx},     {Venue::Okx, Venue::Binance}, {Venue::Okx, Venue::Mexc}};
  EXPECT_EQ(order, expected);
  // Net differs by the fees (MEXC 5, the others 10).
  EXPECT_DOUBLE_EQ(routes[0].net_bps, routes[0].gross_bps - 15);
  EXPECT_DOUBLE_EQ(routes[1].net_bps, routes[1].gross_bps - 20);

  // OKX bids above the others' asks: its sell routes move to the front.
  quote(Venue::Okx, 103, 104, 1);
  routes = eng.routes(at(2));
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(std::make_pair(routes[0].buy, routes[0].sell), std::make_pair(Venue(Venue::Binance), Venue(Venue::Okx)));
  EXPECT_EQ(std::make_pair(routes[1].buy, routes[1].sell), std::make_pair(Venue(Venue::Mexc), Venue(Venue::Okx)));
  for (std::size_t i = 1; i < routes.size(); ++i) EXPECT_GE(routes[i - 1].gross_bps, routes[i].gross_bps);
  EXPECT_DOUBLE_EQ(routes[0].gross_bps, 2.0 / 101.75 * 10000);
  EXPECT_EQ(eng.summary(at(2)).best_gross_bps, routes[0].gross_bps);
  EXPECT_EQ(eng.snapshot(at(2)).routes[0].peak_bps, routes[0].gross_bps);
}

TEST_F(EngineTest, MoveThresholdAndAnchor) {
  mid(Venue::Binance, 100.0, 0);
  EXPECT_EQ(eng.venue(Venue::Binance).anchor, 100.0);
  mid(Venue::Binance, 100.0299, 100);  // 2.99 bps: no move, the anchor stays
  EXPECT_TRUE(eng.moves().empty());
  EXPECT_EQ(eng.venue(Venue::Binance).anchor, 100.0);
  mid(Venue::Binance, 100.03, 200);  // 3.0 bps from the kept anchor
  ASSERT_EQ(eng.moves().size(), 1u);
  EXPECT_TRUE(eng.moves()[0].up);
  EXPECT_EQ(eng.moves()[0].at, at(200));
  EXPECT_EQ(eng.venue(Venue::Binance).anchor, 100.03);
  mid(Venue::Binance, 99.99, 300);  // back down 4 bps
  ASSERT_EQ(eng.moves().size(), 2u);
  EXPECT_FALSE(eng.moves()[1].up);
}

class ExactThreshold : public EngineTest {
 protected:
  static EngineSettings settings() {
    EngineSettings s;
    s.move_threshold_bps = (10003.0 - 10000.0) / 10000.0 * 10000.0;
    return s;
  }
  ExactThreshold() : EngineTest(settings()) {}
};

TEST_F(ExactThreshold, MoveEqualToTheThresholdCounts) {
  mid(Venue::Okx, 10000.0, 0);
  mid(Venue::Okx, 10003.0, 10);
  EXPECT_EQ(eng.moves().size(), 1u);
}

TEST_F(EngineTest, StatusChangeClearsTheAnchor) {
  mid(Venue::Gate, 100.0, 0);
  status(Venue::Gate, ConnState::Disconnected, 10);
  EXPECT_FALSE(eng.venue(Venue::Gate).anchor);
  mid(Venue::Gate, 110.0, 20);  // first quote after the change: a new anchor, no move
  EXPECT_TRUE(eng.moves().empty());
  EXPECT_EQ(eng.venue(Venue::Gate).anchor, 110.0);
}

TEST_F(LagTest, SampleSignsAndLeaders) {
  prime({Venue::Binance, Venue::Bybit});
  step(Venue::Binance, 1'000);
  step(Venue::Bybit, 1'120);
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{120.0});
  auto lags = eng.lag_pairs();
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0], (PairLag{120.0, 1, Venue::Binance, Venue::Bybit, false}));

  step(Venue::Bybit, 10'000, false);
  step(Venue::Binance, 10'080, false);
  EXPECT_EQ(eng.pair_samples(Venue::Bybit, Venue::Binance), (std::vector<double>{120.0, -80.0}));
  // Upper median of {-80, 120} is 120: still Binance.
  EXPECT_EQ(eng.lag_pairs()[0].leader, Venue::Binance);
  step(Venue::Bybit, 20'000);
  step(Venue::Binance, 20'080);
  lags = eng.lag_pairs();
  EXPECT_EQ(lags[0], (PairLag{80.0, 3, Venue::Bybit, Venue::Binance, false}));
}

TEST_F(LagTest, ZeroMedianNamesTheHigherVenueLeader) {
  prime({Venue::Mexc, Venue::Okx});
  step(Venue::Mexc, 1'000);
  step(Venue::Okx, 1'000);
  EXPECT_EQ(eng.pair_samples(Venue::Mexc, Venue::Okx), std::vector<double>{0.0});
  auto lags = eng.lag_pairs();
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0].leader, Venue::Okx);
  EXPECT_EQ(lags[0].lagger, Venue::Mexc);
  EXPECT_EQ(lags[0].lag_ms, 0.0);
}

TEST_F(LagTest, OneMoveMatchesEveryEarlierVenue) {
  prime({Venue::Binance, Venue::Bybit, Venue::Mexc});
  step(Venue::Binance, 1'000);
  step(Venue::Mexc, 1'050);
  step(Venue::Bybit, 1'120);
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Mexc), std::vector<double>{50.0});
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{120.0});
  // MEXC (the higher venue) moved first: negative.
  EXPECT_EQ(eng.pair_samples(Venue::Bybit, Venue::Mexc), std::vector<double>{-70.0});
  // A down move matches nothing of the up moves.
  step(Venue::Okx, 1'200, false);
  EXPECT_TRUE(eng.pair_samples(Venue::Binance, Venue::Okx).empty());
  EXPECT_EQ(eng.snapshot(at(1'300)).lag_samples, 3u);
}

TEST_F(LagTest, SameVenueSameDirectionIgnoredOppositeRecorded) {
  prime({Venue::Binance, Venue::Bybit});
  step(Venue::Binance, 1'000);
  step(Venue::Binance, 2'000);  // still holds its up move from 1000: ignored
  ASSERT_EQ(eng.moves().size(), 1u);
  EXPECT_EQ(eng.moves()[0].at, at(1'000));
  EXPECT_EQ(eng.venue(Venue::Binance).anchor, price[0]);  // the anchor moved all the same
  step(Venue::Binance, 2'500, false);  // opposite direction: recorded
  ASSERT_EQ(eng.moves().size(), 2u);
  EXPECT_FALSE(eng.moves()[1].up);
  step(Venue::Bybit, 2'600);  // matches only the first up move
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{1'600.0});
}

TEST_F(LagTest, MovesOfExactlyTheWindowStay) {
  prime({Venue::Binance, Venue::Bybit, Venue::Gate});
  step(Venue::Binance, 1'000);
  step(Venue::Bybit, 3'000);  // exactly 2 s later: matched
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{2'000.0});
  step(Venue::Gate, 3'000.000001);  // Binance's move is now 1 ns past the window
  EXPECT_TRUE(eng.pair_samples(Venue::Binance, Venue::Gate).empty());
  EXPECT_EQ(eng.pair_samples(Venue::Bybit, Venue::Gate).size(), 1u);
  EXPECT_EQ(eng.moves().size(), 2u);
}

// Quotes of different feeds can reach the engine out of receive-time order.
TEST_F(LagTest, OutOfOrderMovesMatchOnceWithoutNegativeTime) {
  prime({Venue::Binance, Venue::Bybit});
  step(Venue::Binance, 1'000);
  step(Venue::Bybit, 900);  // received before Binance's move: the sample is 0, not -100
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{0.0});
  // Bybit's own move has left the window, Binance's has not: already matched by Bybit.
  step(Venue::Bybit, 2'950);
  EXPECT_EQ(eng.pair_samples(Venue::Binance, Venue::Bybit), std::vector<double>{0.0});
  ASSERT_EQ(eng.moves().size(), 2u);
  EXPECT_EQ(eng.moves()[0].venue, Venue::Binance);
  EXPECT_TRUE(eng.moves()[0].seen[Venue::Bybit]);
}

TEST_F(LagTest, JupiterTakesNoPartInMoves) {
  prime({Venue::Binance});
  mid(Venue::Jupiter, 100, 0);
  step(Venue::Binance, 1'000);
  mid(Venue::Jupiter, 150, 1'100);
  mid(Venue::Jupiter, 50, 1'200);
  EXPECT_EQ(eng.moves().size(), 1u);
  EXPECT_FALSE(eng.venue(Venue::Jupiter).anchor);
  EXPECT_TRUE(eng.pair_samples(Venue::Binance, Venue::Jupiter).empty());
}

TEST_F(LagTest, FiftyFirstSampleDropsTheOldest) {
  prime({Venue::Binance, Venue::Bybit});
  for (int k = 0; k < 51; ++k) rounds(Venue::Binance, Venue::Bybit, k + 1, 1, 10'000.0 * (k + 1));
  auto s = eng.pair_samples(Venue::Binance, Venue::Bybit);
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.front(), 2.0);
  EXPECT_EQ(s.back(), 51.0);
  auto snap = eng.snapshot(at(600'000));
  EXPECT_EQ(snap.lag_samples, 50u);
  ASSERT_EQ(snap.lags.size(), 1u);
  EXPECT_EQ(snap.lags[0].samples, 50u);
  EXPECT_EQ(snap.lags[0].lag_ms, 27.0);  // upper median of 2..51
}

TEST_F(LagTest, ReliabilityAtFiveSamples) {
  prime({Venue::Binance, Venue::Bybit});
  rounds(Venue::Binance, Venue::Bybit, 100, 4);
  auto snap = eng.snapshot(at(100'000));
  ASSERT_EQ(snap.lags.size(), 1u);
  EXPECT_EQ(snap.lags[0], (PairLag{100.0, 4, Venue::Binance, Venue::Bybit, false}));
  for (const auto& v : snap.venues) EXPECT_FALSE(v.lead_ms) << v.venue.name();

  rounds(Venue::Binance, Venue::Bybit, 100, 1, 60'000);
  snap = eng.snapshot(at(100'000));
  EXPECT_TRUE(snap.lags[0].reliable);
  EXPECT_EQ(snap.venues[0].lead_ms, -100.0);  // Binance moves first
  EXPECT_EQ(snap.venues[1].lead_ms, 100.0);   // Bybit trails
  EXPECT_FALSE(snap.venues[2].lead_ms);
}

TEST_F(LagTest, VenueLagIsTheMeanOverReliablePairs) {
  prime({Venue::Binance, Venue::Bybit, Venue::Mexc});
  for (int k = 0; k < 5; ++k) {
    double t = 10'000.0 * (k + 1);
    step(Venue::Binance, t);
    step(Venue::Mexc, t + 50);
    step(Venue::Bybit, t + 100);
  }
  auto lead = eng.lags();
  EXPECT_EQ(lead[0], -75.0);  // -100 against Bybit, -50 against MEXC
  EXPECT_EQ(lead[1], 75.0);   // +100 after Binance, +50 after MEXC
  EXPECT_EQ(lead[2], 0.0);    // +50 after Binance, -50 before Bybit
  EXPECT_FALSE(lead[3]);
  auto pairs = eng.lag_pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (PairLag{100.0, 5, Venue::Binance, Venue::Bybit, true}));
  // Equal lags keep pair order.
  EXPECT_EQ(pairs[1], (PairLag{50.0, 5, Venue::Binance, Venue::Mexc, true}));
  EXPECT_EQ(pairs[2], (PairLag{50.0, 5, Venue::Mexc, Venue::Bybit, true}));
}

TEST_F(EngineTest, LatencySamplesAndLogAreBounded) {
  live(Venue::Okx);
  for (int i = 0; i <= 200; ++i) quote(Venue::Okx, 99, 101, i, static_cast<double>(i));
  const auto& samples = eng.venue(Venue::Okx).samples;
  ASSERT_EQ(samples.size(), 200u);
  EXPECT_EQ(samples[0], 1.0);
  EXPECT_EQ(samples.back(), 200.0);
  EXPECT_EQ(eng.snapshot(at(300)).venues[4].network_ms, 101.0);  // upper median of 1..200

  Engine fresh;
  for (int i = 0; i <= 200; ++i) fresh.push_event(EventKind::Listing, "line " + std::to_string(i));
  auto events = fresh.events();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().message, "line 200");
  EXPECT_EQ(events.back().message, "line 1");
  EXPECT_EQ(fresh.snapshot(base).events, events);
}

TEST_F(EngineTest, EachLogEntryIsAnInfoLine) {
  velmora_test::LogCapture cap;
  log::get("velmora_core::engine").set_level(spdlog::level::info);
  live(Venue::Binance);
  eng.push_event(EventKind::Listing, "SOL: Gate trades the USDT pair");
  auto events = eng.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "SOL: Gate trades the USDT pair");
  EXPECT_EQ(events[0].kind, EventKind::Listing);
  EXPECT_EQ(events[0].time.size(), 12u);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO velmora_core::engine: Binance connected",
                                                   "INFO velmora_core::engine: SOL: Gate trades the USDT pair"}));
}

TEST_F(EngineTest, ConnectionLines) {
  // The coordinator's replay of the venues' states to a new engine.
  const ConnState replay[] = {ConnState::Live, ConnState::Connecting, ConnState::Live,
                              ConnState::Disconnected, ConnState::Connecting, ConnState::Live};
  for (Venue v : Venue::ALL) status(v, replay[v.index()], 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Jupiter connected", "Gate disconnected, reconnecting",
                                                  "MEXC connected", "Binance connected"}));
  for (const auto& e : eng.events()) EXPECT_EQ(e.kind, EventKind::Connection);
  EXPECT_EQ(eng.venue(Venue::Binance).connected_since, at(0));
  EXPECT_FALSE(eng.venue(Venue::Bybit).connected_since);

  status(Venue::Binance, ConnState::Live, 5);  // unchanged: nothing at all
  EXPECT_EQ(eng.events().size(), 4u);
  EXPECT_EQ(eng.venue(Venue::Binance).connected_since, at(0));
  status(Venue::Binance, ConnState::Disconnected, 10);
  status(Venue::Binance, ConnState::Connecting, 20);
  EXPECT_EQ(messages().front(), "Binance disconnected, reconnecting");
  EXPECT_EQ(eng.events().size(), 5u);
  EXPECT_FALSE(eng.venue(Venue::Binance).connected_since);
}

TEST_F(EngineTest, OpportunityLineOncePerPositiveStretch) {
  live(Venue::Binance);
  live(Venue::Bybit);
  quote(Venue::Binance, 99, 101, 0);
  quote(Venue::Bybit, 102, 104, 0);
  EXPECT_EQ(messages_of(EventKind::Opportunity),
            std::vector<std::string>{"Buy Binance / sell Bybit: +98.52 bps (+0.9852 %) gross, "
                                     "+78.52 bps (+0.7852 %) net"});
  EXPECT_TRUE(eng.edge_open(Venue::Binance, Venue::Bybit));
  EXPECT_FALSE(eng.edge_open(Venue::Bybit, Venue::Binance));

  quote(Venue::Bybit, 102.5, 104, 100);  // still positive: nothing new
  EXPECT_EQ(messages_of(EventKind::Opportunity).size(), 1u);
  double peak = eng.peak_bps(Venue::Binance, Venue::Bybit);

  // A gap in quotes keeps the flag: positive again after going stale is no new line.
  quote(Venue::Bybit, 102.5, 104, 7'000);
  EXPECT_EQ(eng.routes(at(7'000)).size(), 0u);
  quote(Venue::Binance, 99, 101, 7'000);
  EXPECT_EQ(messages_of(EventKind::Opportunity).size(), 1u);

  // Falling to zero or below closes the edge; rising again opens a new line.
  quote(Venue::Bybit, 101.2, 101.4, 7'100);  // gross 19.87: net below zero
  EXPECT_FALSE(eng.edge_open(Venue::Binance, Venue::Bybit));
  EXPECT_EQ(messages_of(EventKind::Opportunity).size(), 1u);
  quote(Venue::Bybit, 101.5, 102, 7'200);
  auto opp = messages_of(EventKind::Opportunity);
  ASSERT_EQ(opp.size(), 2u);
  EXPECT_EQ(opp[0], "Buy Binance / sell Bybit: +49.57 bps (+0.4957 %) gross, +29.57 bps (+0.2957 %) net");

  // The peak is the highest gross ever seen for the pair.
  auto snap = eng.snapshot(at(7'200));
  ASSERT_FALSE(snap.routes.empty());
  EXPECT_EQ(snap.routes[0].buy, Venue::Binance);
  EXPECT_LT(snap.routes[0].gross_bps, peak);
  EXPECT_EQ(snap.routes[0].peak_bps, peak);
  EXPECT_EQ(eng.peak_bps(Venue::Binance, Venue::Bybit), peak);
}

class ZeroFees : public EngineTest {
 protected:
  static EngineSettings settings() {
    EngineSettings s;
    s.taker_fee_bps = {0, 0, 0, 0, 0, 0};
    return s;
  }
  ZeroFees() : EngineTest(settings()) {}
};

TEST_F(ZeroFees, NetOfExactlyZeroIsNoEdge) {
  live(Venue::Gate);
  live(Venue::Okx);
  quote(Venue::Gate, 99, 100, 0);
  quote(Venue::Okx, 100, 101, 0);  // sells at exactly the other's ask
  EXPECT_EQ(eng.routes(at(0))[0].net_bps, 0.0);
  EXPECT_FALSE(eng.edge_open(Venue::Gate, Venue::Okx));
  quote(Venue::Okx, 100.01, 101, 10);
  EXPECT_TRUE(eng.edge_open(Venue::Gate, Venue::Okx));
  quote(Venue::Okx, 100, 101, 20);
  EXPECT_FALSE(eng.edge_open(Venue::Gate, Venue::Okx));
  quote(Venue::Okx, 100.02, 101, 30);
  EXPECT_EQ(messages_of(EventKind::Opportunity).size(), 2u);
}

class RebateFees : public EngineTest {
 protected:
  static EngineSettings settings() {
    EngineSettings s;
    s.taker_fee_bps = {-5, -5, 0, 0, 0, 0};
    return s;
  }
  RebateFees() : EngineTest(settings()) {}
};

TEST_F(RebateFees, OpportunityLineShowsBothSigns) {
  live(Venue::Binance);
  live(Venue::Bybit);
  quote(Venue::Binance, 99.98, 100, 0);
  quote(Venue::Bybit, 99.98, 100.02, 0);
  EXPECT_EQ(messages_of(EventKind::Opportunity),
            (std::vector<std::string>{
                "Buy Bybit / sell Binance: -4.00 bps (-0.0400 %) gross, +6.00 bps (+0.0600 %) net",
                "Buy Binance / sell Bybit: -2.00 bps (-0.0200 %) gross, +8.00 bps (+0.0800 %) net"}));
}

TEST_F(EngineTest, StaleAndRecoveryLines) {
  live(Venue::Binance);
  eng.tick(at(0));
  EXPECT_TRUE(messages_of(EventKind::Stale).empty());  // no quote yet: nothing to say
  quote(Venue::Binance, 99, 101, 0);
  eng.tick(at(4'999));
  EXPECT_TRUE(messages_of(EventKind::Stale).empty());
  eng.tick(at(5'000));
  eng.tick(at(6'000));
  EXPECT_EQ(messages_of(EventKind::Stale), std::vector<std::string>{"Binance is late: no quote for 5.0s"});
  EXPECT_TRUE(eng.venue(Venue::Binance).stale_noted);
  quote(Venue::Binance, 99, 101, 7'000);
  eng.tick(at(7'000));
  eng.tick(at(7'050));
  EXPECT_EQ(messages_of(EventKind::Stale),
            (std::vector<std::string>{"Binance quoting again", "Binance is late: no quote for 5.0s"}));
  // Disconnecting with a recent quote: late at the next tick.
  status(Venue::Binance, ConnState::Disconnected, 7'100);
  eng.tick(at(7'100));
  EXPECT_EQ(messages().front(), "Binance is late: no quote for 5.0s");
  EXPECT_EQ(eng.events()[0].kind, EventKind::Stale);
}

TEST_F(EngineTest, JupiterThresholdFollowsTheRefresh) {
  struct Case {
    std::chrono::nanoseconds refresh;
    std::chrono::nanoseconds threshold;
    const char* line;
  };
  const Case cases[] = {
      {10s, 25s, "Jupiter is late: no quote for 25.0s"},
      {1s, 5s, "Jupiter is late: no quote for 5.0s"},
      {2400ms, 6s, "Jupiter is late: no quote for 6.0s"},
      {3s, 7500ms, "Jupiter is late: no quote for 7.5s"},
  };
  for (const auto& c : cases) {
    Engine e;
    e.set_jupiter_refresh(c.refresh);
    e.on_event(MarketEvent::status(Venue::Jupiter, ConnState::Live), base);
    e.on_event(MarketEvent::quote(symbol, Quote{std::nullopt, base, 1.0, 1.01, Venue::Jupiter}));
    EXPECT_EQ(e.stale_threshold(Venue::Jupiter), c.threshold);
    EXPECT_EQ(e.stale_threshold(Venue::Okx), 5s);
    e.tick(base + c.threshold - 1ns);
    EXPECT_TRUE(e.is_fresh(Venue::Jupiter, base + c.threshold - 1ns));
    EXPECT_EQ(e.events().size(), 1u);  // only "Jupiter connected"
    e.tick(base + c.threshold);
    EXPECT_FALSE(e.is_fresh(Venue::Jupiter, base + c.threshold));
    EXPECT_EQ(e.events().front().message, c.line);
    auto refresh_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.refresh).count();
    EXPECT_EQ(e.snapshot(base).venues[5].refresh_ms, static_cast<std::uint64_t>(refresh_ms));
  }
}

TEST_F(EngineTest, FreshnessNeedsLiveStateAndARecentQuote) {
  quote(Venue::Gate, 99, 101, 0);
  EXPECT_FALSE(eng.is_fresh(Venue::Gate, at(1)));  // connecting
  live(Venue::Gate, 1);
  EXPECT_TRUE(eng.is_fresh(Venue::Gate, at(1)));
  EXPECT_TRUE(eng.is_fresh(Venue::Gate, at(-50)));  // a quote from the future has age zero
  EXPECT_FALSE(eng.is_fresh(Venue::Gate, at(5'000)));
  EXPECT_FALSE(eng.is_fresh(Venue::Bybit, at(1)));  // live without a quote
}

TEST_F(EngineTest, SilentLiveVenueBecomesUnlisted) {
  EXPECT_EQ(eng.summary(at(0)).listed_venues, 6u);
  live(Venue::Bybit, 0);
  EXPECT_EQ(eng.summary(at(14'999)).listed_venues, 6u);
  EXPECT_FALSE(eng.snapshot(at(14'999)).venues[1].unlisted);
  EXPECT_EQ(eng.summary(at(15'000)).listed_venues, 5u);
  EXPECT_TRUE(eng.snapshot(at(15'000)).venues[1].unlisted);
  quote(Venue::Bybit, 99, 101, 15'001);
  EXPECT_EQ(eng.summary(at(15'002)).listed_venues, 6u);
  EXPECT_FALSE(eng.snapshot(at(15'002)).venues[1].unlisted);
  // A silent venue that is not live stays listed.
  live(Venue::Okx, 0);
  status(Venue::Okx, ConnState::Disconnected, 100);
  EXPECT_EQ(eng.summary(at(30'000)).listed_venues, 6u);
}

TEST_F(EngineTest, DisabledJupiterNeverFreshAlwaysUnlisted) {
  eng.set_disabled(Venue::Jupiter, true);
  live(Venue::Binance);
  live(Venue::Jupiter);
  quote(Venue::Binance, 99, 101, 0);
  quote(Venue::Jupiter, 102, 103, 0);
  EXPECT_FALSE(eng.is_fresh(Venue::Jupiter, at(1)));
  auto s = eng.summary(at(1));
  EXPECT_EQ(s.fresh_venues, 1u);
  EXPECT_EQ(s.listed_venues, 5u);
  auto snap = eng.snapshot(at(1));
  EXPECT_TRUE(snap.venues[5].stale);
  EXPECT_TRUE(snap.venues[5].unlisted);
  EXPECT_EQ(snap.venues[5].refresh_ms, 2400u);
  EXPECT_TRUE(snap.routes.empty());
  EXPECT_EQ(Engine().summary(at(1)).listed_venues, 6u);
}

TEST_F(EngineTest, RateRotatesEachWholeSecondNeverOnTheFirstTick) {
  live(Venue::Mexc);
  for (int i = 0; i < 3; ++i) quote(Venue::Mexc, 99, 101, i);
  eng.tick(at(5'000));  // first tick: only starts the clock
  EXPECT_EQ(eng.venue(Venue::Mexc).msgs_this_second, 3u);
  EXPECT_EQ(eng.snapshot(at(5'000)).venues[2].rate, 0u);
  eng.tick(at(5'999));
  EXPECT_EQ(eng.snapshot(at(5'999)).venues[2].rate, 0u);
  eng.tick(at(6'000));
  EXPECT_EQ(eng.snapshot(at(6'000)).venues[2].rate, 3u);
  quote(Venue::Mexc, 99, 101, 6'100);
  quote(Venue::Mexc, 99, 101, 6'200);
  eng.tick(at(6'500));
  EXPECT_EQ(eng.snapshot(at(6'500)).venues[2].rate, 3u);
  eng.tick(at(7'000));
  EXPECT_EQ(eng.snapshot(at(7'000)).venues[2].rate, 2u);
  eng.tick(at(8'000));
  EXPECT_EQ(eng.snapshot(at(8'000)).venues[2].rate, 0u);
}

TEST_F(EngineTest, SnapshotVenueCards) {
  live(Venue::Binance);
  live(Venue::Bybit);
  quote(Venue::Binance, 99, 101, 0, 12.5);
  quote(Venue::Bybit, 100, 102, 10);
  auto snap = eng.snapshot(at(1'500.7));
  ASSERT_EQ(snap.venues.size(), 6u);
  const auto& b = snap.venues[0];
  EXPECT_EQ(b.bid, 99.0);
  EXPECT_EQ(b.ask, 101.0);
  EXPECT_EQ(b.spread_bps, 200.0);
  EXPECT_EQ(b.age_ms, 1'500u);  // whole milliseconds
  EXPECT_DOUBLE_EQ(*b.deviation_bps, (100.0 - 100.5) / 100.5 * 10000);
  EXPECT_EQ(b.network_ms, 12.5);
  EXPECT_FALSE(b.refresh_ms);
  EXPECT_FALSE(b.stale);
  EXPECT_EQ(b.state, ConnState::Live);
  EXPECT_EQ(snap.venues[1].age_ms, 1'490u);
  EXPECT_FALSE(snap.venues[1].network_ms);
  const double fees[] = {10, 10, 5, 10, 10, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(snap.venues[i].venue, Venue::ALL[i]);
    EXPECT_EQ(snap.venues[i].fee_bps, fees[i]);
  }
  EXPECT_FALSE(snap.venues[2].bid || snap.venues[2].age_ms || snap.venues[2].spread_bps);
  EXPECT_TRUE(snap.venues[2].stale);
  EXPECT_EQ(snap.venues[5].refresh_ms, 2400u);
  EXPECT_EQ(snap.routes.size(), 2u);
  EXPECT_EQ(snap.events.size(), 2u);

  // Stale venues keep their last prices but lose the deviation and the routes.
  snap = eng.snapshot(at(6'000));
  EXPECT_EQ(snap.venues[0].bid, 99.0);
  EXPECT_EQ(snap.venues[0].age_ms, 6'000u);
  EXPECT_TRUE(snap.venues[0].stale);
  EXPECT_FALSE(snap.venues[0].deviation_bps);
  EXPECT_TRUE(snap.routes.empty());
  // A quote received after `now` has age zero.
  EXPECT_EQ(eng.snapshot(at(-100)).venues[0].age_ms, 0u);
}

TEST_F(EngineTest, UnsoundPricesAreDroppedWhole) {
  live(Venue::Binance);
  live(Venue::Bybit);
  quote(Venue::Binance, 99, 101, 0, 10.0);
  quote(Venue::Bybit, 100, 102, 0);
  const auto before_last = eng.venue(Venue::Binance).last;
  const auto before_count = eng.venue(Venue::Binance).msgs_this_second;
  const auto before_events = eng.events();
  const double before_peak = eng.peak_bps(Venue::Bybit, Venue::Binance);
  struct Case {
    double bid, ask;
  };
  const Case cases[] = {{0, 101},   {99, 0},     {-1, 101},   {99, -1},  {kNaN, 101},
                        {99, kNaN}, {kInf, 101}, {99, kInf},  {-kInf, 1}, {0, 0},
                        {1e308, 1e308}};  // finite, but the mid is not
  for (const auto& c : cases) {
    quote(Venue::Binance, c.bid, c.ask, 100, 99.0);
    EXPECT_EQ(eng.venue(Venue::Binance).last, before_last) << c.bid << " " << c.ask;
    EXPECT_EQ(eng.venue(Venue::Binance).msgs_this_second, before_count);
    EXPECT_EQ(eng.venue(Venue::Binance).samples.size(), 1u);
    EXPECT_EQ(eng.venue(Venue::Binance).anchor, 100.0);
    EXPECT_TRUE(eng.moves().empty());
    EXPECT_EQ(eng.events(), before_events);
    EXPECT_EQ(eng.peak_bps(Venue::Bybit, Venue::Binance), before_peak);
  }
  eng.on_event(MarketEvent{}, at(100));
  Venue bad(static_cast<Venue::Value>(9));  // a byte that names no venue
  eng.on_event(MarketEvent::quote(symbol, Quote{1.0, at(100), 99, 101, bad}), at(100));
  eng.on_event(MarketEvent::status(bad, ConnState::Live), at(100));
  EXPECT_EQ(eng.venue(Venue::Binance).last, before_last);
  EXPECT_EQ(eng.events(), before_events);
  // A sound quote with a broken latency counts, its latency does not.
  quote(Venue::Binance, 99, 101, 150, kNaN);
  EXPECT_EQ(eng.venue(Venue::Binance).last->received_at, at(150));
  EXPECT_EQ(eng.venue(Venue::Binance).samples.size(), 1u);
  EXPECT_EQ(eng.snapshot(at(150)).venues[0].network_ms, 10.0);
  // Crossed tops with positive prices pass (and open an edge).
  quote(Venue::Binance, 105, 104, 200);
  EXPECT_EQ(eng.venue(Venue::Binance).last->bid, 105.0);
  EXPECT_TRUE(eng.edge_open(Venue::Bybit, Venue::Binance));
}
