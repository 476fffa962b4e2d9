#pragma once
// What tasks talk and wait through: bounded queues, single-value watches, intervals,
// one-shot timers, sleeps, and `select`, the fair wait for the first of several of them.
//
// Every object here is safe to use from several threads: its state sits behind a short
// mutex, and a waiting coroutine is resumed by posting to its own executor, so no strand
// is needed. `try_send` and the watch readers also work from threads outside Asio.
//
// `select` is level-triggered: it only waits until one branch is READY (a queue holds an
// item or is closed, a watch has an unseen version or lost its sender, a timer or
// interval is due), picks one of the ready branches uniformly at random and returns its
// index; the caller then takes from that branch without waiting (`try_receive`,
// `mark_seen`, `take`). Nothing is consumed by the branches that were not picked, so no
// message is ever lost. Each queue and watch receiver has one consumer, so a readiness
// seen by `select` cannot be stolen before the caller takes it.
//
// Lifetimes: the ends of a queue or watch may outlive the runtime of the task that waits
// on the other end (the window holds its command senders after the market-data runtime
// ended). A waiting task leaves a waker holding its handler and work on its executor; an
// Alarm holds an Asio timer. Each registers with its execution context, and when that
// context shuts down (its destructor) every waker drops its handler unrun and its work,
// and every alarm destroys its timer, before the context's own services go. A send,
// close or drop afterwards, from any thread, is safe: it reports a closed queue (the
// dropped task's receiver is gone with it) and posts nothing.
//
// The waits ignore Asio cancellation: race them with `select`, never with operator|| or
// a parallel group (a cancelled loser would still complete, and its item would be lost).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"

namespace velmora_core::channel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The two texts a refused send carries.
inline constexpr std::string_view kNoCapacity = "no available capacity";
inline constexpr std::string_view kClosed = "channel closed";

namespace detail {

// One-shot wake-up of one waiting coroutine. `fire` may come from any thread, before or
// after `wait` started; the waiter is resumed on its own executor, never inline.
class Waker;
std::shared_ptr<Waker> make_waker();
void fire(Waker& w);
boost::asio::awaitable<void> wait(std::shared_ptr<Waker> w);

// Fires every waker of the list (outside any lock of the caller).
inline void fire_all(std::vector<std::shared_ptr<Waker>>& list) {
  for (auto& w : list) fire(*w);
  list.clear();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Queue

template <typename T>
struct SendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;  // the value that was not sent, handed back

  [[nodiscard]] bool full() const { return kind == Kind::Full; }
  [[nodiscard]] bool closed() const { return kind == Kind::Closed; }
  // "no available capacity" or "channel closed".
  [[nodiscard]] std::string_view message() const { return full() ? kNoCapacity : kClosed; }
  [[nodiscard]] Error as_error() const { return Error(std::string(message())); }
};

template <typename T>
using SendResult = std::expected<void, SendError<T>>;

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

namespace detail {

template <typename T>
struct BlockedSend {
  std::optional<T> value;  // emptied when the value went into the queue
  std::shared_ptr<Waker> waker = make_waker();
};

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  std::shared_ptr<Waker> receiver_waker;  // the one consumer, while it waits
  // Senders waiting for room, oldest first. Non-empty only while `items` is full.
  std::deque<std::shared_ptr<BlockedSend<T>>> blocked;

  // Under `mu`: takes the next item, refilling from the oldest blocked sender.
  std::optional<T> take_locked(std::vector<std::shared_ptr<Waker>>& wake) {
    std::optional<T> out;
    if (!items.empty()) {
      out.emplace(std::move(items.front()));
      items.pop_front();
      if (!blocked.empty()) {
        auto b = std::move(blocked.front());
        blocked.pop_front();
        items.push_back(std::move(*b->value));
        b->value.reset();
        wake.push_back(b->waker);
      }
    } else if (!blocked.empty()) {  // capacity 0: hand over directly
      auto b = std::move(blocked.front());
      blocked.pop_front();
      out.emplace(std::move(*b->value));
      b->value.reset();
      wake.push_back(b->waker);
    }
    return out;
  }

  // Under `mu`: marks the queue closed; blocked senders get their values back.
  void close_locked(std::vector<std::shared_ptr<Waker>>& wake) {
    closed = true;
    for (auto& b : blocked) wake.push_back(b->waker);
    blocked.clear();
    if (receiver_waker) wake.push_back(std::move(receiver_waker));
    receiver_waker.reset();
  }

