// The root component without a browser: the first frame, the refresh tick's copies, the
// header note, the tab bar and the market view's parts.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "components/app.hpp"
#include "startup.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "ui/testing.hpp"

namespace {

namespace ch = velmora_core::channel;
using velmora::components::App;
using velmora::ui::testing::TestRoot;
using velmora_core::AssetSummary;
using velmora_core::JupToken;
using velmora_core::MarketSnapshot;
using velmora_core::scanner::ScanSnapshot;
using velmora_core::trade::TradeCmd;
using velmora_core::trade::TradeState;

// The channels as start-up makes them, with the background's ends kept by the test.
struct Channels {
  ch::WatchSender<MarketSnapshot> market;
  ch::WatchSender<TradeState> trade;
  ch::WatchSender<ScanSnapshot> scan;
  ch::QueueReceiver<TradeCmd> trade_commands;
  ch::QueueReceiver<velmora_core::market::MarketCmd> market_commands;
  velmora::InterfaceEnds ends;

  static Channels make() {
    auto [m_tx, m_rx] = ch::make_watch(MarketSnapshot::make_default());
    auto [mc_tx, mc_rx] = ch::make_queue<velmora_core::market::MarketCmd>(16);
    auto [t_tx, t_rx] = ch::make_watch(TradeState{});
    auto [tc_tx, tc_rx] = ch::make_queue<TradeCmd>(16);
    auto [s_tx, s_rx] = ch::make_watch(ScanSnapshot{});
    return Channels{std::move(m_tx),
                    std::move(t_tx),
                    std::move(s_tx),
                    std::move(tc_rx),
                    std::move(mc_rx),
                    {std::move(m_rx), std::move(t_rx), std::move(s_rx), std::move(tc_tx), std::move(mc_tx)}};
  }
};

AssetSummary asset(std::string symbol, std::optional<JupToken> token = std::nullopt) {
  AssetSummary a;
  a.symbol = std::move(symbol);
  a.jupiter = std::move(token);
  return a;
}

MarketSnapshot market_of(std::vector<AssetSummary> assets, std::optional<std::string> selected) {
  MarketSnapshot m = MarketSnapshot::make_default();
  m.assets = std::move(assets);
  m.selected = std::move(selected);
  return m;
}

struct Fixture {
  Channels ch = Channels::make();
  TestRoot t{ch.ends.contexts()};
  App* app = nullptr;

  Fixture() {
    t.mount(velmora::ui::component<App>({}));
    app = dynamic_cast<App*>(t.root().top_component());
  }
  void tick() {
    app->refresh();
    t.frame();
  }
  std::string tab_texts() {
    std::string out;
    for (const auto& b : t.find_all("nav.tabs button")) out += "[" + b.text() + "]";
    return out;
  }
};

TEST(App, TheFirstFrameShowsMarketAndNothingFollowed) {
  Fixture f;
  EXPECT_EQ(f.tab_texts(), "[Market][New listings]");
  EXPECT_TRUE(f.t.find("nav.tabs button").has_class("active"));
  EXPECT_EQ(f.t.find("div.card.empty").html(),
            "<div class=\"card empty\" tabindex=\"-1\" data-heir=\"banners\"><h2>Nothing followed</h2><p class=\"muted\">Add a crypto on the left, e.g. "
            "BTC, ETH or JUP.</p></div>");
  EXPECT_EQ(f.t.find("span.app-version").text(), "v0.1.3");
  EXPECT_TRUE(f.t.find_all("span.tab-count").empty());
  // The watchlist sits beside the main column.
  auto layout = f.t.dom();
  ASSERT_EQ(layout.element_children().size(), 2u);
  EXPECT_EQ(layout.element_children()[1].tag() + "." + layout.element_children()[1].classes(), "main.app");
}

TEST(App, ASelectedSymbolShowsItsMarketView) {
  const JupToken sol{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};
  struct Case {
    const char* what;
    MarketSnapshot market;
    std::optional<std::string> note;
    bool trade_panel;
  };
  const Case cases[] = {
      {"SOL with its token", market_of({asset("SOL", sol)}, "SOL"), "Jupiter: Wrapped SOL (So1111\u2026)", true},
      {"no Solana token", market_of({asset("BTC")}, "BTC"), "Jupiter: no Solana token", false},
      {"a mint shorter than six", market_of({asset("ABC", JupToken{"Ab1", 6, "Abc"})}, "ABC"), "Jupiter: Abc (Ab1\u2026)",
       false},
      {"selected but not among the assets", market_of({asset("BTC")}, "ETH"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.ch.market.send(c.market);
    f.tick();
    EXPECT_EQ(f.tab_texts(), "[" + *c.market.selected + "][New listings]");
    EXPECT_EQ(f.t.find("header.top h1").text(), *c.market.selected + " / USDT");
    auto notes = f.t.find_all("header.top span.small");
    if (c.note) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].text(), *c.note);
    } else {
      EXPECT_TRUE(notes.empty());
    }
    EXPECT_EQ(f.t.find("section.venues").element_children().size(), 6u);
    EXPECT_EQ(f.t.find("section.middle").element_children().size(), 2u);
    EXPECT_EQ(f.t.find_all("div.card.trade").size(), c.trade_panel ? 1u : 0u);
    auto onchain = f.t.find_all("div.card.muted.small");
    if (c.trade_panel) {
      EXPECT_TRUE(onchain.empty());
    } else {
      ASSERT_EQ(onchain.size(), 1u);
      EXPECT_EQ(onchain[0].text(), "On-chain trading covers SOL/USDT only for now.");
    }
    // The five parts follow the tab bar directly in the main column.
    std::vector<std::string> parts;
    for (const auto& d : f.t.find("main.app").element_children()) parts.push_back(d.tag() + "." + d.classes());
    ASSERT_GE(parts.size(), 6u);
    EXPECT_EQ(parts[0], "nav.tabs");
    EXPECT_EQ(parts[1], "header.top");
    EXPECT_EQ(parts[2], "section.venues");
    EXPECT_EQ(parts[3], "section.middle");
    EXPECT_EQ(parts[5], "div.card events");
  }
}

