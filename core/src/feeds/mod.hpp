#pragma once
// The exchange feed task: the `Feed` interface that each codec fills in, and `run`, the
// reconnect loop around one WebSocket connection at a time, written once and instantiated
// per codec at compile time.
//
// One connection: connect, subscribe to the markets of the watched bases, announce Live,
// then wait for the first of the next frame (with a read deadline), the keepalive tick and
// a change of the symbol list, handle it and wait again. The frames come from a reader
// coroutine through a hand-over queue, so a wait never cancels a pending ws read, and a
// loop that waits for room on the event queue takes nothing from the reader, which then
// stops reading once the ws client's small read-ahead is full. While it waits, at most 67
// frames have been read past the event queue: 64 in the ws client's read-ahead, one held
// by the reader, one in the hand-over slot and the one the loop is sending.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "feeds/price.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/ws.hpp"

namespace velmora_core::feeds {

using channel::Duration;
using Symbol = std::shared_ptr<const std::string>;
// The watched base symbols in watchlist order, as shared texts.
using SymbolList = std::vector<Symbol>;
using SymbolsReceiver = channel::WatchReceiver<SymbolList>;
using EventSender = channel::QueueSender<MarketEvent>;

// ---------------------------------------------------------------------------------------
// The interface of a codec

template <typename F>
concept HasSubscribeMsg = requires(F& f, std::string_view market) {
  { f.subscribe_msg(market) } -> std::convertible_to<std::string>;
};
template <typename F>
concept HasSubscribeMsgs = requires(F& f, std::span<const std::string> markets) {
  { f.subscribe_msgs(markets) } -> std::convertible_to<std::vector<std::string>>;
};
template <typename F>
concept HasParse = requires(F& f, std::string_view text) {
  { f.parse(text) } -> std::convertible_to<std::optional<BookTop>>;
};
template <typename F>
concept HasParseBinaryText = requires(F& f, std::string_view bytes) {
  { f.parse_binary(bytes) } -> std::convertible_to<std::optional<BookTop>>;
};
template <typename F>
concept HasParseBinarySpan = requires(F& f, std::span<const std::uint8_t> bytes) {
  { f.parse_binary(bytes) } -> std::convertible_to<std::optional<BookTop>>;
};
template <typename F>
concept HasParseBinary = HasParseBinaryText<F> || HasParseBinarySpan<F>;
template <typename F>
concept HasPingMsg = requires(F& f) {
  { f.ping_msg() } -> std::convertible_to<std::optional<std::string>>;
};
template <typename F>
concept HasReset = requires(F& f) { f.reset(); };

// A codec: its venue, its stream's address, the market name of a base, a reader of text
// or binary frames, and subscribe frames (one per market, or its own frames for a list).
// Keepalive text and reset after a connection are optional.
template <typename F>
concept Feed = std::movable<F> && requires(const F& f, std::string_view base) {
  { F::VENUE } -> std::convertible_to<Venue>;
  { F::url() } -> std::convertible_to<std::string>;
  { f.market(base) } -> std::convertible_to<std::string>;
} && (HasParse<F> || HasParseBinary<F>) && (HasSubscribeMsg<F> || HasSubscribeMsgs<F>);

// ---------------------------------------------------------------------------------------
// Timing and options

// The fixed durations of a feed task; tests shorten them.
struct Timing {
  Duration backoff_start = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(30);
  // An attempt lasting strictly longer than this starts the back-off over.
  Duration backoff_reset_after = std::chrono::seconds(30);
  // The first keepalive goes out one period after the connection went live.
  Duration keepalive = std::chrono::seconds(20);
  // Longest wait for the next frame; every wait starts it anew.
  Duration read_deadline = std::chrono::seconds(15);
};

struct RunOptions {
  Timing timing;
  // Instead of the codec's url() (tests point at a loopback server).
  std::optional<std::string> url;
  // TLS trust (ca_file) and the client's own limits.
  ws::ConnectOptions connect;
};

// The reconnect delay: 1, 2, 4, 8, 16, 30, 30, ... s, back to the start after an attempt
// that lasted longer than the reset threshold.
class Backoff {
 public:
  explicit Backoff(const Timing& timing = {}) : timing_(timing), delay_(timing.backoff_start) {}

  // The sleep after an attempt that lasted `lasted`; the delay then grows for the next one.
  Duration next_sleep(Duration lasted);
  [[nodiscard]] Duration delay() const { return delay_; }

