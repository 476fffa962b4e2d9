// The window as a trader uses it, in a real WebKitGTK view under the page's own policy: the
// lag bars drawn where their figures say, fields that keep every key typed while the market
// streams, long texts kept inside their boxes, and a link the desktop cannot open.

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "components/lag.hpp"
#include "components/trade.hpp"
#include "model.hpp"
#include "support/log_capture.hpp"
#include "ui/component.hpp"
#include "ui/window.hpp"
#include "window/app_rig.hpp"
#include "window/maker_and_keys.hpp"
#include "window/display.hpp"

// From gdk/gdkx.h, whose X11 macros (None, Bool...) break GoogleTest's headers.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

using namespace std::chrono_literals;
using velmora_core::Venue;
using velmora_core::VenueView;
using velmora_test::js_string;

using velmora_test::quoted;

// A window of the real stylesheet and policy showing one component.
class Shown {
 public:
  explicit Shown(velmora::ui::Node top) {
    velmora::ui::WindowConfig config{"use test", 900, 700,
                                     "<style>" + std::string(velmora::assets::kStyle) + "</style>"};
    window_ = std::make_unique<velmora::ui::Window>(config, velmora::ui::Contexts{}, std::move(top));
    window_->show();
  }
  std::string js(const std::string& script) { return window_->eval(script).value_or("<error>"); }
  bool wait_js(const std::string& script, const std::string& expected) {
    return velmora::ui::run_until([&] { return js(script) == expected; }, 60s);
  }
  velmora::ui::Window& window() { return *window_; }

 private:
  std::unique_ptr<velmora::ui::Window> window_;
};

std::vector<VenueView> with_leads(std::vector<std::pair<Venue, double>> leads) {
  auto views = velmora_core::default_venue_views();
  for (auto [venue, lead] : leads) views[venue.index()].lead_ms = lead;
  return views;
}

// Each bar's place in its track as fractions of the track's width, as WebKit laid it out:
// [venue, left, width, inline left, inline right, inline width].
constexpr const char* kBars = R"((function(){
  return Array.from(document.querySelectorAll('.lag-row:not(.lag-legend)')).map(function(row){
    var t=row.querySelector('.lag-track').getBoundingClientRect();
    var b=row.querySelector('.lag-bar');
    var r=b.getBoundingClientRect();
    return [row.querySelector('.lag-name').textContent, Math.round((r.left-t.left)/t.width*1000)/1000,
            Math.round(r.width/t.width*1000)/1000, b.style.left, b.style.right, b.style.width];
  });})())";

