/*
 * Drives the Jupiter quote poller against an HTTP server on loopback and checks what it requests,
 * logs and sends. FakeJupiter plays scripted answers and keeps the requests for later inspection;
 * Rig connects the poller to a token watch and an event queue and runs it on its own threads. The
 * rule tests call the parsing, price and backoff functions directly. The turn tests step the
 * poller one turn at a time, so the queue and the log can be read between turns, while the run
 * tests start the whole task and wait for its events or its end. A Rig is used in one of these two
 * ways, because both move the same channel ends out of it.
 */
#include "feeds/jupiter.hpp"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace feed = velmora_core::feeds::jupiter;
namespace channel = velmora_core::channel;
using namespace std::chrono_literals;
using velmora_core::ConnState;
using velmora_core::JupiterApi;
using velmora_core::JupToken;
using velmora_core::MarketEvent;
using velmora_core::Result;
using velmora_core::Venue;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::HttpServer;

// Held as a std::string so that it can be joined with + into expected addresses and compared with
// parsed parameters.
const std::string kUsdt(feed::kUsdtMint);
// Selects the poller's own warnings in the captured log; poller_lines drops it, so expected lines
// hold the message text alone.
constexpr std::string_view kLinePrefix = "WARN velmora_core::feeds::jupiter: ";

// A quote answer body with the given amount. The text goes in unescaped, so it must hold no
// quotation mark or backslash; it need not be a number, which the tests use to send "abc" or an
// empty amount.
HttpReply out_amount(std::string text) {
  return HttpReply::json(R"({"inAmount":"1","outAmount":")" + text + R"(","routePlan":[{"percent":100}]})");
}

// Splits a query string at '&' and then at the first '='. Nothing is percent-decoded, a repeated
// key keeps its last value, and a part without '=' maps to an empty string: "a=1&b" gives a -> "1"
// and b -> "".
std::map<std::string, std::string> params_of(const HttpRequestSeen& r) {
  std::map<std::string, std::string> out;
  std::string_view q = r.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out[std::string(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    // Without a further '&' the view becomes empty and the loop ends; adding 1 to npos would wrap
    // to 0 and start again from the front.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
  }
  return out;
}

// A fake Jupiter quote service on loopback. Each token mint has a script of answers to
// its buy quotes (from USDT) and one for its sell quotes, used in turn with the last one
// repeating; a token without a script buys half a token and sells it for 99.9 USDT.
class FakeJupiter {
 public:
  // One recorded request together with the leg it belongs to; the full request is kept for checks
  // of path, query and headers.
  struct Seen {
    bool buy;
    std::string token;  // the mint bought or sold
    HttpRequestSeen request;
  };

  // The handler holds a pointer to this object, so the object has to stay in place for as long as
  // the server runs.
  FakeJupiter() {
    srv_.on(std::string(feed::kQuotePath), [this](const HttpRequestSeen& r) { return answer(r); });
  }

  // Replaces the script but leaves the count of answers already used, so a script set after some
  // quotes starts at that index rather than at its first answer.
  void buys(const std::string& mint, std::vector<HttpReply> replies) {
    std::lock_guard l(mu_);
    buys_[mint] = std::move(replies);
  }
  void sells(const std::string& mint, std::vector<HttpReply> replies) {
    std::lock_guard l(mu_);
    sells_[mint] = std::move(replies);
  }

  [[nodiscard]] std::string base() const { return srv_.base_url(); }
  // Rebuilt from the server's request record on each call. The leg follows from the input mint:
  // USDT going in is a buy, and anything else, even a missing parameter, counts as a sell of the
  // input mint.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (auto& r : srv_.requests()) {
      auto p = params_of(r);
      bool buy = p["inputMint"] == kUsdt;
      out.push_back({buy, buy ? p["outputMint"] : p["inputMint"], r});
    }
    return out;
  }
  // The tokens whose buy quotes were asked for, in order.
  [[nodiscard]] std::vector<std::string> bought() const {
    std::vector<std::string> out;
    for (auto& s : seen())
      if (s.buy) out.push_back(s.token);
    return out;
  }
  // The address a quote request goes to, as the client's messages name it.
  [[nodiscard]] std::string url(const std::string& in, const std::string& out, std::uint64_t amount) const {
    return base() + "/swap/v1/quote?inputMint=" + in + "&outputMint=" + out + "&amount=" + std::to_string(amount) +
           "&slippageBps=50";
  }

 private:
  // Picks the answer by leg and mint under the lock, as the scripts and the counters change
  // together. The default pair, 500000000 and 99900000, means 0.5 token at 9 decimals for 100 USDT
  // and 99.9 USDT back, hence ask 200 and bid 199.8.
  HttpReply answer(const HttpRequestSeen& r) {
    auto p = params_of(r);
    bool buy = p["inputMint"] == kUsdt;
    std::string mint = buy ? p["outputMint"] : p["inputMint"];
    std::lock_guard l(mu_);
    auto& scripts = buy ? buys_ : sells_;
    auto& used = buy ? buys_used_[mint] : sells_used_[mint];
    auto it = scripts.find(mint);
    if (it == scripts.end() || it->second.empty()) return out_amount(buy ? "500000000" : "99900000");
    auto& list = it->second;
    // Three answers are served as index 0, 1, 2, 2 and so on. The list is not empty here, so
    // size() - 1 cannot wrap around.
    return list[std::min(used++, list.size() - 1)];
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<HttpReply>> buys_, sells_;
  std::map<std::string, std::size_t> buys_used_, sells_used_;
  HttpServer srv_;  // last: stops before the scripts it reads go away
};

