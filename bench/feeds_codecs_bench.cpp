/*
 * Measures how fast four exchange codecs turn one fixed book-ticker frame into a top of book. Each
 * benchmark builds its own codec and passes it with its frame to a shared template, which first
 * checks that the frame decodes and then parses it repeatedly. Results are reported as bytes per
 * second, so frames of different length can be compared.
 */
#include <cstdint>
#include <string_view>

#include <benchmark/benchmark.h>

#include "feeds/binance.hpp"
#include "feeds/bybit.hpp"
#include "feeds/gate.hpp"
#include "feeds/okx.hpp"

namespace {

namespace feeds = velmora_core::feeds;

// Typical book-ticker frames as the exchanges push them.
constexpr std::string_view BINANCE =
    R"({"u":400900217,"s":"BTCUSDT","b":"67123.45000000","B":"1.23456000","a":"67123.46000000","A":"0.05200000"})";
constexpr std::string_view BYBIT =
    R"({"topic":"orderbook.1.BTCUSDT","ts":1736412092433,"type":"delta","data":{"s":"BTCUSDT","b":[["67123.45","1.234567"]],"a":[["67123.46","0.052"]],"u":18521288,"seq":7961638724},"cts":1736412092430})";
// Prices sit in nested arrays here, unlike the flat objects of Binance and Gate.
constexpr std::string_view OKX =
    R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT"},"data":[{"asks":[["67123.5","0.5","0","2"]],"bids":[["67123.4","1.2","0","3"]],"ts":"1736412092433","seqId":38529171}]})";
constexpr std::string_view GATE =
    R"({"time":1736412092,"time_ms":1736412092433,"channel":"spot.book_ticker","event":"update","result":{"t":1736412092430,"u":48733182,"s":"BTC_USDT","b":"67123.4","B":"0.5","a":"67123.5","A":"1.1"}})";

// The codec is taken by non-const reference and reused, so whatever parse() keeps between frames
// carries over. The check before the loop is also the untimed first parse.
template <typename Codec>
void decode(benchmark::State& state, Codec& codec, std::string_view frame) {
  if (!codec.parse(frame)) state.SkipWithError("frame did not decode");
  for (auto _ : state) {
    // Makes the compiler treat the view as changed, so it can't move the parse out of the loop.
    benchmark::DoNotOptimize(frame);
    auto top = codec.parse(frame);
    benchmark::DoNotOptimize(top);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_BinanceDecodeBookTicker(benchmark::State& state) {
  feeds::Binance codec;
  decode(state, codec, BINANCE);
}
BENCHMARK(BM_BinanceDecodeBookTicker);

// A change message for a market whose book is known: the steady state of the stream.
void BM_BybitDecodeBookTicker(benchmark::State& state) {
  feeds::Bybit codec;
  decode(state, codec, BYBIT);
}
BENCHMARK(BM_BybitDecodeBookTicker);

void BM_OkxDecodeBookTicker(benchmark::State& state) {
  feeds::Okx codec;
  decode(state, codec, OKX);
}
BENCHMARK(BM_OkxDecodeBookTicker);

void BM_GateDecodeBookTicker(benchmark::State& state) {
  feeds::Gate codec;
  decode(state, codec, GATE);
}
BENCHMARK(BM_GateDecodeBookTicker);

}  // namespace
