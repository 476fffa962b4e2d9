/*
 * Checks how new listings are picked from exchange data, scored and written as text, with the
 * fixed instant kNow in place of the current time. The format tests call the text helpers
 * directly. The score tests make a listing with figures() and let assess() fill in its signals and
 * score. The build tests fill a Fixture with exchange data and stored MEXC dates, run build() over
 * both and look at the listings that come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "scanner/candidates.hpp"

using namespace velmora_core::scanner;

namespace {

constexpr std::int64_t kNow = 1'760'000'000;
constexpr std::int64_t kDay = 86'400;

// The symbol is the base with USDT appended, and the date map is keyed by that symbol:
// mexc("SOLO") takes its date from dates["SOLOUSDT"].
MexcSymbol mexc(const std::string& base, std::optional<std::string> full = std::nullopt) {
  return MexcSymbol{base + "USDT", "1", base, "USDT", std::move(full), true, std::nullopt};
}

// Puts the kind of each signal in front of its text, so that one comparison covers wording, good
// or bad, and order.
std::vector<std::string> texts(const NewListing& l) {
  std::vector<std::string> out;
  for (const auto& s : l.signals) out.push_back((s.good ? "+" : "-") + s.text);
  return out;
}

// The pointer leads into the vector passed in, so that vector must outlive it unchanged. Null
// means the symbol is not listed, which the tests use to show that a base was left out.
const NewListing* find(const std::vector<NewListing>& ls, const std::string& symbol) {
  for (const auto& l : ls)
    if (l.symbol == symbol) return &l;
  return nullptr;
}

TEST(ScannerFormats, MoneyBasisPointsAndPercent) {
  struct Case {
    std::string got;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The unit is chosen before rounding: 999'999 is under a million, so it becomes $1000k and not
  // $1.0M. Basis points work alike: 9.96 is under 10 and keeps its decimal as 10.0, while 10 has
  // none. One basis point is 0.01 %, so 4.5 bps is 0.045 %.
  const std::vector<Case> cases = {
      {fmt_usd(999.6), "$1000"},           {fmt_usd(45'600), "$46k"},         {fmt_usd(1'234'567), "$1.2M"},
      {fmt_usd(2'500'000'000), "$2.5B"},   {fmt_usd(-2'500'000), "$-2.5M"},   {fmt_usd(999'999), "$1000k"},
      {fmt_usd(0), "$0"},                  {fmt_usd(1'000), "$1k"},           {fmt_usd(nan), "$NaN"},
      {fmt_bps(9.96), "10.0 bps"},         {fmt_bps(10), "10 bps"},           {fmt_bps(-25), "-25.0 bps"},
      {fmt_bps(4.5), "4.5 bps"},           {fmt_bps(nan), "NaN bps"},         {fmt_pct(10), "0.10 %"},
      {fmt_pct(4.5), "0.045 %"},           {fmt_pct(150), "1.50 %"},          {fmt_spread(4.5), "4.5 bps (0.045 %)"},
      {fmt_spread(12), "12 bps (0.12 %)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ScannerFormats, AgeTextsAtTheirThresholds) {
  struct Case {
    std::int64_t s;
    const char* want;
  };
  // s is the age in seconds, negative for a listing still to come. Ages are cut down, not rounded,
  // with one minute as the least: 3'599 s is 59 min. Hours run up to 48, so 172'799 s is 47 h and
  // one second more is 2 d.
  const std::vector<Case> cases = {
      {0, "1 min ago"},      {59, "1 min ago"},        {3'599, "59 min ago"}, {3'600, "1 h ago"},
      {172'799, "47 h ago"}, {172'800, "2 d ago"},     {-59, "in 1 min"},     {-90, "in 1 min"},
      {-200'000, "in 2 d"},  {-800 * kDay, "in 800 d"}, {-10'800, "in 3 h"},
  };
  for (const auto& c : cases) EXPECT_EQ(age_text(kNow - c.s, kNow), c.want) << c.s;
  // Extreme instants do not overflow.
  EXPECT_EQ(age_text(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
            "in 213503982334601 d");
  // The distance is 2^63 + 1'760'000'000 seconds, more than a signed 64-bit number holds; divided
  // by 86'400 it gives the days expected here.
  EXPECT_EQ(age_text(std::numeric_limits<std::int64_t>::min(), kNow), "106751991187671 d ago");
}

TEST(ScannerFormats, DateTextIsLocalOrEmpty) {
  // No zone is fixed in this test, so the expected text comes from fmt_local and not from a
  // literal.
  EXPECT_EQ(date_text(kNow), velmora_core::fmt_local(kNow, "%d %b %H:%M"));
  EXPECT_EQ(date_text(kNow).size(), 12u);
  // An instant outside the calendar gives no text at all, unlike fmt_local, which writes the bare
  // number of seconds.
  EXPECT_EQ(date_text(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(date_text(std::numeric_limits<std::int64_t>::min()), "");
}

// One listing with only the figures the assessment reads.
NewListing figures(double volume, std::optional<double> cap = {}, std::optional<std::uint64_t> holders = {},
                   std::optional<double> spread = {}, std::optional<double> change = {},
                   std::int64_t listed_at = kNow - kDay) {
  NewListing l;
  l.symbol = "ABC";
  l.listed_at = listed_at;
  // One venue, so that no signal for being on several exchanges mixes with the figure under test.
  // Volume and spread go into the quote and the listing alike, because assess() is called here
  // without build() to derive one from the other.
  l.venues = {VenueQuote{Exchange::Gate, volume, spread}};
  l.volume_24h = volume;
  l.market_cap = cap;
  l.holders = holders;
  l.spread_bps = spread;
  l.change_24h_pct = change;
  return l;
}

TEST(ScannerScore, RowsAtTheirThresholds) {
  struct Case {
    const char* what;
    NewListing l;
    std::vector<std::string> signals;
    int score;
  };
  // A volume of 60'000 is neutral, neither thin nor at the first step of 250'000, so the score of
  // those rows comes from the other figure alone. Limits apply to the exact value and not to the
  // rounded text: 1'999'999 is tiny although it prints as $2.0M. Holders are cut to whole
  // thousands, so 12'999 prints as 12k.
  std::vector<Case> cases = {
      {"volume below every step", figures(249'999), {}, 0},
      {"volume 250k", figures(250'000), {"+vol $250k"}, 1},
      {"volume 1M", figures(1'000'000), {"+vol $1.0M"}, 2},
      {"thin", figures(49'999), {"-thin: $50k vol"}, -1},
      {"not thin before trading", figures(0, {}, {}, {}, {}, kNow + 1), {}, 0},
      {"thin at the opening second", figures(0, {}, {}, {}, {}, kNow), {"-thin: $0 vol"}, -1},
      {"cap 10M", figures(60'000, 10'000'000), {"+mcap $10.0M"}, 1},
      {"cap 100M", figures(60'000, 100'000'000), {"+mcap $100.0M"}, 2},
      {"cap 2M is not tiny", figures(60'000, 2'000'000), {}, 0},
      {"cap below 2M", figures(60'000, 1'999'999), {"-tiny mcap $2.0M"}, -1},
      {"holders 9999", figures(60'000, {}, 9'999), {}, 0},
      {"holders 10000", figures(60'000, {}, 10'000), {"+10k holders"}, 1},
      {"holders 12999", figures(60'000, {}, 12'999), {"+12k holders"}, 1},
      {"spread 20", figures(60'000, {}, {}, 20.0), {"+tight spread 20 bps (0.20 %)"}, 1},
      {"spread 0", figures(60'000, {}, {}, 0.0), {"+tight spread 0.0 bps (0.000 %)"}, 1},
      {"spread 100", figures(60'000, {}, {}, 100.0), {"-wide spread 100 bps (1.00 %)"}, -1},
      {"change 100", figures(60'000, {}, {}, {}, 100.0), {"-pumped +100 %"}, -1},
      {"change 99.9", figures(60'000, {}, {}, {}, 99.9), {}, 0},
      {"change -50", figures(60'000, {}, {}, {}, -50.0), {"-dumped -50 %"}, -1},
  };
  for (auto& c : cases) {
    // Writes the signals and the score into the listing itself, which is why the loop takes each
    // case by non-const reference.
    assess(c.l, kNow);
    EXPECT_EQ(texts(c.l), c.signals) << c.what;
    EXPECT_EQ(c.l.score, c.score) << c.what;
  }
}

TEST(ScannerScore, HighestAndLowest) {
  NewListing best = figures(2'000'000, 200'000'000, 50'000, 5.0, 10.0);
  best.on_binance_futures = best.on_binance_alpha = true;
  // Bybit and OKX have neither volume nor spread here; being in the list is enough for their
  // signal.
  best.venues = {{Exchange::Gate, 1e6, 5.0}, {Exchange::Mexc, 1e6, {}}, {Exchange::Bybit, {}, {}}, {Exchange::Okx, {}, {}}};
  assess(best, kNow);
  EXPECT_EQ(best.score, 12);
  // The order counts too: exchanges first, then volume, market cap, holders and spread.
  // summary_line() prints the signals in the order they are stored.
  EXPECT_EQ(texts(best), (std::vector<std::string>{"+Binance futures", "+Binance Alpha", "+on Bybit + OKX", "+Gate + MEXC",
                                                  "+vol $2.0M", "+mcap $200.0M", "+50k holders",
                                                  "+tight spread 5.0 bps (0.050 %)"}));
  NewListing worst = figures(10, 1'000, {}, 150.0, -80.0);
  assess(worst, kNow);
  EXPECT_EQ(worst.score, -4);
  EXPECT_EQ(texts(worst), (std::vector<std::string>{"-thin: $10 vol", "-tiny mcap $1k", "-dumped -80 %",
                                                   "-wide spread 150 bps (1.50 %)"}));
}

// Sources with one fresh Gate listing per call of `gate`.
struct Fixture {
  Sources s;
  DateMap dates;
  // BTC stands for a coin already on Binance spot, which build() must leave out wherever else it
  // is listed.
  Fixture() { s.binance_spot = {"BTC"}; }
  void gate(const std::string& base, std::int64_t buy_start, const std::string& name = "") {
    s.gate_pairs.push_back(GatePair{base, name, "USDT", buy_start});
  }
  std::vector<NewListing> build_now() const { return build(s, dates, kNow); }
};

TEST(ScannerBuild, SelectionAndWindow) {
  Fixture f;
  // The window includes its far edge: a listing exactly kWindowSecs old stays, and one second
  // older drops out. There is no such limit ahead, as SOON shows with 3 * 365 = 1095 days.
  f.gate("EDGE", kNow - kWindowSecs);
  f.gate("OLD", kNow - kWindowSecs - 1);
  f.gate("SOON", kNow + 3 * 365 * kDay);
  f.gate("BTC", kNow);  // on Binance spot
  // BTC3L itself is not on Binance spot, so it has to be dropped as a leveraged product.
  f.gate("BTC3L", kNow, "BTC 3X LONG");
  f.gate("SOL", kNow);
  f.gate("X", kNow);
  f.gate("MEME", kNow);
  // MEME differs from SOL and X in this currency entry, and its "meme" tag is what removes it.
  f.s.gate_currencies["MEME"] = GateCurrency{"MEME", std::nullopt, {"meme"}};
  f.s.mexc_symbols = {mexc("BTC"), mexc("NODATE"), mexc("STOCK")};
  // Index 2 is STOCK. It has a fresh date below, so the plate alone must keep it out; NODATE has
  // no date and drops out for that reason.
  f.s.mexc_symbols[2].conceptPlates = std::vector<std::string>{"Tokenized Stocks"};
  f.dates["BTCUSDT"] = kNow;
  f.dates["STOCKUSDT"] = kNow;

  auto ls = f.build_now();
  std::vector<std::string> got;
  for (const auto& l : ls) got.push_back(l.symbol);
  // Sorted by name because this test is about which listings are chosen, not about their ranking.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"EDGE", "SOL", "SOON", "X"}));
  EXPECT_EQ(find(ls, "SOON")->age, "in 1095 d");
}

TEST(ScannerBuild, MexcDatesCombineWithGate) {
  // A stored MEXC date has three states. A time competes with Gate's and the earlier one wins;
  // null removes the base even if Gate lists it as fresh; no entry leaves Gate's time to decide.
  // MISSING has neither an entry nor a Gate pair, so nothing dates it.
  Fixture f;
  f.gate("BOTH", kNow - 2 * kDay, "");  // empty Gate name
  f.gate("GONE", kNow - kDay, "Gone");
  f.gate("LATE", kNow - kDay, "Late");
  f.s.mexc_symbols = {mexc("BOTH", "Mexc Name"), mexc("GONE", "g"), mexc("LATE"), mexc("SOLO", "Solo Coin"),
                      mexc("MISSING")};
  f.dates["BOTHUSDT"] = kNow - 5 * kDay;  // earlier than Gate's
  f.dates["GONEUSDT"] = std::nullopt;     // an old MEXC market removes the base
  f.dates["SOLOUSDT"] = kNow - 3 * kDay;
  f.s.alpha["BOTH"] = AlphaToken{"both", "Alpha Name", std::nullopt, std::nullopt};

  auto ls = f.build_now();
  ASSERT_EQ(ls.size(), 3u);
  const auto* both = find(ls, "BOTH");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->listed_at, kNow - 5 * kDay);
  EXPECT_EQ(both->name, "Alpha Name");  // never MEXC's fullName
  // SOLO is not on Gate, and there MEXC's full name is used after all.
  EXPECT_EQ(find(ls, "SOLO")->name, "Solo Coin");
  EXPECT_EQ(find(ls, "LATE")->listed_at, kNow - kDay);  // no stored MEXC date: Gate's time only
  EXPECT_FALSE(find(ls, "GONE"));
  EXPECT_FALSE(find(ls, "MISSING"));
}

TEST(ScannerBuild, VenuesBestVenueAndFigures) {
  Fixture f;
  f.gate("TIE", kNow - kDay, "Tie");
  f.s.mexc_symbols = {mexc("TIE")};
  f.dates["TIEUSDT"] = kNow - kDay;
  // The ticker values are volume, change in percent, bid and ask, in that order.
  f.s.gate_tickers["TIE"] = Ticker{500.0, 1.0, 1.0, 1.1};
  f.s.mexc_tickers["TIE"] = Ticker{500.0, 2.0, 1.0, 1.0};   // same volume, later: wins
  f.s.okx_tickers["TIE"] = Ticker{std::nullopt, 9.0, 2.0, 1.0};  // no volume, bid above ask
  f.gate("BARE", kNow - kDay, "Bare");  // on Gate without a ticker
  f.s.bybit_tickers["NOPE"] = Ticker{1e9, 0, 1, 1};  // Bybit alone never makes a candidate

  auto ls = f.build_now();
  ASSERT_EQ(ls.size(), 2u);
  const auto* tie = find(ls, "TIE");
  ASSERT_EQ(tie->venues.size(), 3u);
  EXPECT_EQ(tie->venues[0].exchange, Exchange::Gate);
  // The spread is measured against the middle price: (1.1 - 1.0) / 1.05 is 0.095238, or 952.38
  // bps.
  EXPECT_NEAR(*tie->venues[0].spread_bps, 952.38095, 1e-4);
  EXPECT_EQ(tie->venues[1].exchange, Exchange::Mexc);
  EXPECT_EQ(tie->venues[1].spread_bps, 0.0);
  EXPECT_EQ(tie->venues[2].exchange, Exchange::Okx);
  // A bid above the ask gives no spread rather than a negative one.
  EXPECT_FALSE(tie->venues[2].spread_bps);
  // Volume is the sum over the venues, 500 + 500, with OKX's missing figure adding nothing. Change
  // and spread are not combined: they come from the best venue, MEXC here.
  EXPECT_EQ(tie->volume_24h, 1000.0);
  EXPECT_EQ(tie->change_24h_pct, 2.0);
  EXPECT_EQ(tie->spread_bps, 0.0);

  const auto* bare = find(ls, "BARE");
  ASSERT_EQ(bare->venues.size(), 1u);
  EXPECT_FALSE(bare->venues[0].volume_24h);
  // The total is 0 although the venue's own volume stays unknown, so a listing that already trades
  // counts as thin.
  EXPECT_EQ(bare->volume_24h, 0.0);
  EXPECT_FALSE(bare->change_24h_pct);
  EXPECT_FALSE(bare->spread_bps);
  EXPECT_EQ(texts(*bare), std::vector<std::string>{"-thin: $0 vol"});
  EXPECT_NE(bare->summary_line().find(" | Gate | vol $0 | "), std::string::npos);
}

TEST(ScannerBuild, MarketCapHoldersAndFlags) {
  Fixture f;
  for (const char* b : {"ZEROCAP", "BADCAP", "GATECAP", "HOLD"}) f.gate(b, kNow - kDay, b);
  f.s.gate_currencies["ZEROCAP"] = GateCurrency{"ZEROCAP", "5000000", {}};
  f.s.gate_currencies["BADCAP"] = GateCurrency{"BADCAP", "7000000", {}};
  f.s.gate_currencies["GATECAP"] = GateCurrency{"GATECAP", "8000000", {}};
  f.s.alpha["ZEROCAP"] = AlphaToken{"zerocap", "z", "0", std::nullopt};
  f.s.alpha["BADCAP"] = AlphaToken{"badcap", "b", "n/a", "-5"};
  f.s.alpha["HOLD"] = AlphaToken{"hold", "h", std::nullopt, "+12999"};
  f.s.binance_futures = {"HOLD"};
  auto ls = f.build_now();
  // Alpha's figure comes before Gate's. A readable "0" settles it as no market cap, so Gate's
  // 5'000'000 is not used; "n/a" cannot be read, so BADCAP falls back to Gate's 7'000'000.
  EXPECT_FALSE(find(ls, "ZEROCAP")->market_cap);
  EXPECT_EQ(find(ls, "BADCAP")->market_cap, 7'000'000.0);
  EXPECT_FALSE(find(ls, "BADCAP")->holders);
  EXPECT_EQ(find(ls, "GATECAP")->market_cap, 8'000'000.0);
  EXPECT_FALSE(find(ls, "GATECAP")->on_binance_alpha);
  const auto* hold = find(ls, "HOLD");
  EXPECT_EQ(hold->holders, 12'999u);
  EXPECT_TRUE(hold->on_binance_futures);
  EXPECT_TRUE(hold->on_binance_alpha);
  EXPECT_FALSE(hold->new_since_start);
}

TEST(ScannerBuild, SortedByScoreThenVolume) {
  Fixture f;
  for (const char* b : {"A", "B", "C", "D"}) f.gate(b, kNow - kDay, b);
  f.s.gate_tickers["A"] = Ticker{60'000.0, {}, {}, {}};    // score 0
  f.s.gate_tickers["B"] = Ticker{300'000.0, {}, {}, {}};   // score 1
  f.s.gate_tickers["C"] = Ticker{900'000.0, {}, {}, {}};   // score 1, more volume
  f.s.gate_tickers["D"] = Ticker{10.0, {}, {}, {}};        // score -1
  // B and C tie on score, as 900'000 is still under the step at 1M, so C's larger volume puts it
  // first. A beats D on score.
  auto ls = f.build_now();
  std::vector<std::string> order;
  for (const auto& l : ls) order.push_back(l.symbol);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A", "D"}));
}

TEST(ScannerSummary, OneLineTexts) {
  NewListing l;
  l.symbol = "XYZ";
  l.name = "Xyz Token";
  l.age = "2 d ago";
  l.listed = "12 Dec 14:00";
  l.venues = {{Exchange::Gate, 1'200'000.0, 8.5}, {Exchange::Mexc, 300'000.0, {}}};
  l.volume_24h = 1'500'000.0;
  l.change_24h_pct = 12.34;
  l.market_cap = 45'000'000.0;
  l.spread_bps = 8.5;
  l.on_binance_alpha = true;
  l.listed_at = kNow - 2 * kDay;
  assess(l, kNow);
  // The plus after the score opens the list of good signals and is not a sum; a minus opens the
  // bad ones.
  EXPECT_EQ(l.summary_line(),
            "XYZ (Xyz Token) | listed 2 d ago (12 Dec 14:00) | Gate $1.2M, MEXC $300k | vol $1.5M | 24h +12.3 % | "
            "mcap $45.0M | spread 8.5 bps (0.085 %) | score 6 + Binance Alpha, Gate + MEXC, vol $1.5M, mcap $45.0M, "
            "tight spread 8.5 bps (0.085 %)");

  NewListing bare;
  bare.symbol = "ABC";
  bare.age = "in 3 h";
  bare.listed = "05 Mar 14:00";
  bare.venues = {{Exchange::Gate, {}, {}}, {Exchange::Okx, 2'000.0, {}}};
  // Unknown change, market cap and spread lose their whole section, while the name's brackets and
  // the total volume stay. assess() was not called, so the score is still 0.
  EXPECT_EQ(bare.summary_line(), "ABC () | listed in 3 h (05 Mar 14:00) | Gate, OKX $2k | vol $0 | score 0");

  // Set by hand to try both signal lists at once; summary_line() prints them as stored and does
  // not check them against the figures.
  bare.signals = {{"Binance Alpha", true}, {"thin: $0 vol", false}, {"wide spread 100 bps (1.00 %)", false}};
  bare.score = -1;
  EXPECT_EQ(bare.summary_line(),
            "ABC () | listed in 3 h (05 Mar 14:00) | Gate, OKX $2k | vol $0 | score -1 + Binance Alpha - thin: $0 vol, "
            "wide spread 100 bps (1.00 %)");
}

}  // namespace