// A list entry with a shared symbol string. The decimals matter for prices: with the default 9, an
// amount of 500000000 is half a token.
feed::TokenEntry token(std::string symbol, std::string mint, std::uint8_t decimals = 9) {
  return {std::make_shared<const std::string>(std::move(symbol)), JupToken{std::move(mint), decimals, "Token"}};
}

// Short pauses and ticks; the default 5 s request time-out.
feed::Timing quick() {
  // The pauses run 15, 30, 60, 120, 120 ms, so a test can walk through the whole backoff in well
  // under a second.
  return feed::Timing{.pause_first = 15ms, .pause_cap = 120ms, .period = 10ms};
}

// Without a key the last address is the one in use. The keyed address points at port 1, so a
// request sent there by mistake does not reach the fake. The default of 1000 requests a minute
// keeps the budget from refusing turns in tests that are about something else.
std::shared_ptr<JupiterApi> keyless_gate(const FakeJupiter& fake, std::uint32_t rpm = 1000) {
  return JupiterApi::create(std::nullopt, rpm, "http://127.0.0.1:1", fake.base());
}

std::vector<std::string> poller_lines(const velmora_test::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.starts_with(kLinePrefix)) out.push_back(l.substr(kLinePrefix.size()));
  return out;
}

MarketEvent status(ConnState s) { return MarketEvent::status(Venue::Jupiter, s); }