  [[nodiscard]] bool is_closed() {
    std::lock_guard l(mu);
    return closed;
  }
  // Takes the lock, closes, and wakes whoever waited.
  void close() {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard l(mu);
      close_locked(wake);
    }
    fire_all(wake);
  }
  [[nodiscard]] bool ready_locked() const { return closed || !items.empty() || !blocked.empty(); }
};

}  // namespace detail

// The sending end of a queue. Copyable: the queue counts its senders and closes when the
// last one is gone.
template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard l(st_->mu);
      ++st_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : st_(std::move(o.st_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Never waits: fails with "no available capacity" when full, "channel closed" when
  // closed or the receiver is gone, handing the value back either way.
  SendResult<T> try_send(T value) {
    if (!st_) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::shared_ptr<detail::Waker> wake;
    {
      std::lock_guard l(st_->mu);
      if (st_->closed) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      if (st_->items.size() >= st_->capacity || !st_->blocked.empty())
        return std::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
      st_->items.push_back(std::move(value));
      wake = std::move(st_->receiver_waker);
      st_->receiver_waker.reset();
    }
    if (wake) detail::fire(*wake);
    return {};
  }

  // Waits for room (senders are served oldest first); fails only with "channel closed".
  // With capacity 0 it completes when the receiver took the value.
  boost::asio::awaitable<SendResult<T>> send(T value) {
    auto st = st_;
    if (!st) co_return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::shared_ptr<detail::BlockedSend<T>> b;
    {
      std::unique_lock l(st->mu);
      if (st->closed) co_return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      if (st->items.size() < st->capacity && st->blocked.empty()) {
        st->items.push_back(std::move(value));
      } else {
        b = std::make_shared<detail::BlockedSend<T>>();
        b->value.emplace(std::move(value));
        st->blocked.push_back(b);
      }
      // Wakes the receiver for a new item, and with capacity 0 for a parked sender too.
      auto wake = std::move(st->receiver_waker);
      st->receiver_waker.reset();
      l.unlock();
      if (wake) detail::fire(*wake);
    }
    if (!b) co_return SendResult<T>{};
    co_await detail::wait(b->waker);
    std::lock_guard l(st->mu);
    if (b->value) co_return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(*b->value)});
    co_return SendResult<T>{};
  }

  // Closes the queue for every sender; the receiver still gets what was sent before.
  void close() {
    if (st_) st_->close();
  }

  // True when sends can no longer succeed (closed, or the receiver is gone).
  [[nodiscard]] bool is_closed() const { return !st_ || st_->is_closed(); }
  [[nodiscard]] std::size_t capacity() const { return st_ ? st_->capacity : 0; }

 private:
  friend class QueueReceiver<T>;
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard l(st_->mu);
      if (--st_->senders == 0) st_->close_locked(wake);
    }
    st_.reset();
    detail::fire_all(wake);
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// The receiving end of a queue: one consumer, move-only. Dropping it closes the queue and
// discards what is still buffered.
template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The next item; none when the queue is closed and everything sent before was taken.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!st_) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Waker> w;
      {
        std::vector<std::shared_ptr<detail::Waker>> wake;
        std::unique_lock l(st_->mu);
        if (auto v = st_->take_locked(wake)) {
          l.unlock();
          detail::fire_all(wake);
          co_return v;
        }
        if (st_->closed) co_return std::nullopt;
        w = detail::make_waker();
        st_->receiver_waker = w;
      }
      co_await detail::wait(std::move(w));
    }
  }

  // The next item if one is there; none when empty or closed (tell them by is_closed).
  std::optional<T> try_receive() {
    if (!st_) return std::nullopt;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    std::optional<T> v;
    {
      std::lock_guard l(st_->mu);
      v = st_->take_locked(wake);
    }
    detail::fire_all(wake);
    return v;
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    if (st_) st_->close();
  }

  // True when no new item can arrive (closed, or every sender gone); buffered items may remain.
  [[nodiscard]] bool is_closed() const { return !st_ || st_->is_closed(); }
  [[nodiscard]] std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard l(st_->mu);
    return st_->items.size();
  }
  [[nodiscard]] std::size_t capacity() const { return st_ ? st_->capacity : 0; }
  // Senders waiting in `send` for room.
  [[nodiscard]] std::size_t blocked_senders() const {
    if (!st_) return 0;
    std::lock_guard l(st_->mu);
    return st_->blocked.size();
  }

  // A new sender of the same queue; a closed queue gives one that is closed too.
  [[nodiscard]] QueueSender<T> sender() const {
    if (!st_) return {};
    std::lock_guard l(st_->mu);
    if (st_->closed) return {};
    ++st_->senders;
    return QueueSender<T>(st_);
  }

  // select protocol: ready with an item or when closed.
  [[nodiscard]] bool select_ready(TimePoint) const {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    return st_->ready_locked();
  }
  bool select_arm(const std::shared_ptr<detail::Waker>& w) {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    if (st_->ready_locked()) return true;
    st_->receiver_waker = w;
    return false;
  }
  void select_disarm(const std::shared_ptr<detail::Waker>& w) {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    if (st_->receiver_waker == w) st_->receiver_waker.reset();
  }
  [[nodiscard]] std::optional<TimePoint> select_deadline() const { return std::nullopt; }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    std::deque<T> dropped;
    {
      std::lock_guard l(st_->mu);
      st_->close_locked(wake);
      dropped.swap(st_->items);
    }
    st_.reset();
    detail::fire_all(wake);
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// A bounded queue holding at most `capacity` items; capacity 0 hands each value straight
// from a waiting `send` to the receiver.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

