// The watchlist column: its rows' texts and classes, the add form, and the market
// commands it sends without waiting.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "component_host.hpp"
#include "components/tab.hpp"
#include "components/watchlist.hpp"
#include "market.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/time_zone.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::Tab;
using velmora::components::TabSignal;
using velmora::components::Watchlist;
using velmora::components::WatchlistProps;
using velmora::ui::testing::TestRoot;
using velmora_core::AssetSummary;
using velmora_core::GateListing;
using velmora_core::market::MarketCmd;
using velmora_test::outline;

using velmora_test::kDash;
constexpr const char* kFooter =
    "p.muted small: Priced against USDT on each exchange. Jupiter joins when the symbol is a verified Solana token.";

AssetSummary asset(std::string symbol) {
  AssetSummary a;
  a.symbol = std::move(symbol);
  a.listed_venues = 6;
  a.fresh_venues = 4;
  return a;
}

// A watchlist wired to a market command queue of the real capacity and a tab signal that
// starts on the new-listings view.
struct Column {
  explicit Column(WatchlistProps props, std::size_t capacity = velmora_core::market::kCommandCapacity)
      : shown(std::move(props)) {
    auto [tx, rx] = velmora_core::channel::make_queue<MarketCmd>(capacity);
    sender = tx;
    receiver = std::move(rx);
    velmora::ui::Contexts c;
    c.put(std::move(tx));
    c.put(tab);
    t = std::make_unique<TestRoot>(std::move(c));
    t->mount(velmora::ui::component<velmora_test::Host<Watchlist>>({shown}));
  }

  std::vector<MarketCmd> sent() {
    std::vector<MarketCmd> out;
    while (auto cmd = receiver.try_receive()) out.push_back(std::move(*cmd));
    return out;
  }

  velmora::ui::Signal<WatchlistProps> shown;
  TabSignal tab{Tab::NewListings};
  velmora_core::channel::QueueSender<MarketCmd> sender;
  velmora_core::channel::QueueReceiver<MarketCmd> receiver;
  std::unique_ptr<TestRoot> t;
};

TEST(Watchlist, AnEmptyListKeepsTheRestOfTheColumn) {
  Column col(WatchlistProps{});
  auto& t = *col.t;
  EXPECT_EQ(t.dom().tag(), "aside");
  EXPECT_EQ(t.dom().classes(), "watchlist");
  EXPECT_EQ(outline(t.dom()), (std::vector<std::string>{"h3: Watchlist", "ul: ", "form.add: Add", kFooter}));
  EXPECT_TRUE(t.find("ul").element_children().empty());
  auto input = t.find("input");
  EXPECT_EQ(input.attr("type"), "text");
  EXPECT_EQ(input.attr("placeholder"), "Add: BTC, ETH, JUP\u2026");
  EXPECT_FALSE(input.attr("disabled"));
  auto button = t.find("button");
  EXPECT_EQ(button.classes(), "btn");
  EXPECT_EQ(button.attr("type"), "submit");
  EXPECT_FALSE(button.attr("disabled"));
}

// While an add is in flight the form stays as it is: the field takes keys and keeps its
// focus, the button stays enabled (the page submits on Return only then), and a submit sends
// an add that waits its turn. What waits is shown under "Adding …".
TEST(Watchlist, WhileAddingASubmitIsSentToWaitAndTheWaitingAreShown) {
  Column col({.assets = {asset("ETH")},
              .adding = "BTC",
              .waiting = {"XRP", "DOGE"},
              .status = "Still adding the previous symbol"});
  auto& t = *col.t;
  auto shown = outline(t.dom());
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[2], "p.muted small: Adding BTC\u2026");
  EXPECT_EQ(shown[3], "p.muted small: Waiting: XRP, DOGE");
  EXPECT_EQ(shown[4], "form.add: Add");
  EXPECT_EQ(shown[5], "p.error small: Still adding the previous symbol");
  EXPECT_EQ(shown[6], kFooter);
  EXPECT_FALSE(t.find("input").attr("disabled"));
  EXPECT_FALSE(t.find("button.btn").attr("disabled"));
  const auto field = t.find("input").id();

  t.input("input", " eth ");
  EXPECT_EQ(t.find("input").value(), " eth ");
  t.submit("form");
  EXPECT_EQ(col.sent(), std::vector<MarketCmd>{MarketCmd::add_queued("eth")});
  EXPECT_EQ(t.find("input").value(), "");

  // One more waits; then the adds are done: the notes go and the same field stays.
  col.shown.set({.assets = {asset("ETH")}, .adding = "BTC", .waiting = {"XRP", "DOGE", "ETH"}});
  t.frame();
  EXPECT_EQ(outline(t.dom())[3], "p.muted small: Waiting: XRP, DOGE, ETH");
  col.shown.set({.assets = {asset("ETH"), asset("BTC")}, .selected = "BTC"});
  t.frame();
  shown = outline(t.dom());
  ASSERT_EQ(shown.size(), 4u) << "no note left behind";
  EXPECT_EQ(shown[2], "form.add: Add");
  EXPECT_EQ(t.find("input").id(), field);
}

