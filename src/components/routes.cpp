/*
 * Builds a card from the routes in the props: a heading, a hint explaining basis points, up to
 * five rows, and a closing count of the rest. It keeps no state and does no sorting, so the rows
 * are the best ones only if the caller passes the routes best first.
 */
#include "components/routes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "components/figures.hpp"
#include "components/format.hpp"

namespace velmora::components {

namespace {

constexpr std::size_t kShown = 5;

// Gross and net are coloured independently, and zero counts as not positive: gross 3 with net -2
// gives a "pos" figure beside a "neg" one.
ui::Node route_row(const velmora_core::Route& r) {
  return ui::h("div")
      .cls("route")
      .child(ui::h("span").cls("route-name").text(fmt::format("Buy {} \u2192 sell {}", r.buy, r.sell)))
      .child(ui::h("span").cls(r.gross_bps > 0 ? "num pos" : "num").text(fmt_bps_pct(r.gross_bps) + " gross"))
      .child(ui::h("span").cls(r.net_bps > 0 ? "num pos strong" : "num neg").text(fmt_bps_pct(r.net_bps) + " net"))
      .child(ui::h("span").cls("num muted").text("best " + fmt_bps_pct(r.peak_bps)));
}

}  // namespace

ui::Node RoutesPanel::render() {
  const auto& routes = props().routes;
  auto hint = ui::h("p").cls("muted small");
  add_figures(hint, "In bps of the mid price: 1 bp = 0.01 %, about $0.012 per SOL at $120.");
  auto card = ui::h("div").cls("card routes").child(ui::h("h3").text("Best cross-venue edges")).child(std::move(hint));
  if (routes.size() < 2)
    card.child(ui::h("p").cls("muted").text("Waiting for fresh quotes from at least two venues\u2026"));
  const std::size_t shown = std::min(kShown, routes.size());
  for (std::size_t i = 0; i < shown; ++i) card.child(route_row(routes[i]));
  if (routes.size() > kShown)
    card.child(ui::h("p").cls("muted small").text(
        fmt::format("{} more routes below zero edge or smaller", routes.size() - kShown)));
  return card;
}

}  // namespace velmora::components
