#include "market_data.hpp"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace velmora_core::market_data {

namespace asio = boost::asio;

namespace {

std::string thread_name() {
  std::array<char, 16> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return kThreadName;
  return name.data();
}

// The text of a failure: its exception's own message.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void report_stop(std::string_view message) {
  const std::string line = fmt::format("thread '{}' stopped: {}\n", thread_name(), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string thread_stop_line(std::string_view why) {
  return fmt::format("Market data stopped: {}; restart Velmora", why);
}
std::string scanner_stop_line(std::string_view why) {
  return fmt::format("New listings stopped: {}; restart Velmora", why);
}
std::string trade_stop_line(std::string_view why) {
  return fmt::format("Trading stopped: {}; restart Velmora", why);
}

Runtime::Runtime(std::unique_ptr<asio::io_context> market, std::unique_ptr<asio::io_context> work)
    : market_(std::move(market)),
      work_(std::move(work)),
      market_guard_(asio::make_work_guard(*market_)),
      work_guard_(asio::make_work_guard(*work_)) {}

// The market side goes first: the coordinator holds clients and timers of the work side
// (its lookups and Gate checks run there), whose destructors still post into it. The work
// side's tasks reach the market side only through queues, which need no order.
Runtime::~Runtime() {
  market_guard_.reset();
  work_guard_.reset();
  market_.reset();
  work_.reset();
}

Result<std::unique_ptr<Runtime>> Runtime::create() {
  try {
    // Hint 1: each context is run by one thread, which spares the scheduler's hand-offs;
    // posts from other threads stay safe.
    auto market = std::make_unique<asio::io_context>(1);
    auto work = std::make_unique<asio::io_context>(1);
    return std::unique_ptr<Runtime>(new Runtime(std::move(market), std::move(work)));
  } catch (const std::exception& e) {
    return fail("market-data runtime: {}", e.what());
  }
}

Result<void> Runtime::run() {
  static_assert(kWorkers == 2, "the market side on this thread, the work side on one more");
  std::thread second;
  std::exception_ptr work_failure;
  try {
    second = std::thread([this, &work_failure] {
      pthread_setname_np(pthread_self(), kThreadName);
      try {
        work_->run();
      } catch (...) {
        work_failure = std::current_exception();
        stop();
      }
    });
  } catch (const std::exception& e) {
    return fail("market-data runtime: {}", e.what());
  }
  std::exception_ptr market_failure;
  try {
    market_->run();
  } catch (...) {
    market_failure = std::current_exception();
    stop();
  }
  second.join();
  if (market_failure) return fail("{}", failure_text(market_failure));
  if (work_failure) return fail("{}", failure_text(work_failure));
  return {};
}

void Runtime::stop() {
  // From the coordinator's end and from a Control, maybe at once.
  std::lock_guard l(stop_mu_);
  market_guard_.reset();
  work_guard_.reset();
  market_->stop();
  work_->stop();
}

void Control::stop() {
  std::lock_guard l(mu_);
  stop_asked_ = true;
  if (runtime_) runtime_->stop();
}

void Control::wait_ended() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return ended_; });
}

bool Control::ended() {
  std::lock_guard l(mu_);
  return ended_;
}

bool Control::post_market(std::function<void()> job) {
  std::lock_guard l(mu_);
  if (!runtime_) return false;
  boost::asio::post(runtime_->market(), std::move(job));
  return true;
}

void Control::note_stop(std::string line) {
  std::lock_guard l(mu_);
  stops_.push_back(std::move(line));
  stop_count_.store(stops_.size());
}

std::vector<std::string> Control::stops() {
  std::lock_guard l(mu_);
  return stops_;
}

std::size_t Control::stop_count() { return stop_count_.load(); }

void Control::attach(Runtime* rt) {
  std::lock_guard l(mu_);
  runtime_ = rt;
  if (rt && stop_asked_) rt->stop();
}

void Control::mark_ended() {
  {
    std::lock_guard l(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

namespace {

// The runtime is known to the control exactly while it runs, so a stop never reaches a
// runtime that is gone.
class Attached {
 public:
  Attached(Control* c, Runtime& rt) : c_(c) {
    if (c_) c_->attach(&rt);
  }
  ~Attached() {
    if (c_) c_->attach(nullptr);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  Control* c_;
};

Result<void> run_body(Inputs& in, market::Options& options) {
  auto made = Runtime::create();
  if (!made) return std::unexpected(std::move(made.error()));
  // Destroyed last: when the coordinator returns, both contexts are stopped, then
  // destroyed with every task, waker and timer still on them (platform/channel.hpp), and
  // only then does the thread body return.
  std::unique_ptr<Runtime> runtime = std::move(*made);
  Runtime& rt = *runtime;
  options.work_executor = rt.work().get_executor();

  auto control = in.control;
  asio::co_spawn(rt.work(), scanner::run(std::move(in.scan_snapshots)), [control](std::exception_ptr e) {
    if (!e) return;
    const auto why = failure_text(e);
    report_stop(why);
    if (control) control->note_stop(scanner_stop_line(why));
  });
  asio::co_spawn(rt.work(),
                 trade::run(std::move(in.config), std::move(in.notes), in.api, std::move(in.trade_commands),
                            std::move(in.trade_state)),
                 [control](std::exception_ptr e, Result<void> r) {
                   std::string why;
                   if (e) {
                     why = failure_text(e);
                   } else if (!r) {
                     why = fmt::format("{:#}", r.error());
                   } else {
                     return;
                   }
                   report_stop(why);
                   if (control) control->note_stop(trade_stop_line(why));
                 });
  Attached attached(in.control.get(), rt);
  Result<void> outcome{};
  asio::co_spawn(rt.market(),
                 market::run(in.settings, std::move(in.api), std::move(in.market_commands),
                             std::move(in.market_snapshots), std::move(options)),
                 [&outcome, &rt](std::exception_ptr e, Result<void> r) {
                   outcome = e ? Result<void>(fail("{}", failure_text(e))) : std::move(r);
                   // The coordinator's end takes the runtime down with the tasks still on it.
                   rt.stop();
                 });
  auto ran = rt.run();
  if (!ran) return ran;
  return outcome;
}

}  // namespace

Result<void> run(Inputs in) { return run(std::move(in), market::Options{}); }

Result<void> run(Inputs in, market::Options options) {
  auto control = in.control;
  Result<void> outcome{};
  try {
    outcome = run_body(in, options);
  } catch (...) {
    // An allocation (or anything else) failing outside the runtime's handlers.
    outcome = fail("{}", failure_text(std::current_exception()));
  }
  // `in` still holds what no task took (a runtime that could not be built): drop it
  // before the end is told.
  in = Inputs{};
  if (control) {
    if (!outcome) control->note_stop(thread_stop_line(fmt::format("{:#}", outcome.error())));
    control->mark_ended();
  }
  return outcome;
}

}  // namespace velmora_core::market_data
