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

// The display's absence is the user's setting, not a failure of a thread.
[[noreturn]] void no_window(const std::string& why) {
  std::string line = fmt::format("velmora: cannot open the window: {}\n", why);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // The market-data thread may be running: leave without running static destructors.
  _exit(1);
}

// Later starts for the same folder reach this window through the listener and bring it to
// the front. The watch is removed before the window goes (see run).
class LaterStarts {
 public:
  LaterStarts(const std::filesystem::path& folder, ui::Window& window) : folder_(folder), window_(window) {
    auto opened = velmora_core::instance::PresentListener::open(folder);
    if (!opened) {
      velmora_core::log::get("velmora").warn("a later start cannot bring this window to the front: {:#}",
                                             opened.error());
      return;
    }
    listener_ = std::move(*opened);
    source_ = g_unix_fd_add(listener_.fd(), G_IO_IN, &LaterStarts::on_ready, this);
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
  velmora_core::instance::PresentListener listener_;
  guint source_ = 0;
};

}  // namespace

velmora_core::instance::FolderLock claim_config_folder() {
  namespace instance = velmora_core::instance;
  const auto folder = velmora_core::trade::config::config_dir();
  instance::FolderLock lock;
  auto taken = instance::FolderLock::acquire(folder, lock);
  if (!taken) {
    velmora_core::log::get("velmora").warn(
        "could not lock {}: {:#}; a second start with this folder would not be noticed", folder.string(),
        taken.error());
    return lock;
  }
  if (*taken == instance::FolderLock::Outcome::Busy) {
    const bool presented = instance::ask_to_present(folder);
    std::string line = presented
                           ? fmt::format("Velmora is already running for {}; brought its window to the front\n",
                                         folder.string())
                           : fmt::format("Velmora is already running for {}\n", folder.string());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    // Nothing else has started: no thread, no window.
    _exit(0);
  }
  const auto removed = instance::remove_leftover_temp_files(folder);
  if (!removed.empty())
    velmora_core::log::get("velmora").info("removed {} temporary file(s) that interrupted saves left in {}",
                                           removed.size(), folder.string());
  return lock;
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
      auto done = velmora_core::market_data::run(std::move(in));
      if (!done) velmora_core::market_data::report_stop(fmt::format("{:#}", done.error()));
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
  // Held to the end of the process; the kernel drops it with the process.
  auto lock = claim_config_folder();
  std::optional<Background> background = start_background();
  auto config = window_config();
  std::string why;
  if (!ui::init_display(why)) no_window(why);
  auto window =
      std::make_unique<ui::Window>(std::move(config), background->ends.contexts(), ui::component<components::App>({}));
  std::unique_ptr<LaterStarts> later_starts;
  if (lock.held()) later_starts = std::make_unique<LaterStarts>(lock.folder(), *window);
  window->run();
  // Closing the window ends the process; the background is not waited for. The listener's
  // watch points at the window: it goes first.
  later_starts.reset();
  shut_down(window, background, false);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace velmora
