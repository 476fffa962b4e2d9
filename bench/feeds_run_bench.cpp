// Book-ticker frames per second through the whole feed task: a loopback server pushes
// Binance frames for 10 subscribed markets as fast as the connection takes them, and
// `feeds::run` turns them into quote events that a consumer drains. The client side runs
// on the benchmark's own thread (one core); the server has a thread of its own, so
// cpu_ns_per_frame counts the client only.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "feeds/binance.hpp"
#include "feeds/mod.hpp"
#include "support/certs.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmora_core;

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Drains the queue; stops the context once `target` quotes (or the Live status) arrived.
struct Consumer {
  asio::io_context& io;
  std::size_t quotes = 0;
  std::size_t target = 0;
  bool live = false;

  asio::awaitable<void> run(channel::QueueReceiver<MarketEvent> rx) {
    for (;;) {
      auto e = co_await rx.receive();
      if (!e) break;
      if (std::holds_alternative<MarketEvent::Quote>(e->value)) {
        if (++quotes == target) io.stop();
      } else if (std::get<MarketEvent::Status>(e->value).state == ConnState::Live) {
        live = true;
        io.stop();
      }
    }
  }
};

void BM_FeedRun(benchmark::State& state, bool tls) {
  constexpr std::size_t kPerMarket = 2'000;
  const std::vector<std::string> bases = {"BTC", "ETH", "SOL", "XRP", "ADA", "DOGE", "AVAX", "DOT", "LINK", "LTC"};
  velmora_test::WsServer server({.tls = tls});
  asio::io_context io(1);

  feeds::SymbolList list;
  for (const auto& b : bases) list.push_back(std::make_shared<const std::string>(b));
  auto [list_tx, list_rx] = channel::make_watch<feeds::SymbolList>(list);
  auto [events_tx, events_rx] = channel::make_queue<MarketEvent>(4096);
  feeds::RunOptions options{.timing = {.backoff_start = 1ms, .backoff_max = 1ms, .read_deadline = 1h},
                            .url = server.url("/ws"),
                            .connect = {}};
  if (tls) options.connect.ca_file = velmora_test::test_ca_file();

  Consumer consumer{io};
  asio::co_spawn(io, feeds::run(feeds::Binance{}, std::move(list_rx), std::move(events_tx), options), asio::detached);
  asio::co_spawn(io, consumer.run(std::move(events_rx)), asio::detached);

  // Runs the context until the consumer stops it; false when that takes over 30 s.
  auto run_until_stopped = [&] {
    io.restart();
    return io.run_for(30s) > 0 && io.stopped();
  };

  std::shared_ptr<velmora_test::WsPeer> peer;
  if (run_until_stopped() && consumer.live) peer = server.wait_peer(0);
  if (!peer) {
    state.SkipWithError("the feed did not go live");
  } else {
    std::vector<std::string> frames;
    for (const auto& b : bases)
      frames.push_back(fmt::format(
          R"({{"u":400900217,"s":"{}USDT","b":"64321.10000000","B":"31.21000000","a":"64321.20000000","A":"40.66000000"}})",
          b));
    std::int64_t cpu = 0;
    for (auto _ : state) {
      const auto cpu_start = thread_cpu_ns();
      for (const auto& f : frames) peer->push_burst(f, kPerMarket);
      consumer.target += frames.size() * kPerMarket;
      if (!run_until_stopped() || consumer.quotes != consumer.target) {
        state.SkipWithError("quotes stopped arriving");
        break;
      }
      cpu += thread_cpu_ns() - cpu_start;
    }
    const auto quotes = consumer.quotes;
    state.SetItemsProcessed(static_cast<std::int64_t>(quotes));
    if (quotes > 0) state.counters["cpu_ns_per_frame"] = static_cast<double>(cpu) / static_cast<double>(quotes);
  }

  // The end: the list's sender goes, the task ends, then the consumer.
  list_tx = {};
  if (peer) peer->send_close(1000);
  io.restart();
  io.run();
}

BENCHMARK_CAPTURE(BM_FeedRun, plain, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FeedRun, tls, true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
