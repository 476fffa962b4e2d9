// The feed task against a loopback WebSocket server: subscriptions, keepalive, read
// deadline, list changes, back-off, back-pressure and the end of the task.

#include "feeds/mod.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feeds/binance.hpp"
#include "feeds/bybit.hpp"
#include "feeds/gate.hpp"
#include "feeds/mexc.hpp"
#include "feeds/okx.hpp"
#include "platform/time.hpp"
#include "support/certs.hpp"
#include "support/log_capture.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_core;
using feeds::SymbolList;
using velmora_test::WsServer;

static_assert(feeds::Feed<feeds::Binance>);
static_assert(feeds::Feed<feeds::Bybit>);
static_assert(feeds::Feed<feeds::Mexc>);
static_assert(feeds::Feed<feeds::Gate>);
static_assert(feeds::Feed<feeds::Okx>);
static_assert(!feeds::HasPingMsg<feeds::Binance> && feeds::HasReset<feeds::Bybit>);
// Binance takes many markets per subscribe call, while the others get one frame per market; the
// expected frame counts below depend on this.
static_assert(feeds::HasSubscribeMsgs<feeds::Binance> && !feeds::HasSubscribeMsg<feeds::Binance>);

// Gives each entry its own shared string, duplicates included, so comparing pointers tells which
// entry a quote or map refers to.
SymbolList symbols(std::initializer_list<const char*> names) {
  SymbolList out;
  for (const char* n : names) out.push_back(std::make_shared<const std::string>(n));
  return out;
}

std::string binance_frame(std::string_view market, std::string_view bid, std::string_view ask) {
  return fmt::format(R"({{"u":1,"s":"{}","b":"{}","B":"1","a":"{}","A":"1"}})", market, bid, ask);
}

std::string okx_frame(std::string_view inst, std::string_view bid, std::string_view ask, std::int64_t ts) {
  // Doubled braces stand for single ones in fmt. The arguments are passed ask first, because
  // `asks` comes before `bids` in the text.
  return fmt::format(
      R"({{"arg":{{"channel":"bbo-tbt","instId":"{}"}},"data":[{{"asks":[["{}","1","0","1"]],"bids":[["{}","1","0","1"]],"ts":"{}"}}]}})",
      inst, ask, bid, ts);
}

// Durations short enough for tests; each test overrides what it looks at.
feeds::Timing quick() {
  // The one-hour values keep the keepalive, the read deadline and the back-off reset from firing
  // in a test that does not set them. Sleeps between attempts go 20, 40, 80, 80 ms.
  return {.backoff_start = 20ms,
          .backoff_max = 80ms,
          .backoff_reset_after = 1h,
          .keepalive = 1h,
          .read_deadline = 1h};
}

