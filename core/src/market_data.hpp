#pragma once
// The body of the "market-data" thread: its own runtime with two workers, the listing
// scanner and the trade task spawned on it, then the market coordinator until it returns.
// Log target: velmora_core::market_data.
//
// Placement on the two workers: the market side (the coordinator, the five exchange feeds
// and the Jupiter poller) runs on a single-threaded executor of its own, the thread that
// called run, so a quote passes from its socket to the engines without waking another
// thread, and the tasks there need no strands among themselves. The second worker runs the scanner, the trade task and the
// coordinator's HTTP work (token lookups, Gate checks), which hand their results back
// through the coordinator's result queues. The queues, fair waits, back-pressure and
// timers are the same whichever worker a task runs on.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "velmora_core/jupiter.hpp"
#include "market.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "scanner/scan.hpp"
#include "trade/config.hpp"
#include "trade/mod.hpp"
#include "trade/task.hpp"

namespace velmora_core::market_data {

inline constexpr const char* kThreadName = "market-data";
inline constexpr int kWorkers = 2;

// The window's lines for what stopped.
std::string thread_stop_line(std::string_view why);
std::string scanner_stop_line(std::string_view why);
std::string trade_stop_line(std::string_view why);

class Runtime;

// A handle on the thread body from outside: stop it, wait until it has ended, and learn
// what stopped on it. The application never stops it (the process ends with the window);
// tests stop the thread while the window runs, and wait for its end. The window reads the
// stops to say them: a failure there (an allocation that failed included) never goes
// unsaid.
//
// Shared (std::shared_ptr) by the thread body, its tasks' completion handlers and the
// window; it points at nothing that they do not own, so it may outlive any of them.
class Control {
 public:
  // Any thread: one line for the window, such as "Market data stopped: <why>; restart
  // Velmora".
  void note_stop(std::string line);
  // What stopped so far, in order.
  [[nodiscard]] std::vector<std::string> stops();
  [[nodiscard]] std::size_t stop_count();

  // Any thread: asks the runtime to stop (at once when it runs, at its start otherwise).
  void stop();
  // Until the thread body returned, its runtime and every task on it destroyed.
  void wait_ended();
  [[nodiscard]] bool ended();
  // Any thread: runs `job` on the market side (the coordinator's and the feeds' thread) while
  // the runtime runs; false when none does. A job that blocks holds every publication, as a
  // stuck handler would.
  bool post_market(std::function<void()> job);

  // The thread body's side: the runtime while it runs (none before and after), the end.
  void attach(Runtime* rt);
  void mark_ended();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Runtime* runtime_ = nullptr;
  bool stop_asked_ = false;
  bool ended_ = false;
  std::vector<std::string> stops_;
  std::atomic<std::size_t> stop_count_{0};
};

// What the thread takes with it; everything is moved in.
struct Inputs {
  trade::config::TradeConfig config;
  std::vector<std::string> notes;
  engine::EngineSettings settings;
  std::shared_ptr<JupiterApi> api;
  channel::QueueReceiver<trade::TradeCmd> trade_commands;
  channel::WatchSender<trade::TradeState> trade_state;
  channel::QueueReceiver<market::MarketCmd> market_commands;
  channel::WatchSender<MarketSnapshot> market_snapshots;
  channel::WatchSender<scanner::ScanSnapshot> scan_snapshots;
  std::shared_ptr<Control> control;  // optional
};

// The runtime's two workers, each an io_context for one thread (concurrency hint 1).
class Runtime {
 public:
  // Fails with "market-data runtime: ..." when a context cannot be made.
  static Result<std::unique_ptr<Runtime>> create();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The coordinator, the feeds and the Jupiter poller.
  boost::asio::io_context& market() { return *market_; }
  // The scanner, the trade task and the coordinator's HTTP work.
  boost::asio::io_context& work() { return *work_; }

  // Runs the market side on the calling thread and the work side on one more thread
  // named "market-data", until stop(); returns once both have stopped. An exception out of
  // a handler on either side stops both and is the error.
  Result<void> run();
  // Any thread.
  void stop();

 private:
  Runtime(std::unique_ptr<boost::asio::io_context> market, std::unique_ptr<boost::asio::io_context> work);
  std::unique_ptr<boost::asio::io_context> market_;
  std::unique_ptr<boost::asio::io_context> work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> market_guard_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
  std::mutex stop_mu_;
};

// Runs the thread body on the calling thread and returns when the coordinator does, after
// the runtime is shut down. An error is the stopping message of the thread ("market-data
// runtime: ...", "http client: ...", an exception's text such as "std::bad_alloc"), also
// noted on the control as "Market data stopped: ...; restart Velmora"; a task that fails
// on its own ends alone, writes its message to standard error with the thread's name and
// notes "New listings stopped: ..." or "Trading stopped: ...". No exception leaves it.
Result<void> run(Inputs inputs);
// The same with the coordinator's addresses, folders and timings given (its work
// executor is always the runtime's second worker).
Result<void> run(Inputs inputs, market::Options options);

// "<thread name>: <message>" on standard error.
void report_stop(std::string_view message);

}  // namespace velmora_core::market_data