 private:
  Timing timing_;
  Duration delay_;
};

// ---------------------------------------------------------------------------------------
// The pieces of one connection

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// The exchange's market name to the watched base symbol (the list's own shared text).
using MarketMap = std::unordered_map<std::string, Symbol, StringHash, std::equal_to<>>;

// Adds the markets of the bases not yet in `map` (in list order, each once) and gives the
// frames that subscribe to them; none when nothing is new.
template <Feed F>
std::vector<std::string> subscribe_new(F& feed, MarketMap& map, const SymbolList& bases) {
  std::vector<std::string> fresh;
  for (const auto& base : bases) {
    if (!base) continue;
    std::string market = feed.market(*base);
    if (map.contains(market)) continue;
    map.emplace(market, base);
    fresh.push_back(std::move(market));
  }
  if (fresh.empty()) return {};
  if constexpr (HasSubscribeMsgs<F>) {
    return feed.subscribe_msgs(std::span<const std::string>(fresh));
  } else {
    std::vector<std::string> frames;
    frames.reserve(fresh.size());
    for (const auto& m : fresh) frames.push_back(feed.subscribe_msg(m));
    return frames;
  }
}

// "no data for 15s".
Error no_data_error(Duration deadline);

// Wall-clock ms now minus the exchange's `ts`, in 64-bit signed arithmetic (saturating,
// so a hostile ts cannot overflow), then as f64. Negative when the exchange runs ahead.
double latency_ms(std::int64_t now_ms, std::int64_t ts);

// The quote event of a matched top: received now, latency from its ts when it has one.
MarketEvent make_quote(Venue venue, const Symbol& symbol, const BookTop& top);

namespace detail {

// One open connection and its reader coroutine, which hands each message over one at a
// time: it reads the next only once the loop took the previous one.
class Link {
 public:
  static boost::asio::awaitable<Result<std::unique_ptr<Link>>> open(std::string url, ws::ConnectOptions options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The messages, ending with the read error (the queue closes after it).
  channel::QueueReceiver<Result<ws::Message>>& messages() { return messages_; }
  boost::asio::awaitable<Result<void>> write(std::string text);
  boost::asio::awaitable<Result<void>> write_all(std::vector<std::string> frames);
  // Aborts the connection and waits until the reader coroutine has ended.
  boost::asio::awaitable<void> stop();

  Link(std::shared_ptr<ws::Connection> conn, channel::QueueReceiver<Result<ws::Message>> messages,
       channel::QueueReceiver<bool> reader_done);

 private:
  std::shared_ptr<ws::Connection> conn_;
  channel::QueueReceiver<Result<ws::Message>> messages_;
  channel::QueueReceiver<bool> reader_done_;  // closes when the reader's sender goes
};

void log_end(Venue venue, const Result<void>& outcome);

// A select branch that is ready from a given instant on, like channel::Timer, but backed
// by one long-lived Asio timer: moving the instant later costs no system call, where a
// Timer branch makes select arm a fresh timer (timerfd_settime) at every wait, that is
// for nearly every frame of a busy stream.
class Alarm {
 public:
  explicit Alarm(const boost::asio::any_io_executor& ex);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void set(channel::TimePoint at);

