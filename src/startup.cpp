#include "startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "assets.hpp"
#include "components/app.hpp"
#include "jupiter.hpp"
#include "market_data.hpp"
#include "notice.hpp"
#include "platform/file_work.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/instance.hpp"
#include "trade/config.hpp"
#include "version.hpp"

namespace velmora {

namespace ch = velmora_core::channel;
using velmora_core::MarketSnapshot;
using velmora_core::Snapshot;
using velmora_core::scanner::ScanSnapshot;
using velmora_core::trade::TradeCmd;
using velmora_core::trade::TradeState;

namespace {

// A stopping message, with the name of the thread that stopped, then the end.
[[noreturn]] void die(const std::string& message) {
  velmora_core::market_data::report_stop(message);
  std::fflush(stdout);
  // The market-data thread may be running: leave without running static destructors.
  _exit(1);
}

// One line on standard error, then the end. The market-data thread may be running: leave
// without running static destructors.
[[noreturn]] void end_start(const std::string& line, int code) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(code);
}

// The display's absence is the user's setting, not a failure of a thread.
[[noreturn]] void no_window(const std::string& why) {
  end_start(fmt::format("velmora: cannot open the window: {}\n", why), 1);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// A start that cannot run: its line on standard error and, when there is a display, in a
// small dialog (started from a desktop menu, standard error is seen by no one); then the end
// with 1.
[[noreturn]] void cannot_start(const std::string& why) {
  const std::string line = why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (has_display() && gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", why.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velmora");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  end_start("", 1);
}

// The dialog's GTK reads its settings below XDG_CONFIG_HOME (~/.config when unset): where
// that is what hangs, it reads none rather than wait with it.
void avoid_for_the_dialog(const std::filesystem::path& hung) {
  const char* set = std::getenv("XDG_CONFIG_HOME");
  if (set && *set && !hung.string().starts_with(set)) return;
  ::setenv("XDG_CONFIG_HOME", "/proc/self/velmora-none", 1);
}

bool same_folder(int fd, const std::filesystem::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string folder_unlocked_note(const std::filesystem::path& folder, const std::string& why) {
  return fmt::format("Velmora could not lock its folder {}: {}. A second Velmora started through this path is still "
                     "kept out, but one that reaches the folder by another path (a link or another mount) would run "
                     "beside this one on the same files. Make the folder readable by you or, if it lives on a network "
                     "share, mount that share (with file locking), then restart Velmora; to make it readable, run: "
                     "chmod u+rwx {}",
                     velmora_core::trade::config::path_text(folder), why, velmora_core::shell_word(folder.string()));
}

std::string folder_hangs_line(const std::filesystem::path& folder) {
  return fmt::format("Velmora cannot start: {} does not answer (a share whose server stopped?); start it again once "
                     "it answers",
                     velmora_core::trade::config::path_text(folder));
}

std::string older_left_note(const std::filesystem::path& older, const std::filesystem::path& folder) {
  return fmt::format("{}, the older edition's folder, was left in place and is not used, since {} is a link that led "
                     "nowhere when Velmora started; mount what the link leads to, or remove the link to have the "
                     "older folder moved there, then restart Velmora.",
                     velmora_core::trade::config::path_text(older), velmora_core::trade::config::path_text(folder));
}

std::string folder_unreachable_note(const std::filesystem::path& folder) {
  return fmt::format("{} does not answer (a share whose server stopped?); Velmora runs on, but its saves there "
                     "wait until it answers again",
                     velmora_core::trade::config::path_text(folder));
}

std::string folder_cannot_be_reached_note(const std::filesystem::path& folder, int error) {
  return fmt::format("{} cannot be reached ({}); saves there fail until it can",
                     velmora_core::trade::config::path_text(folder), std::generic_category().message(error));
}

std::string folder_gone_note(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& now_at,
                             bool removed) {
  namespace config = velmora_core::trade::config;
  const auto shown = config::path_text(folder);
  const auto next = fmt::format("the next save (a watchlist change, a live swap's count) makes a new, empty {} that "
                                "holds only that file, and a restart starts with that new folder, without your "
                                "trade.toml and wallet",
                                shown);
  if (removed) return fmt::format("{} was removed while Velmora runs: {}.", shown, next);
  if (now_at)
    return fmt::format("{} was moved to {} while Velmora runs: {}, unless you move it back first: mv {} {}", shown,
                       config::path_text(*now_at), next, velmora_core::shell_word(now_at->string()),
                       velmora_core::shell_word(folder.string()));
  return fmt::format("{} is gone from its path while Velmora runs (where it went cannot be told): {}, unless you "
                     "move it back there first.",
                     shown, next);
}

std::string folder_replaced_note(const std::filesystem::path& folder) {
  return fmt::format("{} was moved or replaced while Velmora ran. Your watchlist changes are now merged into the "
                     "watchlist.json of the folder at that path and live swaps count against its daily.json, but your "
                     "trade limits stay those read from trade.toml at start. Restart Velmora to use that folder's "
                     "trade.toml.",
                     velmora_core::trade::config::path_text(folder));
}

std::string closing_line(const std::filesystem::path& folder, const std::vector<std::string>& waiting_on) {
  if (waiting_on.empty())
    return fmt::format("Velmora is closing for {} and ends once its last saves are done", folder.string());
  std::string folders;
  for (std::size_t i = 0; i < waiting_on.size(); ++i) {
    if (i > 0) folders += i + 1 == waiting_on.size() ? " and " : ", ";
    folders += waiting_on[i];
  }
  return fmt::format("Velmora is closing for {} and ends once {} {} again", folder.string(), folders,
                     waiting_on.size() == 1 ? "answers" : "answer");
}

std::string still_starting_line(const std::filesystem::path& folder, const velmora_core::instance::Holder& holder) {
  return fmt::format("Velmora is still starting for {}{} and has not opened its window yet; start it again in a "
                     "moment, or end that process if no window comes",
                     folder.string(), holder.described());
}

std::string lock_holder_line(const std::filesystem::path& folder, const velmora_core::instance::Holder& holder) {
  return fmt::format("Velmora of yours{} holds {}; its window could not be brought to the front from here (that "
                     "Velmora reached the folder by another path, or runs in another network namespace)",
                     holder.described(), folder.string());
}

std::vector<std::string> closing_waits_on(const std::filesystem::path& config_folder) {
  std::vector<std::string> out;
  // The notice store's own writes; every other save of the app goes to the configuration folder.
  const std::size_t notices = notice::dismissals_pending();
  if (notices > 0)
    if (auto folder = notice::store_folder()) out.push_back(velmora_core::trade::config::path_text(*folder));
  if (velmora_core::files::pending_writes() > notices)
    out.push_back(velmora_core::trade::config::path_text(config_folder));
  return out;
}

void Presenter::post() {
  auto* held = new std::shared_ptr<Presenter>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &Presenter::on_idle, held,
                  [](gpointer p) { delete static_cast<std::shared_ptr<Presenter>*>(p); });
}

int Presenter::on_idle(void* held) {
  auto& self = **static_cast<std::shared_ptr<Presenter>*>(held);
  if (self.window_) {
    self.window_->present();
    velmora_core::log::get("velmora").info("another start for {} brought this window to the front",
                                           self.folder_.string());
  }
  return G_SOURCE_REMOVE;
}

namespace {

// What the claim's steps on the disk found.
struct ClaimFound {
  enum class Kind { Run, Running, Refused };
  Kind kind = Kind::Run;
  std::string line;  // Refused: why
  std::filesystem::path folder;
  velmora_core::instance::FolderLock lock;
  std::optional<std::string> note;
  // Running: the folder whose lock a start of ours holds, and that start.
  std::filesystem::path held;
  velmora_core::instance::Holder holder;
};

// Shared by the claim and its worker: `at` is the path being asked about, `found` is the
// worker's until `done`.
struct ClaimSteps {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::filesystem::path at;
  ClaimFound found;

  void asking(const std::filesystem::path& path) {
    std::lock_guard guard(mu);
    at = path;
  }
};

// Steps 2 to 4 of the claim, on the worker's thread.
void take_folder(ClaimSteps& steps, const std::filesystem::path& configured) {
  namespace instance = velmora_core::instance;
  namespace config = velmora_core::trade::config;
  ClaimFound found;
  const auto finish = [&] {
    {
      std::lock_guard guard(steps.mu);
      steps.found = std::move(found);
      steps.done = true;
    }
    steps.cv.notify_all();
  };
  // 2. The older edition's folder, when it is to be moved, is locked first: another process
  // may be using it. The lock goes with its inode, so once moved it is the new folder's. A
  // folder's path that is a link (even one leading nowhere) keeps the older folder in place.
  int older_fd = -1;
  const auto older = config::legacy_config_dir();
  struct stat st {};
  steps.asking(configured);
  const bool configured_missing = ::lstat(configured.c_str(), &st) != 0;
  steps.asking(older);
  if (configured_missing && ::stat(older.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    older_fd = ::open(older.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = -1;
    if (older_fd >= 0) {
      do rc = ::flock(older_fd, LOCK_EX | LOCK_NB);
      while (rc != 0 && errno == EINTR);
    }
    if (older_fd >= 0 && rc != 0) {
      const int err = errno;
      ::close(older_fd);
      older_fd = -1;
      if (err == EWOULDBLOCK) {
        const auto holder = instance::lock_holder(older);
        if (holder && holder->ours) {
          found.kind = ClaimFound::Kind::Running;
          found.held = older;
          found.holder = *holder;
        } else {
          found.kind = ClaimFound::Kind::Refused;
          found.line = fmt::format("Velmora cannot start for {}: another process{} holds {}, the older edition's "
                                   "folder, so it was left in place",
                                   configured.string(), holder ? holder->described() : "", older.string());
        }
        return finish();
      }
      // A file system without locks: moved as before, guarded by path.
    }
  }
  steps.asking(configured);
  found.folder = config::config_dir();
  steps.asking(found.folder);
  if (older_fd >= 0) {
    if (same_folder(older_fd, found.folder)) found.lock = instance::FolderLock::adopt(older_fd, found.folder);
    else ::close(older_fd);
  }

  // 3. The folder itself.
  if (!found.lock.held()) {
    auto taken = instance::FolderLock::acquire(found.folder, found.lock);
    if (!taken) {
      const auto why = fmt::format("{:#}", taken.error());
      found.note = folder_unlocked_note(found.folder, why);
      if (const auto left = config::older_left_for_link()) *found.note += " " + older_left_note(*left, found.folder);
      velmora_core::log::get("velmora").warn("{}", *found.note);
      return finish();
    }
    if (*taken == instance::FolderLock::Outcome::Busy) {
      const auto holder = instance::lock_holder(found.folder);
      if (holder && holder->ours) {
        found.kind = ClaimFound::Kind::Running;
        found.held = found.folder;
        found.holder = *holder;
      } else {
        found.kind = ClaimFound::Kind::Refused;
        found.line = fmt::format("Velmora cannot start for {}: another process{} holds the lock on this folder",
                                 found.folder.string(), holder ? holder->described() : "");
      }
      return finish();
    }
  }
  if (const auto left = config::older_left_for_link()) {
    // The link leads somewhere by now: the older folder was left all the same.
    found.note = older_left_note(*left, found.folder);
    velmora_core::log::get("velmora").warn("{}", *found.note);
  }

  // 4. Every file of the folder is this process's now.
  const auto removed = instance::remove_leftover_temp_files(found.folder);
  if (!removed.empty())
    velmora_core::log::get("velmora").info("removed {} temporary file(s) that interrupted saves left in {}",
                                           removed.size(), found.folder.string());
  for (const auto& path : instance::remove_leftover_temp_files_of_links(found.folder))
    velmora_core::log::get("velmora").info("removed {}, which an interrupted save through a link left",
                                           config::path_text(path));
  finish();
}

// A holder still starting is asked again for a while: its window may be a moment away, or its
// own claim may be failing on a folder that does not answer.
class StartingWait {
 public:
  // Whether to ask again (after a pause); false once the holder has been starting for longer
  // than kStartingWait.
  bool again() {
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    if (now - *since_ >= kStartingWait) return false;
    std::this_thread::sleep_for(kStartingWaitStep);
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// A start of ours holds the lock of `folder` (reached by another path than its name's):
// asked through the name it listens on, found by its pid, as a later start asks by the name.
// Ends the start with what is so, or returns when that start ended meanwhile.
void ask_through_lock(const std::filesystem::path& folder, const velmora_core::instance::Holder& holder,
                      const std::function<void(const std::string&)>& fail) {
  namespace instance = velmora_core::instance;
  using Answer = instance::PresentAnswer::Kind;
  const auto name = holder.pid ? instance::guard_name_of(*holder.pid) : std::nullopt;
  if (!name) end_start(lock_holder_line(folder, holder) + "\n", 0);
  StartingWait starting;
  for (int closing_waits = 0;;) {
    const auto answer = instance::ask_name_to_present(*name);
    // The name held by another process now: the one that held the lock is gone.
    if (answer.kind == Answer::Free || answer.holder.pid != holder.pid) return;
    if (answer.kind == Answer::Presented)
      end_start(fmt::format("Velmora is already running for {}{}; brought its window to the front\n",
                            folder.string(), holder.described()),
                0);
    if (answer.kind == Answer::Starting) {
      if (starting.again()) continue;
      fail(still_starting_line(folder, holder));
    }
    if (answer.kind == Answer::Closing) {
      if (closing_waits++ < kClosingWaits) {
        std::this_thread::sleep_for(kClosingWaitStep);
        continue;
      }
      fail(closing_line(folder, answer.waiting_on));
    }
    end_start(lock_holder_line(folder, holder) + "\n", 0);
  }
}

}  // namespace

FolderClaim claim_config_folder() {
  namespace instance = velmora_core::instance;
  namespace config = velmora_core::trade::config;
  using Answer = instance::PresentAnswer::Kind;
  FolderClaim claim;
  // 1. The path as configured; nothing is resolved or moved before the name is held.
  const auto configured = config::default_config_dir();
  const auto other_user = [&](uid_t uid) {
    cannot_start(fmt::format("Velmora cannot start for {}: a process of another user (uid {}) holds the name that "
                             "guards this folder; an administrator can end it",
                             configured.string(), uid));
  };
  instance::PresentListener listener;
  // A holder that ends between our claim and our question frees the name: try again.
  StartingWait starting;
  for (int tries = 0, closing_waits = 0;;) {
    uid_t holder = 0;
    auto named = instance::PresentListener::claim(configured, listener, &holder);
    if (!named) cannot_start(fmt::format("Velmora cannot start for {}: {:#}", configured.string(), named.error()));
    if (*named == instance::PresentListener::Outcome::Held) break;
    if (*named == instance::PresentListener::Outcome::OtherUser) other_user(holder);
    const auto answer = instance::ask_to_present(configured);
    if (answer.kind == Answer::Presented)
      end_start(fmt::format("Velmora is already running for {}; brought its window to the front\n",
                            configured.string()),
                0);
    if (answer.kind == Answer::Starting) {
      if (starting.again()) continue;
      cannot_start(still_starting_line(configured, answer.holder));
    }
    if (answer.kind == Answer::Closing) {
      // A close that is done in a moment frees the name, and this start then runs.
      if (closing_waits++ < kClosingWaits) {
        std::this_thread::sleep_for(kClosingWaitStep);
        continue;
      }
      cannot_start(closing_line(configured, answer.waiting_on));
    }
    if (answer.kind == Answer::OtherUser && answer.holder.uid) other_user(*answer.holder.uid);
    if (answer.kind == Answer::Free && tries++ < 3) continue;
    cannot_start(fmt::format("Velmora cannot start for {}: another process{} holds the name that guards this "
                             "folder and does not answer as Velmora does",
                             configured.string(), answer.holder.described()));
  }
  // Later starts are answered from now on, off the window's thread.
  claim.presenter = std::make_shared<Presenter>(configured);
  try {
    claim.name = std::make_unique<instance::PresentServer>(std::move(listener),
                                                           [p = claim.presenter] { p->post(); });
  } catch (const std::system_error& e) {
    cannot_start(fmt::format("Velmora cannot start for {}: {}", configured.string(), e.what()));
  }
  // From here on a start that cannot run first stops answering as one that runs.
  const auto fail = [&](const std::string& why) {
    claim.name.reset();
    cannot_start(why);
  };

  // 2 to 4 ask the disk: a share whose server stopped answering keeps the asking thread in
  // the kernel for good, so they run on a worker of their own, waited for with a bound.
  const auto take = [&]() -> std::shared_ptr<ClaimSteps> {
    const auto steps = std::make_shared<ClaimSteps>();
    try {
      velmora_core::files::FileWorker worker("folder-claim");
      worker.post([steps, configured] { take_folder(*steps, configured); },
                  velmora_core::files::FileWorker::Kind::Read);
      std::unique_lock lock(steps->mu);
      if (!steps->cv.wait_for(lock, kClaimBound, [&] { return steps->done; })) {
        const auto at = steps->at;
        lock.unlock();
        // The worker stays in the kernel; the process ends without it.
        avoid_for_the_dialog(at);
        fail(folder_hangs_line(at));
      }
    } catch (const std::system_error& e) {
      fail(fmt::format("Velmora cannot start for {}: no thread for its file work: {}", configured.string(), e.what()));
    }
    // Done: the worker touches the steps no more.
    return steps;
  };
  auto steps = take();
  // A start of ours holds the lock, its name out of this path's reach: asked through the name
  // it listens on; one that ended meanwhile leaves the folder to this start.
  for (int tries = 0; steps->found.kind == ClaimFound::Kind::Running && tries < 3; ++tries) {
    ask_through_lock(steps->found.held, steps->found.holder, fail);
    steps = take();
  }
  auto& found = steps->found;
  if (found.kind == ClaimFound::Kind::Running) end_start(lock_holder_line(found.held, found.holder) + "\n", 0);
  if (found.kind == ClaimFound::Kind::Refused) fail(found.line);
  claim.folder = std::move(found.folder);
  claim.lock = std::move(found.lock);
  claim.note = std::move(found.note);
  return claim;
}

struct FolderWatch::Checks {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool asked = false;     // a check is wanted or running
  bool running = false;
  std::optional<velmora_core::instance::PathCheck> found;  // the last check's answer, not yet read
  int fd = -1;                                             // a copy of the lock's descriptor
  std::filesystem::path folder;

  ~Checks() {
    if (fd >= 0) ::close(fd);
  }

  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || (asked && !running); });
      if (stop) return;
      running = true;
      lock.unlock();
      // May wait in the kernel for as long as the share does.
      auto check = velmora_core::instance::check_path(fd, folder);
      lock.lock();
      running = false;
      asked = false;
      found = std::move(check);
    }
  }
};

FolderWatch::FolderWatch(const velmora_core::instance::FolderLock& lock, components::FolderNote note,
                         unsigned every_seconds)
    : folder_(lock.folder()), note_(std::move(note)) {
  if (!lock.held()) return;
  checks_ = std::make_shared<Checks>();
  checks_->fd = ::fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0);
  checks_->folder = lock.folder();
  if (checks_->fd < 0) return;
  try {
    std::thread([checks = checks_] { checks->serve(); }).detach();
  } catch (const std::exception& e) {
    velmora_core::log::get("velmora").warn("cannot watch {}: {}", velmora_core::trade::config::path_text(folder_),
                                           e.what());
    return;
  }
  {
    std::lock_guard guard(checks_->mu);
    checks_->asked = true;
  }
  checks_->cv.notify_one();
  source_ = g_timeout_add_seconds(every_seconds, &FolderWatch::on_tick, this);
}

FolderWatch::~FolderWatch() {
  if (source_ != 0) g_source_remove(source_);
  if (!checks_) return;
  {
    std::lock_guard guard(checks_->mu);
    checks_->stop = true;
  }
  checks_->cv.notify_one();
}

int FolderWatch::on_tick(void* self_ptr) {
  using Kind = velmora_core::instance::PathCheck::Kind;
  auto* self = static_cast<FolderWatch*>(self_ptr);
  std::optional<velmora_core::instance::PathCheck> found;
  bool pending = false;
  {
    std::lock_guard guard(self->checks_->mu);
    pending = self->checks_->asked;
    found = std::exchange(self->checks_->found, std::nullopt);
    if (!pending) self->checks_->asked = true;
  }
  if (!pending) self->checks_->cv.notify_one();
  auto& log = velmora_core::log::get("velmora");
  const auto shown = velmora_core::trade::config::path_text(self->folder_);
  // The path's own note: each text said once, when it comes.
  const auto say_unreachable = [&](std::optional<std::string> text, bool itself = false) {
    if (text == self->unreachable_) return;
    if (text) log.warn("{}", *text);
    else if (itself) log.info("{} answers again", shown);
    self->unreachable_ = text;
    self->note_.unreachable.set(std::move(text));
  };
  if (pending) {
    // Asked a whole period ago and not back: said once, never waited for.
    say_unreachable(folder_unreachable_note(self->folder_));
    return G_SOURCE_CONTINUE;
  }
  if (!found) return G_SOURCE_CONTINUE;
  if (found->kind == Kind::Unreachable) {
    // Whether it is still the folder cannot be told: the other note stays as it was.
    say_unreachable(folder_cannot_be_reached_note(self->folder_, found->error));
    return G_SOURCE_CONTINUE;
  }
  // The path answered. Only the folder itself answering is "answers again".
  say_unreachable(std::nullopt, found->kind == Kind::Same);
  std::optional<std::string> text;
  if (found->kind == Kind::Replaced) text = folder_replaced_note(self->folder_);
  else if (found->kind == Kind::Gone) text = folder_gone_note(self->folder_, found->now_at, found->removed);
  if (text == self->replaced_) return G_SOURCE_CONTINUE;
  if (text) log.warn("{}", *text);
  else log.info("{} is again the folder Velmora started with", shown);
  self->replaced_ = text;
  self->note_.replaced.set(std::move(text));
  return G_SOURCE_CONTINUE;
}

ui::Contexts Background::contexts() const {
  ui::Contexts c = ends.contexts();
  c.put(control);
  return c;
}

ui::Contexts InterfaceEnds::contexts() const {
  ui::Contexts c;
  c.put(market);
  c.put(trade);
  c.put(scan);
  c.put(trade_commands);
  c.put(market_commands);
  return c;
}

Background start_background() {
  // 1. Logging (the filter from VELMORA_LOG, "info" when absent or invalid).
  velmora_core::log::init_from_env();

  // 2. Trade settings and their notes, handed on unread.
  auto loaded = velmora_core::trade::config::TradeConfig::load();

  // 3. The Jupiter gate.
  auto api = velmora_core::JupiterApi::create(loaded.config.jupiter_api_key, loaded.config.jupiter_rpm);

  // 4. Engine settings.
  velmora_core::engine::EngineSettings settings;
  settings.taker_fee_bps = {10.0, 10.0, 5.0, 10.0, 10.0, 0.0};
  settings.move_threshold_bps = 3.0;
  settings.max_lag_samples = 50;
  settings.stale_after = std::chrono::seconds(5);
  settings.jupiter_refresh = api->feed_poll_every();
  settings.move_window = std::chrono::seconds(2);

  // 5.
  velmora_core::log::get("velmora")
      .info("Jupiter: {}, price poll every {}", api->describe(),
            velmora_core::fmt_duration(settings.jupiter_refresh));

  // 6. The five channels, in order.
  auto [market_tx, market_rx] = ch::make_watch(MarketSnapshot::make_default());
  auto [mcmd_tx, mcmd_rx] = ch::make_queue<velmora_core::market::MarketCmd>(velmora_core::market::kCommandCapacity);
  auto [trade_tx, trade_rx] = ch::make_watch(TradeState{});
  auto [tcmd_tx, tcmd_rx] = ch::make_queue<TradeCmd>(16);
  auto [scan_tx, scan_rx] = ch::make_watch(ScanSnapshot{});

  // 7. The market-data thread, detached.
  auto control = std::make_shared<velmora_core::market_data::Control>();
  velmora_core::market_data::Inputs inputs{std::move(loaded.config), std::move(loaded.notes), settings,
                                           std::move(api),           std::move(tcmd_rx),      std::move(trade_tx),
                                           std::move(mcmd_rx),       std::move(market_tx),    std::move(scan_tx),
                                           control};
  try {
    std::thread([in = std::move(inputs)]() mutable {
      pthread_setname_np(pthread_self(), velmora_core::market_data::kThreadName);
      // run lets no exception out and notes its error for the window; the line on
      // standard error must not end the process either.
      try {
        auto done = velmora_core::market_data::run(std::move(in));
        if (!done) velmora_core::market_data::report_stop(fmt::format("{:#}", done.error()));
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    die(fmt::format("spawn market-data thread: {}", e.what()));
  }

  return Background{InterfaceEnds{std::move(market_rx), std::move(trade_rx), std::move(scan_rx),
                                   std::move(tcmd_tx), std::move(mcmd_tx)},
                    std::move(control)};
}

void shut_down(std::unique_ptr<ui::Window>& window, std::optional<Background>& background, bool wait) {
  // Its runtime's workers do no file work: joining them never waits on a share.
  window.reset();
  if (!background) return;
  auto control = std::move(background->control);
  background.reset();
  if (!control) return;
  control->stop();
  if (wait) control->wait_ended();
}

ui::WindowConfig window_config() {
  ui::WindowConfig c;
  c.title = fmt::format("Velmora {}", kVersion);
  c.width = 1420;
  c.height = 940;
  // The narrowest the layout holds: half a laptop screen.
  c.min_width = 640;
  c.min_height = 480;
  c.head = fmt::format("<style>{}</style>", assets::kStyle);
  return c;
}

int run() {
  velmora_core::log::init_from_env();
  // Held to the end of the process; the kernel drops both guards with the process.
  FolderClaim claim = claim_config_folder();
  std::optional<Background> background = start_background();
  auto config = window_config();
  std::string why;
  if (!ui::init_display(why)) no_window(why);
  components::FolderNote folder_note;
  if (claim.note) folder_note.unlocked.set(*claim.note);
  auto contexts = background->contexts();
  contexts.put(folder_note);
  auto window = std::make_unique<ui::Window>(std::move(config), std::move(contexts), ui::component<components::App>({}));
  // Later starts are answered "ok" and bring this window to the front from now on.
  claim.presenter->set_window(window.get());
  claim.name->window_up();
  auto folder_watch = std::make_unique<FolderWatch>(claim.lock, folder_note);
  window->run();
  // The window is gone. From now on to the process's end, later starts hear that it is
  // closing, never that a window was brought to the front.
  claim.name->closing(closing_waits_on(claim.folder));
  // The background is not waited for. The watch and the presenter point at the note and the
  // window: they let go first.
  folder_watch.reset();
  claim.presenter->set_window(nullptr);
  shut_down(window, background, false);
  // The saves still out (a dismissed notice, the watchlist, a day's count) are waited for, as
  // long as their share takes; reads still out are abandoned.
  bool said = false;
  while (!velmora_core::files::wait_writes_done(std::chrono::seconds(1))) {
    const auto waiting = closing_waits_on(claim.folder);
    claim.name->closing(waiting);
    if (!said) {
      said = true;
      velmora_core::log::get("velmora").info("{}", closing_line(claim.folder, waiting));
    }
  }
  std::fflush(stdout);
  _exit(0);
}

}  // namespace velmora