// The form's submit asks the page to empty the field as it forwards the submit, so that the
// keys typed next start a new symbol even before the application has answered.
TEST(Watchlist, ThePageEmptiesTheFieldOnSubmit) {
  Column col(WatchlistProps{});
  const auto form = std::to_string(col.t->find("form").id());
  bool flagged = false;
  for (const auto& b : col.t->batches()) flagged = flagged || b.find("[\"h\"," + form + ",2,11]") != std::string::npos;
  EXPECT_TRUE(flagged) << "handled, prevented, fields emptied";
}

// What is wrong with the watchlist file stays below the status, whatever the status does.
TEST(Watchlist, TheFilesNoteFollowsTheStatusAndOutlivesIt) {
  const std::string note =
      "/home/u/.config/velmora/watchlist.json cannot be read (Permission denied); changes are kept in memory and "
      "saved once it can be read";
  Column col({.assets = {asset("SOL")},
              .selected = "SOL",
              .status = "could not save the watchlist: No space left on device",
              .file_notes = {note}});
  auto& t = *col.t;
  EXPECT_EQ(outline(t.dom()),
            (std::vector<std::string>{
                "h3: Watchlist", "ul: SOL\u2013\u20134/6\u00d7", "form.add: Add",
                "p.error small: could not save the watchlist: No space left on device",
                "p.error small: " + note, kFooter}));
  // The status cleared: the note keeps its place before the footer.
  col.shown.set({.assets = {asset("SOL")}, .selected = "SOL", .file_notes = {note}});
  t.frame();
  auto shown = outline(t.dom());
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[3], "p.error small: " + note);
  EXPECT_EQ(shown[4], kFooter);
  col.shown.set({.assets = {asset("SOL")}, .selected = "SOL"});
  t.frame();
  EXPECT_EQ(outline(t.dom()).size(), 4u);
}

// The real market coordinator's state, without its loop: commands are its own calls, and the
// column shows what its snapshots say.
constexpr const char* kNowhere = "http://127.0.0.1:9";

struct Session {
  explicit Session(const std::filesystem::path& file) {
    auto [symbols_tx, symbols_rx] = velmora_core::channel::make_watch<velmora_core::market::SymbolList>({});
    auto [tokens_tx, tokens_rx] = velmora_core::channel::make_watch<velmora_core::market::TokenList>({});
    market.emplace(velmora_core::engine::EngineSettings{},
                   // Never asked: the lookups are answered by the test.
                   velmora_core::JupiterApi::create(std::nullopt, std::nullopt, kNowhere, kNowhere),
                   std::move(symbols_tx), std::move(tokens_tx), file, velmora_core::market::Timing{},
                   velmora_core::listings::Settings::defaults());
    market->load(velmora_core::market::load_watchlist(file));
  }
  // A symbol typed while adds may wait; a lookup started is answered at once when `finish`.
  void type(const std::string& text, bool finish = false) {
    if (auto symbol = market->begin_add(text, true); symbol && finish) answer(*symbol);
  }
  // The add in flight answered (no token), which saves; the next one waiting starts.
  void answer(const std::string& symbol) { (void)market->finish_add(symbol, std::optional<velmora_core::JupToken>{}); }
  WatchlistProps props() {
    auto s = market->snapshot(velmora_core::engine::Clock::now());
    return {s.assets, s.selected, s.adding, s.waiting, s.status, s.file_notes};
  }
  std::optional<velmora_core::market::Market> market;
};

