#include "platform/channel.hpp"

#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora_core::channel {

namespace detail {

// What holds a handler, work or a timer of one execution context and lets go of it when
// that context shuts down.
class Tethered {
 public:
  virtual ~Tethered() = default;
  virtual void context_gone() = 0;
};

// Per execution context: every waker and alarm that holds a handler, work or a timer of
// that context. When the context shuts down (its destructor, before its own queues and
// timers go), each of them lets go: stored handlers are destroyed unrun, work released,
// timers destroyed; a later fire, set or drop from any thread is a no-op.
class ContextLife {
 public:
  // False when the context is shutting down already.
  bool add(const void* key, std::weak_ptr<Tethered> who) {
    std::lock_guard l(mu_);
    if (down_) return false;
    live_.insert_or_assign(key, std::move(who));
    return true;
  }
  void remove(const void* key) {
    std::lock_guard l(mu_);
    live_.erase(key);
  }
  [[nodiscard]] bool down() {
    std::lock_guard l(mu_);
    return down_;
  }
  void shutdown() {
    std::unordered_map<const void*, std::weak_ptr<Tethered>> live;
    {
      std::lock_guard l(mu_);
      down_ = true;
      live.swap(live_);
    }
    // Outside the lock: a destroyed handler may end a coroutine whose state fires, adds or
    // removes others.
    for (auto& [key, weak] : live)
      if (auto who = weak.lock()) who->context_gone();
  }

 private:
  std::mutex mu_;
  bool down_ = false;
  std::unordered_map<const void*, std::weak_ptr<Tethered>> live_;
};

namespace {

class LifeService : public asio::execution_context::service {
 public:
  using key_type = LifeService;
  static inline asio::execution_context::id id;
  explicit LifeService(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<ContextLife> life = std::make_shared<ContextLife>();

 private:
  // Runs before the context's scheduler and timer services shut down: they were made
  // with the context, before this one, and services shut down newest first.
  void shutdown() override { life->shutdown(); }
};

}  // namespace

std::shared_ptr<ContextLife> life_of(const asio::any_io_executor& ex) {
  return asio::use_service<LifeService>(asio::query(ex, asio::execution::context)).life;
}

class Waker final : public Tethered, public std::enable_shared_from_this<Waker> {
 public:
  ~Waker() override {
    if (life_) life_->remove(this);
  }

  template <typename Handler>
  void store(Handler&& h) {
    // The stored handler is no pending Asio operation: hold work on its executor so that
    // the io_context keeps running while it waits for a wake-up from another thread.
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
    auto life = life_of(work);
    // Registered before the handler is stored, so a shutdown in between finds it.
    if (!life->add(this, weak_from_this())) return;  // the context is going: never resumed
    std::unique_lock l(mu_);
    if (gone_) return;
    if (fired_) {
      asio::post(work, std::forward<Handler>(h));
      l.unlock();
      life->remove(this);
      return;
    }
    handler_ = [h = std::forward<Handler>(h)]() mutable { std::move(h)(); };
    work_ = std::move(work);
    life_ = std::move(life);
  }

  void fire() {
    std::shared_ptr<ContextLife> life;
    {
      std::lock_guard l(mu_);
      if (fired_) return;
      fired_ = true;
      if (!handler_) return;
      // Posted, never run inline: the firing thread may hold other state or be foreign.
      // Posted under the lock: the context's shutdown takes it too, so it cannot finish
      // between this check and the post.
      asio::post(work_, std::move(handler_));
      handler_ = nullptr;
      work_ = {};
      life = std::move(life_);
    }
    life->remove(this);
  }

