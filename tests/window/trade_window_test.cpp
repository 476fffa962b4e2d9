// The trade panel in the whole application: a hot wallet created from the window, a dry-run
// sell and a live sell clicked in the page, against the loopback Jupiter swap API and a
// JSON-RPC node that verifies every transaction's signature; the transaction link handed to
// the desktop's default handler. A damaged daily.json refuses live trading in the page until
// it is fixed; one dated after today holds its count against today, with a note.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"
#include "trade/base58.hpp"
#include "trade/daily.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"
#include "window/app_rig.hpp"
#include "window/display.hpp"
#include "window/uri_catcher.hpp"

namespace {

// daily.json without the instant of each day's last swap, which follows the real clock.
std::string daily_counts(const std::filesystem::path& file) {
  static const std::regex instants(R"(,"last":[0-9]+|,"earlier_last":\{[^}]*\})");
  return std::regex_replace(velmora_test::read_text(file), instants, "");
}

using namespace std::chrono_literals;
using velmora_test::FakeSolana;
using velmora_test::FakeSwapApi;
using velmora_test::Gate;
using velmora_test::HttpRequestSeen;
using velmora_test::js_string;

constexpr const char* kUsdtMint = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";

// The JSON text of a JavaScript string.
using velmora_test::quoted;

// A confirmed transaction's metadata: the owner's USDT went from `pre` to `post`.
std::string settlement(const std::string& owner, double pre, double post, std::uint64_t fee) {
  auto entry = [&](double amount) {
    return nlohmann::json{{"owner", owner}, {"mint", kUsdtMint}, {"uiTokenAmount", {{"uiAmount", amount}}}};
  };
  nlohmann::json result = {{"meta", {{"fee", fee}, {"preTokenBalances", {entry(pre)}}, {"postTokenBalances", {entry(post)}}}}};
  return result.dump();
}

// Clicks the first element under `selector` whose text is `text`.
bool click_text(velmora_test::AppRig& app, const std::string& selector, const std::string& text) {
  return app.js("(function(){var e=Array.from(document.querySelectorAll(" + js_string(selector) +
                ")).find(x=>x.textContent===" + js_string(text) + ");if(!e)return false;e.click();return true;})()") ==
         "true";
}

// The newest swap row's status cell, as "text|classes"; null while there is no row.
constexpr const char* kFirstStatus =
    "(function(){var td=document.querySelector('table.trades tbody tr td.status');"
    "return td?td.textContent+'|'+td.className:null;})()";
constexpr const char* kFirstStatusText = "document.querySelector('table.trades tbody tr td.status')?.textContent ?? null";

// Waits until the newest row shows the pending stage `text`, then lets the request that
// holds the swap in that stage answer: the stage is on screen for as long as the test needs
// to see it, whatever the speed of the machine and of the 100 ms refresh.
bool shown_then_open(velmora_test::AppRig& app, const std::string& text, velmora_test::Gate& gate) {
  const bool shown = app.wait_js(kFirstStatusText, quoted(text), 60s);
  gate.open();
  return shown;
}

// The node's answers for a wallet of 1.5 SOL and 20.5 USDT whose swaps simulate cleanly and
// are confirmed at once.
void answer_as_a_funded_wallet(FakeSolana& solana) {
  solana.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
  solana.result("getTokenAccountsByOwner",
                R"({"context":{"slot":1},"value":[{"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":20.5}}}}}}]})");
  solana.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":null,"logs":["Program log: ok"]}})");
  solana.result("getSignatureStatuses", R"({"context":{"slot":1},"value":[{"confirmationStatus":"confirmed","err":null}]})");
  solana.result("getBlockHeight", "900");
}

// The configuration folder with a wallet of an earlier run, whose swaps the fake builds;
// `owner` gets its public key, and stays empty when the wallet could not be made.
std::filesystem::path folder_with_a_wallet(FakeSwapApi& api, std::string* owner) {
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  std::filesystem::create_directories(folder);
  auto made = velmora_core::trade::wallet::create(folder / "hot-wallet.json");
  if (!made) {
    ADD_FAILURE() << made.error().full();
    return folder;
  }
  api.build_for(made->public_key(), 1000);
  *owner = made->public_key_base58();
  return folder;
}

