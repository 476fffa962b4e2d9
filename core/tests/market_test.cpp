// The market coordinator end to end: market::run driven through its real command queue,
// read through its real snapshot watch, with loopback fakes for the exchange streams,
// Jupiter's token search and Gate's REST API, and a temporary configuration folder.

#include "market.hpp"
#include "market_data.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/channel.hpp"
#include "support/certs.hpp"
#include "support/http_server.hpp"
#include "support/hung_share.hpp"
#include "support/log_capture.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace market = velmora_core::market;
using namespace std::chrono_literals;
using velmora_core::Asset;
using velmora_core::GateListing;
using velmora_core::JupToken;
using velmora_core::MarketSnapshot;
using velmora_core::Snapshot;
using velmora_core::Venue;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::HttpServer;

// A bound on each wait and not a delay: wait_for, Gate::wait and stop return as soon as their
// condition holds, so a large value costs time in a failing test alone.
constexpr auto kWait = 30s;  // generous: the machine may be loaded

// The two refusals are sent with status 400 by FakeGate. kInvalidCurrency makes a symbol
// NotListed; kInvalidPair after a known coin makes it CoinAdded, with deposits open because
// kKnownCoin says deposit_disabled is false.
const std::string kInvalidCurrency = R"({"label":"INVALID_CURRENCY","message":"Invalid currency"})";
const std::string kInvalidPair = R"({"label":"INVALID_CURRENCY_PAIR","message":"Invalid currency pair"})";
const std::string kKnownCoin = R"({"currency":"X","delisted":false,"deposit_disabled":false})";
const std::string kTradablePair = R"({"id":"X_USDT","trade_status":"tradable","buy_start":0})";

// The mint goes out under the key "id", and decimals are fixed at 6, so a chosen token compares
// equal to JupToken{mint, 6, symbol + " token"} in the tests.
std::string token_json(const std::string& symbol, double liquidity, const std::string& mint, bool verified = true) {
  nlohmann::json j = {{"id", mint},      {"symbol", symbol},     {"name", symbol + " token"},
                      {"decimals", 6},   {"isVerified", verified}, {"liquidity", liquidity}};
  return j.dump();
}

// The part of a Gate path after the currency or pair prefix, as sent.
std::string gate_subject(const HttpRequestSeen& r) {
  // rfind with position 0 is a starts-with test. "/api/v4/spot/currencies/ETH" gives "ETH" and
  // "/api/v4/spot/currency_pairs/ETH_USDT" gives "ETH_USDT"; a path with neither prefix gives an
  // empty text, which matches no script unless one is set for "".
  for (std::string prefix : {"/api/v4/spot/currencies/", "/api/v4/spot/currency_pairs/"})
    if (r.path.rfind(prefix, 0) == 0) return r.path.substr(prefix.size());
  return {};
}

// A scripted Gate: per symbol a function from the number of the currency request (1, 2,
// ...) to the pair of answers; unknown symbols are not listed.
class FakeGate {
 public:
  // What one listing check gets: the reply to the currency request and the reply to the pair
  // request that may follow. No pair means the pair request is answered with kInvalidPair and
  // status 400.
  struct Answer {
    HttpReply currency;
    std::optional<HttpReply> pair;
  };
  using Script = std::function<Answer(int)>;

  // One handler serves both kinds of request. A currency request moves the symbol's script one
  // step on, and a pair request is answered from that same step, so both halves of a check agree.
  FakeGate() {
    server_.on_any([this](const HttpRequestSeen& r) {
      std::string subject = gate_subject(r);
      bool is_pair = r.path.find("/currency_pairs/") != std::string::npos;
      // Cuts the five characters of "_USDT": "ETH_USDT" has eight, which leaves "ETH". The size
      // test keeps the subtraction from wrapping below zero for a shorter text.
      std::string symbol = is_pair && subject.size() > 5 ? subject.substr(0, subject.size() - 5) : subject;
      std::lock_guard l(mu_);
      auto it = scripts_.find(symbol);
      if (it == scripts_.end()) return HttpReply::json(kInvalidCurrency, 400);
      if (!is_pair) {
        int n = ++currency_requests_[symbol];
        // The script runs with mu_ held, so it must not call script() or currency_requests() on
        // this object: the mutex is not recursive. The answer is stored for the pair request that
        // follows.
        last_[symbol] = it->second(n);
        return last_[symbol].currency;
      }
      // operator[] makes an empty Answer when no currency request came first; its pair is unset,
      // so the request is refused like that of an unlisted pair.
      auto& answer = last_[symbol];
      return answer.pair ? *answer.pair : HttpReply::json(kInvalidPair, 400);
    });
  }

  // Replaces an earlier script for the symbol but leaves its request count, so the new function
  // goes on with the next number and does not start at 1 again.
  void script(const std::string& symbol, Script s) {
    std::lock_guard l(mu_);
    scripts_[symbol] = std::move(s);
  }
  // Counts currency requests of scripted symbols. A symbol without a script is refused before the
  // counter is reached and stays at 0 however often it is asked for.
  [[nodiscard]] int currency_requests(const std::string& symbol) const {
    std::lock_guard l(mu_);
    auto it = currency_requests_.find(symbol);
    return it == currency_requests_.end() ? 0 : it->second;
  }
  HttpServer& server() { return server_; }
  [[nodiscard]] std::string base() const { return server_.url("/api/v4"); }

 private:
  HttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> currency_requests_;
  std::map<std::string, Answer> last_;
};

// Usable directly as a Script. The request number is ignored, so every check of the symbol gets
// the same pair of answers.
FakeGate::Answer trading(int) {
  return {HttpReply::json(kKnownCoin), HttpReply::json(kTradablePair)};
}
FakeGate::Answer not_listed(int) { return {HttpReply::json(kInvalidCurrency, 400), std::nullopt}; }

// The coordinator on the market-data runtime, placed as the thread places it: the market
// side on one worker, the lookups and Gate checks on the other.
class Coordinator {
 public:
  // Everything the coordinator needs is in place before the thread starts: the channels, the
  // executor for its work and the spawned coroutine. The coroutine does not run until rt_->run()
  // drives the market context, so nothing races with the rest of the constructor.
  Coordinator(std::shared_ptr<velmora_core::JupiterApi> api, market::Options options,
              velmora_core::engine::EngineSettings settings = {})
      : rt_(std::move(*velmora_core::market_data::Runtime::create())) {
    auto [cmd_tx, cmd_rx] = velmora_core::channel::make_queue<market::MarketCmd>(market::kCommandCapacity);
    auto [snap_tx, snap_rx] = velmora_core::channel::make_watch(MarketSnapshot::make_default());
    commands_ = std::move(cmd_tx);
    snapshots_ = std::move(snap_rx);
    // Options are taken by value, so the executor of this runtime is set in a copy and a caller
    // may use its own options for another coordinator.
    options.work_executor = rt_->work().get_executor();
    // With use_future the coroutine's result lands in done_, where stop() picks it up. An
    // exception that left the coroutine would come out of the same future.
    done_ = asio::co_spawn(rt_->market(),
                           market::run(settings, std::move(api), std::move(cmd_rx), std::move(snap_tx), options),
                           asio::use_future);
    thread_ = std::thread([this] { (void)rt_->run(); });
  }
  // Ends the coordinator first, then the runtime, then the thread. A std::thread that is still
  // joinable when destroyed ends the process, so the join has to happen on each way out of a test,
  // including a failed ASSERT.
  ~Coordinator() {
    if (!stopped_) (void)stop();
    rt_->stop();
    thread_.join();
  }

  // Does not wait for the command to be carried out; tests follow it with wait_for. A full or
  // closed queue fails the test, but ASSERT leaves just this function, so the test body goes on
  // after it.
  void send(market::MarketCmd cmd) { ASSERT_TRUE(commands_.try_send(std::move(cmd)).has_value()); }

  // The first published snapshot that satisfies `pred`, waiting on the watch.
  std::optional<MarketSnapshot> wait_for(std::function<bool(const MarketSnapshot&)> pred) {
    // Runs on the market context, where the coordinator runs too, while the calling thread blocks
    // in get() below. That keeps the references captured here valid and lets a predicate change
    // its own captured variables without a lock.
    auto task = [this, &pred]() -> asio::awaitable<std::optional<MarketSnapshot>> {
      // Made once, outside the loop, so kWait bounds the whole wait and not the gap between two
      // snapshots.
      velmora_core::channel::Timer deadline = velmora_core::channel::Timer::after(kWait);
      for (;;) {
        // The current snapshot is tested before any waiting, so a condition that already holds
        // returns at once. A predicate must therefore describe a state that the previous step
        // could not have left behind.
        MarketSnapshot s = snapshots_.get_and_update();
        if (pred(s)) co_return s;
        // select gives the index of the argument that became ready; 1 is the deadline, and the
        // caller sees no value.
        if (co_await velmora_core::channel::select(snapshots_, deadline) == 1) co_return std::nullopt;
        // A closed watch may still hold a snapshot not yet looked at. The loop goes round once
        // more for it and gives up when nothing new is left.
        if (snapshots_.is_closed() && !snapshots_.has_changed()) co_return std::nullopt;
      }
    };
    return asio::co_spawn(rt_->market(), task(), asio::use_future).get();
  }

  // Closes the command queue and waits for the coordinator to return.
  velmora_core::Result<void> stop() {
    // Set first, because the destructor must not come here again: the future's get() can be called
    // once.
    stopped_ = true;
    // Assigning an empty sender drops the one that held the queue open, which is the coordinator's
    // sign to finish. Tests that read the saved file do so after this function has returned.
    commands_ = {};
    if (done_.wait_for(kWait) != std::future_status::ready) return velmora_core::fail("coordinator did not end");
    return done_.get();
  }

 private:
  // Declared first and so destroyed last: the channel ends and the future go before the runtime
  // they were used with.
  std::unique_ptr<velmora_core::market_data::Runtime> rt_;
  velmora_core::channel::QueueSender<market::MarketCmd> commands_;
  velmora_core::channel::WatchReceiver<MarketSnapshot> snapshots_;
  std::future<velmora_core::Result<void>> done_;
  std::thread thread_;
  bool stopped_ = false;
};

// Points into the given snapshot, so it is valid as long as that snapshot lives and its assets are
// not changed. A symbol that is not listed gives nullptr, which predicates test before they read a
// field.
const velmora_core::AssetSummary* row(const MarketSnapshot& s, const std::string& symbol) {
  for (const auto& a : s.assets)
    if (a.symbol == symbol) return &a;
  return nullptr;
}

bool has_event(const Snapshot& s, const std::string& message) {
  for (const auto& e : s.events)
    if (e.message == message) return true;
  return false;
}

