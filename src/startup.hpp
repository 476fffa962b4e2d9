#pragma once
// Process start-up: logging, trade settings, the Jupiter gate, the engine settings, the five
// channels, the "market-data" thread, then the window with the root component.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "components/app.hpp"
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
// market-data thread (the application never stops it; the window reads what stopped on it).
struct Background {
  InterfaceEnds ends;
  std::shared_ptr<velmora_core::market_data::Control> control;

  // The ends' contexts and the control.
  [[nodiscard]] ui::Contexts contexts() const;
};

// The configuration folder as this process holds it. Held to the end of the process and
// never given up: the kernel drops both guards with it. Nothing in it posts anywhere; the
// watches that use it (later starts, the folder check) are removed before it goes.
struct FolderClaim {
  std::filesystem::path folder;                       // the folder in use
  velmora_core::instance::PresentListener name;       // the guard by path, taken first
  velmora_core::instance::FolderLock lock;            // the guard by the folder itself
  std::optional<std::string> note;                    // why it could not be locked
};

// Takes the configuration folder for this process (platform/instance), in this order:
//  1. the guard by path, for the folder as configured (~/.config/velmora). Taken by a
//     process of this user: asks it to bring its window to the front, says so in one line
//     on standard error ("Velmora is already running for <folder>[; brought its window to
//     the front]") and ends the process with 0. Taken by another user's process, or no
//     socket to be had: one line saying so, and the process ends with 1;
//  2. the folder is resolved, the older edition's folder moved (trade::config::config_dir),
//     under the guard: of many starts at once, only the holder moves it;
//  3. the lock on the folder. Another process holding it (the same folder by another path):
//     the line of step 1 without its second half, and the end. A folder that cannot be
//     locked is a WARN line and a note for the window; the start goes on, guarded by path;
//  4. with the lock held, what interrupted saves left in the folder and beside the targets
//     of its linked files is removed.
FolderClaim claim_config_folder();

// Every few seconds on the main loop: whether the folder's path still leads to the folder
// the lock holds (a stat, no waiting). When it stops doing so, the window (the note's
// `replaced`) and the log (WARN, once) say it; when it is back, the note goes.
// Shutdown order: its timer is removed when it goes, before the lock and the note's
// readers (the window) go; it holds the lock by reference.
class FolderWatch {
 public:
  static constexpr unsigned kEverySeconds = 3;

  FolderWatch(const velmora_core::instance::FolderLock& lock, components::FolderNote note,
              unsigned every_seconds = kEverySeconds);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  static int on_tick(void* self);

  const velmora_core::instance::FolderLock& lock_;
  components::FolderNote note_;
  bool replaced_ = false;
  unsigned source_ = 0;
};

// The window's and the log's words for a folder that cannot be locked, and for one
// replaced while the app runs.
std::string folder_unlocked_note(const std::filesystem::path& folder, const std::string& why);
std::string folder_replaced_note(const std::filesystem::path& folder);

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