TEST(LagBarsWindow, BarsOfTheExamplesAreDrawnUnderThePolicy) {
  // +20, -5 and -15 ms and a venue at 0 ms: scale 20.
  Shown page(velmora::ui::component<velmora::components::LagPanel>(
      {with_leads({{Venue::Binance, -5.0}, {Venue::Bybit, 20.0}, {Venue::Gate, 0.0}, {Venue::Okx, -15.0}}), {}, 42}));
  ASSERT_TRUE(page.wait_js("document.querySelectorAll('.lag-bar').length", "4"));
  EXPECT_EQ(page.js(kBars), nlohmann::json::parse(R"([
      ["Bybit", 0.5, 0.5, "50%", "", "50%"],
      ["Gate", 0.5, 0, "", "50%", "0%"],
      ["Binance", 0.375, 0.125, "", "50%", "12.5%"],
      ["OKX", 0.125, 0.375, "", "50%", "37.5%"]])").dump());
  // Only the bar's properties went through; no other style attribute reaches the page.
  EXPECT_EQ(page.js("document.querySelectorAll('[style]:not(.lag-bar)').length"), "0");
  page.js("document.querySelector('.card.lag').scrollIntoView();0");
  velmora::ui::run_until([] { return false; }, 300ms);
  auto shot = velmora_test::Display::output_dir() / "lag-bars.png";
  ASSERT_TRUE(page.window().snapshot_png(shot.string()));
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

TEST(LagBarsWindow, BarsUnderOneMillisecondUseTheScaleOfOne) {
  Shown page(velmora::ui::component<velmora::components::LagPanel>(
      {with_leads({{Venue::Gate, -0.4}, {Venue::Mexc, 0.4}}), {}, 7}));
  ASSERT_TRUE(page.wait_js("document.querySelectorAll('.lag-bar').length", "2"));
  EXPECT_EQ(page.js(kBars), nlohmann::json::parse(R"([
      ["MEXC", 0.5, 0.2, "50%", "", "20%"],
      ["Gate", 0.3, 0.2, "", "50%", "20%"]])").dump());
}

// A trades table with one row whose failure text is far longer than the cell may be.
struct TradesTable : velmora::ui::Component<velmora::ui::NoProps> {
  velmora::ui::Node render() override {
    velmora_core::trade::TradeRecord r;
    r.id = 1;
    r.time = "12:00:00";
    r.sol = 0.1;
    r.status = velmora_core::trade::TradeStatus::failed(
        "simulation: " + std::string(40, 'x') + " program log: custom program error: 0x1771 " + std::string(60, 'y'));
    return velmora::ui::h("div").cls("card trade").child(
        velmora::ui::h("table").cls("trades").child(velmora::ui::h("tbody").child(
            velmora::ui::component<velmora::components::TradeRow>({r}))));
  }
};

TEST(TradesWindow, ALongStatusIsCutAt320PixelsWithAnEllipsis) {
  Shown page(velmora::ui::component<TradesTable>({}));
  ASSERT_TRUE(page.wait_js("!!document.querySelector('td.status')", "true"));
  const std::string cell = "document.querySelector('td.status')";
  const std::string text = "document.querySelector('td.status > span')";
  // The text shows at most 320 px of itself from the cell's padding on (the table may give
  // the cell more room than that; the text does not take it).
  EXPECT_EQ(page.js(text + ".getBoundingClientRect().right - " + cell + ".getBoundingClientRect().left"), "326");
  EXPECT_EQ(page.js(text + ".getBoundingClientRect().width"), "320");
  EXPECT_EQ(page.js(text + ".scrollWidth > 600"), "true");
  EXPECT_EQ(page.js("getComputedStyle(" + text + ").textOverflow"), quoted("ellipsis"));
  EXPECT_EQ(page.js(cell + ".getBoundingClientRect().height < 30"), "true");  // one line
  EXPECT_EQ(page.js(cell + ".className"), quoted("status error"));
}

TEST(DesktopWindow, ALinkNoHandlerOpensWritesNoLogLine) {
  Shown page(velmora::ui::component<TradesTable>({}));
  velmora_test::LogCapture logs;
  EXPECT_FALSE(page.window().desktop().open_uri("x-velmora-nothing-opens-this:abc"));
  EXPECT_EQ(logs.text(), "");
}

// ---------------------------------------------------------------------------------------
// Typing with real key events: xdotool sends them through the test's X server to the window
// holding the input focus, at 10 ms per key, while the market fakes stream 500 quotes/s.

using velmora_test::xdotool;

class TypingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<velmora_test::AppRig>(options_);
    ASSERT_TRUE(app_->wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
    // The market is streaming before the first key.
    ASSERT_TRUE(app_->wait_js("/^\\d+\\.\\d+$/.test(document.querySelector('aside .item .num').textContent)", "true"));
    GtkWidget* w = app_->window().gtk_window();
    gtk_window_present(GTK_WINDOW(w));
    gtk_widget_grab_focus(GTK_WIDGET(app_->window().view()));
    xid_ = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", xid_}));
    // What the page received, to tell keys that never arrived from keys undone.
    app_->js(R"((function(){window.__seen=[];window.__chars=0;
      ['keydown','focusin','focusout','input'].forEach(function(t){document.addEventListener(t,function(e){
        if(t==='keydown'&&e.key.length===1)__chars++;
        __seen.push(t==='keydown'?'k:'+e.key:t==='input'?'i:'+e.target.value:t+':'+e.target.tagName);},true);});
      window.addEventListener('blur',function(){__seen.push('window blur');});
      window.addEventListener('focus',function(){__seen.push('window focus');});return 0;})())");
  }
  // The page's record of the last try, on failure.
  std::string seen() { return app_->js("window.__seen === undefined ? 'page reloaded' : __seen"); }
  void TearDown() override { app_.reset(); }

  // Focuses the field in the page, empties it with the keyboard and types `text`.
  void type_into(const std::string& selector, const std::string& text) {
    app_->js("window.__seen !== undefined && (__seen.length = 0)");
    ASSERT_EQ(app_->js("(function(){var e=document.querySelector(" + js_string(selector) +
                       ");if(!e)return false;e.focus();return document.activeElement===e;})()"),
              "true");
    ASSERT_TRUE(xdotool({"key", "--delay", "10", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(app_->wait_js("document.querySelector(" + js_string(selector) + ").value", quoted(""), 60s)) << seen();
    type_keys(text);
  }
  // Types `text` where the focus is and waits until the page has had every key: under load
  // the keys reach the page well after xdotool is done.
  void type_keys(const std::string& text) {
    app_->js("__chars = 0");
    ASSERT_TRUE(xdotool({"type", "--delay", "10", text}));
    ASSERT_TRUE(app_->wait_js("__chars", std::to_string(text.size()), 60s)) << seen();
  }
  // The field's value once every batch of the application about those keys had time to
  // arrive (a batch built for an earlier key would have undone a later one by then).
  std::string settled_value(const std::string& selector) {
    app_->pump(400ms);
    app_->js("0");
    return app_->js("document.querySelector(" + js_string(selector) + ").value");
  }

  // Twenty tries of `text` typed into a field emptied first: each leaves exactly `text`, with
  // the caret at `caret` when one is given.
  void type_twenty_times(const char* selector, const std::string& text, const char* caret = nullptr) {
    int wrong = 0;
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      type_into(selector, text);
      if (HasFatalFailure()) return;
      const std::string got = settled_value(selector);
      if (got != quoted(text)) ++wrong;
      EXPECT_EQ(got, quoted(text)) << seen();
      if (caret) {
        EXPECT_EQ(app_->js(std::string("document.querySelector('") + selector + "').selectionStart"), caret);
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  velmora_test::FakeMarketOptions options_{.quotes_per_second = 500};
  std::unique_ptr<velmora_test::AppRig> app_;
  std::string xid_;
};

constexpr const char* kAddField = "aside form.add input";
constexpr const char* kSizeField = ".card.trade input[type=number]";

TEST_F(TypingWindow, TheAddFieldKeepsEveryKeyAndItsCaretThenClearsAfterAdd) {
  type_twenty_times(kAddField, "abcdefghijkl", "12");
  if (HasFatalFailure()) return;
  // The caret moved back into the text stays there while the application echoes the keys.
  ASSERT_TRUE(xdotool({"key", "--delay", "10", "Left", "Left", "Left"}));
  type_keys("xyz");
  EXPECT_EQ(settled_value(kAddField), quoted("abcdefghixyzjkl"));
  EXPECT_EQ(app_->js(std::string("document.querySelector('") + kAddField + "').selectionStart"), "12");

  // Enter adds what the field holds and the application clears the field.
  type_into(kAddField, "btc");
  ASSERT_EQ(settled_value(kAddField), quoted("btc"));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(app_->wait_js(std::string("document.querySelector('") + kAddField + "').value", quoted(""), 60s));
  ASSERT_TRUE(app_->wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("BTC"), 60s));
  EXPECT_EQ(app_->js("Array.from(document.querySelectorAll('aside .item strong')).map(e=>e.textContent).join(',')"),
            quoted("SOL,BTC"));
}

// The Add field clicked once with the pointer, which then rests where it clicked while
// symbols are typed in bursts of 12 ms a key, each ended by Return: the list grows under the
// pointer. Each token lookup takes 300 ms, so every add is shown in progress ("Adding …")
// while the field keeps the focus.
class BurstTypingWindow : public TypingWindow {
 protected:
  BurstTypingWindow() { options_.search_delay = 300ms; }

  std::string field_focused() {
    return app_->js(std::string("document.activeElement === document.querySelector('") + kAddField + "')");
  }
  std::string field_value() { return app_->js(std::string("document.querySelector('") + kAddField + "').value"); }
  // Clicks the Add field with the pointer, which stays there.
  void click_the_field() {
    const auto mid = nlohmann::json::parse(app_->js(std::string("(function(){var r=document.querySelector('") +
                                                    kAddField + "').getBoundingClientRect();"
                                                    "return [r.left+r.width/2,r.top+r.height/2];})()"));
    int vx = 0, vy = 0;  // the view sits under the menu bar
    gtk_widget_translate_coordinates(GTK_WIDGET(app_->window().view()), app_->window().gtk_window(), 0, 0, &vx, &vy);
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid_, std::to_string(vx + static_cast<int>(mid[0].get<double>())),
                         std::to_string(vy + static_cast<int>(mid[1].get<double>())), "click", "1"}));
    ASSERT_TRUE(app_->wait_js(std::string("document.activeElement === document.querySelector('") + kAddField + "')",
                              "true", 60s))
        << seen();
  }
  // One xdotool run: each symbol typed at 12 ms a key and followed by Return (a carriage
  // return, which xdotool types as Return; a line feed would be Linefeed), no pause.
  void type_each_with_return(const std::vector<std::string>& symbols) {
    std::string text;
    for (const auto& s : symbols) text += s + "\r";
    ASSERT_TRUE(xdotool({"type", "--delay", "12", text}));
  }
  // The token searches the fake was asked, in order.
  std::vector<std::string> searched() {
    std::vector<std::string> out;
    for (const auto& r : app_->market().jupiter().requests())
      if (r.path == "/tokens/v2/search") out.push_back(r.query);
    return out;
  }
};