TEST(App, TheMarketIsSilentOnceItsSnapshotsStoppedForThreeSeconds) {
  using velmora::components::market_silence;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    std::optional<std::chrono::milliseconds> published_ago;
    std::optional<long long> silent_s;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::chrono::milliseconds(0), std::nullopt},
      {std::chrono::milliseconds(2999), std::nullopt},
      {std::chrono::milliseconds(3000), 3},
      {std::chrono::milliseconds(7500), 7},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> last;
    if (c.published_ago) last = t0 - *c.published_ago;
    EXPECT_EQ(market_silence(last, t0), c.silent_s);
  }
}

// A producer held: the same snapshot, never published again, turns every card and the
// watchlist's counts stale; the next publication, equal or not, makes them live again.
TEST(App, CardsGoStaleWhenSnapshotsStopAndLiveWhenTheyCome) {
  Fixture f;
  auto m = market_of({asset("BTC")}, "BTC");
  m.assets[0].fresh_venues = 5;
  m.assets[0].listed_venues = 6;
  for (auto& v : m.snapshot.venues) {
    v.state = velmora_core::ConnState::Live;
    v.stale = false;
    v.age_ms = 4;
  }
  f.ch.market.send(m);
  f.tick();
  auto words = [&] {
    std::vector<std::string> out;
    for (const auto& s : f.t.find_all("span.status")) out.push_back(s.text());
    return out;
  };
  ASSERT_EQ(words().size(), 6u);
  EXPECT_EQ(words().front(), "live");
  EXPECT_NE(f.t.dom().text().find("5/6"), std::string::npos);
  // Waits for the outcome, however long the machine takes to get there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (words().front() != "stale" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.tick();
  }
  EXPECT_EQ(words(), std::vector<std::string>(6, "stale"));
  EXPECT_EQ(f.t.find_all("div.card.venue.stale").size(), 6u);
  EXPECT_NE(f.t.dom().text().find("no update for "), std::string::npos);
  EXPECT_NE(f.t.dom().text().find("0/6"), std::string::npos);
  EXPECT_EQ(f.t.dom().text().find("5/6"), std::string::npos);

  f.ch.market.send(m);
  f.tick();
  EXPECT_EQ(words(), std::vector<std::string>(6, "live"));
  EXPECT_NE(f.t.dom().text().find("5/6"), std::string::npos);
}

TEST(App, AnEqualSnapshotSetsNothingAndRendersNothing) {
  Fixture f;
  f.ch.market.send(market_of({asset("BTC")}, "BTC"));
  f.tick();
  const auto renders = f.t.renders();
  f.t.clear_batches();
  // Published again with the same content, and the trade state likewise.
  f.ch.market.send(market_of({asset("BTC")}, "BTC"));
  f.ch.trade.send(TradeState{});
  f.tick();
  EXPECT_EQ(f.t.renders(), renders);
  EXPECT_TRUE(f.t.batches().empty());
  EXPECT_FALSE(f.t.frame_requested());
}

