#pragma once
// Process start-up: logging, trade settings, the Jupiter gate, the engine settings, the five
// channels, the "market-data" thread, then the window with the root component.

#include <string>

#include "market.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "scanner/scan.hpp"
#include "trade/mod.hpp"
#include "ui/component.hpp"
#include "ui/window.hpp"

namespace velmora {

// The interface's ends of the five channels, in the order of the launch contexts.
struct InterfaceEnds {
  velmora_core::channel::WatchReceiver<velmora_core::MarketSnapshot> market;
  velmora_core::channel::WatchReceiver<velmora_core::trade::TradeState> trade;
  velmora_core::channel::WatchReceiver<velmora_core::scanner::ScanSnapshot> scan;
  velmora_core::channel::QueueSender<velmora_core::trade::TradeCmd> trade_commands;
  velmora_core::channel::QueueSender<velmora_core::market::MarketCmd> market_commands;

  [[nodiscard]] ui::Contexts contexts() const;
};

// Steps 1 to 7: everything but the window. Ends the process with its message when the
// thread cannot be spawned.
InterfaceEnds start_background();

// "Velmora 0.1.3", 1420 × 940, the stylesheet in the head.
ui::WindowConfig window_config();

// The whole start-up and the window's event loop; the process's exit code.
int run();

}  // namespace velmora
