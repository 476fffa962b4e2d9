// Engine hot paths: one quote event with six fresh venues, and the snapshot of the
// selected asset with a full log and full lag tables.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine.hpp"
#include "platform/log.hpp"

using namespace velmora_core;
using namespace velmora_core::engine;
using namespace std::chrono_literals;

namespace {

// Log lines are not what is measured.
void quiet() { log::get("velmora_core::engine").set_level(spdlog::level::warn); }

const Instant kBase = Instant(std::chrono::hours(1000));

Engine six_live_venues() {
  Engine e;
  for (Venue v : Venue::ALL) e.on_event(MarketEvent::status(v, ConnState::Live), kBase);
  return e;
}

// `moving`: every quote moves its venue's mid by 5 bps (alternating), so each one runs
// the move matching as well; otherwise the mids jitter below the move threshold.
void quote_event(benchmark::State& state, bool moving) {
  quiet();
  auto symbol = std::make_shared<const std::string>("BTC");
  Engine e = six_live_venues();
  std::int64_t i = 0;
  auto next = [&] {
    Venue v = Venue::ALL[static_cast<std::size_t>(i % 6)];
    double mid = moving ? 100.0 * (1.0 + ((i / 6) % 2 == 0 ? 0.0005 : 0.0))
                        : 100.0 * (1.0 + 0.00001 * static_cast<double>((i * 7) % 10));
    Quote q{v == Venue::Jupiter ? std::nullopt : std::optional<double>(12.0 + static_cast<double>(i % 5)),
            kBase + std::chrono::microseconds(500 * i), mid - 0.005, mid + 0.005, v};
    ++i;
    return MarketEvent::quote(symbol, q);
  };
  for (int k = 0; k < 600; ++k) e.on_event(next());  // every venue fresh, rings warm
  for (auto _ : state) {
    e.on_event(next());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineQuote(benchmark::State& state) { quote_event(state, false); }
void BM_EngineQuoteWithMoves(benchmark::State& state) { quote_event(state, true); }

void BM_EngineSnapshot(benchmark::State& state) {
  quiet();
  auto symbol = std::make_shared<const std::string>("BTC");
  Engine e = six_live_venues();
  // 60 rounds of moves in venue order: every pair gets more than its 50 samples.
  for (int k = 0; k < 60; ++k) {
    Instant t = kBase + std::chrono::seconds(10 * k);
    for (Venue v : Venue::ALL) {
      auto offset = std::chrono::milliseconds(10 * static_cast<int>(v.index()) + (k * 13) % 7);
      e.on_move(v, 100.0 + k, 5.0, t + offset);
    }
  }
  Instant now = kBase + std::chrono::seconds(700);
  for (int k = 0; k < 200; ++k) {
    for (Venue v : Venue::ALL) {
      std::optional<double> latency;
      if (v != Venue::Jupiter) latency = 10.0 + (k * 37) % 50;
      e.on_event(MarketEvent::quote(symbol, Quote{latency, now - std::chrono::milliseconds(200 - k),
                                                  100.0 - 0.01 * v.index(), 100.02 + 0.01 * v.index(), v}));
    }
  }
  for (int k = 0; k < 200; ++k) e.push_event(EventKind::Listing, "SOL: Gate added the USDT pair, buying opens 2026-05-01 14:00");
  if (e.snapshot(now).lag_samples != 15 * 50) state.SkipWithError("pair tables are not full");
  for (auto _ : state) {
    auto snap = e.snapshot(now);
    benchmark::DoNotOptimize(snap);
  }
}

}  // namespace

BENCHMARK(BM_EngineQuote);
BENCHMARK(BM_EngineQuoteWithMoves);
BENCHMARK(BM_EngineSnapshot);
