// The window's per-tick cost on our side: one refresh tick of the root component with a full
// market view (ten assets, the selected one quoted on six venues, every route and lag pair, a
// full event log, a trade state with records), rendered, diffed and written as one batch.
//
//   AppRender/Tick       every venue quoted anew, routes and lags moved (a full event log)
//   AppRender/TickEvent  the same with one new event at the top of the full log (lines are
//                        keyed by their number from the oldest, so every line moves by one)
//   AppRender/Unchanged  the same snapshot published again: nothing to render or send
//
// Counters: ops and bytes of the batch per tick.

#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "components/app.hpp"
#include "startup.hpp"
#include "ui/testing.hpp"

namespace {

namespace ch = velmora_core::channel;
using velmora_core::MarketSnapshot;
using velmora_core::Venue;

// Builds one frame from `tick` alone, so equal arguments give equal snapshots and each run renders
// the same data. Quotes, routes and lags are simple functions of `tick`; `events_seen` only shifts
// the numbering of the event log, so keeping it at 0 leaves the log identical from frame to frame.
MarketSnapshot full_market(int tick, int events_seen) {
  MarketSnapshot m = MarketSnapshot::make_default();
  for (int i = 0; i < 10; ++i) {
    velmora_core::AssetSummary a;
    a.symbol = i == 0 ? "SOL" : "TK" + std::string(1, static_cast<char>('A' + i));
    if (i == 0) a.jupiter = velmora_core::JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};
    a.gate = velmora_core::GateListing{velmora_core::GateListing::Trading{}};
    a.mid = 150.0 + 0.01 * tick + i;
    a.best_gross_bps = 1.5 + 0.1 * (tick % 7);
    a.fresh_venues = 6;
    a.listed_venues = 6;
    m.assets.push_back(a);
  }
  m.selected = "SOL";
  auto& s = m.snapshot;
  for (std::size_t v = 0; v < 6; ++v) {
    auto& view = s.venues[v];
    // Each tick adds 0.013 to every venue's mid, and venues sit 0.002 apart, so bid and ask of all
    // six change between neighbouring frames. Venue 2 at tick 10 gets 150.134.
    const double mid = 150.0 + 0.013 * tick + 0.002 * static_cast<double>(v);
    view.bid = mid - 0.01;
    view.ask = mid + 0.01;
    view.spread_bps = 1.3 + 0.1 * static_cast<double>(v);
    // Ages jump by 37 ms a tick and wrap below 900: venue 0 shows 888 at tick 24 and 25 at tick
    // 25.
    view.age_ms = static_cast<std::uint64_t>((tick * 37 + v * 11) % 900);
    view.deviation_bps = 0.4 * std::sin(tick + static_cast<double>(v));
    // The last venue has no lead or network time, which puts the empty case of both columns in the
    // view. The others run from -20 to +16 ms, so both signs appear.
    view.lead_ms = v == 5 ? std::optional<double>() : std::optional<double>(-20.0 + 9.0 * static_cast<double>(v));
    view.network_ms = v == 5 ? std::optional<double>() : std::optional<double>(3.0 + static_cast<double>(v));
    if (v == 5) view.refresh_ms = 2400;
    view.fee_bps = v == 5 ? 0 : 10;
    view.rate = static_cast<std::uint32_t>(10 + (tick + v) % 3);
    view.stale = false;
    view.state = velmora_core::ConnState::Live;
  }
  // All ordered pairs of different venues, 6 x 5 = 30 routes.
  for (std::size_t b = 0; b < 6; ++b)
    for (std::size_t a = 0; a < 6; ++a)
      if (a != b) {
        velmora_core::Route r;
        r.buy = Venue::ALL[b];
        r.sell = Venue::ALL[a];
        // The tick term repeats every five ticks. Buying at index 1 and selling at index 2 on tick
        // 3 gives -2.0 + 0.6 - 0.2 + 0.15 = -1.45 gross and -21.45 net.
        r.gross_bps = -2.0 + 0.3 * static_cast<double>(a) - 0.2 * static_cast<double>(b) + 0.05 * (tick % 5);
        r.net_bps = r.gross_bps - 20;
        r.peak_bps = 5.0;
        s.routes.push_back(r);
      }
  // Unordered pairs here, since `a` starts above `b`: 15 lags, with the lower index as leader.
  for (std::size_t b = 0; b < 6; ++b)
    for (std::size_t a = b + 1; a < 6; ++a) {
      velmora_core::PairLag l;
      l.leader = Venue::ALL[b];
      l.lagger = Venue::ALL[a];
      l.lag_ms = 10.0 * static_cast<double>(a - b) + (tick % 3);
      l.samples = 50;
      l.reliable = true;
      s.lags.push_back(l);
    }
  // Newest first: `n` falls from events_seen + 200 to events_seen + 1. Raising `events_seen` by
  // one therefore puts one new line on top and drops the oldest, while the length stays 200.
  for (int e = 0; e < 200; ++e) {
    const int n = events_seen + 200 - e;
    // Time and text both come from `n`, so an event keeps its content as it moves down. Number 200
    // reads 14:03:20.200 with an edge of +2.0.
    s.events.push_back(velmora_core::Event{fmt::format("14:{:02}:{:02}.{:03}", (n / 60) % 60, n % 60, n % 1000),
                                           fmt::format("Buy Binance, sell OKX: net edge +{}.0 bps", n % 9),
                                           velmora_core::EventKind::Opportunity});
  }
  // The sum over the tables above: 15 pairs with 50 samples each.
  s.lag_samples = 750;
  return m;
}