// Holds answers of a handler until released, for lookups that must stay in flight.
class Gate {
 public:
  // Opens for good: a wait() that starts after the release returns at once, since it tests open_
  // before sleeping.
  void release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The predicate covers spurious wake-ups. The outcome is not looked at: after kWait the
    // handler answers anyway, so a test that failed before release() does not leave a server
    // handler blocked for ever.
    cv_.wait_for(l, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Everything a coordinator talks to, on 127.0.0.1.
class MarketTest : public ::testing::Test {
 protected:
  // Answers the token search from tokens_, looked up at request time, so a test may add answers
  // after the fixture is built. A query without an entry gets an empty list, which the coordinator
  // takes as no Solana token.
  MarketTest() {
    jupiter_.on("/tokens/v2/search", [this](const HttpRequestSeen& r) {
      std::lock_guard l(mu_);
      std::string query = r.query.rfind("query=", 0) == 0 ? r.query.substr(6) : r.query;
      auto it = tokens_.find(query);
      return HttpReply::json(it == tokens_.end() ? "[]" : it->second);
    });
  }

  // The key is the query as it arrives, that is the normalised symbol: "ETH" for an add typed as "
  // $$eth ".
  void answer_search(const std::string& query, std::string body) {
    std::lock_guard l(mu_);
    tokens_[query] = std::move(body);
  }

  // The rate sets the Jupiter refresh shown in the snapshots, which
  // JupiterRefreshFollowsTheNumberOfTokens works out for 60. Tests that add many symbols in a row
  // pass 600. Both base addresses lead to the same fake.
  std::shared_ptr<velmora_core::JupiterApi> api(std::uint32_t rpm = 60) {
    return velmora_core::JupiterApi::create(std::string("test-key"), rpm, jupiter_.base_url(), jupiter_.base_url());
  }

  // Points every address at the fakes of this fixture and the configuration at its temporary
  // folder. The folder itself is not created here; write_file makes it, or a test does so in the
  // form it needs.
  market::Options options() {
    market::Options o;
    o.timing.request_timeout = 20s;
    o.gate_base = gate_.base();
    o.config_dir = folder_.path() / "config";
    // The index is the venue's: streams_[i] plays the exchange that Venue::from_index(i) names,
    // Binance at 0 and OKX at 4. Tests that script or question a stream depend on this order.
    for (std::size_t i = 0; i < streams_.size(); ++i) o.feed_urls[i] = streams_[i].url("/ws");
    o.feed_backoff_start = 50ms;
    // One poller turn at start, then none during a test.
    o.poller_timing.period = std::chrono::hours(1);
    return o;
  }

  std::filesystem::path file() const { return folder_.path() / "config" / "watchlist.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(folder_.path() / "config");
    velmora_test::write_text(file(), text);
  }
  std::filesystem::path kept_watchlist_path_for_test() const { return market::kept_watchlist_path(file()); }
  // An invalid list comes back as an empty one, so a comparison with the expected assets fails
  // with a readable difference and nothing dereferences an error.
  std::vector<Asset> saved() const {
    auto assets = velmora_core::read_watchlist(velmora_test::read_text(file()));
    return assets ? *assets : std::vector<Asset>{};
  }

  velmora_test::TempFolder folder_;
  HttpServer jupiter_;
  FakeGate gate_;
  std::array<velmora_test::WsServer, 5> streams_;
  // Guards tokens_, which the search handler reads while the test thread may be writing to it.
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

// The token that SOL carries when the default list is used. A SOL read from a file keeps what the
// file gives, so tests that write their own list expect std::nullopt or the written token there.
const JupToken kWrappedSol{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};

// ---------------------------------------------------------------------------------------
// Symbols and tokens

TEST(NormalizeSymbol, TurnsInputIntoATickerOrAMessage) {
  struct Case {
    const char* raw;
    std::expected<std::string, std::string> want;
  };
  // Blanks at the ends go first, then leading dollar signs, then letters become upper case.
  // Fifteen characters pass and sixteen do not. A blank behind the dollar sign is not trimmed, so
  // "$ btc" is refused, and the message quotes the text as typed and not its upper case.
  const Case cases[] = {
      {"  $$eth ", "ETH"},
      {"btc", "BTC"},
      {"\t1inch\n", "1INCH"},
      {"abcdefghijklmno", "ABCDEFGHIJKLMNO"},
      {"abcdefghijklmnop", std::unexpected("\"abcdefghijklmnop\" is not a ticker symbol")},
      {"$", std::unexpected("Enter a symbol, e.g. BTC")},
      {" $$ ", std::unexpected("Enter a symbol, e.g. BTC")},
      {"usdt", std::unexpected("USDT is the quote currency; every asset is priced in it")},
      {"$USDT", std::unexpected("USDT is the quote currency; every asset is priced in it")},
      {"btc-usdt", std::unexpected("\"btc-usdt\" is not a ticker symbol")},
      {"$ btc", std::unexpected("\"$ btc\" is not a ticker symbol")},
      {"\xC2\xA0sol\xE3\x80\x80", "SOL"},  // Unicode blanks at both ends
      {"ｂｔｃ", std::unexpected("\"ｂｔｃ\" is not a ticker symbol")},
      {"straße", "STRASSE"},  // the upper case of ß is ASCII
      {"é", std::unexpected("\"é\" is not a ticker symbol")},
  };
  // std::expected compares value with value and error with error, so one line checks both the
  // ticker and the exact message.
  for (const auto& c : cases) EXPECT_EQ(market::normalize_symbol(c.raw), c.want) << c.raw;
}

TEST(PickToken, ChoosesTheVerifiedMostLiquidMatch) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<std::string> mint;
  };
  // The choice comes before the check of the chosen entry. Candidates need a matching symbol,
  // isVerified as a JSON true and a numeric liquidity of at least 100000; the most liquid wins and
  // the later of equals. If that one lacks a mint or has decimals outside 0 to 255, the result is
  // none and the runner-up is not tried.
  const Case cases[] = {
      {"tie goes to the later of equals",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":150000},
           {"id":"B","symbol":"$bonk","decimals":5,"isVerified":true,"liquidity":150000}])",
       "B"},
      {"just under the floor", R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":99999.99}])",
       std::nullopt},
      {"floor itself, as an integer",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":100000}])", "A"},
      {"most liquid wins",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":9e6},
           {"id":"B","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":2e5}])",
       "A"},
      {"unverified and non-boolean flags skipped",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":false,"liquidity":9e9},
           {"id":"B","symbol":"BONK","decimals":5,"isVerified":"true","liquidity":9e9},
           {"id":"C","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":2e5}])",
       "C"},
      {"liquidity as text skipped",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":"9e9"}])", std::nullopt},
      {"other symbols skipped",
       R"([{"id":"A","symbol":"BONKY","decimals":5,"isVerified":true,"liquidity":9e9},
           {"id":"B","symbol":"BO$NK","decimals":5,"isVerified":true,"liquidity":9e9}, 5, null])",
       std::nullopt},
      {"chosen one without a mint gives none, no fallback",
       R"([{"id":"A","symbol":"BONK","decimals":5,"isVerified":true,"liquidity":2e5},
           {"symbol":"BONK","decimals":5,"isVerified":true,"liquidity":3e5}])",
       std::nullopt},
      {"decimals above 255", R"([{"id":"A","symbol":"BONK","decimals":256,"isVerified":true,"liquidity":2e5}])",
       std::nullopt},
      {"negative decimals", R"([{"id":"A","symbol":"BONK","decimals":-1,"isVerified":true,"liquidity":2e5}])",
       std::nullopt},
      {"fractional decimals", R"([{"id":"A","symbol":"BONK","decimals":5.5,"isVerified":true,"liquidity":2e5}])",
       std::nullopt},
      {"empty answer", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // pick_token takes the elements one by one, so a case can hold items that are not objects,
    // such as the 5 and null in "other symbols skipped".
    auto items = nlohmann::json::parse(c.answer).get<std::vector<nlohmann::json>>();
    auto token = market::pick_token("BONK", items);
    EXPECT_EQ(token ? std::optional(token->mint) : std::nullopt, c.mint) << c.name;
  }
}

TEST(PickToken, CopiesDecimalsAndName) {
  // Decimals sit at the two ends of their range, 255 and 0. The first entry wins by liquidity, 1e6
  // against 1e5, and is erased below so that the second gets its turn.
  auto items = nlohmann::json::parse(R"([{"id":"M","symbol":"x","decimals":255,"isVerified":true,"liquidity":1e6,
      "name":"Ex"}, {"id":"N","symbol":"X","decimals":0,"isVerified":true,"liquidity":1e5,"name":7}])")
                   .get<std::vector<nlohmann::json>>();
  EXPECT_EQ(market::pick_token("X", items), (JupToken{"M", 255, "Ex"}));
  items.erase(items.begin());
  // A name that is not text, here the number 7, becomes an empty name and does not cost the token
  // its place.
  EXPECT_EQ(market::pick_token("X", items), (JupToken{"N", 0, ""}));
}

// ---------------------------------------------------------------------------------------
// Watchlist file

TEST_F(MarketTest, MissingFileGivesSolEmptyArrayGivesNothing) {
  {
    // The inner block ends this coordinator before the file is written below, so the second
    // coordinator is the one that loads it.
    Coordinator c(api(), options());
    auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
    ASSERT_TRUE(s);
    ASSERT_EQ(s->assets.size(), 1u);
    EXPECT_EQ(s->assets[0].symbol, "SOL");
    EXPECT_EQ(s->assets[0].jupiter, kWrappedSol);
    EXPECT_EQ(s->selected, "SOL");
    ASSERT_TRUE(c.stop().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(file())) << "loading never writes";

  // An empty array is a valid list of nothing. It must not be mistaken for a file that is absent,
  // which would bring SOL back for a user who removed everything.
  write_file("[]");
  Coordinator c(api(), options());
  // Two snapshots: the first is the watch's initial value, the second the coordinator's.
  int seen = 0;
  auto s = c.wait_for([&](const MarketSnapshot&) { return ++seen >= 3; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->assets.empty());
  EXPECT_FALSE(s->selected);
  EXPECT_EQ(s->snapshot, Snapshot::make_default());
  EXPECT_EQ(velmora_test::read_text(file()), "[]");
}

TEST_F(MarketTest, CorruptFileGivesTheDefaultIsKeptBesideItAndIsReplacedOnSave) {
  const std::string corrupt = R"([{"symbol":"BTC","jupiter":null},)";
  write_file(corrupt);
  const auto kept = folder_.path() / "config" / "watchlist.json.bad";
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
  ASSERT_TRUE(s);
  ASSERT_EQ(s->assets.size(), 1u);
  EXPECT_EQ(s->assets[0].symbol, "SOL");
  // Kept at load, before any save could replace it.
  EXPECT_EQ(velmora_test::read_text(kept), corrupt);
  EXPECT_EQ(velmora_test::read_text(file()), corrupt);

  // Add, remove and add again, each awaited, so that several saves happen after the invalid file
  // was kept. A copy renewed at each save would by then hold the session's own list and not the
  // user's text.
  c.send(market::MarketCmd::add("eth"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  c.send(market::MarketCmd::remove("ETH"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; }));
  c.send(market::MarketCmd::add("eth"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  // The note stays with the session: it says where the user's file went, and that it is no
  // longer what is on disk.
  EXPECT_FALSE(s->status);
  ASSERT_TRUE(c.stop().has_value());
  // ETH has no token because the fake search knows no answer for it; SOL keeps the token of the
  // default list.
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}}));
  // Later saves leave the copy alone.
  EXPECT_EQ(velmora_test::read_text(kept), corrupt);
  // Written whole through a temporary file that is gone afterwards.
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"),
            (std::vector<std::string>{"watchlist.json", "watchlist.json.bad"}));
  // The same event is told in two tenses. The log line is written at load, when the invalid file
  // is still in place ("is not"); the snapshot's note reads "was not" once a save has replaced the
  // file.
  const std::string note = file().string() +
                           " is not a valid watchlist (EOF while parsing a value at line 1 column 34); the file as it "
                           "was is kept as " +
                           kept.string();
  const std::string past = file().string() +
                           " was not a valid watchlist (EOF while parsing a value at line 1 column 34); the file as it "
                           "was is kept as " +
                           kept.string();
  EXPECT_EQ(s->file_notes, std::vector<std::string>{past});
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines())
    if (line.rfind("WARN velmora_core::market: ", 0) == 0 && line.find("watchlist") != std::string::npos)
      warnings.push_back(line);
  // Exactly one warning: the saves that followed and the reworded note add none.
  EXPECT_EQ(warnings, std::vector<std::string>{"WARN velmora_core::market: " + note});
}

