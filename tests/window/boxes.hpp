#pragma once
// Layout boxes read from the page, for the window tests that check where texts and cards lie.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace velmora_test {

// Page script helpers: boxes as [left, top, right, bottom]; a text's box is a Range over its
// contents, so it is where the glyphs are, also where they leave their element, and its
// lines are the Range's line boxes.
inline constexpr const char* kBoxes = R"(
  const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const text = e => { const g = document.createRange(); g.selectNodeContents(e);
                      return { box: box(g), lines: g.getClientRects().length, content: e.textContent }; };
)";

// Whether box `inner` lies within `outer`, give or take `slack` px.
inline bool inside(const nlohmann::json& inner, const nlohmann::json& outer, double slack = 0.5) {
  return inner[0].get<double>() >= outer[0].get<double>() - slack && inner[1].get<double>() >= outer[1].get<double>() - slack &&
         inner[2].get<double>() <= outer[2].get<double>() + slack && inner[3].get<double>() <= outer[3].get<double>() + slack;
}

inline double width_of(const nlohmann::json& b) { return b[2].get<double>() - b[0].get<double>(); }

// The columns of the grid the venue cards take in a row `room` px wide: as many of at least
// 300px as fit, 16px apart.
inline std::size_t columns_for(double room) {
  std::size_t n = 1;
  while (n < 6 && (room - 16.0 * static_cast<double>(n)) / static_cast<double>(n + 1) >= 300.0) ++n;
  return n;
}

}  // namespace velmora_test
