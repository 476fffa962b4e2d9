// Where the focus goes when the pressed control goes, with real key events: Return on the
// live switch's buttons and on the banners' dismiss buttons, sent by xdotool through the
// test's X server to the window, and the element that holds the focus afterwards read in
// the page. The next Tab goes on from there, not from the top of the page.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notice.hpp"
#include "support/http_server.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"
#include "ui/window.hpp"
#include "update_check.hpp"
#include "window/app_rig.hpp"
#include "window/maker_and_keys.hpp"
#include "window/display.hpp"

// From gdk/gdkx.h, whose X11 macros (None, Bool...) break GoogleTest's headers.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

// Named, so the unity build keeps these apart from the other window tests' helpers.
namespace focus_window {
namespace {

using namespace std::chrono_literals;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::js_string;
using velmora_test::quoted;

using velmora_test::xdotool;

// The maker's download server: an update and the product's notice.
struct Maker : velmora_test::UpdateAndNoticeServer {
  Maker() : UpdateAndNoticeServer("n-9") {}
};

// The focused element as a person would tell it: its tag and classes, and its name (its
// label, else its text); "body" when nothing is focused.
constexpr const char* kFocused = R"((function(){var e=document.activeElement;
  if(!e||e===document.body)return 'body';
  var name=e.getAttribute('aria-label')||e.textContent.replace(/\s+/g,' ').trim().slice(0,40);
  return e.tagName.toLowerCase()+(e.className?'.'+e.className.split(' ').join('.'):'')+': '+name;})())";

// Whether the focused element comes after the one `selector` finds, in the page's order.
std::string focus_follows(const std::string& selector) {
  return "(function(){var a=document.querySelector(" + js_string(selector) +
         "),e=document.activeElement;if(!a||!e||e===document.body)return false;"
         "return !!(a.compareDocumentPosition(e)&Node.DOCUMENT_POSITION_FOLLOWING);})()";
}

// Focuses the first element of `selector` whose text or label is `name`.
std::string focus_named(const std::string& selector, const std::string& name) {
  return "(function(){var e=Array.from(document.querySelectorAll(" + js_string(selector) +
         ")).find(x=>(x.getAttribute('aria-label')||x.textContent)===" + js_string(name) +
         ");if(!e)return false;e.focus();return document.activeElement===e;})()";
}

void answer_as_a_funded_wallet(velmora_test::FakeSolana& solana) {
  solana.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
  solana.result("getTokenAccountsByOwner",
                R"({"context":{"slot":1},"value":[{"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":20.5}}}}}}]})");
}

class FocusWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISABLE_UPDATE_CHECK");
    answer_as_a_funded_wallet(solana_);
    velmora_test::start_with_watchlist({"SOL"});
    const auto folder = velmora_test::Display::home() / ".config" / "velmora";
    auto made = velmora_core::trade::wallet::create(folder / "hot-wallet.json");
    ASSERT_TRUE(made) << made.error().full();
    app_ = std::make_unique<velmora_test::AppRig>(velmora_test::FakeMarketOptions{},
                                                  maker_.endpoints() + "solana_rpc = \"" + solana_.url() + "\"\n");
    ASSERT_TRUE(app_->resize(640, 900, 640));
    ASSERT_TRUE(app_->wait_js("document.querySelectorAll('main.app > .banner').length", "2", 60s));
    ASSERT_TRUE(app_->wait_js("Array.from(document.querySelectorAll('.wallet-row .num')).map(e=>e.textContent).join('/')",
                              quoted("1.5000 SOL/20.50 USDT"), 90s));
    GtkWidget* w = app_->window().gtk_window();
    gtk_window_present(GTK_WINDOW(w));
    gtk_widget_grab_focus(GTK_WIDGET(app_->window().view()));
    xid_ = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", xid_}));
  }
  void TearDown() override { app_.reset(); }

  // Presses `key` where the focus is, then waits until the focused element is `then`.
  void press(const std::string& key, const std::string& then) {
    ASSERT_TRUE(xdotool({"key", "--delay", "10", key}));
    EXPECT_TRUE(app_->wait_js(kFocused, quoted(then), 60s)) << app_->js(kFocused);
  }

  Maker maker_;
  velmora_test::FakeSolana solana_;
  std::unique_ptr<velmora_test::AppRig> app_;
  std::string xid_;
};

TEST_F(FocusWindow, ReturnOnTheLiveSwitchLeavesTheFocusOnWhatTakesItsPlace) {
  app_->js("document.querySelector('.card.trade').scrollIntoView({block:'center'}), 0");
  ASSERT_EQ(app_->js(focus_named(".card.trade button", "Enable live trading\u2026")), "true");
  // The confirmation's first control.
  press("Return", "button.btn.danger: Confirm live");
  auto shot = app_->screenshot("focus-confirm-live-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
  // Confirmed: the switch, which says "Back to dry run" once the trade task turned live on.
  press("Return", "button.btn.ghost: Back to dry run");
  EXPECT_EQ(app_->js("document.querySelector('.card.trade .badge').textContent"), quoted("LIVE"));
  shot = app_->screenshot("focus-back-to-dry-run-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
  // Shift+Tab goes back from the switch to the control before it, not from the page's end.
  ASSERT_TRUE(xdotool({"key", "--delay", "10", "shift+Tab"}));
  EXPECT_TRUE(app_->wait_js(kFocused, quoted("button.btn.buy: Buy SOL with USDT"), 60s)) << app_->js(kFocused);

  // Cancel hands the focus back to the offer.
  ASSERT_EQ(app_->js(focus_named(".card.trade button", "Back to dry run")), "true");
  press("Return", "button.btn.ghost: Enable live trading\u2026");
  press("Return", "button.btn.danger: Confirm live");
  ASSERT_TRUE(xdotool({"key", "--delay", "10", "Tab"}));
  EXPECT_TRUE(app_->wait_js(kFocused, quoted("button.btn.ghost: Cancel"), 60s)) << app_->js(kFocused);
  press("Return", "button.btn.ghost: Enable live trading\u2026");
}

TEST_F(FocusWindow, ReturnOnABannersDismissButtonLeavesTheFocusOnTheNextBannerThenThePanel) {
  ASSERT_EQ(app_->js(focus_named("main.app > .banner button", "Dismiss the update notice")), "true");
  press("Return", "button.banner-dismiss: Dismiss the notice");
  EXPECT_EQ(app_->js("document.querySelectorAll('main.app > .banner').length"), "1");
  auto shot = app_->screenshot("focus-next-banner-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
  // The last banner gone: the top of the panel under them.
  ASSERT_TRUE(xdotool({"key", "--delay", "10", "Return"}));
  EXPECT_TRUE(app_->wait_js("document.activeElement===document.querySelector('main.app header.top')", "true", 60s))
      << app_->js(kFocused);
  EXPECT_EQ(app_->js("document.activeElement.querySelector('h1').textContent"), quoted("SOL / USDT"));
  EXPECT_EQ(app_->js("document.querySelectorAll('main.app > .banner').length"), "0");
  shot = app_->screenshot("focus-panel-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
  // The next Tab goes on into the panel, not to the watchlist at the top of the page.
  ASSERT_TRUE(xdotool({"key", "--delay", "10", "Tab"}));
  EXPECT_TRUE(app_->wait_js(focus_follows("main.app header.top"), "true", 60s)) << app_->js(kFocused);
}

}  // namespace
}  // namespace focus_window
