/*
 * Exercises queues, watches, intervals, timers, alarms and the fair select wait, partly inside
 * coroutines handed to run_async and partly from plain threads. Waiting is tested by spawning a
 * task that parks, polling until the other end reports it, and then triggering the wake; outcomes
 * come back over a second queue, since detached tasks have no other result. Handles are moved or
 * copied on purpose: the number of live senders and receivers decides when a channel closes, so an
 * extra copy left in scope changes a result or leaves a loop waiting. The lifetime tests at the
 * end drive their own io_context, because they destroy it while a task is still waiting on a
 * channel.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/channel.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmora_core::channel;
using velmora_test::run_async;

// gtest's ASSERT_* cannot leave a coroutine; these check and co_return.
#define CO_ASSERT_TRUE(c)                          \
  do {                                             \
    if (!(c)) {                                    \
      ADD_FAILURE() << "expected true: " #c;       \
      co_return;                                   \
    }                                              \
  } while (0)
// Goes through the negation operator, so an optional or a send result works here as well as a
// bool. The failure text shows the negated expression.
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
// Both arguments are evaluated twice, once for the gtest message and once to decide whether to
// leave, so they must be free of side effects: no co_await or try_receive in here.
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    EXPECT_EQ(a, b);       \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace {

// Polls a condition between short sleeps; only to reach a state no event announces
// (a sender parked in `send`). Gives up after a generous limit.
template <typename Pred>
asio::awaitable<bool> eventually(Pred pred) {
  // 2000 sleeps of 5 ms put the limit at about 10 seconds or slightly more; a condition that
  // already holds returns without sleeping.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) co_return true;
    co_await sleep(5ms);
  }
  // One last look, since the condition may have become true during the final sleep.
  co_return pred();
}

// Sends `value` with the waiting send and reports the outcome on `done`.
asio::awaitable<void> send_and_report(QueueSender<int> tx, int value, QueueSender<SendResult<int>> done) {
  // The parameters are taken by value so that they live in the coroutine frame: the task is
  // spawned detached, and its sender keeps the queue open until the frame is gone.
  auto r = co_await tx.send(value);
  (void)done.try_send(std::move(r));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Queue

TEST(Queue, FullQueueMakesSendWaitAndTrySendFail) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(2);
    auto [done_tx, done_rx] = make_queue<SendResult<int>>(1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // A refused try_send hands the value back inside the error, next to the reason, so a caller
    // can retry without having kept a copy.
    auto full = tx.try_send(3);
    CO_ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().full());
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(fmt::format("{}", full.error()), "no available capacity");
    EXPECT_EQ(fmt::format("{:#}", full.error().as_error()), "no available capacity");

    asio::co_spawn(ex, send_and_report(tx, 3, std::move(done_tx)), asio::detached);
    // The spawned task has to be parked before the next checks; otherwise an empty done_rx could
    // just mean that it had not run yet.
    EXPECT_TRUE(co_await eventually([&] { return rx.blocked_senders() == 1; }));
    EXPECT_FALSE(done_rx.try_receive()) << "send completed while the queue was full";
    // A parked sender keeps its turn: try_send may not overtake it.
    EXPECT_TRUE(tx.try_send(4).error().full());

    // Taking 1 frees a slot, and the parked 3 moves into it. The queue therefore holds 2 and 3
    // afterwards, which is why its size is 2 again and not 1.
    EXPECT_EQ(co_await rx.receive(), 1);
    auto sent = co_await done_rx.receive();
    CO_ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->has_value());
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_FALSE(rx.try_receive());
  }());
}

TEST(Queue, CloseDeliversBufferedItemsAndWakesBlockedSenders) {
  // Closing from either end: what was sent before still arrives, then the end.
  for (bool close_by_receiver : {false, true}) {
    SCOPED_TRACE(close_by_receiver ? "receiver closes" : "sender closes");
    // The flag goes in as a parameter and not as a capture, so it is stored in the coroutine frame
    // and does not depend on the closure object.
    run_async([](bool by_receiver) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = make_queue<int>(2);
      auto [done_tx, done_rx] = make_queue<SendResult<int>>(1);
      EXPECT_TRUE(tx.try_send(1));
      EXPECT_TRUE(tx.try_send(2));
      asio::co_spawn(ex, send_and_report(tx, 3, std::move(done_tx)), asio::detached);
      EXPECT_TRUE(co_await eventually([&] { return rx.blocked_senders() == 1; }));

      if (by_receiver) rx.close();
      else tx.close();

      // Closing resolves the parked send as a failure that returns its value: 3 comes back to the
      // sender and is never delivered, so the receiver sees 1, 2 and then the end.
      auto blocked = co_await done_rx.receive();
      CO_ASSERT_TRUE(blocked);
      CO_ASSERT_FALSE(blocked->has_value());
      EXPECT_TRUE(blocked->error().closed());
      EXPECT_EQ(blocked->error().value, 3);
      EXPECT_EQ(fmt::format("{}", blocked->error()), "channel closed");

      auto late = tx.try_send(4);
      CO_ASSERT_FALSE(late);
      EXPECT_EQ(fmt::format("{}", late.error()), "channel closed");
      EXPECT_FALSE(co_await tx.send(5));
      EXPECT_TRUE(tx.is_closed());

      EXPECT_EQ(co_await rx.receive(), 1);
      EXPECT_EQ(co_await rx.receive(), 2);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
      // Asked twice on purpose: the end of a closed queue must be repeatable, not a one-time
      // signal.
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }(close_by_receiver));
  }
}

TEST(Queue, LastSenderGoneEndsWaitingReceiver) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(4);
    for (int p = 0; p < 2; ++p) {
      asio::co_spawn(
          ex,
          [tx = tx, p]() mutable -> asio::awaitable<void> {
            // The delay gives the receiver time to wait on an empty queue while both producers are
            // still alive.
            co_await sleep(10ms);
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(p * 10 + i));
          },
          asio::detached);
    }
    { auto gone = std::move(tx); }  // only the two producers hold senders now

    // The loop ends when the second producer finishes and its sender goes with it. Two producers
    // with three values each (0, 1, 2 and 10, 11, 12) make 6; their interleaving is not fixed, so
    // the count is checked and not the order.
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    EXPECT_EQ(got.size(), 6u);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.sender().is_closed()) << "a closed queue must not reopen";
  }());
}

TEST(Queue, DroppedReceiverRefusesSendersAndFreesItems) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx_] = make_queue<std::shared_ptr<int>>(1);
    // Held by pointer so that the receiver can be destroyed at a chosen moment, while the parked
    // sender and the test's own sender are still there.
    auto rx = std::make_unique<QueueReceiver<std::shared_ptr<int>>>(std::move(rx_));
    auto item = std::make_shared<int>(7);
    // Item 7 is moved into the queue, so this weak pointer expires exactly when the buffer lets go
    // of it.
    std::weak_ptr<int> watch = item;
    EXPECT_TRUE(tx.try_send(std::move(item)));

    auto [done_tx, done_rx] = make_queue<bool>(1);
    asio::co_spawn(
        ex,
        [tx = tx, done = std::move(done_tx)]() mutable -> asio::awaitable<void> {
          // This send parks behind item 7 in a queue of one. The task reports true only if the
          // send failed as closed and gave back the pointer to 8.
          auto r = co_await tx.send(std::make_shared<int>(8));
          (void)done.try_send(!r && r.error().closed() && r.error().value && *r.error().value == 8);
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return rx->blocked_senders() == 1; }));

    rx.reset();
    EXPECT_TRUE(watch.expired()) << "buffered items outlived the receiver";
    EXPECT_EQ(co_await done_rx.receive(), true);
    auto r = tx.try_send(std::make_shared<int>(9));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "channel closed");
  }());
}

TEST(Queue, TrySendFromPlainThreadWakesWaitingReceiver) {
  // The io_context has nothing else to do while the receiver waits: the wait itself must
  // keep it running until the foreign thread sends.
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(16);
    constexpr int kCount = 2000;
    // The thread owns the only sender, so its end closes the queue and lets the receive loop
    // finish.
    std::thread producer([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      // The counter moves on only after a successful send, so a full queue makes the thread retry
      // the same number; the receiver can then demand an unbroken 0 to 1999.
      for (int i = 0; i < kCount;) {
        auto r = tx.try_send(i);
        if (r) ++i;
        else if (r.error().full()) std::this_thread::yield();
        else return;
      }
    });
    int expected = 0;
    while (auto v = co_await rx.receive()) {
      EXPECT_EQ(*v, expected);
      ++expected;
    }
    EXPECT_EQ(expected, kCount);
    producer.join();
  }());
}

TEST(Queue, ZeroCapacityHandsOverOnlyWhenTaken) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(0);
    // With no buffer and no receiver waiting there is no room at all, so even the first try_send
    // reports full.
    EXPECT_TRUE(tx.try_send(1).error().full());
    auto [done_tx, done_rx] = make_queue<SendResult<int>>(1);
    asio::co_spawn(ex, send_and_report(tx, 5, std::move(done_tx)), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return rx.blocked_senders() == 1; }));
    EXPECT_FALSE(done_rx.try_receive());

    // A timer without a deadline is never ready, so select can only return through the queue,
    // branch 1.
    Timer never;
    EXPECT_EQ(co_await select(never, rx), 1u) << "a parked sender makes the receiver ready";
    // Takes the 5 straight from the parked sender, which completes that send; until this point
    // done_rx had to stay empty.
    EXPECT_EQ(rx.try_receive(), 5);
    auto r = co_await done_rx.receive();
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
  }());
}

// ---------------------------------------------------------------------------------------
// Watch

TEST(Watch, LatestValueWinsAndSeenVersionIsPerReceiver) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  tx.send(1);
  tx.send(2);
  // Gives back the value it displaced. The 1 is already gone by then: a watch holds one value, not
  // a history.
  EXPECT_EQ(tx.replace(3), 2);
  auto copy = rx;  // inherits what rx saw, then goes its own way
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);
  EXPECT_TRUE(rx.has_changed()) << "get() alone does not mark seen";
  EXPECT_EQ(rx.get_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  copy.mark_seen();
  EXPECT_FALSE(copy.has_changed());

  tx.send_modify([](int& v) { v += 10; });
  EXPECT_EQ(rx.get(), 13);
  EXPECT_TRUE(rx.has_changed());
  // A new subscriber starts at the current version, so the 13 does not count as a change for it,
  // while rx still has it unseen.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), 13);
}

TEST(Watch, ReceiverCountFollowsCopiesAndDrops) {
  auto [tx, rx] = make_watch<std::string>("a");
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto a = rx;
    auto b = tx.subscribe();
    auto c = std::move(b);
    // The three are rx, a and c; moving b into c passes its registration on and adds none.
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.has_receivers());
  tx.send("b");  // still replaces the value with nobody watching
  EXPECT_EQ(tx.get(), "b");
}

TEST(Watch, ChangedWakesEveryReceiverAndEndsWhenSenderGone) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx_, rx] = make_watch<int>(0);
    // Held by pointer so that the sender can be destroyed at a chosen moment, while the receivers
    // are still waiting.
    auto tx = std::make_unique<WatchSender<int>>(std::move(tx_));
    auto [out_tx, out_rx] = make_queue<std::vector<int>>(2);
    for (int r = 0; r < 2; ++r) {
      asio::co_spawn(
          ex,
          [rx = rx, out = out_tx]() mutable -> asio::awaitable<void> {
            std::vector<int> seen;
            while (co_await rx.changed()) seen.push_back(rx.get());
            (void)out.try_send(std::move(seen));
          },
          asio::detached);
    }
    { auto gone = std::move(out_tx); }
    // The test's own rx plus one copy in each of the two tasks.
    EXPECT_TRUE(co_await eventually([&] { return tx->receiver_count() == 3; }));
    co_await sleep(20ms);  // let both park in changed()
    tx->send(5);
    // Values sent faster than a receiver looks may merge, but the last one is never missed.
    for (int v = 6; v <= 9; ++v) tx->send(v);
    tx.reset();
    for (int r = 0; r < 2; ++r) {
      auto seen = co_await out_rx.receive();
      CO_ASSERT_TRUE(seen);
      // What a task collects depends on timing, for example 5, 7, 9 or just 9. Fixed are only that
      // there is something, that it ends in 9 and that it never goes backwards.
      CO_ASSERT_FALSE(seen->empty());
      EXPECT_EQ(seen->back(), 9);
      EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end()));
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.has_changed()) << "the unseen last value outlives the sender";
    // The test's own receiver has not looked at anything yet, so it still gets one change after
    // the sender is gone.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 9);
    // The previous changed() marked the value as seen, which get() alone does not do, so now only
    // the closed sender is left to report.
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST(Watch, PlainThreadPollingSeesOrderedValuesEndingWithTheLast) {
  auto [tx, rx] = make_watch<std::vector<int>>({});
  constexpr int kLast = 5000;
  std::thread writer([tx = std::move(tx)]() mutable {
    // 64 equal numbers make a half-written value visible: if a read mixed two sends, the first and
    // last elements would differ.
    for (int i = 1; i <= kLast; ++i) tx.send(std::vector<int>(64, i));
  });
  int last = 0;
  while (last != kLast) {
    if (!rx.has_changed()) {
      // has_changed is asked again after is_closed, because the writer may send its last value and
      // close between the first check and this one. Leaving on is_closed alone could lose the
      // 5000.
      if (rx.is_closed() && !rx.has_changed()) break;
      std::this_thread::yield();
      continue;
    }
    auto v = rx.get_and_update();
    ASSERT_EQ(v.size(), 64u);
    ASSERT_EQ(v.front(), v.back()) << "torn value";
    // Equal or larger, not exactly one more: the writer may replace values faster than this loop
    // reads them.
    ASSERT_GE(v.front(), last);
    last = v.front();
  }
  writer.join();
  EXPECT_EQ(last, kLast);
}

// ---------------------------------------------------------------------------------------
// Intervals and timers

TEST(Interval, NextTickByMissedTickBehaviour) {
  // next_tick is given its instants as arguments, so fixed times suffice and the results do not
  // depend on the clock.
  const TimePoint t0{};
  const Duration p = 10ms;
  struct Case {
    MissedTick missed;
    Duration taken_after_due;
    Duration next_after_due;
  };
  // With a 10 ms period, a Delay tick taken 7 ms late moves the next one to 7 + 10 = 17 ms, but 3
  // ms late leaves it at 10. Skip stays on the grid and looks strictly past the taking time: 35
  // gives 40, and exactly 40 gives 50.
  const Case cases[] = {
      {MissedTick::Burst, 0ms, 10ms},  {MissedTick::Burst, 35ms, 10ms},  // catch up one by one
      {MissedTick::Delay, 0ms, 10ms},  {MissedTick::Delay, 3ms, 10ms},   // within tolerance
      {MissedTick::Delay, 7ms, 17ms},  {MissedTick::Delay, 35ms, 45ms},  // a period after taking
      {MissedTick::Skip, 0ms, 10ms},   {MissedTick::Skip, 9ms, 10ms},
      {MissedTick::Skip, 35ms, 40ms},  {MissedTick::Skip, 40ms, 50ms},   // next point after now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("behaviour {} taken +{}ms", static_cast<int>(c.missed),
                             std::chrono::duration_cast<std::chrono::milliseconds>(c.taken_after_due).count()));
    EXPECT_EQ(next_tick(t0, t0 + c.taken_after_due, p, c.missed), t0 + c.next_after_due);
  }
}

TEST(Interval, TicksTakenAfterAStall) {
  const TimePoint t0 = Clock::now();
  const Duration p = 10ms;
  struct Case {
    MissedTick missed;
    std::vector<Duration> ticks_at_35;  // due instants taken at t0+35 ms, after the first at t0
    Duration next_due;
  };
  // At 35 ms Burst hands out the missed 10, 20 and 30 and is next due at 40. Delay and Skip hand
  // out only the 10; after that Delay counts a period from the taking, 35 + 10 = 45, while Skip
  // goes to the next grid point, 40.
  const Case cases[] = {
      {MissedTick::Burst, {10ms, 20ms, 30ms}, 40ms},
      {MissedTick::Delay, {10ms}, 45ms},
      {MissedTick::Skip, {10ms}, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.missed));
    Interval iv(p, c.missed, t0);
    EXPECT_TRUE(iv.ready(t0)) << "the first tick fires at once";
    EXPECT_EQ(iv.take(t0), t0);
    EXPECT_FALSE(iv.take(t0 + 9ms));
    std::vector<Duration> got;
    while (auto due = iv.take(t0 + 35ms)) got.push_back(*due - t0);
    EXPECT_EQ(got, c.ticks_at_35);
    EXPECT_EQ(iv.deadline(), t0 + c.next_due);
  }
  // The third argument is the instant of the first tick, so an interval can also start one period
  // from now.
  Interval later(20s, MissedTick::Burst, t0 + 20s);
  EXPECT_FALSE(later.ready(t0));
  EXPECT_TRUE(later.ready(t0 + 20s));
}

TEST(Interval, AwaitedTicksKeepTheirSchedule) {
  run_async([]() -> asio::awaitable<void> {
    const Duration p = 5ms;
    for (auto missed : {MissedTick::Burst, MissedTick::Skip, MissedTick::Delay}) {
      // No SCOPED_TRACE here: its stack is per thread, and the coroutine changes threads.
      const TimePoint t0 = Clock::now();
      Interval iv(p, missed, t0);
      EXPECT_EQ(co_await iv.tick(), t0);
      co_await sleep(30ms);  // a stall: several ticks are overdue
      EXPECT_EQ(co_await iv.tick(), t0 + p) << "the overdue tick comes first; behaviour " << int(missed);
      const auto third = co_await iv.tick();
      if (missed == MissedTick::Burst) {
        EXPECT_EQ(third, t0 + 2 * p);
      } else {
        // The stall lasts until at least t0 + 30 ms. Delay then adds a period of 5 ms, and Skip
        // takes the first grid point after that time, so neither can be due before 35 ms.
        EXPECT_GE(third, t0 + 35ms) << "behaviour " << int(missed);
      }
      if (missed == MissedTick::Skip) {
        // Only Skip promises to stay on multiples of the period from t0; Delay shifts the schedule
        // by however late the tick was taken.
        EXPECT_EQ((third - t0) % p, Duration::zero());
      }
    }
  }());
}

// ---------------------------------------------------------------------------------------
// The fair wait

TEST(Select, PicksReadyBranchesFairly) {
  run_async([]() -> asio::awaitable<void> {
    auto [atx, arx] = make_queue<int>(1);
    auto [wtx, wrx] = make_watch<int>(0);
    Timer expired(Clock::now() - 1s);
    Timer never;
    // An empty optional is accepted as a branch that is never picked, yet it keeps its place in
    // the numbering: the expired timer after it is still branch 4.
    std::optional<Interval> absent;
    EXPECT_TRUE(atx.try_send(0));
    wtx.send(1);
    constexpr int kRounds = 3000;
    std::array<int, 5> picks{};
    for (int i = 0; i < kRounds; ++i) {
      auto k = co_await select(arx, never, wrx, absent, expired);
      ++picks[k];
      // Leave every branch ready again, as if its source never ran dry.
      if (k == 0) {
        EXPECT_TRUE(arx.try_receive());
        EXPECT_TRUE(atx.try_send(0));
      }
    }
    EXPECT_EQ(picks[1], 0);
    EXPECT_EQ(picks[3], 0);
    for (int k : {0, 2, 4}) {
      // Three of the five branches are ready in each round, so a fair choice gives each about 1000
      // of 3000 picks; the accepted range is 750 to 1260.
      EXPECT_GT(picks[k], kRounds * 25 / 100) << "branch " << k;
      EXPECT_LT(picks[k], kRounds * 42 / 100) << "branch " << k;
    }
  }());
}

TEST(Select, TwoAlwaysReadyQueuesShareEvenly) {
  run_async([]() -> asio::awaitable<void> {
    auto [atx, arx] = make_queue<int>(4);
    auto [btx, brx] = make_queue<int>(4);
    constexpr int kRounds = 4000;
    int first = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Tops up both queues until they refuse, so both are ready in each round whichever one was
      // drained before.
      while (atx.try_send(0)) {}
      while (btx.try_send(0)) {}
      auto k = co_await select(arx, brx);
      EXPECT_TRUE(k == 0 ? arx.try_receive() : brx.try_receive());
      if (k == 0) ++first;
    }
    // An even share is 2000 of 4000; anything between 1600 and 2400 passes, which leaves room for
    // random choice.
    EXPECT_GT(first, kRounds * 40 / 100);
    EXPECT_LT(first, kRounds * 60 / 100);
  }());
}

TEST(Select, BranchNotPickedKeepsItsMessage) {
  run_async([]() -> asio::awaitable<void> {
    auto [atx, arx] = make_queue<int>(4);
    auto [btx, brx] = make_queue<int>(4);
    EXPECT_TRUE(atx.try_send(1));
    EXPECT_TRUE(btx.try_send(2));
    auto k = co_await select(arx, brx);
    auto& picked = k == 0 ? arx : brx;
    auto& other = k == 0 ? brx : arx;
    EXPECT_EQ(picked.try_receive(), k == 0 ? 1 : 2);
    EXPECT_EQ(other.size(), 1u);
    // The picked queue is empty now, so the wait has to return the other index, whose message was
    // left untouched by the first select.
    EXPECT_EQ(co_await select(arx, brx), 1 - k);
  }());
}

TEST(Select, WakesOnTimerOrOnMessageFromAnotherThread) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(4);
    Timer deadline = Timer::after(20ms);
    EXPECT_EQ(co_await select(rx, deadline), 1u);

    deadline.expires_after(60s);  // generous: only the message may end this wait
    // The thread gets a copy of the sender, so the queue stays open when the thread ends and
    // closes only when the test drops its own.
    std::thread producer([tx = tx]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.try_send(42);
    });
    EXPECT_EQ(co_await select(rx, deadline), 0u);
    EXPECT_EQ(rx.try_receive(), 42);
    // Joined before the test drops its sender: the queue closes only when the thread's copy is
    // gone too.
    producer.join();

    // A closed queue stays ready, so the loop sees its end.
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await select(rx, deadline), 0u);
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(rx.is_closed());

    // So does a watch whose sender is gone.
    auto [wtx, wrx] = make_watch<int>(0);
    std::thread closer([w = std::move(wtx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(w);
    });
    Timer never;
    EXPECT_EQ(co_await select(never, wrx), 1u);
    EXPECT_TRUE(wrx.is_closed());
    closer.join();
  }());
}

namespace {

// The producer number also tells the queue: producers 3, 4 and 5 belong to queue 1. The sequence
// number counts from 0 for each producer.
struct Msg {
  int producer;
  int seq;
};

// Holds its sender by value, so returning, early or not, gives up this producer's share in keeping
// the queue open.
asio::awaitable<void> produce(QueueSender<Msg> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await tx.send(Msg{producer, i});
    if (!r) {
      ADD_FAILURE() << "send refused: " << r.error().message();
      co_return;
    }
  }
}

}  // namespace

TEST(Select, StressEveryMessageOnceAndInOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kQueues = 3;
    constexpr int kPerQueue = 3;  // two coroutines and one plain thread per queue
    constexpr int kCount = 10000;
    constexpr int kWatchLast = 500;
    // Optional so that a finished queue can be taken out of the select by emptying its slot; a
    // closed queue would otherwise stay ready and be picked again and again.
    std::array<std::optional<QueueReceiver<Msg>>, kQueues> rx;
    std::vector<std::thread> threads;
    for (int q = 0; q < kQueues; ++q) {
      auto [tx, r] = make_queue<Msg>(8);
      rx[q].emplace(std::move(r));
      for (int p = 0; p < 2; ++p) asio::co_spawn(ex, produce(tx, q * kPerQueue + p, kCount), asio::detached);
      // The original sender is moved into the thread after the two coroutines got copies, so the
      // queue closes once its three producers are done.
      threads.emplace_back([tx = std::move(tx), id = q * kPerQueue + 2]() mutable {
        for (int i = 0; i < kCount;) {
          auto r = tx.try_send(Msg{id, i});
          if (r) ++i;
          else if (r.error().full()) std::this_thread::yield();
          else return;
        }
      });
    }
    auto [wtx, wrx_] = make_watch<int>(0);
    std::optional<WatchReceiver<int>> wrx(std::move(wrx_));
    asio::co_spawn(
        ex,
        [w = std::move(wtx)]() mutable -> asio::awaitable<void> {
          for (int i = 1; i <= kWatchLast; ++i) {
            w.send(i);
            // A pause after each 50 values lets the select loop see some values in between; those
            // sent within a burst may merge.
            if (i % 50 == 0) co_await sleep(1ms);
          }
        },
        asio::detached);

    Interval beat(1ms, MissedTick::Skip);
    Timer watchdog = Timer::after(60s);
    std::array<int, kQueues * kPerQueue> next{};
    int open = kQueues, received = 0, beats = 0, watch_seen = 0;
    // Runs until the three queues and the watch have reported their end; the interval and the
    // watchdog never end by themselves.
    while (open > 0 || wrx) {
      auto k = co_await select(rx[0], rx[1], rx[2], beat, wrx, watchdog);
      if (k < kQueues) {
        auto m = rx[k]->try_receive();
        if (!m) {
          // An empty take is acceptable only as the sign of a closed and drained queue; the slot
          // is then emptied and the open count reduced.
          EXPECT_TRUE(rx[k]->is_closed()) << "picked while neither holding an item nor closed";
          rx[k].reset();
          --open;
          continue;
        }
        CO_ASSERT_EQ(m->producer / kPerQueue, static_cast<int>(k));
        // Order is promised per producer, not across producers, so each one has its own expected
        // number.
        EXPECT_EQ(m->seq, next[m->producer]) << "producer " << m->producer;
        if (m->seq != next[m->producer]) co_return;
        ++next[m->producer];
        ++received;
      } else if (k == 3) {
        EXPECT_TRUE(beat.take());
        ++beats;
      } else if (k == 4) {
        // A change is looked for before the end: the last value, 500, may still be unseen when the
        // sender is already gone, and dropping the receiver then would lose it.
        if (wrx->has_changed()) {
          auto v = wrx->get_and_update();
          EXPECT_GE(v, watch_seen);
          watch_seen = v;
        } else {
          EXPECT_TRUE(wrx->is_closed());
          wrx.reset();
        }
      } else {
        ADD_FAILURE() << "stress did not finish in time; received " << received;
        break;
      }
    }
    for (auto& t : threads) t.join();
    // 3 queues with 3 producers of 10000 messages each make 90000.
    EXPECT_EQ(received, kQueues * kPerQueue * kCount);
    for (int n : next) EXPECT_EQ(n, kCount);
    EXPECT_EQ(watch_seen, kWatchLast);
    EXPECT_GE(beats, 1);
  }());
}

// ---------------------------------------------------------------------------------------
// Ends that outlive the runtime of the task waiting on the other end

namespace {

template <typename Wait>
asio::awaitable<void> wait_once(Wait wait, std::atomic<bool>& started) {
  // Set before the wait begins, so it only tells that the task has started running; the caller
  // still has to run the context until the wait itself is reached.
  started = true;
  (void)co_await wait();
  ADD_FAILURE() << "resumed after its runtime was gone";
}

// Runs a task that waits with `wait` (which owns the ends it waits on) on `io` until it
// waits, then destroys `io` with the task still waiting.
template <typename Wait>
void wait_then_end_runtime(std::unique_ptr<asio::io_context> io, Wait wait) {
  // The task holds a reference to this flag, so the context, and the task with it, must be
  // destroyed before this function returns.
  std::atomic<bool> started{false};
  asio::co_spawn(*io, wait_once(std::move(wait), started), asio::detached);
  while (!started.load()) io->run_one_for(std::chrono::milliseconds(10));
  io->poll();  // the task reaches its wait
  // Destroying the context destroys the suspended coroutine, including the wait callable in its
  // frame and whatever channel ends that callable owns.
  io.reset();
}

}  // namespace

TEST(Lifetime, QueueSenderOutlivesTheRuntimeOfItsWaitingReceiver) {
  auto [tx, rx] = make_queue<int>(4);
  wait_then_end_runtime(std::make_unique<asio::io_context>(), [rx = std::move(rx)]() mutable { return rx.receive(); });
  // The waiting task went with its runtime, and its receiver with it.
  auto sent = tx.try_send(1);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().closed());
  // Closing and then dropping the sender must both work with the waiting task already gone.
  tx.close();
  tx = {};
}

TEST(Lifetime, ReceiverOutlivesTheRuntimeOfABlockedSender) {
  auto [tx, rx] = make_queue<int>(1);
  auto other = rx.sender();  // keeps the queue open after the parked task is gone
  ASSERT_TRUE(tx.try_send(0).has_value());
  // The send parks: the queue is full.
  wait_then_end_runtime(std::make_unique<asio::io_context>(), [tx = std::move(tx)]() mutable { return tx.send(1); });
  // The parked send stays counted although its coroutine no longer exists; its value 1 is still in
  // line and is received after the 0.
  ASSERT_EQ(rx.blocked_senders(), 1u);
  // Taking the item hands the parked value over and fires the gone sender's waker.
  EXPECT_EQ(rx.try_receive(), std::optional<int>(0));
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  EXPECT_FALSE(rx.is_closed());
  // Drops the last sender. Until here it was this handle alone that kept the queue open, since tx
  // went away with the task.
  other = {};
  EXPECT_TRUE(rx.is_closed());
}

TEST(Lifetime, WatchSenderOutlivesTheRuntimeOfAWaitingReceiver) {
  auto [tx, rx] = make_watch<int>(0);
  wait_then_end_runtime(std::make_unique<asio::io_context>(), [rx = std::move(rx)]() mutable { return rx.changed(); });
  tx.send(1);
  EXPECT_FALSE(tx.has_receivers());
}

TEST(Lifetime, AlarmAndQueueOfASelectOutliveTheirRuntime) {
  auto [tx, rx] = make_queue<int>(4);
  auto io = std::make_unique<asio::io_context>();
  std::optional<Alarm> alarm(std::in_place, io->get_executor());
  alarm->set(Clock::now() + std::chrono::hours(1));
  // Both ends are captured by reference, unlike in the tests above, so the receiver and the alarm
  // survive the task and can be used afterwards.
  wait_then_end_runtime(std::move(io), [&rx, &alarm] { return select(rx, *alarm); });
  // The receiver is still here: the send succeeds, nobody is woken.
  EXPECT_TRUE(tx.try_send(1).has_value());
  tx.close();
  // The alarm was built on the executor of a context that is gone by now; setting it, asking
  // whether it is due and destroying it must still work.
  alarm->set(Clock::now());
  EXPECT_TRUE(alarm->select_ready(Clock::now()));
  alarm.reset();
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
}

// The shape of the fault seen at shutdown: another thread sends and drops while the
// runtime of the waiting task is destroyed.
TEST(Lifetime, SendsRacingTheEndOfTheRuntimeAreSafe) {
  // Repeated because the outcome depends on thread timing. The send count varies with the round
  // from 0 to 16, which never exceeds the queue's capacity of 16.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_queue<int>(16);
    auto [wtx, wrx] = make_watch<int>(0);
    auto io = std::make_unique<asio::io_context>(1);
    std::atomic<bool> started{false};
    asio::co_spawn(
        *io,
        [rx = std::move(rx), wrx = std::move(wrx), &started]() mutable -> asio::awaitable<void> {
          started = true;
          for (;;) {
            auto i = co_await select(rx, wrx);
            if (i == 0 && !rx.try_receive() && rx.is_closed()) co_return;
            // Without marking the value as seen, the watch would stay ready on account of a value
            // already handled.
            if (i == 1) wrx.mark_seen();
          }
        },
        asio::detached);
    std::thread runner([&io] { io->run(); });
    while (!started.load()) std::this_thread::yield();
    std::thread sender([tx = std::move(tx), wtx = std::move(wtx), round]() mutable {
      for (int i = 0; i < round % 17; ++i) {
        (void)tx.try_send(i);
        wtx.send(i);
      }
      tx = {};
      wtx = {};
    });
    // The order matters: stop lets run() return, and the runner is joined before the context is
    // destroyed, since no thread may still be inside run() then. The sender is joined last, so
    // that its sends and drops can overlap the destruction.
    io->stop();
    runner.join();
    io.reset();
    sender.join();
  }
}