// The poller between a real token watch and a real event queue, on a two-thread
// runtime: either driven turn by turn, or as the whole task.
class Rig {
 public:
  // The given timing serves only turn(); start() takes its durations from the options passed to
  // it. A capacity of 0 suits only the run tests, because turn() blocks the test thread until the
  // turn is over and nobody would take the event it is sending.
  Rig(std::shared_ptr<JupiterApi> api, feed::TokenList tokens, feed::Timing timing = quick(),
      std::size_t capacity = 64)
      : api_(std::move(api)), timing_(timing) {
    auto [tx, rx] = channel::make_watch<feed::TokenList>(std::move(tokens));
    tokens_tx_ = std::move(tx);
    tokens_rx_ = std::move(rx);
    auto [etx, erx] = channel::make_queue<MarketEvent>(capacity);
    events_tx_ = std::move(etx);
    events_rx_ = std::move(erx);
    // Started last, when the channels are in place. The work guard keeps run() from returning
    // while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. Dropping the receiver lets a started task finish while the threads still
  // run it; only then are the poller and the work guard released and the context stopped. The
  // threads are joined before the members go, since destroying a joinable std::thread ends the
  // process.
  ~Rig() {
    events_rx_.reset();  // the coordinator goes away: a running task ends
    // The future is valid only after start() and until outcome() has taken the result. The wait is
    // bounded so that a stuck task cannot hang the test program here.
    if (run_.valid()) run_.wait_for(30s);
    poller_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // One turn of a poller made on first use.
  bool turn() {
    // Making the poller moves both channel ends into it, so this happens once and later turns keep
    // its counter, status and backoff.
    if (!poller_) {
      auto client = velmora_core::http::Client::create(io_.get_executor(), {.timeout = timing_.request_timeout});
      poller_.emplace(std::move(*tokens_rx_), std::move(*events_tx_), api_, std::move(client.value()), timing_);
    }
    // The turn runs on the runtime's threads while the caller blocks, so it must be called from
    // the test thread. When it returns, everything the turn sent is already in the queue.
    return asio::co_spawn(io_, poller_->turn(), asio::use_future).get();
  }
  // Valid only after the first turn(), which makes the poller.
  feed::Poller& poller() { return *poller_; }

  // Starts the whole task.
  void start(feed::Options options) {
    // Moves the channel ends into the task, so it can be called only once.
    run_ = asio::co_spawn(io_, feed::run(std::move(*tokens_rx_), std::move(*events_tx_), api_, std::move(options)),
                          asio::use_future);
  }
  // The task's outcome, or none when it has not ended within the time-out.
  std::optional<Result<void>> outcome(std::chrono::seconds timeout = 20s) {
    // A time-out leaves the future untouched and the call can be repeated. After a result, get()
    // has emptied the future, so a second call would be invalid.
    if (run_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return run_.get();
  }

  // The next event, waiting for it; none after the time-out or once the queue is closed.
  std::optional<MarketEvent> next_event(std::chrono::seconds timeout = 20s) {
    return asio::co_spawn(
               io_,
               [this, timeout]() -> asio::awaitable<std::optional<MarketEvent>> {
                 auto deadline = channel::Timer::after(timeout);
                 // select gives the index of what became ready first: 0 is the queue and 1 the
                 // timer. A closed queue also ends the wait, and try_receive then has nothing to
                 // give. The receiver must still exist, so this is not for use after
                 // drop_events().
                 if (co_await channel::select(*events_rx_, deadline) == 0) co_return events_rx_->try_receive();
                 co_return std::nullopt;
               },
               asio::use_future)
        .get();
  }
  // What is in the queue now.
  std::vector<MarketEvent> queued() {
    // Does not wait, so it suits the time between turns, when no send is in progress. It empties
    // the queue, and the next call shows only what came later.
    std::vector<MarketEvent> out;
    while (auto e = events_rx_->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  void set_tokens(feed::TokenList list) { tokens_tx_.send(std::move(list)); }
  // Stands for the coordinator going away: later sends fail, and queued() and next_event() may no
  // longer be called.
  void drop_events() { events_rx_.reset(); }

 private:
  std::shared_ptr<JupiterApi> api_;
  feed::Timing timing_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  channel::WatchSender<feed::TokenList> tokens_tx_;
  // The receiving and sending ends handed to the poller are optional because they arrive only in
  // the constructor body and are moved out again later.
  std::optional<feed::TokensReceiver> tokens_rx_;
  std::optional<feed::EventSender> events_tx_;
  std::optional<channel::QueueReceiver<MarketEvent>> events_rx_;
  std::optional<feed::Poller> poller_;
  std::future<Result<void>> run_;
};

// Null for an event that is not a quote. The pointer looks into the event, so it is valid only
// while that event lives.
const MarketEvent::Quote* as_quote(const MarketEvent& e) { return std::get_if<MarketEvent::Quote>(&e.value); }

// The placeholder matches no symbol used in the tests, so a wrong event shows up by this text in a
// failed comparison.
std::string symbol_of(const MarketEvent& e) {
  auto q = as_quote(e);
  return q && q->quote.venue == Venue::Jupiter && q->symbol ? *q->symbol : "<not a Jupiter quote>";
}

}  // namespace

TEST(JupiterPollerRules, QuoteAnswerIsReadStrictly) {
  struct Case {
    const char* body;
    std::optional<std::string> want;  // none: a reading error
  };
  // Extra keys are skipped but still have to be valid JSON, and a list must hold exactly one
  // string. The amount's text is not judged here: "+5" and the empty string are read as they are,
  // and feed::out_amount decides what they are worth.
  const Case cases[] = {
      {R"({"outAmount":"123"})", "123"},
      {R"({"inAmount":"1","outAmount":"+5","routePlan":[{"a":[1,2,{"b":null}]}]})", "+5"},
      {R"(["77"])", "77"},
      {R"({"outAmount":""})", ""},
      {R"({"inAmount":"5"})", std::nullopt},
      {R"({"outAmount":"5","outAmount":"6"})", std::nullopt},
      {R"({"outAmount":5})", std::nullopt},
      {R"({"outAmount":null})", std::nullopt},
      {R"(["5","6"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"outAmount":"5","x":tru})", std::nullopt},
      {R"({"outAmount":"5"} x)", std::nullopt},
      {R"("5")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = feed::parse_quote_response(c.body);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().full();
      EXPECT_EQ(r->out_amount, *c.want) << c.body;
    } else {
      EXPECT_FALSE(r) << c.body;
    }
  }
}

TEST(JupiterPollerRules, OutAmountTextThatIsNoNumberCountsAsZero) {
  // One leading plus sign is accepted; other signs, spaces, fractions and exponents are not. The
  // largest 64-bit value still counts, and one more overflows and gives 0. In a turn, 0 leads to
  // "no usable quote".
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"500000000", 500000000},
      {"+99900000", 99900000},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"+", 0},
      {"-5", 0},
      {" 5", 0},
      {"5.0", 0},
      {"1e9", 0},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(feed::out_amount(text), want) << text;
}

TEST(JupiterPollerRules, PricesFromTheTwoAmounts) {
  // Half a token for 100 USDT, sold back for 99.9 USDT.
  auto half = feed::prices_from(500000000, 99900000, 9);
  // 500000000 / 10^9 is 0.5 token, so the ask is 100 / 0.5 = 200 and the bid 99.9 / 0.5 = 199.8.
  // The comparisons are exact, so reordering the floating-point steps can fail them even when the
  // formula is equivalent.
  EXPECT_EQ(half.ask, 200.0);
  EXPECT_EQ(half.bid, 199.8);

  // With 0 decimals the amount is the token count: 4 tokens for 100 USDT, sold back for the same
  // 100, give 25 on both sides.
  auto whole = feed::prices_from(4, 100000000, 0);
  EXPECT_EQ(whole.ask, 25.0);
  EXPECT_EQ(whole.bid, 25.0);

  // 100 USDT buy 2000 tokens of 6 decimals, which sell for 99.5 USDT.
  auto small = feed::prices_from(2000000000, 99500000, 6);
  EXPECT_EQ(small.ask, 0.05);
  EXPECT_EQ(small.bid, 99.5 / 2000);
}

TEST(JupiterPollerRules, RateLimitPausesWithTheDefaultDurations) {
  const feed::Timing defaults;
  EXPECT_EQ(defaults.request_timeout, 5s);
  std::vector<std::string> texts;
  auto pause = defaults.pause_first;
  for (int i = 0; i < 6; ++i) {
    texts.push_back(feed::pause_text(pause));
    pause = feed::next_backoff(pause, defaults.pause_cap);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"15s", "30s", "60s", "120s", "120s", "120s"}));

