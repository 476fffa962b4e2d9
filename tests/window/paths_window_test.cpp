// Paths and file notes in the real window when the configuration folder's path is long and
// holds no break opportunity (a home folder of 104 characters, no hyphen): an invalid
// watchlist.json, a trade.toml and a daily.json that cannot be used, and that path pasted
// into the Add field. At 640 and 760 CSS px and text scales 1 and 1.5, each note, the
// sidebar's status, the trade card's settings line and its wallet path wrap inside their
// card or the sidebar, and no page is wider than the window, in the market view and in the
// listings view (whose notes name the scanner's addresses, there with the home folder's
// name in their path).
//
// The scale is the process's: the test main sets GDK_DPI_SCALE from the test's name.

#include <gtk/gtk.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/temp_folder.hpp"
#include "window/app_rig.hpp"
#include "window/boxes.hpp"
#include "window/display.hpp"

// Named, so the unity build keeps these apart from the other window tests' helpers.
namespace paths_window {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_test::inside;

constexpr std::size_t kConfigPathLength = 120;

// A home folder whose configuration folder (<home>/.config/velmora) has a path of
// kConfigPathLength characters and no hyphen, for the life of the object: HOME points at it.
class LongHome {
 public:
  LongHome() {
    // Not in the window tests' own temporary folder: its name has hyphens.
    char tmpl[] = "/tmp/velmoraXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::string home = root_.string() + "/";
    const std::string tail = "/.config/velmora";
    for (std::size_t i = 0; home.size() + tail.size() < kConfigPathLength; ++i)
      home += "firstnamelastnameofmountedhomes"[i % 31];
    home_ = home;
    config_ = home + tail;
    std::filesystem::create_directories(config_);
    setenv("HOME", home_.c_str(), 1);
  }
  ~LongHome() {
    setenv("HOME", velmora_test::Display::home().c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  LongHome(const LongHome&) = delete;
  LongHome& operator=(const LongHome&) = delete;

  [[nodiscard]] const std::filesystem::path& config() const { return config_; }
  // The home folder's own name.
  [[nodiscard]] std::string name() const { return home_.filename().string(); }

 private:
  std::filesystem::path root_, home_, config_;
};

// The texts that name a path or a file, each with its box and the content box (inside
// border and padding) of its card or of the sidebar; whether any card or the sidebar has
// content past its sides; the page's width against the window's.
constexpr const char* kMeasure = R"(
  const content = e => { const r = e.getBoundingClientRect(), s = getComputedStyle(e), px = k => parseFloat(s[k]);
    return [r.left + px('borderLeftWidth') + px('paddingLeft'), r.top + px('borderTopWidth') + px('paddingTop'),
            r.right - px('borderRightWidth') - px('paddingRight'), r.bottom - px('borderBottomWidth') - px('paddingBottom')]; };
  const texts = (sel, within) => Array.from(document.querySelectorAll(sel)).filter(e => e.textContent.length > 0)
      .map(e => Object.assign(text(e), { own: box(e), within: content(e.closest(within)) }));
  const de = document.documentElement, aside = document.querySelector('aside.watchlist');
  return {
    inner: window.innerWidth, scroll: de.scrollWidth,
    wide: Array.from(document.querySelectorAll('main.app .card, aside.watchlist'))
             .filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.className),
    trade: texts('.card.trade > p, .card.trade .wallet-row > span, .card.trade .trade-controls > span', '.card'),
    listings: texts('main.app .card > p, main.app .card .scan-bar > span', '.card'),
    sidebar: texts('aside.watchlist > p', 'aside.watchlist'),
    // Last: it moves what the boxes above are measured from.
    scroll_x: (window.scrollTo(100000, window.scrollY), window.scrollX),
  };
)";

json measure(velmora_test::AppRig& app) {
  const json m = json::parse(app.js(std::string("(function(){") + velmora_test::kBoxes + kMeasure + "})()"));
  app.js("window.scrollTo(0, window.scrollY), 0");
  return m;
}

// The checks of one view: no page wider than the window, nothing past a card's sides, and
// each text of `groups` inside its card (the sidebar scrolls: its texts between its sides).
void check_fit(const json& m, std::initializer_list<const char*> groups) {
  EXPECT_LE(m["scroll"].get<double>(), m["inner"].get<double>());
  EXPECT_EQ(m["scroll_x"], 0);
  EXPECT_TRUE(m["wide"].empty()) << m["wide"];
  for (const char* group : groups) {
    SCOPED_TRACE(group);
    for (const json& t : m[group]) {
      SCOPED_TRACE(t["content"].get<std::string>());
      json text = t["box"], own = t["own"], within = t["within"];
      if (std::string(group) == "sidebar") {
        for (json* b : {&text, &own}) {
          (*b)[1] = within[1];
          (*b)[3] = within[3];
        }
      }
      EXPECT_TRUE(inside(text, within)) << text << " in " << within;
      EXPECT_TRUE(inside(own, within)) << own << " in " << within;
    }
  }
}

// The texts of `group` that contain `part`.
std::size_t count_with(const json& m, const char* group, const std::string& part) {
  std::size_t n = 0;
  for (const json& t : m[group]) n += t["content"].get<std::string>().find(part) != std::string::npos;
  return n;
}

double text_scale() { return gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0; }

void notes_at(double scale) {
  if (std::abs(text_scale() - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}", scale * 100);

  LongHome home;
  const std::string folder = home.config().string();
  ASSERT_EQ(folder.size(), kConfigPathLength);
  ASSERT_EQ(folder.find('-'), std::string::npos);
  velmora_test::write_text(home.config() / "watchlist.json", "{\"symbols\": [");
  velmora_test::write_text(home.config() / "trade.toml", "max_trade_sol = \"lots\"\n");
  velmora_test::write_text(home.config() / "daily.json", "[");

  // The scanner's sources answer 404 to everything, under a path without a break opportunity.
  velmora_test::HttpServer sources;
  sources.on_any([](const velmora_test::HttpRequestSeen&) { return velmora_test::HttpReply(404, "{}"); });
  std::string endpoints;
  for (const char* k : {"binance_spot_rest", "binance_futures_rest", "binance_web_rest", "gate_rest", "mexc_rest",
                        "bybit_rest", "okx_rest"})
    endpoints += fmt::format("{} = \"{}/{}\"\n", k, sources.base_url(), home.name());
  velmora_test::AppRig app({}, endpoints);
  // The default list (SOL alone) in place of the invalid one: SOL's trade card with its notes.
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.card.trade > p.error').length >= 2", "true", 60s))
      << app.js("document.querySelector('main.app').textContent");
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('aside.watchlist > p.error'))"
                          ".some(p => p.textContent.startsWith(" + velmora_test::js_string(folder + "/watchlist.json") + "))",
                          "true", 60s))
      << app.js("document.querySelector('aside.watchlist').textContent");
  // The folder's path pasted into the Add field: the status names it.
  ASSERT_TRUE(app.type("aside form.add input", folder));
  ASSERT_TRUE(app.click("aside form.add button"));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('aside.watchlist > p.error'))"
                          ".some(p => p.textContent === " + velmora_test::js_string("\"" + folder + "\" is not a ticker symbol") + ")",
                          "true", 60s))
      << app.js("document.querySelector('aside.watchlist').textContent");

  for (const int width : {640, 760}) {
    SCOPED_TRACE(fmt::format("market view, {} CSS px at scale {}", width, scale));
    const int at = static_cast<int>(std::ceil(width * scale - 1e-6));
    ASSERT_TRUE(app.resize(at, 900, static_cast<int>(std::floor(at / scale + 1e-6))));
    const json m = measure(app);
    velmora_test::write_text(velmora_test::Display::output_dir() / fmt::format("paths-scale{}-{}.json", tag, width), m.dump());
    // What is measured names the folder: the settings line, the wallet's path, the notes of
    // trade.toml and daily.json, the watchlist's note and the status.
    EXPECT_EQ(count_with(m, "trade", "settings " + folder + "/trade.toml"), 1u) << m["trade"];
    EXPECT_EQ(count_with(m, "trade", "No hot wallet at " + folder + "/hot-wallet.json"), 1u) << m["trade"];
    EXPECT_EQ(count_with(m, "trade", folder + "/trade.toml is invalid"), 1u) << m["trade"];
    EXPECT_EQ(count_with(m, "trade", folder + "/daily.json"), 1u) << m["trade"];
    EXPECT_EQ(count_with(m, "sidebar", folder + "/watchlist.json"), 1u) << m["sidebar"];
    EXPECT_EQ(count_with(m, "sidebar", "\"" + folder + "\""), 1u) << m["sidebar"];
    check_fit(m, {"trade", "sidebar"});
    app.js("document.querySelector('.card.trade').scrollIntoView(), 0");
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("paths-scale{}-{}-trade", tag, width))));
    app.js("document.querySelector('.card.trade > p:last-of-type').scrollIntoView({block: 'end'}), 0");
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("paths-scale{}-{}-trade-notes", tag, width))));
    app.js("window.scrollTo(0, 0), 0");
  }

  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js("document.querySelector('main.app header.top h1')?.textContent ?? null",
                          velmora_test::quoted("New listings"), 60s));
  // The first scan's notes: its sources are not there, and each says so with its address.
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('main.app .card > p.error').length > 0", "true", 120s))
      << app.js("document.querySelector('main.app').textContent");
  for (const int width : {640, 760}) {
    SCOPED_TRACE(fmt::format("listings view, {} CSS px at scale {}", width, scale));
    const int at = static_cast<int>(std::ceil(width * scale - 1e-6));
    ASSERT_TRUE(app.resize(at, 900, static_cast<int>(std::floor(at / scale + 1e-6))));
    const json m = measure(app);
    EXPECT_GE(count_with(m, "listings", "/" + home.name() + "/"), 7u) << m["listings"];
    EXPECT_EQ(count_with(m, "sidebar", folder + "/watchlist.json"), 1u) << m["sidebar"];
    check_fit(m, {"listings", "sidebar"});
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("paths-scale{}-{}-listings", tag, width))));
  }
}

TEST(PathsWindow, NotesAndPathsInsideTheirCardsAtTextScale100) { notes_at(1.0); }
TEST(PathsWindow, NotesAndPathsInsideTheirCardsAtTextScale150) { notes_at(1.5); }

}  // namespace
}  // namespace paths_window
