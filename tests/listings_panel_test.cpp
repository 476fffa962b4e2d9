// The new-listings view without a browser: the scan text, the filter chips, the error and
// empty lines, the cells and their classes, the venue chip titles, the Watch and Copy
// buttons, and the Detections log.

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "components/scanner.hpp"
#include "components/tab.hpp"
#include "market.hpp"
#include "panel_host.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "scanner/scan.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "ui/testing.hpp"

namespace {

using namespace velmora;
using components::NewListingsPanel;
using components::NewListingsPanelProps;
using components::Tab;
using ui::testing::TestRoot;
using velmora_core::Event;
using velmora_core::EventKind;
using velmora_core::market::MarketCmd;
using velmora_core::scanner::Exchange;
using velmora_core::scanner::NewListing;
using velmora_core::scanner::ScanSnapshot;
using velmora_test::compact_outline;

// Fills a listing with fixed values that the tests then override where they matter. The 24h
// change, spread, market cap and signals stay at the struct's defaults, so a test of those cells
// has to set them itself.
NewListing listing(std::string symbol, std::int32_t score) {
  NewListing l;
  l.symbol = std::move(symbol);
  // The parameter was moved from on the line above, so the name is built from l.symbol. Reading
  // `symbol` here would give an unspecified string.
  l.name = l.symbol + " Token";
  l.listed = "12 Dec 14:00";
  l.age = "2 d ago";
  // One venue with both figures and one with neither, so even the default row goes through both
  // forms of venue chip.
  l.venues = {{Exchange::Gate, 1.2e6, 12.3}, {Exchange::Mexc, std::nullopt, std::nullopt}};
  l.volume_24h = 1.5e6;
  l.score = score;
  return l;
}

// A snapshot as it stands after a finished scan at 14:05:00, unless the caller passes another
// time. Passing std::nullopt for `last` stands for no full scan yet, which changes both the scan
// text and the empty note.
ScanSnapshot scan_of(std::vector<NewListing> ls, std::optional<std::string> last = "14:05:00") {
  ScanSnapshot s;
  s.listings = std::move(ls);
  s.last_scan = std::move(last);
  return s;
}

// A panel with a market queue of 16, a tab signal and a recording desktop.
struct View {
  // Fills the contexts first and mounts last, because the panel looks for its queue, tab, desktop
  // and delay there. A capacity of 0 makes a queue that is full from the start. Without `reset`
  // the copy label waits its usual 1.5 s; with 0 ns the reset is ready at once.
  explicit View(NewListingsPanelProps initial, std::size_t capacity = 16,
                std::optional<std::chrono::nanoseconds> reset = std::nullopt)
      : props(velmora_test::make_props<NewListingsPanel>(std::move(initial))) {
    // The sending end goes into the contexts and the receiving end into the member, so a test can
    // read what the panel sent or close the queue by dropping `rx`.
    auto [tx, r] = velmora_core::channel::make_queue<MarketCmd>(capacity);
    rx = std::move(r);
    ui::Contexts c;
    c.put(std::move(tx));
    c.put(tab);
    c.put<ui::Desktop*>(&desktop);
    if (reset) c.put(components::CopyResetDelay{*reset});
    t.emplace(std::move(c));
    t->mount(velmora_test::host<NewListingsPanel>(props));
  }
  // A signal change alone does not update the tree a test reads, so the frame follows at once.
  // Elements fetched earlier should be looked up again after this.
  void set(NewListingsPanelProps p) {
    props->set(std::move(p));
    t->frame();
  }
  // Compares the whole text, not a part of it, and gives the first match in document order. An
  // empty result lets a test assert absence; tests that dereference it rely on the element being
  // there.
  std::optional<ui::Dom> with_text(std::string_view selector, std::string_view text) const {
    for (const auto& d : t->find_all(selector))
      if (d.text() == text) return d;
    return std::nullopt;
  }
  // Reads the rows' symbols in the order shown. It takes the strong elements of the whole panel,
  // so it holds only while the symbol cells are the sole place that uses them.
  std::vector<std::string> symbols() const {
    std::vector<std::string> out;
    for (const auto& s : t->find_all("strong")) out.push_back(s.text());
    return out;
  }
  std::string scan_text() const { return t->find("div.scan-bar").find("span").text(); }
  // The row of `symbol`.
  ui::Dom row(std::string_view symbol) const {
    // The throw below names the missing symbol, so a row that was filtered out or never rendered
    // fails the test with a clear message instead of an empty element.
    for (const auto& r : t->find_all("tr.row"))
      if (r.find("strong").text() == symbol) return r;
    throw std::out_of_range(std::string(symbol));
  }