  // The text is cut to whole seconds, not rounded, so pauses below one second read "0s". The turn
  // tests with millisecond pauses rely on this.
  EXPECT_EQ(feed::pause_text(1500ms), "1s");
  EXPECT_EQ(feed::pause_text(0ms), "0s");
  // Doubling gives 200 s, which the cap brings down to 120 s.
  EXPECT_EQ(feed::next_backoff(100s, 120s), 120s);
  // Doubling reaches the cap exactly. In nanoseconds that is 7.2e18, still below the signed 64-bit
  // limit of about 9.2e18.
  EXPECT_EQ(feed::next_backoff(std::chrono::hours(1000000), std::chrono::hours(2000000)), std::chrono::hours(2000000));
}

// What a turn logs and sends for each kind of answer, from a fresh poller (status
// Connecting) quoting the token A (mint MintA, 9 decimals).
TEST(JupiterPollerTurn, OutcomeOfEachKindOfAnswer) {
  struct Case {
    const char* name;
    HttpReply buy;
    std::optional<HttpReply> sell;  // none: the token's usable sell answer
    // 1 when the buy answer already ended the turn, 2 when the sell quote was asked for as well.
    std::size_t requests;
    // Lines after the target; {buy} and {sell} stand for the two request addresses,
    // {decode} for the reading error of the buy answer's body.
    std::vector<std::string> lines;
    std::vector<MarketEvent> statuses;  // besides the quote, if any
    bool quoted;
  };
  // Three groups: usable quotes send the quote and Live; unusable amounts and the 400 and 404
  // refusals log a line naming the token and leave the status alone; server errors, a dropped
  // connection and unreadable bodies log a failed quote and send Disconnected. Status 429 has a
  // test of its own because it also pauses.
  const std::vector<Case> cases = {
      {"usable", out_amount("500000000"), out_amount("99900000"), 2, {}, {status(ConnState::Live)}, true},
      {"array form and plus sign", HttpReply::json(R"(["500000000"])"), out_amount("+99900000"), 2, {},
       {status(ConnState::Live)}, true},
      {"zero buy", out_amount("0"), {}, 1, {"Jupiter: no usable quote for A"}, {}, false},
      {"text buy", out_amount("abc"), {}, 1, {"Jupiter: no usable quote for A"}, {}, false},
      {"empty buy", out_amount(""), {}, 1, {"Jupiter: no usable quote for A"}, {}, false},
      {"too large buy", out_amount("18446744073709551616"), {}, 1, {"Jupiter: no usable quote for A"}, {}, false},
      {"zero sell", out_amount("500000000"), out_amount("0"), 2, {"Jupiter: no usable quote for A"}, {}, false},
      {"refused buy", HttpReply(400, R"({"error":"bad mint"})"), {}, 1,
       {"Jupiter: A: HTTP status 400 Bad Request for url ({buy})"}, {}, false},
      {"refused sell", out_amount("500000000"), HttpReply(404, "no route"), 2,
       {"Jupiter: A: HTTP status 404 Not Found for url ({sell})"}, {}, false},
      {"server error", HttpReply(500, "oops"), {}, 1,
       {"Jupiter quote failed: HTTP status 500 Internal Server Error for url ({buy})"},
       {status(ConnState::Disconnected)}, false},
      {"server error on sell", out_amount("500000000"), HttpReply(503, ""), 2,
       {"Jupiter quote failed: HTTP status 503 Service Unavailable for url ({sell})"},
       {status(ConnState::Disconnected)}, false},
      {"dropped connection", HttpReply::close_without_answer(), {}, 1,
       {"Jupiter quote failed: request to {buy} failed"}, {status(ConnState::Disconnected)}, false},
      {"missing key", HttpReply::json(R"({"inAmount":"5"})"), {}, 1, {"Jupiter quote failed: {decode}"},
       {status(ConnState::Disconnected)}, false},
      {"key twice", HttpReply::json(R"({"outAmount":"5","outAmount":"6"})"), {}, 1,
       {"Jupiter quote failed: {decode}"}, {status(ConnState::Disconnected)}, false},
      {"number, not text", HttpReply::json(R"({"outAmount":500000000})"), {}, 1,
       {"Jupiter quote failed: {decode}"}, {status(ConnState::Disconnected)}, false},
      {"not JSON", HttpReply(200, "<html>"), {}, 1, {"Jupiter quote failed: {decode}"},
       {status(ConnState::Disconnected)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJupiter fake;
    fake.buys("MintA", {c.buy});
    if (c.sell) fake.sells("MintA", {*c.sell});
    // Declared before the rig, so it is destroyed after the rig's threads have been joined.
    velmora_test::LogCapture log;
    Rig rig(keyless_gate(fake), {token("A", "MintA")});
    ASSERT_TRUE(rig.turn());

    EXPECT_EQ(fake.seen().size(), c.requests);
    std::vector<std::string> want;
    for (auto line : c.lines) {
      // Works on the loop's own copy of the line and replaces the first match only, which is
      // enough as no line holds a key twice.
      auto fill = [&](const std::string& key, const std::string& value) {
        if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
      };
      fill("{buy}", fake.url(kUsdt, "MintA", 100000000));
      fill("{sell}", fake.url("MintA", kUsdt, 500000000));
      // The error is read only for lines that ask for it, because the usable bodies in the table
      // parse and have no error to show.
      if (line.find("{decode}") != std::string::npos)
        fill("{decode}", feed::parse_quote_response(c.buy.body).error().message());
      want.push_back(line);
    }
    EXPECT_EQ(poller_lines(log), want);

    auto events = rig.queued();
    std::vector<MarketEvent> statuses;
    // The quote comes before the status change, so it is checked and removed and the rest compared
    // with the statuses. A quote that was not expected stays in the list and fails that
    // comparison.
    if (c.quoted) {
      ASSERT_FALSE(events.empty());
      auto q = as_quote(events.front());
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(*q->symbol, "A");
      EXPECT_EQ(q->quote.venue, Venue::Jupiter);
      EXPECT_EQ(q->quote.latency_ms, std::nullopt);
      EXPECT_EQ(q->quote.bid, 199.8);
      EXPECT_EQ(q->quote.ask, 200.0);
      events.erase(events.begin());
    }
    EXPECT_EQ(events, c.statuses);
    // The counter moves on after a failed turn too, so a bad token does not hold up the others.
    EXPECT_EQ(rig.poller().counter(), 1u);
  }
}

TEST(JupiterPollerTurn, RequestsCarryTheParametersInOrderAndTheKeyWhenKeyed) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
  };
  // The spaces around the key are gone in the header. Without a key the header must be absent, not
  // empty.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"  k-123 ", "k-123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("keyless"));
    FakeJupiter fake;
    // Only the base address of the access in use points at the fake.
    auto api = c.key ? JupiterApi::create(c.key, 1000, fake.base(), "http://127.0.0.1:1")
                     : JupiterApi::create(c.key, 1000, "http://127.0.0.1:1", fake.base());
    Rig rig(api, {token("SOL", "So11111111111111111111111111111111111111112")});
    ASSERT_TRUE(rig.turn());

    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    const std::string sol = "So11111111111111111111111111111111111111112";
    EXPECT_EQ(seen[0].request.method, "GET");
    EXPECT_EQ(seen[0].request.path, "/swap/v1/quote");
    EXPECT_EQ(seen[0].request.query, "inputMint=" + kUsdt + "&outputMint=" + sol + "&amount=100000000&slippageBps=50");
    // The sell quote sells exactly what the buy quote gave.
    EXPECT_EQ(seen[1].request.path, "/swap/v1/quote");
    EXPECT_EQ(seen[1].request.query, "inputMint=" + sol + "&outputMint=" + kUsdt + "&amount=500000000&slippageBps=50");
    for (auto& s : seen) EXPECT_EQ(s.request.header("x-api-key"), c.header);
  }
}

