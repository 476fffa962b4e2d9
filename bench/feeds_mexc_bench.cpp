/*
 * Measures decoding of a binary MEXC book-ticker push and, separately, parsing one price text. The
 * push is assembled by hand in protobuf wire format from two small writers, so no generated
 * message code is needed.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "feeds/mexc.hpp"
#include "platform/numbers.hpp"

namespace {

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 300 becomes
// AC 02, and 0 is a single zero byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is the field number shifted by three plus wire type 2, length-delimited. Field 1 gives
// 0A; field 315 gives 2522, which takes two bytes, DA 13.
void put_text(std::string& out, std::uint32_t field, std::string_view text) {
  put_varint(out, (std::uint64_t{field} << 3) | 2);
  put_varint(out, text.size());
  out.append(text);
}

// A book-ticker push as MEXC sends it: channel, symbol, send time and the ticker with
// both prices and quantities.
std::string typical_frame() {
  std::string ticker;
  put_text(ticker, 1, "67123.45");
  put_text(ticker, 2, "1.234567");
  put_text(ticker, 3, "67123.46");
  put_text(ticker, 4, "0.052000");
  std::string frame;
  put_text(frame, 1, "spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT");
  put_text(frame, 3, "BTCUSDT");
  // Wire type 0: the send time follows as a bare varint without a length.
  put_varint(frame, (6 << 3) | 0);
  put_varint(frame, 1736412092433);
  // A nested message is encoded just like text, so the finished ticker goes in whole.
  put_text(frame, 315, ticker);
  return frame;
}

void BM_MexcDecodeBookTicker(benchmark::State& state) {
  const std::string frame = typical_frame();
  const velmora_core::feeds::Mexc mexc;
  if (!mexc.parse_binary(frame)) state.SkipWithError("frame did not decode");
  for (auto _ : state) {
    auto top = mexc.parse_binary(frame);
    benchmark::DoNotOptimize(top);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_MexcDecodeBookTicker);

void BM_ParsePrice(benchmark::State& state) {
  std::string_view text = "67123.45";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    auto price = velmora_core::parse_price(text);
    benchmark::DoNotOptimize(price);
  }
}
BENCHMARK(BM_ParsePrice);

}  // namespace
