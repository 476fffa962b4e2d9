/*
 * Builds the main page and keeps its data current. A repeating task on the main thread copies the
 * latest market, trade and scan snapshots from channels into signals, and render turns those
 * signals into banners, tabs, the chosen panel and the watchlist. Two lookups, for an update and
 * for a notice, store their results in a BannerRun that can outlive a single App, so they start
 * once even if the page is mounted again. The code that compares and sets signals runs on the main
 * thread, either in a tick or through task.main.
 */
#include "components/app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "components/banners.hpp"
#include "components/event_log.hpp"
#include "components/lag.hpp"
#include "components/routes.hpp"
#include "components/scanner.hpp"
#include "components/trade.hpp"
#include "components/venue_card.hpp"
#include "components/watchlist.hpp"
#include "version.hpp"

namespace velmora::components {

namespace ch = velmora_core::channel;
using velmora_core::MarketSnapshot;
using velmora_core::scanner::ScanSnapshot;
using velmora_core::trade::TradeState;

// Gives no note when nothing is selected or when the selected symbol is absent from the list. An
// asset without a Jupiter token gets a fixed sentence instead.
std::optional<std::string> header_note(const MarketSnapshot& market) {
  if (!market.selected) return std::nullopt;
  auto it = std::find_if(market.assets.begin(), market.assets.end(),
                         [&](const auto& a) { return a.symbol == *market.selected; });
  if (it == market.assets.end()) return std::nullopt;
  if (!it->jupiter) return std::string("Jupiter: no Solana token");
  // Six characters of a base58 mint, which is ASCII.
  std::string_view mint = it->jupiter->mint;
  // A mint starting "So11111111" is shown as "So1111" and an ellipsis. A mint shorter than six
  // characters is shown whole, since substr stops at the end.
  return fmt::format("Jupiter: {} ({}\u2026)", it->jupiter->name, mint.substr(0, 6));
}

std::size_t new_listing_count(const ScanSnapshot& scan) {
  return static_cast<std::size_t>(
      std::count_if(scan.listings.begin(), scan.listings.end(), [](const auto& l) { return l.new_since_start; }));
}

// Gives the whole seconds since the last publication, or nothing while that is below the
// threshold. An age equal to the threshold already counts as silent. Fractions are dropped, so
// 12.9 s past the threshold check is reported as 12.
std::optional<long long> market_silence(std::optional<std::chrono::steady_clock::time_point> last_published,
                                        std::chrono::steady_clock::time_point now) {
  if (!last_published || now - *last_published < kMarketSilentAfter) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_published).count();
}

// Both overrides are static, so every App shares them. They are read when the lookups start, so
// they have to be set before the first mount of a run.
std::optional<maker::Options> App::update_options_override;
std::optional<maker::Options> App::notice_options_override;

App::App() : market_(MarketSnapshot::make_default()) {}

void App::refresh() {
  // The context is searched only on the first tick. The flag is set even if nothing is found, so a
  // receiver provided later is not picked up.
  if (!receivers_taken_) {
    receivers_taken_ = true;
    if (auto* rx = context<ch::WatchReceiver<MarketSnapshot>>()) market_rx_ = *rx;
    if (auto* rx = context<ch::WatchReceiver<TradeState>>()) trade_rx_ = *rx;
    if (auto* rx = context<ch::WatchReceiver<ScanSnapshot>>()) scan_rx_ = *rx;
    if (auto* c = context<std::shared_ptr<velmora_core::market_data::Control>>()) control_ = *c;
  }
  // Only the counts are compared, so the list is fetched when a stop has been added and not on
  // every tick.
  if (control_ && control_->stop_count() != stops_.peek().size()) stops_.set(control_->stops());
  if (auto note = notice::store_note(); note != store_note_.peek()) store_note_.set(std::move(note));
  if (market_rx_) {
    // Each publication counts, equal to the last or not: only their stop means a held producer.
    const auto now = std::chrono::steady_clock::now();
    // The first tick counts as a publication, so silence is measured from then if no data ever
    // arrives.
    if (!market_published_ || market_rx_->has_changed()) {
      market_published_ = now;
      MarketSnapshot copy = market_rx_->get_and_update();
      if (!(copy == market_.peek())) market_.set(std::move(copy));
    }
    // The value is in whole seconds, so a long silence changes the signal about once a second and
    // not on every tick.
    if (auto silent = market_silence(market_published_, now); silent != market_silent_s_.peek())
      market_silent_s_.set(silent);
  }
  if (trade_rx_) {
    // The trade state is copied and compared on every tick, whereas the scan below is taken only
    // when its channel reports a change.
    TradeState copy = trade_rx_->get();
    if (!(copy == trade_.peek())) trade_.set(std::move(copy));
  }
  // Once the channel is closed this no longer updates, and the page keeps the last scan it took.
  if (scan_rx_ && scan_rx_->has_changed() && !scan_rx_->is_closed()) scan_.set(scan_rx_->get_and_update());
}