// Swap builds come from the fake; true once the card shows the wallet `owner`.
bool builds_swaps_for_the_wallet_shown(velmora_test::AppRig& app, FakeSwapApi& api, const std::string& owner) {
  app.market().jupiter().on("/swap/v1/swap", [&api](const HttpRequestSeen&) { return api.build_answer(); });
  return app.wait_js("document.querySelector('.card.trade code.pubkey')?.textContent ?? null",
                     velmora_test::quoted(owner), 90s);
}

std::string first_row_cell(velmora_test::AppRig& app, int index) {
  return app.js("document.querySelectorAll('table.trades tbody tr')[0].children[" + std::to_string(index) +
                "].textContent");
}

TEST(TradeWindow, HotWalletDryRunAndLiveSellWithTheExplorerLink) {
  velmora_test::UriCatcher browser;
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\nexplorer = \"https://explorer.test\"\n");
  // The quotes come from the market fake (the price the market view shows); the swap build
  // from the swap API fake, held at its gate while the row shows "quoting…".
  app.market().jupiter().on("/swap/v1/swap", [&api](const HttpRequestSeen&) { return api.build_answer(); });

  // The default watchlist holds SOL: its market view carries the trade card, without a wallet.
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.trade .wallet-row button.btn')", "true", 90s));
  EXPECT_EQ(app.js("document.querySelector('.card.trade .wallet-row button.btn').textContent"),
            quoted("Create hot wallet"));
  const auto wallet_file = app.config_dir() / "hot-wallet.json";
  EXPECT_EQ(app.js("document.querySelector('.card.trade .wallet-row .muted').textContent"),
            quoted("No hot wallet at " + wallet_file.string()));
  EXPECT_EQ(app.js("document.querySelector('.card.trade .badge').textContent"), quoted("DRY RUN"));
  EXPECT_EQ(app.js("document.querySelector('.card.trade button.sell').disabled"), "true");
  // The access line names the node's host with its port.
  const std::string rpc_host = solana.server.base_url().substr(std::string("http://").size());
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes('RPC " +
                   rpc_host + " '))"),
            "true");

  ASSERT_TRUE(app.click(".card.trade .wallet-row button.btn"));
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.trade .wallet-row code.pubkey')", "true", 60s));
  const std::string shown = nlohmann::json::parse(app.js("document.querySelector('.card.trade code.pubkey').textContent"));
  auto key = velmora_core::trade::base58_decode(shown);
  ASSERT_TRUE(key.has_value() && key->size() == 32) << shown;
  velmora_core::trade::PublicKey wallet{};
  std::copy(key->begin(), key->end(), wallet.begin());
  EXPECT_TRUE(std::filesystem::exists(wallet_file));
  api.build_for(wallet, 1000);
  solana.result("getTransaction", settlement(shown, 100.0, 114.9, 5000));
  // The balances of the refresh after the creation.
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.wallet-row .num')).map(e=>e.textContent).join('/')",
                          quoted("1.5000 SOL/20.50 USDT"), 60s));

  // A dry-run sell of 0.1 SOL, each pending stage held until the page shows it.
  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  auto build = api.hold_builds();
  auto simulation = solana.hold("simulateTransaction");
  app.record("status", kFirstStatus);
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(shown_then_open(app, "quoting\u2026", *build)) << app.recorded("status");
  ASSERT_TRUE(shown_then_open(app, "simulating\u2026", *simulation)) << app.recorded("status");
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("would succeed"), 60s)) << app.recorded("status");
  // Every frame the page painted, none left out and none between.
  EXPECT_EQ(app.recorded("status"),
            nlohmann::json({"quoting\u2026|status pending", "simulating\u2026|status pending", "would succeed|status ok"})
                .dump());
  EXPECT_EQ(first_row_cell(app, 1), quoted("Sell SOL"));
  EXPECT_EQ(first_row_cell(app, 2), quoted("0.1"));
  EXPECT_EQ(first_row_cell(app, 3), quoted("dry"));
  EXPECT_EQ(app.js("document.querySelectorAll('table.trades tbody tr')[0].children[9].children.length"), "0");
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_EQ(solana.verified(), 1);

  // Live: the switch asks first, then the trade task turns it on.
  ASSERT_TRUE(click_text(app, ".card.trade button", "Enable live trading\u2026"));
  ASSERT_TRUE(app.wait_js("!!Array.from(document.querySelectorAll('.card.trade button')).find(b=>b.textContent==='Confirm live')",
                          "true", 60s));
  EXPECT_EQ(app.js("document.querySelector('.card.trade .trade-controls .error').textContent"),
            quoted("Real funds will be swapped."));
  EXPECT_EQ(app.js("document.querySelector('.card.trade .badge').textContent"), quoted("DRY RUN"));
  ASSERT_TRUE(click_text(app, ".card.trade button", "Confirm live"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').textContent", quoted("LIVE"), 60s));
  EXPECT_EQ(app.js("document.querySelector('.card.trade').classList.contains('live')"), "true");

  // A live sell: the confirmation is held at the node's first status query.
  build = api.hold_builds();
  simulation = solana.hold("simulateTransaction");
  auto statuses = solana.hold("getSignatureStatuses");
  app.record("status", kFirstStatus);
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(shown_then_open(app, "quoting\u2026", *build)) << app.recorded("status");
  ASSERT_TRUE(shown_then_open(app, "simulating\u2026", *simulation)) << app.recorded("status");
  ASSERT_TRUE(shown_then_open(app, "confirming\u2026", *statuses)) << app.recorded("status");
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("confirmed"), 60s)) << app.recorded("status");
  // The first entry is the dry-run row's, the newest until the click.
  EXPECT_EQ(app.recorded("status"),
            nlohmann::json({"would succeed|status ok", "quoting\u2026|status pending", "simulating\u2026|status pending",
                            "confirming\u2026|status pending", "confirmed|status ok"})
                .dump());
  EXPECT_EQ(app.js("document.querySelectorAll('table.trades tbody tr').length"), "2");
  EXPECT_EQ(first_row_cell(app, 3), quoted("live"));
  // The settlement's fill (14.9 USDT for 0.1 SOL) and fee (5000 lamports) arrive with the end.
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('table.trades tbody tr')[0].children[7].textContent",
                          quoted("0.000005"), 60s));
  EXPECT_EQ(first_row_cell(app, 5), quoted("149.000"));

  // The node saw the simulations and the send signed by the wallet; the link shows its signature.
  ASSERT_GE(solana.count("sendTransaction"), 1u);
  EXPECT_EQ(solana.refused(), 0);
  const std::string signature =
      nlohmann::json::parse(app.js("document.querySelector('table.trades tbody tr a').title")).get<std::string>();
  EXPECT_EQ(signature.size() >= 64, true) << signature;
  EXPECT_EQ(app.js("document.querySelector('table.trades tbody tr a').textContent"),
            quoted(signature.substr(0, 4) + "\u2026" + signature.substr(signature.size() - 4)));
  // Both builds were asked for the wallet shown in the panel.
  std::vector<std::string> build_owners;
  for (const auto& r : app.market().jupiter().requests())
    if (r.path == "/swap/v1/swap") build_owners.push_back(nlohmann::json::parse(r.body).value("userPublicKey", ""));
  EXPECT_EQ(build_owners, (std::vector<std::string>{shown, shown}));

  // The card with both rows in sight for the picture.
  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  auto shot = app.screenshot("trade-panel-after-live-swap");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // A real link: its href "#", the keyboard reaches it, the pointer shows a link.
  const std::string link = "document.querySelector('table.trades tbody tr a')";
  EXPECT_EQ(app.js(link + ".getAttribute('href')"), quoted("#"));
  EXPECT_EQ(app.js("(function(){var a=" + link + ";a.focus();return document.activeElement===a;})()"), "true");
  EXPECT_EQ(app.js(link + ".matches(':any-link')"), "true");
  // The link goes to the desktop's default handler; the page stays where it is, scrolled
  // as it was (a followed "#" would jump to the top).
  const std::string page = app.js("location.href");
  const std::string scrolled = app.js("document.scrollingElement.scrollTop");
  ASSERT_NE(scrolled, "0");
  ASSERT_TRUE(app.click("table.trades tbody tr a"));
  ASSERT_TRUE(browser.wait_for(1));
  EXPECT_EQ(browser.uris(), std::vector<std::string>{"https://explorer.test/tx/" + signature});
  EXPECT_EQ(app.js("location.href"), page);
  EXPECT_EQ(app.js("document.scrollingElement.scrollTop"), scrolled);
  EXPECT_EQ(app.js("!!document.querySelector('.card.trade')"), "true");
  EXPECT_EQ(app.window().refused_navigations(), 0);
}

