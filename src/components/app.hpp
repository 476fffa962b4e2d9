#pragma once
// The root component: mirrors the three published views and what stopped on the market-data
// thread into signals by polling every 100 ms (copying a value only when it changed), owns
// the tab, and lays out the page.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/tab.hpp"
#include "market.hpp"
#include "market_data.hpp"
#include "maker.hpp"
#include "model.hpp"
#include "notice.hpp"
#include "platform/channel.hpp"
#include "scanner/scan.hpp"
#include "trade/mod.hpp"
#include "ui/component.hpp"
#include "update_check.hpp"

namespace velmora::components {

inline constexpr std::chrono::milliseconds kRefreshEvery{100};
// The coordinator publishes every 50 ms: a market snapshot watch unchanged this long means its
// producer is held, and what it last said is frozen.
inline constexpr std::chrono::seconds kMarketSilentAfter{3};

// Whole seconds since `last_published`, once they reach kMarketSilentAfter; none before, and
// none before anything was published.
std::optional<long long> market_silence(std::optional<std::chrono::steady_clock::time_point> last_published,
                                        std::chrono::steady_clock::time_point now);

// The header note of the market view for `selected` among `assets`: "Jupiter: {} ({}…)" or
// "Jupiter: no Solana token"; none when the symbol is not among them.
std::optional<std::string> header_note(const velmora_core::MarketSnapshot& market);

// The number of listings new since start.
std::size_t new_listing_count(const velmora_core::scanner::ScanSnapshot& scan);

// What the banners of one run know: the answers of the update check and the notice lookup
// and the update banner's dismissal. It outlives a reload of the page, so each lookup runs
// once per run and a dismissed banner stays hidden.
struct BannerRun {
  ui::Signal<std::optional<update_check::UpdateInfo>> update;
  ui::Signal<bool> update_dismissed{false};
  ui::Signal<std::optional<notice::Notice>> notice;
  bool lookups_started = false;
};

// What the window says of the configuration folder (a launch context; start-up sets it on
// the main thread): why it could not be locked, and that it was replaced while the app ran.
struct FolderNote {
  ui::Signal<std::optional<std::string>> unlocked;
  ui::Signal<std::optional<std::string>> replaced;
  ui::Signal<std::optional<std::string>> unreachable;  // its path stopped answering
};

class App : public ui::Component<ui::NoProps> {
 public:
  App();
  ui::Node render() override;
  void mounted() override;

  // One refresh tick: copies what changed from the three watches into the signals.
  void refresh();

  // The update check and the notice lookup, started after the first render.
  static std::optional<maker::Options> update_options_override;
  static std::optional<maker::Options> notice_options_override;


 private:
  ui::Node market_view(const velmora_core::MarketSnapshot& m);
  // The run's store: the host's, or without a host one of this App's own.
  ui::Lasting& lasting();
  // The run's banner state, kept in the run's store.
  BannerRun& banners();

  ui::Signal<velmora_core::MarketSnapshot> market_;
  // When the market snapshot watch last changed, and market_silence of it.
  std::optional<std::chrono::steady_clock::time_point> market_published_;
  ui::Signal<std::optional<long long>> market_silent_s_;
  ui::Signal<velmora_core::trade::TradeState> trade_;
  ui::Signal<velmora_core::scanner::ScanSnapshot> scan_;
  // What stopped on the market-data thread (market_data::Control, a launch context).
  ui::Signal<std::vector<std::string>> stops_;
  // What the log last said of the dismissed-notices file (notice::store_note).
  ui::Signal<std::optional<std::string>> store_note_;
  TabSignal tab_{Tab::MarketView};
  std::shared_ptr<BannerRun> banners_;
  std::unique_ptr<ui::Lasting> own_lasting_;  // ends its tasks before the members above go

  std::optional<velmora_core::channel::WatchReceiver<velmora_core::MarketSnapshot>> market_rx_;
  std::optional<velmora_core::channel::WatchReceiver<velmora_core::trade::TradeState>> trade_rx_;
  std::optional<velmora_core::channel::WatchReceiver<velmora_core::scanner::ScanSnapshot>> scan_rx_;
  std::shared_ptr<velmora_core::market_data::Control> control_;
  bool receivers_taken_ = false;
};

}  // namespace velmora::components
