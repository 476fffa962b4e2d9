#pragma once
// Process start-up: logging, trade settings, the Jupiter gate, the engine settings, the five
// channels, the "market-data" thread, then the window with the root component.

#include <filesystem>
#include <memory>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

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

// Where later starts' requests land: the guard's server posts each to the window's main loop
// (from its own thread), and the main loop brings the window to the front when it has one.
// The window is set and cleared on the main loop only, and every post holds this object, so
// a post that runs after the window went finds none and one after the claim went finds this.
class Presenter : public std::enable_shared_from_this<Presenter> {
 public:
  explicit Presenter(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Main loop only.
  void set_window(ui::Window* window) { window_ = window; }
  // Any thread.
  void post();

 private:
  static int on_idle(void* self);

  std::filesystem::path folder_;
  ui::Window* window_ = nullptr;
};

// The configuration folder as this process holds it. Held to the end of the process and
// never given up: the kernel drops both guards with it.
// Shutdown order (members go bottom up): the lock, then the name's server (its thread
// joined), then the presenter that its posts hold.
struct FolderClaim {
  std::filesystem::path folder;                                // the folder in use
  std::shared_ptr<Presenter> presenter;                        // where later starts land
  std::unique_ptr<velmora_core::instance::PresentServer> name;  // the guard by path, taken first
  velmora_core::instance::FolderLock lock;                     // the guard by the folder itself
  std::optional<std::string> note;                             // why it could not be locked
};

// Takes the configuration folder for this process (platform/instance), in this order:
//  1. the guard by path, for the folder as configured (~/.config/velmora); its server answers
//     later starts from then on. Taken by a start of ours whose window is up: asks it to bring
//     its window to the front, says so in one line on standard error ("Velmora is already
//     running for <folder>; brought its window to the front") and ends the process with 0.
//     One still starting is asked again for kStartingWait: its window comes (as above), it
//     ends (its own claim failed: this start goes on and claims), or it is still starting
//     (still_starting_line, the end with 1, in a dialog too as below);
//     A start of ours that is closing (its window gone, its last saves waiting on a share) is
//     asked again for a moment; still closing, its line (closing_line) is the start's end
//     with 1, in a dialog too as below;
//     Taken by another user's process, or by one that does not answer as ours do, or no
//     socket to be had: one line saying so, and the process ends with 1;
//  2. the older edition's folder, when it is to be moved, is locked first; held by another
//     process it is left in place, with a line saying so, and the process ends with 1.
//     Then the folder is resolved and the older one moved (trade::config::config_dir) under
//     both guards: of many starts at once, only the holder moves it;
//  3. the lock on the folder (created owner-only). Held by a start of ours (the same folder
//     by another path): that start is asked through the name it listens on (found by its pid)
//     and said as in step 1 (its window brought to the front, still starting, closing; one that
//     ended meanwhile lets this start take the folder); where its name cannot be reached,
//     lock_holder_line and the end with 0 (the older edition's folder held likewise: the same);
//     held by another process: who holds it, and the end with 1. A folder that cannot be
//     locked is a WARN line and a note for the window; the start goes on, guarded by path;
//  4. with the lock held, what interrupted saves left in the folder and beside the targets
//     of its linked files is removed (a folder that cannot be listed is a WARN line).
// Steps 2 to 4 run on a file worker of their own: when they have not come back within a few
// seconds (a share whose server stopped), the start lets go of the name, says that the
// folder does not answer and ends with 1, never joining the worker.
// While the folder's path is a link that leads nowhere, the older folder is neither moved
// nor used, and the note says so.
// Every line that ends a start with 1 is also shown in a small dialog when there is a display
// (a start from a desktop menu has nobody reading its standard error).
FolderClaim claim_config_folder();

// How long the claim's steps on the disk may take before the start says that its folder
// does not answer: a local disk or a live share answers in far less.
inline constexpr std::chrono::seconds kClaimBound{5};
// How long a later start asks again a holder that says it is starting: longer than the
// holder's own claim may take, so that a holder whose claim fails has ended by then.
inline constexpr std::chrono::seconds kStartingWait = kClaimBound + std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kStartingWaitStep{200};
// A later start's line for a holder still starting after kStartingWait: "Velmora is still
// starting for <folder> (pid N, user U) and has not opened its window yet; …".
std::string still_starting_line(const std::filesystem::path& folder, const velmora_core::instance::Holder& holder);

// A start that reaches the folder only through its lock, held by a start of ours whose state
// cannot be asked (its name out of reach: another network namespace): "Velmora of yours
// (pid N, user U) holds <folder>; its window could not be brought to the front from here (…)".
std::string lock_holder_line(const std::filesystem::path& folder, const velmora_core::instance::Holder& holder);

// How long a later start asks again a holder that says it is closing.
inline constexpr int kClosingWaits = 15;
inline constexpr std::chrono::milliseconds kClosingWaitStep{200};

// A later start's line for a holder that is closing: "Velmora is closing for <folder> and ends
// once <waiting_on> answers again", or "… once its last saves are done" when it names none.
std::string closing_line(const std::filesystem::path& folder, const std::vector<std::string>& waiting_on);
// What a closing process still waits for, as folders' texts: the notice store's folder while a
// dismissal is out, the configuration folder while any other save is.
std::vector<std::string> closing_waits_on(const std::filesystem::path& config_folder);

// Every few seconds: whether the folder's path still leads to the folder the lock holds.
// Four answers, each said (WARN and the note) when it comes: the folder itself; another
// folder at the path (`replaced`); nothing at the path, with where the folder went when its
// descriptor tells (`replaced`, the words of folder_gone_note); a look that fails otherwise
// (`unreachable`, with the error) or that has not returned by the next tick (`unreachable`).
// The failure's note goes when the path answers again; "answers again" is logged only when
// it answers as the folder itself.
// The stat runs on a thread of its own (a share whose server stopped answering keeps it in
// the kernel for good); the main loop's timer only reads its last result and asks for the
// next, never two at once. When the path stops leading there, the window (the note's
// `replaced`) and the log (WARN, once) say it, and when it is back, the note goes; a stat
// that has not returned by the next tick is said once (`unreachable`) instead of waited for.
// Shutdown order: the timer is removed when it goes, before the note's readers (the window)
// go. The thread holds only what it shares with the watch (a copy of the lock's descriptor,
// the path) and posts nothing: a thread stuck in the kernel outlives the watch harmlessly,
// and the process ends with _exit, not joining it.
class FolderWatch {
 public:
  static constexpr unsigned kEverySeconds = 3;