constexpr const char* kWatched = "Array.from(document.querySelectorAll('aside .item strong')).map(e=>e.textContent).join(',')";
// The sidebar's "Waiting: …" note, null when there is none.
constexpr const char* kWaitingNote =
    "(Array.from(document.querySelectorAll('aside p.muted.small')).map(p=>p.textContent)"
    ".find(t=>t.startsWith('Waiting: ')) || null)";
// No add in progress on the page: no "Adding …" note and nothing waiting.
constexpr const char* kAddDone =
    "!Array.from(document.querySelectorAll('aside p')).some(p=>p.textContent.startsWith('Adding ')) && "
    "!Array.from(document.querySelectorAll('aside p')).some(p=>p.textContent.startsWith('Waiting: '))";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(BurstTypingWindow, NineSymbolsUnderAStillPointerAllArrive) {
  click_the_field();
  if (HasFatalFailure()) return;
  // The field element itself, to tell a field put in its place from the one clicked.
  app_->js(std::string("window.__field = document.querySelector('") + kAddField + "'), __seen.length = 0");
  std::string expected = "SOL";
  for (const char* s : {"btc", "eth", "jup", "bonk", "wif", "pyth", "ray", "orca", "doge"}) {
    ASSERT_TRUE(xdotool({"type", "--delay", "12", s}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    app_->pump(1500ms);
    expected += "," + upper(s);
    // Each burst starts once the page shows this symbol added and no add in progress, however
    // long a loaded machine took for it: the pointer rests over a list that has just grown.
    ASSERT_TRUE(app_->wait_js("(" + std::string(kAddDone) + ") && " + kWatched, quoted(std::as_const(expected)), 60s))
        << app_->js(kWatched) << "\n" << seen();
  }
  EXPECT_EQ(field_value(), quoted(""));
  EXPECT_EQ(field_focused(), "true") << seen();
  EXPECT_EQ(app_->js(std::string("window.__field === document.querySelector('") + kAddField + "')"), "true");
}

// Five symbols typed without a pause while each token search takes 400 ms: every Return
// takes the field's text at once, and the symbols are added in the order typed, each with
// a search of its own.
TEST_F(BurstTypingWindow, FiveSymbolsTypedWithoutAPauseAreAddedInTurn) {
  app_->market().set_search_delay(400ms);
  click_the_field();
  if (HasFatalFailure()) return;
  app_->js("__seen.length = 0");
  app_->record("waiting", kWaitingNote);
  const std::vector<std::string> typed{"btc", "eth", "xrp", "doge", "ada"};
  type_each_with_return(typed);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_->wait_js("(" + std::string(kAddDone) + ") && " + kWatched, quoted("SOL,BTC,ETH,XRP,DOGE,ADA"), 60s))
      << app_->js(kWatched) << "\n" << seen();
  EXPECT_EQ(field_value(), quoted(""));
  EXPECT_EQ(field_focused(), "true") << seen();
  EXPECT_EQ(app_->js("!!document.querySelector('aside p.error')"), "false");
  EXPECT_EQ(searched(), (std::vector<std::string>{"query=BTC", "query=ETH", "query=XRP", "query=DOGE", "query=ADA"}));

  // What waited was shown, and only ever the symbols after the one being added, in turn.
  const auto notes = nlohmann::json::parse(app_->recorded("waiting"));
  ASSERT_TRUE(notes.is_array());
  ASSERT_FALSE(notes.empty()) << "nothing was ever shown waiting";
  const std::vector<std::string> later{"ETH", "XRP", "DOGE", "ADA"};
  std::size_t first = 0;  // the first symbol of the last note; a note never goes back
  for (const auto& note : notes) {
    SCOPED_TRACE(note.dump());
    const std::string text = note.get<std::string>();
    bool found = false;
    for (std::size_t i = first; i < later.size() && !found; ++i) {
      for (std::size_t j = i + 1; j <= later.size() && !found; ++j) {
        std::string want = "Waiting: ";
        for (std::size_t k = i; k < j; ++k) want += (k > i ? ", " : "") + later[k];
        if (text == want) {
          found = true;
          first = i;
        }
      }
    }
    EXPECT_TRUE(found);
  }
}

// A Return while an add is in flight takes the field's text and empties the field at once:
// the symbol waits its turn, shown under "Adding …", while the field keeps the focus and the
// Add button looks as it always does. A long list of waiting symbols wraps in the sidebar.
TEST_F(BurstTypingWindow, AReturnWhileAnAddIsInFlightQueuesTheFieldsText) {
  click_the_field();
  if (HasFatalFailure()) return;
  // BTC's token search answers only once the rest has been typed and checked.
  auto lookup = app_->market().hold_search("BTC");
  ASSERT_TRUE(xdotool({"type", "--delay", "12", "btc"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  const bool adding = app_->wait_js("(document.querySelector('aside p.muted.small') || {}).textContent",
                                    quoted("Adding BTC\u2026"), 60s);
  if (!adding) lookup->open();
  ASSERT_TRUE(adding);
  const std::string button = "document.querySelector('aside form.add button')";
  EXPECT_EQ(app_->js(button + ".disabled"), "false");
  EXPECT_EQ(app_->js("getComputedStyle(" + button + ").opacity"), quoted("1"));

  type_each_with_return({"eth", "xrp", "doge", "ada", "abcdefghijklmno", "pyth"});
  if (HasFatalFailure()) return lookup->open();
  const std::string all_waiting = "Waiting: ETH, XRP, DOGE, ADA, ABCDEFGHIJKLMNO, PYTH";
  const bool waited = app_->wait_js(kWaitingNote, quoted(all_waiting), 60s);
  const std::string typed = field_value();
  const std::string focused = field_focused();
  const std::string refused = app_->js("!!document.querySelector('aside p.error')");
  // The note wraps inside the sidebar, under "Adding BTC…" and above the form.
  const std::string placed = app_->js(
      "(function(){var a=document.querySelector('aside').getBoundingClientRect();"
      "var ps=Array.from(document.querySelectorAll('aside > p'));"
      "var w=ps.find(p=>p.textContent.startsWith('Waiting: '));if(!w)return 'none';"
      "var r=w.getBoundingClientRect();var f=document.querySelector('aside form.add').getBoundingClientRect();"
      "var adding=w.previousElementSibling;"
      "return [r.left>=a.left&&r.right<=a.right, r.height>1.8*parseFloat(getComputedStyle(w).fontSize),"
      "w.scrollWidth<=w.clientWidth, r.bottom<=f.top, adding&&adding.textContent, a.width,"
      "document.scrollingElement.scrollWidth<=window.innerWidth];})()");
  const auto shot = app_->screenshot("sidebar-waiting");
  lookup->open();
  ASSERT_TRUE(waited) << app_->js(kWaitingNote) << "\n" << seen();
  EXPECT_EQ(typed, quoted(""));
  EXPECT_EQ(focused, "true") << seen();
  EXPECT_EQ(refused, "false");
  EXPECT_EQ(placed, nlohmann::json({true, true, true, true, "Adding BTC\u2026", 240, true}).dump());
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  ASSERT_TRUE(app_->wait_js("(" + std::string(kAddDone) + ") && " + kWatched,
                            quoted("SOL,BTC,ETH,XRP,DOGE,ADA,ABCDEFGHIJKLMNO,PYTH"), 60s))
      << app_->js(kWatched);
  EXPECT_EQ(field_value(), quoted(""));
  EXPECT_EQ(field_focused(), "true") << seen();
}

TEST_F(TypingWindow, TheSizeFieldKeepsEveryDigit) {
  ASSERT_TRUE(app_->wait_js(std::string("!!document.querySelector('") + kSizeField + "')", "true", 90s));
  type_twenty_times(kSizeField, "0.123456789");
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_->js(std::string("document.activeElement === document.querySelector('") + kSizeField + "')"), "true");
}

// A symbol with no break opportunity: the coordinator's refusal under the Add field wraps
// inside the sidebar and the page gains no horizontal scroll bar.
TEST(SidebarWindow, ALongRefusalWrapsInsideTheSidebar) {
  velmora_test::AppRig app;
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", quoted("SOL")));
  const std::string junk = "zz" + std::string(70, 'q') + "$$";
  ASSERT_TRUE(app.type("aside form input", junk));
  ASSERT_TRUE(app.click("aside form button"));
  ASSERT_TRUE(app.wait_js("(document.querySelector('aside p.error') || {}).textContent",
                          quoted("\"" + junk + "\" is not a ticker symbol"), 60s));
  EXPECT_EQ(app.js("(function(){var a=document.querySelector('aside').getBoundingClientRect();"
                   "var p=document.querySelector('aside p.error').getBoundingClientRect();"
                   "return p.left>=a.left&&p.right<=a.right;})()"),
            "true");
  EXPECT_EQ(app.js("document.querySelector('aside').getBoundingClientRect().width"), "240");
  EXPECT_EQ(app.js("document.scrollingElement.scrollWidth <= window.innerWidth"), "true");
  EXPECT_EQ(app.js("document.querySelector('aside').scrollWidth <= document.querySelector('aside').clientWidth"),
            "true");
  app.screenshot("sidebar-long-refusal");
}

}  // namespace