template <typename T>
struct Queue {
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;
};

// ---------------------------------------------------------------------------------------
// Watch

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> waiters;

  // Under `mu`.
  void take_waiters(std::vector<std::shared_ptr<Waker>>& wake) {
    for (auto& [id, w] : waiters) wake.push_back(std::move(w));
    waiters.clear();
  }
};

}  // namespace detail

// The sending end of a watch: one owner, move-only. Dropping it wakes every receiver.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Replaces the value (also when nobody watches) and wakes the receivers.
  void send(T value) { (void)replace(std::move(value)); }

  // Replaces the value and gives back the old one.
  T replace(T value) {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard l(st_->mu);
      std::swap(st_->value, value);
      ++st_->version;
      st_->take_waiters(wake);
    }
    detail::fire_all(wake);
    return value;
  }

  // Changes the value in place under the lock, as one new version.
  template <typename F>
  void send_modify(F&& change) {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard l(st_->mu);
      std::forward<F>(change)(st_->value);
      ++st_->version;
      st_->take_waiters(wake);
    }
    detail::fire_all(wake);
  }

  [[nodiscard]] T get() const {
    std::lock_guard l(st_->mu);
    return st_->value;
  }
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard l(st_->mu);
    return st_->receivers;
  }
  [[nodiscard]] bool has_receivers() const { return receiver_count() > 0; }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard l(st_->mu);
      st_->sender_alive = false;
      st_->take_waiters(wake);
    }
    st_.reset();
    detail::fire_all(wake);
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiving end of a watch. Copyable: every copy tracks on its own which version it saw.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_), id_(o.id_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) *this = WatchReceiver(o);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      seen_ = o.seen_;
      id_ = o.id_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value; leaves it unseen.
  [[nodiscard]] T get() const {
    std::lock_guard l(st_->mu);
    return st_->value;
  }
  // A copy of the current value, which counts as seen from now on.
  T get_and_update() {
    std::lock_guard l(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // Whether a newer value than the one last seen exists.
  [[nodiscard]] bool has_changed() const {
    if (!st_) return false;
    std::lock_guard l(st_->mu);
    return st_->version != seen_;
  }
  void mark_seen() {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    seen_ = st_->version;
  }
  // True once the sender is gone.
  [[nodiscard]] bool is_closed() const {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    return !st_->sender_alive;
  }

  // Waits for a value newer than the one last seen and marks it seen: true. False when
  // the sender is gone and nothing newer is left to see.
  boost::asio::awaitable<bool> changed() {
    if (!st_) co_return false;
    for (;;) {
      std::shared_ptr<detail::Waker> w;
      {
        std::lock_guard l(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (!st_->sender_alive) co_return false;
        w = detail::make_waker();
        st_->waiters.emplace_back(id_, w);
      }
      co_await detail::wait(w);
      select_disarm(w);
    }
  }

  // select protocol: ready with an unseen version or when the sender is gone.
  [[nodiscard]] bool select_ready(TimePoint) const {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    return st_->version != seen_ || !st_->sender_alive;
  }
  bool select_arm(const std::shared_ptr<detail::Waker>& w) {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    if (st_->version != seen_ || !st_->sender_alive) return true;
    st_->waiters.emplace_back(id_, w);
    return false;
  }
  void select_disarm(const std::shared_ptr<detail::Waker>& w) {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    std::erase_if(st_->waiters, [&](auto& p) { return p.first == id_ && p.second == w; });
  }
  [[nodiscard]] std::optional<TimePoint> select_deadline() const { return std::nullopt; }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard l(st_->mu);
    seen_ = st_->version;
    ++st_->receivers;
    id_ = st_->next_id++;
  }

  void attach() {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    ++st_->receivers;
    id_ = st_->next_id++;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard l(st_->mu);
      --st_->receivers;
      std::erase_if(st_->waiters, [&](auto& p) { return p.first == id_; });
    }
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
  std::uint64_t id_ = 0;
};

// A watch holding `initial`; the first receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(st);
  return {WatchSender<T>(std::move(st)), std::move(rx)};
}