// What loading makes of each kind of file: the list, the kept copy, the note with its one
// warning, and whether saves must wait. The file itself is never changed.
TEST(LoadWatchlist, KeepsWhatItCannotUseAndSaysSoOnce) {
  // The list used for every row in which the file gives none, always together with from_file
  // false.
  const std::vector<Asset> sol = market::default_watchlist();
  const std::vector<Asset> btc{{"BTC", std::nullopt}};
  // The note's forms; <P> is the file, <B> its kept copy, <E> the reading error.
  const std::string invalid_kept = "<P> is not a valid watchlist (<E>); the file as it was is kept as <B>";
  const std::string long_symbol(10000, 'A');
  // Seven entries: "btc", "$eth" and "sol" are accepted in rewritten form, "BTC" repeats the
  // first, and "btc-usdt", the 10000 letters and "usdt" are refused. That gives the 3 left out, 1
  // repeated and 3 read differently in the expected note. Some entries have no "jupiter" key,
  // which is allowed.
  const std::string messy = R"([{"symbol":"btc","jupiter":null},{"symbol":"BTC"},{"symbol":"btc-usdt"},)"
                            R"({"symbol":"$eth","jupiter":null},{"symbol":")" +
                            long_symbol + R"("},{"symbol":"usdt"},)"
                            R"({"symbol":"sol","jupiter":{"mint":"M","decimals":9,"name":"S"}}])";
  // One file on disk and all that loading should make of it. hold is the reason saves must wait,
  // and is set when the file could not be read or could not be kept; an invalid file that was kept
  // needs no hold, since replacing it loses nothing.
  struct Row {
    const char* what;
    std::optional<std::string> file;   // none: no file; "/": a folder in its place; "->x": a link to x
    std::optional<std::string> older;  // an older kept copy; "/": a folder holding a file
    std::vector<Asset> expected;
    bool from_file;
    std::optional<std::string> kept;  // the copy afterwards; "/": still the folder
    std::optional<std::string> note;
    std::optional<std::string> hold;
  };
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  // The length is given because the text contains a zero byte; without it the string would end
  // after two bytes instead of four.
  const std::string bytes("[\xFF\0]", 4);
  // An older copy is left alone unless this load has something to keep, and then it is replaced. A
  // list that is valid but would be saved differently, as with "eth" in lower case, is kept too,
  // because the next save would otherwise drop what the user wrote.
  const Row rows[] = {
      {"missing file", std::nullopt, std::nullopt, sol, false, std::nullopt, std::nullopt, std::nullopt},
      {"missing file, older copy", std::nullopt, "old", sol, false, "old", std::nullopt, std::nullopt},
      {"link to nothing", "->nowhere.json", std::nullopt, sol, false, std::nullopt, std::nullopt, std::nullopt},
      {"folder in its place", "/", std::nullopt, sol, false, std::nullopt,
       "<P> cannot be read (Is a directory); changes are kept in memory and saved once it can be read",
       "<P> cannot be read (Is a directory)"},
      {"valid list, older copy", R"([{"symbol":"BTC","jupiter":null}])", "old", btc, true, "old", std::nullopt,
       std::nullopt},
      {"empty array", "[]", std::nullopt, {}, true, std::nullopt, std::nullopt, std::nullopt},
      {"cut short", cut, std::nullopt, sol, false, cut, invalid_kept, std::nullopt},
      {"cut short, older copy replaced", cut, "old", sol, false, cut, invalid_kept, std::nullopt},
      {"empty file", "", std::nullopt, sol, false, "", invalid_kept, std::nullopt},
      {"not a list", R"({"symbol":"BTC"})", std::nullopt, sol, false, R"({"symbol":"BTC"})", invalid_kept,
       std::nullopt},
      {"entry without symbol", R"([{"jupiter":null}])", std::nullopt, sol, false, R"([{"jupiter":null}])",
       invalid_kept, std::nullopt},
      {"key given twice", R"([{"symbol":"A","symbol":"B"}])", std::nullopt, sol, false,
       R"([{"symbol":"A","symbol":"B"}])", invalid_kept, std::nullopt},
      {"decimals out of range", R"([{"symbol":"A","jupiter":{"mint":"M","decimals":256,"name":"N"}}])", std::nullopt,
       sol, false, R"([{"symbol":"A","jupiter":{"mint":"M","decimals":256,"name":"N"}}])", invalid_kept,
       std::nullopt},
      {"bytes that are not UTF-8", bytes, std::nullopt, sol, false, bytes, invalid_kept, std::nullopt},
      {"text after the list", "[] x", std::nullopt, sol, false, "[] x", invalid_kept, std::nullopt},
      {"link to an invalid file", "->elsewhere/list.json", std::nullopt, sol, false, cut, invalid_kept,
       std::nullopt},
      {"copy cannot be made", cut, "/", sol, false, "/",
       "<P> is not a valid watchlist (<E>); the file could not be kept as <B> (Is a directory), so nothing is "
       "saved over it",
       "<P> could not be kept as <B> (Is a directory)"},
      {"entries the Add field reads otherwise", messy, std::nullopt,
       {{"BTC", std::nullopt}, {"ETH", std::nullopt}, {"SOL", JupToken{"M", 9, "S"}}}, true, messy,
       "<P>: left out 3 entries the Add field refuses: \"btc-usdt\", \"AAAAAAAAAAAAAAAA\u2026\" (10000 characters), "
       "\"usdt\"; left out 1 repeated entry: \"BTC\"; read \"btc\" as BTC, \"$eth\" as ETH, \"sol\" as SOL; the file "
       "as it was is kept as <B>",
       std::nullopt},
      {"lower case only", R"([{"symbol":"eth"}])", "old", {{"ETH", std::nullopt}}, true, R"([{"symbol":"eth"}])",
       "<P>: read \"eth\" as ETH; the file as it was is kept as <B>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder for each row, so a kept copy or a link of one row cannot be taken for the
    // result of the next.
    velmora_test::TempFolder folder;
    const auto path = folder.path() / "watchlist.json";
    const auto kept = market::kept_watchlist_path(path);
    ASSERT_EQ(kept, folder.path() / "watchlist.json.bad");
    std::optional<std::string> bytes_in;  // what the user's file holds, through any link
    if (row.file == "/") {
      std::filesystem::create_directory(path);
    } else if (row.file && row.file->rfind("->", 0) == 0) {
      const std::string to = row.file->substr(2);
      // A relative link is resolved from the folder it lies in, so the target may be created after
      // the link. With "nowhere.json" it is not created at all, and loading treats the dangling
      // link like an absent file.
      std::filesystem::create_symlink(to, path);
      if (to != "nowhere.json") {
        std::filesystem::create_directories((folder.path() / to).parent_path());
        velmora_test::write_text(folder.path() / to, cut);
        bytes_in = cut;
      }
    } else if (row.file) {
      velmora_test::write_text(path, *row.file);
      bytes_in = *row.file;
    }
    if (row.older == "/") {
      std::filesystem::create_directory(kept);
      // With a file inside, the folder in the copy's place is not empty and cannot simply be put
      // out of the way.
      velmora_test::write_text(kept / "x", "x");
    } else if (row.older) {
      velmora_test::write_text(kept, *row.older);
    }

    // Turns a row's template into the message for this folder. The reading error comes from
    // read_watchlist on the same bytes, so the rows state where the error appears in the note and
    // not how the parser words it.
    auto fill = [&](std::string text) {
      auto put = [&](const std::string& key, const std::string& value) {
        // Each search starts at the beginning of the text again, so a value must not contain its
        // own key or the loop would not end. The paths and parser messages used here do not.
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      };
      put("<P>", path.string());
      put("<B>", kept.string());
      if (bytes_in) {
        if (auto read = velmora_core::read_watchlist(*bytes_in); !read) put("<E>", fmt::format("{:#}", read.error()));
      }
      return text;
    };
    velmora_test::LogCapture logs;
    const auto loaded = market::load_watchlist(path);
    EXPECT_EQ(loaded.assets, row.expected);
    EXPECT_EQ(loaded.from_file, row.from_file);
    // The template is filled just when the row has one; a row without a note requires that loading
    // gave none.
    EXPECT_EQ(loaded.note, row.note ? std::optional(fill(*row.note)) : std::nullopt);
    EXPECT_EQ(loaded.hold, row.hold ? std::optional(fill(*row.hold)) : std::nullopt);

    if (row.kept == "/") {
      EXPECT_TRUE(std::filesystem::is_directory(kept));
    } else if (row.kept) {
      // For a file reached through a link, the copy holds the content itself. A copied link would
      // lead to the very file that the next save replaces.
      EXPECT_FALSE(std::filesystem::is_symlink(kept));
      EXPECT_EQ(velmora_test::read_text(kept), *row.kept);
    } else {
      EXPECT_FALSE(std::filesystem::exists(kept));
    }
    // The user's file is left as it was, a link as the same link.
    if (bytes_in) {
      // Reads through the link where there is one, so this covers the linked file as well as one
      // that lies directly in the folder.
      EXPECT_EQ(velmora_test::read_text(path), *bytes_in);
    }
    if (row.file && row.file->rfind("->", 0) == 0) {
      EXPECT_EQ(std::filesystem::read_symlink(path).string(), row.file->substr(2));
    }
    // The log says what the window will.
    std::vector<std::string> want_lines;
    if (loaded.note) want_lines.push_back("WARN velmora_core::market: " + *loaded.note);
    // Compares all captured lines, so a row without a note also proves that loading it logs
    // nothing.
    EXPECT_EQ(logs.lines(), want_lines);
  }
}

// A file that exists but cannot be read, as a user who may not read it (the tests run as
// root, which reads any file: the reading runs with an ordinary user's file permissions).
TEST(LoadWatchlist, AFileTheUserCannotReadIsNeitherKeptNorTouched) {
  velmora_test::TempFolder folder;
  const auto path = folder.path() / "watchlist.json";
  const std::string list = R"([{"symbol":"BTC","jupiter":null}])";
  velmora_test::write_text(path, list);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  velmora_test::LogCapture logs;
  // Declared outside the lambda, which runs with the lowered permissions and hands its result back
  // through this variable.
  market::LoadedWatchlist loaded;
  if (!velmora_test::as_unprivileged([&] { loaded = market::load_watchlist(path); }))
    GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(loaded.assets, market::default_watchlist());
  EXPECT_FALSE(loaded.from_file);
  const std::string why = path.string() + " cannot be read (Permission denied)";
  // The hold is the bare reason; the note is the same reason with its consequence for the user
  // added. No copy is made, as the content could not be read and therefore cannot be called
  // invalid.
  EXPECT_EQ(loaded.hold, why);
  EXPECT_EQ(loaded.note, why + "; changes are kept in memory and saved once it can be read");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::market: " + *loaded.note});
  EXPECT_EQ(velmora_test::names_in(folder.path()), std::vector<std::string>{"watchlist.json"});
  EXPECT_EQ(velmora_test::mode_of(path), 0u);
  // The checks run with the test's own rights again, so the content can be read although the mode
  // is still 0.
  EXPECT_EQ(velmora_test::read_text(path), list);
}

// A small file system of its own for the test (root only), or nothing where mounting is
// refused.
class WatchlistTmpfs {
 public:
  // The folder has to exist before it can be a mount point. 64 KiB is far below the 1 MiB that
  // fill() tries to write, so the file system is certain to run full.
  explicit WatchlistTmpfs(const std::filesystem::path& at, const char* options = "size=64k") : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~WatchlistTmpfs() {
    // MNT_DETACH takes the mount out of the folder tree at once, even if something still has a
    // file open on it, so the temporary folder around it can be removed.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Not copyable: a second object for the same folder would unmount it a second time.
  WatchlistTmpfs(const WatchlistTmpfs&) = delete;
  WatchlistTmpfs& operator=(const WatchlistTmpfs&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  // Fills it up to the last byte (the write stops where it is full).
  void fill() const { velmora_test::write_text(at_ / "filler", std::string(1 << 20, 'x')); }
  void free_space() const { std::filesystem::remove(at_ / "filler"); }
  [[nodiscard]] bool set_read_only(bool ro) const {
    // A remount takes the flags as a new set, so leaving out MS_RDONLY makes the file system
    // writable again. The size is repeated to keep it as it was.
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=64k") == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Where no second name can be made for an invalid file (a file system or its rules refuse
// it), a copy keeps it; where neither can be made, saves wait. The file owned by root and
// readable by all, opened as an ordinary user: the kernel's protected links refuse that user
// a hard link to it.
TEST(LoadWatchlist, WithoutASecondNameACopyKeepsTheFileAndWithoutEitherSavesWait) {
  std::ifstream protected_links("/proc/sys/fs/protected_hardlinks");
  // Stays 0 when the setting cannot be read, and the test is then skipped: without the kernel's
  // refusal a second name would succeed and the copy would not be tried.
  int protected_on = 0;
  protected_links >> protected_on;
  if (::geteuid() != 0 || protected_on != 1) GTEST_SKIP() << "needs root and protected hard links";
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  const auto message = fmt::format("{:#}", velmora_core::read_watchlist(cut).error());
  struct Case {
    const char* what;
    mode_t folder_mode;
    bool full_disk;
    std::optional<std::string> error;  // why it could not be kept; none: kept by a copy
  };
  // The folder mode decides whether the ordinary user may create anything beside the file. The
  // full disk leaves the folder writable and fails at the data, which gives the other error text.
  const Case cases[] = {
      {"writable folder: a copy", 0777, false, std::nullopt},
      {"read-only folder", 0555, false, "Permission denied"},
      {"full disk", 0777, true, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::TempFolder tmp;
    const auto folder = tmp.path() / "config";
    // Declared after tmp, so it is unmounted before the temporary folder is deleted.
    std::optional<WatchlistTmpfs> small;
    if (c.full_disk) {
      small.emplace(folder);
      if (!small->mounted()) GTEST_SKIP() << "cannot mount a small file system";
    } else {
      std::filesystem::create_directory(folder);
    }
    const auto path = folder / "watchlist.json";
    const auto kept = market::kept_watchlist_path(path);
    // The order of the next steps matters: the file is written while there is still space and the
    // folder still has its first mode, then the disk is filled, and the folder's mode is set last.
    velmora_test::write_text(path, cut);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    if (c.full_disk) small->fill();
    std::filesystem::permissions(folder, std::filesystem::perms(c.folder_mode));
    velmora_test::LogCapture logs;
    market::LoadedWatchlist loaded;
    ASSERT_TRUE(velmora_test::as_unprivileged([&] { loaded = market::load_watchlist(path); }));
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    EXPECT_EQ(loaded.assets, market::default_watchlist());
    const std::string what = path.string() + " is not a valid watchlist (" + message + ")";
    if (!c.error) {
      EXPECT_EQ(loaded.note, what + "; the file as it was is kept as " + kept.string());
      EXPECT_EQ(loaded.hold, std::nullopt);
      EXPECT_EQ(velmora_test::read_text(kept), cut);
      // equivalent is true for two names of one file. False shows that the data was copied, which
      // is the path this test is about.
      EXPECT_FALSE(std::filesystem::equivalent(kept, path)) << "a copy, not a second name";
    } else {
      const std::string why = "could not be kept as " + kept.string() + " (" + *c.error + ")";
      EXPECT_EQ(loaded.note, what + "; the file " + why + ", so nothing is saved over it");
      EXPECT_EQ(loaded.hold, path.string() + " " + why);
      // A copy that ran out of space must leave no partial file behind, or the .bad file would
      // look like a complete copy of the user's list.
      EXPECT_FALSE(std::filesystem::exists(kept));
    }
    EXPECT_EQ(velmora_test::read_text(path), cut);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::market: " + *loaded.note});
  }
}

TEST(LoadWatchlist, TheKeptFileHasTheFilesPermissions) {
  velmora_test::TempFolder folder;
  const auto path = folder.path() / "watchlist.json";
  velmora_test::write_text(path, "[");
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  velmora_test::write_text(market::kept_watchlist_path(path), "old");
  // The older copy is readable by others and the new file is private. The kept file must end up
  // with 0600, so replacing a copy must not carry over the mode of the one it replaces.
  std::filesystem::permissions(market::kept_watchlist_path(path), std::filesystem::perms(0644));
  EXPECT_EQ(market::load_watchlist(path).assets, market::default_watchlist());
  EXPECT_EQ(velmora_test::mode_of(market::kept_watchlist_path(path)), 0600u);
  EXPECT_EQ(velmora_test::names_in(folder.path()), (std::vector<std::string>{"watchlist.json", "watchlist.json.bad"}));
}

TEST_F(MarketTest, SavesReplaceTheFileInsteadOfRewritingItInPlace) {
  const std::string old_text = R"([{"symbol":"BTC","jupiter":null}])";
  write_file(old_text);
  // A second name for the old file: a write in place would change it too, a replacement
  // through a new file leaves it whole (as a crash during the write would leave the list).
  const auto other_name = folder_.path() / "old-watchlist.json";
  std::filesystem::create_hard_link(file(), other_name);
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("eth"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(velmora_test::read_text(other_name), old_text);
  EXPECT_EQ(saved(), (std::vector<Asset>{{"BTC", std::nullopt}, {"ETH", std::nullopt}}));
  // Reading the saved list and writing it again gives the same bytes, so the file is in the form
  // write_watchlist produces, with nothing left over from the old text.
  EXPECT_EQ(velmora_test::read_text(file()), velmora_core::write_watchlist(saved()));
}

TEST_F(MarketTest, FileEntriesAreReadAsTheAddFieldReadsThem) {
  // Four entries: BTC, its repetition, "eth" in lower case and a symbol of 10000 letters. The
  // first and the third remain, which is why two assets are expected.
  const std::string original = R"([{"symbol":"BTC","jupiter":null},{"symbol":"BTC","jupiter":null},)"
                               R"({"symbol":"eth","jupiter":null},{"symbol":")" +
                               std::string(10000, 'Z') + R"(","jupiter":null}])";
  write_file(original);
  const auto kept = folder_.path() / "config" / "watchlist.json.bad";
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
  ASSERT_TRUE(s);
  ASSERT_EQ(s->assets.size(), 2u);
  EXPECT_EQ(s->assets[0].symbol, "BTC");
  EXPECT_EQ(s->assets[1].symbol, "ETH");
  const std::string note = file().string() +
                           ": left out 1 entry the Add field refuses: \"ZZZZZZZZZZZZZZZZ\u2026\" (10000 characters); "
                           "left out 1 repeated entry: \"BTC\"; read \"eth\" as ETH; the file as it was is kept as " +
                           kept.string();
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});
  // Kept before anything is saved; the file itself is still in place.
  EXPECT_EQ(velmora_test::read_text(kept), original);
  EXPECT_EQ(velmora_test::read_text(file()), original);

