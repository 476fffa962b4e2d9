#include "components/watchlist.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/format.hpp"
#include "components/tab.hpp"
#include "jupiter.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"

namespace velmora::components {

namespace {

using velmora_core::AssetSummary;
using velmora_core::GateListing;
using velmora_core::market::MarketCmd;
using CommandSender = velmora_core::channel::QueueSender<MarketCmd>;

constexpr std::string_view kTarget = "velmora::components::watchlist";
// The longest edge text that shares its line with the venue count at full size (+99.9 bps).
constexpr std::size_t kEdgeFits = 20;

const char* edge_class(std::optional<double> bps) {
  if (!bps) return "edge muted";
  return *bps > 0 ? "edge pos" : "edge";
}

// The Gate note's class, none for a coin Gate trades or has not answered about.
const char* gate_note_class(const std::optional<GateListing>& gate) {
  if (!gate || gate->is<GateListing::Trading>()) return nullptr;
  if (gate->is<GateListing::NotListed>() || gate->is<GateListing::Delisted>()) return "item-note small muted";
  return "item-note small listing";
}

// The row's own edge text, one decimal fewer than fmt_bps_pct on both figures.
std::string fmt_edge(std::optional<double> bps) {
  if (!bps) return kDash;
  return fmt::format("{} bps ({} %)", fmt_fixed(*bps, 1, true), fmt_fixed(*bps / 100.0, 3, true));
}

}  // namespace

Watchlist::Watchlist()
    : on_select_([this](const std::string& symbol) {
        send(MarketCmd::select(symbol));
        // The market view is shown whether or not the command went out.
        context<TabSignal>()->set_if_changed(Tab::MarketView);
      }),
      on_remove_([this](const std::string& symbol) { send(MarketCmd::remove(symbol)); }) {}

void Watchlist::send(MarketCmd cmd) {
  auto sent = context<CommandSender>()->try_send(std::move(cmd));
  if (!sent) velmora_core::log::get(kTarget).warn("watchlist command dropped: {}", sent.error().message());
}

void Watchlist::submit() {
  std::string text = velmora_core::jupiter::trim_key(field_.peek());
  if (text.empty()) return;
  // Typed while another add is in flight, it waits its turn.
  send(MarketCmd::add_queued(std::move(text)));
  field_.set("");
}

ui::Node Watchlist::render() {
  if (context<CommandSender>() == nullptr || context<TabSignal>() == nullptr)
    throw std::logic_error("the watchlist needs the market command sender and the tab signal");
  const auto& p = props();

  std::vector<ui::Node> rows;
  rows.reserve(p.assets.size());
  for (const auto& a : p.assets) {
    const bool active = p.selected && *p.selected == a.symbol;
    rows.push_back(ui::component<WatchItem>(WatchItemProps{a, active, on_select_, on_remove_}).key(a.symbol));
  }

  ui::Node adding_note;
  if (p.adding) adding_note = ui::h("p").cls("muted small").text(fmt::format("Adding {}\u2026", *p.adding));
  ui::Node waiting_note;
  if (!p.waiting.empty())
    waiting_note = ui::h("p").cls("muted small").text(fmt::format("Waiting: {}", fmt::join(p.waiting, ", ")));
  ui::Node status;
  if (p.status) status = ui::h("p").cls("error small").text(*p.status);
  std::vector<ui::Node> file_notes;
  for (const auto& note : p.file_notes) file_notes.push_back(ui::h("p").cls("error small").text(note));

  return ui::h("aside")
      .cls("watchlist")
      .child(ui::h("h3").text("Watchlist"))
      .child(ui::h("ul").children(std::move(rows)))
      .child(std::move(adding_note))
      .child(std::move(waiting_note))
      .child(ui::h("form")
                 .cls("add")
                 // The page empties the field at once: the next symbol may be typed before
                 // this one has reached the application.
                 .on_submit([this] { submit(); }, ui::prevent | ui::clear)
                 .child(ui::h("input")
                            .attr("type", "text")
                            .attr("placeholder", "Add: BTC, ETH, JUP\u2026")
                            .value(field_.get())
                            // Never disabled: a disabled field loses the focus, and the keys
                            // typed while an add is in flight would go nowhere.
                            .on_input([this](const std::string& v) { field_.set(v); }))
                 // Never disabled either: the page submits a form on Return only while its
                 // button is enabled, and a symbol typed during an add waits its turn.
                 .child(ui::h("button").cls("btn").attr("type", "submit").text("Add")))
      .child(std::move(status))
      .children(std::move(file_notes))
      .child(ui::h("p").cls("muted small").text(
          "Priced against USDT on each exchange. Jupiter joins when the symbol is a verified Solana token."));
}

ui::Node WatchItem::render() {
  const auto& p = props();
  const AssetSummary& a = p.summary;

  ui::Node note;
  if (const char* cls = gate_note_class(a.gate))
    note = ui::h("div").cls(cls).described(a.gate->short_text(), a.gate->describe());

  const bool listed = a.listed_venues > 0;
  std::string edge = fmt_edge(a.best_gross_bps);
  auto edge_span = ui::h("span").cls(edge_class(a.best_gross_bps));
  // An edge of 100 bps or more is too wide for its line at the row's size: the stylesheet
  // shrinks it by its length, so that the row keeps one height whatever its figures.
  if (edge.size() > kEdgeFits) edge_span.attr("data-len", std::to_string(edge.size()));
  edge_span.described(edge, "Best gross edge between two venues");
  const std::string venues = listed ? fmt::format("{}/{}", a.fresh_venues, a.listed_venues) : "none";
  // Its figures stand in boxes of their own, which a screen reader would run together: the
  // row is named by them with blanks between.
  std::string name = fmt::format("{} {} {} {}", a.symbol, fmt_price(a.mid), edge, venues);
  if (a.gate && gate_note_class(a.gate)) name += " " + a.gate->short_text();
  return ui::h("li")
      .cls("item")
      .cls_if("active", p.active)
      .label(name)
      .on_click([select = p.on_select, symbol = a.symbol] { select(symbol); })
      .child(ui::h("div")
                 .cls("item-top")
                 .child(ui::h("strong").title(a.symbol).text(a.symbol))
                 .child(ui::h("span").cls("num").text(fmt_price(a.mid))))
      .child(ui::h("div")
                 .cls("item-bottom small")
                 .child(std::move(edge_span))
                 .child(ui::h("span")
                            .cls(listed ? "muted" : "error")
                            .described(venues, "Venues quoting now / venues listing it"))
                 .child(ui::h("button")
                            .cls("remove")
                            .title(fmt::format("Stop following {}", a.symbol))
                            .on_click([remove = p.on_remove, symbol = a.symbol] { remove(symbol); }, ui::stop)
                            .text("\u00d7")))
      .child(std::move(note));
}

}  // namespace velmora::components