TEST(App, TheScanIsCopiedOnEveryNewVersionAndCountsNewListings) {
  Fixture f;
  velmora_core::scanner::NewListing old_one, fresh;
  old_one.symbol = "OLD";
  fresh.symbol = "NEW";
  fresh.new_since_start = true;
  ScanSnapshot scan;
  scan.listings = {old_one};
  f.ch.scan.send(scan);
  f.tick();
  EXPECT_TRUE(f.t.find_all("span.tab-count").empty());

  // The same content published again is copied again: the root renders.
  auto renders = f.t.renders();
  f.ch.scan.send(scan);
  f.tick();
  EXPECT_GT(f.t.renders(), renders);
  // No new version: nothing.
  renders = f.t.renders();
  f.tick();
  EXPECT_EQ(f.t.renders(), renders);

  scan.listings = {old_one, fresh, fresh};
  f.ch.scan.send(scan);
  f.tick();
  auto badge = f.t.find("span.tab-count");
  EXPECT_EQ(badge.text(), "2");
  EXPECT_EQ(badge.attr("title"), "Tokens that appeared since the app started");
  EXPECT_EQ(f.tab_texts(), "[Market][New listings2]");

  // The tab buttons switch the body.
  f.t.click(f.t.find_all("nav.tabs button")[1]);
  EXPECT_TRUE(f.t.find_all("nav.tabs button")[1].has_class("active"));
  EXPECT_TRUE(f.t.find_all("div.card.empty").empty());
  EXPECT_EQ(f.t.find("header.top h1").text(), "New listings");
  f.t.click(f.t.find_all("nav.tabs button")[0]);
  EXPECT_EQ(f.t.find_all("div.card.empty").size(), 1u);
}

TEST(App, AScanWhoseSenderIsGoneIsNotCopied) {
  Fixture f;
  ScanSnapshot scan;
  velmora_core::scanner::NewListing l;
  l.symbol = "X";
  l.new_since_start = true;
  scan.listings = {l};
  f.ch.scan.send(scan);
  { auto gone = std::move(f.ch.scan); }
  f.tick();
  EXPECT_TRUE(f.t.find_all("span.tab-count").empty());
}

TEST(App, WithTheBackgroundGoneTheViewsStayEmptyAndCommandsAreDropped) {
  // What a runtime that could not be built leaves: initial values, closed queues.
  auto ch = Channels::make();
  { auto drop = std::move(ch.market_commands); }
  { auto drop = std::move(ch.trade_commands); }
  velmora_test::LogCapture logs;
  TestRoot t{ch.ends.contexts()};
  t.mount(velmora::ui::component<App>({}));
  dynamic_cast<App*>(t.root().top_component())->refresh();
  t.frame();
  EXPECT_EQ(t.find("nav.tabs button").text(), "Market");
  t.input("form input", "btc");
  t.submit("form");
  EXPECT_TRUE(logs.contains("watchlist command dropped: channel closed"));
}

}  // namespace

namespace {

// The app with the market-data thread's control and start-up's folder note, whose alerts
// tests set.
struct AlertsFixture {
  Channels ch = Channels::make();
  std::shared_ptr<velmora_core::market_data::Control> control =
      std::make_shared<velmora_core::market_data::Control>();
  velmora::components::FolderNote folder;
  TestRoot t{contexts()};
  App* app = nullptr;

  AlertsFixture() {
    t.mount(velmora::ui::component<App>({}));
    app = dynamic_cast<App*>(t.root().top_component());
  }
  velmora::ui::Contexts contexts() {
    auto c = ch.ends.contexts();
    c.put(control);
    c.put(folder);
    return c;
  }
};

// The alert banners' texts at the top of the main column, in order.
std::vector<std::string> alerts(const velmora::ui::testing::TestRoot& t) {
  std::vector<std::string> out;
  for (const auto& b : t.find_all("main.app div.banner.alert")) out.push_back(b.text());
  return out;
}

}  // namespace

TEST(App, WhatStoppedInTheBackgroundAndWhatHappenedToTheFolderAreSaidAtTheTopUntilMended) {
  namespace md = velmora_core::market_data;
  AlertsFixture f;
  auto& [ch, control, folder, t, app] = f;
  auto tick = [&] {
    app->refresh();
    t.frame();
  };
  tick();
  EXPECT_TRUE(alerts(t).empty());

  // From the market-data thread, as its body notes them; each once, in order.
  control->note_stop(md::scanner_stop_line("std::bad_alloc"));
  tick();
  tick();
  control->note_stop(md::thread_stop_line("http client: cannot read the CA file /x.pem"));
  tick();
  const std::vector<std::string> stops = {"New listings stopped: std::bad_alloc; restart Velmora",
                                          "Market data stopped: http client: cannot read the CA file /x.pem; "
                                          "restart Velmora"};
  EXPECT_EQ(alerts(t), stops);
  EXPECT_TRUE(t.find_all("div.banner.alert button").empty()) << "an alert cannot be dismissed";

  // From start-up's folder watch, on the main thread; the folder's notes come first.
  const std::filesystem::path where = "/home/u/.config/velmora";
  folder.replaced.set(velmora::folder_replaced_note(where));
  t.frame();
  ASSERT_EQ(alerts(t).size(), 3u);
  EXPECT_EQ(alerts(t)[0],
            "/home/u/.config/velmora was moved or replaced while Velmora ran. Your watchlist changes are now merged "
            "into the watchlist.json of the folder at that path and live swaps count against its daily.json, but "
            "your trade limits stay those read from trade.toml at start. Restart Velmora to use that folder's "
            "trade.toml.");
  // Put back: the note goes; the stops stay, as nothing restarts them.
  folder.replaced.set(std::nullopt);
  t.frame();
  EXPECT_EQ(alerts(t), stops);

  // A folder that could not be locked at start is said as the log said it.
  folder.unlocked.set(velmora::folder_unlocked_note(where, "File exists"));
  t.frame();
  ASSERT_EQ(alerts(t).size(), 3u);
  EXPECT_EQ(alerts(t)[0],
            "Velmora could not lock its folder /home/u/.config/velmora: File exists. A second Velmora started "
            "through this path is still kept out, but one that reaches the folder by another path (a link or "
            "another mount) would run beside this one on the same files. Make the folder readable by you or, if it "
            "lives on a network share, mount that share (with file locking), then restart Velmora; to make it "
            "readable, run: chmod u+rwx /home/u/.config/velmora");
}

