// The new-listings view in the whole application, the scanner's ten REST sources served by
// one loopback server: the scored table, the score filter, Copy through the desktop
// clipboard and Watch into the watchlist and the market view; the table's fit in its card
// from 1420 down to 900 px wide; the card's notes when no source can be reached.

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scanner/candidates.hpp"
#include "support/http_server.hpp"
#include "ui/window.hpp"
#include "window/app_rig.hpp"
#include "window/boxes.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;

constexpr std::int64_t kDay = 86'400;

using velmora_test::quoted;

std::string gate_pair(const std::string& base, const std::string& name, std::int64_t buy_start) {
  return fmt::format(
      R"({{"id":"{0}_USDT","base":"{0}","base_name":"{1}","quote":"USDT","fee":"0.2","min_quote_amount":"3",)"
      R"("amount_precision":2,"precision":6,"trade_status":"tradable","sell_start":{2},"buy_start":{2},"type":"normal"}})",
      base, name, buy_start);
}

std::string gate_ticker(const std::string& base, const std::string& volume) {
  return fmt::format(
      R"({{"currency_pair":"{}_USDT","last":"1.0","lowest_ask":"1.0005","highest_bid":"0.9995","change_percentage":"4.2",)"
      R"("base_volume":"1","quote_volume":"{}","high_24h":"1.1","low_24h":"0.9","etf_leverage":null}})",
      base, volume);
}

std::string mexc_symbol(const std::string& base, const std::string& full_name) {
  return fmt::format(
      R"({{"symbol":"{0}USDT","status":"1","baseAsset":"{0}","baseAssetPrecision":2,"quoteAsset":"USDT",)"
      R"("orderTypes":["LIMIT","MARKET"],"isSpotTradingAllowed":true,"permissions":["SPOT"],"filters":[],)"
      R"("fullName":"{1}","st":false}})",
      base, full_name);
}

// A symbol that the watchlist refuses and that a line may break between any two characters.
constexpr const char* kCjk = "\u5e01\u5b89\u4eba\u751f";

// A name of 150 characters as an exchange may send one: words, emoji, CJK and text that
// looks like markup.
constexpr const char* kLongName =
    "Department of Government Efficiency \U0001F680\U0001F436 \u653f\u5e9c\u6548\u7387\u90e8 <b>x</b> Official "
    "Community Token of the Very Long Names League, Season One, with Friends and Family Club";

// n daily candles, the first opening at `first_open_s`.
std::string candles(int n, std::int64_t first_open_s) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(R"([{},"0.1","0.2","0.05","0.15","1000",{},"150"])", (first_open_s + i * kDay) * 1000,
                       (first_open_s + (i + 1) * kDay) * 1000 - 1);
  }
  return out + "]";
}

