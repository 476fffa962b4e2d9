/*
 * Checks how two answers from Gate, the coin's record and then that of its USDT pair, become one
 * listing state or an error. All tests but the one for plain addresses start a local HTTP server
 * with canned replies, run checks against it with a fixed clock, and compare the result or the
 * requests that the server saw. The path tests put one table of odd symbols through both the
 * address functions and real checks. The task tests watch the queue through which a check hands
 * over its result, also when it is full or closed.
 */
#include "listings.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace listings = velmora_core::listings;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using velmora_core::GateListing;
using velmora_core::Result;
using velmora_core::http::Client;
using velmora_core::http::ClientOptions;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::HttpServer;

// The present time for checks unless a test passes another. Being fixed, it lets buy_start lie
// exactly on it or one second to either side.
constexpr std::int64_t kNow = 1'700'000'000;

std::shared_ptr<Client> make_client(asio::any_io_executor ex) {
  return Client::create(std::move(ex), ClientOptions{.timeout = 30s}).value();
}

listings::Settings settings_for(const HttpServer& srv, std::int64_t now = kNow) {
  // The clock captures now by value, because the settings outlive this call and its parameter.
  return listings::Settings{srv.url("/api/v4"), [now] { return now; }};
}

Result<GateListing> run_check(const HttpServer& srv, std::string symbol, std::int64_t now = kNow) {
  // The lambda captures nothing and takes its data as parameters by value, so the coroutine frame
  // owns them while it runs. The client is made inside, since it needs the executor of the loop
  // that runs the coroutine.
  return velmora_test::run_async([](listings::Settings s, std::string sym) -> asio::awaitable<Result<GateListing>> {
    auto client = make_client(co_await asio::this_coro::executor);
    co_return co_await listings::check(client, std::move(sym), std::move(s));
  }(settings_for(srv, now), std::move(symbol)));
}

std::string describe(const Result<GateListing>& r) {
  // The {:#} form includes the causes, so a failed assertion shows more than the outermost
  // message.
  if (!r) return fmt::format("error: {:#}", r.error());
  return fmt::format("listing: {}", r->describe());
}

std::string currency_json(bool delisted, bool deposit_disabled) {
  // Gate's answer carries more keys than the check reads.
  return fmt::format(R"({{"currency":"BTC","name":"Bitcoin","delisted":{},"withdraw_disabled":false,)"
                     R"("withdraw_delayed":false,"deposit_disabled":{},"trade_disabled":false,"chain":"BTC"}})",
                     delisted, deposit_disabled);
}

std::string pair_json(std::string_view trade_status, std::int64_t buy_start) {
  return fmt::format(R"({{"id":"BTC_USDT","base":"BTC","quote":"USDT","fee":"0.2","min_base_amount":"0.0001",)"
                     R"("amount_precision":4,"precision":1,"trade_status":"{}","sell_start":{},"buy_start":{}}})",
                     trade_status, buy_start, buy_start);
}

// Among the 4xx refusals the label decides: this body gives NotListed with 400 as well as with
// 404. A 500 that carries the same label stays an error.
const std::string kInvalidCurrency = R"({"label":"INVALID_CURRENCY","message":"Invalid currency BTC"})";
const std::string kInvalidPair = R"({"label":"INVALID_CURRENCY_PAIR","message":"Invalid currency pair BTC_USDT"})";

struct Answer {
  int status;
  std::string body;
};

// Exact compares the full text. Prefix is for decoding errors, whose text ends in the JSON
// reader's own message. StatusOnly leaves the text alone and relies on the status, as the 5xx rows
// do.
enum class Match { Exact, Prefix, StatusOnly };