// Uses the host's object when the context holds a non-null pointer, otherwise one owned by this
// App. In the second case the banner state and its lookups do not outlast the App.
ui::Lasting& App::lasting() {
  if (auto* host = context<ui::Lasting*>(); host && *host) return **host;
  if (!own_lasting_) own_lasting_ = std::make_unique<ui::Lasting>();
  return *own_lasting_;
}

BannerRun& App::banners() {
  if (!banners_) banners_ = lasting().get<BannerRun>();
  return *banners_;
}

void App::mounted() {
  spawn([this](ui::Task task) -> boost::asio::awaitable<void> {
    // The first tick at once; a tick missed while the main thread was busy fires at once.
    // Awaitables are named locals: g++ 12 destroys temporaries inside co_await wrongly.
    const std::function<void()> tick = [this] { refresh(); };
    // Ticks follow fixed deadlines, so the time a tick takes is not added to the interval. With a
    // step of 100 ms, a tick that took 30 ms is followed by a sleep of 70 ms.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      auto ticked = task.main(tick);
      if (!co_await std::move(ticked)) co_return;
      next += kRefreshEvery;
      const auto now = std::chrono::steady_clock::now();
      // After a long stall the deadline may be several steps behind. The loop then ticks without
      // sleeping until the deadline is ahead of the clock again.
      if (next <= now) continue;
      const std::chrono::nanoseconds pause = next - now;
      auto slept = task.sleep(pause);
      if (!co_await std::move(slept)) co_return;
    }
  });
  // Each lookup runs once per run, waits on its own (3 s and 4 s) and fails silently. It
  // is a task of the run, not of this App: a page mounted again before the answer still
  // gets it, and one mounted after shows it at once.
  BannerRun& run = banners();
  if (run.lookups_started) return;
  // Set before either task starts, so a second mount during the lookups does not start them again.
  run.lookups_started = true;
  // The task captures the shared pointer and not this, because the App may be gone when the answer
  // comes. The copy keeps the BannerRun alive until then.
  lasting().spawn(runtime(), [run = banners_](ui::Task task) -> boost::asio::awaitable<void> {
    auto checked = update_check::check(update_options_override.value_or(update_check::default_options()));
    auto info = co_await std::move(checked);
    if (!info) co_return;
    // The signal is set through task.main because the answer does not arrive on the main thread's
    // own tick. The outcome is ignored, as nothing follows it.
    auto shown = task.main([run, info] { run->update.set(info); });
    co_await std::move(shown);
  });
  lasting().spawn(runtime(), [run = banners_](ui::Task task) -> boost::asio::awaitable<void> {
    auto looked = notice::lookup(notice_options_override.value_or(notice::default_options()));
    auto found = co_await std::move(looked);
    if (!found) co_return;
    auto shown = task.main([run, found] { run->notice.set(found); });
    co_await std::move(shown);
  });
}

