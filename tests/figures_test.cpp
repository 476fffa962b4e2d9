// Texts with figures: each number stays with its unit and its percent in one span, the
// words around it stay plain text, and the text as a whole is unchanged.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/figures.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::figure_runs;
using velmora::components::Percent;

// The runs as "plain" and "[figure]".
std::vector<std::string> runs(std::string_view text, Percent percent = Percent::Together) {
  std::vector<std::string> out;
  std::string whole;
  for (const auto& r : figure_runs(text, percent)) {
    out.push_back(r.figure ? "[" + std::string(r.text) + "]" : std::string(r.text));
    whole += r.text;
  }
  EXPECT_EQ(whole, text);
  return out;
}

using Runs = std::vector<std::string>;

TEST(Figures, NumbersStayWithTheirUnitsAndPercents) {
  struct Case {
    const char* text;
    Runs runs;
  };
  const Case cases[] = {
      {"TINY: Gate does not list the coin; checking every 60 s", {"TINY: Gate does not list the coin; checking every ", "[60 s]"}},
      {"Buy Gate / sell OKX: +21.37 bps (+0.2137 %) gross, -1.37 bps (-0.0137 %) net",
       {"Buy Gate / sell OKX: ", "[+21.37 bps (+0.2137 %)]", " gross, ", "[-1.37 bps (-0.0137 %)]", " net"}},
      {"Executable quote for $100 of USDT, refreshed every 2.4 s", {"Executable quote for $100 of USDT, refreshed every ", "[2.4 s]"}},
      {"In bps of the mid price: 1 bp = 0.01 %, about $0.012 per SOL at $120.",
       {"In bps of the mid price: ", "[1 bp]", " = ", "[0.01 %]", ", about $0.012 per SOL at $120."}},
      {"lag \u22124 ms, 12 min, 3 h", {"lag ", "[\u22124 ms]", ", ", "[12 min]", ", ", "[3 h]"}},
      {"pumped +150 %", {"pumped ", "[+150 %]"}},
      {"10 bps (0.10 %)", {"[10 bps (0.10 %)]"}},
      // No unit after the number: nothing to hold together.
      {"OKX is late: no quote for 5.2s", {"OKX is late: no quote for 5.2s"}},
      {"5 exchanges + Jupiter, 10 days, 12 matched moves", {"5 exchanges + Jupiter, 10 days, 12 matched moves"}},
      {"buying opens 2026-05-01 14:00", {"buying opens 2026-05-01 14:00"}},
      {"v0.1.3 s, x2 s", {"v0.1.3 s, x2 s"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runs(c.text), c.runs);
  }
}

// In a table's chip a spread's percent may go under it, as the Spread column shows them;
// each of the two stays whole.
TEST(Figures, APercentApartIsAFigureOfItsOwn) {
  EXPECT_EQ(runs("tight spread 10.0 bps (0.100 %)", Percent::Apart),
            (Runs{"tight spread ", "[10.0 bps]", " ", "[(0.100 %)]"}));
  EXPECT_EQ(runs("vol $1.5M", Percent::Apart), (Runs{"vol $1.5M"}));
  EXPECT_EQ(runs("pumped +150 %", Percent::Apart), (Runs{"pumped ", "[+150 %]"}));
}

TEST(Figures, EachFigureIsASpanOfItsOwn) {
  auto p = velmora::ui::h("p");
  velmora::components::add_figures(p, "checking every 60 s");
  velmora::ui::testing::TestRoot t;
  t.mount(std::move(p));
  EXPECT_EQ(t.dom().text(), "checking every 60 s");
  EXPECT_EQ(t.dom().html(), "<p>checking every <span class=\"fig\">60 s</span></p>");
}

}  // namespace
