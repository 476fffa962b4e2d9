#pragma once
// The trade task: owns the executor, serves the window's trade commands one at a time and
// refreshes the wallet's balances on a timer.
// Log target: velmora_core::trade.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "trade/config.hpp"
#include "trade/mod.hpp"

namespace velmora_core::trade {

struct RunOptions {
  std::optional<ExecutorFiles> files;  // none: the configuration folder's files
  Timing timing;
};

// Builds the executor (which publishes the first view), refreshes the balances once, then
// handles commands and balance ticks (every timing.refresh from the end of that refresh;
// ticks missed during a command fire one after another afterwards) until the command queue
// is closed. Fails with "http client" when the executor cannot be built.
boost::asio::awaitable<Result<void>> run(config::TradeConfig config, std::vector<std::string> notes,
                                         std::shared_ptr<JupiterApi> jupiter,
                                         channel::QueueReceiver<TradeCmd> commands,
                                         channel::WatchSender<TradeState> state, RunOptions options = {});

}  // namespace velmora_core::trade