ui::Node App::render() {
  if (!context<TabSignal>()) provide(tab_);
  const MarketSnapshot& m = market_.get();
  const Tab tab = tab_.get();
  const std::size_t count = new_listing_count(scan_.get());

  auto main = ui::h("main").cls("app");
  BannerRun& run = banners();
  // Dismissal is stored in the run beside the update itself, so a closed banner stays closed when
  // the page is mounted again in the same run.
  if (run.update.get() && !run.update_dismissed.get())
    main.child(ui::component<UpdateBanner>({run.update, run.update_dismissed}).key("update"));
  if (run.notice.get()) main.child(ui::component<NoticeBanner>({run.notice}).key("notice"));
  // What the log says of the user's dismissed-notices file, the window says too.
  if (const auto& text = store_note_.get()) main.child(ui::component<AlertBanner>({*text}).key("notice-store"));
  // What the user must act on comes first and cannot be dismissed.
  if (auto* folder = context<FolderNote>()) {
    if (const auto& text = folder->unlocked.get())
      main.child(ui::component<AlertBanner>({*text}).key("folder-unlocked"));
    if (const auto& text = folder->replaced.get())
      main.child(ui::component<AlertBanner>({*text}).key("folder-replaced"));
    if (const auto& text = folder->unreachable.get())
      main.child(ui::component<AlertBanner>({*text}).key("folder-unreachable"));
  }
  const auto& stops = stops_.get();
  for (std::size_t i = 0; i < stops.size(); ++i)
    main.child(ui::component<AlertBanner>({stops[i]}).key(fmt::format("stop-{}", i)));

  auto market_tab = ui::h("button")
                        .cls("tab")
                        .cls_if("active", tab == Tab::MarketView)
                        .text(m.selected ? *m.selected : std::string("Market"))
                        .on_click([this] { tab_.set(Tab::MarketView); });
  auto listings_tab = ui::h("button")
                          .cls("tab")
                          .cls_if("active", tab == Tab::NewListings)
                          .text("New listings")
                          .on_click([this] { tab_.set(Tab::NewListings); });
  if (count > 0)
    listings_tab.child(ui::h("span")
                           .cls("tab-count")
                           .described(fmt::format("{}", count), "Tokens that appeared since the app started"));
  main.child(ui::h("nav")
                 .cls("tabs")
                 .child(std::move(market_tab))
                 .child(std::move(listings_tab))
                 .child(ui::h("span").cls("app-version").text(fmt::format("v{}", kVersion))));

  if (tab == Tab::NewListings) {
    std::vector<std::string> watched;
    watched.reserve(m.assets.size());
    for (const auto& a : m.assets) watched.push_back(a.symbol);
    main.child(ui::component<NewListingsPanel>({scan_.get(), std::move(watched)}).key("listings"));
  } else if (!m.selected) {
    // A tabindex of -1 lets code move the focus to this card while keeping it out of the Tab key
    // order.
    main.child(ui::h("div")
                   .cls("card empty")
                   .attr("tabindex", "-1")
                   .focus_heir(kBannerHeirs)
                   .child(ui::h("h2").text("Nothing followed"))
                   .child(ui::h("p").cls("muted").text("Add a crypto on the left, e.g. BTC, ETH or JUP.")));
  } else {
    main.child(market_view(m));
  }

  // Frozen figures: no venue is known to quote now.
  std::vector<velmora_core::AssetSummary> assets = m.assets;
  // The zeros go into a copy, so market_ keeps the published figures and they show again once
  // publications resume.
  if (market_silent_s_.get())
    for (auto& a : assets) a.fresh_venues = 0;
  return ui::h("div")
      .cls("layout")
      .child(ui::component<Watchlist>({std::move(assets), m.selected, m.adding, m.waiting, m.status, m.file_notes})
                 .key("watchlist"))
      .child(std::move(main).key("app"));
}

// The five parts of the market view, with no element around them.
ui::Node App::market_view(const MarketSnapshot& m) {
  // A symbol must be selected, since it is dereferenced here without a check; render calls this
  // only in the branch where one is. The keys give each part a stable identity between renders.
  auto parts = ui::fragment().key("market");
  auto header = panel_top()
                    .child(ui::h("h1").text(fmt::format("{} / USDT", *m.selected)))
                    .child(ui::h("span").cls("muted").text(
                        "5 exchanges + Jupiter on-chain \u00b7 net edges pay the taker fee on both legs"));
  if (auto note = header_note(m)) header.child(ui::h("span").cls("muted small").text(*note));
  parts.child(std::move(header).key("top"));

  const auto& snap = m.snapshot;
  auto venues = ui::h("section").cls("venues").key("venues");
  const auto silent_s = market_silent_s_.get();
  for (const auto& v : snap.venues) venues.child(ui::component<VenueCard>({v, silent_s}).key(v.venue.name()));
  parts.child(std::move(venues));
  parts.child(ui::h("section")
                  .cls("middle")
                  .key("middle")
                  .child(ui::component<RoutesPanel>({snap.routes}))
                  .child(ui::component<LagPanel>({snap.venues, snap.lags, snap.lag_samples})));
  // The trade panel is built only for the exact symbol "SOL". Every other asset gets a plain card
  // under a different key, so the two are never taken for the same element.
  if (*m.selected == "SOL") {
    parts.child(ui::component<TradePanel>({trade_.get()}).key("trade"));
  } else {
    parts.child(ui::h("div")
                    .cls("card muted small")
                    .key("onchain")
                    .text(fmt::format("On-chain trading covers {}/USDT only for now.", "SOL")));
  }
  parts.child(ui::component<EventLog>({.title = "Events", .events = snap.events}).key("events"));
  return parts;
}

}  // namespace velmora::components
