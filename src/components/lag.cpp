/*
 * Renders the card that ranks venues by their average lag, with a bar for each and a collapsible
 * table of venue pairs. The panel keeps the venues that have a lead figure, sorts them, and
 * derives one scale from them. It passes that scale to every row component, so bar lengths can be
 * compared across rows. The text helpers serve both the rows and the width check, which therefore
 * measures exactly what is displayed.
 */
#include "components/lag.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include <fmt/format.h>

#include "components/format.hpp"

namespace velmora::components {

namespace {

using velmora_core::PairLag;
using velmora_core::VenueView;

std::string lag_text(const VenueView& v) { return fmt::format("{} ms", fmt_fixed(v.lead_ms.value_or(0.0), 0, true)); }

std::string network_text(const VenueView& v) {
  return v.network_ms ? fmt::format("{} ms", fmt_fixed(*v.network_ms, 0)) : std::string(kDash);
}

// Whether a row's figure is longer than its column's usual width holds ("+999 ms", "9999 ms").
bool wide(const VenueView& v) { return lag_text(v).size() > 7 || network_text(v).size() > 7; }

ui::Node pair_row(const PairLag& p) {
  // Unreliable pairs stay in the table and are only marked by a class; the key joins leader and
  // lagger, so the two directions of a pair remain distinct rows.
  return ui::h("tr")
      .cls_if("unreliable", !p.reliable)
      .key(fmt::format("{}-{}", p.leader, p.lagger))
      .child(ui::h("td").text(p.lagger.name()))
      .child(ui::h("td").cls("muted").text("follows"))
      .child(ui::h("td").text(p.leader.name()))
      .child(ui::h("td").cls("num").text(fmt::format("+{} ms", fmt_fixed(p.lag_ms, 0))))
      .child(ui::h("td").cls("num muted").text(fmt::format("n={}", p.samples)));
}

ui::Node pair_table(const std::vector<PairLag>& lags) {
  const auto reliable = std::count_if(lags.begin(), lags.end(), [](const PairLag& p) { return p.reliable; });
  std::vector<ui::Node> rows;
  rows.reserve(lags.size());
  for (const auto& p : lags) rows.push_back(pair_row(p));
  return ui::h("details")
      .cls("pairs")
      .child(ui::h("summary")
                 .cls("muted small")
                 .text(fmt::format("Per pair ({} of {} with enough moves)", reliable, lags.size())))
      .child(ui::h("table").children(std::move(rows)));
}

}  // namespace

ui::Node LagPanel::render() {
  const auto& p = props();

  // These pointers refer into the props' venue list, so they are good only during this render;
  // each row gets a copy of its venue.
  std::vector<const VenueView*> shown;
  for (const auto& v : p.venues)
    if (v.lead_ms) shown.push_back(&v);
  // Largest lag first in the IEEE total order, so a NaN cannot break the sort.
  std::stable_sort(shown.begin(), shown.end(), [](const VenueView* a, const VenueView* b) {
    return std::strong_order(*a->lead_ms, *b->lead_ms) > 0;
  });

  auto card = ui::h("div").cls("card lag").child(ui::h("h3").text("Who is late"));
  if (shown.empty()) {
    card.child(ui::h("p").cls("muted").text("Collecting price moves\u2026 needs a few moves of 3 bps or more."));
  } else {
    // Starting at 1 keeps the rows' division away from zero when every lag is 0, and stops lags
    // below 1 ms from filling the track. A NaN lag leaves the scale as it was, because std::max
    // keeps its first argument when the comparison is false.
    double scale = 1.0;
    for (const auto* v : shown) scale = std::max(scale, std::abs(*v->lead_ms));

    // Every row's columns widen together, so that the tracks stay aligned.
    card.flag("data-wide", std::any_of(shown.begin(), shown.end(), [](const VenueView* v) { return wide(*v); }));
    // The list is not empty here and is sorted in descending order, so its front is the venue with
    // the largest lag.
    const VenueView& first = *shown.front();
    card.child(ui::h("p")
                   .cls("lag-headline")
                   .child(ui::h("strong").text(first.venue.name()))
                   .text(" trails the others by ~")
                   .child(ui::h("strong").text(fmt::format("{} ms", fmt_fixed(*first.lead_ms, 0))))
                   .text(" on average"));
    card.child(ui::h("div")
                   .cls("lag-row lag-legend muted small")
                   .child(ui::h("span"))
                   .child(ui::h("span").text("\u2190 leads \u00b7 follows \u2192"))
                   .child(ui::h("span").cls("num").text("lag"))
                   .child(ui::h("span").cls("num").described("network", "Median time for a message to reach this machine")));
    for (const auto* v : shown)
      card.child(ui::component<LagRow>(LagRowProps{*v, scale}).key(v->venue.name()));
    card.child(ui::h("p").cls("muted small").text(fmt::format(
        "{} matched moves \u00b7 network = local receive time \u2212 exchange timestamp, including clock skew. "
        "A lag that mirrors the network gap is distance, not the exchange.",
        p.lag_samples)));
  }
  // Independent of the branch above: pairs are listed even while no venue has a lead figure yet.
  if (!p.lags.empty()) card.child(pair_table(p.lags));
  return card;
}

ui::Node LagRow::render() {
  const auto& p = props();
  const double lag = p.view.lead_ms.value_or(0.0);
  std::string bar_class;
  std::string style;
  // Bars grow from the middle of the track, each side taking up to 50 %. With a scale of 60, a lag
  // of 30 gives 25.0% to the right; -30 gives 25.0% to the left, the factor -50 turning the width
  // positive.
  if (lag > 0) {
    bar_class = "lag-bar late";
    style = fmt::format("left: 50%; width: {}%", fmt_fixed(lag / p.scale * 50.0, 1));
  } else {
    bar_class = "lag-bar early";
    style = fmt::format("right: 50%; width: {}%", fmt_fixed(lag / p.scale * -50.0, 1));
  }
  return ui::h("div")
      .cls("lag-row")
      .child(ui::h("span").cls("lag-name").text(p.view.venue.name()))
      .child(ui::h("div").cls("lag-track").child(ui::h("div").cls(bar_class).attr("style", style)))
      .child(ui::h("span").cls("num").text(lag_text(p.view)))
      .child(ui::h("span").cls("num muted").text(network_text(p.view)));
}

}  // namespace velmora::components