// The paragraphs the column shows between the add form and its footer.
std::vector<std::string> notes_after_form(const TestRoot& t) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& line : outline(t.dom())) {
    if (line.rfind("form.add:", 0) == 0) after = true;
    else if (after && line != kFooter) out.push_back(line);
  }
  return out;
}

// Twenty symbols typed while each lookup takes its time: one in flight, sixteen waiting, and
// each of the last three refused is named, in the order typed, for as long as the adds go on.
TEST(Watchlist, EverySymbolRefusedForAFullQueueIsNamed) {
  velmora_test::LogCapture logs;
  velmora_test::TempFolder folder;
  Session session(folder.path() / "watchlist.json");
  const std::vector<std::string> typed{"btc", "eth", "xrp", "doge", "ada", "jup",  "bonk", "wif", "pyth", "ray",
                                       "orca", "sui", "apt", "arb", "op", "near", "link", "fil", "icp", "etc"};
  for (const auto& text : typed) session.type(text);
  Column col(session.props());
  const std::string refused = "p.error small: FIL, ICP, ETC not added: too many symbols waiting";
  auto notes = notes_after_form(*col.t);
  EXPECT_EQ(notes, std::vector<std::string>{refused});
  EXPECT_EQ(outline(col.t->dom())[3], "p.muted small: Waiting: ETH, XRP, DOGE, ADA, JUP, BONK, WIF, PYTH, RAY, ORCA, "
                                      "SUI, APT, ARB, OP, NEAR, LINK");
  EXPECT_EQ(logs.messages("INFO velmora_core::market: "),
            (std::vector<std::string>{"FIL not added: too many symbols waiting",
                                      "ICP not added: too many symbols waiting",
                                      "ETC not added: too many symbols waiting"}));

  // BTC is in: the refusals stay while the rest are added, and the burst goes on.
  session.answer("BTC");
  col.shown.set(session.props());
  col.t->frame();
  EXPECT_EQ(notes_after_form(*col.t), std::vector<std::string>{refused});
  session.type("avax");  // takes the place BTC left
  session.type("fil");   // refused again: named once
  session.type("ton");
  col.shown.set(session.props());
  col.t->frame();
  EXPECT_EQ(notes_after_form(*col.t),
            std::vector<std::string>{"p.error small: FIL, ICP, ETC, TON not added: too many symbols waiting"});

  // Every add done: the next add that starts at once clears them.
  for (auto adding = session.market->adding(); adding; adding = session.market->adding()) session.answer(*adding);
  col.shown.set(session.props());
  col.t->frame();
  EXPECT_EQ(notes_after_form(*col.t),
            std::vector<std::string>{"p.error small: FIL, ICP, ETC, TON not added: too many symbols waiting"});
  session.type("fil", true);
  col.shown.set(session.props());
  col.t->frame();
  EXPECT_TRUE(notes_after_form(*col.t).empty());
  EXPECT_EQ(col.t->find_all("li").size(), 1u + 17 + 1 + 1) << "SOL, the seventeen taken, AVAX and FIL";
}

