/*
 * Ties a component's signal subscriptions and background tasks to its lifetime. Reading a signal
 * records the link on both sides, so a notify can redraw the readers and a destroyed component can
 * take itself off their lists. A task is a coroutine on its own strand, sharing a TaskLife with
 * its owner; killing that clears the alive flag and requests cancellation.
 */
#include "ui/component.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/root.hpp"

namespace velmora::ui {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// Node

void Node::add_classes(std::string_view names) {
  if (names.empty()) return;
  if (!classes_.empty()) classes_ += ' ';
  classes_ += names;
}

void Node::set_attr(std::string_view name, std::string_view value) {
  // A repeated name overwrites its value in place, so the list holds one entry per name and keeps
  // first-set order.
  for (auto& [k, v] : attrs_)
    if (k == name) {
      v = value;
      return;
    }
  attrs_.emplace_back(std::string(name), std::string(value));
}

void Node::set_handler(EventType t, std::function<void(const EventData&)> fn, On options) {
  Handler h;
  h.fn = std::move(fn);
  h.prevent_default = (static_cast<std::uint8_t>(options) & static_cast<std::uint8_t>(On::Prevent)) != 0;
  h.stop_propagation = (static_cast<std::uint8_t>(options) & static_cast<std::uint8_t>(On::Stop)) != 0;
  h.clear_fields = (static_cast<std::uint8_t>(options) & static_cast<std::uint8_t>(On::Clear)) != 0;
  // One slot per event type: a second handler for the same type replaces the first, options
  // included.
  handlers_[static_cast<std::size_t>(t)] = std::move(h);
}

// ---------------------------------------------------------------------------------------
// Signals

namespace {
thread_local ComponentBase* g_current = nullptr;
}

ComponentBase* current_component() { return g_current; }
void set_current_component(ComponentBase* c) { g_current = c; }

namespace detail {

void SignalCore::subscribe(ComponentBase* c) {
  if (std::find(readers.begin(), readers.end(), c) == readers.end()) readers.push_back(c);
}
void SignalCore::unsubscribe(ComponentBase* c) { std::erase(readers, c); }
void SignalCore::notify() {
  // Iterates over a copy, so a redraw that changes the readers cannot invalidate the loop.
  auto copy = readers;
  for (auto* c : copy) c->redraw();
}

void TaskLife::kill() {
  alive.store(false);
  std::vector<std::function<void()>> fns;
  {
    // The list is swapped out under the lock and run after its release, so a callback may take mu
    // itself. A second kill() finds the list empty.
    std::lock_guard l(mu);
    fns.swap(cancels);
  }
  for (auto& f : fns) f();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Components

ComponentBase::~ComponentBase() {
  // Signals hold raw pointers to their readers, so the component must leave those lists before its
  // memory goes.
  end_tasks();
  drop_subscriptions();
}

void ComponentBase::redraw() {
  if (root_ && node_) root_->mark_dirty(node_);
}

const Contexts* ComponentBase::launch_contexts() const { return root_ ? &root_->contexts() : nullptr; }

Runtime* ComponentBase::runtime() const { return root_ ? root_->runtime() : nullptr; }

void ComponentBase::read_signal(const std::shared_ptr<detail::SignalCore>& s) {
  s->subscribe(this);
  // The shared pointer kept here holds the signal's core alive until drop_subscriptions() has
  // unsubscribed from it.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), s) == subscriptions_.end())
    subscriptions_.push_back(s);
}

void ComponentBase::drop_subscriptions() {
  for (auto& s : subscriptions_) s->unsubscribe(this);
  subscriptions_.clear();
}

void ComponentBase::end_tasks() {
  for (auto& t : tasks_) t->kill();
  tasks_.clear();
}

namespace detail {

std::shared_ptr<TaskLife> start_task(Runtime* rt, std::function<asio::awaitable<void>(Task)> body) {
  if (!rt) return nullptr;
  auto life = std::make_shared<TaskLife>();
  auto strand = asio::make_strand(rt->io());
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard l(life->mu);
    life->cancels.push_back([strand, signal] {
      // A cancellation_signal is not thread-safe, so kill() posts the emit to the strand the
      // coroutine runs on instead of emitting from the caller's thread.
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
  }
  Task task(life, rt);
  // An exception that leaves the body ends in the empty completion handler and goes no further; a
  // body that must report failures has to catch them itself.
  asio::co_spawn(
      strand,
      [body = std::move(body), task, signal]() -> asio::awaitable<void> {
        // The signal lives as long as the coroutine that is bound to it. The awaitable is
        // a named local: g++ 12 destroys temporaries inside co_await expressions wrongly.
        auto keep = signal;
        // Ended before it started: a cancellation emitted then reached nothing.
        if (!task.alive()) co_return;
        auto run = body(task);
        co_await std::move(run);
      },
      asio::bind_cancellation_slot(signal->slot(), [](std::exception_ptr) {}));
  return life;
}

}  // namespace detail

void ComponentBase::spawn(std::function<asio::awaitable<void>(Task)> body) {
  // Without a runtime start_task returns null: the body is dropped unrun and nothing is recorded.
  if (auto life = detail::start_task(runtime(), std::move(body))) tasks_.push_back(std::move(life));
}

Lasting::~Lasting() {
  for (auto& t : tasks_) t->kill();
}

void Lasting::spawn(Runtime* rt, std::function<asio::awaitable<void>(Task)> body) {
  if (auto life = detail::start_task(rt, std::move(body))) tasks_.push_back(std::move(life));
}

asio::awaitable<bool> Task::sleep(std::chrono::nanoseconds d) const {
  if (!alive()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // as_tuple delivers a cancelled wait as an error code rather than an exception, so the caller
  // sees false.
  auto [ec] = co_await std::move(wait);
  co_return !ec && alive();
}

asio::awaitable<bool> Task::main(std::function<void()> fn) const {
  if (!alive()) co_return false;
  auto life = life_;
  Runtime* rt = rt_;
  auto ex = co_await asio::this_coro::executor;
  // Shared, and the initiation a named local: g++ 12 destroys a lambda temporary with
  // init-captures inside a co_await expression twice, which freed `fn`'s captures twice.
  auto shared_fn = std::make_shared<std::function<void()>>(std::move(fn));
  auto initiation = [life, rt, ex, shared_fn](auto handler) {
    // The completion handler can only be moved; holding it by shared pointer keeps the lambdas
    // around it copyable.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    rt->post_main([life, ex, shared_fn, h]() mutable {
      // Checked on the main thread right before the call, so a kill() made on that thread cannot
      // fall between check and call. The handler is completed either way, or the coroutine would
      // stay suspended.
      bool ok = life->alive.load();
      if (ok) (*shared_fn)();
      asio::post(ex, [h, ok]() mutable { (*h)(ok); });
    });
  };
  // Completes on this task's executor once the main thread ran (or skipped) `fn`.
  auto done = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
  bool ran = co_await std::move(done);
  // False does not prove that fn was skipped: if the task is killed after fn ran, ran is true but
  // alive() is false.
  co_return ran && alive();
}

}  // namespace velmora::ui
