#pragma once
// Texts that carry figures ("checking every 60 s", "+3.10 bps (+0.0310 %) net"): a line may
// wrap between words but never between a number and its unit or its percent, so each such
// figure goes into a span of its own that the stylesheet keeps on one line.

#include <string_view>
#include <vector>

#include "ui/node.hpp"

namespace velmora::components {

// How a figure's percent in brackets goes with it: on the same line, or as a figure of its
// own that may go to the next line (as a table's cell shows a spread and, under it, its percent).
enum class Percent { Together, Apart };

// The text cut into runs, in order; `figure` marks a number held together with its unit
// and/or its percent in brackets. Plain runs and bare numbers are not figures.
struct TextRun {
  std::string_view text;
  bool figure = false;
};
std::vector<TextRun> figure_runs(std::string_view text, Percent percent = Percent::Together);

// Appends `text` to `parent`: plain runs as text, each figure as a `span` of class "fig".
void add_figures(ui::Node& parent, std::string_view text, Percent percent = Percent::Together);

}  // namespace velmora::components
