#include "components/figures.hpp"

#include <array>

namespace velmora::components {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::string_view kMinus = "\u2212";

// The end of a number that starts at `i` (an optional sign, digits, decimals), or `i`.
std::size_t number_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  else if (s.substr(j, kMinus.size()) == kMinus) j += kMinus.size();
  if (j >= s.size() || !digit(s[j])) return i;
  while (j < s.size() && digit(s[j])) ++j;
  while (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1])) {
    ++j;
    while (j < s.size() && digit(s[j])) ++j;
  }
  return j;
}

// The end of " unit" after a number ending at `i`, or `i`.
std::size_t unit_end(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 8> units = {"bps", "bp", "ms", "min", "s", "h", "d", "%"};
  if (i >= s.size() || s[i] != ' ') return i;
  for (std::string_view u : units) {
    if (s.substr(i + 1, u.size()) != u) continue;
    const std::size_t end = i + 1 + u.size();
    if (end < s.size() && letter(s[end])) continue;
    return end;
  }
  return i;
}

// The end of " (+0.0310 %)" after a figure ending at `i`, or `i`.
std::size_t percent_end(std::string_view s, std::size_t i) {
  if (s.substr(i, 2) != " (") return i;
  const std::size_t n = number_end(s, i + 2);
  if (n == i + 2) return i;
  if (s.substr(n, 3) != " %)") return i;
  return n + 3;
}

}  // namespace

std::vector<TextRun> figure_runs(std::string_view s, Percent percent) {
  std::vector<TextRun> out;
  std::size_t plain = 0, i = 0;
  while (i < s.size()) {
    // A number starts a word: nothing alphanumeric (or a decimal point) right before it.
    const bool starts = i == 0 || !(digit(s[i - 1]) || letter(s[i - 1]) || s[i - 1] == '.');
    const std::size_t n = starts ? number_end(s, i) : i;
    if (n == i) {
      ++i;
      continue;
    }
    const std::size_t u = unit_end(s, n);
    const std::size_t end = percent_end(s, u);
    if (end == n) {
      i = n;
      continue;
    }
    if (i > plain) out.push_back({s.substr(plain, i - plain), false});
    if (percent == Percent::Apart && end > u) {
      // The space between the two stays a plain run: the line may break there.
      if (u > i) out.push_back({s.substr(i, u - i), true});
      out.push_back({s.substr(u, 1), false});
      out.push_back({s.substr(u + 1, end - u - 1), true});
    } else {
      out.push_back({s.substr(i, end - i), true});
    }
    plain = i = end;
  }
  if (plain < s.size()) out.push_back({s.substr(plain), false});
  return out;
}

void add_figures(ui::Node& parent, std::string_view text, Percent percent) {
  for (const TextRun& r : figure_runs(text, percent)) {
    if (r.figure) parent.child(ui::h("span").cls("fig").text(r.text));
    else parent.text(r.text);
  }
}

}  // namespace velmora::components
