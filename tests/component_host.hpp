#pragma once
// Helpers of the component tests: a top component whose child's properties a test
// replaces between frames, and a short outline of an element's children.

#include <string>
#include <vector>

#include "ui/component.hpp"
#include "ui/testing.hpp"

namespace velmora_test {

// What a figure without a value shows.
inline constexpr const char* kDash = "\u2013";

template <typename C>
struct HostProps {
  velmora::ui::Signal<typename C::Props> shown;
  friend bool operator==(const HostProps&, const HostProps&) = default;
};

// Renders one `C` with the properties its signal holds.
template <typename C>
class Host : public velmora::ui::Component<HostProps<C>> {
 public:
  velmora::ui::Node render() override { return velmora::ui::component<C>(this->props().shown.get()); }
};

// Each element child as "tag.class list: text", e.g. "p.muted small: Nothing yet.".
inline std::vector<std::string> outline(const velmora::ui::Dom& d) {
  std::vector<std::string> out;
  for (const auto& c : d.element_children()) {
    std::string line = c.tag();
    if (!c.classes().empty()) line += "." + c.classes();
    line += ": " + c.text();
    out.push_back(std::move(line));
  }
  return out;
}

// The texts of every element matching `selector` below `d`.
inline std::vector<std::string> texts(const velmora::ui::Dom& d, std::string_view selector) {
  std::vector<std::string> out;
  for (const auto& c : d.find_all(selector)) out.push_back(c.text());
  return out;
}

}  // namespace velmora_test