// Each note about the watchlist file as the column shows it at the start, and after the event
// that makes it untrue: what it says then is true of the file as it is.
TEST(Watchlist, EachFileNoteSaysWhatIsTrueAfterTheEventThatChangesIt) {
  using Path = const std::filesystem::path&;
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  const std::string btc = R"([{"symbol":"BTC","jupiter":null}])";
  const std::string invalid = " (EOF while parsing a value at line 1 column 34); the file as it was is kept as <P>.bad";
  struct Case {
    const char* what;
    std::function<void(Path)> before_start;
    std::vector<std::string> at_start;  // <P>: the file
    std::function<void(Path)> event;    // before an add is saved
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"an invalid file replaced by a save",
       [&](Path p) { velmora_test::write_text(p, cut); },
       {"<P> is not a valid watchlist" + invalid},
       [](Path) {},
       {"<P> was not a valid watchlist" + invalid}},
      {"an invalid file fixed by hand before any save",
       [&](Path p) { velmora_test::write_text(p, cut); },
       {"<P> is not a valid watchlist" + invalid},
       [&](Path p) { velmora_test::write_text(p, btc); },
       {"<P> was not a valid watchlist" + invalid, "<P> changed on disk; merged with this window's changes"}},
      {"a file that cannot be read, then can",
       [](Path p) { std::filesystem::create_directories(p); },
       {"<P> cannot be read (Is a directory); changes are kept in memory and saved once it can be read"},
       [&](Path p) {
         std::filesystem::remove_all(p);
         velmora_test::write_text(p, btc);
       },
       {"<P> could not be read earlier (Is a directory); once it could be read, it was merged with this window's "
        "changes"}},
      {"a file that cannot be read, then is gone",
       [](Path p) { std::filesystem::create_directories(p); },
       {"<P> cannot be read (Is a directory); changes are kept in memory and saved once it can be read"},
       [](Path p) { std::filesystem::remove_all(p); },
       {}},
      {"a file too large, then cut down",
       [](Path p) {
         velmora_test::write_text(p, "");
         std::filesystem::resize_file(p, std::uintmax_t{200} << 30);
       },
       {"<P> is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB"},
       [&](Path p) { velmora_test::write_text(p, btc); },
       {"<P> was too large (200 GiB, at most 1 MiB) earlier; once it could be read, it was merged with this window's "
        "changes"}},
      {"entries read otherwise, then replaced by a save",
       [](Path p) { velmora_test::write_text(p, R"([{"symbol":"btc","jupiter":null}])"); },
       {"<P>: read \"btc\" as BTC; the file as it was is kept as <P>.bad"},
       [](Path) {},
       {"<P>: read \"btc\" as BTC; the file as it was is kept as <P>.bad"}},
      {"a valid file edited by hand", [&](Path p) { velmora_test::write_text(p, btc); }, {},
       [](Path p) { velmora_test::write_text(p, R"([{"symbol":"BTC"},{"symbol":"SUI"}])"); },
       {"<P> changed on disk; merged with this window's changes"}},
      {"a valid file touched, its list unchanged", [&](Path p) { velmora_test::write_text(p, btc); }, {},
       [&](Path p) {
         std::filesystem::remove(p);
         velmora_test::write_text(p, btc);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::TempFolder folder;
    const auto file = folder.path() / "watchlist.json";
    auto fill = [&](std::vector<std::string> lines) {
      for (auto& line : lines) {
        for (std::size_t at; (at = line.find("<P>")) != std::string::npos;) line.replace(at, 3, file.string());
        line = "p.error small: " + line;
      }
      return lines;
    };
    c.before_start(file);
    Session session(file);
    Column col(session.props());
    EXPECT_EQ(notes_after_form(*col.t), fill(c.at_start));
    c.event(file);
    session.type("eth", true);
    col.shown.set(session.props());
    col.t->frame();
    EXPECT_EQ(notes_after_form(*col.t), fill(c.after));
    // A later save changes none of it.
    session.type("wif", true);
    col.shown.set(session.props());
    col.t->frame();
    EXPECT_EQ(notes_after_form(*col.t), fill(c.after));
  }
}

// A hand edit that lands while the add's save is under way (right before its replace): the
// column shows both the edit and the add, says the merge once, and the file holds both.
TEST(Watchlist, AnEditOnDiskDuringTheSaveShowsInTheColumn) {
  velmora_test::TempFolder folder;
  const auto file = folder.path() / "watchlist.json";
  velmora_test::write_text(file, velmora_core::write_watchlist(std::vector<velmora_core::Asset>{
                                     {"SOL", std::nullopt}, {"BTC", std::nullopt}}));
  Session session(file);
  bool edited = false;
  session.market->watchlist_file().set_before_replace([&] {
    if (std::exchange(edited, true)) return;
    velmora_test::write_text(file, velmora_core::write_watchlist(std::vector<velmora_core::Asset>{
                                       {"SOL", std::nullopt}, {"DOGE", std::nullopt}}));
  });
  session.type("eth", true);
  Column col(session.props());
  std::vector<std::string> rows;
  for (const auto& a : session.props().assets) rows.push_back(a.symbol);
  EXPECT_EQ(rows, (std::vector<std::string>{"SOL", "DOGE", "ETH"}));
  EXPECT_EQ(notes_after_form(*col.t), std::vector<std::string>{"p.error small: " + file.string() +
                                                               " changed on disk; merged with this window's changes"});
  const auto saved = velmora_core::read_watchlist(velmora_test::read_text(file));
  ASSERT_TRUE(saved);
  std::vector<std::string> on_disk;
  for (const auto& a : *saved) on_disk.push_back(a.symbol);
  EXPECT_EQ(on_disk, rows);
}

// A configuration folder of mode 0300 (write and search, not read), as an ordinary user: each
// add is saved and the status says no failure; the column warns once that the folder could not
// be synced, and the next add finds nothing changed on disk.
TEST(Watchlist, AFolderThatMayNotBeReadTakesEverySaveAndSaysSoOnce) {
  velmora_test::TempFolder tmp;
  const auto folder = tmp.path() / "velmora";
  std::filesystem::create_directories(folder);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const auto file = folder / "watchlist.json";
  velmora_test::LogCapture logs;
  std::optional<Session> session;
  WatchlistProps first, second;
  const bool ran = velmora_test::as_unprivileged([&] {
    session.emplace(file);
    session->type("eth", true);
    first = session->props();
    session->type("wif", true);
    second = session->props();
  });
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  const std::string warning = file.string() +
                              " is saved, but its folder cannot be synced to disk (Permission denied): a power cut "
                              "right after a save may undo it";
  for (const auto* props : {&first, &second}) {
    Column col(*props);
    EXPECT_EQ(notes_after_form(*col.t), std::vector<std::string>{"p.error small: " + warning});
    EXPECT_FALSE(props->status) << *props->status;
  }
  EXPECT_EQ(second.assets.size(), 3u);
  ::chmod(folder.c_str(), 0700);
  const auto saved = velmora_core::read_watchlist(velmora_test::read_text(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 3u);
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{warning});
  EXPECT_FALSE(logs.contains("changed on disk"));
}

TEST(Watchlist, RowPriceEdgeAndVenueCount) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<double> mid;
    std::optional<double> edge;
    std::size_t fresh, listed;
    const char* price;
    const char* edge_text;
    const char* edge_class;
    const char* count;
    const char* count_class;
    const char* len = nullptr;  // the length of an edge marked to shrink to its line
  };
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, 0, 6, kDash, kDash, "edge muted", "0/6", "muted"},
      {"positive edge", 65000.0, 12.34, 4, 6, "65000.00", "+12.3 bps (+0.123 %)", "edge pos", "4/6", "muted"},
      {"zero edge", 150.25, 0.0, 2, 5, "150.250", "+0.0 bps (+0.000 %)", "edge", "2/5", "muted"},
      {"negative edge", 0.5, -3.0, 6, 6, "0.500000", "-3.0 bps (-0.030 %)", "edge", "6/6", "muted"},
      {"NaN edge", 1.0, nan, 1, 1, "1.00000", "NaN bps (NaN %)", "edge", "1/1", "muted"},
      {"NaN price and edge", nan, -nan, 1, 1, "NaN", "NaN bps (NaN %)", "edge", "1/1", "muted"},
      {"listed nowhere", std::nullopt, std::nullopt, 3, 0, kDash, kDash, "edge muted", "none", "error"},
      {"edge just under 100 bps", 0.0000001198, 99.94, 5, 6, "0.0000001198", "+99.9 bps (+0.999 %)", "edge pos", "5/6",
       "muted"},
      {"edge of 100 bps", 2.0, 99.96, 5, 6, "2.00000", "+100.0 bps (+1.000 %)", "edge pos", "5/6", "muted", "21"},
      {"edge of 1000 bps", 2.0, 1000.0, 5, 6, "2.00000", "+1000.0 bps (+10.000 %)", "edge pos", "5/6", "muted", "23"},
      {"negative edge of 250 bps", 2.0, -250.0, 5, 6, "2.00000", "-250.0 bps (-2.500 %)", "edge", "5/6", "muted", "21"},
      {"edge of a million bps", 2.0, 1.0e6, 5, 6, "2.00000", "+1000000.0 bps (+10000.000 %)", "edge pos", "5/6", "muted",
       "29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = asset("JUP");
    a.mid = c.mid;
    a.best_gross_bps = c.edge;
    a.fresh_venues = c.fresh;
    a.listed_venues = c.listed;
    Column col({.assets = {a}});
    auto li = col.t->find("li");
    EXPECT_EQ(li.classes(), "item");
    EXPECT_EQ(li.find("div.item-top").text(), std::string("JUP") + c.price);
    EXPECT_EQ(li.find("div.item-top").find("strong").text(), "JUP");
    EXPECT_EQ(li.find("div.item-top").find("strong").attr("title"), "JUP");
    EXPECT_EQ(li.find("span.num").text(), c.price);
    auto bottom = li.find("div.item-bottom").element_children();
    ASSERT_EQ(bottom.size(), 3u);
    EXPECT_EQ(li.find("div.item-bottom").classes(), "item-bottom small");
    EXPECT_EQ(bottom[0].text(), c.edge_text);
    EXPECT_EQ(bottom[0].classes(), c.edge_class);
    EXPECT_EQ(bottom[0].attr("title"), "Best gross edge between two venues");
    EXPECT_EQ(bottom[0].attr("data-len"), c.len ? std::optional<std::string>(c.len) : std::nullopt);
    EXPECT_EQ(bottom[1].text(), c.count);
    EXPECT_EQ(bottom[1].classes(), c.count_class);
    EXPECT_EQ(bottom[1].attr("title"), "Venues quoting now / venues listing it");
    // Each figure is named by what it shows, and the row by its figures with blanks between.
    EXPECT_EQ(bottom[0].attr("aria-label"), c.edge_text);
    EXPECT_EQ(bottom[1].attr("aria-label"), c.count);
    EXPECT_EQ(li.attr("aria-label"), std::string("JUP ") + c.price + " " + c.edge_text + " " + c.count);
    EXPECT_EQ(bottom[2].tag(), "button");
    EXPECT_EQ(bottom[2].classes(), "remove");
    EXPECT_EQ(bottom[2].attr("title"), "Stop following JUP");
    EXPECT_EQ(bottom[2].text(), "\u00d7");
  }
}

