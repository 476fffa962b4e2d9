#include "market_data.hpp"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

Result<void> run(Inputs in) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(kWorkers);
  } catch (const std::exception& e) {
    return fail("market-data runtime: {}", e.what());
  }
  auto guard = asio::make_work_guard(*io);

  asio::co_spawn(*io, scanner::run(std::move(in.scan_snapshots)), [](std::exception_ptr e) {
    if (e) report_stop("scanner task panicked");
  });
  asio::co_spawn(*io,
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
  asio::co_spawn(*io,
                 market::run(in.settings, std::move(in.api), std::move(in.market_commands),
                             std::move(in.market_snapshots)),
                 [&outcome, &guard, &io](std::exception_ptr e, Result<void> r) {
                   outcome = e ? Result<void>(fail("market coordinator panicked")) : std::move(r);
                   // The coordinator's end takes the runtime down with the tasks still on it.
                   guard.reset();
                   io->stop();
                 });

  // Two workers: this thread and one beside it.
  std::thread second;
  try {
    second = std::thread([&io] {
      pthread_setname_np(pthread_self(), kThreadName);
      io->run();
    });
  } catch (const std::exception& e) {
    return fail("market-data runtime: {}", e.what());
  }
  io->run();
  second.join();
  return outcome;
}

}  // namespace velmora_core::market_data
