// The market view's layout as the window is resized: the venue cards flow into as many
// equal columns of at least 300px as fit, a partial last row keeps the columns of the
// rows above, the routes and lag cards share their row 3 : 2 where 2 parts hold the lag
// card's content and lie one above the other where they do not, the page is never wider
// than a window of 640 px or more (the window does not shrink below that), and the sidebar
// stays in place while the main column scrolls, but never covers it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "window/app_rig.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLayout = R"((function () {
  const box = s => { const r = document.querySelector(s).getBoundingClientRect(); return [r.left, r.top, r.width]; };
  const cards = Array.from(document.querySelectorAll('.venues > .venue')).map(c => {
    const r = c.getBoundingClientRect(); return [r.left, r.top, r.width];
  });
  const lag = document.querySelector('.middle > .lag');
  return { venues: box('.venues'), cards, middle: box('.middle'), routes: box('.middle > .routes'), lag: box('.middle > .lag'),
           lag_overflow: lag.scrollWidth - lag.clientWidth,
           aside: box('aside.watchlist'), app: box('main.app'), scrolled: window.scrollY, scrolled_x: window.scrollX };
})())";

nlohmann::json layout(velmora_test::AppRig& app) { return nlohmann::json::parse(app.js(kLayout)); }

// Scrolls and measures in one script, so no batch of the streaming market lands between the
// two: content that grows or shrinks meanwhile would move the scroll position.
nlohmann::json scrolled_layout(velmora_test::AppRig& app, const std::string& scroll) {
  return nlohmann::json::parse(app.js("(function(){" + scroll + ";return " + kLayout + ";})()"));
}

TEST(LayoutWindow, CardsKeepTheGridsColumnsAtEveryWidth) {
  velmora_test::AppRig app({.quotes_per_second = 100});
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.venues > .venue').length", "6"));
  // The lag rows (four columns, two of them 64px) are what makes the lag card wide.
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.lag .lag-row').length > 1", "true", 60s));

  struct Case {
    int width, height;
    std::size_t columns;  // six cards: full rows at 2 and 3 columns, a partial last row at 4 and 5
    bool stacked;         // routes above lag
  };
  for (const Case c : {Case{1420, 940, 3, false}, Case{1600, 940, 4, false}, Case{1900, 940, 5, false},
                       Case{900, 600, 2, true}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    ASSERT_TRUE(app.resize(c.width, c.height));
    const auto l = layout(app);
    const double room = l["venues"][2];
    const double column = (room - 16.0 * static_cast<double>(c.columns - 1)) / static_cast<double>(c.columns);
    ASSERT_GE(column, 300.0);
    const auto& cards = l["cards"];
    ASSERT_EQ(cards.size(), 6u);
    for (std::size_t i = 0; i < cards.size(); ++i) {
      SCOPED_TRACE(fmt::format("card {}", i));
      EXPECT_NEAR(cards[i][2].get<double>(), column, 0.1);
      // Each card sits in its column, the last row's too, and a row starts below the one before.
      EXPECT_NEAR(cards[i][0].get<double>(), cards[i % c.columns][0].get<double>(), 0.1);
      if (i >= c.columns) EXPECT_GT(cards[i][1].get<double>(), cards[i - c.columns][1].get<double>());
      else EXPECT_NEAR(cards[i][1].get<double>(), cards[0][1].get<double>(), 0.1);
    }
    const double routes = l["routes"][2], lag = l["lag"][2];
    if (c.stacked) {
      EXPECT_NEAR(routes, l["middle"][2].get<double>(), 0.1);
      EXPECT_NEAR(lag, l["middle"][2].get<double>(), 0.1);
      EXPECT_NEAR(l["lag"][0].get<double>(), l["routes"][0].get<double>(), 0.1);
      EXPECT_GT(l["lag"][1].get<double>(), l["routes"][1].get<double>());
    } else {
      EXPECT_NEAR(routes / (routes + lag), 0.6, 0.001);
      EXPECT_NEAR(routes + 16.0 + lag, l["middle"][2].get<double>(), 0.1);
      EXPECT_NEAR(l["lag"][0].get<double>() - (l["routes"][0].get<double>() + routes), 16.0, 0.1);
      EXPECT_NEAR(l["lag"][1].get<double>(), l["routes"][1].get<double>(), 0.1);
    }
    EXPECT_LE(l["lag_overflow"].get<int>(), 0);
    EXPECT_DOUBLE_EQ(l["aside"][0].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(l["aside"][2].get<double>(), 240.0);
    EXPECT_DOUBLE_EQ(l["app"][0].get<double>(), 240.0);
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("layout-{}x{}", c.width, c.height))));
  }

  // The main column scrolls; the sidebar stays where it is. Half way down, not to the end: the
  // streaming event log changes the page's height, and a page that grows shorter pulls a
  // position at its end back with it.
  const auto l = scrolled_layout(app, "window.scrollTo(0, (document.scrollingElement.scrollHeight - window.innerHeight) / 2)");
  EXPECT_GT(l["scrolled"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(l["aside"][1].get<double>(), 0.0);
  EXPECT_LT(l["app"][1].get<double>(), 0.0);
  app.screenshot("layout-900x600-scrolled");
}

// From 640 px up the page fits the window: no sideways scroll at any scroll position, the
// sidebar at the left edge beside the main column. The window does not shrink below that;
// forced narrower all the same (as a window manager that ignores the minimum would), the
// page scrolls sideways with the sidebar rather than under it.
TEST(LayoutWindow, NarrowWindowsFitUnlessForcedBelowTheirMinimum) {
  velmora_test::AppRig app({.quotes_per_second = 100});
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.venues > .venue').length", "6"));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.lag .lag-row').length > 1", "true", 60s));
  for (const int width : {640, 700, 760, 820}) {
    SCOPED_TRACE(fmt::format("{} px", width));
    ASSERT_TRUE(app.resize(width, 600));
    EXPECT_EQ(app.js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
    ASSERT_EQ(app.js("window.scrollTo(100000, 300), window.scrollX"), "0");
    app.pump(300ms);
    const auto l = layout(app);
    EXPECT_DOUBLE_EQ(l["aside"][0].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(l["aside"][1].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(l["app"][0].get<double>(), 240.0);
    EXPECT_GT(l["scrolled"].get<double>(), 0.0);
    EXPECT_LE(l["lag_overflow"].get<int>(), 0);
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("layout-{}x600-scrolled", width))));
    app.js("window.scrollTo(0, 0), 0");
  }

  // The window keeps its least width.
  EXPECT_EQ(app.resize_settled(500, 400), "640");

  gtk_widget_set_size_request(GTK_WIDGET(app.window().view()), -1, -1);
  ASSERT_TRUE(app.resize(500, 600));
  ASSERT_EQ(app.js("document.documentElement.scrollWidth > window.innerWidth"), "true");

  const auto l = scrolled_layout(app, "window.scrollTo(100000, 300)");
  ASSERT_GT(l["scrolled_x"].get<double>(), 0.0);
  const double aside_right = l["aside"][0].get<double>() + l["aside"][2].get<double>();
  EXPECT_LE(aside_right, l["app"][0].get<double>() + 0.1);
  EXPECT_LE(aside_right, l["venues"][0].get<double>() + 0.1);
  // Scrolled down, the sidebar still starts at the top of the window.
  EXPECT_GT(l["scrolled"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(l["aside"][1].get<double>(), 0.0);
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("layout-500x600-scrolled")));
}

}  // namespace