TEST(Watchlist, GateNoteByListingStateInLocalTime) {
  velmora_test::TimeZone tz("XYZ-2");  // two hours east of UTC, without a zone database
  const std::int64_t opens = 1773471600;  // 2026-03-14 07:00 UTC
  struct Case {
    const char* what;
    std::optional<GateListing> gate;
    const char* cls;  // no note when null
    const char* text;
    const char* title;
  };
  const Case cases[] = {
      {"no answer yet", std::nullopt, nullptr, nullptr, nullptr},
      {"trading", GateListing{GateListing::Trading{}}, nullptr, nullptr, nullptr},
      {"not listed", GateListing{GateListing::NotListed{}}, "item-note small muted", "not on Gate",
       "Gate does not list the coin"},
      {"delisted", GateListing{GateListing::Delisted{}}, "item-note small muted", "Gate: delisted",
       "Gate has delisted the coin"},
      {"coin added, deposits open", GateListing{GateListing::CoinAdded{true}}, "item-note small listing",
       "Gate: deposits open", "Gate added the coin with deposits open, no USDT pair yet"},
      {"coin added", GateListing{GateListing::CoinAdded{false}}, "item-note small listing", "Gate: coin added",
       "Gate added the coin, deposits closed, no USDT pair yet"},
      {"pair added", GateListing{GateListing::PairAdded{}}, "item-note small listing", "Gate: pair added",
       "Gate added the USDT pair, trading not open yet"},
      {"pair opens", GateListing{GateListing::PairAdded{opens}}, "item-note small listing",
       "Gate: opens 14 Mar 09:00", "Gate added the USDT pair, buying opens 2026-03-14 09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = asset("NEW");
    a.gate = c.gate;
    Column col({.assets = {a}});
    auto li = col.t->find("li");
    auto children = li.element_children();
    if (!c.cls) {
      EXPECT_EQ(children.size(), 2u);
      EXPECT_TRUE(li.find_all("div.item-note").empty());
      continue;
    }
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[2].classes(), c.cls);
    EXPECT_EQ(children[2].text(), c.text);
    EXPECT_EQ(children[2].attr("title"), c.title);
  }
}

