#include "startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "assets.hpp"
#include "components/app.hpp"
#include "jupiter.hpp"
#include "market_data.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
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

}  // namespace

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
  std::optional<Background> background = start_background();
  auto config = window_config();
  std::string why;
  if (!ui::init_display(why)) no_window(why);
  auto window =
      std::make_unique<ui::Window>(std::move(config), background->ends.contexts(), ui::component<components::App>({}));
  window->run();
  // Closing the window ends the process; the background is not waited for.
  shut_down(window, background, false);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace velmora