  // The contexts hold a raw pointer to this member, so it has to outlive the mounted tree.
  velmora_test::FakeDesktop desktop;
  components::TabSignal tab{Tab::NewListings};
  std::shared_ptr<ui::Signal<NewListingsPanelProps>> props;
  velmora_core::channel::QueueReceiver<MarketCmd> rx;
  // Optional because the root can be built only once the contexts are filled in the constructor's
  // body. Declared last, it is destroyed first, while the desktop, tab and props it uses still
  // exist.
  std::optional<TestRoot> t;
};

// One listing is enough here, but it is needed: with no rows the panel renders no table and so no
// column heads to check.
TEST(NewListingsPanel, HeaderCardAndLogInOrder) {
  View v({scan_of({listing("AAA", 3)}), {}});
  auto parts = v.t->dom().element_children();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(compact_outline(parts[0]),
            (std::vector<std::string>{"h1:New listings",
                                      "span.muted:On Gate or MEXC in the last 30 days or scheduled, not on Binance "
                                      "spot. Scanned every 5 min."}));
  EXPECT_EQ(parts[0].tag() + "." + parts[0].classes(), "header.top");
  EXPECT_EQ(parts[1].classes(), "card");
  EXPECT_EQ(parts[2].classes(), "card events");
  auto head = v.t->find("thead").find("tr").element_children();
  std::vector<std::string> cols;
  // Flattens a head to "classes|title|text", with a missing title as an empty part, so one
  // comparison covers alignment, explanation, wording and order. A plain column gives "||Token", a
  // numeric one "num||24h vol".
  for (const auto& th : head) cols.push_back(th.classes() + "|" + th.attr("title").value_or("") + "|" + th.text());
  EXPECT_EQ(cols, (std::vector<std::string>{"||Token", "||Listed", "||Exchanges", "num||24h vol", "num||24h",
                                            "num||Mkt cap", "num|Bid/ask spread on the most traded exchange|Spread",
                                            "|Why it may be serious (green) or not (red)|Signals",
                                            "num|Green signals minus red ones|Score", "||"}));
  // A header is named by what it shows; its title describes it.
  for (const auto& th : head) {
    if (th.attr("title")) {
      EXPECT_EQ(th.attr("aria-label"), th.text()) << th.text();
    }
  }
}

// The scan text has an order of preference: progress if there is any, then the time of the last
// scan with the token count, else "Starting…". The empty note appears only when there are no rows
// and a scan has finished, so an app that has just started does not claim that nothing matched.
TEST(NewListingsPanel, ScanTextErrorsAndEmptyNote) {
  struct Case {
    const char* what;
    ScanSnapshot scan;
    const char* text;
    // Whether "Nothing matches." is expected; false for an empty list before the first scan.
    bool nothing_matches;
    bool table;
  };
  ScanSnapshot progress = scan_of({listing("AAA", 1)});
  progress.progress = "Finding MEXC listing dates: 25/80";
  ScanSnapshot starting = scan_of({}, std::nullopt);
  starting.progress = std::nullopt;
  // Rows without a last scan time: the table shows them already, while the text still says
  // "Starting…".
  ScanSnapshot kept_rows = scan_of({listing("AAA", 1)}, std::nullopt);
  const Case cases[] = {
      {"progress wins over the last scan", progress, "Finding MEXC listing dates: 25/80", false, true},
      {"before the first scan", starting, "Starting\u2026", false, false},
      {"rows before the first full scan", kept_rows, "Starting\u2026", false, true},
      {"an empty scan", scan_of({}), "Last scan 14:05:00 \u00b7 0 tokens", true, false},
      {"two listings", scan_of({listing("AAA", 1), listing("BBB", 0)}), "Last scan 14:05:00 \u00b7 2 tokens", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    View v({c.scan, {}});
    EXPECT_EQ(v.scan_text(), c.text);
    EXPECT_EQ(v.with_text("p.muted", "Nothing matches.").has_value(), c.nothing_matches);
    EXPECT_EQ(v.t->find_all("table.listings").size(), c.table ? 1u : 0u);
    // The three filter chips are there in each case, with or without a table, so the user can
    // always leave a filter that hides everything.
    EXPECT_EQ(v.t->find_all("button.chip-btn").size(), 3u);
  }

  ScanSnapshot failed = scan_of({});
  // The flag beside the text says whether older data of that source is on view. True adds
  // "(showing its previous data)" to the line, false leaves the error as it came.
  failed.errors = {{"MEXC: http: timed out", true}, {"OKX: json: expected object", false}};
  View v({failed, {}});
  auto lines = v.t->find_all("p.error.small");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text(), "MEXC: http: timed out (showing its previous data)");
  EXPECT_EQ(lines[1].text(), "OKX: json: expected object") << "a source that never answered has no data to show";
  // The lines come after the scan bar and before the empty note.
  auto card = v.t->dom().element_children()[1].element_children();
  // The scan bar, two error lines and the empty note make four children, so the note sits at index
  // 3.
  ASSERT_EQ(card.size(), 4u);
  EXPECT_EQ(card[0].classes(), "scan-bar");
  EXPECT_EQ(card[3].text(), "Nothing matches.");
}

// The scanner's ten sources on one loopback server; the paths in `down` answer 503, every
// other one an answer that holds nothing but BTC on Binance spot.
class Exchanges {
 public:
  Exchanges() {
    // A path listed in `down` is refused before any answer is chosen. The others get an empty
    // answer in the shape their path calls for, so an error line in the panel comes from `down`
    // and not from a body that failed to parse.
    srv.on_any([this](const velmora_test::HttpRequestSeen& r) {
      std::lock_guard l(mu);
      if (down.contains(r.path)) return velmora_test::HttpReply(503, "down");
      // The list must hold at least one pair: the steps below need Binance's symbol list to
      // arrive, and BTC adds no new listing of its own.
      if (r.path == "/api/v3/ticker/price") return velmora_test::HttpReply::json(R"([{"symbol":"BTCUSDT","price":"1"}])");
      if (r.path == "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list" ||
          r.path == "/api/v5/market/tickers")
        return velmora_test::HttpReply::json(R"({"data":[]})");
      if (r.path == "/api/v3/exchangeInfo") return velmora_test::HttpReply::json(R"({"symbols":[]})");
      if (r.path == "/v5/market/tickers") return velmora_test::HttpReply::json(R"({"result":{"list":[]}})");
      return velmora_test::HttpReply::json("[]");
    });
  }
  // Replaces the whole set, so a path left out of the new one answers again from the next request
  // on. The lock keeps the swap apart from a lookup in the handler.
  void set_down(std::set<std::string> paths) {
    std::lock_guard l(mu);
    down = std::move(paths);
  }
  // The panel's line for a source of `label` at `path` that answered 503.
  std::string failed(const std::string& label, const std::string& path) const {
    // The address comes from the server because the expected line has to carry the URL really
    // asked for. For OKX the caller passes the query string too, while `down` holds the bare path,
    // since the handler matches on the path without the query.
    return label + ": HTTP status 503 Service Unavailable for url (" + srv.url(path) + ")";
  }

