// The window as a screen reader reads it: the whole application on a private accessibility
// bus, its tree walked through AT-SPI from a reader process, every text the page shows
// found there, and the banners at the top as alerts that are announced when they appear.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notice.hpp"
#include "startup.hpp"
#include "support/http_server.hpp"
#include "support/temp_folder.hpp"
#include "trade/daily.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"
#include "update_check.hpp"
#include "window/a11y.hpp"
#include "window/app_rig.hpp"
#include "window/maker_and_keys.hpp"
#include "window/display.hpp"

namespace a11y_window {

using namespace std::chrono_literals;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::quoted;
namespace a11y = velmora_test::a11y;

// The maker's download server: an update and the product's notice.
struct Maker : velmora_test::UpdateAndNoticeServer {
  Maker() : UpdateAndNoticeServer("n-1") {}
};

// Every text the page shows, one per rendered text node, white space collapsed (a hidden one,
// such as a remove button until the pointer is over its row, is neither shown nor on the bus).
constexpr const char* kShownTexts = R"((function(){
  var out=[];var w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT);
  for(var n=w.nextNode();n;n=w.nextNode()){
    var t=n.data.replace(/\s+/g,' ').trim();if(!t)continue;
    var r=document.createRange();r.selectNodeContents(n);
    if(!r.getClientRects().length||getComputedStyle(n.parentElement).visibility!=='visible')continue;
    out.push(t);
  }
  return out;})())";

