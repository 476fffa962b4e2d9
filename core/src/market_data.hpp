#pragma once
// The body of the "market-data" thread: its own runtime with two workers, the listing
// scanner and the trade task spawned on it, then the market coordinator until it returns.
// Log target: velmora_core::market_data.

#include <memory>
#include <string>
#include <vector>

#include "jupiter.hpp"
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
};

// Runs the thread body on the calling thread and returns when the coordinator does, after
// the runtime is shut down. An error is the stopping message of the thread ("market-data
// runtime: ...", "http client: ..."); a task that fails on its own ends alone and writes
// its message to standard error with the thread's name.
Result<void> run(Inputs inputs);

// "<thread name>: <message>" on standard error.
void report_stop(std::string_view message);

}  // namespace velmora_core::market_data