// The exchanges as the scanner reads them: HYPE is everywhere and well backed (score 12),
// ZORA has some volume (2), DUST almost none (0), MNEW is on MEXC alone without a ticker (-1);
// BTC and SOL are on Binance spot and never candidates. `widest` adds the rows that take
// the most room, with symbols that the watchlist refuses: a CJK one of score 2, and one of
// 20 characters with a 20-character name and score 0. `long_name` adds DOGEGOV (score 3),
// named with kLongName.
class FakeExchanges {
 public:
  explicit FakeExchanges(bool widest = false, bool long_name = false) {
    const std::int64_t now = velmora_core::scanner::unix_now();
    answer("/api/v3/ticker/price",
           R"([{"symbol":"BTCUSDT","price":"1.00"},{"symbol":"SOLUSDT","price":"150"},{"symbol":"ETHBTC","price":"0.05"}])");
    answer("/fapi/v1/ticker/price", R"([{"symbol":"HYPEUSDT","price":"1"}])");
    answer("/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list",
           R"({"code":"000000","data":[{"symbol":"hype","name":"Hype","marketCap":"250000000","holders":"42000"}]})");
    std::string pairs = gate_pair("HYPE", "Hype", now - 2 * kDay) + "," + gate_pair("ZORA", "Zora", now - 5 * kDay) +
                        "," + gate_pair("DUST", "Dust", now - kDay) + "," + gate_pair("BTC", "Bitcoin", now - kDay);
    std::string tickers =
        gate_ticker("HYPE", "1500000") + "," + gate_ticker("ZORA", "300000") + "," + gate_ticker("DUST", "1000");
    if (widest) {
      pairs += "," + gate_pair(kCjk, kCjk, now - 3 * kDay) + "," +
               gate_pair("VERYLONGTOKENNAME123", "Very Long Token Name", now - 4 * kDay);
      tickers += "," + gate_ticker(kCjk, "400000") + "," + gate_ticker("VERYLONGTOKENNAME123", "2000");
    }
    if (long_name) {
      pairs += "," + gate_pair("DOGEGOV", kLongName, now - 6 * kDay);
      tickers += "," + gate_ticker("DOGEGOV", "2500000");
    }
    answer("/api/v4/spot/currency_pairs", "[" + pairs + "]");
    answer("/api/v4/spot/tickers", "[" + tickers + "]");
    answer("/api/v4/spot/currencies", "[]");
    answer("/api/v3/exchangeInfo",
           R"({"timezone":"CST","symbols":[)" + mexc_symbol("HYPE", "Hype") + "," + mexc_symbol("MNEW", "Mexc New") + "]}");
    answer("/api/v3/ticker/24hr",
           R"([{"symbol":"HYPEUSDT","quoteVolume":"50000","priceChangePercent":"0.05","bidPrice":"1","askPrice":"1.001"}])");
    answer("/v5/market/tickers",
           R"({"retCode":0,"result":{"category":"spot","list":[{"symbol":"HYPEUSDT","price24hPcnt":"0.05","turnover24h":"200000","bid1Price":"0.999","ask1Price":"1.001"}]}})");
    answer("/api/v5/market/tickers",
           R"({"code":"0","data":[{"instId":"HYPE-USDT","last":"1.05","open24h":"1.0","volCcy24h":"100000","bidPx":"1.0","askPx":"1.001"}]})");
    const std::string hype_days = candles(2, now - 2 * kDay), mnew_days = candles(3, now - 3 * kDay);
    server.on("/api/v3/klines", [hype_days, mnew_days](const HttpRequestSeen& r) {
      if (r.query.find("symbol=HYPEUSDT") != std::string::npos) return HttpReply::json(hype_days);
      if (r.query.find("symbol=MNEWUSDT") != std::string::npos) return HttpReply::json(mnew_days);
      return HttpReply(404, "{}");
    });
  }

  // The endpoints table's lines for every scanner source.
  [[nodiscard]] std::string endpoints() const {
    std::string out;
    for (const char* k : {"binance_spot_rest", "binance_futures_rest", "binance_web_rest", "gate_rest", "mexc_rest",
                          "bybit_rest", "okx_rest"})
      out += fmt::format("{} = \"{}\"\n", k, server.base_url());
    return out;
  }

  velmora_test::HttpServer server;

 private:
  void answer(const std::string& path, std::string body) {
    server.on(path, [body = std::move(body)](const HttpRequestSeen&) { return HttpReply::json(body); });
  }
};

std::string clipboard_text() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(cb);
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

constexpr const char* kSymbols =
    "Array.from(document.querySelectorAll('table.listings tbody tr td:first-child strong')).map(e=>e.textContent)";

// The button of the listing's row whose text is `label`, as a selector-free script.
std::string row_button(const std::string& symbol, const std::string& label) {
  return "Array.from(document.querySelectorAll('table.listings tbody tr')).find(r=>r.querySelector('strong').textContent==='" +
         symbol + "').querySelectorAll('button')[" + (label == "copy" ? "0" : "1") + "]";
}