TEST(Watchlist, OnlyTheExactlySelectedRowIsActive) {
  Column col({.assets = {asset("BTC"), asset("BTCX"), asset("btc")}, .selected = "BTC"});
  auto rows = col.t->find_all("li");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].classes(), "item active");
  EXPECT_EQ(rows[1].classes(), "item");
  EXPECT_EQ(rows[2].classes(), "item");
  EXPECT_EQ(rows[0].node()->parent->key, "BTC");

  col.shown.set({.assets = {asset("BTC"), asset("BTCX"), asset("btc")}});
  col.t->frame();
  for (const auto& li : col.t->find_all("li")) EXPECT_EQ(li.classes(), "item");
}

TEST(Watchlist, AnUnchangedRowIsNotRenderedAgain) {
  Column col({.assets = {asset("BTC"), asset("ETH"), asset("SOL")}, .selected = "BTC"});
  const auto renders = col.t->renders();
  auto eth = asset("ETH");
  eth.mid = 3000.0;
  col.shown.set({.assets = {asset("BTC"), eth, asset("SOL")}, .selected = "BTC"});
  col.t->frame();
  // The host, the column and the one changed row.
  EXPECT_EQ(col.t->renders(), renders + 3);
  EXPECT_EQ(col.t->find_all("span.num")[1].text(), "3000.00");
}

