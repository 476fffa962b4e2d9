// A bare 1420×940 web view with the app's window and policy (hardware acceleration never),
// updated ten times a second, to set the app's own cost beside what WebKit charges for the
// least a frame can do:
//   calls  the script call alone, changing nothing (an empty batch)
//   fixed  one text change per update in a fixed-size, absolutely placed box
//   flow   one text change per update inside a block in normal flow
//   corners  two such fixed boxes changing, at opposite corners of the view (whether the
//            cost follows the changed pixels or the rectangle that holds every change)
// Usage: velmora_webkit_baseline calls|fixed|flow|corners [seconds]   (0 or none: until killed)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ui/component.hpp"
#include "ui/window.hpp"

namespace ui = velmora::ui;

namespace {

enum class Mode { Calls, Fixed, Flow, Corners };

struct BoxProps {
  Mode mode = Mode::Calls;
  ui::Signal<int> tick;
  friend bool operator==(const BoxProps&, const BoxProps&) = default;
};

// The one changing text; its digits keep the same width.
class Box : public ui::Component<BoxProps> {
 public:
  ui::Node render() override {
    int n = props().tick.get();
    std::string text = fmt::format("{:.4f}", 100.0 + (n % 10000) * 0.0001);
    if (props().mode == Mode::Fixed) return ui::h("div").cls("box").child(ui::h("span").text(text));
    if (props().mode == Mode::Corners)
      return ui::h("div")
          .child(ui::h("div").cls("box").child(ui::h("span").text(text)))
          .child(ui::h("div").cls("box far").child(ui::h("span").text(text)));
    return ui::h("div").cls("flow").child(ui::h("p").text("Last price")).child(ui::h("p").text(text));
  }
};

// Placed like a value in a card: fixed size and out of flow, or a plain block.
constexpr std::string_view kHead =
    "<style>body{margin:0;font:13px sans-serif;font-variant-numeric:tabular-nums}"
    ".box{position:absolute;left:40px;top:40px;width:160px;height:20px;overflow:hidden}"
    ".box.far{left:auto;top:auto;right:40px;bottom:40px}"
    ".flow{margin:40px}</style>";

struct State {
  Mode mode;
  ui::Window* window;
  ui::Signal<int> tick;
  gint64 end_us;  // 0: never
};

gboolean on_tick(gpointer p) {
  auto* s = static_cast<State*>(p);
  if (s->end_us != 0 && g_get_monotonic_time() >= s->end_us) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (!s->window->ready()) return G_SOURCE_CONTINUE;
  if (s->mode == Mode::Calls) {
    static constexpr std::string_view script = "velmora.apply([])";
    webkit_web_view_evaluate_javascript(s->window->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  } else {
    s->tick.set(s->tick.peek() + 1);
  }
  return G_SOURCE_CONTINUE;
}

int usage() {
  std::fputs("usage: velmora_webkit_baseline calls|fixed|flow|corners [seconds]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  std::string_view m = argv[1];
  Mode mode;
  if (m == "calls")
    mode = Mode::Calls;
  else if (m == "fixed")
    mode = Mode::Fixed;
  else if (m == "flow")
    mode = Mode::Flow;
  else if (m == "corners")
    mode = Mode::Corners;
  else
    return usage();
  int seconds = 0;
  if (argc == 3) {
    std::string_view a = argv[2];
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), seconds);
    if (ec != std::errc() || p != a.data() + a.size() || seconds < 0) return usage();
  }

  std::string why;
  if (!ui::init_display(why)) {
    std::fprintf(stderr, "velmora_webkit_baseline: %s\n", why.c_str());
    return 1;
  }
  ui::WindowConfig config;
  config.title = "WebKit baseline";
  config.width = 1420;
  config.height = 940;
  config.head = std::string(kHead);

  State state{mode, nullptr, ui::Signal<int>(0), seconds > 0 ? g_get_monotonic_time() + seconds * G_USEC_PER_SEC : 0};
  ui::Node top = mode == Mode::Calls ? ui::h("div").cls("flow").text("idle")
                                     : ui::component<Box>(BoxProps{mode, state.tick});
  ui::Window window(std::move(config), ui::Contexts{}, std::move(top));
  state.window = &window;
  g_timeout_add(100, on_tick, &state);
  window.run();
  return 0;
}
