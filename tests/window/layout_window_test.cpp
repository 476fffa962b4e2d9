// The market view's layout as the window is resized: the venue cards flow into as many
// equal columns of at least 300px as fit, a partial last row keeps the columns of the
// rows above, the routes and lag cards share their row 3 : 2 (the lag card taking its
// content's width where 2 parts are too narrow, the routes card the rest), and the sidebar
// stays in place while the main column scrolls, but never covers it.

#include <gtk/gtk.h>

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
           aside: box('aside.watchlist'), app: box('main.app'), scrolled: window.scrollY };
})())";

nlohmann::json layout(velmora_test::AppRig& app) { return nlohmann::json::parse(app.js(kLayout)); }

TEST(LayoutWindow, CardsKeepTheGridsColumnsAtEveryWidth) {
  velmora_test::AppRig app({.quotes_per_second = 100});
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.venues > .venue').length", "6"));
  // The lag rows (four columns, two of them 64px) are what makes the lag card wide.
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.lag .lag-row').length > 1", "true", 60s));

  struct Case {
    int width, height;
    std::size_t columns;  // six cards: full rows at 2 and 3 columns, a partial last row at 4 and 5
  };
  for (const Case c : {Case{1420, 940, 3}, Case{1600, 940, 4}, Case{1900, 940, 5}, Case{900, 600, 2}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    gtk_window_resize(GTK_WINDOW(app.window().gtk_window()), c.width, c.height);
    ASSERT_TRUE(app.wait_js("window.innerWidth", std::to_string(c.width), 20s));
    app.pump(300ms);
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
    if (c.width >= 1420) EXPECT_NEAR(routes / (routes + lag), 0.6, 0.001);
    else EXPECT_LE(routes / (routes + lag), 0.6 + 0.001);
    EXPECT_NEAR(routes + 16.0 + lag, l["middle"][2].get<double>(), 0.1);
    EXPECT_NEAR(l["lag"][0].get<double>() - (l["routes"][0].get<double>() + routes), 16.0, 0.1);
    EXPECT_LE(l["lag_overflow"].get<int>(), 0);
    EXPECT_DOUBLE_EQ(l["aside"][0].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(l["aside"][2].get<double>(), 240.0);
    EXPECT_DOUBLE_EQ(l["app"][0].get<double>(), 240.0);
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("layout-{}x{}", c.width, c.height))));
  }

  // The main column scrolls; the sidebar stays where it is.
  ASSERT_EQ(app.js("window.scrollTo(0, 100000), window.scrollY > 0"), "true");
  app.pump(300ms);
  const auto l = layout(app);
  EXPECT_GT(l["scrolled"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(l["aside"][1].get<double>(), 0.0);
  EXPECT_LT(l["app"][1].get<double>(), 0.0);
  app.screenshot("layout-900x600-scrolled");
}

// Narrower than the sidebar and one card, the page scrolls sideways: the sidebar goes with
// it rather than lying over the cards.
TEST(LayoutWindow, ANarrowWindowScrollsSidewaysWithTheSidebar) {
  velmora_test::AppRig app({.quotes_per_second = 100});
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.venues > .venue').length", "6"));
  gtk_window_resize(GTK_WINDOW(app.window().gtk_window()), 500, 600);
  ASSERT_TRUE(app.wait_js("window.innerWidth", "500", 20s));
  app.pump(300ms);
  ASSERT_EQ(app.js("document.documentElement.scrollWidth > window.innerWidth"), "true");

  ASSERT_EQ(app.js("window.scrollTo(100000, 300), window.scrollX > 0"), "true");
  app.pump(300ms);
  const auto l = layout(app);
  const double aside_right = l["aside"][0].get<double>() + l["aside"][2].get<double>();
  EXPECT_LE(aside_right, l["app"][0].get<double>() + 0.1);
  EXPECT_LE(aside_right, l["venues"][0].get<double>() + 0.1);
  // Scrolled down, the sidebar still starts at the top of the window.
  EXPECT_GT(l["scrolled"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(l["aside"][1].get<double>(), 0.0);
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("layout-500x600-scrolled")));
}

}  // namespace
