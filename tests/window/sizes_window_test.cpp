// The market view at the sizes and text scales a desktop gives the window: tiled halves of
// laptop screens from 640 CSS px up to full HD, and a text scale of 1.25 or 1.5, by which
// WebKit zooms the whole page. At every pair whose width in CSS px (window width / scale)
// is 640 or more, with twelve-character prices and the widest figures of a skewed, late and
// clock-shifted market, the page shows the layout of that CSS width: never wider than the
// window, the venue cards in as many columns of 300 px or more as fit, each bid and ask
// whole in its own half, and no figure (card, route, lag, event line) over two lines.
//
// The scale is the process's: GDK_DPI_SCALE must be set before GTK starts, so the test main
// sets it from the name of the test it runs ("...AtTextScale125" and "...AtTextScale150");
// ctest runs each test in a process of its own.

#include <gtk/gtk.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model.hpp"
#include "support/http_server.hpp"
#include "support/temp_folder.hpp"
#include "window/app_rig.hpp"
#include "window/boxes.hpp"
#include "window/display.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_test::columns_for;
using velmora_test::inside;
using velmora_test::width_of;

// Every box and text the checks read (kBoxes' helpers).
constexpr const char* kMeasure = R"(
  // Each text of `sel` with the box of its closest `within`.
  const texts = (sel, within) => Array.from(document.querySelectorAll(sel))
      .filter(e => e.textContent.length > 0)
      .map(e => Object.assign(text(e), { within: box(e.closest(within)) }));
  const venues = document.querySelector('.venues');
  const lag = document.querySelector('.middle > .lag'), routes = document.querySelector('.middle > .routes');
  const de = document.documentElement;
  return {
    inner: window.innerWidth, exact: window.visualViewport.width, client: de.clientWidth, scroll: de.scrollWidth,
    venues: box(venues),
    cards: Array.from(venues.querySelectorAll(':scope > .venue')).map(c => ({
      box: box(c),
      prices: Array.from(c.querySelectorAll('.book .side')).map(s => Object.assign(text(s.querySelector('.px')), { side: box(s) })) })),
    middle: box(document.querySelector('.middle')), routes: box(routes), lag: box(lag),
    overflow: [routes.scrollWidth - routes.clientWidth, lag.scrollWidth - lag.clientWidth],
    tracks: Array.from(lag.querySelectorAll('.lag-track')).map(t => t.getBoundingClientRect().width),
    figures: {
      'card figures': texts('.venue .stats dd', '.venue'),
      'card notes': texts('.venue .note .fig', '.venue'),
      'route names and figures': texts('.routes .route > span', '.routes'),
      'lag headline figures': texts('.lag .lag-headline strong', '.lag'),
      'lag row figures': texts('.lag .lag-row:not(.lag-legend) > .num', '.lag'),
      'per-pair cells': texts('.lag .pairs td', '.lag'),
      'event figures': texts('.events li .fig', '.events'),
      'market header': texts('header.top h1', 'main.app'),
    },
    events: texts('.events li', '.events'),
  };
)";

// The trade card's mode badge: its text, its lines (its height less padding and borders, in
// line heights; layout rounds a box to whole pixels), its box, the heading's and the card's.
constexpr const char* kTradeBadge = R"(
  const b = document.querySelector('.card.trade .trade-head .badge'), st = getComputedStyle(b);
  const px = k => parseFloat(st[k]);
  const height = b.getBoundingClientRect().height - px('paddingTop') - px('paddingBottom') - px('borderTopWidth') - px('borderBottomWidth');
  return { content: b.textContent, lines: Math.round(height / px('lineHeight')), box: box(b),
           heading: box(document.querySelector('.card.trade .trade-head h3')), card: box(b.closest('.card')) };
)";

bool inside_x(const json& inner, const json& outer, double slack = 0.5) {
  return inner[0].get<double>() >= outer[0].get<double>() - slack && inner[2].get<double>() <= outer[2].get<double>() + slack;
}

// The desktop's text scale as GTK took it at start-up: the font resolution over 96 dpi.
double text_scale() { return gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0; }

// Resizes the window and waits until the page has the CSS width that the scale gives it.
bool resize(velmora_test::AppRig& app, int width, int height, double scale) {
  return app.resize(width, height, static_cast<int>(std::floor(width / scale + 1e-6)));
}

// The Gate listing endpoint, answering that Gate does not list any coin: the market's event
// log then says how often it checks ("checking every 60 s").
struct NoGate {
  velmora_test::HttpServer server;
  NoGate() {
    server.on_any([](const velmora_test::HttpRequestSeen&) {
      return velmora_test::HttpReply::json(R"({"label":"INVALID_CURRENCY","message":"no such coin"})", 400);
    });
  }
  [[nodiscard]] std::string endpoints() const { return fmt::format("gate_listing = \"{}/api/v4\"\n", server.base_url()); }
};