  void context_gone() override {
    std::move_only_function<void()> h;
    asio::any_io_executor work;
    {
      std::lock_guard l(mu_);
      gone_ = true;
      fired_ = true;
      h = std::move(handler_);
      work = std::move(work_);
      life_.reset();
    }
    // Destroyed here, unrun, outside the lock.
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  bool gone_ = false;  // its context shut down
  // Not asio::any_completion_handler: in this Asio version it copies itself from an lvalue
  // into a new wrapper, recursing without end.
  std::move_only_function<void()> handler_;
  asio::any_io_executor work_;
  std::shared_ptr<ContextLife> life_;  // set while a handler is stored
};

std::shared_ptr<Waker> make_waker() { return std::make_shared<Waker>(); }

void fire(Waker& w) { w.fire(); }

asio::awaitable<void> wait(std::shared_ptr<Waker> w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [w = std::move(w)](auto handler) { w->store(std::move(handler)); }, asio::use_awaitable);
}

namespace {

// splitmix64, seeded per thread: cheap and good enough for picking a branch.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t pick_ready(std::uint32_t mask) {
  const auto n = static_cast<std::uint64_t>(std::popcount(mask));
  // The bias of the modulo is at most n / 2^64.
  auto k = next_random() % n;
  for (;;) {
    auto i = static_cast<std::size_t>(std::countr_zero(mask));
    if (k-- == 0) return i;
    mask &= mask - 1;
  }
}

asio::awaitable<std::size_t> select_impl(std::array<BranchRef, kMaxBranches> branches, std::size_t count) {
  for (;;) {
    const auto now = Clock::now();
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (branches[i].ops->ready(branches[i].self, now)) mask |= 1u << i;
    if (mask != 0) co_return pick_ready(mask);

    auto w = make_waker();
    std::size_t armed = 0;
    bool early = false;
    for (; armed < count; ++armed) {
      if (branches[armed].ops->arm(branches[armed].self, w)) {
        early = true;  // became ready meanwhile: look again at all of them
        break;
      }
    }
    if (!early) {
      std::optional<TimePoint> soonest;
      for (std::size_t i = 0; i < count; ++i)
        if (auto d = branches[i].ops->deadline(branches[i].self); d && (!soonest || *d < *soonest)) soonest = d;
      std::optional<asio::steady_timer> timer;
      if (soonest) {
        timer.emplace(co_await asio::this_coro::executor, *soonest);
        timer->async_wait([w](const boost::system::error_code&) { w->fire(); });
      }
      co_await wait(w);
    }
    for (std::size_t i = 0; i < armed; ++i) branches[i].ops->disarm(branches[i].self, w);
  }
}

}  // namespace detail

TimePoint next_tick(TimePoint due, TimePoint taken, Duration period, MissedTick missed) {
  if (period <= Duration::zero()) return taken;
  switch (missed) {
    case MissedTick::Burst:
      return due + period;
    case MissedTick::Delay:
      return taken - due > kLateTolerance ? taken + period : due + period;
    case MissedTick::Skip: {
      if (taken < due) return due + period;
      const auto behind = (taken - due) / period;  // whole periods missed
      return due + (behind + 1) * period;
    }
  }
  return due + period;
}

Interval::Interval(Duration period, MissedTick missed, TimePoint first)
    : period_(period), missed_(missed), due_(first) {}

std::optional<TimePoint> Interval::take(TimePoint now) {
  if (now < due_) return std::nullopt;
  const auto due = due_;
  due_ = next_tick(due, now, period_, missed_);
  return due;
}

asio::awaitable<TimePoint> Interval::tick() {
  for (;;) {
    if (auto t = take()) co_return *t;
    co_await sleep_until(due_);
  }
}

asio::awaitable<void> Timer::wait() const {
  co_await sleep_until(at_ ? *at_ : TimePoint::max());
}

struct Alarm::State final : detail::Tethered, std::enable_shared_from_this<Alarm::State> {
  explicit State(const asio::any_io_executor& ex) : timer(std::in_place, ex), life(detail::life_of(ex)) {}

  std::mutex mu;
  std::optional<asio::steady_timer> timer;  // gone with its context
  const std::shared_ptr<detail::ContextLife> life;
  TimePoint at = TimePoint::max();
  std::optional<TimePoint> scheduled;  // the timer's pending expiry
  std::shared_ptr<detail::Waker> waker;
  bool closed = false;

  // With mu held: makes sure the timer goes off no later than `at`.
  void schedule_locked() {
    if (!timer) return;
    if (scheduled && *scheduled <= at) return;
    if (scheduled) timer->cancel();
    scheduled = at;
    timer->expires_at(at);
    timer->async_wait([self = shared_from_this(), expiry = at](const boost::system::error_code&) { self->on_timer(expiry); });
  }

  void on_timer(TimePoint expiry) {
    std::shared_ptr<detail::Waker> wake;
    {
      std::lock_guard l(mu);
      // A cancelled wait of an earlier schedule, or the alarm is gone.
      if (closed || scheduled != expiry) return;
      scheduled.reset();
      if (Clock::now() >= at) {
        wake = std::move(waker);
        waker.reset();
      } else if (waker) {
        schedule_locked();  // the instant moved on meanwhile
      }
    }
    if (wake) detail::fire(*wake);
  }

  void context_gone() override {
    std::optional<asio::steady_timer> t;
    std::shared_ptr<detail::Waker> w;
    {
      std::lock_guard l(mu);
      closed = true;
      scheduled.reset();
      t = std::move(timer);
      timer.reset();
      w = std::move(waker);
    }
    // The timer is destroyed while its service still exists, its pending wait with it.
  }
};

Alarm::Alarm(const asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {
  if (!st_->life->add(st_.get(), st_->weak_from_this())) st_->context_gone();
}

Alarm::~Alarm() {
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    st_->waker.reset();
    if (st_->timer) st_->timer->cancel();
  }
  st_->life->remove(st_.get());
}

void Alarm::set(TimePoint at) {
  std::lock_guard l(st_->mu);
  st_->at = at;
}

bool Alarm::select_ready(TimePoint now) const {
  std::lock_guard l(st_->mu);
  return now >= st_->at;
}

bool Alarm::select_arm(const std::shared_ptr<detail::Waker>& w) {
  std::lock_guard l(st_->mu);
  if (Clock::now() >= st_->at) return true;
  if (st_->closed) return false;  // its context is gone: nothing can wake it
  st_->waker = w;
  st_->schedule_locked();
  return false;
}

void Alarm::select_disarm(const std::shared_ptr<detail::Waker>& w) {
  std::lock_guard l(st_->mu);
  if (st_->waker == w) st_->waker.reset();
}

asio::awaitable<void> sleep_until(TimePoint at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora_core::channel
