// The application as a whole in a real window: start-up, the background thread, the window's
// title and size, and the first market view from the loopback fakes.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "window/app_rig.hpp"
#include "window/display.hpp"

namespace {

using namespace std::chrono_literals;

std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = velmora_test::read_text(e.path() / "comm");
    out.insert(name.substr(0, name.find('\n')));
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

// A hot wallet in the configuration folder, so the trade panel's swap buttons are live.
void write_wallet(const std::filesystem::path& folder) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string text = "[";
  for (std::size_t i = 0; i < sizeof sk; ++i) text += (i ? "," : "") + std::to_string(sk[i]);
  text += "]";
  std::filesystem::create_directories(folder);
  const auto path = folder / "hot-wallet.json";
  velmora_test::write_text(path, text);
  ::chmod(path.c_str(), 0600);
}

// The market-data thread ends (as after a failure of its runtime) while the window is open:
// the window keeps the last values, and the commands it sends afterwards are dropped with
// their lines instead of reaching a runtime that is gone.
TEST(App, WindowGoesOnWhenTheMarketDataThreadStops) {
  write_wallet(velmora_test::Display::home() / ".config" / "velmora");
  velmora_test::LogCapture log;
  velmora_test::AppRig app({.quotes_per_second = 200});
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", R"("SOL")"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade button.sell')?.disabled ?? null", "false", 60s));

  app.stop_market_data();

  ASSERT_TRUE(app.type("aside form input", "btc"));
  ASSERT_TRUE(app.click("aside form button"));
  ASSERT_TRUE(velmora::ui::run_until([&] { return log.contains("watchlist command dropped: channel closed"); }, 60s))
      << log.text();
  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(velmora::ui::run_until([&] { return log.contains("trade command dropped: channel closed"); }, 60s))
      << log.text();

  // Still up, still showing what was last published.
  app.pump(500ms);
  EXPECT_EQ(app.js("document.querySelector('header.top h1').textContent"), R"("SOL / USDT")");
  EXPECT_EQ(app.js("document.querySelectorAll('section.venues .venue').length"), "6");
  auto shot = app.screenshot("app-market-data-stopped");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

}  // namespace