TEST(Watchlist, SubmittingSendsTheTrimmedTextAndClearsTheField) {
  Column col(WatchlistProps{});
  auto& t = *col.t;
  t.input("input", " btc ");
  EXPECT_EQ(t.find("input").value(), " btc ");
  t.submit("form");
  EXPECT_EQ(col.sent(), std::vector<MarketCmd>{MarketCmd::add_queued("btc")});
  EXPECT_EQ(t.find("input").value(), "");
  EXPECT_TRUE(t.root().prevents(t.find("form").id(), velmora::ui::EventType::Submit));

  // Blanks (a tab and a no-break space included) send nothing and stay in the field.
  t.input("input", " \t\u00a0 ");
  t.submit("form");
  EXPECT_TRUE(col.sent().empty());
  EXPECT_EQ(t.find("input").value(), " \t\u00a0 ");
  t.input("input", "");
  t.submit("form");
  EXPECT_TRUE(col.sent().empty());
}

TEST(Watchlist, ClickingARowSelectsItAndShowsTheMarketView) {
  Column col({.assets = {asset("BTC"), asset("ETH")}, .selected = "ETH"});
  col.t->click(col.t->find_all("li")[0]);
  EXPECT_EQ(col.sent(), std::vector<MarketCmd>{MarketCmd::select("BTC")});
  EXPECT_EQ(col.tab.peek(), Tab::MarketView);

  // Also an already selected row.
  col.tab.set(Tab::NewListings);
  col.t->click(col.t->find("li.active").find("strong"));
  EXPECT_EQ(col.sent(), std::vector<MarketCmd>{MarketCmd::select("ETH")});
  EXPECT_EQ(col.tab.peek(), Tab::MarketView);
}

TEST(Watchlist, TheRemoveButtonSendsOnlyRemove) {
  Column col({.assets = {asset("BTC"), asset("ETH")}, .selected = "BTC"});
  col.t->click(col.t->find_all("button.remove")[1]);
  EXPECT_EQ(col.sent(), std::vector<MarketCmd>{MarketCmd::remove("ETH")});
  EXPECT_EQ(col.tab.peek(), Tab::NewListings);
}

TEST(Watchlist, ADroppedCommandIsLoggedOnceAndTheTabStillSwitches) {
  Column col({.assets = {asset("BTC")}});
  for (std::size_t i = 0; i < velmora_core::market::kCommandCapacity; ++i)
    ASSERT_TRUE(col.sender.try_send(MarketCmd::select("X")));
  velmora_test::LogCapture log;
  col.t->click("li");
  EXPECT_EQ(col.tab.peek(), Tab::MarketView);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN velmora::components::watchlist: watchlist command dropped: no available capacity"});
  EXPECT_EQ(col.sent().size(), velmora_core::market::kCommandCapacity);
}

TEST(Watchlist, AClosedQueueLosesTheAddAndStillClearsTheField) {
  Column col(WatchlistProps{});
  { auto gone = std::move(col.receiver); }
  velmora_test::LogCapture log;
  col.t->input("input", "eth");
  col.t->submit("form");
  EXPECT_EQ(col.t->find("input").value(), "");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN velmora::components::watchlist: watchlist command dropped: channel closed"});
}

}  // namespace
