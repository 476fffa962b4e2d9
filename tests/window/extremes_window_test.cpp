// Texts at the extremes a trader meets, in the real window: prices of twelve characters,
// long symbols, wide edges, a clock seconds off, a narrow window. Every text stays whole
// inside its own box and on one line, and the cards of any symbol keep SOL's columns.

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model.hpp"
#include "support/temp_folder.hpp"
#include "window/app_rig.hpp"
#include "window/boxes.hpp"
#include "window/display.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_test::columns_for;
using velmora_test::inside;
using velmora_test::kBoxes;

constexpr const char* kTab = "document.querySelector('nav.tabs .tab').textContent";

void select(velmora_test::AppRig& app, const std::string& symbol) {
  ASSERT_TRUE(app.js("Array.from(document.querySelectorAll('aside .item')).find(e => e.querySelector('strong')"
                     ".textContent === " + velmora_test::js_string(symbol) + ").click(), 1") == "1");
  ASSERT_TRUE(app.wait_js(kTab, json(symbol).dump(), 60s));
}

// The venue cards: each card's box, and each bid and ask with the box of its half.
json cards(velmora_test::AppRig& app) {
  return json::parse(app.js(std::string("(function(){") + kBoxes + R"(
    const venues = document.querySelector('.venues');
    return { venues: box(venues), cards: Array.from(venues.querySelectorAll(':scope > .venue')).map(c => ({
      box: box(c),
      prices: Array.from(c.querySelectorAll('.book .side')).map(s => {
        const px = s.querySelector('.px');
        // The size it shows at: its font's, times the scale a long price is drawn at.
        const st = getComputedStyle(px), k = st.transform === 'none' ? 1 : new DOMMatrix(st.transform).a;
        return Object.assign(text(px), { side: box(s), size: parseFloat(st.fontSize) * k });
      }) })) };
  })())"));
}

// How many pixel columns of the Add field's content box the placeholder inks, read from a
// screenshot (the view fills the window under its menu bar).
int placeholder_ink(velmora_test::AppRig& app, const std::string& name, bool widened) {
  if (widened) app.js("document.querySelector('aside form.add input').style.cssText = 'position:fixed;left:300px;top:300px;width:600px'");
  const json box = json::parse(app.js(R"((function(){
    const i = document.querySelector('aside form.add input'), s = getComputedStyle(i), r = i.getBoundingClientRect();
    const px = k => parseFloat(s[k]);
    return [r.left + px('borderLeftWidth') + px('paddingLeft'), r.top + px('borderTopWidth') + px('paddingTop'),
            r.right - px('borderRightWidth') - px('paddingRight'), r.bottom - px('borderBottomWidth') - px('paddingBottom'),
            window.innerHeight, i.value.length];
  })())"));
  const auto png = app.screenshot(name);
  if (widened) app.js("document.querySelector('aside form.add input').style.cssText = ''");
  EXPECT_EQ(box[5], 0);  // nothing typed: the placeholder shows
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!pb) {
    if (err) g_error_free(err);
    ADD_FAILURE() << "cannot read " << png;
    return -1;
  }
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const int offset = gdk_pixbuf_get_height(pb) - box[4].get<int>();
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  const int left = static_cast<int>(std::ceil(box[0].get<double>())), right = static_cast<int>(box[2].get<double>());
  const int top = static_cast<int>(std::ceil(box[1].get<double>())) + offset, bottom = static_cast<int>(box[3].get<double>()) + offset;
  const guchar* bg = px + top * stride + left * n;
  int first = -1, last = -1;
  for (int x = left; x < right; ++x)
    for (int y = top; y < bottom; ++y) {
      const guchar* p = px + y * stride + x * n;
      if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 60) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  g_object_unref(pb);
  return first < 0 ? 0 : last - first + 1;
}

struct Width {
  int width, height;
};
constexpr Width kWidths[] = {{1420, 940}, {1600, 940}, {1920, 1080}, {900, 600}};