  // "eth" in the file became ETH, so adding it finds the entry and is refused as a repeat; the
  // list keeps two assets.
  c.send(market::MarketCmd::add("eth"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.status == "ETH is already in the list"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets.size(), 2u);
  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3; });
  ASSERT_TRUE(s);
  // As true of the file replaced as of the file read.
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"BTC", std::nullopt}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
  EXPECT_EQ(velmora_test::read_text(kept), original);
  const auto warnings = logs.messages("WARN velmora_core::market: ");
  EXPECT_EQ(warnings, std::vector<std::string>{note});
  // The refused symbol alone has 10000 characters; the note shows the first 16 and the count, so
  // its length depends on the path and not on the file's content.
  EXPECT_LT(note.size(), 400u) << "a long entry is cut in the note";
}

TEST_F(MarketTest, FileEntriesCannotChangeTheGatePaths) {
  // Put into a request path unchecked, the first symbol would bring its own folder step, query and
  // fragment, and ".." would climb a level. Both are refused when the file is read, so no request
  // is built from them.
  write_file(R"([{"symbol":"A/../B?x=1#f","jupiter":null},{"symbol":"..","jupiter":null},{"symbol":"BTC"}])");
  Coordinator c(api(), options());
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1 && s.assets[0].gate; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets[0].symbol, "BTC");
  ASSERT_EQ(s->file_notes.size(), 1u);
  EXPECT_NE(s->file_notes[0].find(R"(left out 2 entries the Add field refuses: "A/../B?x=1#f", "..")"),
            std::string::npos)
      << s->file_notes[0];
  ASSERT_TRUE(c.stop().has_value());
  auto requests = gate_.server().requests();
  ASSERT_GE(requests.size(), 1u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.query.empty()) << r.target;
    // BTC has no script, so its currency request is refused and no pair request is expected to
    // follow. One would give the subject "BTC_USDT" here and fail the comparison.
    EXPECT_EQ(gate_subject(r), "BTC") << r.target;
  }
}

// Here the file cannot be read because a folder stands in its place (a permission the tests,
// run as root, cannot lose on the coordinator's threads; that error is LoadWatchlist's).
TEST_F(MarketTest, AFileThatCannotBeReadIsNeverWrittenOverAndJoinsTheListOnceItCanBe) {
  std::filesystem::create_directories(file());
  // A witness: it shows later that the folder in the file's place was neither replaced nor emptied
  // by the add.
  velmora_test::write_text(file() / "inside", "keep");
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  const std::string why = file().string() + " cannot be read (Is a directory)";
  const std::string note = why + "; changes are kept in memory and saved once it can be read";
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
  ASSERT_TRUE(s);
  ASSERT_EQ(s->assets.size(), 1u);
  EXPECT_EQ(s->assets[0].symbol, "SOL");
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});

  c.send(market::MarketCmd::add("eth"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  // The note already says why nothing is saved: the add says it no second time.
  EXPECT_FALSE(s->status) << *s->status;
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});
  EXPECT_EQ(velmora_test::read_text(file() / "inside"), "keep");
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"), std::vector<std::string>{"watchlist.json"});

  // The file can be read now: the session's adds go on top of what it holds, then the list is
  // saved, and the note says what was.
  std::filesystem::remove_all(file());
  // The file now holds BTC and ETH. Next to that the session has SOL from the default list and ETH
  // and DOGE as adds. ETH is in both and keeps the file's place, so the merged order is BTC, ETH,
  // SOL, DOGE.
  velmora_test::write_text(file(), R"([{"symbol":"BTC","jupiter":null},{"symbol":"ETH","jupiter":null}])");
  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 4; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file_notes, std::vector<std::string>{file().string() +
                                                    " could not be read earlier (Is a directory); once it could be "
                                                    "read, it was merged with this window's changes"});
  EXPECT_FALSE(s->status);
  EXPECT_EQ(s->selected, "DOGE");
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"BTC", std::nullopt},
                                         {"ETH", std::nullopt},
                                         {"SOL", kWrappedSol},
                                         {"DOGE", std::nullopt}}));
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"), std::vector<std::string>{"watchlist.json"});
  const auto warnings = logs.messages("WARN velmora_core::market: ");
  // One warning for the whole run: neither the add that could not be saved nor the later merge
  // adds another.
  EXPECT_EQ(warnings, std::vector<std::string>{note});
}

// A read-only folder on a file system of its own: an invalid file cannot be kept, so nothing
// is saved over it until the folder takes a second name for it.
TEST_F(MarketTest, AnInvalidFileThatCannotBeKeptIsNeverWrittenOver) {
  // Mounted before write_file, so the watchlist lies on the small file system and not in the
  // folder beneath it.
  WatchlistTmpfs small(folder_.path() / "config");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system";
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  write_file(cut);
  ASSERT_TRUE(small.set_read_only(true));
  const auto kept = folder_.path() / "config" / "watchlist.json.bad";
  const std::string invalid = file().string() +
                              " is not a valid watchlist (EOF while parsing a value at line 1 column 34)";
  // On a read-only file system neither a second name nor a copy can be made, so the invalid file
  // would have no other place if it were saved over.
  const std::string why = "could not be kept as " + kept.string() + " (Read-only file system)";
  const std::string not_kept = invalid + "; the file " + why + ", so nothing is saved over it";
  const std::string now_kept = invalid + "; the file as it was is kept as " + kept.string();
  const std::string replaced = file().string() +
                               " was not a valid watchlist (EOF while parsing a value at line 1 column 34); the file "
                               "as it was is kept as " +
                               kept.string();
  velmora_test::LogCapture logs;
  {
    Coordinator c(api(), options());
    auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->assets[0].symbol, "SOL");
    EXPECT_EQ(s->file_notes, std::vector<std::string>{not_kept});
    c.send(market::MarketCmd::add("eth"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->status) << *s->status;
    EXPECT_EQ(s->file_notes, std::vector<std::string>{not_kept});
    EXPECT_EQ(velmora_test::read_text(file()), cut);
    EXPECT_FALSE(std::filesystem::exists(kept));

    // Nothing happens at this moment; the next command's save is what tries again to keep the
    // file.
    ASSERT_TRUE(small.set_read_only(false));
    c.send(market::MarketCmd::add("doge"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3; });
    ASSERT_TRUE(s);
    // Kept, then replaced by the save.
    EXPECT_EQ(s->file_notes, std::vector<std::string>{replaced});
    EXPECT_FALSE(s->status);
    ASSERT_TRUE(c.stop().has_value());
  }
  EXPECT_EQ(velmora_test::read_text(kept), cut);
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"),
            (std::vector<std::string>{"watchlist.json", "watchlist.json.bad"}));
  const auto warnings = logs.messages("WARN velmora_core::market: ");
  // Two warnings: one at load, when the file could not be kept, and one when it finally was. The
  // wording of now_kept is still "is not", as keeping comes before the save.
  EXPECT_EQ(warnings, (std::vector<std::string>{not_kept, now_kept}));
}

// A full disk: an invalid file is kept by a second name, which needs no space; the save that
// finds no space changes nothing, and the one after space returns saves the list.
TEST_F(MarketTest, AFullDiskKeepsTheInvalidFileAndLosesNothing) {
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  WatchlistTmpfs small(folder_.path() / "config");
  std::optional<velmora_test::FileSizeLimit> limit;
  // Written before the space or the size limit is taken away, since the 33 bytes would not fit the
  // 16-byte limit used where mounting is refused.
  write_file(cut);
  if (small.mounted()) small.fill();
  else limit.emplace(16);
  // The two ways to make a save fail give different system errors, so the expected status depends
  // on which one is in use.
  const std::string error = small.mounted() ? "No space left on device" : "File too large";
  const auto kept = folder_.path() / "config" / "watchlist.json.bad";
  {
    Coordinator c(api(), options());
    auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->file_notes, std::vector<std::string>{file().string() +
                                                      " is not a valid watchlist (EOF while parsing a value at line 1 "
                                                      "column 34); the file as it was is kept as " +
                                                      kept.string()});
    EXPECT_EQ(velmora_test::read_text(kept), cut);
    c.send(market::MarketCmd::add("eth"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
    ASSERT_TRUE(s);
    // The invalid file was kept without trouble, so there is no hold and the add does try to save.
    // The failure is therefore told in the status and not in file_notes.
    EXPECT_EQ(s->status, "could not save the watchlist: " + error);
    EXPECT_EQ(velmora_test::read_text(file()), cut);
    EXPECT_EQ(velmora_test::read_text(kept), cut);

    if (small.mounted()) small.free_space();
    // Lifts the size limit if one was set; on the mounted path the optional is empty and this does
    // nothing.
    limit.reset();
    c.send(market::MarketCmd::add("doge"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3; });
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->status);
    ASSERT_TRUE(c.stop().has_value());
  }
  // ETH was added while nothing could be saved. It is in the file now because a save writes the
  // whole list and not just the latest change.
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
  EXPECT_EQ(velmora_test::read_text(kept), cut);
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"),
            (std::vector<std::string>{"watchlist.json", "watchlist.json.bad"}));
}

// watchlist.json as a link into a dotfiles folder: saves replace the file it leads to.
TEST_F(MarketTest, AWatchlistThatIsALinkIsSavedThroughIt) {
  const auto dots = folder_.path() / "dotfiles";
  std::filesystem::create_directories(dots);
  std::filesystem::create_directories(folder_.path() / "config");
  const std::string old_text = R"([{"symbol":"BTC","jupiter":null}])";
  velmora_test::write_text(dots / "watchlist.json", old_text);
  // The target is relative to the config folder. A save that put its new file at the link's own
  // path would turn the link into an ordinary file and leave the dotfiles copy out of date.
  std::filesystem::create_symlink("../dotfiles/watchlist.json", file());
  {
    Coordinator c(api(), options());
    auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->assets[0].symbol, "BTC");
    EXPECT_TRUE(s->file_notes.empty());
    c.send(market::MarketCmd::add("eth"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->status);
    ASSERT_TRUE(c.stop().has_value());
  }
  ASSERT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(std::filesystem::read_symlink(file()).string(), "../dotfiles/watchlist.json");
  EXPECT_EQ(velmora_test::read_text(dots / "watchlist.json"),
            velmora_core::write_watchlist(std::vector<Asset>{{"BTC", std::nullopt}, {"ETH", std::nullopt}}));
  // No temporary file remains beside the target, and the check below finds none beside the link
  // either.
  EXPECT_EQ(velmora_test::names_in(dots), std::vector<std::string>{"watchlist.json"});
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"), std::vector<std::string>{"watchlist.json"});
}

// ---------------------------------------------------------------------------------------
// A file changed on disk while the app runs

std::vector<Asset> plain(std::initializer_list<const char*> symbols) {
  // Assets without a token, which is also what an add gives in this fixture when no search answer
  // was set.
  std::vector<Asset> out;
  for (const char* s : symbols) out.push_back(Asset{s, std::nullopt});
  return out;
}

std::vector<std::string> symbols_of(const MarketSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& a : s.assets) out.push_back(a.symbol);
  return out;
}

// Names the path the window was given, also when that is a link to a file elsewhere.
std::string merged_note(const std::filesystem::path& file) {
  return file.string() + " changed on disk; merged with this window's changes";
}