// The text of the first element under `selector`; null when there is none.
std::string text_of(velmora_test::AppRig& app, const std::string& selector) {
  return app.js("document.querySelector(" + js_string(selector) + ")?.textContent ?? null");
}

// The refusal beside the live switch has a box inside the trade card.
constexpr const char* kRefusalInCard =
    "(function(){var r=document.querySelector('.card.trade .refusal').getBoundingClientRect();"
    "var c=document.querySelector('.card.trade').getBoundingClientRect();"
    "return r.width>0&&r.height>0&&r.left>=c.left&&r.right<=c.right&&r.top>=c.top&&r.bottom<=c.bottom;})()";

// Every note of the trade card has a box inside the card; "inside" or what is outside.
constexpr const char* kNotesInCard =
    "(function(){var c=document.querySelector('.card.trade').getBoundingClientRect();"
    "var ps=document.querySelectorAll('.card.trade > p.error.small');if(!ps.length)return 'no note';"
    "for(var i=0;i<ps.length;i++){var r=ps[i].getBoundingClientRect();"
    "if(!(r.width>0&&r.height>0&&r.left>=c.left&&r.right<=c.right&&r.top>=c.top&&r.bottom<=c.bottom))"
    "return ps[i].textContent;}return 'inside';})()";

// "Enable live trading…", then "Confirm live" once the page shows it.
bool ask_for_live(velmora_test::AppRig& app) {
  if (!click_text(app, ".card.trade button", "Enable live trading\u2026")) return false;
  if (!app.wait_js("!!Array.from(document.querySelectorAll('.card.trade button')).find(b=>b.textContent==='Confirm live')",
                   "true", 60s))
    return false;
  return click_text(app, ".card.trade button", "Confirm live");
}

