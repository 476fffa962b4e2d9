/*
 * Times the scanner's two heavier kinds of work, reading exchange answers from JSON and joining
 * the markets of several exchanges into listings, on made-up data with no network. The text
 * builders produce one large MEXC and one large Gate body, which the two read benchmarks parse
 * again in each iteration. The listings benchmark skips JSON: it fills the source tables directly
 * and passes them to `build` with a date map and a fixed clock. Inputs are made before the timed
 * loops and depend only on the index, so runs work on equal data.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scanner/candidates.hpp"
#include "scanner/records.hpp"
#include "scanner/sources.hpp"

namespace json = velmora_core::json;
using namespace velmora_core::scanner;

namespace {

// Unix seconds, fixed so that listing ages don't depend on the day of the run. The MEXC body's
// `serverTime` is the same instant in milliseconds.
constexpr std::int64_t kNow = 1'760'000'000;

// Padded to four digits, so 7 gives T0007X; names have equal length and stay distinct for the
// counts used here.
std::string base_name(int i) { return fmt::format("T{:04}X", i); }

// An exchangeInfo answer shaped like MEXC's: every symbol with its filters, order types
// and permissions, most of which the record skips.
std::string mexc_info(int n) {
  // Raw text, so its braces are single; the `fmt::format` pieces below double theirs to get a
  // literal one.
  std::string out = R"({"timezone":"CST","serverTime":1760000000000,"rateLimits":[],"exchangeFilters":[],"symbols":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    std::string b = base_name(i);
    out += fmt::format(
        R"({{"symbol":"{0}USDT","status":"{1}","baseAsset":"{0}","baseAssetPrecision":2,"quoteAsset":"USDT",)"
        R"("quotePrecision":6,"quoteAssetPrecision":6,"baseCommissionPrecision":2,"quoteCommissionPrecision":6,)"
        R"("orderTypes":["LIMIT","MARKET","LIMIT_MAKER"],"isSpotTradingAllowed":{2},"isMarginTradingAllowed":false,)"
        R"("quoteAmountPrecision":"1.000000000000000000000000000000","baseSizePrecision":"0","permissions":["SPOT"],)"
        R"("filters":[{{"filterType":"PERCENT_PRICE_BY_SIDE","bidMultiplierUp":"5","bidMultiplierDown":"0.2",)"
        R"("askMultiplierUp":"5","askMultiplierDown":"0.2"}}],"maxQuoteAmount":"2000000.000000000000000000000000000000",)"
        R"("makerCommission":"0","takerCommission":"0.0005","quoteAmountPrecisionMarket":"1.000000000000000000000000000000",)"
        R"("maxQuoteAmountMarket":"100000.000000000000000000000000000000","fullName":"Token {0} Network",)"
        R"("tradeSideType":1,"contractAddress":"0x{3:040x}","st":false,"conceptPlates":["Layer 1","DeFi","Meme"],)"
        R"("description":"{4}"}})",
        b, i % 10 == 0 ? "2" : "1", i % 17 == 0 ? "false" : "true", static_cast<std::uint64_t>(i) * 7919u,
        std::string(1000, 'd'));
  }
  out += "]}";
  return out;
}

// The volume grows with the index, from 10000.5 to 202363.5 at 5200 rows. Empty strings and nulls
// are kept among the fields so the reader has to pass over them too.
std::string gate_tickers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"currency_pair":"{0}_USDT","last":"0.01234","lowest_ask":"0.01235","lowest_size":"1200.5",)"
        R"("highest_bid":"0.01233","highest_size":"800","change_percentage":"-3.25","change_utc0":"-1.1",)"
        R"("change_utc8":"2.2","base_volume":"12345678.9","quote_volume":"{1}.5","high_24h":"0.0130",)"
        R"("low_24h":"0.0120","etf_net_value":"","etf_pre_net_value":null,"etf_pre_timestamp":null,"etf_leverage":null}})",
        base_name(i), 10'000 + i * 37);
  }
  return out + "]";
}

void ReadMexcExchangeInfo(benchmark::State& state) {
  const std::string body = mexc_info(3000);
  for (auto _ : state) {
    auto r = json::read<MexcInfo>(body);
    if (!r) state.SkipWithError(r.error().full().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Bytes over all iterations, from which the library derives throughput; the `MB` counter is the
  // size of one body, in units of 10^6 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(ReadMexcExchangeInfo)->Unit(benchmark::kMillisecond);

void ReadGateTickers(benchmark::State& state) {
  const std::string body = gate_tickers(5200);
  for (auto _ : state) {
    auto r = json::read<std::vector<GateTicker>>(body);
    if (!r) state.SkipWithError(r.error().full().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(ReadGateTickers)->Unit(benchmark::kMillisecond);

// Tables of a busy day: 3000 MEXC and 2500 Gate markets, a third of them on Binance spot,
// listing dates spread over the last 90 days.
Sources busy_sources(DateMap& dates) {
  Sources s;
  for (int i = 0; i < 4000; ++i) {
    std::string b = base_name(i);
    if (i % 3 == 0) s.binance_spot.insert(b);
    if (i % 7 == 0) s.binance_futures.insert(b);
    if (i % 11 == 0) s.alpha.emplace(b, AlphaToken{b, "Alpha " + b, std::to_string(1'000'000 * (i % 300)), "15000"});
    Ticker t{10'000.0 + i * 10.0, (i % 200) - 60.0, 1.0, 1.0 + (i % 50) / 1000.0};
    // Names 0 to 2499 are on Gate and 1000 to 3999 on MEXC, so 1500 are on both and have to be
    // joined.
    if (i < 2500) {
      s.gate_pairs.push_back(GatePair{b, "Token " + b, "USDT", kNow - (i % 90) * 86'400});
      s.gate_tickers.emplace(b, t);
      s.gate_currencies.emplace(b, GateCurrency{b, "5000000", i % 13 == 0 ? std::vector<std::string>{"x"} : std::vector<std::string>{}});
    }
    if (i >= 1000) {
      s.mexc_symbols.push_back(MexcSymbol{b + "USDT", "1", b, "USDT", "Token " + b, true, std::nullopt});
      s.mexc_tickers.emplace(b, t);
      // Every fifth MEXC market has an entry without a date, 600 of the 3000. Keys are full
      // symbols such as T1001XUSDT, while the ticker tables use the bare base.
      if (i % 5 == 0) {
        dates.emplace(b + "USDT", std::nullopt);
      } else {
        dates.emplace(b + "USDT", kNow - (i % 60) * 86'400);
      }
    }
    if (i % 4 == 0) s.bybit_tickers.emplace(b, t);
    if (i % 6 == 0) s.okx_tickers.emplace(b, t);
  }
  return s;
}

void BuildListings(benchmark::State& state) {
  DateMap dates;
  const Sources s = busy_sources(dates);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ls = build(s, dates, kNow);
    // Reported as a counter: a changed row count means the timings no longer compare like with
    // like.
    rows = ls.size();
    benchmark::DoNotOptimize(ls);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BuildListings)->Unit(benchmark::kMillisecond);

}  // namespace