// Each step: the file as edited by hand (none: left alone), then one command of the window;
// what the hand edit added or removed stays so, the window's own change goes on top, in the
// file's order with the window's adds after it.
TEST_F(MarketTest, HandEditsWhileTheAppRunsAreMergedWithItsOwnChanges) {
  write_file(velmora_core::write_watchlist(plain({"SOL", "BTC", "ETH"})));
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3; }));
  struct Step {
    const char* what;
    std::optional<std::vector<Asset>> by_hand;
    market::MarketCmd cmd;
    std::vector<Asset> after;
  };
  // Each step starts from the result of the one before. In the second, the window still has BTC in
  // memory when the file no longer does; a save of the memory alone would bring BTC back, so its
  // absence shows that the file was read again.
  const Step steps[] = {
      {"DOGE added by hand, JUP by the app", plain({"SOL", "BTC", "ETH", "DOGE"}), market::MarketCmd::add("jup"),
       plain({"SOL", "BTC", "ETH", "DOGE", "JUP"})},
      {"BTC removed by hand, WIF added by the app", plain({"SOL", "ETH", "DOGE", "JUP"}), market::MarketCmd::add("wif"),
       plain({"SOL", "ETH", "DOGE", "JUP", "WIF"})},
      {"PEPE added by hand, SOL removed by the app", plain({"SOL", "ETH", "DOGE", "JUP", "WIF", "PEPE"}),
       market::MarketCmd::remove("SOL"), plain({"ETH", "DOGE", "JUP", "WIF", "PEPE"})},
      {"JUP removed by hand, DOGE by the app", plain({"ETH", "DOGE", "WIF", "PEPE"}), market::MarketCmd::remove("DOGE"),
       plain({"ETH", "WIF", "PEPE"})},
      {"the file left alone, ETH removed by the app", std::nullopt, market::MarketCmd::remove("ETH"),
       plain({"WIF", "PEPE"})},
  };
  std::size_t merges = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.by_hand) {
      velmora_test::write_text(file(), velmora_core::write_watchlist(*step.by_hand));
      // Counts the four steps that edit the file. The fifth leaves it alone, so its save must add
      // no log line.
      ++merges;
    }
    std::vector<std::string> want;
    for (const auto& a : step.after) want.push_back(a.symbol);
    c.send(step.cmd);
    // Compares the whole order and waits for the add to end, so an intermediate snapshot with the
    // right number of assets is not taken for the result.
    auto s = c.wait_for([&](const MarketSnapshot& s) { return symbols_of(s) == want && !s.adding; });
    ASSERT_TRUE(s) << fmt::format("{}", fmt::join(symbols_of(c.wait_for([](auto&) { return true; }).value()), ","));
    EXPECT_EQ(saved(), step.after);
    EXPECT_FALSE(s->status);
    // The note remains from the earlier merges, which is why the last step expects it too although
    // its file was not edited.
    EXPECT_EQ(s->file_notes, std::vector<std::string>{merged_note(file())});
  }
  ASSERT_TRUE(c.stop().has_value());
  // Said once per merge in the log, never as a warning.
  EXPECT_EQ(logs.messages("INFO velmora_core::market: " + merged_note(file())).size(), merges);
  EXPECT_TRUE(logs.messages("WARN velmora_core::market: ").empty());
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"), std::vector<std::string>{"watchlist.json"});
}

// A share that is not mounted yet when the app starts: watchlist.json, or the whole
// configuration folder, links to nothing, so the start shows SOL. Mounted before the first
// add, the share's list is read again and nothing of it is lost.
TEST_F(MarketTest, AShareMountedAfterTheStartLosesNothing) {
  struct Case {
    const char* what;
    bool folder_linked;
  };
  const Case cases[] = {{"watchlist.json linked", false}, {"configuration folder linked", true}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    velmora_test::TempFolder tmp;
    const auto share = tmp.path() / "share";
    const auto config = tmp.path() / "config";
    std::filesystem::create_directories(share);
    std::filesystem::path target;
    if (cs.folder_linked) {
      // The link leads to a folder that does not exist yet, so the start finds no watchlist there,
      // no error either, and shows the default list without a note.
      std::filesystem::create_directory_symlink(share / "velmora", config);
      target = share / "velmora" / "watchlist.json";
    } else {
      std::filesystem::create_directories(config);
      std::filesystem::create_symlink("../share/watchlist.json", config / "watchlist.json");
      target = share / "watchlist.json";
    }
    auto opts = options();
    opts.config_dir = config;
    Coordinator c(api(), opts);
    auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(symbols_of(*s), std::vector<std::string>{"SOL"});
    EXPECT_TRUE(s->file_notes.empty());

    // The share comes up.
    std::filesystem::create_directories(target.parent_path());
    const std::string share_list = velmora_core::write_watchlist(plain({"BTC", "DOGE"}));
    velmora_test::write_text(target, share_list);
    c.send(market::MarketCmd::add("eth"));
    s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 4; });
    ASSERT_TRUE(s);
    // The share's entries come first in their order, then what the session had: SOL from the
    // default list and the ETH just added.
    EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"BTC", "DOGE", "SOL", "ETH"}));
    EXPECT_EQ(s->selected, "ETH");
    EXPECT_FALSE(s->status);
    EXPECT_EQ(s->file_notes, std::vector<std::string>{merged_note(config / "watchlist.json")});
    ASSERT_TRUE(c.stop().has_value());
    EXPECT_EQ(velmora_test::read_text(target),
              velmora_core::write_watchlist(std::vector<Asset>{
                  {"BTC", std::nullopt}, {"DOGE", std::nullopt}, {"SOL", kWrappedSol}, {"ETH", std::nullopt}}));
    // The merged list has to go through the link to the share; a link replaced by a real file or
    // folder would cut the user off from it.
    EXPECT_TRUE(std::filesystem::is_symlink(cs.folder_linked ? config : config / "watchlist.json"));
    EXPECT_EQ(velmora_test::names_in(target.parent_path()), std::vector<std::string>{"watchlist.json"});
  }
}

// A share mounted over the folder after a first save went to the folder beneath: the file is
// on another file system now, holds nothing this window saved, and gets the whole list.
TEST_F(MarketTest, AShareMountedAfterASaveGetsTheWholeList) {
  const auto share = folder_.path() / "share";
  std::filesystem::create_directories(share);
  std::filesystem::create_directories(folder_.path() / "config");
  std::filesystem::create_symlink("../share/watchlist.json", file());
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("eth"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  // The save runs on the file's worker: the share is mounted once it is done.
  const auto first = velmora_core::write_watchlist(std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}});
  // Checks every 10 ms, at most 6000 times, so for about a minute. Mounting earlier could send the
  // first save to the new file system, and the test would then not show a change of file system.
  for (int i = 0; i < 6000 && velmora_test::read_text(share / "watchlist.json") != first; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(velmora_test::read_text(share / "watchlist.json"), first);
  // Hides the folder with the first save in it. The path is the same, but the file behind it is
  // now a different one.
  WatchlistTmpfs mounted(share);
  if (!mounted.mounted()) GTEST_SKIP() << "cannot mount a small file system";
  velmora_test::write_text(share / "watchlist.json", velmora_core::write_watchlist(plain({"BTC", "DOGE"})));
  c.send(market::MarketCmd::add("jup"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 5; });
  ASSERT_TRUE(s);
  // Two from the new file and three from the window. SOL and ETH had been saved once already, but
  // to the file now hidden, so they count as changes this file still lacks.
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"BTC", "DOGE", "SOL", "ETH", "JUP"}));
  EXPECT_EQ(s->file_notes, std::vector<std::string>{merged_note(file())});
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(velmora_test::read_text(share / "watchlist.json"),
            velmora_core::write_watchlist(std::vector<Asset>{{"BTC", std::nullopt},
                                                             {"DOGE", std::nullopt},
                                                             {"SOL", kWrappedSol},
                                                             {"ETH", std::nullopt},
                                                             {"JUP", std::nullopt}}));
}

// A file that could not be read at the start and can be later: the session's adds and removes
// go on top of it, so a symbol removed meanwhile does not come back.
TEST_F(MarketTest, AFileReadLaterKeepsTheSessionsRemoves) {
  std::filesystem::create_directories(file());
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("eth"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  c.send(market::MarketCmd::remove("SOL"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; }));
  std::filesystem::remove_all(file());
  // The file lists SOL, which the session removed while the file could not be read. The remove is
  // applied to the file's list as well, so BTC is what remains of it, followed by ETH and DOGE.
  velmora_test::write_text(file(), velmora_core::write_watchlist(plain({"SOL", "BTC"})));
  c.send(market::MarketCmd::add("doge"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return symbols_of(s).size() == 3 && !s.adding; });
  ASSERT_TRUE(s);
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"BTC", "ETH", "DOGE"}));
  EXPECT_EQ(s->file_notes, std::vector<std::string>{file().string() +
                                                    " could not be read earlier (Is a directory); once it could be "
                                                    "read, it was merged with this window's changes"});
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), plain({"BTC", "ETH", "DOGE"}));
}

// A valid file made invalid by hand: kept as .bad before the save replaces it, and the note
// says what the file was.
TEST_F(MarketTest, AFileMadeInvalidWhileTheAppRunsIsKeptThenReplaced) {
  write_file(velmora_core::write_watchlist(plain({"BTC"})));
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; }));
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  // Written after the list was loaded, so memory still holds BTC. The invalid text gives nothing
  // to merge with, and the save writes the window's own list with ETH added.
  velmora_test::write_text(file(), cut);
  c.send(market::MarketCmd::add("eth"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  const auto kept = folder_.path() / "config" / "watchlist.json.bad";
  const std::string error = "(EOF while parsing a value at line 1 column 34); the file as it was is kept as ";
  EXPECT_EQ(s->file_notes,
            std::vector<std::string>{file().string() + " was not a valid watchlist " + error + kept.string()});
  EXPECT_FALSE(s->status);
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(velmora_test::read_text(kept), cut);
  EXPECT_EQ(saved(), plain({"BTC", "ETH"}));
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "),
            std::vector<std::string>{file().string() + " is not a valid watchlist " + error + kept.string()});
}

// A sparse watchlist.json of 200 GiB is never read: the app runs with SOL, says the file is
// too large, and writes nothing over it; cut down to a list by hand, it is merged.
TEST_F(MarketTest, AWatchlistOf200GiBIsTooLargeAndNeverWrittenOver) {
  write_file("");
  const std::uintmax_t huge = std::uintmax_t{200} << 30;
  // Growing a file this way leaves a hole that takes up no disk space, so the size is 200 times 2
  // to the 30th bytes while nothing is stored.
  std::filesystem::resize_file(file(), huge);
  // Taken after the resize, so the comparison below covers exactly the time in which the app had
  // the file.
  const auto before = velmora_core::files::stamp_of(file());
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  const std::string note =
      file().string() + " is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB";
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(symbols_of(*s), std::vector<std::string>{"SOL"});
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});
  c.send(market::MarketCmd::add("eth"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  // The add has been taken into memory and the note already gives the reason it is not saved, so
  // the status stays free.
  EXPECT_FALSE(s->status) << *s->status;
  EXPECT_EQ(s->file_notes, std::vector<std::string>{note});
  EXPECT_EQ(std::filesystem::file_size(file()), huge);
  EXPECT_EQ(velmora_core::files::stamp_of(file()), before);
  EXPECT_EQ(velmora_test::names_in(folder_.path() / "config"), std::vector<std::string>{"watchlist.json"});
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{note});

  // Below the limit of 1 MiB now. The next save reads the file, finds BTC and puts the session's
  // SOL, ETH and DOGE behind it.
  velmora_test::write_text(file(), velmora_core::write_watchlist(plain({"BTC"})));
  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 4; });
  ASSERT_TRUE(s);
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"BTC", "SOL", "ETH", "DOGE"}));
  EXPECT_EQ(s->file_notes, std::vector<std::string>{file().string() +
                                                    " was too large (200 GiB, at most 1 MiB) earlier; once it could "
                                                    "be read, it was merged with this window's changes"});
  EXPECT_FALSE(s->status);
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"BTC", std::nullopt}, {"SOL", kWrappedSol}, {"ETH", std::nullopt},
                                         {"DOGE", std::nullopt}}));
}

TEST(ApplyEdits, TheFilesOrderWithTheWindowsAddsAfterIt) {
  const Asset btc{"BTC", std::nullopt}, eth{"ETH", std::nullopt}, sol{"SOL", kWrappedSol};
  const Asset sol_plain{"SOL", std::nullopt};
  using market::WatchlistEdit;
  struct Case {
    const char* what;
    std::vector<Asset> file;
    std::vector<WatchlistEdit> edits;
    std::vector<Asset> want;
  };
  // Edits are applied in order, true for an add and false for a remove. A remove goes by the
  // symbol, so its asset carries no token. In the last case BTC loses its old place through the
  // remove and comes back at the end: {BTC, ETH} becomes {ETH, BTC}.
  const Case cases[] = {
      {"no edits", {btc, eth}, {}, {btc, eth}},
      {"an add appended", {btc}, {{true, eth}}, {btc, eth}},
      {"an add the file has too keeps its place and takes the window's token",
       {sol_plain, btc},
       {{true, sol}},
       {sol, btc}},
      {"a remove", {btc, eth}, {{false, {"BTC", std::nullopt}}}, {eth}},
      {"a remove of what the file lacks", {eth}, {{false, {"BTC", std::nullopt}}}, {eth}},
      {"added then removed", {btc}, {{true, eth}, {false, {"ETH", std::nullopt}}}, {btc}},
      {"removed then added again", {btc, eth}, {{false, {"BTC", std::nullopt}}, {true, btc}}, {eth, btc}},
  };
  for (const auto& c : cases) EXPECT_EQ(market::apply_edits(c.file, c.edits), c.want) << c.what;
}

// ---------------------------------------------------------------------------------------
// Adding, removing, selecting

