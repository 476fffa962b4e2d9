#pragma once
// Process start-up: logging, trade settings, the Jupiter gate, the engine settings, the five
// channels, the "market-data" thread, then the window with the root component.

#include <memory>
#include <optional>
#include <string>

#include "market.hpp"
#include "market_data.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/instance.hpp"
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

// What start-up leaves for the window: the interface's channel ends, and a handle on the
// market-data thread (unused by the application, which never stops it).
struct Background {
  InterfaceEnds ends;
  std::shared_ptr<velmora_core::market_data::Control> control;
};

// Takes the configuration folder for this process (platform/instance) and clears what
// interrupted saves left in it. When another start holds it, asks that one to bring its
// window to the front, says so in one line on standard error and ends the process. A
// folder that cannot be locked is a WARN line, and the start goes on.
velmora_core::instance::FolderLock claim_config_folder();

// Steps 1 to 7: everything but the window. Ends the process with its message when the
// thread cannot be spawned.
Background start_background();

// The one shutdown order, for the application and the tests alike; no destructor in it can
// race another thread:
//  1. the window: its components (their tasks end with them), then the interface runtime,
//     whose workers are joined;
//  2. the interface's channel ends: the market-data side sees its queues closed;
//  3. the market-data thread is told to stop; with `wait`, its end is waited for (its
//     runtime, tasks, wakers and timers destroyed). The application does not wait: the
//     process ends right after.
// Whatever the market-data runtime did before (ended, failed, still running), the ends
// dropped in step 2 post nothing into it: the channel layer lets go of a runtime's wakers
// when it ends.
void shut_down(std::unique_ptr<ui::Window>& window, std::optional<Background>& background, bool wait);

// "Velmora 0.1.3", 1420 × 940, the stylesheet in the head.
ui::WindowConfig window_config();

// The whole start-up and the window's event loop; the process's exit code.
int run();

}  // namespace velmora