struct GateCase {
  std::string name;
  Answer currency;
  // This also sets how many requests the server must have seen: two with a value, one without.
  std::optional<Answer> pair;  // none: the pair must not be asked
  // With a value, the check must succeed and give it, and the fields below are not looked at.
  std::optional<GateListing> listing;
  // With no listing: the expected "{:#}" text, "{c}" standing for the currency address
  // and "{p}" for the pair address.
  std::string error = {};
  Match match = Match::Exact;
  // Compared only when set, so the decoding rows, which leave it out, say nothing about the status
  // of their error.
  std::optional<int> status = std::nullopt;
};

// With a time, the pair exists and buying opens then. With none, the pair exists but is not open
// for buying, and no opening lies ahead.
GateListing pair_added(std::optional<std::int64_t> at) { return GateListing{GateListing::PairAdded{at}}; }
// For a coin that has no pair yet; open is the opposite of deposit_disabled.
GateListing coin_added(bool open) { return GateListing{GateListing::CoinAdded{open}}; }
const GateListing kNotListed{GateListing::NotListed{}};
// Outranks the pair: a delisted coin gives this even when its pair is still tradable.
const GateListing kDelisted{GateListing::Delisted{}};
// Needs a buy_start that is not ahead and a trade_status of exactly tradable or buyable; sellable,
// or Tradable with a capital, is not enough.
const GateListing kTrading{GateListing::Trading{}};

