/*
 * Measures the JSON reader on two shapes of input: a short book-ticker frame, read from a constant
 * string and in place from a padded buffer, and a long list of tickers with many unused keys. The
 * structs say what to keep, and their json::Record specialisations tie each key to a member for
 * the reader. Each benchmark reports bytes per second and flags a failed read.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace json = velmora_core::json;

namespace {

// The keys a best bid/ask codec takes from a Binance book-ticker frame.
struct BookTicker {
  std::string s;
  std::string b;
  std::string a;
};

// A Gate spot ticker as the scanner reads it.
struct Ticker {
  // The one plain string; the other four values are optional.
  std::string currency_pair;
  std::optional<std::string> quote_volume;
  std::optional<std::string> change_percentage;
  std::optional<std::string> highest_bid;
  std::optional<std::string> lowest_ask;
};

}  // namespace

// Stands outside the unnamed namespace, since a template can be specialised only in a namespace
// that encloses it, and before the first read that uses it.
template <>
struct json::Record<BookTicker> {
  static constexpr std::string_view name = "BookTicker";
  // Pairs of key text and member pointer. The frame's other keys, "u", "B" and "A", are not
  // declared; "b" and "B" differ only in case.
  static constexpr auto fields =
      std::tuple{json::field("s", &BookTicker::s), json::field("b", &BookTicker::b), json::field("a", &BookTicker::a)};
};
template <>
struct json::Record<Ticker> {
  static constexpr std::string_view name = "Ticker";
  static constexpr auto fields = std::tuple{
      json::field("currency_pair", &Ticker::currency_pair), json::field("quote_volume", &Ticker::quote_volume),
      json::field("change_percentage", &Ticker::change_percentage), json::field("highest_bid", &Ticker::highest_bid),
      json::field("lowest_ask", &Ticker::lowest_ask)};
};

namespace {

const std::string kFrame =
    R"({"u":400900217,"s":"BNBUSDT","b":"25.35190000","B":"31.21000000","a":"25.36520000","A":"40.66000000"})";

void BM_BinanceBookTicker(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::read<BookTicker>(kFrame);
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_BinanceBookTicker);

void BM_BinanceBookTickerInPlace(benchmark::State& state) {
  // In-place reading needs a writable buffer of its own with json::padding spare bytes after the
  // text, hence the copy and the reserve.
  std::string frame = kFrame;
  frame.reserve(frame.size() + json::padding);
  for (auto _ : state) {
    // The capacity tells the reader how much room lies behind the text. The same buffer is read
    // each round, so the benchmark depends on a read leaving the text readable.
    auto r = json::read_in_place<BookTicker>(frame, frame.capacity());
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_BinanceBookTickerInPlace);

// A Gate-like ticker list: declared keys plus many undeclared ones that are skipped and checked.
std::string ticker_list(int n) {
  // A comma goes before every row but the first, so n = 0 gives "[]". Doubled braces are literal
  // ones for fmt. Row 2 has last 0.000014, lowest_ask 0.000015, change -2.25 and quote_volume
  // 34.125; of the 17 keys in a row, 5 are declared in Ticker.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"currency_pair":"TOK{}_USDT","last":"0.{:06}","lowest_ask":"0.{:06}","lowest_size":"1520.3",)"
        R"("highest_bid":"0.{:06}","highest_size":"88.1","change_percentage":"-{}.25","change_utc0":"1.1",)"
        R"("change_utc8":"-0.4","base_volume":"{}.5","quote_volume":"{}.125","high_24h":"0.{:06}",)"
        R"("low_24h":"0.{:06}","etf_net_value":null,"etf_leverage":null,"etf_pre_timestamp":null,"timestamp":1700000000}})",
        i, i * 7 % 1000000, i * 7 % 1000000 + 1, i * 7 % 1000000, i % 30, i * 13, i * 17, i * 11 % 1000000,
        i * 3 % 1000000);
  }
  return out + "]";
}

void BM_GateTickerList(benchmark::State& state) {
  const std::string body = ticker_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = json::read<std::vector<Ticker>>(body);
    benchmark::DoNotOptimize(r);
    // Comparing the count also catches a read that succeeds with rows missing.
    if (!r || r->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GateTickerList)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