// A fixed trade state, sent once by the rig, so trade data adds no changes during the measured
// ticks.
velmora_core::trade::TradeState full_trade() {
  velmora_core::trade::TradeState t;
  t.sol_balance = 1.2345;
  t.usdt_balance = 150.5;
  t.wallet = velmora_core::trade::WalletView::loaded("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  t.rpc_url = "https://api.mainnet-beta.solana.com";
  t.jupiter_label = "keyless \u00b7 30 req/min";
  t.max_trade_sol = 1;
  t.max_daily_sol = 5;
  t.max_slippage_bps = 50;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    velmora_core::trade::TradeRecord r;
    r.id = i;
    r.time = "14:00:00";
    r.sol = 0.1;
    r.quoted_price = 150.1;
    r.fill_price = 150.0;
    r.fee_sol = 0.000005;
    r.signature = "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
    r.status = velmora_core::trade::TradeStatus::confirmed();
    t.records.push_back(r);
  }
  return t;
}

// Holds the far ends of the channels whose near ends go to the interface, plus the mounted root.
// Members are destroyed in reverse order, so the root and its components go before the channel
// ends declared above it.
struct Rig {
  ch::WatchSender<MarketSnapshot> market;
  ch::WatchSender<velmora_core::trade::TradeState> trade;
  ch::WatchSender<velmora_core::scanner::ScanSnapshot> scan;
  ch::QueueReceiver<velmora_core::trade::TradeCmd> tc;
  ch::QueueReceiver<velmora_core::market::MarketCmd> mc;
  std::unique_ptr<velmora::ui::testing::TestRoot> root;
  // Not owned: it points into the tree held by `root` and is valid only as long as that is.
  velmora::components::App* app = nullptr;

  Rig() {
    auto [m_tx, m_rx] = ch::make_watch(MarketSnapshot::make_default());
    auto [mc_tx, mc_rx] = ch::make_queue<velmora_core::market::MarketCmd>(16);
    auto [t_tx, t_rx] = ch::make_watch(velmora_core::trade::TradeState{});
    auto [tc_tx, tc_rx] = ch::make_queue<velmora_core::trade::TradeCmd>(16);
    auto [s_tx, s_rx] = ch::make_watch(velmora_core::scanner::ScanSnapshot{});
    market = std::move(m_tx);
    trade = std::move(t_tx);
    scan = std::move(s_tx);
    tc = std::move(tc_rx);
    mc = std::move(mc_rx);
    velmora::InterfaceEnds ends{std::move(m_rx), std::move(t_rx), std::move(s_rx), std::move(tc_tx),
                                std::move(mc_tx)};
    root = std::make_unique<velmora::ui::testing::TestRoot>(ends.contexts());
    root->mount(velmora::ui::component<velmora::components::App>({}));
    app = dynamic_cast<velmora::components::App*>(root->root().top_component());
    // Sent after mounting, so the full trade state replaces the default one the channel started
    // with.
    trade.send(full_trade());
  }
};

enum class Change { None, Quotes, QuotesAndEvent };

// Measures refresh() plus frame() only. Publishing the next snapshot, clearing old batches and
// adding up sizes happen with the timer paused.
void BM_AppRender(benchmark::State& state, Change change) {
  Rig rig;
  const bool changing = change != Change::None;
  std::vector<MarketSnapshot> frames;
  // Frames are built up front so their cost stays out of the loop. In the event case frame i has
  // seen i events; going from frame 63 back to 0 turns the log back by 63 instead of adding one
  // line.
  for (int i = 0; i < 64; ++i) frames.push_back(full_market(i, change == Change::QuotesAndEvent ? i : 0));
  rig.market.send(frames[0]);
  // The first full render happens before timing, so the loop measures updates to a filled view and
  // not the initial build.
  rig.app->refresh();
  rig.root->frame();
  std::size_t i = 1, ops = 0, bytes = 0, ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // `i` starts at 1 because frame 0 is already on screen; starting at 0 would make the first
    // tick a repeat. With Change::None frame 0 is sent again each time, so the watch is written
    // but the content is equal.
    rig.market.send(frames[changing ? i++ % frames.size() : 0]);
    rig.root->clear_batches();
    state.ResumeTiming();
    rig.app->refresh();
    rig.root->frame();
    state.PauseTiming();
    for (const auto& b : rig.root->batches()) bytes += b.size();
    ops += rig.root->root().last_batch_ops();
    ++ticks;
    state.ResumeTiming();
  }
  state.counters["ops_per_tick"] = static_cast<double>(ops) / static_cast<double>(ticks);
  state.counters["bytes_per_tick"] = static_cast<double>(bytes) / static_cast<double>(ticks);
}

BENCHMARK_CAPTURE(BM_AppRender, Tick, Change::Quotes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AppRender, TickEvent, Change::QuotesAndEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AppRender, Unchanged, Change::None)->Unit(benchmark::kMicrosecond);

}  // namespace