TEST_F(MarketTest, AddingLooksTheTokenUpTracksSelectsAndSaves) {
  // Two verified ETH tokens above the floor; the one with 5e6 must win over the one with 1e6,
  // which shows that the lookup goes through the same choice as pick_token.
  answer_search("ETH", "[" + token_json("ETH", 5e6, "EthMint") + "," + token_json("ETH", 1e6, "Other") + "]");
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; }));

  c.send(market::MarketCmd::add("  $$eth "));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets[1].symbol, "ETH");
  EXPECT_EQ(s->assets[1].jupiter, (JupToken{"EthMint", 6, "ETH token"}));
  EXPECT_EQ(s->selected, "ETH");
  EXPECT_FALSE(s->adding);
  EXPECT_FALSE(s->status);
  EXPECT_TRUE(logs.contains("INFO velmora_core::market: watching ETH (Jupiter: ETH token)"));

  // The search carried the normalised symbol and the gate's key.
  auto searches = jupiter_.requests();
  bool searched = false;
  for (const auto& r : searches)
    if (r.path == "/tokens/v2/search") {
      searched = true;
      // The query has neither the blanks nor the dollar signs that were typed, so the text was
      // normalised before the search and not after it.
      EXPECT_EQ(r.query, "query=ETH");
      EXPECT_EQ(r.header("x-api-key"), "test-key");
    }
  EXPECT_TRUE(searched);

  // Its first Gate check follows the add.
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2 && s.assets[1].gate; }));
  bool checked = false;
  for (const auto& r : gate_.server().requests()) checked = checked || r.path == "/api/v4/spot/currencies/ETH";
  EXPECT_TRUE(checked);

  // Every exchange is asked for the new market, on the connection it opened for SOL.
  const std::string markets[] = {"ethusdt@bookTicker", "orderbook.1.ETHUSDT", "ETHUSDT", "ETH_USDT", "ETH-USDT"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto peer = streams_[i].wait_peer(0, kWait);
    ASSERT_TRUE(peer) << Venue::from_index(i)->name();
    bool subscribed = false;
    // Goes through the received texts one at a time, because the connection may have carried SOL's
    // subscription and other messages first. When no further text comes within kWait the loop ends
    // and the expectation fails.
    for (std::size_t n = 1; !subscribed && peer->wait_for_texts(n, kWait); ++n)
      subscribed = peer->texts()[n - 1].find(markets[i]) != std::string::npos;
    EXPECT_TRUE(subscribed) << Venue::from_index(i)->name();
  }

  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", JupToken{"EthMint", 6, "ETH token"}}}));
}

TEST_F(MarketTest, RefusalsSetTheStatusAndStartNoLookup) {
  struct Case {
    const char* text;
    const char* status;
  };
  const Case cases[] = {
      {"$", "Enter a symbol, e.g. BTC"},
      {"usdt", "USDT is the quote currency; every asset is priced in it"},
      {"btc-usdt", "\"btc-usdt\" is not a ticker symbol"},
      {"$ btc", "\"$ btc\" is not a ticker symbol"},
      {"abcdefghijklmnop", "\"abcdefghijklmnop\" is not a ticker symbol"},
      {"sol", "SOL is already in the list"},
  };
  write_file(R"([{"symbol":"SOL","jupiter":null},{"symbol":"BTC","jupiter":null}])");
  Coordinator c(api(), options());
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  // With nothing in flight, an add that may wait is refused alike.
  for (const bool queue : {false, true})
    for (const auto& cs : cases) {
      SCOPED_TRACE(queue ? "queued" : "plain");
      // Select BTC first: it clears the status, and "already in the list" must move the selection.
      c.send(market::MarketCmd::select("BTC"));
      // Waiting for the cleared status matters: two cases in a row share a message, and without
      // this step the second would be satisfied by the snapshot of the first.
      ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.selected == "BTC" && !s.status; })) << cs.text;
      c.send(queue ? market::MarketCmd::add_queued(cs.text) : market::MarketCmd::add(cs.text));
      auto s = c.wait_for([&](const MarketSnapshot& s) { return s.status == cs.status; });
      ASSERT_TRUE(s) << cs.text;
      EXPECT_FALSE(s->adding) << cs.text;
      EXPECT_TRUE(s->waiting.empty()) << cs.text;
      // Adding a symbol that is already listed selects it, while the other refusals leave the
      // selection where it was.
      EXPECT_EQ(s->selected, std::string(cs.text) == "sol" ? "SOL" : "BTC") << cs.text;
    }
  // An untracked selection changes nothing, not even the status.
  c.send(market::MarketCmd::select("XYZ"));
  // Gives a status that a select of an unknown symbol could wrongly clear. The order of commands
  // is kept, so when the remove below clears it, the select has been handled as well.
  c.send(market::MarketCmd::add("$"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.status == "Enter a symbol, e.g. BTC"; }));
  c.send(market::MarketCmd::select("NOPE"));
  c.send(market::MarketCmd::remove("NOPE-TOO"));  // clears the status, proving the select came first
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.status; });
  ASSERT_TRUE(s);
  // The last case of the loop moved the selection to SOL, and neither unknown symbol changed it.
  EXPECT_EQ(s->selected, "SOL");
  ASSERT_TRUE(c.stop().has_value());
  for (const auto& r : jupiter_.requests()) EXPECT_NE(r.path, "/tokens/v2/search") << r.target;
}

TEST_F(MarketTest, AnAddInFlightRefusesEveryOtherAdd) {
  Gate held;
  jupiter_.on("/tokens/v2/search", [&](const HttpRequestSeen&) {
    held.wait();
    return HttpReply::json("[" + token_json("JUP", 2e6, "JupMint") + "]");
  });
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("jup"));
  // The lookup is now under way and is held by the handler, so every command below arrives while
  // the add is in flight.
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.adding == "JUP" && !s.status; }));
  // Even "$", which has a message of its own, and "jup", the symbol in flight, get the same
  // answer: that an add is running is tested before the text is read.
  for (const char* text : {"eth", "$", "jup"}) {
    c.send(market::MarketCmd::select("SOL"));  // clears the status between the attempts
    ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return !s.status; }));
    c.send(market::MarketCmd::add(text));
    auto s = c.wait_for([](const MarketSnapshot& s) { return s.status == "Still adding the previous symbol"; });
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->adding, "JUP");
  }
  held.release();
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2 && !s.adding; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets[1].jupiter, (JupToken{"JupMint", 6, "JUP token"}));
  EXPECT_EQ(s->selected, "JUP");
  EXPECT_FALSE(s->status);
  ASSERT_TRUE(c.stop().has_value());
  int searches = 0;
  for (const auto& r : jupiter_.requests()) searches += r.path == "/tokens/v2/search";
  // The refused adds must not have started a search of their own, neither at once nor after the
  // first one ended.
  EXPECT_EQ(searches, 1);
}

// Symbols typed while an add is in flight wait their turn: each gets its own search when the
// one before it is done, in the order typed, and every snapshot shows what still waits.
TEST_F(MarketTest, QueuedAddsAreAddedInTurnEachWithItsOwnLookup) {
  // Unlike the Gate class above, this one is attached to a reply, which is held back until open()
  // is called. It is shared between the handler's replies and the test.
  auto btc_held = std::make_shared<velmora_test::Gate>();
  jupiter_.on("/tokens/v2/search", [&](const HttpRequestSeen& r) {
    // Drops the six characters of "query=", which leaves the symbol to choose the answer by.
    const std::string query = r.query.substr(6);
    if (query == "BTC") return HttpReply::json("[" + token_json("BTC", 2e6, "BtcMint") + "]").held(btc_held);
    if (query == "ETH") return HttpReply(500, "down");
    return HttpReply::json("[" + token_json(query, 2e6, query + "Mint") + "]");
  });
  Coordinator c(api(600), options());
  c.send(market::MarketCmd::add_queued("btc"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.adding == "BTC"; }));
  const std::vector<std::string> later{"ETH", "XRP", "DOGE", "ADA", "JUP"};
  // Spelled differently on purpose: what waits is shown in its normalised form, so these texts
  // must appear as the entries of later.
  for (const char* text : {"eth", " $xrp", "Doge", "ada", "$$jup "}) c.send(market::MarketCmd::add_queued(text));
  auto s = c.wait_for([&](const MarketSnapshot& s) { return s.waiting == later; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->adding, "BTC");
  EXPECT_FALSE(s->status);
  EXPECT_EQ(s->assets.size(), 1u);

  btc_held->open();
  // Every snapshot on the way: the assets added so far, the one in flight, the rest waiting.
  const std::vector<std::string> order{"SOL", "BTC", "ETH", "XRP", "DOGE", "ADA", "JUP"};
  std::vector<std::string> wrong;
  // Looks at each snapshot it is given, not just the last. With n assets listed, order[n] has to
  // be in flight and the rest waiting: for SOL, BTC and ETH that is XRP in flight, then DOGE, ADA
  // and JUP. A symbol must not vanish between two snapshots or be in two places.
  s = c.wait_for([&](const MarketSnapshot& s) {
    std::vector<std::string> listed;
    for (const auto& a : s.assets) listed.push_back(a.symbol);
    const std::size_t n = listed.size();
    const bool consistent =
        n >= 1 && n <= order.size() && std::equal(listed.begin(), listed.end(), order.begin()) &&
        (n == order.size() ? !s.adding && s.waiting.empty()
                           : s.adding == order[n] &&
                                 s.waiting == std::vector<std::string>(order.begin() + static_cast<long>(n) + 1,
                                                                       order.end()));
    // Collected and checked after the wait, so that a failure shows all wrong snapshots together
    // and the adds still run to their end.
    if (!consistent) wrong.push_back(fmt::format("{} / {} / {}", fmt::join(listed, ","), s.adding.value_or("-"),
                                                 fmt::join(s.waiting, ",")));
    return n == order.size() && !s.adding;
  });
  ASSERT_TRUE(s);
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
  EXPECT_EQ(s->selected, "JUP");
  EXPECT_EQ(s->assets[1].jupiter, (JupToken{"BtcMint", 6, "BTC token"}));
  // ETH's search failed with status 500. The asset is listed without a token and the queue moves
  // on to XRP.
  EXPECT_FALSE(s->assets[2].jupiter);
  EXPECT_EQ(s->assets[6].jupiter, (JupToken{"JUPMint", 6, "JUP token"}));
  // ETH's failed search is still said once the symbols after it are in.
  ASSERT_TRUE(s->status);
  EXPECT_EQ(s->status->rfind("ETH added without Jupiter: token lookup failed (HTTP status 500", 0), 0u) << *s->status;

  std::vector<std::string> searched;
  for (const auto& r : jupiter_.requests())
    if (r.path == "/tokens/v2/search") searched.push_back(r.query);
  // Six searches in the order typed. ETH appears once: its failed search is not repeated.
  EXPECT_EQ(searched, (std::vector<std::string>{"query=BTC", "query=ETH", "query=XRP", "query=DOGE", "query=ADA",
                                                "query=JUP"}));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) {
    return std::all_of(s.assets.begin(), s.assets.end(), [](const auto& a) { return a.gate.has_value(); });
  })) << "each added symbol gets its Gate check";
  ASSERT_TRUE(c.stop().has_value());
  std::vector<std::string> saved_symbols;
  for (const auto& a : saved()) saved_symbols.push_back(a.symbol);
  EXPECT_EQ(saved_symbols, order);
}

// A text typed during an add is judged at once: refused with the usual message, or said to
// be on its way already, or waiting. A listings Watch (an add that may not wait) is still
// refused, and a remove leaves what waits alone.
TEST_F(MarketTest, QueuedTextsAreJudgedAtOnceAndTheWatchIsStillRefused) {
  auto btc_held = std::make_shared<velmora_test::Gate>();
  jupiter_.on("/tokens/v2/search", [&](const HttpRequestSeen& r) {
    auto reply = HttpReply::json("[]");
    // Just the search for BTC is held back; the searches for the waiting symbols are answered with
    // an empty list as soon as they are made.
    if (r.query == "query=BTC") reply.held(btc_held);
    return reply;
  });
  write_file(R"([{"symbol":"SOL","jupiter":null},{"symbol":"ETH","jupiter":null},{"symbol":"WIF","jupiter":null}])");
  Coordinator c(api(600), options());
  c.send(market::MarketCmd::add_queued("btc"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.adding == "BTC"; }));

  struct Case {
    const char* text;
    bool queue;
    std::optional<std::string> status;  // none: taken to wait
    std::vector<std::string> waiting;   // afterwards
  };
  // The rows build on each other: "$XRP" is refused because "xrp" was taken just before it, and
  // "doge" is first tried as an add that may not wait, which must leave the waiting list
  // unchanged.
  const Case cases[] = {
      {"$", true, "Enter a symbol, e.g. BTC", {}},
      {"btc-usdt", true, "\"btc-usdt\" is not a ticker symbol", {}},
      {"usdt", true, "USDT is the quote currency; every asset is priced in it", {}},
      {"sol", true, "SOL is already in the list", {}},
      {" $btc", true, "BTC is already being added", {}},
      {"xrp", true, std::nullopt, {"XRP"}},
      {"$XRP", true, "XRP is already waiting", {"XRP"}},
      {"doge", false, "Still adding the previous symbol", {"XRP"}},
      {"doge", true, std::nullopt, {"XRP", "DOGE"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.text);
    // Select ETH first: it clears the status, and "already in the list" must move the selection.
    c.send(market::MarketCmd::select("ETH"));
    ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.selected == "ETH" && !s.status; }));
    c.send(cs.queue ? market::MarketCmd::add_queued(cs.text) : market::MarketCmd::add(cs.text));
    // Both are compared in one snapshot. For a text that is taken the status stays empty, so the
    // waiting list is what shows that the command was handled.
    auto s = c.wait_for([&](const MarketSnapshot& s) { return s.status == cs.status && s.waiting == cs.waiting; });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->adding, "BTC");
    EXPECT_EQ(s->selected, std::string(cs.text) == "sol" ? "SOL" : "ETH");
  }

  // A remove goes ahead and leaves the waiting alone.
  c.send(market::MarketCmd::remove("WIF"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) {
    return s.assets.size() == 2 && s.waiting == std::vector<std::string>{"XRP", "DOGE"};
  }));

  // Sixteen wait at most; one more is not taken, and says so.
  std::vector<std::string> full{"XRP", "DOGE"};
  // Fourteen more on top of XRP and DOGE make the sixteen of kWaitingCapacity; the assertion below
  // ties the test's numbers to the constant.
  for (int i = 1; i <= 14; ++i) {
    full.push_back(fmt::format("Q{}", i));
    c.send(market::MarketCmd::add_queued(fmt::format("q{}", i)));
  }
  ASSERT_EQ(full.size(), market::kWaitingCapacity);
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot& s) { return s.waiting == full; }));
  c.send(market::MarketCmd::add_queued("zz"));
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot& s) {
    return s.status == "ZZ not added: too many symbols waiting" && s.waiting == full;
  }));

  btc_held->open();
  // Two assets left after the remove, BTC, which was in flight, and the sixteen that waited:
  // nineteen. ZZ is not among them.
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.adding && s.assets.size() == 2 + 1 + 16; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->waiting.empty());
  EXPECT_EQ(s->assets[2].symbol, "BTC");
  EXPECT_EQ(s->assets[3].symbol, "XRP");
  EXPECT_EQ(s->assets.back().symbol, "Q14");
  EXPECT_EQ(s->selected, "Q14");
  // Said of a text typed during the adds, so it stays once they are done.
  EXPECT_EQ(s->status, "ZZ not added: too many symbols waiting");
  ASSERT_TRUE(c.stop().has_value());
}