TEST(ListingsWindow, ScoredTableFilterCopyAndWatch) {
  FakeExchanges exchanges;
  velmora_test::AppRig app({}, exchanges.endpoints());

  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js("document.querySelector('main.app header.top h1')?.textContent ?? null",
                          quoted("New listings"), 60s));
  // The first full scan, then the table in score order.
  ASSERT_TRUE(app.wait_js(std::string(kSymbols) + ".join(',')", quoted("HYPE,ZORA,DUST,MNEW"), 90s))
      << app.js(std::string(kSymbols) + ".join(',')") << " " << app.js("document.querySelector('.scan-bar').textContent");
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('table.listings tbody tr td:nth-child(9)')).map(e=>e.textContent)"),
            R"(["12","2","0","-1"])");
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('table.listings tbody tr td:nth-child(9)')).map(e=>e.className)"),
            R"(["num pos strong","num pos strong","num muted","num muted"])");
  EXPECT_TRUE(app.wait_js("document.querySelector('.scan-bar .muted').textContent.endsWith(' \u00b7 4 tokens')", "true", 60s))
      << app.js("document.querySelector('.scan-bar .muted').textContent");
  EXPECT_EQ(app.js("document.querySelectorAll('.card p.error').length"), "0");
  // HYPE's venues in display order, each chip titled with its volume and spread.
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('table.listings tbody tr')[0].querySelectorAll('td:nth-child(3) .chip')).map(e=>e.textContent)"),
            R"(["Gate","MEXC","Bybit","OKX"])");
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('table.listings tbody tr')[0].querySelectorAll('.chip.good')).length"),
            "8");
  EXPECT_EQ(app.js("document.querySelectorAll('table.listings tbody tr')[3].querySelector('.chip.bad').textContent"),
            quoted("thin: $0 vol"));
  EXPECT_EQ(app.js("document.querySelector('.filters .chip-btn.active').textContent"), quoted("All"));

  auto shot = app.screenshot("new-listings-view");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // "Score 4+" narrows the table to HYPE; "Score 2+" lets ZORA back; "All" shows all four.
  const struct {
    const char* chip;
    const char* symbols;
  } filters[] = {{"Score 4+", "HYPE"}, {"Score 2+", "HYPE,ZORA"}, {"All", "HYPE,ZORA,DUST,MNEW"}};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.chip);
    ASSERT_EQ(app.js("(function(){var b=Array.from(document.querySelectorAll('.filters .chip-btn')).find(e=>e.textContent==='" +
                     std::string(f.chip) + "');b.click();return true;})()"),
              "true");
    EXPECT_TRUE(app.wait_js(std::string(kSymbols) + ".join(',')", quoted(f.symbols), 60s))
        << app.js(std::string(kSymbols) + ".join(',')");
    EXPECT_EQ(app.js("document.querySelector('.filters .chip-btn.active').textContent"), quoted(f.chip));
  }

  // Copy puts HYPE's summary line on the desktop clipboard, and the label tells so for a while.
  std::string expected_line;
  for (const auto& l : app.ends().scan.get().listings)
    if (l.symbol == "HYPE") expected_line = l.summary_line();
  ASSERT_FALSE(expected_line.empty());
  EXPECT_TRUE(expected_line.starts_with("HYPE (Hype) | listed 2 d ago (")) << expected_line;
  EXPECT_NE(expected_line.find(" | score 12 + Binance futures, Binance Alpha, on Bybit + OKX, Gate + MEXC, "),
            std::string::npos)
      << expected_line;
  // The label is kept as the page shows it, frame by frame: "Copied" lasts 1.5 s whatever the
  // test's looks, and comes in a frame of its own, right after the click.
  app.record("copy", "(function(){var b=" + row_button("HYPE", "copy") + ";return b?b.textContent:null;})()");
  ASSERT_EQ(app.js("(function(){" + row_button("HYPE", "copy") + ".click();return true;})()"), "true");
  EXPECT_TRUE(app.wait_recorded("copy", R"(["Copy","Copied","Copy"])", 60s)) << app.recorded("copy");
  EXPECT_EQ(clipboard_text(), expected_line);

  // Watch: the symbol joins the watchlist and its market view opens.
  EXPECT_EQ(app.js(row_button("ZORA", "watch") + ".textContent"), quoted("Watch"));
  ASSERT_EQ(app.js("(function(){" + row_button("ZORA", "watch") + ".click();return true;})()"), "true");
  ASSERT_TRUE(app.wait_js("document.querySelector('main.app header.top h1')?.textContent ?? null", quoted("ZORA / USDT"),
                          60s));
  EXPECT_EQ(app.js("document.querySelector('nav.tabs .tab.active').textContent"), quoted("ZORA"));
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('aside li.item strong')).map(e=>e.textContent)"),
            R"(["SOL","ZORA"])");
  EXPECT_EQ(app.js("!!document.querySelector('.card.trade')"), "false");

  // Back in the table its button is disabled and reads "Watching".
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js(row_button("ZORA", "watch") + ".textContent", quoted("Watching"), 60s));
  EXPECT_EQ(app.js(row_button("ZORA", "watch") + ".disabled"), "true");
  EXPECT_EQ(app.js(row_button("HYPE", "watch") + ".disabled"), "false");
}