TEST(TradeWindow, DamagedDailyFileRefusesLiveWithItsNoteUntilItIsFixed) {
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);

  // A wallet from an earlier run, and the day's count cut short in the middle of its number.
  std::string owner;
  const auto folder = folder_with_a_wallet(api, &owner);
  ASSERT_FALSE(owner.empty());
  solana.result("getTransaction", settlement(owner, 100.0, 114.9, 5000));
  const std::string today = velmora_core::trade::today();
  const auto daily = folder / "daily.json";
  const std::string damaged = R"({"date":")" + today + R"(","sol":4.)";
  velmora_test::write_text(daily, damaged);

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(builds_swaps_for_the_wallet_shown(app, api, owner));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.wallet-row .num')).map(e=>e.textContent).join('/')",
                          quoted("1.5000 SOL/20.50 USDT"), 60s));

  // The note names the file and what is wrong with it; the switch says why it is refused.
  const std::string note = daily.string() +
                           " cannot be used (not a valid record: EOF while parsing a value at line 1 column 30); "
                           "live trading is refused until it is fixed or removed";
  const std::string refusal = "live trading is refused until daily.json is fixed or removed";
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)"),
            nlohmann::json::array({note}).dump());
  EXPECT_EQ(text_of(app, ".card.trade .trade-controls .refusal"), quoted(refusal));
  // Seen as text beside the switch, in the card, in the colour of the card's warnings.
  EXPECT_EQ(app.js(kRefusalInCard), "true");
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                   "'live today \u2013 / 5 SOL'))"),
            "true");
  EXPECT_EQ(app.js("getComputedStyle(document.querySelector('.card.trade .refusal')).color"),
            app.js("getComputedStyle(document.querySelector('.card.trade > p.error.small')).color"));
  EXPECT_EQ(app.js("getComputedStyle(document.querySelector('.card.trade .refusal')).visibility"), quoted("visible"));

  // Asked for anyway, with its confirmation: refused, and the sell that follows is a dry run
  // (the trade task takes both in order, so its row shows that the request was answered).
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("would succeed"), 60s));
  EXPECT_EQ(first_row_cell(app, 3), quoted("dry"));
  EXPECT_EQ(text_of(app, ".card.trade .badge"), quoted("DRY RUN"));
  EXPECT_EQ(text_of(app, ".card.trade .trade-controls .refusal"), quoted(refusal));
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)"),
            nlohmann::json::array({note}).dump());
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_EQ(velmora_test::read_text(daily), damaged);

  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  auto shot = app.screenshot("trade-panel-live-refused-damaged-daily");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // Fixed by the user: the next request for live takes the file and its count.
  velmora_test::write_text(daily, R"({"date":")" + today + R"(","sol":4.5})");
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').textContent", quoted("LIVE"), 60s));
  EXPECT_EQ(text_of(app, ".card.trade .trade-controls .refusal"), "null");
  // The fault's note is no longer true: it says what happened, for as long as the window is open.
  const std::string fixed = daily.string() +
                            " could not be used (not a valid record: EOF while parsing a value at line 1 column 30) "
                            "until it was fixed; it is used again";
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)"),
            nlohmann::json::array({fixed}).dump());
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                   "'live today 4.500 / 5 SOL'))"),
            "true");

  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("confirmed"), 60s));
  EXPECT_EQ(first_row_cell(app, 3), quoted("live"));
  EXPECT_GE(solana.count("sendTransaction"), 1u);
  EXPECT_EQ(solana.refused(), 0);
  EXPECT_EQ(daily_counts(daily), R"({"date":")" + today + R"(","sol":4.6})");
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                          "'live today 4.600 / 5 SOL'))",
                          "true", 60s));
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  shot = app.screenshot("trade-panel-daily-fixed");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}


