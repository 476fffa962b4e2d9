/*
 * Runs the scanner against a loopback HTTP server that plays the exchanges, from single table
 * updates up to the whole scan loop. Tests put reply bodies into FakeExchanges, the real client
 * fetches them, and the outcome shows in the Sources tables, the date file and the published
 * snapshots. Loop tests steer the run from the publish observer, which swaps replies for the next
 * scan and drops the last receiver to end the task. Rebuild tests skip HTTP, fill the tables by
 * hand and fix the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "scanner/scan.hpp"
#include "support/async.hpp"
#include "support/fake_mexc_klines.hpp"
#include "support/http_server.hpp"
#include "support/hung_share.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace asio = boost::asio;
namespace channel = velmora_core::channel;
namespace http = velmora_core::http;
using namespace std::chrono_literals;
using namespace velmora_core::scanner;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::HttpServer;
using velmora_test::mexc_markets;

namespace {

// The order is the source order in which update reports failures, and tests address paths by
// position: 0 is Binance spot, 4 Gate tickers, 6 MEXC symbols, 9 OKX. A path added or moved shifts
// those indices, including the special cases in the FakeExchanges constructor.
const std::vector<std::string> kPaths = {
    "/api/v3/ticker/price",
    "/fapi/v1/ticker/price",
    "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list",
    "/api/v4/spot/currency_pairs",
    "/api/v4/spot/tickers",
    "/api/v4/spot/currencies",
    "/api/v3/exchangeInfo",
    "/api/v3/ticker/24hr",
    "/v5/market/tickers",
    "/api/v5/market/tickers",
};
constexpr const char* kKlines = "/api/v3/klines";

// The exchanges' REST endpoints on one loopback server, answering from bodies a test
// may swap at any time (also from a publish observer, while a scan runs).
class FakeExchanges {
 public:
  // Each path starts with an answer that reads well but holds no rows, in the shape its record
  // needs: a bare list, or an object around one. A test then sets just the bodies it cares about,
  // and the other sources still count as answered.
  FakeExchanges() {
    for (const auto& p : kPaths) {
      replies_[p] = HttpReply::json("[]");
      if (p == kPaths[2] || p == kPaths[9]) replies_[p] = HttpReply::json(R"({"data":[]})");
      if (p == kPaths[6]) replies_[p] = HttpReply::json(R"({"symbols":[]})");
      if (p == kPaths[8]) replies_[p] = HttpReply::json(R"({"result":{"list":[]}})");
      // The reply is looked up at request time, so a body swapped in during a run serves the next
      // request. The handler returns a copy made under the lock.
      srv_.on(p, [this, p](const HttpRequestSeen&) {
        std::lock_guard l(mu_);
        return replies_.at(p);
      });
    }
    srv_.on(kKlines, [this](const HttpRequestSeen& r) {
      std::string symbol;
      auto at = r.query.find("symbol=");
      // Takes the text between symbol= and the next &. In symbol=ABCUSDT&interval=1d, at is 0 and
      // the & is at 14, so 14 - 0 - 7 = 7 characters are taken. Without a following &, find gives
      // npos, the count is huge and substr stops at the end of the query.
      if (at != std::string::npos) symbol = r.query.substr(at + 7, r.query.find('&', at) - at - 7);
      std::lock_guard l(mu_);
      auto it = klines_.find(symbol);
      return it != klines_.end() ? it->second : HttpReply(404, "{}");
    });
  }
  // Replaces the reply for later requests. Handlers exist for the entries of kPaths and for
  // klines, so a reply stored here under another path is not served.
  void set(const std::string& path, HttpReply reply) {
    std::lock_guard l(mu_);
    replies_[path] = std::move(reply);
  }
  void klines(const std::string& symbol, HttpReply reply) {
    std::lock_guard l(mu_);
    klines_[symbol] = std::move(reply);
  }
  std::string base() const { return srv_.base_url(); }
  HttpServer& server() { return srv_; }
  std::size_t klines_requests() const {
    std::size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.path == kKlines;
    return n;
  }

 private:
  HttpServer srv_;
  // Guards both maps, which the server's handlers read while a test writes them.
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::map<std::string, HttpReply> klines_;
};

// Needs at least one base, because the closing ETHBTC entry begins with a comma. That entry is not
// quoted in USDT, so a test can see that it stays out of binance_spot.
std::string spot_body(const std::vector<std::string>& bases) {
  std::string out = "[";
  for (const auto& b : bases) out += fmt::format(R"({}{{"symbol":"{}USDT","price":"1.00"}})", out.size() > 1 ? "," : "", b);
  return out + R"(,{"symbol":"ETHBTC","price":"0.05"}])";
}

std::string gate_pair(const std::string& base, const std::string& name, std::int64_t buy_start,
                      const std::string& quote = "USDT") {
  return fmt::format(
      R"({{"id":"{0}_{3}","base":"{0}","base_name":"{1}","quote":"{3}","fee":"0.2","min_quote_amount":"3",)"
      R"("amount_precision":2,"precision":6,"trade_status":"tradable","sell_start":{2},"buy_start":{2},"type":"normal"}})",
      base, name, buy_start, quote);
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

template <typename T>
T run_with_client(std::function<asio::awaitable<T>(std::shared_ptr<http::Client>)> body) {
  // body is handed over as a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object, a temporary that may be gone when the
  // coroutine resumes.
  return velmora_test::run_async([](auto body) -> asio::awaitable<T> {
    auto client = http::Client::create(co_await asio::this_coro::executor, client_options()).value();
    co_return co_await body(client);
  }(std::move(body)));
}

// Makes a new client per call, so what carries over from one update to the next lives in sources.
// Capturing by reference works because run_async returns after the coroutine has finished.
std::vector<SourceError> update(Sources& sources, const RestBases& bases) {
  return run_with_client<std::vector<SourceError>>(
      [&](std::shared_ptr<http::Client> c) -> asio::awaitable<std::vector<SourceError>> {
        co_return co_await sources.update(*c, bases);
      });
}

// The texts of the failed sources, and which of them still serve earlier data.
std::vector<std::string> texts(const std::vector<SourceError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.text);
  return out;
}

TEST(ScannerSources, UpdateFetchesAllTenAndKeepsFailedTables) {
  FakeExchanges fx;
  const std::int64_t now = unix_now();
  fx.set(kPaths[0], HttpReply::json(spot_body({"BTC", "SOL"})));
  // The futures table drops the 1000 in front of PEPE, and a pair quoted in BUSD gives no entry.
  fx.set(kPaths[1], HttpReply::json(R"([{"symbol":"1000PEPEUSDT","price":"1"},{"symbol":"BTCBUSD","price":"1"}])"));
  fx.set(kPaths[2], HttpReply::json(R"({"code":"000000","data":[{"symbol":"pepe","name":"Pepe","marketCap":"5","holders":"7"}]})"));
  // The same base quoted in USDC has to be dropped, which leaves one pair.
  fx.set(kPaths[3], HttpReply::json("[" + gate_pair("ABC", "Abc", now) + "," + gate_pair("ABC", "Abc", now, "USDC") + "]"));
  fx.set(kPaths[4], HttpReply::json("[" + gate_ticker("ABC", "123.5") + "]"));
  fx.set(kPaths[5], HttpReply::json(R"([{"currency":"ABC","name":"Abc","market_cap":"99","category":[]}])"));
  fx.set(kPaths[6], HttpReply::json(R"({"timezone":"CST","symbols":[)" + mexc_symbol("ABC", "Abc") + "]}"));
  // MEXC and Bybit send the change as a fraction, so 0.0525 becomes 5.25 percent and -0.1 becomes
  // -10.
  fx.set(kPaths[7], HttpReply::json(R"([{"symbol":"ABCUSDT","quoteVolume":"10","priceChangePercent":"0.0525"}])"));
  fx.set(kPaths[8], HttpReply::json(R"({"retCode":0,"result":{"category":"spot","list":[{"symbol":"ABCUSDT","price24hPcnt":"-0.1"}]}})"));
  // This body holds no change, so it is worked out from the opening price: (2 - 1.6) / 1.6 = 0.25,
  // which is 25 percent.
  fx.set(kPaths[9], HttpReply::json(R"({"code":"0","data":[{"instId":"ABC-USDT","last":"2","open24h":"1.6"}]})"));

  Sources s;
  velmora_test::LogCapture logs;
  EXPECT_EQ(texts(update(s, RestBases::all(fx.base()))), std::vector<std::string>{});
  EXPECT_EQ(s.answered, (std::array<bool, kSourceCount>{true, true, true, true, true, true, true, true, true, true}));
  EXPECT_EQ(s.binance_spot, (std::unordered_set<std::string>{"BTC", "SOL"}));
  EXPECT_EQ(s.binance_futures, (std::unordered_set<std::string>{"PEPE"}));
  EXPECT_EQ(s.alpha.at("PEPE").name, "Pepe");
  EXPECT_EQ(s.gate_pairs.size(), 1u);
  EXPECT_EQ(s.gate_tickers.at("ABC").volume_24h, 123.5);
  EXPECT_EQ(s.gate_currencies.at("ABC").market_cap, "99");
  EXPECT_EQ(s.mexc_symbols.size(), 1u);
  EXPECT_DOUBLE_EQ(*s.mexc_tickers.at("ABC").change_24h_pct, 5.25);
  EXPECT_DOUBLE_EQ(*s.bybit_tickers.at("ABC").change_24h_pct, -10.0);
  EXPECT_DOUBLE_EQ(*s.okx_tickers.at("ABC").change_24h_pct, 25.0);
  EXPECT_FALSE(logs.contains("WARN"));

  // Every request a plain GET with the client's user agent, queries exactly as the exchanges take them.
  std::map<std::string, std::string> targets;
  for (const auto& r : fx.server().requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "velmora");
    targets[r.path] = r.target;
  }
  EXPECT_EQ(targets.size(), 10u);
  EXPECT_EQ(targets.at("/v5/market/tickers"), "/v5/market/tickers?category=spot");
  EXPECT_EQ(targets.at("/api/v5/market/tickers"), "/api/v5/market/tickers?instType=SPOT");
  EXPECT_EQ(targets.at("/api/v3/ticker/price"), "/api/v3/ticker/price");

  // Gate tickers fails late, OKX early: the texts still come in source order.
  fx.set(kPaths[4], HttpReply(500, "busy").delayed(300ms));
  // One bad element fails the whole list, so OKX counts as a failed source although the HTTP
  // request went well. The 7 is character 31 of the body.
  fx.set(kPaths[9], HttpReply::json(R"({"code":"0","data":[{"instId":7}]})"));
  // An answer replaces the table instead of adding to it: SOL is gone from binance_spot
  // afterwards.
  fx.set(kPaths[0], HttpReply::json(spot_body({"BTC"})));
  auto failed = update(s, RestBases::all(fx.base()));
  auto errors = texts(failed);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Gate tickers: ")) << errors[0];
  EXPECT_NE(errors[0].find("500"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "OKX: invalid type: integer `7`, expected a string at line 1 column 31");
  // Both answered in the first update: their earlier tables are what the scan goes on with.
  EXPECT_TRUE(failed[0].earlier_data);
  EXPECT_TRUE(failed[1].earlier_data);
  EXPECT_EQ(s.gate_tickers.at("ABC").volume_24h, 123.5);
  EXPECT_DOUBLE_EQ(*s.okx_tickers.at("ABC").change_24h_pct, 25.0);
  EXPECT_EQ(s.binance_spot, (std::unordered_set<std::string>{"BTC"}));
  auto warns = logs.lines();
  ASSERT_EQ(warns.size(), 2u);
  // The log line has the same two parts as the error text, with other words between them. "Gate
  // tickers" is 12 characters long and the colon and space take two more, so the reason starts at
  // 14; for OKX it starts at 5.
  EXPECT_EQ(warns[0], "WARN velmora_core::scanner: scanner: " + errors[0].substr(0, 12) + " failed: " + errors[0].substr(14));
  EXPECT_EQ(warns[1], "WARN velmora_core::scanner: scanner: OKX failed: " + errors[1].substr(5));

  // An answer that cannot be fetched at all counts the same.
  fx.set(kPaths[6], HttpReply::close_without_answer());
  // Gate tickers and OKX still fail from before. MEXC symbols stands between them in source order,
  // hence three errors with the new one in the middle.
  errors = texts(update(s, RestBases::all(fx.base())));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[1].starts_with("MEXC symbols: ")) << errors[1];
  EXPECT_EQ(s.mexc_symbols.size(), 1u);
}

// Whether a failed source still serves data depends on whether it ever answered since
// start, not on what its table holds: a source whose one answer was an empty list has
// earlier data (none), one that never answered has none to show.
TEST(ScannerSources, AFailedSourceHasEarlierDataOnlyAfterAnAnswer) {
  FakeExchanges fx;
  const RestBases bases = RestBases::all(fx.base());
  struct Scan {
    const char* what;
    std::vector<std::size_t> fail;  // sources answering 503; the others answer
    std::vector<bool> earlier;      // per failed source, in source order
  };
  // The rows build on each other, since all scans fill the same Sources, and another order would
  // need other flags. Gate tickers has failed in the first two rows, so its failure in the third
  // still has no earlier data, while Binance spot answered in the second and has some.
  const Scan scans[] = {
      {"none answers at first", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {false, false, false, false, false, false, false, false, false, false}},
      {"Binance spot and OKX answer", {1, 2, 3, 4, 5, 6, 7, 8}, {false, false, false, false, false, false, false, false}},
      {"Binance spot fails after its answer, Gate tickers still never answered", {0, 4}, {true, false}},
      {"Binance spot fails again", {0}, {true}},
      {"all answer", {}, {}},
      {"every source fails after answering", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {true, true, true, true, true, true, true, true, true, true}},
  };
  Sources s;
  velmora_test::LogCapture logs;
  for (const auto& scan : scans) {
    SCOPED_TRACE(scan.what);
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      const bool fails = std::find(scan.fail.begin(), scan.fail.end(), i) != scan.fail.end();
      if (fails) {
        fx.set(kPaths[i], HttpReply(503, "down"));
      } else if (i == 0) {
        fx.set(kPaths[i], HttpReply::json(spot_body({"BTC"})));
      } else if (i == 2 || i == 9) {
        fx.set(kPaths[i], HttpReply::json(R"({"data":[]})"));
      } else if (i == 6) {
        fx.set(kPaths[i], HttpReply::json(R"({"symbols":[]})"));
      } else if (i == 8) {
        fx.set(kPaths[i], HttpReply::json(R"({"result":{"list":[]}})"));
      } else {
        fx.set(kPaths[i], HttpReply::json("[]"));
      }
    }
    const auto errors = update(s, bases);
    // Must stop here on a mismatch, because the loop below indexes earlier with the same k.
    ASSERT_EQ(errors.size(), scan.fail.size());
    for (std::size_t k = 0; k < errors.size(); ++k) {
      EXPECT_NE(errors[k].text.find("503"), std::string::npos) << errors[k].text;
      EXPECT_EQ(errors[k].earlier_data, scan.earlier[k]) << errors[k].text;
    }
  }
  // The spot table kept through its failures.
  EXPECT_EQ(s.binance_spot, (std::unordered_set<std::string>{"BTC"}));
}

TEST(ScannerDates, LookupEscapesTheSymbolAndReadsTheAnswer) {
  FakeExchanges fx;
  // Lookups ask for 60 candles. Three in return mean that the market began with the first of them,
  // so that day is the answer. A full 60 mean that it may have begun before them, which gives no
  // day.
  fx.klines("ABCUSDT", HttpReply::json(velmora_test::FakeMexcKlines::candles(3, 1'700'000'000)));
  fx.klines("OLDUSDT", HttpReply::json(velmora_test::FakeMexcKlines::candles(60, 1'600'000'000)));
  fx.klines("BADUSDT", HttpReply(400, R"({"code":-1121,"msg":"Invalid symbol."})"));
  const std::string base = fx.base();
  auto days = run_with_client<std::vector<ListingDay>>(
      [&](std::shared_ptr<http::Client> c) -> asio::awaitable<std::vector<ListingDay>> {
        std::vector<ListingDay> out;
        for (const char* s : {"ABCUSDT", "OLDUSDT", "BADUSDT", "A&B=C"}) out.push_back(co_await mexc_listing_day(*c, base, s));
        co_return out;
      });
  // ListingDay holds an optional day within an optional. The outer one is empty when the lookup
  // failed, as for the 400 and the unknown symbol; the inner one is empty when the market is old.
  // The two must stay apart, because an old market is stored and a failed lookup is not.
  EXPECT_EQ(days, (std::vector<ListingDay>{std::optional<std::int64_t>{1'700'000'000}, std::optional<std::int64_t>{},
                                           std::nullopt, std::nullopt}));
  auto seen = fx.server().requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v3/klines?symbol=ABCUSDT&interval=1d&limit=60");
  // The symbol stays one query value: no parameter can be added through it.
  EXPECT_EQ(seen[3].target, "/api/v3/klines?symbol=A%26B%3DC&interval=1d&limit=60");
}

// A scanner with real client and watch, its sources filled by hand, recording what it publishes.
struct DatePass {
  FakeExchanges fx;
  velmora_test::TempFolder dir;
  std::vector<ScanSnapshot> published;
  std::optional<std::chrono::milliseconds> file_bound;

  // `file_text`: the date file's content before the pass.
  std::pair<DateMap, std::vector<std::string>> run(Sources sources, std::optional<std::string> file_text = {}) {
    if (file_text) velmora_test::write_text(dates_path(dir.path()), *file_text);
    return run_with_client<std::pair<DateMap, std::vector<std::string>>>(
        [&](std::shared_ptr<http::Client> c) -> asio::awaitable<std::pair<DateMap, std::vector<std::string>>> {
          auto [tx, rx] = channel::make_watch(ScanSnapshot{});
          Options o;
          o.bases = RestBases::all(fx.base());
          o.config_dir = dir.path();
          o.timing.dates.spacing = 1ms;
          if (file_bound) o.timing.file_bound = *file_bound;
          o.on_publish = [&](const ScanSnapshot& s) { published.push_back(s); };
          Scanner scanner(c, o, std::move(tx));
          // The tables go in directly and update is not called, so the server sees requests for
          // klines and no others.
          scanner.sources = std::move(sources);
          co_await scanner.date_mexc();
          std::vector<std::string> progress;
          // A publish without progress text is listed as (none), so an unexpected one breaks the
          // comparison instead of going unseen.
          for (const auto& p : published) progress.push_back(p.progress.value_or("(none)"));
          co_return std::pair{scanner.dates, progress};
        });
  }
};

TEST(ScannerDates, PassReportsProgressEveryTwentyFive) {
  struct Case {
    int markets;
    std::vector<std::string> progress;
  };
  // Progress comes with every 25th lookup and not at the end as such: 30 markets give one report,
  // 50 give two because the end falls on a multiple of 25, and 3 give none.
  const std::vector<Case> cases = {
      {3, {}},
      {30, {"Finding MEXC listing dates: 25/30"}},
      {50, {"Finding MEXC listing dates: 25/50", "Finding MEXC listing dates: 50/50"}},
  };
  for (const auto& c : cases) {
    DatePass pass;
    for (int i = 0; i < c.markets; ++i) {
      // Every third lookup fails, every fifth market is old.
      std::string sym = velmora_test::mexc_market(i);
      // The failure test comes first: market 5 is a multiple of five, but 5 % 3 is 2, so its
      // lookup fails. Start times differ by i, so dates mixed up between markets would be noticed.
      pass.fx.klines(sym, i % 3 == 2 ? HttpReply(500, "down")
                                     : HttpReply::json(velmora_test::FakeMexcKlines::candles(i % 5 == 0 ? 60 : 10, 1'700'000'000 + i)));
    }
    auto [dates, progress] = pass.run(mexc_markets(c.markets));
    EXPECT_EQ(progress, c.progress) << c.markets;
    std::size_t expected = 0;
    for (int i = 0; i < c.markets; ++i) {
      std::string sym = velmora_test::mexc_market(i);
      // A failed lookup leaves no entry, not even an empty one, so the market stays open for a
      // later pass. It still counts towards progress: of 30 markets 10 fail here, and the report
      // says 25/30 all the same.
      if (i % 3 == 2) {
        EXPECT_FALSE(dates.contains(sym)) << sym;
        continue;
      }
      ++expected;
      EXPECT_EQ(dates.at(sym), i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(1'700'000'000 + i)) << sym;
    }
    EXPECT_EQ(dates.size(), expected);
    EXPECT_EQ(load_dates(dates_path(pass.dir.path())), dates);
    // One request per market: a failed lookup is not tried again within the pass.
    EXPECT_EQ(pass.fx.klines_requests(), static_cast<std::size_t>(c.markets));
  }
}

// The store's folder on a share that stops answering: the pass runs to its end with what it
// found in memory, says once that the folder does not answer, and the share's end frees it.
TEST(ScannerDates, APassEndsWhileTheStoresFolderDoesNotAnswer) {
  if (auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  DatePass pass;
  pass.file_bound = 200ms;
  for (int i = 0; i < 3; ++i)
    pass.fx.klines(velmora_test::mexc_market(i),
                   HttpReply::json(velmora_test::FakeMexcKlines::candles(10, 1'700'000'000 + i)));
  // Mounted over the date file's folder before the pass starts, so the pass meets a folder that
  // does not answer from its first file access on.
  velmora_test::HungShare share(pass.dir.path());
  ASSERT_TRUE(share.mounted()) << share.why();
  velmora_test::LogCapture logs;
  auto [dates, progress] = pass.run(mexc_markets(3));
  EXPECT_EQ(dates.size(), 3u);
  EXPECT_EQ(pass.fx.klines_requests(), 3u);
  // The full list is compared, so a second warning about the same folder would fail the test as
  // well.
  EXPECT_EQ(logs.messages("WARN velmora_core::scanner: "),
            std::vector<std::string>{"scanner: " + pass.dir.path().string() +
                                     " does not answer; the MEXC listing dates are kept in memory and saved once "
                                     "it answers"});
  // Has to come before the wait below, which would otherwise wait for a write that the share still
  // holds.
  share.release();
  // The save the share held ends before the folder goes.
  EXPECT_TRUE(velmora_core::files::wait_writes_done(std::chrono::seconds(60)));
}

TEST(ScannerDates, PassLooksUpOnlyMarketsWithoutEntry) {
  DatePass pass;
  Sources s = mexc_markets(4);
  s.binance_spot.insert("M01");                                  // on Binance spot
  s.mexc_symbols[2].conceptPlates = std::vector<std::string>{"Tokenized Stocks"};
  s.mexc_symbols.push_back(MexcSymbol{"ETH3LUSDT", "1", "ETH3L", "USDT", std::nullopt, true, std::nullopt});
  s.mexc_symbols.push_back(s.mexc_symbols[3]);                  // listed twice, looked up once
  pass.fx.klines("M03USDT", HttpReply(503, "later"));
  // M00 is known (null), M03 fails: nothing gained, the file is still rewritten (compactly).
  auto [dates, progress] = pass.run(s, R"({ "M00USDT" : null, "GONEUSDT" : 5 })");
  // Five of the six entries drop out: M00 is known, M01 is on Binance spot, M02 is a tokenized
  // stock, ETH3L is a leveraged token, and the second M03 is a repeat. The null stored for M00
  // means an old market, not an unknown one.
  EXPECT_EQ(pass.fx.klines_requests(), 1u);
  EXPECT_EQ(pass.fx.server().requests().at(0).target, "/api/v3/klines?symbol=M03USDT&interval=1d&limit=60");
  // GONEUSDT stays although no such market is in the tables: the pass does not clear out entries.
  EXPECT_EQ(dates, (DateMap{{"M00USDT", std::nullopt}, {"GONEUSDT", 5}}));
  auto text = velmora_test::read_text(dates_path(pass.dir.path()));
  // The text put in has spaces, so a file without them proves that it was written anew.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(load_dates(dates_path(pass.dir.path())), dates);
  EXPECT_TRUE(progress.empty());

  // Nothing to look up: no request and no save.
  DatePass idle;
  // The spaces matter: a save would write the file compactly, so finding the same text again shows
  // that none took place.
  const std::string kept = R"({ "M00USDT" : 1 })";
  auto [known, none] = idle.run(mexc_markets(1), kept);
  EXPECT_EQ(known, (DateMap{{"M00USDT", 1}}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(idle.fx.server().requests().size(), 0u);
  EXPECT_EQ(velmora_test::read_text(dates_path(idle.dir.path())), kept);
}

// Which kind of publish a snapshot was, from its place in the sequence.
struct Kinds {
  std::vector<std::string> of;
  // Needs the sequence from its start, since a snapshot without progress text can mean two things:
  // the end of a scan if one is open, a light rebuild otherwise. Lookup progress leaves the scan
  // open, so a scanning text, a lookup text and no text give scanning, progress, full.
  explicit Kinds(const std::vector<ScanSnapshot>& published) {
    bool in_scan = false;
    for (const auto& p : published) {
      if (p.progress == kScanning) {
        of.push_back("scanning");
        in_scan = true;
      } else if (p.progress == kWaitingForBinance) {
        of.push_back("waiting");
        // Without Binance's list the scan ends here, so the next snapshot without text must not
        // count as full.
        in_scan = false;
      } else if (p.progress) {
        of.push_back("progress");
      } else {
        of.push_back(in_scan ? "full" : "light");
        in_scan = false;
      }
    }
  }
};

// Points into the snapshot passed in, so the result holds as long as that snapshot is unchanged;
// null if the symbol is not listed.
const NewListing* find_listing(const ScanSnapshot& s, const std::string& symbol) {
  for (const auto& l : s.listings)
    if (l.symbol == symbol) return &l;
  return nullptr;
}

std::vector<std::string> messages(const ScanSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events) out.push_back(e.message);
  return out;
}

TEST(ScannerRun, ScansPublishesAndAnnouncesUntilNoReceiverIsLeft) {
  FakeExchanges fx;
  velmora_test::TempFolder dir;
  const std::int64_t now = unix_now();
  const std::int64_t day = 86'400;

  // First scan: Binance spot is down.
  fx.set(kPaths[0], HttpReply(502, "bad gateway"));
  // BTC is in the Gate list but also on Binance spot once that answers, so it must not become a
  // listing.
  fx.set(kPaths[3], HttpReply::json("[" + gate_pair("OLDA", "Old A", now - 2 * day) + "," +
                                    gate_pair("SPOTY", "Spot Y", now - day) + "," + gate_pair("BTC", "Bitcoin", now) + "]"));
  fx.set(kPaths[4], HttpReply::json("[" + gate_ticker("OLDA", "300000") + "]"));
  fx.set(kPaths[6], HttpReply::json(R"({"symbols":[)" + mexc_symbol("MNEW", "Mexc New") + "," +
                                    mexc_symbol("MOLD", "Mexc Old") + "]}"));
  // The MEXC symbol records carry no listing date, so the candles decide: three of them date MNEW
  // to three days ago, while a full 60 leave MOLD without a date and so out of the listings.
  fx.klines("MNEWUSDT", HttpReply::json(velmora_test::FakeMexcKlines::candles(3, now - 3 * day)));
  fx.klines("MOLDUSDT", HttpReply::json(velmora_test::FakeMexcKlines::candles(60, now - 90 * day)));

  auto second_scan = [&] { fx.set(kPaths[0], HttpReply::json(spot_body({"BTC"}))); };
  // SPOTY moves to Binance spot, OLDA gains futures and Alpha, and NEW and NEW2 appear. The extra
  // 1200 and 600 seconds keep the rounded times steady while the test runs: 3 h 20 min prints as 3
  // h and 2 d 10 min as 2 d, even some seconds later.
  auto third_scan = [&] {
    fx.set(kPaths[0], HttpReply::json(spot_body({"BTC", "SPOTY"})));
    fx.set(kPaths[1], HttpReply::json(R"([{"symbol":"OLDAUSDT","price":"1"}])"));
    fx.set(kPaths[2], HttpReply::json(R"({"code":"000000","data":[{"symbol":"olda","name":"Old A"}]})"));
    fx.set(kPaths[3], HttpReply::json("[" + gate_pair("OLDA", "Old A", now - 2 * day) + "," +
                                      gate_pair("SPOTY", "Spot Y", now - day) + "," +
                                      gate_pair("NEW", "New Token", now + 3 * 3600 + 1200) + "," +
                                      gate_pair("NEW2", "Second", now - 2 * day - 600) + "]"));
    fx.set(kPaths[4], HttpReply::json("[" + gate_ticker("OLDA", "300000") + "," + gate_ticker("NEW2", "260000") + "]"));
  };

  std::vector<ScanSnapshot> published;
  std::optional<channel::WatchReceiver<ScanSnapshot>> rx;
  std::optional<ScanSnapshot> latest_seen;
  int full_rebuilds = 0;
  bool light_after_third = false;

  Options o;
  o.bases = RestBases::all(fx.base());
  o.config_dir = dir.path() / "config";
  // Light ticks are far more frequent than scans, so one can follow the third scan's rebuild
  // before a fourth scan begins.
  o.timing.full_scan = 400ms;
  o.timing.light = 25ms;
  o.timing.dates.spacing = 1ms;
  // Runs as part of a publish, so the swaps land between two scans: the waiting publish prepares
  // the second scan, the first full rebuild prepares the third. The && keeps the counter to full
  // rebuilds, so it reaches 2 with the third scan.
  o.on_publish = [&](const ScanSnapshot& s) {
    published.push_back(s);
    Kinds k(published);
    const auto& kind = k.of.back();
    if (kind == "waiting") second_scan();
    if (kind == "full" && ++full_rebuilds == 1) third_scan();
    if (kind == "light" && full_rebuilds >= 2) light_after_third = true;
    // Testing rx makes this happen once. The value is read before the reset because the receiver
    // is the test's way to the watch, which already holds the snapshot being reported.
    if (light_after_third && rx) {
      latest_seen = rx->get();
      rx.reset();  // the last receiver goes: the task ends after this action
    }
  };

  velmora_test::LogCapture logs;
  velmora_test::run_async([&]() -> asio::awaitable<void> {
    auto [tx, r] = channel::make_watch(ScanSnapshot{});
    // The observer's receiver must be the one left alive; with another one around, dropping it
    // would not end run.
    rx.emplace(std::move(r));
    co_await run(std::move(tx), o);
  }());

  Kinds k(published);
  // Seven is the shortest good run: scanning, waiting, scanning, full, scanning, full, light.
  // Light rebuilds between the last two scans add to it, and their number depends on timing.
  ASSERT_GE(published.size(), 7u);
  // Nothing before the first scan; light ticks publish nothing while Binance spot is unknown.
  EXPECT_EQ(k.of[0], "scanning");
  EXPECT_EQ(k.of[1], "waiting");
  EXPECT_EQ(k.of[2], "scanning");
  ASSERT_EQ(published[1].errors.size(), 1u);
  EXPECT_TRUE(published[1].errors[0].text.starts_with("Binance spot: ")) << published[1].errors[0].text;
  EXPECT_FALSE(published[1].errors[0].earlier_data);
  EXPECT_TRUE(published[1].listings.empty());
  // A scan without Binance's list does not count as done, so it leaves no scan time, listings or
  // events behind.
  EXPECT_FALSE(published[1].last_scan);
  EXPECT_TRUE(published[1].events.empty());

  // The second scan: the first listings and the first-scan event.
  EXPECT_EQ(k.of[3], "full");
  const auto& first = published[3];
  EXPECT_TRUE(first.errors.empty());
  EXPECT_TRUE(first.last_scan.has_value());
  EXPECT_EQ(first.last_scan->size(), 8u);
  std::vector<std::string> symbols;
  for (const auto& l : first.listings) {
    symbols.push_back(l.symbol);
    EXPECT_FALSE(l.new_since_start) << l.symbol;
  }
  // SPOTY and MNEW tie on score and volume: their order is open.
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0], "OLDA");
  EXPECT_EQ(std::set<std::string>(symbols.begin() + 1, symbols.end()), (std::set<std::string>{"SPOTY", "MNEW"}));
  for (const auto& l : first.listings) {
    if (l.symbol == "MNEW") {
      EXPECT_EQ(l.listed_at, now - 3 * day);
    }
  }
  EXPECT_EQ(first.listings[0].score, 2);
  EXPECT_EQ(messages(first), std::vector<std::string>{
                                 "First scan: 3 tokens listed on Gate or MEXC in the last 30 days are not on Binance spot"});
  EXPECT_TRUE(logs.contains(
      "INFO velmora_core::scanner: scanner: First scan: 3 tokens listed on Gate or MEXC in the last 30 days are not on "
      "Binance spot"));

  // Light rebuilds between the scans republish the same listings without events.
  std::size_t third_start = 0;
  // Starts after the first full rebuild at index 3. The observer has put the third scan's bodies
  // on the server by then, so equal listings show that a light rebuild uses the tables at hand and
  // not the server.
  for (std::size_t i = 4; i < k.of.size(); ++i) {
    if (k.of[i] == "scanning") {
      third_start = i;
      break;
    }
    EXPECT_EQ(k.of[i], "light") << i;
    EXPECT_EQ(published[i].listings, first.listings) << i;
    EXPECT_EQ(messages(published[i]), messages(first)) << i;
  }
  // Zero means that the loop found no further scan; this check and the next guard the index used
  // after them.
  ASSERT_GT(third_start, 0u);
  ASSERT_LT(third_start + 1, k.of.size());
  EXPECT_EQ(k.of[third_start + 1], "full");
  const auto& third = published[third_start + 1];
  // Read from the bottom, this is the order of logging: after the first-scan event come the flags
  // OLDA gained, then the new tokens in display order, NEW2 before NEW, and last the token that
  // reached Binance spot.
  EXPECT_EQ(messages(third), (std::vector<std::string>{
                                 "SPOTY: now listed on Binance spot",
                                 "NEW (New Token): new on Gate, opens in 3 h, $0 vol, score 0",
                                 "NEW2 (Second): new on Gate, listed 2 d ago, $260k vol, score 2",
                                 "OLDA: now on Binance Alpha",
                                 "OLDA: now on Binance futures",
                                 "First scan: 3 tokens listed on Gate or MEXC in the last 30 days are not on Binance spot",
                             }));
  symbols.clear();
  // The star marks new_since_start, so one comparison covers order and flag. NEW is listed
  // although its trading opens only in three hours.
  for (const auto& l : third.listings) symbols.push_back(l.symbol + (l.new_since_start ? "*" : ""));
  EXPECT_EQ(symbols, (std::vector<std::string>{"OLDA", "NEW2*", "NEW*", "MNEW"}));

  // Then one light rebuild, also without events, and the end.
  EXPECT_EQ(k.of.back(), "light");
  EXPECT_EQ(messages(published.back()), messages(third));
  EXPECT_EQ(published.back().listings, third.listings);
  ASSERT_TRUE(latest_seen);
  EXPECT_EQ(latest_seen->listings, published.back().listings);

  // The dates found were kept: MNEW's day and MOLD as an old market.
  EXPECT_EQ(load_dates(dates_path(dir.path() / "config")),
            (DateMap{{"MNEWUSDT", now - 3 * day}, {"MOLDUSDT", std::nullopt}}));
  EXPECT_EQ(fx.klines_requests(), 2u);  // looked up once, in the first complete scan
}

TEST(ScannerRun, AFullScanRunsToItsEndWhenTheReceiverGoes) {
  FakeExchanges fx;
  velmora_test::TempFolder dir;
  fx.set(kPaths[0], HttpReply::json(spot_body({"BTC"})));
  fx.set(kPaths[3], HttpReply::json("[" + gate_pair("ABC", "Abc", unix_now() - 60) + "]"));
  std::vector<ScanSnapshot> published;
  std::optional<channel::WatchReceiver<ScanSnapshot>> rx;
  Options o;
  o.bases = RestBases::all(fx.base());
  o.config_dir = dir.path();
  o.timing.light = 10ms;
  o.on_publish = [&](const ScanSnapshot& s) {
    published.push_back(s);
    rx.reset();  // gone while the scan has only begun
  };
  velmora_test::run_async([&]() -> asio::awaitable<void> {
    auto [tx, r] = channel::make_watch(ScanSnapshot{});
    rx.emplace(std::move(r));
    co_await run(std::move(tx), o);
  }());
  // The scan under way still ends in a full rebuild, but no light rebuild and no second scan
  // follow.
  ASSERT_EQ(Kinds(published).of, (std::vector<std::string>{"scanning", "full"}));
  ASSERT_EQ(published[1].listings.size(), 1u);
  EXPECT_EQ(published[1].listings[0].symbol, "ABC");
}

// A scanner whose tables a test sets by hand between rebuilds.
class ScannerRebuilds : public ::testing::Test {
 protected:
  // body is a plain function, so it runs without a break inside the coroutine, and the snapshots
  // in published come from its own rebuild calls.
  void with_scanner(const std::function<void(Scanner&)>& body) {
    velmora_test::run_async([&]() -> asio::awaitable<void> {
      auto client = http::Client::create(co_await asio::this_coro::executor, client_options()).value();
      auto [tx, rx] = channel::make_watch(ScanSnapshot{});
      Options o;
      o.bases = RestBases::all("http://127.0.0.1:9");
      o.config_dir = dir.path();
      // A fixed clock makes the ages in messages exact and lets a test place a pair one second
      // outside the window.
      o.now = [] { return kNow; };
      o.on_publish = [this](const ScanSnapshot& s) { published.push_back(s); };
      Scanner scanner(client, o, std::move(tx));
      // rebuild publishes nothing while binance_spot is empty, so a base must be there from the
      // start.
      scanner.sources.binance_spot = {"BTC"};
      body(scanner);
      co_return;
    }());
  }
  static void gate(Scanner& s, const std::string& base, std::int64_t buy_start) {
    s.sources.gate_pairs.push_back(GatePair{base, base + " Token", "USDT", buy_start});
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  velmora_test::TempFolder dir;
  std::vector<ScanSnapshot> published;
};

TEST_F(ScannerRebuilds, EventLogKeepsTheNewestTwoHundred) {
  with_scanner([&](Scanner& s) {
    // Sets the baseline of known tokens. Without it the 250 tokens would fall under the first-scan
    // event and not be announced one by one.
    s.rebuild(true);  // first scan: no listings yet
    // Start times one second apart give ages from 3600 to 3849 seconds, which all print as 1 h.
    // The three-digit number makes the names four characters long, as the substr calls below need.
    for (int i = 0; i < 250; ++i) gate(s, fmt::format("T{:03}", i), kNow - 3600 - i);
    s.rebuild(true);
    ASSERT_EQ(s.snapshot.events.size(), kMaxEvents);
    EXPECT_EQ(s.events.size(), kMaxEvents);
    // Equal scores and volumes: display order is open, so check the count of each kind.
    std::set<std::string> listed;
    for (const auto& e : s.snapshot.events) {
      EXPECT_EQ(e.kind, velmora_core::EventKind::Listing);
      EXPECT_NE(e.message.find(": new on Gate, listed 1 h ago, $0 vol, score -1"), std::string::npos) << e.message;
      listed.insert(e.message.substr(0, 4));
    }
    // 1 + 250 = 251 events were logged and 51 are dropped. Counting distinct names also shows that
    // none of those kept is a repeat.
    EXPECT_EQ(listed.size(), kMaxEvents);  // the first-scan event and 50 others fell off the end
    // The newest event is the last listing in display order.
    EXPECT_EQ(s.snapshot.events.front().message.substr(0, 4), s.snapshot.listings.back().symbol);
  });
}

TEST_F(ScannerRebuilds, LightRebuildsAndListingsThatComeAndGo) {
  with_scanner([&](Scanner& s) {
    gate(s, "KEEP", kNow - 3600);
    s.sources.binance_futures = {"KEEP"};
    s.rebuild(true);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].events.size(), 1u);

    // A light rebuild publishes even when nothing changed, and announces nothing.
    gate(s, "LATE", kNow - 7200);
    s.rebuild(false);
    s.rebuild(false);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[2].listings.size(), 2u);
    EXPECT_EQ(published[2].events.size(), 1u);
    // Light rebuilds leave announced alone; that is what lets the next full rebuild log LATE.
    EXPECT_FALSE(s.announced->contains("LATE"));
    // Not announced yet, but already marked as new since start.
    EXPECT_TRUE(find_listing(published[2], "LATE")->new_since_start);
    EXPECT_FALSE(find_listing(published[2], "KEEP")->new_since_start);

    // The next full rebuild announces it; losing a flag logs nothing.
    s.sources.binance_futures.clear();
    s.rebuild(true);
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(messages(published[3]).front(), "LATE (LATE Token): new on Gate, listed 2 h ago, $0 vol, score -1");
    // The first-scan event and LATE's own; the futures flag that KEEP lost adds none.
    EXPECT_EQ(published[3].events.size(), 2u);
    EXPECT_TRUE(find_listing(published[3], "LATE")->new_since_start);
    s.rebuild(false);
    EXPECT_TRUE(find_listing(published[4], "LATE")->new_since_start);  // kept on later rebuilds

    // Ageing out leaves silently; coming back is neither announced nor new.
    s.sources.gate_pairs[1].buy_start = kNow - kWindowSecs - 1;
    // LATE, at index 1, is now one second past the window, so this rebuild drops it.
    s.rebuild(true);
    EXPECT_FALSE(find_listing(published.back(), "LATE"));
    s.sources.gate_pairs[1].buy_start = kNow - 60;
    s.rebuild(true);
    EXPECT_EQ(published.back().events.size(), 2u);
    EXPECT_FALSE(find_listing(published.back(), "LATE")->new_since_start);

    // Without Binance's list nothing is rebuilt or published.
    s.sources.binance_spot.clear();
    const auto before = published.size();
    s.rebuild(false);
    // Both kinds of rebuild stop before the publish, so receivers keep the last listings instead
    // of ones judged against an empty Binance list.
    s.rebuild(true);
    EXPECT_EQ(published.size(), before);
  });
}

}  // namespace