// The table's fit in its card, as JSON. Every cell and button is brought into view the way a
// user would (the table's box scrolled sideways, when it scrolls, until the control's right
// edge meets the visible strip's) and must then lie inside the card's content box, clear of
// the token column, which must stay in view itself. Symbols and button labels must each lie
// on one line. `columns` gives the header cells' boxes, relative to the card, unscrolled.
constexpr const char* kFit = R"((function () {
  const table = document.querySelector('table.listings');
  const card = table.closest('.card');
  const sc = table.parentElement;  // the card itself when nothing scrolls
  const cs = getComputedStyle(card);
  const cr = card.getBoundingClientRect();
  const inner = { l: cr.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
                  r: cr.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight) };
  const scr = sc.getBoundingClientRect();
  const vis = sc === card ? inner : { l: Math.max(inner.l, scr.left), r: Math.min(inner.r, scr.right) };
  const faults = [];
  if (sc !== card && (scr.left < inner.l - 0.5 || scr.right > inner.r + 0.5)) faults.push('scroller outside the card');
  const lines = node => { const g = document.createRange(); g.selectNodeContents(node); return g.getClientRects().length; };
  const round = v => Math.round(v * 10) / 10;
  const rows = Array.from(table.rows);
  const who = tr => tr.querySelector('strong')?.textContent ?? 'header';
  for (const tr of rows) {
    Array.from(tr.cells).forEach((td, i) => {
      for (const t of [td, ...td.querySelectorAll('button')]) {
        const what = who(tr) + ' ' + (t === td ? 'cell ' + i : 'button ' + t.textContent);
        sc.scrollLeft = 0;
        let r = t.getBoundingClientRect();
        if (r.right > vis.r) { sc.scrollLeft = Math.ceil(r.right - vis.r); r = t.getBoundingClientRect(); }
        // Under a page zoom the scroll position lands on device pixels: a user scrolls on.
        if (r.right > vis.r + 0.5) { sc.scrollLeft += 1; r = t.getBoundingClientRect(); }
        const first = tr.cells[0].getBoundingClientRect();
        const from = i === 0 ? vis.l : first.right;
        if (r.left < from - 0.5 || r.right > vis.r + 0.5)
          faults.push(what + ' at ' + round(r.left) + '..' + round(r.right) + ' outside ' + round(from) + '..' + round(vis.r));
        if (first.left < vis.l - 0.5 || first.right > vis.r + 0.5) faults.push(what + ': token column out of view');
      }
    });
  }
  sc.scrollLeft = 0;
  for (const s of table.querySelectorAll('tbody strong')) if (lines(s) !== 1) faults.push(s.textContent + ' on ' + lines(s) + ' lines');
  for (const b of table.querySelectorAll('button')) if (lines(b) !== 1) faults.push(who(b.closest('tr')) + ' ' + b.textContent + ' on ' + lines(b) + ' lines');
  // The least width the rows can shrink to.
  table.style.width = 'min-content';
  const least = round(table.getBoundingClientRect().width);
  const least_columns = Array.from(table.tHead.rows[0].cells).map(c => round(c.getBoundingClientRect().width));
  table.style.width = '';
  const columns = Array.from(table.tHead.rows[0].cells).map(c => { const r = c.getBoundingClientRect(); return [round(r.left - cr.left), round(r.width)]; });
  const heights = Array.from(table.tBodies[0].rows).map(r => round(r.getBoundingClientRect().height));
  return { faults, card: [round(inner.l), round(inner.r)], table: [round(table.getBoundingClientRect().left), round(table.getBoundingClientRect().right)],
           scroll: [sc.scrollWidth, sc.clientWidth], least, least_columns, columns, heights };
})())";

nlohmann::json fit(velmora_test::AppRig& app) { return nlohmann::json::parse(app.js(kFit)); }

bool choose(velmora_test::AppRig& app, const std::string& chip) {
  return app.js("(function(){var b=Array.from(document.querySelectorAll('.filters .chip-btn')).find(e=>e.textContent===" +
                velmora_test::js_string(chip) + ");b.click();return true;})()") == "true" &&
         app.wait_js("document.querySelector('.filters .chip-btn.active').textContent", quoted(chip), 60s);
}