  velmora_test::HttpServer srv;
  // Guards `down`, which the request handler reads and the test replaces between scans.
  std::mutex mu;
  std::set<std::string> down;
};

// The notes under the scan bar over the full scans of a real scanner: a source says its
// previous data is shown only when the listings on view were made from an earlier answer
// of it, scan after scan until it answers again; otherwise its failure alone.
TEST(NewListingsPanel, SourceNotesAcrossScans) {
  namespace sc = velmora_core::scanner;
  const std::string spot = "/api/v3/ticker/price", mexc = "/api/v3/ticker/24hr", okx = "/api/v5/market/tickers";
  Exchanges fx;
  const std::string kept = " (showing its previous data)";
  struct Step {
    const char* what;
    std::set<std::string> down;
    std::vector<std::string> lines;
    // Null where the text holds the clock time of the scan, which the test cannot know; only the
    // start "Last scan " is checked then.
    const char* scan_text;
  };
  // The steps build on each other. OKX answers in the first, but without Binance's list no
  // listings are made, so its failure in the second stands alone. In the third Binance answers,
  // listings are made with OKX's first answer, and its line gains the suffix. MEXC first answers
  // in the fourth, so it has no suffix until it fails again in the last.
  const Step steps[] = {
      {"never fetched", {spot, mexc},
       {fx.failed("Binance spot", spot), fx.failed("MEXC tickers", mexc)},
       "Waiting for Binance's symbol list; retrying next scan"},
      // OKX answered, but no listing was ever made of that answer.
      {"failed with an earlier answer never shown", {spot, mexc, okx},
       {fx.failed("Binance spot", spot), fx.failed("MEXC tickers", mexc), fx.failed("OKX", okx + "?instType=SPOT")},
       "Waiting for Binance's symbol list; retrying next scan"},
      {"one still never fetched, one failed with data from an earlier scan", {mexc, okx},
       {fx.failed("MEXC tickers", mexc), fx.failed("OKX", okx + "?instType=SPOT") + kept}, nullptr},
      {"failed again", {okx}, {fx.failed("OKX", okx + "?instType=SPOT") + kept}, nullptr},
      {"recovered", {}, {}, nullptr},
      {"failed after recovering", {spot, mexc}, {fx.failed("Binance spot", spot) + kept, fx.failed("MEXC tickers", mexc) + kept},
       nullptr},
  };

  velmora_test::TempFolder folder;
  velmora_test::LogCapture logs;
  std::vector<ScanSnapshot> scans;
  // The closure is a temporary and the coroutine reads its captures through it, so the coroutine
  // has to finish within this statement. The snapshots are collected here and rendered afterwards,
  // outside the event loop.
  velmora_test::run_async([&]() -> boost::asio::awaitable<void> {
    auto client =
        velmora_core::http::Client::create(co_await boost::asio::this_coro::executor, sc::client_options()).value();
    // A watch channel keeps the latest value, so reading it after a scan gives the snapshot that
    // scan ended with, not the progress updates before it.
    auto [tx, rx] = velmora_core::channel::make_watch(ScanSnapshot{});
    sc::Options o;
    o.bases = sc::RestBases::all(fx.srv.base_url());
    o.config_dir = folder.path();
    // One scanner serves the whole sequence, because the answers it remembers from earlier scans
    // are what the suffix depends on. A new one per step would make each failure look like the
    // first.
    sc::Scanner scanner(client, std::move(o), std::move(tx));
    for (const auto& step : steps) {
      fx.set_down(step.down);
      // The failing paths are set before the scan, and the snapshot is read after it has ended, so
      // each entry in `scans` belongs to exactly one step.
      co_await scanner.scan();
      scans.push_back(rx.get());
    }
  }());

  // An assertion that stops the test, because the loop below pairs scans[i] with steps[i].
  ASSERT_EQ(scans.size(), std::size(steps));
  for (std::size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    View v({scans[i], {}});
    std::vector<std::string> lines;
    for (const auto& p : v.t->find_all("p.error.small")) lines.push_back(p.text());
    EXPECT_EQ(lines, steps[i].lines);
    if (steps[i].scan_text) {
      EXPECT_EQ(v.scan_text(), steps[i].scan_text);
    } else {
      EXPECT_TRUE(v.scan_text().starts_with("Last scan ")) << v.scan_text();
    }
  }
}

// The chip bounds are inclusive: a score of 2 passes "Score 2+" and a score of 4 passes "Score
// 4+". The rows keep their order under a filter, and the negative score shows only under "All".
TEST(NewListingsPanel, ChipsFilterByMinimumScore) {
  const NewListingsPanelProps props{
      scan_of({listing("FIVE", 5), listing("FOUR", 4), listing("THREE", 3), listing("TWO", 2), listing("NEG", -1)}),
      {}};
  struct Case {
    const char* chip;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"All", {"FIVE", "FOUR", "THREE", "TWO", "NEG"}},
      {"Score 2+", {"FIVE", "FOUR", "THREE", "TWO"}},
      {"Score 4+", {"FIVE", "FOUR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    View v(props);
    // "All" is not clicked, so its case also checks that a new panel starts with it active.
    if (std::string(c.chip) != "All") v.t->click(*v.with_text("button", c.chip));
    EXPECT_EQ(v.symbols(), c.shown);
    std::vector<std::string> chips;
    for (const auto& b : v.t->find_all("button.chip-btn")) chips.push_back(b.classes() + ":" + b.text());
    std::vector<std::string> want;
    // The one chosen chip carries "active". Both sides of the comparison must not be bare char
    // pointers, or it would compare addresses instead of text; hence the std::string around the
    // chip.
    for (const char* label : {"All", "Score 2+", "Score 4+"})
      want.push_back(std::string(label == std::string(c.chip) ? "chip-btn active:" : "chip-btn:") + label);
    EXPECT_EQ(chips, want);
    EXPECT_EQ(v.scan_text(), "Last scan 14:05:00 \u00b7 5 tokens") << "the count is before the filter";
  }

  // Nothing passes: the empty note, no table; "All" lets everything through again.
  View v({scan_of({listing("ONE", 1)}), {}});
  // The only listing scores 1, below the bound of 4, so the filter alone empties the view although
  // the scan found a token.
  v.t->click(*v.with_text("button", "Score 4+"));
  EXPECT_TRUE(v.with_text("p.muted", "Nothing matches."));
  EXPECT_TRUE(v.t->find_all("table").empty());
  v.t->click(*v.with_text("button", "All"));
  EXPECT_EQ(v.symbols(), (std::vector<std::string>{"ONE"}));
  // A listing of the smallest score passes "All".
  View low({scan_of({listing("LOW", std::numeric_limits<std::int32_t>::min())}), {}});
  EXPECT_EQ(low.symbols(), (std::vector<std::string>{"LOW"}));
}

// Checks the rounding of the numbers and the colour bounds together. The colour follows the exact
// value, not the printed one: a change of 0.04 prints "+0.0 %" like a change of 0.0, yet is marked
// "pos" where the flat one is "muted".
TEST(ListingRow, CellsAndClasses) {
  struct Case {
    const char* what;
    std::optional<double> change, spread, mcap;
    std::int32_t score;
    // One basis point is 0.01 %, so a spread of 20 shows as "20 bps" and "0.20 %", and 5 as "5.0
    // bps" and "0.050 %", with one more digit for the smaller figure.
    std::vector<std::string> cells;  // "classes|text" of the 24h, Mkt cap, Spread and Score cells
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A spread of up to 20 is green and one of 100 is red, with no colour at 50. The value 20.4
  // prints "20 bps" like 20.0 but lies past the bound and stays plain. A NaN spread gets neither
  // colour. A score is green from 1 up, while 0 and -1 are muted.
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, 0,
       {"num muted|\u2013", "num|\u2013", "num|\u2013", "num muted|0"}},
      {"rising, tight", 12.5, 20.0, 2.5e7, 1, {"num pos|+12.5 %", "num|$25.0M", "num pos|20 bps0.20 %", "num pos strong|1"}},
      {"falling, wide", -3.26, 100.0, 999.0, -1,
       {"num down|-3.3 %", "num|$999", "num down|100 bps1.00 %", "num muted|-1"}},
      {"flat, middling", 0.0, 50.0, std::nullopt, 7, {"num muted|+0.0 %", "num|\u2013", "num|50 bps0.50 %", "num pos strong|7"}},
      {"small spread", nan, 5.0, std::nullopt, 0, {"num muted|NaN %", "num|\u2013", "num pos|5.0 bps0.050 %", "num muted|0"}},
      {"just above the tight bound", 0.04, 20.4, std::nullopt, 0,
       {"num pos|+0.0 %", "num|\u2013", "num|20 bps0.20 %", "num muted|0"}},
      {"NaN spread", std::nullopt, nan, std::nullopt, 0, {"num muted|\u2013", "num|\u2013", "num|NaN bpsNaN %", "num muted|0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewListing l = listing("XYZ", c.score);
    l.change_24h_pct = c.change;
    l.spread_bps = c.spread;
    l.market_cap = c.mcap;
    View v({scan_of({l}), {}});
    auto tds = v.row("XYZ").element_children();
    // Stops the case if the row has another number of cells, since the checks below pick cells by
    // index.
    ASSERT_EQ(tds.size(), 10u);
    std::vector<std::string> got;
    // Cells 4, 5, 6 and 8 are the 24h change, market cap, spread and score, the ones the cases
    // vary. The volume and listed cells come from the default listing and are checked once per
    // case below.
    for (std::size_t i : {4u, 5u, 6u, 8u}) got.push_back(tds[i].classes() + "|" + tds[i].text());
    EXPECT_EQ(got, c.cells);
    EXPECT_EQ(tds[3].classes() + "|" + tds[3].text(), "num|$1.5M");
    EXPECT_EQ(tds[1].classes() + "|" + tds[1].attr("title").value_or("-") + "|" + tds[1].text(),
              "nowrap|2 d ago|12 Dec 14:00");
  }
}

TEST(ListingRow, TokenCellVenueChipsAndSignals) {
  NewListing l = listing("NEWT", 2);
  l.name = "";
  // This flag alone gives the row its "early" class and the "new" badge.
  l.new_since_start = true;
  l.venues = {{Exchange::Gate, 1.2e6, 12.3},
              {Exchange::Mexc, std::nullopt, std::nullopt},
              {Exchange::Bybit, 2400.0, std::nullopt},
              {Exchange::Okx, std::nullopt, 4.0}};
  l.signals = {{"vol $1.5M", true}, {"thin: $0 vol", false}};
  NewListing old = listing("OLDT", 2);
  View v({scan_of({l, old}), {}});

  auto row = v.row("NEWT");
  EXPECT_EQ(row.classes(), "row early");
  EXPECT_EQ(v.row("OLDT").classes(), "row");
  auto token = row.element_children()[0];
  // The empty name still has its div, with no text in it, so both rows keep the same structure.
  EXPECT_EQ(compact_outline(token), (std::vector<std::string>{"strong:NEWT", "span.badge.new:new", "div.muted.small:"}));
  EXPECT_EQ(token.find("span.badge").attr("title"), "Appeared since the app started");
  EXPECT_EQ(token.find("span.badge").attr("aria-label"), "new");
  EXPECT_EQ(compact_outline(v.row("OLDT").element_children()[0]),
            (std::vector<std::string>{"strong:OLDT", "div.muted.small:OLDT Token"}));

  std::vector<std::string> chips;
  // The class, text and title of a chip go into one string. A missing volume reads "no 24h
  // volume", a missing spread a dash, and 12.3 bps is rounded to "12 bps (0.12 %)".
  for (const auto& c : row.element_children()[2].element_children()) {
    chips.push_back(c.classes() + "|" + c.text() + "|" + c.attr("title").value_or(""));
    // Named by its exchange; the title is its description.
    EXPECT_EQ(c.attr("aria-label"), c.text());
  }
  // Read aloud, the chips are words of their own.
  EXPECT_EQ(row.element_children()[2].text(), "Gate MEXC Bybit OKX");
  EXPECT_EQ(row.element_children()[7].text(), "vol $1.5M thin: $0 vol");
  EXPECT_EQ(chips, (std::vector<std::string>{
                       "chip|Gate|$1.2M 24h \u00b7 spread 12 bps (0.12 %)",
                       "chip|MEXC|no 24h volume \u00b7 spread \u2013",
                       "chip|Bybit|$2k 24h \u00b7 spread \u2013",
                       "chip|OKX|no 24h volume \u00b7 spread 4.0 bps (0.040 %)",
                   }));
  EXPECT_EQ(compact_outline(row.element_children()[7]),
            (std::vector<std::string>{"span.chip.good:vol $1.5M", "span.chip.bad:thin: $0 vol"}));

  // A signal with a spread wraps between its words and between the spread and its percent,
  // never inside either.
  l.signals = {{"tight spread 10.0 bps (0.100 %)", true}};
  // The first view was given a copy of the listing, so the changed signal needs a view of its own.
  View wide({scan_of({l}), {}});
  auto chip = wide.row("NEWT").element_children()[7].find("span.chip");
  EXPECT_EQ(chip.text(), "tight spread 10.0 bps (0.100 %)");
  // The spread and its percent each sit in a span of class "fig", which is what keeps "10.0 bps"
  // and "(0.100 %)" whole when the line wraps, while the chip's text still reads as one sentence.
  std::vector<std::string> figures;
  for (const auto& f : chip.find_all("span.fig")) figures.push_back(f.text());
  EXPECT_EQ(figures, (std::vector<std::string>{"10.0 bps", "(0.100 %)"}));
}

// The stylesheet may cut a symbol or name short in its cell: each is whole in its title, and
// Copy copies the whole name. A name that looks like markup stays text.
TEST(ListingRow, TokenCellTitlesAndCopyKeepTheWholeName) {
  // The first name mixes an emoji, Chinese characters, tags and plain words, so a cut at some
  // length or an unescaped tag would show in the cell, the title or the copied line.
  const struct {
    const char* what;
    std::string symbol, name;
  } cases[] = {
      {"long name", "DOGEGOV",
       "Department of Government Efficiency \U0001F680 \u653f\u5e9c\u6548\u7387\u90e8 <b>x</b> and a great many more words after it"},
      {"long symbol", "VERYLONGTOKENNAME123", "Very Long Token Name"},
      {"no name", "NONAME", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::LogCapture log;
    NewListing l = listing(c.symbol, 1);
    l.name = c.name;
    // A zero delay lets the copy label's reset be ready at once.
    View v({scan_of({l}), {}}, 16, std::chrono::nanoseconds(0));
    auto token = v.row(c.symbol).element_children()[0];
    EXPECT_EQ(compact_outline(token), (std::vector<std::string>{"strong:" + c.symbol, "div.muted.small:" + c.name}));
    EXPECT_EQ(token.find("strong").attr("title"), c.symbol);
    auto name = token.find("div");
    // An empty name has no title attribute at all, which differs from an empty one.
    EXPECT_EQ(name.attr("title"), c.name.empty() ? std::nullopt : std::optional<std::string>(c.name));
    // Text inserted as markup would have made a b element here; no children means that the tags
    // stayed characters.
    EXPECT_TRUE(name.element_children().empty());
    // Cell 9 holds the buttons, Copy first and Watch second. The tests below rely on the same
    // order.
    v.t->click(v.row(c.symbol).element_children()[9].element_children()[0]);
    ASSERT_EQ(v.desktop.clipboard.size(), 1u);
    EXPECT_EQ(v.desktop.clipboard[0], l.summary_line());
    // The parentheses stay even around an empty name, so the line of the last case starts with
    // "NONAME () | ".
    EXPECT_TRUE(v.desktop.clipboard[0].starts_with(c.symbol + " (" + c.name + ") | ")) << v.desktop.clipboard[0];
  }
}

TEST(ListingRow, WatchButton) {
  velmora_test::LogCapture log;
  View v({scan_of({listing("AAA", 1), listing("BBB", 1)}), {"SOL", "BBB"}});
  // Finds the button again on each call, because its text and state change when the row is
  // rendered anew.
  auto watch_of = [&](std::string_view symbol) { return v.row(symbol).element_children()[9].element_children()[1]; };

  auto watched = watch_of("BBB");
  EXPECT_EQ(watched.text(), "Watching");
  EXPECT_TRUE(watched.attr("disabled"));
  EXPECT_EQ(watched.attr("title"), "BBB is already in the watchlist");
  EXPECT_EQ(watched.classes(), "btn small-btn");

  auto watch = watch_of("AAA");
  EXPECT_EQ(watch.text(), "Watch");
  EXPECT_FALSE(watch.attr("disabled"));
  EXPECT_EQ(watch.attr("title"), "Add AAA to the watchlist to follow its spread");
  v.t->click(watch);
  // Takes what is in the queue without waiting, so the click itself must have sent the command.
  auto cmd = v.rx.try_receive();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, MarketCmd::add("AAA"));
  EXPECT_EQ(v.tab.peek(), Tab::MarketView);
  // A dropped command would have logged a warning, so this confirms that the send went through.
  EXPECT_FALSE(log.contains("WARN"));

  // Once the coordinator tracks it, the row shows it as watched.
  v.set({scan_of({listing("AAA", 1), listing("BBB", 1)}), {"SOL", "BBB", "AAA"}});
  EXPECT_EQ(watch_of("AAA").text(), "Watching");
  // The symbol matches byte for byte only.
  v.set({scan_of({listing("AAA", 1)}), {"aaa"}});
  EXPECT_EQ(watch_of("AAA").text(), "Watch");
}

// The Watch button asks the watchlist's own rule: a symbol it refuses gets a disabled
// button that gives the refusal, and a click on it sends nothing.
TEST(ListingRow, WatchFollowsTheWatchlistsRule) {
  struct Case {
    const char* symbol;
    bool watched;
    const char* label;
    bool disabled;
    const char* title;
  };
  // The cases mark the edges of the rule: 16 letters are refused and 15 accepted, a leading digit
  // is allowed, a hyphen is not. USDT has the form of a ticker but is refused for its own reason,
  // and its title says so. ZORA passes the rule and is disabled only because it is already
  // watched.
  const Case cases[] = {
      {"\u5e01\u5b89\u4eba\u751f", false, "Watch", true, "\"\u5e01\u5b89\u4eba\u751f\" is not a ticker symbol"},
      {"VERYLONGTOKENNAME123", false, "Watch", true, "\"VERYLONGTOKENNAME123\" is not a ticker symbol"},
      {"ABCDEFGHIJKLMNOP", false, "Watch", true, "\"ABCDEFGHIJKLMNOP\" is not a ticker symbol"},
      {"USDT", false, "Watch", true, "USDT is the quote currency; every asset is priced in it"},
      {"AB-C", false, "Watch", true, "\"AB-C\" is not a ticker symbol"},
      {"ABCDEFGHIJKLMNO", false, "Watch", false, "Add ABCDEFGHIJKLMNO to the watchlist to follow its spread"},
      {"1INCH", false, "Watch", false, "Add 1INCH to the watchlist to follow its spread"},
      {"ZORA", true, "Watching", true, "ZORA is already in the watchlist"},
  };
  std::vector<NewListing> rows;
  std::vector<std::string> watched;
  for (const auto& c : cases) {
    rows.push_back(listing(c.symbol, 1));
    if (c.watched) watched.emplace_back(c.symbol);
  }
  View v({scan_of(rows), watched});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto watch = v.row(c.symbol).element_children()[9].element_children()[1];
    EXPECT_EQ(watch.text(), c.label);
    EXPECT_EQ(watch.attr("disabled").has_value(), c.disabled);
    EXPECT_EQ(watch.attr("title"), c.title);
    EXPECT_EQ(watch.classes(), "btn small-btn");
    // The disabled buttons are clicked as well, to show that no command is sent and the tab stays
    // put.
    v.t->click(watch);
    auto cmd = v.rx.try_receive();
    EXPECT_EQ(cmd.has_value(), !c.disabled);
    if (cmd) {
      EXPECT_EQ(*cmd, MarketCmd::add(c.symbol));
    }
    EXPECT_EQ(v.tab.peek(), c.disabled ? Tab::NewListings : Tab::MarketView);
    // The view is shared by the cases, so the tab goes back before the next one. Without this,
    // ZORA would find the market view left by 1INCH and fail its check.
    v.tab.set(Tab::NewListings);
  }
}

// The switch of tab does not depend on the send: the command is lost and logged in one warning,
// yet the user still lands on the market view.
TEST(ListingRow, DroppedWatchStillSwitchesToTheMarketView) {
  struct Case {
    const char* what;
    std::size_t capacity;
    bool close;
    const char* line;
  };
  const Case cases[] = {
      {"full queue", 0, false, "WARN velmora::components::scanner: watch dropped: no available capacity"},
      {"closed queue", 16, true, "WARN velmora::components::scanner: watch dropped: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::LogCapture log;
    View v({scan_of({listing("AAA", 1)}), {}}, c.capacity);
    // Assigning an empty receiver drops the old one, which closes the channel while the panel
    // still holds the sender.
    if (c.close) v.rx = {};
    v.t->click(*v.with_text("button", "Watch"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(v.tab.peek(), Tab::MarketView);
  }
}

TEST(ListingRow, CopyPutsTheSummaryLineOnTheClipboard) {
  velmora_test::LogCapture log;
  NewListing l = listing("AAA", 1);
  View v({scan_of({l}), {}}, 16, std::chrono::nanoseconds(0));
  // Looks the button up afresh, since its label goes from "Copy" to "Copied" and back during the
  // test.
  auto copy = [&] { return v.row("AAA").element_children()[9].element_children()[0]; };
  EXPECT_EQ(copy().text(), "Copy");
  EXPECT_EQ(copy().attr("title"), "Copy this line as text");
  v.t->click(copy());
  EXPECT_EQ(v.desktop.clipboard, (std::vector<std::string>{l.summary_line()}));
  // Read before the runtime is settled, so the reset has not run yet even with its delay of zero.
  EXPECT_EQ(copy().text(), "Copied");
  // The reset task runs on the interface runtime and sets the label back.
  v.t->runtime().settle();
  // The task only changes state; the frame brings the new label into the tree.
  v.t->frame();
  EXPECT_EQ(copy().text(), "Copy");
  EXPECT_FALSE(log.contains("copy failed"));
}

TEST(ListingRow, FailedCopyShowsFailedAndLogs) {
  velmora_test::LogCapture log;
  View v({scan_of({listing("AAA", 1)}), {}}, 16, std::chrono::nanoseconds(0));
  // Makes the recording desktop report a failed clipboard write.
  v.desktop.ok = false;
  v.t->click(*v.with_text("button", "Copy"));
  EXPECT_TRUE(v.with_text("button", "Failed"));
  ASSERT_EQ(log.lines().size(), 1u);
  // A search from the end limited to position 0 tests for a prefix. The reason after it is left
  // open and printed if the check fails.
  EXPECT_EQ(log.lines()[0].rfind("WARN velmora::components::scanner: copy failed: ", 0), 0u) << log.lines()[0];
  v.t->runtime().settle();
  v.t->frame();
  EXPECT_TRUE(v.with_text("button", "Copy"));
}

TEST(ListingRow, CopyLabelWaitsForTheResetAndEndsWithTheRow) {
  View v({scan_of({listing("AAA", 1), listing("BBB", 1)}), {}});
  v.t->click(v.row("AAA").element_children()[9].element_children()[0]);
  // The 1.5 s wait is not over: only what is ready runs.
  v.t->runtime().settle();
  v.t->frame();
  EXPECT_EQ(v.row("AAA").element_children()[9].element_children()[0].text(), "Copied");
  // The label survives re-renders while the row stays.
  v.set({scan_of({listing("BBB", 1), listing("AAA", 2)}), {}});
  EXPECT_EQ(v.row("AAA").element_children()[9].element_children()[0].text(), "Copied");
  // The row goes: its task ends with it, and a row shown again starts from "Copy".
  v.set({scan_of({listing("BBB", 1)}), {}});
  // Gives the runtime a turn while the row is gone, so the end of its task is dealt with before
  // the symbol comes back.
  v.t->runtime().settle();
  v.set({scan_of({listing("BBB", 1), listing("AAA", 1)}), {}});
  EXPECT_EQ(v.row("AAA").element_children()[9].element_children()[0].text(), "Copy");
}

TEST(NewListingsPanel, DetectionsLog) {
  ScanSnapshot s = scan_of({});
  // Without events the log shows the note and still renders its list, empty.
  View empty({s, {}});
  auto log = empty.t->find("div.events");
  EXPECT_EQ(compact_outline(log), (std::vector<std::string>{"h3:Detections", "p.muted:Nothing yet.", "ul:"}));

  // Events are listed newest first, and the kind decides the second class of the line: "listing"
  // or "conn".
  s.events = {Event{"14:05:01.250", "New listing: AAA on Gate", EventKind::Listing},
              Event{"14:00:00.000", "Other", EventKind::Connection}};
  View full({s, {}});
  auto items = full.t->find("div.events").find("ul").element_children();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(compact_outline(items[0]), (std::vector<std::string>{"span.ev-time:14:05:01.250", "span:New listing: AAA on Gate"}));
  EXPECT_EQ(items[0].classes(), "ev listing");
  EXPECT_EQ(items[1].classes(), "ev conn");
  EXPECT_TRUE(full.t->find_all("div.events")[0].find_all("p").empty());
  // Keyed from the oldest line: a new line on top keeps the others' nodes.
  auto oldest = items[1].id();
  // The insertion moves the oldest line from index 1 to index 2. With keys counted from the top,
  // its node would have been given to another line and the ids would differ.
  s.events.insert(s.events.begin(), Event{"14:06:00.000", "Newer", EventKind::Listing});
  full.set({s, {}});
  items = full.t->find("div.events").find("ul").element_children();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].id(), oldest);
}

}  // namespace