// One feed task on its own two-thread io_context, pointed at a loopback server.
template <feeds::Feed F>
class Task {
 public:
  // Builds both channels, hands the feed its ends and keeps the opposite ones: the list's sender
  // and the event queue's receiver. The completion handler captures `this`, so the object has to
  // stay in place until the destructor has joined the threads.
  Task(WsServer& server, SymbolList initial, feeds::Timing timing = quick(), std::size_t queue = 4096, bool tls = false) {
    auto [wtx, wrx] = channel::make_watch<SymbolList>(std::move(initial));
    auto [qtx, qrx] = channel::make_queue<MarketEvent>(queue);
    list_ = std::move(wtx);
    events_ = std::move(qrx);
    feeds::RunOptions options{.timing = timing, .url = server.url("/ws"), .connect = {}};
    if (tls) options.connect.ca_file = velmora_test::test_ca_file();
    // The handler ignores its exception pointer, so `ended_` becomes true whether the task
    // returned or threw.
    boost::asio::co_spawn(io_, feeds::run(F{}, std::move(wrx), std::move(qtx), std::move(options)),
                          [this](std::exception_ptr) { ended_ = true; });
    // Started after the spawn, because `io_.run()` returns at once when there is no work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads leave `io_.run()` only when no work is left, so the feed task has to end first.
  // Dropping the receiver and the list's sender tells it that nobody is at the other end; joining
  // before that could wait forever.
  ~Task() {
    events_ = {};
    list_ = {};
    for (auto& t : threads_) t.join();
  }

  void set(SymbolList list) { list_.send(std::move(list)); }
  channel::QueueReceiver<MarketEvent>& events() { return events_; }
  void drop_events() { events_ = {}; }
  [[nodiscard]] bool ended() const { return ended_; }

  // The next event, waiting up to `timeout`.
  std::optional<MarketEvent> next(std::chrono::milliseconds timeout = 10s) {
    // Polls from the test's thread, so a feed that stays silent gives nullopt after the time-out
    // instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = events_.try_receive()) return e;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // The event is taken off the queue before its kind is known. A quote where a status is due is
  // lost and gives nullopt, so tests have to ask for events in their exact order.
  std::optional<ConnState> next_status() {
    auto e = next();
    if (!e) return std::nullopt;
    auto* s = std::get_if<MarketEvent::Status>(&e->value);
    if (!s) return std::nullopt;
    EXPECT_EQ(s->venue, F::VENUE);
    return s->state;
  }
  std::optional<MarketEvent::Quote> next_quote() {
    auto e = next();
    if (!e) return std::nullopt;
    auto* q = std::get_if<MarketEvent::Quote>(&e->value);
    if (!q) return std::nullopt;
    return *q;
  }
  // Connecting, then Live once the subscribe frames are out.
  void expect_live() {
    // ASSERT leaves only this helper on failure, and the calling test goes on.
    ASSERT_EQ(next_status(), ConnState::Connecting);
    ASSERT_EQ(next_status(), ConnState::Live);
  }
  bool wait_ended(std::chrono::milliseconds timeout = 10s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return ended_;
  }

 private:
  boost::asio::io_context io_;
  channel::WatchSender<SymbolList> list_;
  channel::QueueReceiver<MarketEvent> events_;
  std::atomic<bool> ended_{false};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------
// Pure rules

TEST(FeedBackoff, DoublesUpToTheCapAndStartsOverAfterALongAttempt) {
  struct Case {
    const char* name;
    // Each entry is how long an attempt ran, and the entry of `sleeps` at the same place is the
    // wait that follows it.
    std::vector<feeds::Duration> lasted;
    std::vector<feeds::Duration> sleeps;
  };
  const auto quick_fail = 100ms;
  // An attempt has to last longer than 30 s to start over, and the reset applies to the sleep
  // right after it. With attempts of 0.1, 0.1, 0.1, 30.5 and 0.1 s the sleeps are 1, 2, 4, 1 and 2
  // s. At exactly 30 s the doubling goes on, from 4 to 8 s.
  const std::vector<Case> cases = {
      {"quick failures", std::vector<feeds::Duration>(8, quick_fail), {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"longer than 30s resets", {quick_fail, quick_fail, quick_fail, 30500ms, quick_fail}, {1s, 2s, 4s, 1s, 2s}},
      {"exactly 30s does not reset", {quick_fail, quick_fail, 30s, quick_fail}, {1s, 2s, 4s, 8s}},
      {"long first attempt", {45s, 45s, quick_fail}, {1s, 1s, 2s}},
  };
  for (const auto& c : cases) {
    feeds::Backoff b;
    std::vector<feeds::Duration> got;
    // `next_sleep` also moves the state on, so the calls have to be made in the order of the
    // attempts.
    for (auto d : c.lasted) got.push_back(b.next_sleep(d));
    EXPECT_EQ(got, c.sleeps) << c.name;
  }
}

TEST(FeedSubscribeNew, AddsOnlyUnsubscribedMarketsAndSharesTheSymbol) {
  feeds::Okx okx;
  feeds::MarketMap map;
  // The second BTC has its own string, but the market is already in the map by then: no second
  // frame is made, and the entry still points to the first.
  auto list = symbols({"BTC", "ETH", "BTC"});
  auto frames = feeds::subscribe_new(okx, map, list);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], okx.subscribe_msg("BTC-USDT"));
  EXPECT_EQ(frames[1], okx.subscribe_msg("ETH-USDT"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("BTC-USDT").get(), list[0].get());  // the list's own text, not a copy

  // ETH is known from the first call, so only SOL gives a frame. Calling again with the same list
  // gives none, as `subscribe_new` enters the markets in the map itself.
  auto more = symbols({"ETH", "SOL"});
  frames = feeds::subscribe_new(okx, map, more);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], okx.subscribe_msg("SOL-USDT"));
  EXPECT_TRUE(feeds::subscribe_new(okx, map, more).empty());

  // A batch codec puts all new markets in one frame and, with nothing new, makes no frame instead
  // of one with empty parameters.
  feeds::Binance binance;
  feeds::MarketMap bmap;
  frames = feeds::subscribe_new(binance, bmap, symbols({"BTC", "ETH"}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker","ethusdt@bookTicker"]})");
  EXPECT_TRUE(feeds::subscribe_new(binance, bmap, symbols({"BTC"})).empty());
}

// The result is the first time minus the second and is held at the ends of the 64-bit range. 1000
// - kMin is too large and becomes kMax. 1000 - kMax is exactly kMin + 1001 and still fits. -5 -
// kMax would be kMin - 4 and becomes kMin.
TEST(FeedQuote, LatencyIsSignedAndNeverOverflows) {
  EXPECT_EQ(feeds::latency_ms(1'000'050, 1'000'000), 50.0);
  EXPECT_EQ(feeds::latency_ms(1'000'000, 1'000'050), -50.0);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(feeds::latency_ms(1'000, kMin), static_cast<double>(kMax));
  EXPECT_EQ(feeds::latency_ms(1'000, kMax), static_cast<double>(kMin + 1'001));
  EXPECT_EQ(feeds::latency_ms(-5, kMax), static_cast<double>(kMin));

  auto sym = std::make_shared<const std::string>("BTC");
  // The quote takes its symbol from the shared pointer, not from the market text, and without an
  // exchange time there is no latency rather than 0.
  auto e = feeds::make_quote(Venue::Okx, sym, feeds::BookTop{"BTC-USDT", std::nullopt, 1.5, 2.5});
  auto& q = std::get<MarketEvent::Quote>(e.value);
  EXPECT_EQ(q.symbol.get(), sym.get());
  EXPECT_FALSE(q.quote.latency_ms);
  EXPECT_EQ(q.quote.bid, 1.5);
  EXPECT_EQ(q.quote.ask, 2.5);
  EXPECT_EQ(q.quote.venue, Venue::Okx);
}

TEST(FeedDeadline, ErrorTextUsesTheShortDuration) {
  EXPECT_EQ(feeds::no_data_error(15s).full(), "no data for 15s");
  EXPECT_EQ(feeds::no_data_error(1500ms).full(), "no data for 1.5s");
}

// ---------------------------------------------------------------------------------------
// Subscribing

template <feeds::Feed F>
std::vector<std::string> subscribe_frames_of(std::size_t expected) {
  // Runs a full connection for one codec. If the frames do not arrive in time the result is an
  // empty list, which fails the caller's comparison.
  WsServer server;
  Task<F> task(server, symbols({"BTC", "ETH"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  if (!peer || !peer->wait_for_texts(expected)) return {};
  return peer->texts();
}

TEST(FeedSubscribe, FramesPerExchange) {
  EXPECT_EQ(subscribe_frames_of<feeds::Binance>(1),
            std::vector<std::string>{
                R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker","ethusdt@bookTicker"]})"});
  const feeds::Okx okx;
  EXPECT_EQ(subscribe_frames_of<feeds::Okx>(2),
            (std::vector<std::string>{okx.subscribe_msg("BTC-USDT"), okx.subscribe_msg("ETH-USDT")}));
  const feeds::Bybit bybit;
  EXPECT_EQ(subscribe_frames_of<feeds::Bybit>(2),
            (std::vector<std::string>{bybit.subscribe_msg("BTCUSDT"), bybit.subscribe_msg("ETHUSDT")}));
  const feeds::Mexc mexc;
  EXPECT_EQ(subscribe_frames_of<feeds::Mexc>(2),
            (std::vector<std::string>{mexc.subscribe_msg("BTCUSDT"), mexc.subscribe_msg("ETHUSDT")}));
  // Gate's frames carry the time: compare their payloads.
  auto gate = subscribe_frames_of<feeds::Gate>(2);
  ASSERT_EQ(gate.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(gate[0])["payload"], nlohmann::json::array({"BTC_USDT"}));
  EXPECT_EQ(nlohmann::json::parse(gate[1])["payload"], nlohmann::json::array({"ETH_USDT"}));
  EXPECT_EQ(nlohmann::json::parse(gate[1])["event"], "subscribe");
}

// Events keep the order of the frames, so the first quote being BTC shows that the ETH frame and
// the subscription answer before it produced nothing.
TEST(FeedQuotes, OnlySubscribedMarketsBecomeQuotesWithTheSharedSymbol) {
  WsServer server;
  auto list = symbols({"BTC"});
  auto btc = list[0];
  Task<feeds::Binance> task(server, list);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  peer->send_text(binance_frame("ETHUSDT", "1", "2"));
  peer->send_text(R"({"result":null,"id":1})");
  peer->send_text(binance_frame("BTCUSDT", "100.5", "100.75"));
  auto q = task.next_quote();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->symbol.get(), btc.get());
  EXPECT_EQ(q->quote.bid, 100.5);
  EXPECT_EQ(q->quote.ask, 100.75);
  EXPECT_EQ(q->quote.venue, Venue::Binance);
  EXPECT_FALSE(q->quote.latency_ms);  // Binance's frames carry no time
}

// Frames that the codec cannot read are counted per venue; the first of each connection is
// logged at DEBUG with the reader's message and position. Answers and pongs are no such frames.
TEST(FeedQuotes, UnreadableFramesAreCountedAndTheFirstIsLogged) {
  velmora_core::log::init(*velmora_core::log::Filter::parse("info,velmora_core::feeds=debug"), false);
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Okx> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  // The count is kept per venue outside the task, so the test compares with the value before its
  // own frames.
  const auto before = feeds::unreadable_frames(Venue::Okx);
  peer->send_text("pong");
  peer->send_text(R"({"event":"subscribe","arg":{"channel":"bbo-tbt","instId":"BTC-USDT"}})");
  // Two frames count: this one, whose JSON breaks off, and the next, whose bid `x1` is not a
  // number. The `pong` and the subscription answer before them must not.
  peer->send_text(R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT"},"data":[{"bids":[["1"]],"asks":)");
  peer->send_text(okx_frame("BTC-USDT", "x1", "2", 1));
  peer->send_text(okx_frame("BTC-USDT", "1", "2", 1));
  // Waiting for the quote of the last, good frame makes sure the earlier ones have been handled
  // before the count is read.
  ASSERT_TRUE(task.next_quote());
  EXPECT_EQ(feeds::unreadable_frames(Venue::Okx) - before, 2u);
  const auto lines = log.lines();
  std::size_t debug_lines = 0;
  for (const auto& l : lines)
    if (l.find("DEBUG velmora_core::feeds: OKX sent a text frame its reader cannot read") != std::string::npos) {
      ++debug_lines;
      EXPECT_NE(l.find(" at line 1 column "), std::string::npos) << l;
    }
  EXPECT_EQ(debug_lines, 1u);
  // Puts the usual log filter back for the tests that run after this one in the same process.
  velmora_core::log::init_from_env();
}

TEST(FeedQuotes, AnExchangeClockAheadGivesANegativeLatency) {
  WsServer server;
  Task<feeds::Okx> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  // The frame is stamped 50 s ahead, so the latency starts near -50,000 ms and rises with the
  // delay until receipt. Hence the lower bound of -50,001 and the upper bound of 0.
  peer->send_text(okx_frame("BTC-USDT", "10", "11", static_cast<std::int64_t>(unix_ms()) + 50'000));
  auto q = task.next_quote();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->quote.latency_ms);
  EXPECT_LT(*q->quote.latency_ms, 0.0);
  EXPECT_GT(*q->quote.latency_ms, -50'001.0);
}

TEST(FeedQuotes, WorksOverTlsWithTheTestAuthority) {
  WsServer server({.tls = true});
  Task<feeds::Okx> task(server, symbols({"BTC"}), quick(), 4096, /*tls=*/true);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_texts(1));
  EXPECT_EQ(peer->texts()[0], feeds::Okx{}.subscribe_msg("BTC-USDT"));
  peer->send_text(okx_frame("BTC-USDT", "10", "11", 1));
  auto q = task.next_quote();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->quote.bid, 10.0);
  EXPECT_GT(*q->quote.latency_ms, 0.0);
}

// ---------------------------------------------------------------------------------------
// List changes

TEST(FeedListChange, RemovalSendsNothingAndReAddingSubscribesAgain) {
  WsServer server;
  Task<feeds::Okx> task(server, symbols({"BTC", "ETH"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer && peer->wait_for_texts(2));

  // ETH leaves; SOL's subscribe frame shows the change was handled.
  task.set(symbols({"BTC", "SOL"}));
  ASSERT_TRUE(peer->wait_for_texts(3));
  EXPECT_EQ(peer->texts()[2], feeds::Okx{}.subscribe_msg("SOL-USDT"));
  // The exchange was never told to stop, so ETH frames can still come in. The feed drops them
  // itself: the next quote is BTC although ETH was sent first.
  peer->send_text(okx_frame("ETH-USDT", "1", "2", 1));
  peer->send_text(okx_frame("BTC-USDT", "3", "4", 1));
  auto q = task.next_quote();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->symbol, "BTC");

  // Removal made the feed forget ETH, so adding it back sends its subscribe frame once more on the
  // same connection. BTC and SOL are not sent again.
  task.set(symbols({"BTC", "SOL", "ETH"}));
  ASSERT_TRUE(peer->wait_for_texts(4));
  auto texts = peer->texts();
  EXPECT_EQ(texts[3], feeds::Okx{}.subscribe_msg("ETH-USDT"));
  for (const auto& t : texts) EXPECT_EQ(t.find("unsubscribe"), std::string::npos) << t;
  peer->send_text(okx_frame("ETH-USDT", "5", "6", 1));
  q = task.next_quote();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->symbol, "ETH");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(FeedListChange, TwoBasesInOneChangeGiveOneBinanceFrame) {
  WsServer server;
  Task<feeds::Binance> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer && peer->wait_for_texts(1));
  task.set(symbols({"BTC", "ETH", "SOL"}));
  ASSERT_TRUE(peer->wait_for_texts(2));
  EXPECT_EQ(peer->texts()[1], R"({"id":1,"method":"SUBSCRIBE","params":["ethusdt@bookTicker","solusdt@bookTicker"]})");
}

TEST(FeedListChange, AnEmptyListKeepsTheConnectionAndAfterItsEndTheTaskWaits) {
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Okx> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer && peer->wait_for_texts(1));
  task.set({});
  // The connection stays open and keeps answering.
  peer->send_ping("p");
  ASSERT_TRUE(peer->wait_for_pongs(1));
  EXPECT_FALSE(peer->wait_closed(300ms));
  peer->send_close(1000);
  EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  // Waiting for symbols: no new attempt while the list is empty.
  EXPECT_FALSE(server.wait_for_connections(2, 300ms));
  EXPECT_FALSE(task.events().try_receive());
  task.set(symbols({"ETH"}));
  task.expect_live();
  auto second = server.wait_peer(1);
  ASSERT_TRUE(second && second->wait_for_texts(1));
  // The new connection subscribes the list as it is now, so BTC from the first one does not come
  // back.
  EXPECT_EQ(second->texts(), std::vector<std::string>{feeds::Okx{}.subscribe_msg("ETH-USDT")});
}

TEST(FeedListChange, AnEmptyListAtStartOpensNothingUntilSymbolsCome) {
  WsServer server;
  Task<feeds::Gate> task(server, {});
  // Waits for a fixed time, as there is no event to wait for: with an empty list even the
  // `Connecting` status is held back.
  EXPECT_FALSE(server.wait_for_connections(1, 300ms));
  EXPECT_FALSE(task.events().try_receive());
  task.set(symbols({"BTC"}));
  task.expect_live();
  EXPECT_EQ(server.connection_count(), 1u);
}

// ---------------------------------------------------------------------------------------
// Keepalive and read deadline

TEST(FeedKeepalive, PingsFollowTheSubscribeFramesAndRestartTheDeadline) {
  velmora_test::LogCapture log;
  WsServer server;
  auto timing = quick();
  // The test sends nothing from the server, so only the feed's own pings can keep the deadline
  // from firing. The 40 pings after the subscribe frame take about 40 * 20 = 800 ms, beyond the
  // deadline of 500 ms.
  timing.keepalive = 20ms;
  timing.read_deadline = 500ms;  // would end the connection long before the 40th ping
  Task<feeds::Okx> task(server, symbols({"BTC"}), timing);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_texts(41, 20s));
  auto texts = peer->texts();
  EXPECT_EQ(texts[0], feeds::Okx{}.subscribe_msg("BTC-USDT"));
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], "ping");
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_FALSE(log.contains("feed error"));
}

TEST(FeedKeepalive, GateKeepaliveCarriesTheTime) {
  WsServer server;
  auto timing = quick();
  timing.keepalive = 20ms;
  Task<feeds::Gate> task(server, symbols({"BTC"}), timing);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer && peer->wait_for_texts(2));
  // Index 0 is the subscribe frame, so the ping is the second text. The lower bound on its time
  // rules out zero or an unset clock.
  auto ping = nlohmann::json::parse(peer->texts()[1]);
  EXPECT_EQ(ping["channel"], "spot.ping");
  EXPECT_GT(ping["time"].get<std::int64_t>(), 1'600'000'000);
}

TEST(FeedDeadline, ServerPingsCountAsFramesThenSilenceEndsTheConnection) {
  velmora_test::LogCapture log;
  WsServer server;
  auto timing = quick();
  // Ten times the gap between pings leaves room for slow scheduling. The 30 pings take 30 * 40 ms
  // = 1.2 s, three deadlines long.
  timing.read_deadline = 400ms;
  Task<feeds::Binance> task(server, symbols({"BTC"}), timing);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  // Pings every 40 ms for well over the deadline keep the connection up (Binance sends
  // no keepalive of its own).
  for (int i = 0; i < 30; ++i) {
    peer->send_ping(std::to_string(i));
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(peer->wait_for_pongs(30));
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_FALSE(log.contains("feed error"));
  // Then silence.
  EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Binance feed error: no data for 400ms"));
}

TEST(FeedDeadline, SilentExchangesEndWithNoData) {
  velmora_test::LogCapture log;
  WsServer server;
  auto timing = quick();
  // The keepalive stays at an hour, because a ping sent by the feed would restart this deadline.
  timing.read_deadline = 150ms;
  {
    // Each task gets its own block, so the first has ended and joined before the second connects
    // to the same server.
    Task<feeds::Bybit> task(server, symbols({"BTC"}), timing);
    task.expect_live();
    EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  }
  {
    Task<feeds::Okx> task(server, symbols({"BTC"}), timing);
    task.expect_live();
    EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  }
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Bybit feed error: no data for 150ms"));
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: OKX feed error: no data for 150ms"));
}

// ---------------------------------------------------------------------------------------
// Ends of a connection, back-off

TEST(FeedEnd, CloseFrameEndsAtOnceAndTheNextConnectionSubscribesAgain) {
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Gate> task(server, symbols({"BTC", "ETH"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer && peer->wait_for_texts(2));
  // A Close frame counts as an ordinary end: the log says that the exchange closed the connection,
  // and after the back-off a new one is opened.
  peer->send_close(1001, "going away");
  EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Gate closed the connection"));
  task.expect_live();
  auto second = server.wait_peer(1);
  ASSERT_TRUE(second && second->wait_for_texts(2));
  EXPECT_EQ(nlohmann::json::parse(second->texts()[1])["payload"], nlohmann::json::array({"ETH_USDT"}));
}

TEST(FeedEnd, RefusedConnectionsAreRetriedWithStatusesAndErrors) {
  velmora_test::LogCapture log;
  WsServer server;
  server.set_mode(WsServer::Mode::Reject);
  auto timing = quick();
  timing.backoff_start = 5ms;
  // Set high so the cap cannot hide growing delays. If they doubled, the twelfth would be 5 ms *
  // 2^11 = 10.24 s, past the ten seconds that `next` waits.
  timing.backoff_max = 1h;
  timing.backoff_reset_after = 0ms;  // every attempt outlasts it: the delay stays at 5 ms
  Task<feeds::Okx> task(server, symbols({"BTC"}), timing);
  // Without the reset, the 20th attempt would wait 5 ms * 2^19, far past the time-out.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(task.next_status(), ConnState::Connecting) << i;
    ASSERT_EQ(task.next_status(), ConnState::Disconnected) << i;
  }
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: OKX feed error: connect "));
  server.set_mode(WsServer::Mode::Accept);
  // Attempts already begun may still be refused; one then gets through.
  bool live = false;
  for (int i = 0; i < 100 && !live; ++i) {
    auto s = task.next_status();
    ASSERT_TRUE(s);
    live = s == ConnState::Live;
  }
  EXPECT_TRUE(live);
}

// The end of the TCP stream without a Close frame is an ended stream, not an error.
TEST(FeedEnd, AStreamEndedWithoutCloseFrameIsANormalEndAndRetried) {
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Bybit> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  // Once the server read what the client sent, its close is a plain end (no reset).
  ASSERT_TRUE(peer->wait_for_texts(1));
  peer->drop();
  EXPECT_EQ(task.next_status(), ConnState::Disconnected);
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Bybit closed the connection"));
  // An error would be logged as `feed error`; a stream that merely ends uses the same line as a
  // Close frame.
  EXPECT_FALSE(log.contains("feed error"));
  task.expect_live();
}

TEST(FeedEnd, AClosedEventQueueEndsTheTaskWithoutDisconnected) {
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Binance> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  task.events().close();  // what was sent stays receivable, nothing more gets in
  // This quote is what makes the feed notice the closed queue, since sending it fails.
  peer->send_text(binance_frame("BTCUSDT", "1", "2"));
  ASSERT_TRUE(task.wait_ended());
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Binance feed error: channel closed"));
  // The queue was empty when it was closed, so a `Disconnected` here would mean that something
  // still got in.
  EXPECT_FALSE(task.events().try_receive());
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(FeedEnd, TheTaskEndsAfterAConnectionWhenTheCoordinatorIsGone) {
  velmora_test::LogCapture log;
  WsServer server;
  Task<feeds::Gate> task(server, symbols({"BTC"}));
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  // No quote is in flight to fail on the missing receiver. The Close frame ends the connection,
  // and the task then stops instead of connecting again.
  task.drop_events();
  peer->send_close(1000);
  ASSERT_TRUE(task.wait_ended());
  EXPECT_TRUE(log.contains("WARN velmora_core::feeds: Gate closed the connection"));
  EXPECT_EQ(server.connection_count(), 1u);
}

// ---------------------------------------------------------------------------------------
// Back-pressure

TEST(FeedBackPressure, AFullQueueStopsTheLoopWithoutLossOrDeadline) {
  velmora_test::LogCapture log;
  WsServer server;
  auto timing = quick();
  timing.read_deadline = 200ms;
  // `expect_live` takes the two statuses out, so the four places are free for quotes.
  Task<feeds::Binance> task(server, symbols({"BTC"}), timing, /*queue=*/4);
  task.expect_live();
  auto peer = server.wait_peer(0);
  ASSERT_TRUE(peer);
  constexpr int kFrames = 500;
  // The bid doubles as a sequence number, which lets the draining loop spot a lost or reordered
  // quote.
  for (int i = 0; i < kFrames; ++i) peer->send_text(binance_frame("BTCUSDT", std::to_string(i), "1000"));

  // The queue fills and the loop waits for room.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Four quotes are queued and the feed is held in the send of the fifth, so it reads no further
  // frames.
  while ((task.events().size() < 4 || task.events().blocked_senders() < 1) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(task.events().size(), 4u);
  ASSERT_EQ(task.events().blocked_senders(), 1u);
  // Blocked for several deadlines: none fires.
  std::this_thread::sleep_for(800ms);
  // 800 ms is four times the deadline. The deadline covers waiting for a frame and not waiting for
  // room in the queue, so a slow consumer does not cost the connection.
  EXPECT_EQ(task.events().size(), 4u);
  EXPECT_FALSE(log.contains("feed error"));

  // Draining lets it go on, in order and without loss.
  for (int i = 0; i < kFrames; ++i) {
    auto q = task.next_quote();
    ASSERT_TRUE(q) << i;
    ASSERT_EQ(q->quote.bid, static_cast<double>(i));
  }
}

}  // namespace