// At laptop widths the widest rows (eight signals, a 20-character name, a "Watching" button,
// symbols that must not break) stay inside the card, every control within reach: at 1366 and
// 1420 px the table fits the card without scrolling sideways (its signals wrap inside their
// chips to make room, each button as wide as its widest label, so "Watching" widens nothing);
// narrower it scrolls with the token column in view, its chips on one line each.
TEST(ListingsWindow, WidestRowsFitTheCardAtLaptopWidths) {
  FakeExchanges exchanges(true);
  velmora_test::AppRig app({.solana_tokens = {"SOL", "HYPE"}}, exchanges.endpoints());
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  const std::string all = std::string("HYPE,") + kCjk + ",ZORA,VERYLONGTOKENNAME123,DUST,MNEW";
  ASSERT_TRUE(app.wait_js(std::string(kSymbols) + ".join(',')", quoted(all), 90s)) << app.js(std::string(kSymbols) + ".join(',')");
  EXPECT_EQ(app.js("document.querySelectorAll('table.listings tbody tr')[0].querySelectorAll('.chip.good').length"), "8");
  // HYPE watched, so its row carries the wider "Watching".
  ASSERT_EQ(app.js("(function(){" + row_button("HYPE", "watch") + ".click();return true;})()"), "true");
  ASSERT_TRUE(app.wait_js("document.querySelector('main.app header.top h1')?.textContent ?? null", quoted("HYPE / USDT"), 60s));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js(row_button("HYPE", "watch") + ".textContent", quoted("Watching"), 60s));
  EXPECT_EQ(app.js(row_button("ZORA", "watch") + ".textContent"), quoted("Watch"));
  // A symbol the watchlist refuses is not offered, and the button says why.
  for (const std::string& symbol : {std::string(kCjk), std::string("VERYLONGTOKENNAME123")}) {
    EXPECT_EQ(app.js(row_button(symbol, "watch") + ".disabled"), "true") << symbol;
    EXPECT_EQ(app.js(row_button(symbol, "watch") + ".title"), quoted("\"" + symbol + "\" is not a ticker symbol"));
  }
  EXPECT_EQ(app.js(row_button("ZORA", "watch") + ".disabled"), "false");

  for (const int width : {1420, 1366, 1100, 900}) {
    ASSERT_TRUE(app.resize(width, 940));
    for (const char* chip : {"Score 2+", "All"}) {
      SCOPED_TRACE(fmt::format("{} px, {}", width, chip));
      ASSERT_TRUE(choose(app, chip));
      const auto f = fit(app);
      std::cout << width << " " << chip << ": " << f.dump() << "\n";
      EXPECT_EQ(f["faults"], nlohmann::json::array()) << f.dump(1);
      if (width >= 1366) {
        EXPECT_EQ(f["scroll"][0], f["scroll"][1]) << f.dump(1);
        EXPECT_EQ(f["table"], f["card"]) << f.dump(1);
      }
    }
    auto shot = app.screenshot(fmt::format("listings-widest-{}", width));
    EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
    if (width >= 1366) continue;
    // Scrolled to its end: the buttons in view beside the token column. All rows shown, the
    // table is wider than the card.
    ASSERT_EQ(app.js("(function(){var s=document.querySelector('.listings-scroll');s.scrollLeft=s.scrollWidth;return s.scrollLeft>0;})()"),
              "true");
    shot = app.screenshot(fmt::format("listings-widest-{}-scrolled", width));
    EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
    app.js("document.querySelector('.listings-scroll').scrollLeft=0");
  }
}

// At the window's first size the usual rows fit without scrolling, in the columns they have
// always had.
TEST(ListingsWindow, UsualRowsKeepTheirColumnsAt1420) {
  FakeExchanges exchanges;
  velmora_test::AppRig app({}, exchanges.endpoints());
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js(std::string(kSymbols) + ".join(',')", quoted("HYPE,ZORA,DUST,MNEW"), 90s));
  ASSERT_TRUE(app.resize(1420, 940));
  const auto f = fit(app);
  std::cout << "1420 usual: " << f.dump() << "\n";
  EXPECT_EQ(f["faults"], nlohmann::json::array()) << f.dump(1);
  // No sideways scrolling, and the table spans the card's content box.
  EXPECT_EQ(f["scroll"][0], f["scroll"][1]);
  EXPECT_EQ(f["table"], f["card"]);
  auto shot = app.screenshot("listings-usual-1420");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