template <typename T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
};

// ---------------------------------------------------------------------------------------
// Time

// What an interval does with ticks it could not deliver on time.
enum class MissedTick {
  Burst,  // fire them one after another until back on the original schedule
  Delay,  // the next tick comes a whole period after the late one was taken
  Skip,   // drop them; the next tick falls on the schedule's next point after now
};

// A tick taken up to this late is on time: Delay does not shift the rhythm for it.
inline constexpr Duration kLateTolerance = std::chrono::milliseconds(5);

// When the next tick is due, after the tick due at `due` was taken at `taken`.
TimePoint next_tick(TimePoint due, TimePoint taken, Duration period, MissedTick missed);

// Intervals and timers belong to the one task that waits on them (no lock inside).

// A periodic timer. Its first tick is due at `first` (now by default, so it fires at
// once). Used as a select branch (ready when a tick is due; then `take` it) or awaited.
class Interval {
 public:
  Interval(Duration period, MissedTick missed, TimePoint first = Clock::now());

  [[nodiscard]] TimePoint deadline() const { return due_; }
  [[nodiscard]] Duration period() const { return period_; }
  [[nodiscard]] bool ready(TimePoint now = Clock::now()) const { return now >= due_; }
  // Takes the tick due at `now`, if any, and gives its scheduled instant.
  std::optional<TimePoint> take(TimePoint now = Clock::now());
  // The next tick a whole period from `now`.
  void reset(TimePoint now = Clock::now()) { due_ = now + period_; }
  void reset_at(TimePoint due) { due_ = due; }
  // Waits for the next tick and takes it.
  boost::asio::awaitable<TimePoint> tick();

  [[nodiscard]] bool select_ready(TimePoint now) const { return ready(now); }
  bool select_arm(const std::shared_ptr<detail::Waker>&) { return false; }
  void select_disarm(const std::shared_ptr<detail::Waker>&) {}
  [[nodiscard]] std::optional<TimePoint> select_deadline() const { return due_; }

 private:
  Duration period_;
  MissedTick missed_;
  TimePoint due_;
};

// A one-shot timer, e.g. a read deadline raced against a queue. Without an expiry it
// never fires. As a select branch it stays ready once expired until it is re-armed.
class Timer {
 public:
  Timer() = default;
  explicit Timer(TimePoint at) : at_(at) {}
  static Timer after(Duration d) { return Timer(Clock::now() + d); }

  void expires_at(TimePoint at) { at_ = at; }
  void expires_after(Duration d) { at_ = Clock::now() + d; }
  void cancel() { at_.reset(); }
  [[nodiscard]] std::optional<TimePoint> expiry() const { return at_; }
  [[nodiscard]] bool expired(TimePoint now = Clock::now()) const { return at_ && now >= *at_; }
  // Waits until the expiry (forever without one).
  boost::asio::awaitable<void> wait() const;

  [[nodiscard]] bool select_ready(TimePoint now) const { return expired(now); }
  bool select_arm(const std::shared_ptr<detail::Waker>&) { return false; }
  void select_disarm(const std::shared_ptr<detail::Waker>&) {}
  [[nodiscard]] std::optional<TimePoint> select_deadline() const { return at_; }

 private:
  std::optional<TimePoint> at_;
};