  FolderWatch(const velmora_core::instance::FolderLock& lock, components::FolderNote note,
              unsigned every_seconds = kEverySeconds);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  struct Checks;  // what the watch and its thread share

 private:
  static int on_tick(void* self);

  std::shared_ptr<Checks> checks_;
  std::filesystem::path folder_;
  components::FolderNote note_;
  std::optional<std::string> replaced_;     // the note shown as `replaced`, if any
  std::optional<std::string> unreachable_;  // the note shown as `unreachable`, if any
  unsigned source_ = 0;
};

// The window's and the log's words for a folder that cannot be locked, and for one
// replaced while the app runs.
std::string folder_unlocked_note(const std::filesystem::path& folder, const std::string& why);
std::string folder_replaced_note(const std::filesystem::path& folder);
// The same for a folder whose path stopped answering (a share whose server went away).
std::string folder_unreachable_note(const std::filesystem::path& folder);
// A folder whose path gives an error other than "not there" (a share that failed outright).
std::string folder_cannot_be_reached_note(const std::filesystem::path& folder, int error);
// A folder gone from its path while the app runs: moved (to `now_at`, when known) or removed.
std::string folder_gone_note(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& now_at,
                             bool removed);
// The line (standard error and dialog) of a start whose folder did not answer its claim.
std::string folder_hangs_line(const std::filesystem::path& folder);
// The window's and the log's words for the older edition's folder left in place beside a
// folder's path that is a link leading nowhere.
std::string older_left_note(const std::filesystem::path& older, const std::filesystem::path& folder);

// Steps 1 to 7: everything but the window. Ends the process with its message when the
// thread cannot be spawned.
Background start_background();

// The one shutdown order, for the application and the tests alike; no destructor in it can
// race another thread:
//  1. the window: its components (their tasks end with them), the run's store, then the
//     interface runtime, whose workers are joined. They can be joined because they do no file
//     work: the notice store's reads and writes run on its own FileWorker, which nothing joins;
//  2. the interface's channel ends: the market-data side sees its queues closed;
//  3. the market-data thread is told to stop; with `wait`, its end is waited for (its
//     runtime, tasks, wakers and timers destroyed). The application does not wait: the
//     process ends right after.
// Whatever the market-data runtime did before (ended, failed, still running), the ends
// dropped in step 2 post nothing into it: the channel layer lets go of a runtime's wakers
// when it ends.
// The application's quit (run()) around it: the window is already gone when the main loop
// returns (GTK destroyed it on Close Window); the later-start server is switched to
// "closing" first; then shut_down without waiting; then, while files::pending_writes() is
// not zero (a dismissal, a watchlist save, a day's count still out, maybe on a share that does
// not answer), the process stays and the server, kept to the very end, says what it waits
// for; then _exit. Reads still out are abandoned. A thread stuck in the kernel on a share
// may keep the process until the share answers even after _exit.
void shut_down(std::unique_ptr<ui::Window>& window, std::optional<Background>& background, bool wait);

// "Velmora 0.1.3", 1420 × 940, the stylesheet in the head.
ui::WindowConfig window_config();

// The whole start-up and the window's event loop; the process's exit code.
int run();

}  // namespace velmora