// The long-named row and the table around it, as JSON: the name's text, title, children and
// lines; every chip that is not on one line; the header's column widths with the
// row shown and with it hidden; the token column's width and the table's view; and, scrolled
// fully right, the rows whose last cell lies under the token column.
constexpr const char* kLongRow = R"(
  const table = document.querySelector('table.listings');
  const sc = table.parentElement;
  const round = v => Math.round(v * 10) / 10;
  const px = (st, k) => parseFloat(st[k]);
  const within = (a, b) => a[0] >= b[0] - 0.5 && a[1] >= b[1] - 0.5 && a[2] <= b[2] + 0.5 && a[3] <= b[3] + 0.5;
  // The lines of a box: its height less its vertical padding and borders, in line heights
  // (layout rounds a box to whole pixels).
  const lines = e => { const st = getComputedStyle(e);
    return Math.round((e.getBoundingClientRect().height - px(st, 'paddingTop') - px(st, 'paddingBottom') - px(st, 'borderTopWidth') -
                       px(st, 'borderBottomWidth')) / px(st, 'lineHeight')); };
  const rows = Array.from(table.tBodies[0].rows);
  const long = rows.find(r => r.querySelector('strong').textContent === 'DOGEGOV');
  const name = long.cells[0].querySelector('div');
  const nst = getComputedStyle(name);
  const columns = () => Array.from(table.tHead.rows[0].cells).map(c => round(c.getBoundingClientRect().width));
  const shown = columns();
  long.style.display = 'none';
  const without = columns();
  long.style.display = '';
  const tall = Array.from(table.querySelectorAll('tbody .chip')).filter(c => lines(c) !== 1)
      .map(c => c.textContent + ' on ' + lines(c) + ' lines');
  sc.scrollLeft = sc.scrollWidth;
  const under = rows.filter(r => r.cells[r.cells.length - 1].getBoundingClientRect().left < r.cells[0].getBoundingClientRect().right - 0.5)
      .map(r => r.querySelector('strong').textContent);
  const scrolled = sc.scrollLeft;
  sc.scrollLeft = 0;
  return {
    name: { content: name.textContent, title: name.title, nodes: Array.from(name.childNodes).map(n => n.nodeType),
            elements: table.querySelectorAll('tbody b').length, chars: [...name.textContent].length,
            lines: lines(name), cut: name.scrollHeight > name.clientHeight,
            clamp: nst.webkitLineClamp, inside: within(box(name), box(long.cells[0])) },
    symbols: rows.map(r => { const s = r.querySelector('strong'); return [s.textContent, s.title]; }),
    tall, shown, without, token: round(table.tHead.rows[0].cells[0].getBoundingClientRect().width), view: sc.clientWidth,
    under, scrolled,
  };
)";

// The desktop's text scale as GTK took it at start-up: the font resolution over 96 dpi.
double listings_text_scale() { return gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0; }