TEST(JupiterPollerTurn, EmptyListSendsNothingAndKeepsTheCounter) {
  FakeJupiter fake;
  auto api = keyless_gate(fake);
  Rig rig(api, {});
  ASSERT_TRUE(rig.turn());
  ASSERT_TRUE(rig.turn());
  EXPECT_EQ(rig.poller().counter(), 0u);
  EXPECT_TRUE(fake.seen().empty());
  // No token means no request, so taking grants would only waste the budget shared with other
  // users.
  EXPECT_TRUE(api->budget().empty());  // not even a grant was asked for
  EXPECT_TRUE(rig.queued().empty());

  // The counter is still 0, so 0 % 2 picks A.
  rig.set_tokens({token("A", "MintA"), token("B", "MintB")});
  ASSERT_TRUE(rig.turn());
  EXPECT_EQ(fake.bought(), std::vector<std::string>{"MintA"});
  // A turn takes two grants, one for each leg.
  EXPECT_EQ(api->budget().size(), 2u);
}

TEST(JupiterPollerTurn, RefusedTurnWaitsForItsNextTurn) {
  FakeJupiter fake;
  auto api = keyless_gate(fake, 100);
  Rig rig(api, {token("A", "MintA"), token("B", "MintB"), token("C", "MintC")});
  std::vector<std::string> served;
  auto quote_symbols = [&] {
    for (auto& e : rig.queued())
      if (as_quote(e)) served.push_back(symbol_of(e));
  };

  ASSERT_TRUE(rig.turn());
  quote_symbols();
  // Other users spend the rest of the minute: B's turn is refused and records nothing.
  ASSERT_TRUE(api->try_take(api->rpm() - 2, 0));
  ASSERT_TRUE(rig.turn());
  EXPECT_EQ(api->budget().size(), 100u);
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_TRUE(rig.queued().empty());
  // The minute passes (the gate's window at an instant an hour ahead).
  ASSERT_TRUE(api->try_take(0, 0, velmora_core::jupiter::Clock::now() + 1h));
  ASSERT_TRUE(api->budget().empty());
  // The refused turn still advanced the counter to 2: 2 % 3 is C, 3 % 3 is A and 4 % 3 is B. B
  // waits for its next place in the round instead of being retried at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.turn());
  quote_symbols();

  EXPECT_EQ(served, (std::vector<std::string>{"A", "C", "A", "B"}));
  EXPECT_EQ(fake.bought(), (std::vector<std::string>{"MintA", "MintC", "MintA", "MintB"}));
  EXPECT_EQ(rig.poller().counter(), 5u);
}