// A daily.json dated after today (a clock set back, a time zone further west) holds its count
// against today: the card says so, and a live sell past the limit is refused, nothing sent.
TEST(TradeWindow, DailyFileDatedAfterTodayHoldsItsCountWithItsNote) {
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);

  std::string owner;
  const auto folder = folder_with_a_wallet(api, &owner);
  ASSERT_FALSE(owner.empty());
  const std::string today = velmora_core::trade::today();
  const std::string tomorrow =
      velmora_core::trade::local_date(std::chrono::system_clock::now() + std::chrono::hours(24));
  const auto daily = folder / "daily.json";
  const std::string record = R"({"date":")" + tomorrow + R"(","sol":5.0})";
  velmora_test::write_text(daily, record);

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(builds_swaps_for_the_wallet_shown(app, api, owner));

  const std::string note = daily.string() + " is dated " + tomorrow + ", after today (" + today +
                           "): its count holds for today too, so a clock or time zone set back cannot lift the "
                           "daily limit";
  const std::string notes =
      "Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)";
  EXPECT_EQ(app.js(notes), nlohmann::json::array({note}).dump());
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                   "'live today 5.000 / 5 SOL'))"),
            "true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));

  // The file can be used: live trading is allowed, and the day's limit refuses the sell.
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').textContent", quoted("LIVE"), 60s));
  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("rejected: daily limit: 5.000 of 5 SOL already traded today"), 60s));
  EXPECT_EQ(first_row_cell(app, 3), quoted("live"));
  EXPECT_EQ(app.js(notes), nlohmann::json::array({note}).dump());
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_EQ(velmora_test::read_text(daily), record);

  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  auto shot = app.screenshot("trade-panel-daily-dated-after-today");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  ASSERT_TRUE(app.resize(640, 900));
  app.js("document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  EXPECT_EQ(app.js("document.documentElement.scrollWidth<=document.documentElement.clientWidth"), "true");
  shot = app.screenshot("trade-panel-daily-dated-after-today-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

// Sparse files of 200 GiB cost nothing to make and would end the app if read whole: each is
// refused unread, said in the trade card, and left as it was.
TEST(TradeWindow, TradeFilesOf200GiBAreSaidInTheCardAndKept) {
  FakeSolana solana;
  answer_as_a_funded_wallet(solana);
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  std::filesystem::create_directories(folder);
  constexpr std::uintmax_t kHuge = std::uintmax_t{200} << 30;
  const auto settings = folder / "trade.toml";
  const auto daily = folder / "daily.json";
  const auto wallet = folder / "hot-wallet.json";
  for (const auto& f : {settings, daily, wallet}) {
    velmora_test::write_text(f, "");
    std::filesystem::permissions(f, std::filesystem::perms(0600));
    std::filesystem::resize_file(f, kHuge);
  }

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .wallet-row .error')?.textContent ?? null",
                          quoted(wallet.string() + " is too large (200 GiB, at most 64 KiB)"), 90s));
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)"),
            nlohmann::json::array(
                {settings.string() + " is too large (200 GiB, at most 1 MiB), using defaults; it was not read",
                 daily.string() + " cannot be used (it is 200 GiB, over its 64 KiB limit); live trading is refused "
                                  "until it is fixed or removed"})
                .dump());
  EXPECT_EQ(text_of(app, ".card.trade .trade-controls .refusal"),
            quoted("live trading is refused until trade.toml is fixed and Velmora restarted"));
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                   "'live today \u2013 / 5 SOL'))"),
            "true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  for (const auto& f : {settings, daily, wallet}) EXPECT_EQ(std::filesystem::file_size(f), kHuge) << f;
  EXPECT_EQ(solana.count("sendTransaction"), 0u);

  app.js("document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  auto shot = app.screenshot("trade-panel-files-too-large");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

// A trade.toml that cannot be read as text keeps live trading off for the run: the switch is
// disabled with its reason beside it, and its defaults serve a dry run.
TEST(TradeWindow, SettingsFileThatCannotBeUsedLocksTheLiveSwitch) {
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);

  std::string owner;
  const auto folder = folder_with_a_wallet(api, &owner);
  ASSERT_FALSE(owner.empty());
  // A Latin-1 e acute in a comment, beside limits tighter than the defaults.
  const auto settings = folder / "trade.toml";
  velmora_test::write_text(settings, "# limites du caf\xE9\nmax_trade_sol = 0.2\nmax_daily_sol = 0.5\n");

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(builds_swaps_for_the_wallet_shown(app, api, owner));

  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)"),
            nlohmann::json::array({settings.string() + " is invalid, using defaults: not valid UTF-8 at line 1"}).dump());
  EXPECT_EQ(text_of(app, ".card.trade .trade-controls .refusal"),
            quoted("live trading is refused until trade.toml is fixed and Velmora restarted"));
  const std::string enable =
      "Array.from(document.querySelectorAll('.card.trade button')).find(b=>b.textContent==='Enable live trading\u2026')";
  EXPECT_EQ(app.js(enable + ".disabled"), "true");
  // A click on the disabled switch asks nothing.
  ASSERT_TRUE(click_text(app, ".card.trade button", "Enable live trading\u2026"));
  app.pump(300ms);
  EXPECT_EQ(app.js("!!Array.from(document.querySelectorAll('.card.trade button')).find(b=>b.textContent==='Confirm live')"),
            "false");

  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("would succeed"), 60s));
  EXPECT_EQ(first_row_cell(app, 3), quoted("dry"));
  EXPECT_EQ(text_of(app, ".card.trade .badge"), quoted("DRY RUN"));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder / "daily.json"));

  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  auto shot = app.screenshot("trade-panel-live-locked-settings");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // In a tiled half of a laptop screen the reason wraps inside the card.
  ASSERT_TRUE(app.resize(640, 900));
  app.js("document.querySelector('.card.trade').scrollIntoView({block:'end'});true");
  EXPECT_EQ(app.js(kRefusalInCard), "true");
  // The list of swaps scrolls inside the card; the page never scrolls sideways.
  EXPECT_EQ(app.js("document.documentElement.scrollWidth<=document.documentElement.clientWidth"), "true");
  EXPECT_EQ(app.js("(function(){var c=document.querySelector('.card.trade').getBoundingClientRect();"
                   "var s=document.querySelector('.card.trade .trades-scroll');var b=s.getBoundingClientRect();"
                   "if(b.left<c.left||b.right>c.right)return 'outside the card';"
                   "s.scrollLeft=100000;var cells=s.querySelectorAll('tr>*:last-child');"
                   "for(var i=0;i<cells.length;i++){var r=cells[i].getBoundingClientRect();"
                   "if(r.right>b.right+0.5)return 'last column out of reach';}"
                   "s.scrollLeft=0;return 'fits';})()"),
            quoted("fits"));
  shot = app.screenshot("trade-panel-live-locked-settings-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

// A damaged daily.json that the user removes: the card says a new one comes with the next live
// swap, and once that swap wrote it, that it has been written; no note says more than is true.
// In a tiled half of a laptop screen at a text scale of 150 %.
TEST(TradeWindow, RemovedDailyFileRewrittenByALiveSwapAtTextScale150) {
  const double scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(scale - 1.5) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);
  std::string owner;
  const auto folder = folder_with_a_wallet(api, &owner);
  ASSERT_FALSE(owner.empty());
  solana.result("getTransaction", settlement(owner, 100.0, 114.9, 5000));
  const std::string today = velmora_core::trade::today();
  const auto daily = folder / "daily.json";
  velmora_test::write_text(daily, "{\"date\":\"" + today + "\",\"sol\":");

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(app.resize(640, 900));
  ASSERT_TRUE(builds_swaps_for_the_wallet_shown(app, api, owner));
  const std::string notes =
      "Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.textContent)";
  const std::string problem = "not a valid record: EOF while parsing a value at line 1 column 28";
  EXPECT_EQ(app.js(notes), nlohmann::json::array({daily.string() + " cannot be used (" + problem +
                                                  "); live trading is refused until it is fixed or removed"})
                               .dump());

  std::filesystem::remove(daily);
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').textContent", quoted("LIVE"), 60s));
  EXPECT_EQ(app.js(notes), nlohmann::json::array({daily.string() + " could not be used (" + problem +
                                                  ") until it was removed; a new one is written at the next live swap"})
                               .dump());

  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("confirmed"), 60s));
  EXPECT_EQ(first_row_cell(app, 3), quoted("live"));
  EXPECT_EQ(daily_counts(daily), "{\"date\":\"" + today + "\",\"sol\":0.1}");
  // The note in the tense of what is now true, and the day's figure that of the new file.
  const std::string written =
      daily.string() + " could not be used (" + problem + ") until it was removed; a new one has been written since";
  ASSERT_TRUE(app.wait_js(notes, nlohmann::json::array({written}).dump(), 60s)) << app.js(notes);
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.textContent.includes("
                          "'live today 0.100 / 5 SOL'))",
                          "true", 60s));
  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'start'});true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  EXPECT_EQ(app.js("document.documentElement.scrollWidth<=document.documentElement.clientWidth"), "true");
  auto shot = app.screenshot("trade-panel-daily-removed-then-written-640-150");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

