// Speed of the queues, watches and the fair wait.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/channel.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmora_core::channel;

namespace {

// Runs `task` on a fresh io_context with two worker threads until it finishes.
void run_two_threads(asio::awaitable<void> task) {
  // The calling thread is the second worker. The completion handler stops the context, so both
  // run() calls return even if something is still pending, and the join comes before `io` is
  // destroyed. An exception from the task only ends the run and is not passed on.
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { io.stop(); });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
}

// Send and take alternate on one thread, so the queue holds at most one item: the cost without
// waiting or contention.
void BM_QueueTrySendTryReceive(benchmark::State& state) {
  auto [tx, rx] = make_queue<int>(4096);
  for (auto _ : state) {
    (void)tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTrySendTryReceive);

// Coroutine producers into a 4096 queue, one consumer: the market event path.
void BM_QueueSendReceiveTwoThreads(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 50'000;
  for (auto _ : state) {
    // The lambda object lives until run_two_threads returns, so the coroutine can go on reading
    // its captured `producers`.
    run_two_threads([producers]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = make_queue<int>(4096);
      for (int p = 0; p < producers; ++p) {
        // The lambda is handed over uncalled, which lets co_spawn keep it, and the sender copy
        // inside it, alive until that producer ends.
        asio::co_spawn(
            ex,
            [tx = tx]() mutable -> asio::awaitable<void> {
              for (int i = 0; i < kPerProducer; ++i) (void)co_await tx.send(i);
            },
            asio::detached);
      }
      { auto gone = std::move(tx); }
      // The loop ends when receive() comes back empty, which needs every sender gone. That is why
      // this coroutine gives up its own `tx` first; holding it would keep the loop waiting after
      // the last producer.
      long n = 0;
      while (co_await rx.receive()) ++n;
      benchmark::DoNotOptimize(n);
    }());
  }
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
BENCHMARK(BM_QueueSendReceiveTwoThreads)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// The coordinator's wait: six branches, events arriving from six producers.
void BM_SelectSixBranches(benchmark::State& state) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 20'000;
  for (auto _ : state) {
    run_two_threads([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [etx, erx] = make_queue<int>(4096);
      auto [ctx, crx] = make_queue<int>(16);
      auto [ltx, lrx] = make_queue<int>(8);
      auto [gtx, grx] = make_queue<int>(64);
      Interval snapshot(50ms, MissedTick::Skip);
      Interval gate(60s, MissedTick::Delay);
      for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            ex,
            [tx = etx]() mutable -> asio::awaitable<void> {
              for (int i = 0; i < kPerProducer; ++i) (void)co_await tx.send(i);
            },
            asio::detached);
      }
      { auto gone = std::move(etx); }
      long events = 0;
      for (;;) {
        // The result is the position in the argument list: 0 events, 3 gate, 5 snapshot, and 1, 2
        // and 4 the queues nothing is sent to. Reordering the arguments means renumbering the
        // branches below.
        auto k = co_await select(erx, crx, lrx, gate, grx, snapshot);
        if (k == 0) {
          // select only tells which branch is ready; the value is taken here. A ready event queue
          // with nothing in it has lost all its senders, and that ends the loop.
          if (!erx.try_receive()) break;
          ++events;
        } else if (k == 3) {
          gate.take();
        } else if (k == 5) {
          // A tick has to be taken as well, just as a message is.
          snapshot.take();
        } else {
          (void)(k == 1 ? crx.try_receive() : k == 2 ? lrx.try_receive() : grx.try_receive());
        }
      }
      benchmark::DoNotOptimize(events);
    }());
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
BENCHMARK(BM_SelectSixBranches)->Unit(benchmark::kMillisecond);

// A plain thread pushing with try_send into a coroutine consumer: the interface's path.
void BM_TrySendFromPlainThread(benchmark::State& state) {
  constexpr int kCount = 200'000;
  for (auto _ : state) {
    run_two_threads([]() -> asio::awaitable<void> {
      auto [tx, rx] = make_queue<int>(16);
      // The thread gets the only sender, so the queue closes when the thread finishes.
      std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount;) {
          // A full queue refuses the value and `i` stays put, so the same number is tried again
          // after yielding and exactly kCount items arrive.
          if (tx.try_send(i)) ++i;
          else std::this_thread::yield();
        }
      });
      long n = 0;
      while (co_await rx.receive()) ++n;
      // Joined after draining: joining first would block a worker while the producer waits for
      // room in a queue of 16.
      producer.join();
      benchmark::DoNotOptimize(n);
    }());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_TrySendFromPlainThread)->Unit(benchmark::kMillisecond);

// Replacing a watch value and polling it, as the snapshot and the interface do.
void BM_WatchSendAndCopy(benchmark::State& state) {
  auto [tx, rx] = make_watch<std::vector<double>>(std::vector<double>(256, 1.0));
  std::vector<double> fresh(256, 2.0);
  for (auto _ : state) {
    tx.send(fresh);
    // get_and_update also marks the value as seen, so has_changed turns true again only through
    // the next send.
    if (rx.has_changed()) benchmark::DoNotOptimize(rx.get_and_update());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchSendAndCopy);

}  // namespace