// The expected texts hold JSON braces, which fmt::format would take for fields, so the
// placeholders are replaced by plain search.
std::string fill(std::string text, const std::string& c, const std::string& p) {
  for (auto [key, value] : {std::pair<std::string, const std::string&>{"{c}", c}, {"{p}", p}}) {
    // The search goes on behind the inserted text, so a value that contained its own placeholder
    // could not keep the loop running for ever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Each row is one conversation: the coin is asked first, and the pair only if the coin's record
// could be read. A delisted coin does not end it early, so a refused pair request makes the check
// fail even then.
TEST(GateListingCheck, GateAnswersCondenseIntoOneState) {
  // A buy_start ahead of the clock wins over trade_status: kNow + 3600 gives PairAdded with that
  // time, tradable or not. The comparison is strict, so kNow + 1 is ahead and kNow is not.
  // Refusals print as address, status, reason phrase and body: 499 has no phrase, so closed
  // follows it directly, an empty body leaves a trailing space, and a byte that is no UTF-8
  // becomes U+FFFD, the bytes EF BF BD.
  const std::vector<GateCase> cases = {
      {"unknown coin: one request only", {400, kInvalidCurrency}, std::nullopt, kNotListed},
      {"unknown coin refused with 404", {404, kInvalidCurrency}, std::nullopt, kNotListed},
      {"delisted coin with a tradable pair",
       {200, currency_json(true, false)},
       Answer{200, pair_json("tradable", 1)},
       kDelisted},
      {"delisted coin without a pair", {200, currency_json(true, false)}, Answer{400, kInvalidPair}, kDelisted},
      {"coin without pair, deposits open",
       {200, currency_json(false, false)},
       Answer{400, kInvalidPair},
       coin_added(true)},
      {"coin without pair, deposits closed",
       {200, currency_json(false, true)},
       Answer{400, kInvalidPair},
       coin_added(false)},
      {"buying opens in an hour, tradable",
       {200, currency_json(false, false)},
       Answer{200, pair_json("tradable", kNow + 3600)},
       pair_added(kNow + 3600)},
      {"buying opens in an hour, untradable",
       {200, currency_json(false, false)},
       Answer{200, pair_json("untradable", kNow + 3600)},
       pair_added(kNow + 3600)},
      {"buying opens next second",
       {200, currency_json(false, false)},
       Answer{200, pair_json("buyable", kNow + 1)},
       pair_added(kNow + 1)},
      {"buy_start now is not ahead: tradable",
       {200, currency_json(false, false)},
       Answer{200, pair_json("tradable", kNow)},
       kTrading},
      {"buy_start now is not ahead: untradable",
       {200, currency_json(false, false)},
       Answer{200, pair_json("untradable", kNow)},
       pair_added(std::nullopt)},
      {"past start, buyable",
       {200, currency_json(false, false)},
       Answer{200, pair_json("buyable", kNow - 86400)},
       kTrading},
      {"past start, sellable only",
       {200, currency_json(false, false)},
       Answer{200, pair_json("sellable", kNow - 86400)},
       pair_added(std::nullopt)},
      {"Tradable in another case",
       {200, currency_json(false, false)},
       Answer{200, pair_json("Tradable", kNow - 1)},
       pair_added(std::nullopt)},
      {"negative buy_start", {200, currency_json(false, false)}, Answer{200, pair_json("tradable", -5)}, kTrading},

      // Refusals that do not say the coin or pair is absent.
      {"429 with another label",
       {429, R"({"label":"TOO_MANY_REQUESTS","message":"Request Rate limit Exceeded"})"},
       std::nullopt,
       std::nullopt,
       R"({c}: 429 Too Many Requests {"label":"TOO_MANY_REQUESTS","message":"Request Rate limit Exceeded"})",
       Match::Exact,
       429},
      {"404 without JSON",
       {404, "404 page not found"},
       std::nullopt,
       std::nullopt,
       "{c}: 404 Not Found 404 page not found",
       Match::Exact,
       404},
      {"404 with an empty body", {404, ""}, std::nullopt, std::nullopt, "{c}: 404 Not Found ", Match::Exact, 404},
      {"label in lower case",
       {400, R"({"label":"invalid_currency"})"},
       std::nullopt,
       std::nullopt,
       R"({c}: 400 Bad Request {"label":"invalid_currency"})",
       Match::Exact,
       400},
      {"label that is no text",
       {400, R"({"label":7})"},
       std::nullopt,
       std::nullopt,
       R"({c}: 400 Bad Request {"label":7})",
       Match::Exact,
       400},
      {"label given twice",
       {400, R"({"label":"INVALID_X","label":"INVALID_Y"})"},
       std::nullopt,
       std::nullopt,
       R"({c}: 400 Bad Request {"label":"INVALID_X","label":"INVALID_Y"})",
       Match::Exact,
       400},
      {"status without reason phrase",
       {499, "closed"},
       std::nullopt,
       std::nullopt,
       "{c}: 499 closed",
       Match::Exact,
       499},
      {"body that is no UTF-8",
       {403,
        "no\xff"
        "access"},
       std::nullopt,
       std::nullopt,
       "{c}: 403 Forbidden no\xEF\xBF\xBD"
       "access",
       Match::Exact,
       403},
      {"pair refused with another label",
       {200, currency_json(false, false)},
       Answer{429, R"({"label":"TOO_MANY_REQUESTS"})"},
       std::nullopt,
       R"({p}: 429 Too Many Requests {"label":"TOO_MANY_REQUESTS"})",
       Match::Exact,
       429},
      {"pair refused, even for a delisted coin",
       {200, currency_json(true, false)},
       Answer{404, "gone"},
       std::nullopt,
       "{p}: 404 Not Found gone",
       Match::Exact,
       404},

      // Server errors and bodies that are not the expected record.
      {"currency server error",
       {500, R"({"label":"INVALID_CURRENCY"})"},
       std::nullopt,
       std::nullopt,
       "",
       Match::StatusOnly,
       500},
      {"pair server error",
       {200, currency_json(false, false)},
       Answer{503, "down"},
       std::nullopt,
       "",
       Match::StatusOnly,
       503},
      {"buy_start as a string",
       {200, currency_json(false, false)},
       Answer{200, R"({"trade_status":"tradable","buy_start":"1700000000"})"},
       std::nullopt,
       "error decoding response body from {p}: ",
       Match::Prefix},
      {"buy_start with a fraction",
       {200, currency_json(false, false)},
       Answer{200, R"({"trade_status":"tradable","buy_start":1700000000.5})"},
       std::nullopt,
       "error decoding response body from {p}: ",
       Match::Prefix},
      {"pair without trade_status",
       {200, currency_json(false, false)},
       Answer{200, R"({"buy_start":1})"},
       std::nullopt,
       "error decoding response body from {p}: ",
       Match::Prefix},
      {"currency without deposit_disabled",
       {200, R"({"delisted":false})"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
      {"currency without delisted",
       {200, R"({"deposit_disabled":false})"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
      {"delisted given twice",
       {200, R"({"delisted":false,"deposit_disabled":false,"delisted":true})"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
      {"delisted as text",
       {200, R"({"delisted":"false","deposit_disabled":false})"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
      {"currency answer that is no JSON",
       {200, "<html>maintenance</html>"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
      {"trailing garbage after the record",
       {200, currency_json(false, false) + "x"},
       std::nullopt,
       std::nullopt,
       "error decoding response body from {c}: ",
       Match::Prefix},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row starts with an empty request log. Its handlers may refer to c,
    // because the server is gone before the next row begins.
    HttpServer srv;
    srv.on("/api/v4/spot/currencies/BTC",
           [&](const HttpRequestSeen&) { return HttpReply::json(c.currency.body, c.currency.status); });
    srv.on("/api/v4/spot/currency_pairs/BTC_USDT", [&](const HttpRequestSeen&) {
      // The request count below catches a call that lands here; the reply only makes sure that the
      // check gets an answer and ends.
      if (!c.pair) return HttpReply(500, "the pair was not to be asked");
      return HttpReply::json(c.pair->body, c.pair->status);
    });

    auto r = run_check(srv, "BTC");
    const auto seen = srv.requests();
    const std::size_t expected_requests = c.pair ? 2 : 1;
    // The exact count also shows that a refusal or a server error is not tried again. A mismatch
    // has to stop the test, since the lines below index into seen.
    ASSERT_EQ(seen.size(), expected_requests) << describe(r);
    EXPECT_EQ(seen[0].target, "/api/v4/spot/currencies/BTC");
    if (c.pair) {
      EXPECT_EQ(seen[1].target, "/api/v4/spot/currency_pairs/BTC_USDT");
    }
    for (const auto& s : seen) {
      EXPECT_EQ(s.method, "GET");
      EXPECT_EQ(s.body, "");
    }

    if (c.listing) {
      ASSERT_TRUE(r) << describe(r);
      EXPECT_EQ(*r, *c.listing) << describe(r);
      // A successful result holds no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(r) << describe(r);
    const std::string text = fmt::format("{:#}", r.error());
    const std::string want =
        fill(c.error, srv.url("/api/v4/spot/currencies/BTC"), srv.url("/api/v4/spot/currency_pairs/BTC_USDT"));
    switch (c.match) {
      case Match::Exact:
        EXPECT_EQ(text, want);
        break;
      case Match::Prefix:
        EXPECT_THAT(text, StartsWith(want));
        // The reader's own message, with its position, is the cause.
        EXPECT_EQ(r.error().chain().size(), 2u) << text;
        EXPECT_THAT(text, HasSubstr(" at line 1 column "));
        break;
      case Match::StatusOnly:
        break;
    }
    if (c.status) {
      EXPECT_EQ(r.error().status(), c.status) << text;
    }
  }
}

TEST(GateListingCheck, AStringBuyStartNamesTheExpectedKind) {
  HttpServer srv;
  srv.on("/api/v4/spot/currencies/BTC",
         [](const HttpRequestSeen&) { return HttpReply::json(currency_json(false, false)); });
  srv.on("/api/v4/spot/currency_pairs/BTC_USDT", [](const HttpRequestSeen&) {
    return HttpReply::json(R"({"trade_status":"tradable","buy_start":"1700000000"})");
  });
  auto r = run_check(srv, "BTC");
  ASSERT_FALSE(r);
  // The last link of the chain is the innermost cause, here the reader's complaint about a number
  // in quotes.
  EXPECT_THAT(r.error().chain().back(), HasSubstr("expected i64"));
}

TEST(GateListingCheck, TransportFailureCarriesTheClientsError) {
  HttpServer srv;
  // Without a response there is no status to report, so the address in the text is what tells
  // which request failed.
  srv.on("/api/v4/spot/currencies/BTC", [](const HttpRequestSeen&) { return HttpReply::close_without_answer(); });
  auto r = run_check(srv, "BTC");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().status());
  EXPECT_THAT(fmt::format("{:#}", r.error()), HasSubstr(srv.url("/api/v4/spot/currencies/BTC")));
}

TEST(GateListingCheck, TheClockIsReadForEachCheck) {
  HttpServer srv;
  srv.on("/api/v4/spot/currencies/BTC",
         [](const HttpRequestSeen&) { return HttpReply::json(currency_json(false, false)); });
  srv.on("/api/v4/spot/currency_pairs/BTC_USDT",
         [](const HttpRequestSeen&) { return HttpReply::json(pair_json("tradable", kNow)); });
  // The server answers the same both times and only the clock moves: one second before buy_start
  // the pair is still to open, at buy_start it trades. A time kept from the first check would make
  // the second one fail.
  EXPECT_EQ(run_check(srv, "BTC", kNow - 1), pair_added(kNow));
  EXPECT_EQ(run_check(srv, "BTC", kNow), kTrading);
}

TEST(GateListingCheck, AnEmptySymbolIsRefusedWithoutARequest) {
  HttpServer srv;
  // Any request would be answered and logged, so the empty log shows that the refusal comes before
  // the network is used.
  srv.on_any([](const HttpRequestSeen&) { return HttpReply::json("[]"); });
  auto r = run_check(srv, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot check an empty symbol on Gate");
  EXPECT_TRUE(srv.requests().empty());
}

// Watchlist entries are used as written: whatever a symbol holds, it stays one segment
// of the two paths and never adds a query or a fragment.
struct PathCase {
  std::string symbol;
  std::string currency;  // the last segment as it must arrive
  std::string pair;
};

// One table serves both path tests, which holds the built addresses and the arriving requests to
// the same strings. The static is built on the first call and lives on, so the returned reference
// stays valid.
const std::vector<PathCase>& path_cases() {
  // The percent sign is itself encoded, so A%2FB becomes A%252FB and cannot pass for A/B.
  // Characters that are legal in a segment, such as = and :, stay. Text outside ASCII is encoded
  // byte by byte: U+00DC is C3 9C and gives %C3%9C. With _USDT added, two dots are an ordinary
  // name, so only the currency path writes them as %2E.
  static const std::vector<PathCase> cases = {
      {"BTC", "BTC", "BTC_USDT"},
      {"1000SATS", "1000SATS", "1000SATS_USDT"},
      {"../x", "..%2Fx", "..%2Fx_USDT"},
      {"A?b=1", "A%3Fb=1", "A%3Fb=1_USDT"},
      {"A#B", "A%23B", "A%23B_USDT"},
      {"A/B", "A%2FB", "A%2FB_USDT"},
      {"A%2FB", "A%252FB", "A%252FB_USDT"},
      {"..", "%2E%2E", ".._USDT"},  // a lone dot segment would be resolved away
      {".", "%2E", "._USDT"},
      {"A B", "A%20B", "A%20B_USDT"},
      {"A\\B", "A%5CB", "A%5CB_USDT"},
      {"\xC3\x9C", "%C3%9C", "%C3%9C_USDT"},
      {"A\r\nHost: x", "A%0D%0AHost:%20x", "A%0D%0AHost:%20x_USDT"},
  };
  return cases;
}

TEST(GateListingPaths, TheSymbolIsOneEncodedSegment) {
  const std::string base = "https://api.example.test/api/v4";
  for (const auto& c : path_cases()) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(listings::currency_address(base, c.symbol), base + "/spot/currencies/" + c.currency);
    EXPECT_EQ(listings::pair_address(base, c.symbol), base + "/spot/currency_pairs/" + c.pair);
  }
  // A slash at the end of the base must not double the one that starts the path.
  EXPECT_EQ(listings::currency_address(base + "/", "BTC"), base + "/spot/currencies/BTC");
}

TEST(GateListingPaths, RequestsArriveWithTheEncodedPathAndNoQuery) {
  HttpServer srv;
  srv.on_any([](const HttpRequestSeen& r) {
    // A known coin with an unknown pair takes each symbol through both requests and to the same
    // CoinAdded result.
    if (r.path.starts_with("/api/v4/spot/currencies/")) return HttpReply::json(currency_json(false, false));
    return HttpReply::json(kInvalidPair, 400);
  });

  auto results = velmora_test::run_async([](listings::Settings s) -> asio::awaitable<std::vector<Result<GateListing>>> {
    auto client = make_client(co_await asio::this_coro::executor);
    std::vector<Result<GateListing>> out;
    // Each check is awaited before the next begins, which fixes the order of the log: entries 2i
    // and 2i + 1 belong to symbol i. The settings are not moved, because the next round needs them
    // again.
    for (const auto& c : path_cases()) out.push_back(co_await listings::check(client, c.symbol, s));
    co_return out;
  }(settings_for(srv)));

  const auto seen = srv.requests();
  // The 13 symbols make 26 requests; this guards the indexing in the loop.
  ASSERT_EQ(seen.size(), 2 * path_cases().size());
  for (std::size_t i = 0; i < path_cases().size(); ++i) {
    const auto& c = path_cases()[i];
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(results[i], coin_added(true)) << describe(results[i]);
    EXPECT_EQ(seen[2 * i].target, "/api/v4/spot/currencies/" + c.currency);
    EXPECT_EQ(seen[2 * i + 1].target, "/api/v4/spot/currency_pairs/" + c.pair);
    EXPECT_EQ(seen[2 * i].query, "");
    EXPECT_EQ(seen[2 * i + 1].query, "");
  }
}

// The check task: the coordinator gets exactly one result per task.
class GateCheckTask : public testing::Test {
 protected:
  // gtest builds the fixture anew for each test. The coin is refused as unknown, so the task needs
  // only one request and its outcome is NotListed.
  void SetUp() override {
    srv.on("/api/v4/spot/currencies/BTC",
           [](const HttpRequestSeen&) { return HttpReply::json(kInvalidCurrency, 400); });
  }
  HttpServer srv;
};

TEST_F(GateCheckTask, SendsTheSymbolWithTheOutcome) {
  auto got = velmora_test::run_async([](listings::Settings s) -> asio::awaitable<std::optional<listings::GateResult>> {
    auto client = make_client(co_await asio::this_coro::executor);
    auto tx_rx = velmora_core::channel::make_queue<listings::GateResult>(64);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto symbol = std::make_shared<const std::string>("BTC");
    // The sender is moved into the task and none stays usable here; with a copy kept, the second
    // receive would wait without end.
    co_await listings::check_task(client, symbol, std::move(tx), std::move(s));
    auto first = co_await rx.receive();
    // The task's sender was its only one: the queue is closed after the one result.
    auto end = co_await rx.receive();
    // Inside a coroutine only the EXPECT macros work, because the ASSERT ones contain a plain
    // return, which a coroutine may not have.
    EXPECT_FALSE(end.has_value());
    if (first) {
      EXPECT_EQ(first->symbol, symbol);  // the same shared text
    }
    co_return first;
  }(settings_for(srv)));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->symbol);
  EXPECT_EQ(*got->symbol, "BTC");
  EXPECT_EQ(got->outcome, kNotListed);
}

TEST_F(GateCheckTask, WaitsForRoomInAFullQueue) {
  auto got = velmora_test::run_async([](listings::Settings s) -> asio::awaitable<std::vector<listings::GateResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto client = make_client(ex);
    auto tx_rx = velmora_core::channel::make_queue<listings::GateResult>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    listings::GateResult filler;
    filler.symbol = std::make_shared<const std::string>("FILLER");
    filler.outcome = kTrading;
    // Fills the only place, so the task's own send finds no room.
    EXPECT_TRUE(tx.try_send(std::move(filler)));
    asio::co_spawn(ex, listings::check_task(client, std::make_shared<const std::string>("BTC"), tx, std::move(s)),
                   asio::detached);
    // If this sender stayed open, the receive loop at the end would never see the queue close.
    tx = {};  // only the task keeps the queue open now
    // No event tells that a sender is parked: poll for it, with a generous limit.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // The sleep suspends this coroutine, which lets the spawned task make its request and reach
    // the send.
    while (rx.blocked_senders() == 0 && std::chrono::steady_clock::now() < limit) {
      co_await velmora_core::channel::sleep(5ms);
    }
    // Tells a parked sender from a loop that ran into its time limit.
    EXPECT_EQ(rx.blocked_senders(), 1u);
    // The first receive takes the filler and frees the place the task is waiting for. Once its
    // result is out and the task has ended, the queue closes and the loop stops.
    std::vector<listings::GateResult> out;
    while (auto item = co_await rx.receive()) out.push_back(std::move(*item));
    co_return out;
  }(settings_for(srv)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].symbol, "FILLER");
  EXPECT_EQ(*got[1].symbol, "BTC");
  EXPECT_EQ(got[1].outcome, kNotListed);
}

TEST_F(GateCheckTask, AClosedQueueDropsTheResultSilently) {
  // Closed before the result is ready, and closed while the task waits for room.
  const bool ended = velmora_test::run_async([](listings::Settings s) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto client = make_client(ex);
    {
      auto tx_rx = velmora_core::channel::make_queue<listings::GateResult>(64);
      auto& tx = tx_rx.first;
      // The receiver still exists here, so closing the queue must be enough to make the send give
      // up.
      tx.close();
      co_await listings::check_task(client, std::make_shared<const std::string>("BTC"), tx, s);
    }
    auto tx_rx = velmora_core::channel::make_queue<listings::GateResult>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    listings::GateResult filler;
    filler.symbol = std::make_shared<const std::string>("FILLER");
    filler.outcome = kTrading;
    EXPECT_TRUE(tx.try_send(std::move(filler)));
    auto done_tx_done_rx = velmora_core::channel::make_queue<int>(1);
    auto& done_tx = done_tx_done_rx.first;
    auto& done_rx = done_tx_done_rx.second;
    // The handler turns the end of the task into a number: 0 for a normal end, 1 for an exception.
    // Its try_send finds room, since that queue holds one item and is used once.
    asio::co_spawn(ex, listings::check_task(client, std::make_shared<const std::string>("BTC"), tx, s),
                   [done = std::move(done_tx)](std::exception_ptr e) mutable { (void)done.try_send(e ? 1 : 0); });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (rx.blocked_senders() == 0 && std::chrono::steady_clock::now() < limit) {
      co_await velmora_core::channel::sleep(5ms);
    }
    // Without a parked sender, the next step would only repeat the case of a queue closed
    // beforehand.
    EXPECT_EQ(rx.blocked_senders(), 1u);
    // Dropping the receiver must wake the parked send; otherwise the receive below would go on
    // waiting. This scope still holds tx, so only the loss of the receiver can release the task.
    rx = {};  // the coordinator is gone
    auto code = co_await done_rx.receive();
    // An empty optional does not equal 0, so a handler destroyed without sending would also count
    // as a failure.
    co_return code == 0;
  }(settings_for(srv)));
  EXPECT_TRUE(ended);
}

}  // namespace