// As a screen reader compares: white space collapsed, embedded objects left out, case folded
// (the stylesheet writes some headings in capitals).
std::string plain(std::string s) {
  for (std::size_t at; (at = s.find("\xef\xbf\xbc")) != std::string::npos;) s.replace(at, 3, " ");
  std::string out;
  for (const char c : s) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The page's texts that no object of the page on the bus holds, in its name or its text.
std::vector<std::string> missing_from_the_bus(const std::vector<std::string>& shown,
                                              const std::vector<a11y::Object>& page) {
  std::vector<std::string> missing;
  for (const auto& t : shown) {
    const std::string want = plain(t);
    bool found = false;
    for (const auto& o : page)
      if (plain(o.name).find(want) != std::string::npos || plain(o.text).find(want) != std::string::npos) {
        found = true;
        break;
      }
    if (!found) missing.push_back(t);
  }
  return missing;
}

// Reads the page and the bus while nothing changes on screen (the market-data thread is
// stopped first) and finds every shown text on the bus; the page's objects.
std::vector<a11y::Object> every_text_is_on_the_bus(velmora_test::AppRig& app, const std::string& shot) {
  app.stop_market_data();
  // With its snapshots stopped the window marks the cards stale: waited for, so that only the
  // count of seconds since the last update changes while the bus is read.
  EXPECT_TRUE(app.wait_js("document.body.innerText.includes('no update for')", "true", 60s));
  app.pump(1s);
  const auto shown_now = [&] {
    auto texts = nlohmann::json::parse(app.js(kShownTexts)).get<std::vector<std::string>>();
    for (auto& t : texts)
      if (t.starts_with("no update for ")) t = "no update for";
    return texts;
  };
  const auto shown = shown_now();
  std::string why;
  const auto page = a11y::page_objects(a11y::read_tree(why));
  EXPECT_FALSE(page.empty()) << why;
  EXPECT_EQ(shown_now(), shown) << "the page changed while the bus was read";
  const auto missing = missing_from_the_bus(shown, page);
  EXPECT_TRUE(missing.empty()) << "not on the bus: " << nlohmann::json(missing).dump(1) << "\nthe page on the bus:\n"
                               << a11y::dump(page);
  // The top of the page, then the trade card, for people to look at.
  auto path = app.screenshot(shot);
  EXPECT_TRUE(velmora_test::looks_drawn(path)) << path;
  app.js("document.querySelector('.card.trade').scrollIntoView({block:'center'});true");
  path = app.screenshot(shot + "-trade");
  EXPECT_TRUE(velmora_test::looks_drawn(path)) << path;
  return page;
}

// The object of `role` whose name is `name`; null when there is none.
const a11y::Object* find(const std::vector<a11y::Object>& page, const std::string& role, const std::string& name) {
  for (const auto& o : page)
    if (o.role == role && o.name == name) return &o;
  return nullptr;
}

std::string text_of(velmora_test::AppRig& app, const std::string& selector) {
  return nlohmann::json::parse(app.js("document.querySelector(" + velmora_test::js_string(selector) +
                                      ")?.textContent ?? ''"))
      .get<std::string>();
}

// A wallet anyone can read, a day's count that cannot be read (live refused beside the
// switch), an update and a notice, and the folder replaced while the window is open: every
// text on the bus, each banner an alert named by its text, the new one announced.
TEST(A11yWindow, EveryTextAndEachBannerAsAnAlertAt640AtTextScale150) {
  unsetenv("DISABLE_UPDATE_CHECK");
  Maker maker;
  velmora_test::FakeSolana solana;
  velmora_test::start_with_watchlist({"SOL"});
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  velmora::FolderClaim claim = velmora::claim_config_folder();
  const auto wallet = folder / "hot-wallet.json";
  auto made = velmora_core::trade::wallet::create(wallet);
  ASSERT_TRUE(made) << made.error().full();
  std::filesystem::permissions(wallet, std::filesystem::perms(0644));
  velmora_test::write_text(folder / "daily.json", R"({"date":")" + velmora_core::trade::today() + R"(","sol":4.)");

  a11y::Listener heard;
  velmora_test::AppRig app({}, maker.endpoints() + "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(heard.ready());
  auto watch = std::make_unique<velmora::FolderWatch>(claim.lock, app.folder_note(), 1);
  ASSERT_TRUE(app.resize(960, 940, 640));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('main.app > .banner').length", "2", 60s));
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.trade .refusal')", "true", 60s));
  const std::string permission = text_of(app, ".wallet-row .error");
  EXPECT_TRUE(permission.starts_with(wallet.string() + " is readable by other users (mode 644)")) << permission;
  const std::string refusal = text_of(app, ".card.trade .refusal");
  EXPECT_EQ(refusal, "live trading is refused until daily.json is fixed or removed");

  // As a screen reader does on a page's load: the whole page read once.
  std::string why;
  auto before = a11y::page_objects(a11y::read_tree(why));
  ASSERT_FALSE(before.empty()) << why;
  const std::string update = text_of(app, "main.app > .banner:not(.notice) .banner-text");
  const std::string news = text_of(app, "main.app > .banner.notice .banner-text");
  EXPECT_EQ(update, "Velmora 0.2.0 is available (you have 0.1.3).");
  EXPECT_EQ(news, "Velmora keeps its files in ~/.config");
  EXPECT_NE(find(before, "notification", update), nullptr) << a11y::dump(before);
  EXPECT_NE(find(before, "notification", news), nullptr) << a11y::dump(before);
  // Each dismiss button is named by what it dismisses.
  EXPECT_NE(find(before, "push button", "Dismiss the update notice"), nullptr) << a11y::dump(before);
  EXPECT_NE(find(before, "push button", "Dismiss the notice"), nullptr) << a11y::dump(before);
  // A title describes what it is on; the name stays what the element shows.
  for (const std::string title : {"Best gross edge between two venues", "Venues quoting now / venues listing it",
                                  "Median time for a message to reach this machine",
                                  "Local receive time minus the exchange's timestamp"})
    for (const auto& o : before) EXPECT_NE(o.name, title) << o.role << "\n" << a11y::dump(before);
  // The watchlist's row is read word by word: the symbol, the price, the edge, the venues.
  bool row_read = false;
  for (const auto& o : before)
    row_read = row_read || (o.role == "list item" &&
                            std::regex_match(o.name, std::regex(R"(SOL \S+ (\S+ bps \(\S+ %\)|\S+) (\d+/\d+|none))")));
  EXPECT_TRUE(row_read) << a11y::dump(before);

  // Restored from a backup under the running window: the alert is said as it appears.
  std::filesystem::rename(folder, folder.string() + ".old");
  std::filesystem::copy(folder.string() + ".old", folder, std::filesystem::copy_options::recursive);
  const std::string replaced = velmora::folder_replaced_note(folder);
  ASSERT_TRUE(app.wait_js("document.querySelector('main.app > .banner.alert')?.textContent ?? null", quoted(replaced), 60s));
  auto said = heard.wait_for([&](const nlohmann::json& e) {
    return e.value("type", "") == "object:children-changed:add" && e.contains("child") &&
           e["child"].value("role", "") == "notification" && e["child"].value("name", "") == replaced;
  });
  EXPECT_TRUE(said) << "heard:\n" << [&] {
    std::string all;
    for (const auto& e : heard.events()) all += e.dump().substr(0, 400) + "\n";
    return all;
  }();

  const auto page = every_text_is_on_the_bus(app, "a11y-alerts-wallet-note-refusal-640-at-150");
  const auto* alert = find(page, "notification", replaced);
  ASSERT_NE(alert, nullptr) << a11y::dump(page);
  EXPECT_EQ(alert->attributes.count("container-live") ? alert->attributes.at("container-live") : "", "assertive");
  EXPECT_NE(find(page, "notification", update), nullptr);
  EXPECT_NE(find(page, "notification", news), nullptr);
  watch.reset();
}

// The node's answers for a wallet of 1.5 SOL and 20.5 USDT.
void answer_as_a_funded_wallet(velmora_test::FakeSolana& solana) {
  solana.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
  solana.result("getTokenAccountsByOwner",
                R"({"context":{"slot":1},"value":[{"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":20.5}}}}}}]})");
}

// A usable wallet: its label, its key and both balances on the bus, with the rest of the page.
TEST(A11yWindow, LoadedWalletRowAt640AtTextScale150) {
  velmora_test::FakeSolana solana;
  answer_as_a_funded_wallet(solana);
  velmora_test::start_with_watchlist({"SOL"});
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  auto made = velmora_core::trade::wallet::create(folder / "hot-wallet.json");
  ASSERT_TRUE(made) << made.error().full();
  const std::string key = made->public_key_base58();

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(app.resize(960, 940, 640));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.wallet-row > *')).map(e=>e.textContent).join('|')",
                          quoted("Wallet|" + key + "|1.5000 SOL|20.50 USDT|Refresh"), 90s));
  // An opportunity in the event log: figures in boxes of their own beside its words.
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.events li.ev.opp')", "true", 90s));
  const auto page = every_text_is_on_the_bus(app, "a11y-wallet-640-at-150");
  // Each line of the log is read as words: its time, a blank, its message as shown.
  const auto lines = nlohmann::json::parse(app.js(
      "Array.from(document.querySelectorAll('.card.events li')).map(l=>Array.from(l.children).map(c=>c.textContent).join(' '))"));
  ASSERT_FALSE(lines.empty());
  bool opportunity = false;
  for (const auto& line : lines) {
    const std::string want = line.get<std::string>();
    opportunity = opportunity || want.find(" gross, ") != std::string::npos;
    EXPECT_NE(find(page, "list item", want), nullptr) << want << "\n" << a11y::dump(page);
  }
  EXPECT_TRUE(opportunity) << lines.dump(1);
  for (const std::string& want : std::vector<std::string>{"Wallet", key, "1.5000 SOL", "20.50 USDT"}) {
    bool found = false;
    for (const auto& o : page) found = found || plain(o.said()) == plain(want);
    EXPECT_TRUE(found) << want << " is not an object's whole text on the bus:\n" << a11y::dump(page);
  }
  EXPECT_NE(find(page, "push button", "Refresh"), nullptr);
}

}  // namespace a11y_window