// A select branch that is ready from a given instant on, like Timer, but backed by one
// long-lived Asio timer: moving the instant later costs no system call, where a Timer or
// Interval branch makes select arm a fresh timer (timerfd_settime) at every wait. Set it
// before each wait, e.g. to an Interval's deadline. Belongs to one task, like Timer.
class Alarm {
 public:
  explicit Alarm(const boost::asio::any_io_executor& ex);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void set(TimePoint at);

  [[nodiscard]] bool select_ready(TimePoint now) const;
  bool select_arm(const std::shared_ptr<detail::Waker>& w);
  void select_disarm(const std::shared_ptr<detail::Waker>& w);
  [[nodiscard]] std::optional<TimePoint> select_deadline() const { return std::nullopt; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

boost::asio::awaitable<void> sleep(Duration d);
boost::asio::awaitable<void> sleep_until(TimePoint at);

// ---------------------------------------------------------------------------------------
// The fair wait

inline constexpr std::size_t kMaxBranches = 16;

template <typename B>
concept SelectBranch = requires(B& b, const B& cb, const std::shared_ptr<detail::Waker>& w, TimePoint now) {
  { cb.select_ready(now) } -> std::convertible_to<bool>;
  { b.select_arm(w) } -> std::convertible_to<bool>;
  b.select_disarm(w);
  { cb.select_deadline() } -> std::convertible_to<std::optional<TimePoint>>;
};

namespace detail {

struct BranchOps {
  bool (*ready)(void*, TimePoint);
  bool (*arm)(void*, const std::shared_ptr<Waker>&);  // true: ready already, not armed
  void (*disarm)(void*, const std::shared_ptr<Waker>&);
  std::optional<TimePoint> (*deadline)(void*);
};

struct BranchRef {
  void* self = nullptr;
  const BranchOps* ops = nullptr;
};

template <SelectBranch B>
inline constexpr BranchOps kOpsOf{
    [](void* s, TimePoint now) -> bool { return static_cast<B*>(s)->select_ready(now); },
    [](void* s, const std::shared_ptr<Waker>& w) -> bool { return static_cast<B*>(s)->select_arm(w); },
    [](void* s, const std::shared_ptr<Waker>& w) { static_cast<B*>(s)->select_disarm(w); },
    [](void* s) -> std::optional<TimePoint> { return static_cast<B*>(s)->select_deadline(); },
};

// An absent optional branch is never ready (e.g. a connection without keepalive).
template <SelectBranch B>
inline constexpr BranchOps kOpsOfOptional{
    [](void* s, TimePoint now) -> bool {
      auto& o = *static_cast<std::optional<B>*>(s);
      return o && o->select_ready(now);
    },
    [](void* s, const std::shared_ptr<Waker>& w) -> bool {
      auto& o = *static_cast<std::optional<B>*>(s);
      return o && o->select_arm(w);
    },
    [](void* s, const std::shared_ptr<Waker>& w) {
      auto& o = *static_cast<std::optional<B>*>(s);
      if (o) o->select_disarm(w);
    },
    [](void* s) -> std::optional<TimePoint> {
      auto& o = *static_cast<std::optional<B>*>(s);
      return o ? o->select_deadline() : std::nullopt;
    },
};

template <SelectBranch B>
BranchRef branch_ref(B& b) {
  return {&b, &kOpsOf<B>};
}
template <SelectBranch B>
BranchRef branch_ref(std::optional<B>& b) {
  return {&b, &kOpsOfOptional<B>};
}

boost::asio::awaitable<std::size_t> select_impl(std::array<BranchRef, kMaxBranches> branches,
                                                std::size_t count);

// The index of one of the set bits of `mask`, uniformly at random.
std::size_t pick_ready(std::uint32_t mask);

}  // namespace detail

// Waits until at least one branch is ready and gives the index (in argument order) of one
// of the ready branches, chosen uniformly at random each time. Branches: queue receivers,
// watch receivers, intervals, timers, or optionals of these (absent: never ready). Nothing
// is taken from any branch; the caller takes from the one picked.
template <typename... B>
boost::asio::awaitable<std::size_t> select(B&... branches) {
  static_assert(sizeof...(B) >= 1 && sizeof...(B) <= kMaxBranches);
  return detail::select_impl({detail::branch_ref(branches)...}, sizeof...(B));
}

}  // namespace velmora_core::channel

template <typename T>
struct fmt::formatter<velmora_core::channel::SendError<T>> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velmora_core::channel::SendError<T>& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