// A listing named with 150 characters (emoji, CJK, a markup tag) among the widest rows: the
// name is text, cut to two lines in its cell, whole in its title and in what Copy copies; the
// token column stays what the other rows make it, so at 1366 and 1420 CSS px the table fits
// its card with every chip on one line, and at 640 and 760 the token column leaves the rest
// of the view to the other cells, each of which scrolls into view whole beside it. At a text
// scale the page is zoomed: the same CSS widths, where the screen is wide enough for them.
void long_name_at(double scale) {
  if (std::abs(listings_text_scale() - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << listings_text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}", scale * 100);
  FakeExchanges exchanges(true, true);
  velmora_test::AppRig app({}, exchanges.endpoints());
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  const std::string all = std::string("HYPE,DOGEGOV,") + kCjk + ",ZORA,VERYLONGTOKENNAME123,DUST,MNEW";
  ASSERT_TRUE(app.wait_js(std::string(kSymbols) + ".join(',')", quoted(all), 90s)) << app.js(std::string(kSymbols) + ".join(',')");

  // Copy puts the whole name on the clipboard.
  std::string expected_line;
  for (const auto& l : app.ends().scan.get().listings)
    if (l.symbol == "DOGEGOV") expected_line = l.summary_line();
  EXPECT_TRUE(expected_line.starts_with(std::string("DOGEGOV (") + kLongName + ") | listed 6 d ago (")) << expected_line;
  ASSERT_EQ(app.js("(function(){" + row_button("DOGEGOV", "copy") + ".click();return true;})()"), "true");
  ASSERT_TRUE(app.wait_js(row_button("DOGEGOV", "copy") + ".textContent", quoted("Copied"), 60s));
  EXPECT_EQ(clipboard_text(), expected_line);
  ASSERT_TRUE(app.wait_js(row_button("DOGEGOV", "copy") + ".textContent", quoted("Copy"), 60s));

  for (const int width : {1420, 1366, 760, 640}) {
    const int window = static_cast<int>(std::ceil(width * scale - 1e-6));
    if (window > 1920) continue;  // wider than the test's screen
    SCOPED_TRACE(fmt::format("{} CSS px at scale {}", width, scale));
    ASSERT_TRUE(app.resize(window, 940, width));
    const auto f = fit(app);
    const auto m = nlohmann::json::parse(app.js(std::string("(function(){") + velmora_test::kBoxes + kLongRow + "})()"));
    std::cout << width << " at " << tag << " long name: " << m.dump() << "\n" << width << " fit: " << f.dump() << "\n";

    // Text, not markup: the tag's characters are in the one text node, and no element.
    const auto& name = m["name"];
    EXPECT_EQ(name["content"].get<std::string>(), kLongName);
    EXPECT_EQ(name["title"].get<std::string>(), kLongName);
    EXPECT_EQ(name["chars"], 150);
    EXPECT_EQ(name["nodes"], nlohmann::json::array({3}));
    EXPECT_EQ(name["elements"], 0);
    // Two lines, the rest cut (the ellipsis is the screenshot's), inside its cell.
    EXPECT_EQ(name["clamp"], "2");
    EXPECT_EQ(name["lines"], 2);
    EXPECT_EQ(name["cut"], true);
    EXPECT_EQ(name["inside"], true);
    // Each symbol whole in its title, whether or not the column shows it whole.
    for (const auto& s : m["symbols"]) EXPECT_EQ(s[0], s[1]) << s;

    // The columns as they are without the long-named row, every chip on one line, every cell
    // within reach.
    EXPECT_EQ(m["shown"], m["without"]);
    EXPECT_EQ(m["tall"], nlohmann::json::array());
    EXPECT_EQ(f["faults"], nlohmann::json::array()) << f.dump(1);
    if (width >= 1366) {
      // (Whole pixels, rounded from fractional boxes under a zoom.)
      EXPECT_LE(f["scroll"][0].get<double>() - f["scroll"][1].get<double>(), 1.0) << f.dump(1);
      EXPECT_EQ(f["table"], f["card"]) << f.dump(1);
    } else {
      EXPECT_LE(m["token"].get<double>(), m["view"].get<double>() / 3.0) << m.dump(1);
      EXPECT_GT(m["scrolled"].get<double>(), 0.0);
      EXPECT_EQ(m["under"], nlohmann::json::array());
    }
    auto shot = app.screenshot(fmt::format("listings-long-name-scale{}-{}", tag, width));
    EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
    if (width >= 1366) continue;
    ASSERT_EQ(app.js("(function(){var s=document.querySelector('.listings-scroll');s.scrollLeft=s.scrollWidth;return s.scrollLeft>0;})()"),
              "true");
    shot = app.screenshot(fmt::format("listings-long-name-scale{}-{}-scrolled", tag, width));
    EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
    app.js("document.querySelector('.listings-scroll').scrollLeft=0");
  }
}

// A loopback port that nothing listens on: bound, never listening, so every connection to it
// is refused at once and no other server can take it while the socket is open.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The endpoints table's lines sending every scanner source there.
  [[nodiscard]] std::string endpoints() const {
    std::string out;
    for (const char* k : {"binance_spot_rest", "binance_futures_rest", "binance_web_rest", "gate_rest", "mexc_rest",
                          "bybit_rest", "okx_rest"})
      out += fmt::format("{} = \"{}\"\n", k, base());
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The card's notes and where they lie, as JSON: the scan text, each note's text, class and
// lines, whether each lies inside the card's content box, and whether the page is wider
// than the window.
constexpr const char* kNotes = R"(
  const card = document.querySelector('main.app .card');
  const cs = getComputedStyle(card);
  const cr = card.getBoundingClientRect();
  const inner = [cr.left + parseFloat(cs.paddingLeft), cr.top, cr.right - parseFloat(cs.paddingRight), cr.bottom];
  const notes = Array.from(card.querySelectorAll('p')).map(p => {
    const t = text(p);
    const inside = t.box[0] >= inner[0] - 0.5 && t.box[2] <= inner[2] + 0.5 && t.box[1] >= inner[1] - 0.5 && t.box[3] <= inner[3] + 0.5;
    return { text: t.content, cls: p.className, lines: t.lines, inside, clipped: p.scrollWidth > p.clientWidth };
  });
  return { scan: card.querySelector('.scan-bar .muted').textContent, notes,
           table: !!card.querySelector('table'),
           wide: document.documentElement.scrollWidth > window.innerWidth };
)";

// Every listing source unreachable from the start: the card says it waits for Binance's
// symbol list, and one note per source gives its failure, the connection's error said once
// and no word of data it never had; at 640 CSS px each note wraps inside the card.
void unreachable_at(double scale) {
  if (std::abs(listings_text_scale() - scale) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << listings_text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}", scale * 100);
  DeadPort dead;
  ASSERT_NE(dead.port(), 0);
  velmora_test::AppRig app({}, dead.endpoints());
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  const int window = static_cast<int>(std::ceil(640 * scale - 1e-6));
  ASSERT_TRUE(app.resize(window, 940, 640));
  ASSERT_TRUE(app.click("nav.tabs .tab:nth-child(2)"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.scan-bar .muted')?.textContent ?? null",
                          quoted("Waiting for Binance's symbol list; retrying next scan"), 90s))
      << app.js("document.querySelector('.scan-bar .muted')?.textContent ?? null");
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.card p.error').length", "10", 60s));

  const auto m = nlohmann::json::parse(app.js(std::string("(function(){") + velmora_test::kBoxes + kNotes + "})()"));
  std::cout << "unreachable at " << tag << ": " << m.dump() << "\n";
  EXPECT_EQ(m["scan"], "Waiting for Binance's symbol list; retrying next scan");
  EXPECT_EQ(m["table"], false);
  EXPECT_EQ(m["wide"], false);
  const struct {
    const char* label;
    const char* path;
  } sources[] = {
      {"Binance spot", "/api/v3/ticker/price"},
      {"Binance futures", "/fapi/v1/ticker/price"},
      {"Binance Alpha", "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list"},
      {"Gate pairs", "/api/v4/spot/currency_pairs"},
      {"Gate tickers", "/api/v4/spot/tickers"},
      {"Gate currencies", "/api/v4/spot/currencies"},
      {"MEXC symbols", "/api/v3/exchangeInfo"},
      {"MEXC tickers", "/api/v3/ticker/24hr"},
      {"Bybit", "/v5/market/tickers?category=spot"},
      {"OKX", "/api/v5/market/tickers?instType=SPOT"},
  };
  const auto& notes = m["notes"];
  ASSERT_EQ(notes.size(), std::size(sources)) << "no empty note either before the first full scan";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto text = notes[i]["text"].get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(notes[i]["cls"], "error small");
    const std::string head = fmt::format("{}: request to {}{} failed: Failed to connect to 127.0.0.1 port {} after ",
                                         sources[i].label, dead.base(), sources[i].path, dead.port());
    EXPECT_TRUE(text.starts_with(head)) << head;
    EXPECT_TRUE(text.ends_with(" ms: Couldn't connect to server")) << "the note ends with the connection's detail";
    EXPECT_EQ(text.find("Couldn't connect to server"), text.rfind("Couldn't connect to server")) << "said once";
    EXPECT_EQ(text.find("previous data"), std::string::npos);
    EXPECT_EQ(notes[i]["inside"], true);
    EXPECT_EQ(notes[i]["clipped"], false);
  }
  auto shot = app.screenshot(fmt::format("listings-unreachable-scale{}-640", tag));
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

TEST(ListingsWindow, UnreachableSourcesClaimNoDataAtTextScale100) { unreachable_at(1.0); }
TEST(ListingsWindow, UnreachableSourcesClaimNoDataAtTextScale150) { unreachable_at(1.5); }

TEST(ListingsWindow, LongNameKeepsTheOtherColumnsAtTextScale100) { long_name_at(1.0); }
TEST(ListingsWindow, LongNameKeepsTheOtherColumnsAtTextScale125) { long_name_at(1.25); }
TEST(ListingsWindow, LongNameKeepsTheOtherColumnsAtTextScale150) { long_name_at(1.5); }

}  // namespace