// What is said only of the add in flight ends with it.
TEST_F(MarketTest, TheWatchRefusalEndsWithTheAddInFlight) {
  auto btc_held = std::make_shared<velmora_test::Gate>();
  jupiter_.on("/tokens/v2/search", [&](const HttpRequestSeen&) { return HttpReply::json("[]").held(btc_held); });
  Coordinator c(api(600), options());
  c.send(market::MarketCmd::add_queued("btc"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.adding == "BTC"; }));
  c.send(market::MarketCmd::add("eth"));
  // This refusal is about the add in flight, so it loses its meaning when BTC is done. The message
  // about ZZ in the test above is about a symbol that was lost and therefore stays.
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.status == "Still adding the previous symbol"; }));
  btc_held->open();
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->status);
  EXPECT_FALSE(s->adding);
  ASSERT_TRUE(c.stop().has_value());
}

TEST_F(MarketTest, NoTokenAboveTheFloorAddsWithoutJupiter) {
  // Just below the floor of 100000, so the search succeeds but no token is chosen. That is an
  // ordinary outcome and sets no status, unlike a search that fails.
  answer_search("BONK", "[" + token_json("BONK", 99999.99, "BonkMint") + "]");
  velmora_test::LogCapture logs;
  write_file("[]");
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("bonk"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->assets[0].jupiter);
  EXPECT_FALSE(s->status);
  // Its Jupiter venue is disabled: five venues can list it, not six.
  EXPECT_EQ(s->assets[0].listed_venues, 5u);
  EXPECT_TRUE(logs.contains("INFO velmora_core::market: watching BONK (no Solana token)"));
  ASSERT_TRUE(c.stop().has_value());
}

TEST_F(MarketTest, AFailedLookupAddsWithoutTokenSavesAndChecksGate) {
  jupiter_.on("/tokens/v2/search", [](const HttpRequestSeen&) { return HttpReply(500, "down"); });
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("wif"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "WIF added without Jupiter: token lookup failed (HTTP status 500 Internal Server Error for url (" +
                           jupiter_.url("/tokens/v2/search") + "?query=WIF))");
  EXPECT_FALSE(s->assets[1].jupiter);
  EXPECT_EQ(s->selected, "WIF");
  // The log line is the same as for a search without a match; what went wrong is told in the
  // status.
  EXPECT_TRUE(logs.contains("INFO velmora_core::market: watching WIF (no Solana token)"));
  // The Gate check does not depend on the Jupiter lookup, so it must follow even when that failed.
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2 && s.assets[1].gate; }));
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"WIF", std::nullopt}}));
}

TEST_F(MarketTest, RemovingSelectsTheFirstRemainingAndAlwaysRewritesTheFile) {
  write_file(R"([{"symbol":"SOL","jupiter":null},{"symbol":"BTC","jupiter":null},{"symbol":"ETH","jupiter":null}])");
  Coordinator c(api(), options());
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3 && s.selected == "SOL"; }));

  // The selected asset is removed, so the selection has to move: to the first of the remaining
  // list and not to a neighbour.
  c.send(market::MarketCmd::select("ETH"));
  c.send(market::MarketCmd::remove("ETH"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->selected, "SOL");
  c.send(market::MarketCmd::remove("SOL"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->selected, "BTC");

  // An unknown symbol: nothing removed, the status cleared, the file written anyway.
  c.send(market::MarketCmd::add("$"));
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.status.has_value(); }));
  // With the file gone, finding it again after stop() proves that the remove of an unknown symbol
  // wrote it.
  std::filesystem::remove(file());
  c.send(market::MarketCmd::remove("DOGE"));
  s = c.wait_for([](const MarketSnapshot& s) { return !s.status; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets.size(), 1u);
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"BTC", std::nullopt}}));

  // Removing the last one leaves nothing selected.
  Coordinator again(api(), options());
  again.send(market::MarketCmd::remove("BTC"));
  s = again.wait_for([](const MarketSnapshot& s) { return s.assets.empty() && !s.selected; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->snapshot, Snapshot::make_default());
}

// A failed save is said in the sidebar and logged once: the same failure at the next save
// adds no line, a save that goes through ends it, and the next failure is logged again.
TEST_F(MarketTest, AFailedSaveKeepsTheListAndSaysSo) {
  // A file where the folder should be: the folder cannot be created.
  const auto config = folder_.path() / "config";
  // An ordinary file at the folder's path. There is no watchlist below it to load, so the start
  // shows SOL, and the first save fails when it tries to create the folder.
  velmora_test::write_text(config, "not a folder");
  velmora_test::LogCapture logs;
  Coordinator c(api(), options());
  c.send(market::MarketCmd::add("eth"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  const std::string failure = "could not save the watchlist: File exists";
  EXPECT_EQ(s->status, failure);
  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, failure);
  EXPECT_EQ(velmora_test::read_text(config), "not a folder");
  // Two saves have failed, with the same text in the status both times, and the log holds one
  // line.
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{failure});

  std::filesystem::remove(config);
  // The folder can be created now, so this save goes through and clears the status. It also resets
  // the log's memory of the failure, which the second half of the test depends on.
  c.send(market::MarketCmd::remove("DOGE"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2 && !s.status; });
  ASSERT_TRUE(s);
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}}));
  std::filesystem::remove_all(config);
  velmora_test::write_text(config, "not a folder");
  c.send(market::MarketCmd::remove("ETH"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, failure);
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(velmora_test::read_text(config), "not a folder");
  // The same text twice: once for the first two failed saves together and once for the failure
  // after the successful one.
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), (std::vector<std::string>{failure, failure}));
}

TEST_F(MarketTest, LookupsAndGateChecksSpeakTlsWithTheGivenAuthority) {
  HttpServer jupiter_tls({.tls = true});
  HttpServer gate_tls({.tls = true});
  jupiter_tls.on("/tokens/v2/search", [](const HttpRequestSeen&) {
    return HttpReply::json("[" + token_json("ETH", 5e6, "EthMint") + "]");
  });
  gate_tls.on_any([](const HttpRequestSeen&) { return HttpReply::json(kInvalidCurrency, 400); });
  auto o = options();
  o.gate_base = gate_tls.url("/api/v4");
  // The fakes present certificates of the test authority, so the Gate request below succeeds
  // because this file is given. A connection that fails would leave gate unset and the wait would
  // run out.
  o.ca_file = velmora_test::test_ca_file();
  write_file("[]");
  Coordinator c(velmora_core::JupiterApi::create(std::string("k"), 60, jupiter_tls.base_url(), jupiter_tls.base_url()),
                o);
  c.send(market::MarketCmd::add("eth"));
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 1 && s.assets[0].gate; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets[0].jupiter, (JupToken{"EthMint", 6, "ETH token"}));
  // The refusal with status 400 arrived over TLS and was read as an answer; a failed request would
  // have left no state at all.
  EXPECT_EQ(s->assets[0].gate, GateListing{GateListing::NotListed{}});
  EXPECT_FALSE(s->status);
  ASSERT_TRUE(c.stop().has_value());
}

// ---------------------------------------------------------------------------------------
// Gate listing checks

TEST_F(MarketTest, FirstNotListedWritesTheCheckingLine) {
  Coordinator c(api(), options());
  // No script is set for SOL, so the fake answers that the coin is unknown. The listing state and
  // the event line are awaited separately, as they need not arrive in the same snapshot.
  auto s = c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty() && s.assets[0].gate; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assets[0].gate, GateListing{GateListing::NotListed{}});
  s = c.wait_for([](const MarketSnapshot& s) {
    return has_event(s.snapshot, "SOL: Gate does not list the coin; checking every 60 s");
  });
  ASSERT_TRUE(s);
  for (const auto& e : s->snapshot.events) {
    if (e.message.rfind("SOL: Gate", 0) == 0) {
      EXPECT_EQ(e.kind, velmora_core::EventKind::Listing);
    }
  }
  ASSERT_TRUE(c.stop().has_value());
}

TEST_F(MarketTest, TradingIsFinalChangesAreLoggedFailuresWarn) {
  write_file(R"([{"symbol":"SOL","jupiter":null},{"symbol":"BTC","jupiter":null},{"symbol":"ETH","jupiter":null}])");
  gate_.script("SOL", trading);
  // BTC: not listed twice, then the coin appears with deposits open.
  gate_.script("BTC", [](int n) -> FakeGate::Answer {
    // Steps 1 and 2 give the same state, so the second must add no line. From step 3 on the coin
    // exists but has no pair, which the coordinator reports as CoinAdded.
    if (n <= 2) return not_listed(n);
    return {HttpReply::json(kKnownCoin), std::nullopt};
  });
  gate_.script("ETH", [](int) -> FakeGate::Answer { return {HttpReply(500, "oops"), std::nullopt}; });
  velmora_test::LogCapture logs;
  auto o = options();
  // Short enough for several rounds in one test. The text gives whole seconds, so 100 ms is
  // written as "0 s" below.
  o.timing.gate_every = 100ms;
  Coordinator c(api(), o);

  c.send(market::MarketCmd::select("BTC"));
  auto s = c.wait_for([](const MarketSnapshot& s) {
    // row gives nullptr until the list is loaded, so the pointer is tested before gate is read.
    const auto* btc = row(s, "BTC");
    return s.selected == "BTC" && btc && btc->gate && btc->gate->is<GateListing::CoinAdded>();
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(row(*s, "BTC")->gate, (GateListing{GateListing::CoinAdded{true}}));
  EXPECT_EQ(row(*s, "SOL")->gate, GateListing{GateListing::Trading{}});
  EXPECT_FALSE(row(*s, "ETH")->gate) << "a failed check keeps the state";
  // One line for the first state, one for the change; none for the unchanged repeat. (The
  // test's 100 ms period is 0 whole seconds.)
  std::vector<std::string> lines;
  for (const auto& e : s->snapshot.events)
    if (e.kind == velmora_core::EventKind::Listing) lines.push_back(e.message);
  // The newest line comes first, so the change stands before the first state.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "BTC: Gate added the coin with deposits open, no USDT pair yet (was: not on Gate)",
                       "BTC: Gate does not list the coin; checking every 0 s"}));

  // ETH keeps being asked; SOL, trading from its first answer, never again.
  const int eth_before = gate_.currency_requests("ETH");
  // Three further rounds for ETH give SOL the time to be asked again as well. SOL's count staying
  // at 1 is therefore a result and not a matter of looking too early.
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot&) { return gate_.currency_requests("ETH") >= eth_before + 3; }));
  EXPECT_EQ(gate_.currency_requests("SOL"), 1);
  EXPECT_TRUE(logs.contains("WARN velmora_core::market: Gate listing check for ETH failed: ")) << logs.text();
  EXPECT_TRUE(logs.contains("500")) << logs.text();

  c.send(market::MarketCmd::select("SOL"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.selected == "SOL"; });
  ASSERT_TRUE(s);
  // The events are those of the selected asset: BTC's lines are gone, and SOL has none, since
  // trading at its first check is not news.
  for (const auto& e : s->snapshot.events) EXPECT_NE(e.kind, velmora_core::EventKind::Listing) << e.message;
  ASSERT_TRUE(c.stop().has_value());
}

// ---------------------------------------------------------------------------------------
// Jupiter refresh and quotes

TEST_F(MarketTest, JupiterRefreshFollowsTheNumberOfTokens) {
  // Three of the four assets have a token. ZZZ has none, takes no turn in the polling and so does
  // not lengthen the refresh.
  write_file(R"([{"symbol":"SOL","jupiter":{"mint":"S","decimals":9,"name":"s"}},
                 {"symbol":"JUP","jupiter":{"mint":"J","decimals":6,"name":"j"}},
                 {"symbol":"ZZZ","jupiter":null},
                 {"symbol":"BONK","jupiter":{"mint":"B","decimals":5,"name":"b"}}])");
  Coordinator c(api(60), options());
  // At 60 requests a minute each token adds 2400 ms: three give 7200 and two give 4800. With none
  // left the figure stays at one interval, 2400, and does not fall to 0.
  auto refresh = [](const MarketSnapshot& s) { return s.snapshot.venues[Venue::Jupiter].refresh_ms; };
  auto s = c.wait_for([&](const MarketSnapshot& s) { return s.assets.size() == 4; });
  ASSERT_TRUE(s);
  EXPECT_EQ(refresh(*s), 7200u);
  c.send(market::MarketCmd::select("ZZZ"));
  // Selecting an asset without a token does not change how often the others are refreshed.
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot& s) { return s.selected == "ZZZ" && refresh(s) == 7200u; }));
  c.send(market::MarketCmd::remove("JUP"));
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot& s) { return s.assets.size() == 3 && refresh(s) == 4800u; }));
  c.send(market::MarketCmd::remove("SOL"));
  c.send(market::MarketCmd::remove("BONK"));
  // No token left: one poll interval.
  ASSERT_TRUE(c.wait_for([&](const MarketSnapshot& s) { return s.assets.size() == 1 && refresh(s) == 2400u; }));
  ASSERT_TRUE(c.stop().has_value());
}

