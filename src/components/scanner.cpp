/*
 * Draws a filterable table of scanned listings with the scan's status, errors and log, and handles
 * the two buttons of each row. The panel filters the snapshot by its own minimum-score signal and
 * builds a keyed row component per remaining listing, handing each one a shared watch callback.
 * Clicking Watch runs back up through that callback to the panel, which queues a market command
 * and switches the tab. Copy stays inside the row: it writes to the clipboard, records the outcome
 * in a signal and starts a delayed reset of the label.
 */
#include "components/scanner.hpp"

#include "components/event_log.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "components/banners.hpp"
#include "components/figures.hpp"
#include "components/format.hpp"
#include "components/tab.hpp"
#include "market.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "scanner/candidates.hpp"
#include "ui/window.hpp"

namespace velmora::components {

namespace scanner = velmora_core::scanner;

namespace {

std::string signed_one(double v) { return fmt_fixed(v, 1, true); }

// Progress wins over the last scan's time, so a repeat scan shows its progress while it runs. The
// token count is that of the whole snapshot, not of the rows left by the score filter.
std::string scan_text(const scanner::ScanSnapshot& s) {
  if (s.progress) return *s.progress;
  if (!s.last_scan) return "Starting\u2026";
  return fmt::format("Last scan {} \u00b7 {} tokens", *s.last_scan, s.listings.size());
}

// An absent change and one of exactly zero share the muted class; only the cell's text tells them
// apart.
std::string_view change_class(std::optional<double> c) {
  if (!c) return "num muted";
  if (*c > 0) return "num pos";
  if (*c < 0) return "num down";
  return "num muted";
}

// The limits are in basis points and both inclusive: 20 (0.2 %) is still "pos", 100 (1 %) is
// already "down", and 50 stays neutral. An absent spread is neutral too.
std::string_view spread_class(std::optional<double> s) {
  if (!s) return "num";
  if (*s <= 20.0) return "num pos";
  if (*s >= 100.0) return "num down";
  return "num";
}

// A missing volume or spread is put into words or a dash rather than shown as zero, so an unknown
// figure can't be read as a real one.
ui::Node venue_chip(const scanner::VenueQuote& v) {
  std::string volume = v.volume_24h ? fmt::format("{} 24h", scanner::fmt_usd(*v.volume_24h)) : "no 24h volume";
  std::string spread = v.spread_bps ? scanner::fmt_spread(*v.spread_bps) : std::string(kDash);
  return ui::h("span").cls("chip").described(scanner::name(v.exchange), fmt::format("{} \u00b7 spread {}", volume, spread));
}


}  // namespace

// ---------------------------------------------------------------------------------------
// NewListingsPanel

NewListingsPanel::NewListingsPanel() {
  // Made here and not in render() because rows compare the callback by its shared pointer: a new
  // one on each render would make every row's properties unequal. The function captures this
  // panel, so it must not be called after the panel is gone.
  on_watch_.fn = std::make_shared<const std::function<void(const std::string&)>>(
      [this](const std::string& symbol) { watch(symbol); });
}

void NewListingsPanel::watch(const std::string& symbol) {
  auto* tx = context<velmora_core::channel::QueueSender<velmora_core::market::MarketCmd>>();
  // Takes the place of the queue when no context provides one, so both cases go through the same
  // send and the same error check.
  velmora_core::channel::QueueSender<velmora_core::market::MarketCmd> none;
  auto sent = (tx ? *tx : none).try_send(velmora_core::market::MarketCmd::add(symbol));
  if (!sent) velmora_core::log::get(kScannerLogTarget).warn("watch dropped: {}", sent.error().message());
  // Runs whether or not the command was queued: after a failed send the user still lands on the
  // market view, and only the log tells of the drop.
  if (auto* tab = context<TabSignal>()) tab->set(Tab::MarketView);
}

ui::Node NewListingsPanel::render() {
  const auto& scan = props().scan;
  const std::int32_t min = min_score_.get();

  auto header = panel_top()
                    .child(ui::h("h1").text("New listings"))
                    .child(ui::h("span").cls("muted").text(fmt::format(
                        "On Gate or MEXC in the last {} days or scheduled, not on Binance spot. Scanned every {} min.",
                        scanner::kWindowDays, 5)));

  std::vector<ui::Node> chips;
  for (const auto& chip : kScoreChips) {
    // Copied out so that the click handler holds the number itself and not a reference to the loop
    // variable.
    const std::int32_t m = chip.min_score;
    chips.push_back(ui::h("button")
                        .cls(m == min ? "chip-btn active" : "chip-btn")
                        .text(chip.label)
                        .on_click([this, m] { min_score_.set_if_changed(m); }));
  }
  auto card = ui::h("div").cls("card").child(ui::h("div")
                                                 .cls("scan-bar")
                                                 .child(ui::h("span").cls("muted small").text(scan_text(scan)))
                                                 .child(ui::h("div").cls("filters").children(std::move(chips))));
  // Errors are added above the table and do not replace it, so listings that are in the snapshot
  // stay visible.
  for (const auto& err : scan.errors)
    card.child(ui::h("p").cls("error small").text(err.earlier_data ? fmt::format("{} (showing its previous data)", err.text)
                                                                   : err.text));

  std::vector<ui::Node> rows;
  for (const auto& l : scan.listings) {
    // The minimum is inclusive: with "Score 2+" a score of 2 stays and 1 goes. "All" uses the
    // lowest 32-bit value, which no score can be below.
    if (l.score < min) continue;
    bool watched = false;
    // An exact text comparison, so both lists must spell a symbol the same way for the row to show
    // as watched.
    for (const auto& w : props().watched) watched = watched || w == l.symbol;
    // The key ties a row's copy label to its symbol rather than to its position, which shifts when
    // the filter changes. It relies on a symbol appearing once in the listings.
    rows.push_back(ui::component<ListingRow>(ListingRowProps{l, watched, on_watch_}).key(l.symbol));
  }
  if (rows.empty()) {
    // Before the first finished scan an empty table says nothing here, since the scan bar already
    // gives the state; afterwards it means that no listing passed the filter.
    if (scan.last_scan) card.child(ui::h("p").cls("muted").text("Nothing matches."));
  } else {
    // These ten headings must keep the order of the cells that ListingRow::render() appends; the
    // last is blank, above the buttons.
    auto head = ui::h("tr")
                    .child(ui::h("th").text("Token"))
                    .child(ui::h("th").text("Listed"))
                    .child(ui::h("th").text("Exchanges"))
                    .child(ui::h("th").cls("num").text("24h vol"))
                    .child(ui::h("th").cls("num").text("24h"))
                    .child(ui::h("th").cls("num").text("Mkt cap"))
                    .child(ui::h("th").cls("num").described("Spread", "Bid/ask spread on the most traded exchange"))
                    .child(ui::h("th").described("Signals", "Why it may be serious (green) or not (red)"))
                    .child(ui::h("th").cls("num").described("Score", "Green signals minus red ones"))
                    .child(ui::h("th"));
    // The box that scrolls sideways when the rows cannot shrink to the card's width.
    card.child(ui::h("div").cls("listings-scroll").child(ui::h("table")
                                                          .cls("listings")
                                                          .child(ui::h("thead").child(std::move(head)))
                                                          .child(ui::h("tbody").children(std::move(rows)))));
  }

  return ui::fragment()
      .child(std::move(header).key("top"))
      .child(std::move(card).key("table"))
      .child(ui::component<EventLog>({.title = "Detections", .events = scan.events}).key("detections"));
}

// ---------------------------------------------------------------------------------------
// ListingRow

void ListingRow::copy(const std::string& line) {
  // The context holds a pointer, so there are two things to check: whether a context was provided
  // at all, and whether the pointer in it is set.
  auto** desktop = context<ui::Desktop*>();
  bool ok = false;
  if (!desktop || !*desktop) {
    velmora_core::log::get(kScannerLogTarget).warn("copy failed: {}", "no desktop clipboard");
  } else if (!(ok = (*desktop)->set_clipboard(line))) {
    velmora_core::log::get(kScannerLogTarget).warn("copy failed: {}", "the clipboard did not take the text");
  }
  // Set on failure as well, so the button reads "Failed" instead of appearing to ignore the click.
  copied_.set(ok);
  auto* d = context<CopyResetDelay>();
  const auto delay = d ? d->delay : kCopyResetDelay;
  // Touches only the row's signal, on the main thread, while the row exists.
  auto state = copied_;
  // The coroutine outlives this call, so it captures the delay and the signal by value and uses
  // neither the row pointer nor the context found above.
  spawn([delay, state](ui::Task t) -> boost::asio::awaitable<void> {
    // A false result from the sleep ends the coroutine with the label left as it is.
    if (!co_await t.sleep(delay)) co_return;
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    std::function<void()> reset = [state]() mutable { state.set(std::nullopt); };
    co_await t.main(reset);
  });
}

ui::Node ListingRow::render() {
  const auto& l = props().listing;
  const bool watched = props().watched;
  const auto copied = copied_.get();

  // The stylesheet bounds the column: a long symbol or name is cut short there, so each is
  // whole in its title.
  auto token = ui::h("td").child(ui::h("strong").title(l.symbol).text(l.symbol));
  if (l.new_since_start)
    token.child(ui::h("span").cls("badge new").described("new", "Appeared since the app started"));
  // The div is added even when the name is empty; only its title is left out then.
  auto name = ui::h("div").cls("muted small");
  if (!l.name.empty()) name.title(l.name);
  token.child(std::move(name).text(l.name));

  std::vector<ui::Node> venues;
  // A blank between chips: without it a screen reader reads them as one word.
  for (const auto& v : l.venues) {
    if (!venues.empty()) venues.push_back(ui::text(" "));
    venues.push_back(venue_chip(v));
  }

  auto spread = ui::h("td").cls(spread_class(l.spread_bps));
  if (l.spread_bps)
    spread.text(scanner::fmt_bps(*l.spread_bps)).child(ui::h("div").cls("muted small").text(scanner::fmt_pct(*l.spread_bps)));
  else
    spread.text(kDash);

  std::vector<ui::Node> signals;
  for (const auto& s : l.signals) {
    // A long signal may wrap inside its chip, between words but never inside a figure; a
    // spread's percent may go under it, as in the Spread column.
    auto chip = ui::h("span").cls(s.good ? "chip good" : "chip bad");
    add_figures(chip, s.text, Percent::Apart);
    if (!signals.empty()) signals.push_back(ui::text(" "));
    signals.push_back(std::move(chip));
  }

  // Built at render time and captured by the button, so a click copies the text belonging to the
  // row as it was drawn.
  const std::string line = l.summary_line();
  // A copy, like the callback below it: the click handler runs after render() has returned and
  // must not depend on the local reference to the listing.
  const std::string symbol = l.symbol;
  const auto on_watch = props().on_watch;
  // The watchlist's own rule: a symbol it would refuse is not offered, and the title says why.
  const auto accepted = velmora_core::market::normalize_symbol(symbol);
  const bool can_watch = !watched && accepted.has_value();
  // The order matters: a symbol already watched gets that explanation first, and the refusal text
  // is read only when normalization failed, which is the only case where an error exists.
  std::string watch_title = watched    ? fmt::format("{} is already in the watchlist", symbol)
                            : accepted ? fmt::format("Add {} to the watchlist to follow its spread", symbol)
                                       : accepted.error();
  // Three states from one optional: absent gives "Copy", true "Copied" and false "Failed". The
  // outer test must come first, as an absent value can't be dereferenced.
  std::string_view copy_label = !copied ? "Copy" : (*copied ? "Copied" : "Failed");

  auto actions = ui::h("td")
                     .cls("nowrap")
                     .child(ui::h("button")
                                .cls("btn small-btn")
                                .title("Copy this line as text")
                                .text(copy_label)
                                .on_click([this, line] { copy(line); }))
                     .child(ui::h("button")
                                .cls("btn small-btn")
                                .flag("disabled", !can_watch)
                                .title(std::move(watch_title))
                                .text(watched ? "Watching" : "Watch")
                                .on_click([on_watch, symbol, can_watch] {
                                  // Repeats the disabled flag's condition in the handler, so a
                                  // click that arrives anyway sends nothing.
                                  if (can_watch) on_watch(symbol);
                                }));

  // The cells follow the order of the panel's headings. A score of 1 or more is highlighted, while
  // 0 and below are muted; absent change and market cap become a dash.
  return ui::h("tr")
      .cls(l.new_since_start ? "row early" : "row")
      .child(std::move(token))
      .child(ui::h("td").cls("nowrap").described(l.listed, l.age))
      .child(ui::h("td").children(std::move(venues)))
      .child(ui::h("td").cls("num").text(scanner::fmt_usd(l.volume_24h)))
      .child(ui::h("td").cls(change_class(l.change_24h_pct)).text(l.change_24h_pct ? signed_one(*l.change_24h_pct) + " %"
                                                                                    : std::string(kDash)))
      .child(ui::h("td").cls("num").text(l.market_cap ? scanner::fmt_usd(*l.market_cap) : std::string(kDash)))
      .child(std::move(spread))
      .child(ui::h("td").children(std::move(signals)))
      .child(ui::h("td").cls(l.score >= 1 ? "num pos strong" : "num muted").text(fmt::format("{}", l.score)))
      .child(std::move(actions));
}

}  // namespace velmora::components
