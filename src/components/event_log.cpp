#include "components/event_log.hpp"

#include <string>

#include "components/figures.hpp"

namespace velmora::components {

namespace {

const char* line_class(velmora_core::EventKind kind) {
  switch (kind) {
    case velmora_core::EventKind::Opportunity: return "ev opp";
    case velmora_core::EventKind::Stale: return "ev stale";
    case velmora_core::EventKind::Connection: return "ev conn";
    case velmora_core::EventKind::Listing: break;
  }
  return "ev listing";
}

}  // namespace

ui::Node EventLog::render() {
  const auto& events = props().events;
  std::vector<ui::Node> lines;
  lines.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    auto message = ui::h("span");
    add_figures(message, e.message);
    // Its time and figures stand in boxes of their own, which a screen reader would run
    // together: the line is named by its text with blanks between.
    lines.push_back(ui::h("li")
                        .cls(line_class(e.kind))
                        .key(std::to_string(events.size() - i))
                        .label(e.time + " " + e.message)
                        .child(ui::h("span").cls("ev-time").text(e.time))
                        .child(std::move(message)));
  }
  auto card = ui::h("div").cls("card events").child(ui::h("h3").text(props().title));
  if (events.empty()) card.child(ui::h("p").cls("muted").text("Nothing yet."));
  return std::move(card).child(ui::h("ul").children(std::move(lines)));
}

}  // namespace velmora::components
