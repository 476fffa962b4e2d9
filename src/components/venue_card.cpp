#include "components/venue_card.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "components/figures.hpp"
#include "components/format.hpp"

namespace velmora::components {

namespace {

using velmora_core::ConnState;
using velmora_core::Venue;
using velmora_core::VenueView;

const char* card_class(const VenueView& v, bool silent) {
  if (silent) return "card venue stale";
  if (v.unlisted) return "card venue unlisted";
  if (v.stale) return "card venue stale";
  return "card venue";
}

struct Status {
  std::string_view dot;
  std::string_view word;
};

Status status_of(const VenueView& v, bool silent) {
  // Nothing the view says is known to hold now.
  if (silent) return {"bad", "stale"};
  if (v.unlisted) return {"bad", v.venue == Venue::Jupiter ? "no Solana token" : "not listed"};
  switch (v.state) {
    case ConnState::Connecting: return {"warn", "connecting"};
    case ConnState::Live: return v.stale ? Status{"warn", "late"} : Status{"ok", "live"};
    case ConnState::Disconnected: break;
  }
  return {"bad", "disconnected"};
}

// A bid or ask; one longer than the narrowest half holds at full size is marked, so that the
// stylesheet shrinks it to its half while the usual prices keep their size.
ui::Node price(const char* cls, std::optional<double> p) {
  std::string text = fmt_price(p);
  const bool long_text = text.size() > 10;
  return ui::h("span").cls(cls).flag("data-long", long_text).text(text);
}

// A figure, kept on one line; one longer than the narrowest card's value column holds at full
// size ("+123.45 bps (+1.2345 %)" and longer) is marked, so that the stylesheet sets it smaller.
ui::Node figure(std::string text) {
  const bool long_text = text.size() > 22;
  return ui::h("dd").flag("data-long", long_text).text(text);
}

}  // namespace

ui::Node VenueCard::render() {
  const VenueView& v = props().view;
  const auto& silent_s = props().silent_s;
  const bool jupiter = v.venue == Venue::Jupiter;
  const Status status = status_of(v, silent_s.has_value());

  std::optional<double> spread;
  if (v.spread_bps) spread = std::abs(*v.spread_bps);
  const bool far = v.deviation_bps && std::abs(*v.deviation_bps) >= 2.0;

  std::string lag;
  if (jupiter) lag = "n/a (polled)";
  else if (v.lead_ms) lag = fmt::format("{} ms", fmt_fixed(*v.lead_ms, 0, true));
  else lag = kDash;

  std::string network;
  if (v.network_ms) network = fmt::format("{} ms", fmt_fixed(*v.network_ms, 0));
  else network = jupiter ? "n/a (polled)" : "no timestamp";

  ui::Node note;
  if (v.refresh_ms) {
    note = ui::h("p").cls("muted small note");
    add_figures(note, fmt::format("Executable quote for $100 of USDT, refreshed every {:.1f} s",
                                  static_cast<double>(*v.refresh_ms) / 1000.0));
  }

  return ui::h("div")
      .cls(card_class(v, silent_s.has_value()))
      .child(ui::h("div")
                 .cls("venue-head")
                 .child(ui::h("h2").text(v.venue.name()))
                 .child(ui::h("span")
                            .cls("status")
                            .child(ui::h("span").cls(fmt::format("dot {}", status.dot)))
                            .text(status.word)))
      .child(ui::h("div")
                 .cls("book")
                 .child(ui::h("div")
                            .cls("side")
                            .child(ui::h("span").cls("label").text("Bid"))
                            .child(price("px bid", v.bid)))
                 .child(ui::h("div")
                            .cls("side")
                            .child(ui::h("span").cls("label").text("Ask"))
                            .child(price("px ask", v.ask))))
      .child(ui::h("dl")
                 .cls("stats")
                 .child(ui::h("dt").text("Spread"))
                 .child(figure(fmt_bps_pct(spread)))
                 .child(ui::h("dt").text("Last quote"))
                 .child(figure(silent_s ? fmt::format("no update for {} s", *silent_s)
                                        : v.age_ms ? fmt::format("{} ms", *v.age_ms)
                                                   : std::string(kDash)))
                 .child(ui::h("dt").text("Rate"))
                 // Nothing has reached the window for that long: the last rate is not one now.
                 .child(figure(fmt::format("{}/s", silent_s ? 0u : v.rate)))
                 .child(ui::h("dt").text("vs median"))
                 .child(figure(fmt_bps_pct(v.deviation_bps)).cls_if("dev-far", far))
                 .child(ui::h("dt").text("Lag"))
                 .child(figure(lag))
                 .child(ui::h("dt").described("Network", "Local receive time minus the exchange's timestamp"))
                 .child(figure(network))
                 .child(ui::h("dt").text("Taker fee"))
                 .child(figure(fmt::format("{} bps ({} %)", fmt_fixed(v.fee_bps, 0), fmt_fixed(v.fee_bps / 100.0, 2)))))
      .child(std::move(note));
}

}  // namespace velmora::components