TEST(JupiterPollerTurn, TheBudgetKeepsTenRequestsForOthers) {
  FakeJupiter fake;
  auto api = keyless_gate(fake, 30);
  Rig rig(api, {token("A", "MintA")});
  // 17 puts the limit between two turns: the first needs 29 of 30, the second 31.
  ASSERT_TRUE(api->try_take(17, 0));
  ASSERT_TRUE(rig.turn());  // 17 + 2 + 10 <= 30
  EXPECT_EQ(api->budget().size(), 19u);
  ASSERT_TRUE(rig.turn());  // 19 + 2 + 10 > 30
  EXPECT_EQ(api->budget().size(), 19u);
  EXPECT_EQ(fake.bought().size(), 1u);
  // The refused turn was counted as well.
  EXPECT_EQ(rig.poller().counter(), 2u);
}

TEST(JupiterPollerTurn, StatusChangesOnlyWithTheFirstFailureAndTheFirstQuote) {
  FakeJupiter fake;
  // One buy answer for each of the eight turns. Only the fifth and sixth lead to a sell quote,
  // which gets the default answer.
  fake.buys("MintA", {HttpReply::json(R"({"outAmount":"1"})").delayed(60s),  // outlasts the time-out
                      HttpReply(500), HttpReply(504), HttpReply(400), out_amount("500000000"),
                      out_amount("500000000"), out_amount("0"), HttpReply(502)});
  velmora_test::LogCapture log;
  auto timing = quick();
  // Long enough for the local answers and far below the 60 s delay, so only the first request
  // times out.
  timing.request_timeout = 1s;
  Rig rig(keyless_gate(fake), {token("A", "MintA")}, timing);

  std::vector<std::vector<MarketEvent>> per_turn;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(rig.turn());
    // Emptied after each turn, so every event can be tied to the answer that caused it.
    per_turn.push_back(rig.queued());
  }
  auto is_quote_of_a = [](const std::vector<MarketEvent>& events) {
    return !events.empty() && symbol_of(events.front()) == "A";
  };
  EXPECT_EQ(per_turn[0], std::vector<MarketEvent>{status(ConnState::Disconnected)});  // time-out
  EXPECT_TRUE(per_turn[1].empty());                                                  // 500
  EXPECT_TRUE(per_turn[2].empty());                                                  // 504
  EXPECT_TRUE(per_turn[3].empty());                                                  // 400
  ASSERT_EQ(per_turn[4].size(), 2u);  // the quote first, then the change
  EXPECT_TRUE(is_quote_of_a(per_turn[4]));
  EXPECT_EQ(per_turn[4][1], status(ConnState::Live));
  ASSERT_EQ(per_turn[5].size(), 1u);
  EXPECT_TRUE(is_quote_of_a(per_turn[5]));
  // An unusable amount leaves the status Live, which is why the 502 after it is again a change
  // worth sending.
  EXPECT_TRUE(per_turn[6].empty());  // no usable quote
  EXPECT_EQ(per_turn[7], std::vector<MarketEvent>{status(ConnState::Disconnected)});

  auto lines = poller_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Jupiter quote failed: request to " + fake.url(kUsdt, "MintA", 100000000) + " failed");
}