void market_view_at(double scale) {
  if (std::abs(text_scale() - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}", scale * 100);

  velmora_test::start_with_watchlist({"TINY", "SOL"});
  NoGate gate;
  // TINY is quoted at 0.00002345 ("0.0000234500"); MEXC 1200 bps above the others (edges and a
  // deviation above 1000 bps), Gate 300 ms late (three-digit pair lags), OKX's clock 12.5 s
  // behind (a five-digit network figure).
  velmora_test::AppRig app({.quotes_per_second = 400,
                            .base_prices = {{"TINY", 0.00002345}},
                            .extra_delay_ms = {0, 0, 0, 300, 0},
                            .clock_offset_ms = {0, 0, 0, 0, -12500},
                            .skew_bps = {0, 0, 1200, 0, 0}},
                           gate.endpoints());
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", R"("TINY")"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.venue .px.bid').textContent", R"("0.0000234500")", 60s));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.routes .route .num.pos'))"
                          ".some(e => /^\\+1\\d{3}\\.\\d\\d bps/.test(e.textContent))", "true", 60s));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.lag-row:not(.lag-legend) .num.muted'))"
                          ".some(e => /^\\d{5} ms$/.test(e.textContent))", "true", 90s));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.lag-row:not(.lag-legend)').length >= 3", "true", 60s));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.events li')).some(e => e.textContent.endsWith('checking every 60 s'))",
                          "true", 60s));
  ASSERT_EQ(app.js("document.querySelector('.lag details.pairs').open = true"), "true");

  // The window keeps the page at least 640 CSS px wide, whatever the scale.
  EXPECT_EQ(app.resize_settled(400, 400), "640");

  for (const int width : {640, 760, 900, 1366, 1420, 1920}) {
    if (width / scale < 640.0 - 1e-6) continue;
    SCOPED_TRACE(fmt::format("{} px at scale {}", width, scale));
    ASSERT_TRUE(resize(app, width, 900, scale));
    const json m = json::parse(app.js(std::string("(function(){") + velmora_test::kBoxes + kMeasure + "})()"));
    velmora_test::write_text(velmora_test::Display::output_dir() / fmt::format("sizes-scale{}-{}.json", tag, width), m.dump());

    // The page is zoomed by the scale: its width in CSS px, and it is never wider than that.
    EXPECT_NEAR(m["exact"].get<double>(), width / scale, 0.5);
    EXPECT_LE(m["scroll"].get<double>(), m["client"].get<double>());
    EXPECT_EQ(app.js("window.scrollTo(100000, 100000), window.scrollX"), "0");
    app.js("window.scrollTo(0, 0), 0");

    // The cards in the grid's columns for the row's width.
    const double room = width_of(m["venues"]);
    const std::size_t columns = columns_for(room);
    const double column = (room - 16.0 * static_cast<double>(columns - 1)) / static_cast<double>(columns);
    const json& cards = m["cards"];
    ASSERT_EQ(cards.size(), 6u);
    for (std::size_t c = 0; c < cards.size(); ++c) {
      SCOPED_TRACE(fmt::format("card {} of {} columns", c, columns));
      const json& card = cards[c];
      EXPECT_NEAR(width_of(card["box"]), column, 0.1);
      EXPECT_NEAR(card["box"][0].get<double>(), cards[c % columns]["box"][0].get<double>(), 0.1);
      if (c >= columns) {
        EXPECT_GT(card["box"][1].get<double>(), cards[c - columns]["box"][1].get<double>());
      } else {
        EXPECT_NEAR(card["box"][1].get<double>(), cards[0]["box"][1].get<double>(), 0.1);
      }
      EXPECT_TRUE(inside(card["box"], m["venues"]));
      ASSERT_EQ(card["prices"].size(), 2u);
      // Each price whole, on one line, inside its own half; the halves apart.
      for (const json& p : card["prices"]) {
        SCOPED_TRACE(p["content"].get<std::string>());
        if (c < 5) {  // Jupiter does not list it
          EXPECT_EQ(p["content"].get<std::string>().size(), 12u);
        }
        EXPECT_EQ(p["lines"], 1);
        EXPECT_TRUE(inside(p["box"], p["side"])) << p["box"] << " in " << p["side"];
      }
      EXPECT_LE(card["prices"][0]["side"][2].get<double>(), card["prices"][1]["side"][0].get<double>());
    }

    // Routes and lag side by side, 3 : 2, where the lag card's share holds its widest rows
    // (360 px), else one above the other, each the whole width; never wider than their content
    // allows.
    const json& routes = m["routes"];
    const json& lag = m["lag"];
    const bool side_by_side = (width_of(m["middle"]) - 16.0) * 0.4 >= 360.0 - 0.01;
    EXPECT_EQ(lag[1].get<double>() < routes[3].get<double>(), side_by_side);
    if (side_by_side) {
      EXPECT_NEAR(lag[1].get<double>(), routes[1].get<double>(), 0.1);
      EXPECT_NEAR(lag[0].get<double>() - routes[2].get<double>(), 16.0, 0.1);
      EXPECT_NEAR(width_of(routes) / (width_of(routes) + width_of(lag)), 0.6, 0.001);
    } else {
      EXPECT_NEAR(width_of(routes), width_of(m["middle"]), 0.1);
      EXPECT_NEAR(width_of(lag), width_of(m["middle"]), 0.1);
      EXPECT_NEAR(lag[1].get<double>() - routes[3].get<double>(), 16.0, 0.1);
    }
    EXPECT_TRUE(inside(routes, m["middle"]));
    EXPECT_TRUE(inside(lag, m["middle"]));
    // (Whole pixels, rounded from fractional boxes under a zoom.)
    EXPECT_LE(m["overflow"][0].get<double>(), 1.0);
    EXPECT_LE(m["overflow"][1].get<double>(), 1.0);
    for (const json& t : m["tracks"]) EXPECT_GE(t.get<double>(), 85.5);

    // Every figure whole: on one line, inside its card (the event list scrolls: its lines
    // only between the card's sides).
    for (const auto& [what, texts] : m["figures"].items()) {
      SCOPED_TRACE(what);
      EXPECT_FALSE(texts.empty());
      for (const json& t : texts) {
        SCOPED_TRACE(t["content"].get<std::string>());
        EXPECT_EQ(t["lines"], 1);
        EXPECT_TRUE(what == "event figures" ? inside_x(t["box"], t["within"]) : inside(t["box"], t["within"]))
            << t["box"] << " in " << t["within"];
      }
    }
    // Event lines may wrap between words, between the sides of their card.
    for (const json& t : m["events"]) {
      SCOPED_TRACE(t["content"].get<std::string>());
      EXPECT_TRUE(inside_x(t["box"], t["within"])) << t["box"] << " in " << t["within"];
    }

    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("sizes-scale{}-{}", tag, width))));
    for (const char* part : {"middle", "events"}) {
      app.js(fmt::format("document.querySelector('.{}').scrollIntoView(), 0", part));
      EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("sizes-scale{}-{}-{}", tag, width, part))));
    }
    app.js("window.scrollTo(0, 0), 0");
  }

  // SOL's trade panel at the narrowest width: the page still holds.
  ASSERT_TRUE(resize(app, static_cast<int>(std::ceil(640 * scale - 1e-6)), 900, scale));
  ASSERT_EQ(app.js("Array.from(document.querySelectorAll('aside .item')).find(e => e.querySelector('strong').textContent === 'SOL').click(), 1"),
            "1");
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.trade')", "true", 60s));
  app.pump(300ms);
  EXPECT_EQ(app.js("document.documentElement.scrollWidth <= document.documentElement.clientWidth"), "true");
  app.js("document.querySelector('.card.trade').scrollIntoView(), 0");
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("sizes-scale{}-sol-trade", tag))));

  // Its mode badge on one line at every width, beside the heading and inside the card.
  for (const int width : {640, 760, 900, 1366, 1420, 1920}) {
    const int at = width == 640 ? static_cast<int>(std::ceil(640 * scale - 1e-6)) : width;
    if (at / scale < 640.0 - 1e-6) continue;
    SCOPED_TRACE(fmt::format("trade badge, {} px at scale {}", at, scale));
    ASSERT_TRUE(resize(app, at, 900, scale));
    const json b = json::parse(app.js(std::string("(function(){") + velmora_test::kBoxes + kTradeBadge + "})()"));
    EXPECT_EQ(b["content"], "DRY RUN");
    EXPECT_EQ(b["lines"], 1) << b.dump();
    EXPECT_TRUE(inside(b["box"], b["card"])) << b.dump();
    EXPECT_LE(b["heading"][2].get<double>(), b["box"][0].get<double>() + 0.5) << b.dump();
    if (width == 640) {
      app.js("document.querySelector('.card.trade').scrollIntoView(), 0");
      EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("sizes-scale{}-trade-badge-640", tag))));
    }
  }
}

TEST(SizesWindow, MarketViewAtTextScale100) { market_view_at(1.0); }
TEST(SizesWindow, MarketViewAtTextScale125) { market_view_at(1.25); }
TEST(SizesWindow, MarketViewAtTextScale150) { market_view_at(1.5); }

}  // namespace