// A daily.json dated after today, removed while the app runs: the card says only what still
// holds (its count, as counted for today, not traded), and no longer the gone file's date. A live
// sell writes a new file that keeps the later date; then another program writes a lower count
// dated after today: the card says both, each figure as what it is. In a tiled half of a laptop screen at a text scale of 150 %.
TEST(TradeWindow, DailyFileDatedAfterTodayRemovedThenWrittenLowerAtTextScale150) {
  const double scale = gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0;
  if (std::abs(scale - 1.5) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  FakeSolana solana;
  FakeSwapApi api;
  answer_as_a_funded_wallet(solana);
  std::string owner;
  const auto folder = folder_with_a_wallet(api, &owner);
  ASSERT_FALSE(owner.empty());
  solana.result("getTransaction", settlement(owner, 100.0, 114.9, 5000));
  const std::string today = velmora_core::trade::today();
  const std::string tomorrow =
      velmora_core::trade::local_date(std::chrono::system_clock::now() + std::chrono::hours(24));
  const auto daily = folder / "daily.json";
  velmora_test::write_text(daily, R"({"date":")" + tomorrow + R"(","sol":1.0})");

  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  ASSERT_TRUE(app.resize(640, 900));
  ASSERT_TRUE(builds_swaps_for_the_wallet_shown(app, api, owner));
  // The notes as a user reads them.
  const std::string notes =
      "Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.innerText)";
  const std::string day_figure =
      "(Array.from(document.querySelectorAll('.card.trade p.small')).map(p=>p.innerText).join(' ')"
      ".match(/live today [0-9.]+ \\/ 5 SOL/)||[null])[0]";
  const std::string dated = daily.string() + " is dated " + tomorrow + ", after today (" + today +
                            "): its count holds for today too, so a clock or time zone set back cannot lift the "
                            "daily limit";
  ASSERT_TRUE(app.wait_js(notes, nlohmann::json::array({dated}).dump(), 60s)) << app.js(notes);

  std::filesystem::remove(daily);
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').innerText", quoted("LIVE"), 60s));
  const std::string gone = daily.string() +
                           " is gone; the 1.000 SOL counted for today still count, and the next live swap writes "
                           "them to a new one";
  ASSERT_TRUE(app.wait_js(notes, nlohmann::json::array({gone}).dump(), 60s)) << app.js(notes);
  EXPECT_EQ(app.js(day_figure), quoted("live today 1.000 / 5 SOL"));
  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'start'});true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  EXPECT_EQ(app.js("document.documentElement.scrollWidth<=document.documentElement.clientWidth"), "true");
  auto shot = app.screenshot("trade-panel-daily-after-today-gone-640-150");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // A live sell writes the count to a new file, then another program writes a lower one.
  ASSERT_TRUE(app.type(".card.trade input[type=number]", "0.1"));
  ASSERT_TRUE(app.click(".card.trade button.sell"));
  ASSERT_TRUE(app.wait_js(kFirstStatusText, quoted("confirmed"), 60s));
  // The new file keeps the later date, and its note comes back with it.
  EXPECT_EQ(daily_counts(daily), R"({"date":")" + tomorrow + R"(","sol":1.1})");
  ASSERT_TRUE(app.wait_js(notes, nlohmann::json::array({dated}).dump(), 60s)) << app.js(notes);
  ASSERT_TRUE(app.wait_js(day_figure, quoted("live today 1.100 / 5 SOL"), 60s)) << app.js(day_figure);
  velmora_test::write_text(daily, R"({"date":")" + tomorrow + R"(","sol":0.05})");
  // Asking for live again is when the file is looked at.
  ASSERT_TRUE(click_text(app, ".card.trade button", "Back to dry run"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').innerText", quoted("DRY RUN"), 60s))
      << app.js("document.querySelector('.card.trade .badge').innerText");
  ASSERT_TRUE(ask_for_live(app));
  ASSERT_TRUE(app.wait_js("document.querySelector('.card.trade .badge').innerText", quoted("LIVE"), 60s));
  const std::string lower = daily.string() +
                            " holds 0.050 SOL for today, less than the 1.100 SOL counted for today; the higher figure "
                            "counts, and the next live swap writes it";
  ASSERT_TRUE(app.wait_js(notes, nlohmann::json::array({dated, lower}).dump(), 60s)) << app.js(notes);
  EXPECT_EQ(app.js(day_figure), quoted("live today 1.100 / 5 SOL"));
  EXPECT_EQ(velmora_test::read_text(daily), R"({"date":")" + tomorrow + R"(","sol":0.05})");
  app.js("document.activeElement.blur();document.querySelector('.card.trade').scrollIntoView({block:'start'});true");
  EXPECT_EQ(app.js(kNotesInCard), quoted("inside"));
  EXPECT_EQ(app.js("document.documentElement.scrollWidth<=document.documentElement.clientWidth"), "true");
  shot = app.screenshot("trade-panel-daily-after-today-written-lower-640-150");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
}

}  // namespace