// A token quoted at 0.00002345 shows "0.0000234500" on every card: the cards still take the
// columns that SOL's take and fill the row, and each price lies whole in its own half; SOL's
// prices keep their full size.
TEST(ExtremesWindow, TwelveCharacterPricesKeepSolsColumns) {
  velmora_test::start_with_watchlist({"TINY", "SOL"});
  velmora_test::AppRig app({.quotes_per_second = 200, .flat = true, .base_prices = {{"TINY", 0.00002345}}});
  ASSERT_TRUE(app.wait_js(kTab, R"("TINY")"));

  for (const Width w : kWidths) {
    SCOPED_TRACE(fmt::format("{}x{}", w.width, w.height));
    ASSERT_TRUE(app.resize(w.width, w.height));
    json shown[2];
    for (int i = 0; i < 2; ++i) {
      const std::string symbol = i == 0 ? "TINY" : "SOL";
      SCOPED_TRACE(symbol);
      select(app, symbol);
      const char* price = i == 0 ? R"("0.0000234500")" : R"("149.991")";
      ASSERT_TRUE(app.wait_js("document.querySelector('.venue .px.bid').textContent", price, 60s));
      // Every exchange's card quotes (the first card's bid says nothing of the others'): TINY's
      // in twelve characters, SOL's in anything but the dash.
      const std::string quoted_all = std::string("Array.from(document.querySelectorAll('.venues > .venue')).slice(0, 5)"
                                                 ".every(c => Array.from(c.querySelectorAll('.book .px')).every(p => ") +
                                     (i == 0 ? "p.textContent.length === 12" : "p.textContent !== '\u2013'") + "))";
      ASSERT_TRUE(app.wait_js(quoted_all, "true", 60s));
      app.pump(300ms);
      shown[i] = cards(app);
      if (i == 0) app.screenshot(fmt::format("extremes-tiny-price-{}x{}", w.width, w.height));
    }
    const json& tiny = shown[0];
    const json& sol = shown[1];
    velmora_test::write_text(velmora_test::Display::output_dir() / fmt::format("extremes-tiny-price-{}x{}.json", w.width, w.height),
                             json{{"tiny", tiny}, {"sol", sol}}.dump());
    // As many equal columns of at least 300px as fit in the row, as for SOL.
    const double room = sol["venues"][2].get<double>() - sol["venues"][0].get<double>();
    const std::size_t columns = columns_for(room);
    const double column = (room - 16.0 * static_cast<double>(columns - 1)) / static_cast<double>(columns);
    ASSERT_EQ(tiny["cards"].size(), 6u);
    ASSERT_EQ(sol["cards"].size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
      SCOPED_TRACE(fmt::format("card {}", c));
      const json& t = tiny["cards"][c];
      const json& s = sol["cards"][c];
      for (int k = 0; k < 3; k += 2) EXPECT_NEAR(t["box"][k].get<double>(), s["box"][k].get<double>(), 0.1);
      EXPECT_NEAR(t["box"][2].get<double>() - t["box"][0].get<double>(), column, 0.1);
      // Same row as SOL's card: the first row ends at the row's right edge.
      EXPECT_EQ(t["box"][1].get<double>() > tiny["cards"][0]["box"][1].get<double>() + 1,
                s["box"][1].get<double>() > sol["cards"][0]["box"][1].get<double>() + 1);
      if (c + 1 == columns) {
        EXPECT_NEAR(t["box"][2].get<double>(), tiny["venues"][2].get<double>(), 0.1);
      }
      ASSERT_EQ(t["prices"].size(), 2u);
      for (const json& p : t["prices"]) {
        SCOPED_TRACE(p["content"].get<std::string>());
        if (c < 5) {  // Jupiter does not list it
          EXPECT_EQ(p["content"].get<std::string>().size(), 12u);
        }
        EXPECT_EQ(p["lines"], 1);
        EXPECT_TRUE(inside(p["box"], p["side"])) << p["box"] << " in " << p["side"];
        EXPECT_GE(p["size"].get<double>(), 16.0);
      }
      for (const json& p : s["prices"]) {
        EXPECT_TRUE(inside(p["box"], p["side"])) << p["box"] << " in " << p["side"];
        EXPECT_EQ(p["size"].get<double>(), 20.0);
      }
    }
    EXPECT_EQ(app.js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
    // The two halves of a card do not overlap.
    for (const json& c : tiny["cards"])
      EXPECT_LE(c["prices"][0]["side"][2].get<double>(), c["prices"][1]["side"][0].get<double>());
  }
}

// One market with every other extreme on screen at once: a fifteen-character symbol and a
// ten-character one beside prices of twelve characters, edges above 1000 bps, OKX's clock 12.5 s
// behind (a five-digit network figure), Gate 300 ms late (three-digit pair lags).
TEST(ExtremesWindow, EveryTextWholeInItsBox) {
  velmora_test::start_with_watchlist({"BTC", "LONGSYMBOLTOKEN", "KLMNOPQRST"});
  velmora_test::AppRig app({.quotes_per_second = 400,
                            .base_prices = {{"BTC", 65000.0}, {"LONGSYMBOLTOKEN", 0.0000001198}, {"KLMNOPQRST", 0.0000001198}},
                            .extra_delay_ms = {0, 0, 0, 300, 0},
                            .clock_offset_ms = {0, 0, 0, 0, -12500},
                            .skew_bps = {0, 0, 1200, 0, 0}});
  ASSERT_TRUE(app.wait_js(kTab, R"("BTC")"));
  // BTC's edge is above 1000 bps (the others', at prices of 8 decimals, above 800), OKX's network
  // figure has five digits, and there are lags.
  ASSERT_TRUE(app.wait_js("/^\\+1\\d{3}\\.\\d bps/.test(document.querySelector('aside .item .edge').textContent)", "true", 60s))
      << app.js("Array.from(document.querySelectorAll('aside .item')).map(e => e.textContent)");
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.lag-row:not(.lag-legend) .num.muted'))"
                          ".some(e => /^\\d{5} ms$/.test(e.textContent))", "true", 90s));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.lag-row:not(.lag-legend)').length >= 3", "true", 60s));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.pairs td.num:not(.muted)'))"
                          ".some(e => /^\\+\\d{3} ms$/.test(e.textContent))", "true", 60s));
  // Every row of the watchlist has its price (a row without one has room that a price takes).
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('aside .item .item-top .num'))"
                          ".every(e => /^\\d+\\.\\d+$/.test(e.textContent))", "true", 60s))
      << app.js("Array.from(document.querySelectorAll('aside .item')).map(e => e.textContent)");
  ASSERT_EQ(app.js("document.querySelector('.lag details.pairs').open = true"), "true");

  struct Case {
    const char* what;
    const char* texts;  // the texts, each whole and on one line
    const char* box;    // the box each must lie in: its closest ancestor of this selector
    int lines = 1;
  };
  const Case cases[] = {
      {"watchlist price beside a long symbol", "aside .item .item-top .num", ".item-top"},
      {"watchlist edge of 1000 bps", "aside .item .edge", ".item"},
      {"watchlist venue count", "aside .item .item-bottom > span:nth-child(2)", ".item"},
      {"five-digit network figure on a card", ".venue .stats dt[title] + dd", "dd"},
      {"lag and network figures of the lag rows", ".lag .lag-row .num", ".num"},
      {"the lag legend, two lines at most beside wide figures", ".lag .lag-legend span", "span", 2},
      {"lag rows inside the card", ".lag .lag-row:not(.lag-legend) > *", ".lag"},
      {"the lag legend inside the card", ".lag .lag-legend > *", ".lag", 2},
      {"per-pair cells", ".lag .pairs td", "td"},
      {"per-pair cells inside the card", ".lag .pairs td", ".lag"},
      {"market header", "header.top h1", "header.top"},
  };
  const std::string check = std::string("(function(sel, within){") + kBoxes + R"(
    return Array.from(document.querySelectorAll(sel)).map(e => Object.assign(text(e), { within: box(e.closest(within)) }));
  }))";

  for (const Width w : kWidths) {
    SCOPED_TRACE(fmt::format("{}x{}", w.width, w.height));
    ASSERT_TRUE(app.resize(w.width, w.height));
    app.pump(300ms);
    json measured;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const json texts = json::parse(app.js(check + "(" + velmora_test::js_string(c.texts) + ", " +
                                            velmora_test::js_string(c.box) + ")"));
      measured[c.what] = texts;
      ASSERT_FALSE(texts.empty());
      for (const json& t : texts) {
        if (t["content"].get<std::string>().empty()) continue;
        SCOPED_TRACE(t["content"].get<std::string>());
        EXPECT_GE(t["lines"].get<int>(), 1);
        EXPECT_LE(t["lines"].get<int>(), c.lines);
        EXPECT_TRUE(inside(t["box"], t["within"])) << t["box"] << " in " << t["within"];
      }
    }
    // Nothing pushes the page wider than the window.
    EXPECT_EQ(app.js("document.documentElement.scrollWidth <= window.innerWidth"), "true");

    // A symbol that does not fit ends in an ellipsis before the price, and names itself in full.
    const json rows = json::parse(app.js(std::string("(function(){") + kBoxes + R"(
      return Array.from(document.querySelectorAll('aside .item')).map(li => {
        const sym = li.querySelector('.item-top strong'), price = li.querySelector('.item-top .num');
        const count = li.querySelector('.item-bottom > span:nth-child(2)'), bottom = li.querySelector('.item-bottom');
        return { symbol: sym.textContent, title: sym.title, cut: sym.scrollWidth > sym.clientWidth,
                 ellipsis: getComputedStyle(sym).textOverflow, symbol_box: box(sym), price_box: text(price).box,
                 top: box(li.querySelector('.item-top')), count_right: box(count)[2],
                 room_right: box(bottom)[2] - li.querySelector('.remove').offsetWidth - 8 };
      });
    })())"));
    ASSERT_EQ(rows.size(), 3u);
    for (const json& r : rows) {
      SCOPED_TRACE(r["symbol"].get<std::string>());
      EXPECT_EQ(r["title"], r["symbol"]);
      EXPECT_TRUE(inside(r["symbol_box"], r["top"]));
      EXPECT_LE(r["symbol_box"][2].get<double>(), r["price_box"][0].get<double>());
      if (r["cut"].get<bool>()) {
        EXPECT_EQ(r["ellipsis"], "ellipsis");
      }
      // The venue count at the row's right end, just before the remove button.
      EXPECT_NEAR(r["count_right"].get<double>(), r["room_right"].get<double>(), 1.0);
    }
    EXPECT_TRUE(rows[1]["cut"].get<bool>());
    EXPECT_FALSE(rows[0]["cut"].get<bool>());

    velmora_test::write_text(velmora_test::Display::output_dir() / fmt::format("extremes-texts-{}x{}.json", w.width, w.height),
                             measured.dump());
    // The lag tracks keep a readable width.
    const json tracks = json::parse(app.js("Array.from(document.querySelectorAll('.lag .lag-track')).map(t => t.getBoundingClientRect().width)"));
    for (const json& t : tracks) EXPECT_GE(t.get<double>(), 99.5);

    // The Add field's placeholder, whole: as many columns inked in the field as in a field
    // moved out of the sidebar and made wide enough for any text.
    const int as_is = placeholder_ink(app, fmt::format("extremes-placeholder-{}", w.width), false);
    const int wide = placeholder_ink(app, fmt::format("extremes-placeholder-{}-wide", w.width), true);
    EXPECT_GT(wide, 80);
    EXPECT_NEAR(as_is, wide, 1);

    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("extremes-texts-{}x{}", w.width, w.height))));
    // And the lag card, below the fold of the smaller windows.
    app.js("document.querySelector('.lag').scrollIntoView(), 0");
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot(fmt::format("extremes-lag-{}x{}", w.width, w.height))));
    app.js("window.scrollTo(0, 0), 0");
  }
}

// SOL as it opens, prices that do not move: a screenshot of the market view at its default size
// and every element's box, to set beside those of another build (only moving figures may differ).
TEST(ExtremesWindow, SolAtTheDefaultSize) {
  velmora_test::AppRig app({.quotes_per_second = 100, .flat = true});
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.venues > .venue .px.bid').length", "6"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.venue .px.bid').textContent", R"("149.991")", 60s));
  ASSERT_TRUE(app.resize(1420, 940));
  // The five exchanges live; Jupiter's first quote may or may not have come by then.
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.venues > .venue')).slice(0, 5)"
                          ".every(c => !!c.querySelector('.status .dot.ok'))",
                          "true", 60s));
  app.pump(1500ms);
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("extremes-sol-1420x940")));
  velmora_test::write_text(velmora_test::Display::output_dir() / "extremes-sol-1420x940.json",
                           app.js("Array.from(document.querySelectorAll('body *')).map(e => { const r = e.getBoundingClientRect(); "
                                  "return [e.tagName + '.' + e.className, r.left, r.top, r.width, r.height]; })"));
}

}  // namespace
