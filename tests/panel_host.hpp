#pragma once
// Properties held by the test, a recording desktop and a compact outline of an element.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/component.hpp"
#include "ui/testing.hpp"
#include "ui/window.hpp"

#include "component_host.hpp"

namespace velmora_test {

// The properties of the shown component; set() re-renders it at the next frame.
template <typename C>
std::shared_ptr<velmora::ui::Signal<typename C::Props>> make_props(typename C::Props initial) {
  return std::make_shared<velmora::ui::Signal<typename C::Props>>(std::move(initial));
}

template <typename C>
velmora::ui::Node host(const std::shared_ptr<velmora::ui::Signal<typename C::Props>>& props) {
  return velmora::ui::component<Host<C>>(HostProps<C>{*props});
}

// A desktop that records what it was asked and answers `ok`.
struct FakeDesktop : velmora::ui::Desktop {
  bool ok = true;
  std::vector<std::string> clipboard;
  std::vector<std::string> opened;
  bool set_clipboard(std::string_view text) override {
    clipboard.emplace_back(text);
    return ok;
  }
  bool open_uri(std::string_view uri) override {
    opened.emplace_back(uri);
    return ok;
  }
};

// "tag.class.class:text" of each element child, for comparing a row or a line at once.
inline std::vector<std::string> compact_outline(const velmora::ui::Dom& d) {
  std::vector<std::string> out;
  for (const auto& c : d.element_children()) {
    std::string s = c.tag();
    std::string cls = c.classes();
    for (char& ch : cls)
      if (ch == ' ') ch = '.';
    if (!cls.empty()) s += "." + cls;
    out.push_back(s + ":" + c.text());
  }
  return out;
}

}  // namespace velmora_test