TEST(JupiterPollerTurn, RateLimitPausesGrowAndFallBackAfterAUsableQuote) {
  FakeJupiter fake;
  HttpReply limited(429, R"({"error":"Rate limit exceeded"})");
  fake.buys("MintA", {limited, limited, limited, limited, out_amount("500000000"), limited});
  velmora_test::LogCapture log;
  Rig rig(keyless_gate(fake), {token("A", "MintA")});  // pauses 15, 30, 60, 120 ms

  std::vector<channel::Duration> pauses;
  std::vector<std::vector<MarketEvent>> per_turn;
  for (int i = 0; i < 6; ++i) {
    // The poller does not exist before the first turn, so its starting backoff is taken from the
    // timing.
    pauses.push_back(i == 0 ? quick().pause_first : rig.poller().backoff());
    ASSERT_TRUE(rig.turn());
    per_turn.push_back(rig.queued());
  }
  // The pause each turn took is the backoff it started with; the usable fifth turn takes
  // none and resets it.
  EXPECT_EQ(pauses, (std::vector<channel::Duration>{15ms, 30ms, 60ms, 120ms, 120ms, 15ms}));
  // The fifth turn reset the backoff to 15 ms; the sixth paused for that long and doubled it.
  EXPECT_EQ(rig.poller().backoff(), 30ms);

  const std::string failed = "Jupiter quote failed: HTTP status 429 Too Many Requests for url (" +
                             fake.url(kUsdt, "MintA", 100000000) + ")";
  std::vector<std::string> want;
  // Each pause reads "0s" in the log, so these lines prove only their number and order; the pauses
  // vector checks the durations. The usable fifth turn logs nothing.
  for (auto pause : {15ms, 30ms, 60ms, 120ms}) {
    want.push_back(failed);
    want.push_back("Jupiter rate limit: pausing " + feed::pause_text(pause));
  }
  want.push_back(failed);
  want.push_back("Jupiter rate limit: pausing " + feed::pause_text(15ms));
  EXPECT_EQ(poller_lines(log), want);

  EXPECT_EQ(per_turn[0], std::vector<MarketEvent>{status(ConnState::Disconnected)});
  // Repeated rate limits while already Disconnected send no further status.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(per_turn[i].empty()) << i;
  ASSERT_EQ(per_turn[4].size(), 2u);
  EXPECT_EQ(per_turn[4][1], status(ConnState::Live));
  EXPECT_EQ(per_turn[5], std::vector<MarketEvent>{status(ConnState::Disconnected)});
}

TEST(JupiterPollerTurn, EndsWhenTheCoordinatorIsGone) {
  FakeJupiter fake;
  // A zero amount gives B's turn no quote and no status change, so it makes no send that could
  // fail.
  fake.buys("MintB", {out_amount("0")});
  Rig rig(keyless_gate(fake), {token("A", "MintA"), token("B", "MintB")});
  rig.drop_events();
  EXPECT_FALSE(rig.turn());  // the quote of A cannot be sent
  EXPECT_TRUE(rig.poller().coordinator_gone());
  // The return value tells of this turn's sends, not of the coordinator: it is true here although
  // coordinator_gone() was already set.
  EXPECT_TRUE(rig.turn());  // B's turn has nothing to send
}