  [[nodiscard]] bool select_ready(channel::TimePoint now) const;
  bool select_arm(const std::shared_ptr<channel::detail::Waker>& w);
  void select_disarm(const std::shared_ptr<channel::detail::Waker>& w);
  [[nodiscard]] std::optional<channel::TimePoint> select_deadline() const { return std::nullopt; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

template <typename F>
std::optional<BookTop> parse_message(F& feed, const ws::Message& m) {
  if (m.kind == ws::Message::Kind::Text) {
    if constexpr (HasParse<F>) return feed.parse(std::string_view(m.data));
  } else if (m.kind == ws::Message::Kind::Binary) {
    if constexpr (HasParseBinaryText<F>) {
      return feed.parse_binary(std::string_view(m.data));
    } else if constexpr (HasParseBinarySpan<F>) {
      return feed.parse_binary(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
    }
  }
  return std::nullopt;
}

// The waits of a live connection, until it ends.
template <Feed F>
boost::asio::awaitable<Result<void>> live(F& feed, SymbolsReceiver& symbols, EventSender& events, const Timing& timing,
                                          Link& link, MarketMap& map) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<channel::Interval> keepalive;
  std::optional<Alarm> keepalive_due;
  if constexpr (HasPingMsg<F>) {
    if (feed.ping_msg()) {
      keepalive.emplace(timing.keepalive, channel::MissedTick::Burst, channel::Clock::now() + timing.keepalive);
      keepalive_due.emplace(ex);
    }
  }
  Alarm deadline(ex);
  auto& messages = link.messages();
  for (;;) {
    deadline.set(channel::Clock::now() + timing.read_deadline);
    if (keepalive) keepalive_due->set(keepalive->deadline());
    const std::size_t picked = co_await channel::select(messages, keepalive_due, deadline, symbols);
    switch (picked) {
      case 0: {
        auto next = messages.try_receive();
        if (!next) co_return fail("read: the reader ended");
        if (!*next) co_return std::unexpected(std::move(next->error()));
        const ws::Message& m = **next;
        if (m.kind == ws::Message::Kind::Close) co_return Result<void>{};
        auto top = parse_message(feed, m);
        if (!top) break;
        auto it = map.find(top->market);
        if (it == map.end()) break;
        MarketEvent quote = make_quote(F::VENUE, it->second, *top);
        auto sent = co_await events.send(std::move(quote));
        if (!sent) co_return std::unexpected(sent.error().as_error());
        break;
      }
      case 1: {
        keepalive->take();
        if constexpr (HasPingMsg<F>) {
          if (auto text = feed.ping_msg()) {
            auto w = co_await link.write(std::move(*text));
            if (!w) co_return w;
          }
        }
        break;
      }
      case 2:
        co_return std::unexpected(no_data_error(timing.read_deadline));
      default: {
        if (symbols.is_closed()) co_return Result<void>{};
        SymbolList bases = symbols.get_and_update();
        std::unordered_set<std::string, StringHash, std::equal_to<>> wanted;
        for (const auto& b : bases)
          if (b) wanted.insert(feed.market(*b));
        std::erase_if(map, [&](const auto& entry) { return !wanted.contains(entry.first); });
        auto frames = subscribe_new(feed, map, bases);
        auto w = co_await link.write_all(std::move(frames));
        if (!w) co_return w;
        break;
      }
    }
  }
}

template <Feed F>
boost::asio::awaitable<Result<void>> connected(F& feed, SymbolsReceiver& symbols, EventSender& events,
                                               const Timing& timing, Link& link) {
  MarketMap map;
  SymbolList bases = symbols.get_and_update();
  auto frames = subscribe_new(feed, map, bases);
  auto w = co_await link.write_all(std::move(frames));
  if (!w) co_return w;
  MarketEvent live_status = MarketEvent::status(F::VENUE, ConnState::Live);
  auto sent = co_await events.send(std::move(live_status));
  if (!sent) co_return std::unexpected(sent.error().as_error());
  co_return co_await live(feed, symbols, events, timing, link, map);
}

}  // namespace detail

// One connection, from connect to its end: success when the exchange closed it or the
// symbol list's sender is gone, an error otherwise. The reader has ended when it returns.
template <Feed F>
boost::asio::awaitable<Result<void>> session(F& feed, SymbolsReceiver& symbols, EventSender& events,
                                             const RunOptions& options) {
  // Locals, not temporaries, inside co_await: g++ 12 destroys a conditional's temporary twice.
  std::string url = options.url ? *options.url : std::string(F::url());
  auto link = co_await detail::Link::open(std::move(url), options.connect);
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto outcome = co_await detail::connected(feed, symbols, events, options.timing, **link);
  co_await (*link)->stop();
  co_return outcome;
}

// The feed task: connects while the symbol list is non-empty, reconnects with back-off,
// and ends when the event queue is closed after a connection, or when the list's sender is
// gone while it waits for a list.
template <Feed F>
boost::asio::awaitable<void> run(F feed, SymbolsReceiver symbols, EventSender events, RunOptions options = {}) {
  Backoff backoff(options.timing);
  for (;;) {
    // Waiting for symbols.
    for (;;) {
      // A list whose sender is gone can never change again: stop rather than reconnect.
      if (symbols.is_closed()) co_return;
      if (!symbols.get_and_update().empty()) break;
      const bool changed = co_await symbols.changed();
      if (!changed) co_return;
    }
    MarketEvent connecting = MarketEvent::status(F::VENUE, ConnState::Connecting);
    (void)co_await events.send(std::move(connecting));
    const auto started = channel::Clock::now();
    auto outcome = co_await session(feed, symbols, events, options);
    detail::log_end(F::VENUE, outcome);
    if (events.is_closed()) co_return;
    MarketEvent disconnected = MarketEvent::status(F::VENUE, ConnState::Disconnected);
    (void)co_await events.send(std::move(disconnected));
    if constexpr (HasReset<F>) feed.reset();
    co_await channel::sleep(backoff.next_sleep(channel::Clock::now() - started));
  }
}

}  // namespace velmora_core::feeds
