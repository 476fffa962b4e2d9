// The application as a whole in a real window: start-up, the background thread, the window's
// title and size, and the first market view from the loopback fakes.

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "window/app_rig.hpp"

namespace {

using namespace std::chrono_literals;

std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out.insert(name);
  }
  return out;
}

TEST(App, OpensTheWindowAndShowsTheMarketViewOfSol) {
  velmora_test::AppRig app;
  GtkWindow* w = GTK_WINDOW(app.window().gtk_window());
  EXPECT_STREQ(gtk_window_get_title(w), "Velmora 0.1.3");
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1420);
  EXPECT_EQ(height, 940);
  EXPECT_TRUE(thread_names().count("market-data"));

  // The default watchlist holds SOL: once the first snapshot arrives the tab names it.
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", R"("SOL")"));
  EXPECT_EQ(app.js("document.querySelector('header.top h1').textContent"), R"("SOL / USDT")");
  EXPECT_EQ(app.js("document.querySelectorAll('section.venues .venue').length"), "6");
  EXPECT_EQ(app.js("document.querySelector('header.top .small').textContent"), R"x("Jupiter: Wrapped SOL (So1111…)")x");
  // The stylesheet is in the head, and the page is styled by it.
  EXPECT_EQ(app.js("document.head.querySelector('style').textContent.includes('--card')"), "true");
  EXPECT_EQ(app.js("getComputedStyle(document.querySelector('aside.watchlist')).position"), R"("fixed")");
  EXPECT_EQ(app.js("getComputedStyle(document.querySelector('.venues')).display"), R"("flex")");
  // All six venues quote once the streams and the Jupiter poller have delivered.
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.venue .px.bid')).every(e => e.textContent !== '\u2013')",
                          "true", 90s));
  auto shot = app.screenshot("app-sol-market-view");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

}  // namespace
