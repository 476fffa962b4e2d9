#include "startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>

#include "assets.hpp"
#include "components/app.hpp"
#include "jupiter.hpp"
#include "market_data.hpp"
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

// Later starts for the same folder reach this window through the listener and bring it to
// the front. The watch is removed before the window and the listener go (see run).
class LaterStarts {
 public:
  LaterStarts(const std::filesystem::path& folder, velmora_core::instance::PresentListener& listener,
              ui::Window& window)
      : folder_(folder), window_(window), listener_(listener) {
    if (listener_.fd() >= 0) source_ = g_unix_fd_add(listener_.fd(), G_IO_IN, &LaterStarts::on_ready, this);
  }
  ~LaterStarts() {
    if (source_ != 0) g_source_remove(source_);
  }
  LaterStarts(const LaterStarts&) = delete;
  LaterStarts& operator=(const LaterStarts&) = delete;

 private:
  static gboolean on_ready(gint, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<LaterStarts*>(self_ptr);
    if (self->listener_.accept_request()) {
      self->window_.present();
      velmora_core::log::get("velmora").info("another start for {} brought this window to the front",
                                             self->folder_.string());
    }
    return G_SOURCE_CONTINUE;
  }

  std::filesystem::path folder_;
  ui::Window& window_;
  velmora_core::instance::PresentListener& listener_;
  guint source_ = 0;
};

}  // namespace

std::string folder_unlocked_note(const std::filesystem::path& folder, const std::string& why) {
  return fmt::format("Velmora could not lock its folder {}: {}. A second Velmora started through this path is still "
                     "kept out, but one that reaches the folder by another path (a link or another mount) would run "
                     "beside this one on the same files. Make the folder readable by you or, if it lives on a network "
                     "share, mount that share (with file locking), then restart Velmora; to make it readable, run: "
                     "chmod u+rwx {}",
                     velmora_core::trade::config::path_text(folder), why, velmora_core::shell_word(folder.string()));
}

std::string folder_replaced_note(const std::filesystem::path& folder) {
  return fmt::format("{} was moved or replaced while Velmora ran. Your watchlist changes are now merged into the "
                     "watchlist.json of the folder at that path and live swaps count against its daily.json, but your "
                     "trade limits stay those read from trade.toml at start. Restart Velmora to use that folder's "
                     "trade.toml.",
                     velmora_core::trade::config::path_text(folder));
}

FolderClaim claim_config_folder() {
  namespace instance = velmora_core::instance;
  namespace config = velmora_core::trade::config;
  FolderClaim claim;
  // 1. The path as configured; nothing is resolved or moved before the name is held.
  const auto configured = config::default_config_dir();
  uid_t holder = 0;
  auto named = instance::PresentListener::claim(configured, claim.name, &holder);
  if (!named)
    end_start(fmt::format("Velmora cannot start for {}: {:#}\n", configured.string(), named.error()), 1);
  if (*named == instance::PresentListener::Outcome::OtherUser)
    end_start(fmt::format("Velmora cannot start for {}: a process of another user (uid {}) holds the name that "
                          "guards this folder; an administrator can end it\n",
                          configured.string(), holder),
              1);
  if (*named == instance::PresentListener::Outcome::Busy) {
    const bool presented = instance::ask_to_present(configured);
    end_start(presented ? fmt::format("Velmora is already running for {}; brought its window to the front\n",
                                      configured.string())
                        : fmt::format("Velmora is already running for {}\n", configured.string()),
              0);
  }

  // 2. Under the guard: the older edition's folder is moved here once.
  claim.folder = config::config_dir();

  // 3. The folder itself.
  auto taken = instance::FolderLock::acquire(claim.folder, claim.lock);
  if (!taken) {
    const auto why = fmt::format("{:#}", taken.error());
    claim.note = folder_unlocked_note(claim.folder, why);
    velmora_core::log::get("velmora").warn("{}", *claim.note);
    return claim;
  }
  if (*taken == instance::FolderLock::Outcome::Busy)
    end_start(fmt::format("Velmora is already running for {}\n", claim.folder.string()), 0);

  // 4. Every file of the folder is this process's now.
  const auto removed = instance::remove_leftover_temp_files(claim.folder);
  if (!removed.empty())
    velmora_core::log::get("velmora").info("removed {} temporary file(s) that interrupted saves left in {}",
                                           removed.size(), claim.folder.string());
  for (const auto& path : instance::remove_leftover_temp_files_of_links(claim.folder))
    velmora_core::log::get("velmora").info("removed {}, which an interrupted save through a link left",
                                           config::path_text(path));
  return claim;
}

FolderWatch::FolderWatch(const velmora_core::instance::FolderLock& lock, components::FolderNote note,
                         unsigned every_seconds)
    : lock_(lock), note_(std::move(note)) {
  if (lock_.held()) source_ = g_timeout_add_seconds(every_seconds, &FolderWatch::on_tick, this);
}

FolderWatch::~FolderWatch() {
  if (source_ != 0) g_source_remove(source_);
}

int FolderWatch::on_tick(void* self_ptr) {
  auto* self = static_cast<FolderWatch*>(self_ptr);
  const bool replaced = self->lock_.replaced();
  if (replaced == self->replaced_) return G_SOURCE_CONTINUE;
  self->replaced_ = replaced;
  if (replaced) {
    const auto text = folder_replaced_note(self->lock_.folder());
    velmora_core::log::get("velmora").warn("{}", text);
    self->note_.replaced.set(text);
  } else {
    velmora_core::log::get("velmora").info("{} is again the folder Velmora started with",
                                           velmora_core::trade::config::path_text(self->lock_.folder()));
    self->note_.replaced.set(std::nullopt);
  }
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
  auto later_starts = std::make_unique<LaterStarts>(claim.folder, claim.name, *window);
  auto folder_watch = std::make_unique<FolderWatch>(claim.lock, folder_note);
  window->run();
  // Closing the window ends the process; the background is not waited for. The watches
  // point at the window, the claim and the note: they go first.
  folder_watch.reset();
  later_starts.reset();
  shut_down(window, background, false);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace velmora