// A screen reader finds each banner as an alert named by its own text: its aria-labelledby
// is the id of its text, which no other banner shares.
TEST(App, EachAlertIsNamedByItsOwnText) {
  namespace md = velmora_core::market_data;
  AlertsFixture f;
  auto& [ch, control, folder, t, app] = f;
  control->note_stop(md::scanner_stop_line("std::bad_alloc"));
  folder.unlocked.set(velmora::folder_unlocked_note("/home/u/.config/velmora", "File exists"));
  folder.replaced.set(velmora::folder_replaced_note("/home/u/.config/velmora"));
  app->refresh();
  t.frame();
  const auto banners = t.find_all("main.app div.banner");
  ASSERT_EQ(banners.size(), 3u);
  std::set<std::string> ids;
  for (const auto& b : banners) {
    EXPECT_EQ(b.attr("role"), "alert") << b.html();
    const auto text = b.find("span.banner-text");
    ASSERT_TRUE(text.attr("id")) << b.html();
    EXPECT_EQ(b.attr("aria-labelledby"), text.attr("id")) << b.html();
    EXPECT_EQ(text.text(), b.text());
    ids.insert(*text.attr("id"));
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(App, WithoutTheBackgroundsControlOrAFolderNoteThereIsNoAlert) {
  Fixture f;
  f.tick();
  EXPECT_TRUE(alerts(f.t).empty());
}

namespace {

// XDG_DATA_HOME in a folder of the test's own, as it was before once the test ends.
struct DataHome {
  velmora_test::TempFolder data;
  std::optional<std::string> saved;
  DataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved = v;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  ~DataHome() {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  [[nodiscard]] std::filesystem::path store() const { return data.path() / "brennick" / "dismissed-notices.json"; }
};

}  // namespace

// The dismissed-notices file cannot be read (a folder in its place): the dismissal's WARN line
// is said in the window too, once, as an alert with the same text, however often it recurs.
TEST(App, WhatTheLogSaysOfTheDismissedNoticesFileTheWindowSaysOnce) {
  DataHome home;
  std::filesystem::create_directories(home.store() / "inner");
  velmora::notice::forget_store_note();
  AlertsFixture f;
  auto tick = [&] {
    f.app->refresh();
    f.t.frame();
  };
  tick();
  EXPECT_TRUE(alerts(f.t).empty());

  velmora_test::LogCapture log;
  EXPECT_EQ(velmora::notice::dismiss("n1"), velmora::notice::Stored::Unreadable);
  EXPECT_EQ(velmora::notice::dismiss("n2"), velmora::notice::Stored::Unreadable);
  const auto warned = log.messages("WARN velmora::notice: ");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(warned[0].starts_with(home.store().string() + " cannot be read (")) << warned[0];
  tick();
  tick();
  EXPECT_EQ(alerts(f.t), std::vector<std::string>{warned[0]});
  EXPECT_EQ(f.t.find_all("main.app div.banner.alert").size(), 1u);

  // A file that reads but is no list: kept by a second name, said so in its place.
  std::filesystem::remove_all(home.store());
  velmora_test::write_text(home.store(), R"(["n1",])");
  EXPECT_EQ(velmora::notice::dismiss("n3"), velmora::notice::Stored::Written);
  const auto now = log.messages("WARN velmora::notice: ");
  ASSERT_EQ(now.size(), 2u) << log.text();
  tick();
  EXPECT_EQ(alerts(f.t), std::vector<std::string>{now[1]});
  EXPECT_NE(now[1].find("the file as it was is kept as " + home.store().string() + ".bad"), std::string::npos)
      << now[1];
  velmora::notice::forget_store_note();
}