TEST(JupiterPollerRun, ServesTheTokensInTurnAndFollowsTheLatestList) {
  FakeJupiter fake;
  // A queue without room: the task waits in each send until the event is taken, so the
  // list can be changed at a known point.
  Rig rig(keyless_gate(fake), {token("A", "MintA"), token("B", "MintB"), token("C", "MintC")}, quick(), 0);
  rig.start({.timing = quick()});

  auto first = rig.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(symbol_of(*first), "A");
  // The task is still held in its send of Live, so the new list is in place before the second turn
  // chooses a token.
  rig.set_tokens({token("X", "MintX"), token("Y", "MintY")});
  EXPECT_EQ(rig.next_event(), status(ConnState::Live));
  std::vector<std::string> next;
  for (int i = 0; i < 3; ++i) {
    auto e = rig.next_event();
    ASSERT_TRUE(e);
    next.push_back(symbol_of(*e));
  }
  // The counter went on: 1 % 2 picks Y.
  EXPECT_EQ(next, (std::vector<std::string>{"Y", "X", "Y"}));
  auto bought = fake.bought();
  // At least four, since the task goes on and may have asked for the next quote by now.
  ASSERT_GE(bought.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(bought.begin(), bought.begin() + 4),
            (std::vector<std::string>{"MintA", "MintY", "MintX", "MintY"}));

  rig.drop_events();
  auto outcome = rig.outcome();
  ASSERT_TRUE(outcome) << "the task did not end";
  EXPECT_TRUE(*outcome);
}

TEST(JupiterPollerRun, RecoversFromTimeOutAndRateLimitWithItsOwnDurations) {
  FakeJupiter fake;
  fake.buys("MintA", {HttpReply::json(R"({"outAmount":"1"})").delayed(60s), HttpReply(429),
                      out_amount("500000000")});
  velmora_test::LogCapture log;
  Rig rig(keyless_gate(fake), {token("A", "MintA")});
  // These durations reach the task through the options; the rig's own timing plays no part after
  // start().
  auto timing = quick();
  timing.request_timeout = 1s;
  rig.start({.timing = timing});

  EXPECT_EQ(rig.next_event(), status(ConnState::Disconnected));
  // The 429 comes while the status is already Disconnected, so it sends nothing and the next event
  // is the quote.
  auto quote = rig.next_event();
  ASSERT_TRUE(quote);
  EXPECT_EQ(symbol_of(*quote), "A");
  EXPECT_EQ(rig.next_event(), status(ConnState::Live));

  auto lines = poller_lines(log);
  ASSERT_GE(lines.size(), 3u);
  const std::string url = fake.url(kUsdt, "MintA", 100000000);
  EXPECT_EQ(lines[0], "Jupiter quote failed: request to " + url + " failed");
  EXPECT_EQ(lines[1], "Jupiter quote failed: HTTP status 429 Too Many Requests for url (" + url + ")");
  // The 15 ms pause, cut to whole seconds.
  EXPECT_EQ(lines[2], "Jupiter rate limit: pausing 0s");
}

TEST(JupiterPollerRun, EndsWhenTheCoordinatorIsGoneEvenWithNothingToSend) {
  FakeJupiter fake;
  // With an empty list no send is made that could fail, so the task has to notice the closed queue
  // by another way.
  Rig rig(keyless_gate(fake), {});
  rig.start({.timing = quick()});
  rig.drop_events();
  auto outcome = rig.outcome();
  ASSERT_TRUE(outcome) << "the task did not end";
  EXPECT_TRUE(*outcome);
  EXPECT_TRUE(fake.seen().empty());
}

TEST(JupiterPollerRun, StopsWithHttpClientWhenTheClientCannotBeMade) {
  FakeJupiter fake;
  velmora_test::LogCapture log;
  Rig rig(keyless_gate(fake), {token("A", "MintA")});
  // The certificate file does not exist, so making the HTTP client fails before the first turn.
  rig.start({.timing = quick(), .ca_file = "/nonexistent/velmora-ca.pem"});
  auto outcome = rig.outcome();
  ASSERT_TRUE(outcome) << "the task did not end";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "http client");
  auto lines = poller_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The log holds the full error text, of which message() is only the outermost part, "http
  // client".
  EXPECT_EQ(lines[0], outcome->error().full());
  EXPECT_TRUE(lines[0].starts_with("http client: ")) << lines[0];
  EXPECT_TRUE(fake.seen().empty());
  // Not even a Disconnected status is sent on this path.
  EXPECT_FALSE(rig.next_event(1s));
}
