#include "market_data.hpp"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace velmora_core::market_data {

namespace asio = boost::asio;

namespace {

std::string thread_name() {
  std::array<char, 16> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return kThreadName;
  return name.data();
}

}  // namespace

void report_stop(std::string_view message) {
  const std::string line = fmt::format("thread '{}' stopped: {}\n", thread_name(), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Runtime::Runtime(std::unique_ptr<asio::io_context> market, std::unique_ptr<asio::io_context> work)
    : market_(std::move(market)),
      work_(std::move(work)),
      market_guard_(asio::make_work_guard(*market_)),
      work_guard_(asio::make_work_guard(*work_)) {}

Runtime::~Runtime() = default;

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
  try {
    second = std::thread([this] {
      pthread_setname_np(pthread_self(), kThreadName);
      work_->run();
    });
  } catch (const std::exception& e) {
    return fail("market-data runtime: {}", e.what());
  }
  market_->run();
  second.join();
  return {};
}

void Runtime::stop() {
  market_guard_.reset();
  work_guard_.reset();
  market_->stop();
  work_->stop();
}

Result<void> run(Inputs in) { return run(std::move(in), market::Options{}); }

Result<void> run(Inputs in, market::Options options) {
  auto made = Runtime::create();
  if (!made) return std::unexpected(std::move(made.error()));
  Runtime& rt = **made;
  options.work_executor = rt.work().get_executor();

  asio::co_spawn(rt.work(), scanner::run(std::move(in.scan_snapshots)), [](std::exception_ptr e) {
    if (e) report_stop("scanner task panicked");
  });
  asio::co_spawn(rt.work(),
                 trade::run(std::move(in.config), std::move(in.notes), in.api, std::move(in.trade_commands),
                            std::move(in.trade_state)),
                 [](std::exception_ptr e, Result<void> r) {
                   if (e) {
                     report_stop("trade task panicked");
                   } else if (!r) {
                     report_stop(fmt::format("{:#}", r.error()));
                   }
                 });
  Result<void> outcome{};
  asio::co_spawn(rt.market(),
                 market::run(in.settings, std::move(in.api), std::move(in.market_commands),
                             std::move(in.market_snapshots), std::move(options)),
                 [&outcome, &rt](std::exception_ptr e, Result<void> r) {
                   outcome = e ? Result<void>(fail("market coordinator panicked")) : std::move(r);
                   // The coordinator's end takes the runtime down with the tasks still on it.
                   rt.stop();
                 });
  auto ran = rt.run();
  if (!ran) return ran;
  return outcome;
}

}  // namespace velmora_core::market_data
