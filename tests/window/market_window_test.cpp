// The market view in a real window against the loopback exchanges: adding, selecting and
// removing symbols, live cards, and a venue that goes late and then disconnected.

#include <string>

#include <gtest/gtest.h>

#include "window/app_rig.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTab = "document.querySelector('nav.tabs .tab').textContent";
constexpr const char* kRows = "Array.from(document.querySelectorAll('aside .item strong')).map(e => e.textContent).join(',')";

std::string card(const std::string& venue, const std::string& what) {
  return "(function(){var c=Array.from(document.querySelectorAll('.venue')).find(e => "
         "e.querySelector('h2').textContent === '" +
         venue + "');return c ? " + what + " : null;})()";
}

TEST(MarketWindow, AddSelectAndRemoveSymbols) {
  velmora_test::AppRig app({.quotes_per_second = 200});
  ASSERT_TRUE(app.wait_js(kTab, R"("SOL")"));

  // The token search waits until the sidebar has shown that BTC is being added.
  auto lookup = app.market().hold_search("BTC");
  ASSERT_TRUE(app.type("aside form input", "btc"));
  ASSERT_TRUE(app.click("aside form button"));
  const bool adding =
      app.wait_js("(document.querySelector('aside p.muted.small') || {}).textContent", R"("Adding BTC…")", 60s);
  lookup->open();
  ASSERT_TRUE(adding);
  EXPECT_EQ(app.js("document.querySelector('aside form input').value"), R"("")");
  // The lookup answers: the new row is there, selected, with its market view.
  ASSERT_TRUE(app.wait_js(kTab, R"("BTC")", 60s));
  EXPECT_EQ(app.js(kRows), R"("SOL,BTC")");
  EXPECT_EQ(app.js("document.querySelector('aside .item.active strong').textContent"), R"("BTC")");
  EXPECT_EQ(app.js("document.querySelector('header.top h1').textContent"), R"("BTC / USDT")");
  EXPECT_EQ(app.js("document.querySelector('header.top .small').textContent"), R"("Jupiter: no Solana token")");
  ASSERT_TRUE(app.wait_js(card("Binance", "c.querySelector('.status').textContent"), R"("live")", 60s));
  EXPECT_EQ(app.js(card("Jupiter", "c.className")), R"("card venue unlisted")");

  // Another row selects it.
  ASSERT_TRUE(app.click("aside .item"));
  ASSERT_TRUE(app.wait_js(kTab, R"("SOL")", 60s));
  EXPECT_EQ(app.js("document.querySelector('aside .item.active strong').textContent"), R"("SOL")");

  // "×" removes BTC without selecting it.
  ASSERT_TRUE(app.js("document.querySelectorAll('aside .item .remove').length") == "2");
  ASSERT_TRUE(app.js("document.querySelectorAll('aside .item .remove')[1].click(), 1") == "1");
  ASSERT_TRUE(app.wait_js(kRows, R"("SOL")", 60s));
  EXPECT_EQ(app.js(kTab), R"("SOL")");
  app.screenshot("market-after-remove");
}

TEST(MarketWindow, CardsGoLateThenDisconnected) {
  velmora_test::AppRig app({.quotes_per_second = 200});
  ASSERT_TRUE(app.wait_js(kTab, R"("SOL")"));
  for (const char* v : {"Binance", "Bybit", "MEXC", "Gate", "OKX"}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(app.wait_js(card(v, "c.querySelector('.status').textContent"), R"("live")", 60s));
  }
  // Live quotes: a price, an age in ms, a rate above zero.
  ASSERT_TRUE(app.wait_js(card("OKX", "/^\\d+\\.\\d+$/.test(c.querySelector('.px.bid').textContent)"), "true"));
  ASSERT_TRUE(app.wait_js(card("OKX", "/^[1-9]\\d*\\/s$/.test(c.querySelectorAll('dd')[2].textContent)"), "true"));
  EXPECT_EQ(app.js(card("OKX", "/^\\d+ ms$/.test(c.querySelectorAll('dd')[1].textContent)")), "true");

  // OKX stops sending: its quote ages past 5 s and the card turns late. The word, the dot and
  // the card's class are read in one look, from one frame: each attempt to reconnect below
  // shows "connecting" for a moment, and a second look could land in it.
  const std::string okx = card("OKX", "[c.querySelector('.status').textContent, c.querySelector('.dot').className, "
                                      "c.className].join(' | ')");
  app.market().silence(4, true);
  ASSERT_TRUE(app.wait_js(okx, R"("late | dot warn | card venue stale")", 60s)) << app.js(okx);
  app.screenshot("market-okx-late");
  // Then its connection goes and cannot come back.
  app.market().refuse(4, true);
  const std::string okx_status =
      card("OKX", "c.querySelector('.status').textContent + ' | ' + c.querySelector('.dot').className");
  ASSERT_TRUE(app.wait_js(okx_status, R"("disconnected | dot bad")", 60s)) << app.js(okx);
  EXPECT_EQ(app.js(card("Binance", "c.querySelector('.status').textContent")), R"("live")");
  auto shot = app.screenshot("market-okx-disconnected");
  EXPECT_TRUE(velmora_test::looks_drawn(shot));
}

}  // namespace