// Protobuf frame of MEXC's aggregated book ticker.
std::string mexc_frame(const std::string& market, const std::string& bid, const std::string& ask) {
  // Seven bits a byte, lowest first, with the top bit set on each byte but the last. The key of
  // field 315 is 315 * 8 + 2 = 2522, which becomes the two bytes 0xDA 0x13.
  auto varint = [](std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  // Writes one length-delimited field: the key is the field number shifted by three with wire type
  // 2 in the low bits, then come the length and the bytes. Texts and nested messages share this
  // form, so the finished ticker can be put into the frame like a text.
  auto len = [&](std::string& out, std::uint64_t field, const std::string& bytes) {
    varint(out, (field << 3) | 2);
    varint(out, bytes.size());
    out += bytes;
  };
  std::string ticker;
  len(ticker, 1, bid);
  len(ticker, 3, ask);
  std::string frame;
  len(frame, 1, "spot@public.aggre.bookTicker.v3.api.pb@10ms@" + market);
  len(frame, 3, market);
  len(frame, 315, ticker);
  return frame;
}

TEST_F(MarketTest, QuotesFromTheStreamsReachTheSelectedAssetsViewsAndRoutes) {
  // The third entry becomes BTC when it is read and is dropped as a repeat, so two assets remain.
  write_file(R"([{"symbol":"SOL","jupiter":null},{"symbol":"BTC","jupiter":null},{"symbol":"btc","jupiter":null}])");
  // Each exchange answers a subscription with one top of its own price.
  streams_[0].on_text([](velmora_test::WsPeer& p, std::string_view t) {
    // Binance is the one stream that answers for BTC as well, which is why BTC ends with one fresh
    // venue and SOL with five.
    if (t.find("solusdt") != std::string_view::npos) p.send_text(R"({"s":"SOLUSDT","b":"100.0","a":"100.1"})");
    if (t.find("btcusdt") != std::string_view::npos) p.send_text(R"({"s":"BTCUSDT","b":"50000","a":"50001"})");
  });
  streams_[1].on_text([](velmora_test::WsPeer& p, std::string_view t) {
    if (t.find("SOLUSDT") != std::string_view::npos)
      p.send_text(R"({"topic":"orderbook.1.SOLUSDT","type":"snapshot","ts":1,"data":{"s":"SOLUSDT","b":[["100.2","1"]],"a":[["100.3","1"]],"u":1,"seq":1}})");
  });
  streams_[2].on_text([](velmora_test::WsPeer& p, std::string_view t) {
    // Sent as a binary message, since this exchange's frame is Protobuf; the other four answer
    // with JSON texts.
    if (t.find("SOLUSDT") != std::string_view::npos) p.send_binary(mexc_frame("SOLUSDT", "100.4", "100.5"));
  });
  streams_[3].on_text([](velmora_test::WsPeer& p, std::string_view t) {
    if (t.find("SOL_USDT") != std::string_view::npos)
      p.send_text(R"({"time":1,"time_ms":1,"channel":"spot.book_ticker","event":"update","result":{"t":1,"u":1,"s":"SOL_USDT","b":"100.6","B":"1","a":"100.7","A":"1"}})");
  });
  streams_[4].on_text([](velmora_test::WsPeer& p, std::string_view t) {
    if (t.find("SOL-USDT") != std::string_view::npos)
      p.send_text(R"({"arg":{"channel":"bbo-tbt","instId":"SOL-USDT"},"data":[{"asks":[["102.0","1","0","1"]],"bids":[["101.9","1","0","1"]],"ts":"1"}]})");
  });
  velmora_core::engine::EngineSettings settings;
  settings.stale_after = std::chrono::hours(1);  // a loaded machine must not age the quotes out
  Coordinator c(api(), options(), settings);

  // Waits for the bids of all five exchanges and for BTC's quote. They arrive on separate
  // connections in no fixed order, so a snapshot with part of them is passed over.
  auto s = c.wait_for([](const MarketSnapshot& s) {
    for (std::size_t i = 0; i < 5; ++i)
      if (!s.snapshot.venues[i].bid) return false;
    return row(s, "BTC") && row(s, "BTC")->fresh_venues == 1;
  });
  ASSERT_TRUE(s);
  // Exact comparison is right here: the prices arrive as the same decimal texts, and both sides
  // become the nearest double.
  const double bids[] = {100.0, 100.2, 100.4, 100.6, 101.9};
  const double asks[] = {100.1, 100.3, 100.5, 100.7, 102.0};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s->snapshot.venues[i].bid, bids[i]) << i;
    EXPECT_EQ(s->snapshot.venues[i].ask, asks[i]) << i;
    EXPECT_EQ(s->snapshot.venues[i].state, velmora_core::ConnState::Live) << i;
  }
  ASSERT_FALSE(s->snapshot.routes.empty());
  // The best route buys at the lowest ask, 100.1 at Binance, and sells at the highest bid, 101.9
  // at OKX. The other prices lie between these two, so no other pair of exchanges has a wider gap.
  EXPECT_EQ(s->snapshot.routes.front().buy, Venue::Binance);
  EXPECT_EQ(s->snapshot.routes.front().sell, Venue::Okx);
  EXPECT_EQ(s->assets[0].fresh_venues, 5u);
  // A file that lists BTC twice gives one row, which the quotes reach.
  ASSERT_EQ(s->assets.size(), 2u);
  EXPECT_EQ(s->assets[1].fresh_venues, 1u);
  ASSERT_TRUE(c.stop().has_value());
}

// The configuration folder on a share that stops answering during an add: the loop goes on
// (commands, snapshots), the status says the folder does not answer, and once the share
// fails outright the status says why the list is not saved instead.
TEST_F(MarketTest, AnAddWhileTheFolderDoesNotAnswerHoldsNothingAndIsSaid) {
  if (auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  write_file(velmora_core::write_watchlist(std::vector<Asset>{{"SOL", std::nullopt}, {"BTC", std::nullopt}}));
  auto o = options();
  // How long a file call may take before the folder is said not to answer; shortened so that the
  // test gets there quickly.
  o.timing.file_bound = 300ms;
  velmora_test::LogCapture logs;
  Coordinator c(api(), o);
  ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; }));
  const auto folder = folder_.path() / "config";
  // Put over the folder after the list was loaded, so the start is an ordinary one and it is the
  // save that meets the hang.
  velmora_test::HungShare share(folder);
  ASSERT_TRUE(share.mounted()) << share.why();

  c.send(market::MarketCmd::add("eth"));
  const std::string hung =
      folder.string() + " does not answer; the watchlist is kept in memory and saved once it answers";
  auto s = c.wait_for([&](const MarketSnapshot& s) { return s.status == hung; });
  ASSERT_TRUE(s) << "no word of the folder";
  // ETH is listed and selected although its save has not come back: the window's list does not
  // wait for the file.
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"SOL", "BTC", "ETH"}));
  EXPECT_EQ(s->selected, "ETH");
  // The loop is not held: commands are carried out and published meanwhile, and a remove asked
  // while the save is out waits for it instead of piling up.
  c.send(market::MarketCmd::remove("BTC"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2 && s.selected == "ETH"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"SOL", "ETH"}));
  s = c.wait_for([&](const MarketSnapshot& s) { return s.status == hung; });
  ASSERT_TRUE(s) << "said again once the remove's message went";
  // The status has shown the message twice by now, but the folder stopped answering once, so the
  // log has a single line.
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{hung});

  // The server gone: the stuck call comes back, and the status no longer says it is waiting.
  share.release();
  s = c.wait_for([&](const MarketSnapshot& s) { return s.status != hung; });
  ASSERT_TRUE(s) << "still said to be waiting";
  // The folder as it was under the share never saw the hung saves; the next save merges.
  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3 && !s.status; });
  ASSERT_TRUE(s);
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"SOL", "ETH", "DOGE"}));
  ASSERT_TRUE(c.stop().has_value());
  // BTC was removed and ETH added while the folder hung, and neither change had reached the real
  // file. Both are in it now, so the save after the hang carries the whole session and not just
  // DOGE.
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", std::nullopt}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
}

// A hand edit in place that keeps the file's size and modification time (rsync --inplace -t,
// touch -r): the change time tells it, so the next add merges it and says so.
TEST_F(MarketTest, AnEditInPlaceWithItsTimeRestoredIsMerged) {
  write_file(velmora_core::write_watchlist(std::vector<Asset>{{"SOL", std::nullopt}, {"BTC", std::nullopt}}));
  Coordinator c(api(), options());
  auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 2; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->file_notes.empty());

  // Holds the inode, the size and the times to compare with. The edit below has to leave all three
  // as they are, or the merge could be explained by one of them.
  struct stat before{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  std::string text = velmora_test::read_text(file());
  const auto at = text.find("BTC");
  ASSERT_NE(at, std::string::npos);
  // Three letters for three, so the size stays the same.
  text.replace(at, 3, "ETH");
  {
    // Opened for reading and writing together, which neither truncates the file nor creates a new
    // one, so the inode remains.
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old access and modification times back. This call cannot set the change time; the
  // kernel moves that forward itself, and so it is the one sign of the edit that is left.
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  c.send(market::MarketCmd::add("doge"));
  s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 3 && !s.adding; });
  ASSERT_TRUE(s);
  // ETH stands in BTC's place because the file was read again. The window's memory alone would
  // have given SOL, BTC, DOGE.
  EXPECT_EQ(symbols_of(*s), (std::vector<std::string>{"SOL", "ETH", "DOGE"}));
  EXPECT_EQ(s->file_notes,
            std::vector<std::string>{file().string() + " changed on disk; merged with this window's changes"});
  ASSERT_TRUE(c.stop().has_value());
  EXPECT_EQ(saved(), (std::vector<Asset>{{"SOL", std::nullopt}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
}

// The app's own writes and keepings change the file's change time too: none of them is taken
// for an edit on disk.
TEST_F(MarketTest, NoOwnWriteOrKeepingIsSaidAsAChangeOnDisk) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The second and third text make the app keep the file under a second name at load. A new hard
  // link changes the file's change time, which must not count as an edit when the first add is
  // saved.
  const Case cases[] = {
      {"a valid file", velmora_core::write_watchlist(std::vector<Asset>{{"SOL", std::nullopt}})},
      {"entries rewritten, the file kept by a second name", R"([{"symbol":"sol","jupiter":null}])"},
      {"not a valid watchlist, kept by a second name", R"([{"symbol":"SOL",)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write_file(k.text);
    // Removes the copy an earlier case left, so that each case starts without one. For a path that
    // does not exist remove returns false and does not throw.
    std::filesystem::remove(kept_watchlist_path_for_test());
    Coordinator c(api(), options());
    ASSERT_TRUE(c.wait_for([](const MarketSnapshot& s) { return !s.assets.empty(); }));
    // Three adds mean three saves in a row, so from the second on the file was last written by the
    // app itself.
    for (const char* symbol : {"eth", "doge", "wif"}) c.send(market::MarketCmd::add_queued(symbol));
    // Each case starts with SOL, from the file or from the default list, and the three adds make
    // four.
    auto s = c.wait_for([](const MarketSnapshot& s) { return s.assets.size() == 4 && !s.adding; });
    ASSERT_TRUE(s);
    for (const auto& note : s->file_notes) EXPECT_EQ(note.find("changed on disk"), std::string::npos) << note;
    ASSERT_TRUE(c.stop().has_value());
  }
}

}  // namespace

// The market-data thread's runtime when a handler fails: an exception on either worker (an
// allocation that failed) stops both and comes back as the error, instead of ending the
// process; what the thread body keeps for the window.
namespace {

namespace md_thread = velmora_core::market_data;

TEST(MarketDataRuntime, AnExceptionOnEitherWorkerStopsBothAndIsTheError) {
  struct Case {
    const char* what;
    bool on_market;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*fail)();
    const char* error;
  };
  const Case cases[] = {
      {"allocation on the market side", true, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"allocation on the work side", false, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"another exception on the work side", false, [] { throw std::runtime_error("broken"); }, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = md_thread::Runtime::create();
    ASSERT_TRUE(made.has_value());
    auto& rt = **made;
    // Posted before run(), so the handler waits in its context and throws on the worker that
    // serves it. The exception has to cross from that worker to the result of run() on this
    // thread.
    boost::asio::post(c.on_market ? rt.market() : rt.work(), c.fail);
    // Without the failure both workers would run on: their guards keep them.
    auto ran = rt.run();
    ASSERT_FALSE(ran.has_value());
    // The error text is the exception's own what(), with nothing added about the worker it came
    // from.
    EXPECT_EQ(fmt::format("{:#}", ran.error()), c.error);
  }
}

TEST(MarketDataControl, KeepsWhatStoppedInOrderForTheWindow) {
  md_thread::Control control;
  EXPECT_EQ(control.stop_count(), 0u);
  control.note_stop(md_thread::scanner_stop_line("std::bad_alloc"));
  control.note_stop(md_thread::thread_stop_line("http client: no TLS"));
  EXPECT_EQ(control.stop_count(), 2u);
  // Both lines are there in the order they were noted: a later stop does not replace an earlier
  // one, so the window can show each part that ended.
  EXPECT_EQ(control.stops(), (std::vector<std::string>{"New listings stopped: std::bad_alloc; restart Velmora",
                                                        "Market data stopped: http client: no TLS; restart Velmora"}));
  EXPECT_EQ(md_thread::trade_stop_line("x"), "Trading stopped: x; restart Velmora");
}

}  // namespace
