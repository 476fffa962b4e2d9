// The market view in a real window against the loopback exchanges: adding, selecting and
// removing symbols, live cards, a venue that goes late and then disconnected, and every card
// gone stale while the market-data thread is stuck.

#include <gtk/gtk.h>

#include <cmath>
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

// What a user reads of every card, in one look: its name, the status word and the colour of
// its dot as drawn, its last quote's figure, and whether its border is the warning colour.
constexpr const char* kCardsSeen =
    "(function(){var amber=getComputedStyle(document.documentElement).getPropertyValue('--amber').trim();"
    "var probe=document.createElement('i');probe.style.color=amber;document.body.appendChild(probe);"
    "var warn=getComputedStyle(probe).color;probe.remove();"
    "return Array.from(document.querySelectorAll('section.venues .venue')).map(c=>[c.querySelector('h2').innerText,"
    "c.querySelector('.status').innerText.trim(),getComputedStyle(c.querySelector('.dot')).backgroundColor,"
    "c.querySelectorAll('dd')[1].innerText,getComputedStyle(c).borderTopColor===warn?'warning border':'plain border']"
    ".join(' | '));})()";

// Every card's status and figures have boxes inside the card, shown whole; "inside" or the
// first text that is not.
constexpr const char* kCardTextsInside =
    "(function(){var cs=document.querySelectorAll('section.venues .venue');if(!cs.length)return 'no card';"
    "for(var c of cs){var b=c.getBoundingClientRect();"
    "for(var e of c.querySelectorAll('.status, dd, h2')){var r=e.getBoundingClientRect();"
    "if(!(r.width>0&&r.left>=b.left-0.5&&r.right<=b.right+0.5&&e.scrollWidth<=e.clientWidth+1))return e.innerText;}}"
    "return document.documentElement.scrollWidth<=document.documentElement.clientWidth?'inside':'page scrolls sideways';})()";

constexpr const char* kGreen = "rgb(62, 207, 142)";
constexpr const char* kRed = "rgb(240, 97, 109)";

// The market-data thread stuck in a handler while the exchanges go on sending: within a few
// seconds every card says it is stale, in red, with how long nothing came and no quote a second,
// and the watchlist counts no venue quoting now; once the thread runs again the cards are live.
void cards_go_stale_and_come_back(double text_scale, const std::string& shot_name) {
  const double scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(scale - text_scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  velmora_test::AppRig app({.quotes_per_second = 200});
  ASSERT_TRUE(app.wait_js(kTab, R"("SOL")"));
  ASSERT_TRUE(app.resize(640, 900));
  for (const char* v : {"Binance", "Bybit", "MEXC", "Gate", "OKX"}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(app.wait_js(card(v, "c.querySelector('.status').innerText.trim()"), R"("live")", 60s));
    ASSERT_TRUE(app.wait_js(card(v, "getComputedStyle(c.querySelector('.dot')).backgroundColor"),
                            velmora_test::quoted(kGreen), 60s));
  }
  // Prices streaming: a rate above zero on every exchange.
  for (const char* v : {"Binance", "Bybit", "MEXC", "Gate", "OKX"})
    ASSERT_TRUE(app.wait_js(card(v, "/^[1-9]\\d*\\/s$/.test(c.querySelectorAll('dd')[2].innerText)"), "true", 60s)) << v;
  const std::string counts = "document.querySelector('aside .item .item-bottom').innerText";
  ASSERT_TRUE(app.wait_js("/\\b[1-9]\\d*\\/\\d+\\b/.test(" + counts + ")", "true", 60s)) << app.js(counts);

  auto hold = app.hold_market_data();
  ASSERT_TRUE(hold);
  // Every card, Jupiter's too, in one frame.
  const std::string all_stale = "(" + std::string(kCardsSeen) +
                                ").every(t=>{var p=t.split(' | ');return p[1]==='stale'&&p[2]==='" + kRed +
                                "'&&/^no update for \\d+ s$/.test(p[3])&&p[4]==='warning border';})";
  ASSERT_TRUE(app.wait_js(all_stale, "true", 60s)) << app.js(kCardsSeen);
  EXPECT_EQ(app.js("document.querySelectorAll('section.venues .venue').length"), "6");
  // No quote a second reaches the window now, whatever the last rate was.
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('section.venues .venue')).map(c=>c.querySelectorAll('dd')[2]"
                   ".innerText).join(',')"),
            velmora_test::quoted("0/s,0/s,0/s,0/s,0/s,0/s"));
  EXPECT_TRUE(app.wait_js("/\\b0\\/\\d+\\b/.test(" + counts + ")", "true", 60s)) << app.js(counts);
  // The figure counts on while nothing comes.
  EXPECT_TRUE(app.wait_js(card("OKX", "/^no update for ([5-9]|\\d\\d) s$/.test(c.querySelectorAll('dd')[1].innerText)"),
                          "true", 60s))
      << app.js(kCardsSeen);
  EXPECT_EQ(app.js(kCardTextsInside), velmora_test::quoted("inside"));
  app.js("document.querySelector('section.venues').scrollIntoView({block:'start'});true");
  auto shot = app.screenshot(shot_name + "-stale");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // The thread runs again: the cards are live, their quotes young, the border plain.
  hold.reset();
  for (const char* v : {"Binance", "Bybit", "MEXC", "Gate", "OKX"}) {
    SCOPED_TRACE(v);
    const std::string seen = "(" + std::string(kCardsSeen) + ").find(t=>t.startsWith('" + v + " | '))";
    ASSERT_TRUE(app.wait_js("(function(t){var p=(t||'').split(' | ');return p[1]==='live'&&p[2]==='" +
                                std::string(kGreen) + "'&&/^\\d+ ms$/.test(p[3])&&p[4]==='plain border';})(" + seen + ")",
                            "true", 60s))
        << app.js(kCardsSeen);
  }
  for (const char* v : {"Binance", "Bybit", "MEXC", "Gate", "OKX"})
    EXPECT_TRUE(app.wait_js(card(v, "/^[1-9]\\d*\\/s$/.test(c.querySelectorAll('dd')[2].innerText)"), "true", 60s)) << v;
  EXPECT_TRUE(app.wait_js("/\\b[1-9]\\d*\\/\\d+\\b/.test(" + counts + ")", "true", 60s)) << app.js(counts);
  EXPECT_EQ(app.js(kCardTextsInside), velmora_test::quoted("inside"));
  app.js("document.querySelector('section.venues').scrollIntoView({block:'start'});true");
  shot = app.screenshot(shot_name + "-live-again");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

TEST(MarketWindow, CardsGoStaleWhileTheMarketDataThreadIsStuckAtTextScale100) {
  cards_go_stale_and_come_back(1.0, "market-cards-held-640");
}

TEST(MarketWindow, CardsGoStaleWhileTheMarketDataThreadIsStuckAtTextScale150) {
  cards_go_stale_and_come_back(1.5, "market-cards-held-640-150");
}

}  // namespace
