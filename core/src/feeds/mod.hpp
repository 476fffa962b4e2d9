#pragma once
// The exchange feed task: the `Feed` interface that each codec fills in, and `run`, the
// reconnect loop around one WebSocket connection at a time, written once and instantiated
// per codec at compile time.
//
// One connection: connect, subscribe to the markets of the watched bases, announce Live,
// then wait for the first of the next frame (with a read deadline), the keepalive tick and
// a change of the symbol list, handle it and wait again. The loop waits on the ws
// connection itself, which keeps one read pending (so a wait never cancels a read) and
// reads at most 64 messages ahead: a loop that waits for room on the event queue takes
// nothing, and the connection then stops reading.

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
// A reader that can say why a frame gave nothing: it sets the error (with the reader's
// position) for a frame it cannot read, and leaves it alone for one that is no top.
template <typename F>
concept HasParseWhy = requires(F& f, std::string_view text, std::optional<Error>* why) {
  { f.parse(text, why) } -> std::convertible_to<std::optional<BookTop>>;
};
template <typename F>
concept HasParseBinaryWhy = requires(F& f, std::span<const std::uint8_t> bytes, std::optional<Error>* why) {
  { f.parse_binary(bytes, why) } -> std::convertible_to<std::optional<BookTop>>;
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

// Frames of this venue that its codec could not read, since the process started.
std::uint64_t unreadable_frames(Venue venue);

namespace detail {

// Counts an unreadable frame; the first of each connection is logged at DEBUG.
void note_unreadable(Venue venue, ws::Message::Kind kind, const Error& why, bool first_of_connection);

boost::asio::awaitable<Result<void>> write_all(ws::Connection& conn, std::vector<std::string> frames);

void log_end(Venue venue, const Result<void>& outcome);

// The top of one frame; `why` gets the reader's error when the codec can tell it.
template <typename F>
std::optional<BookTop> parse_message(F& feed, const ws::Message& m, std::optional<Error>* why = nullptr) {
  if (m.kind == ws::Message::Kind::Text) {
    if constexpr (HasParseWhy<F>) return feed.parse(std::string_view(m.data), why);
    else if constexpr (HasParse<F>) return feed.parse(std::string_view(m.data));
  } else if (m.kind == ws::Message::Kind::Binary) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size());
    if constexpr (HasParseBinaryWhy<F>) {
      return feed.parse_binary(bytes, why);
    } else if constexpr (HasParseBinaryText<F>) {
      return feed.parse_binary(std::string_view(m.data));
    } else if constexpr (HasParseBinarySpan<F>) {
      return feed.parse_binary(bytes);
    }
  }
  return std::nullopt;
}

// The quote of one frame, when it is a top of a subscribed market.
template <Feed F>
std::optional<MarketEvent> on_frame(F& feed, const ws::Message& m, const MarketMap& map, bool& unreadable_logged) {
  std::optional<Error> why;
  auto top = parse_message(feed, m, &why);
  if (!top) {
    if (why) {
      note_unreadable(F::VENUE, m.kind, *why, !unreadable_logged);
      unreadable_logged = true;
    }
    return std::nullopt;
  }
  auto it = map.find(top->market);
  if (it == map.end()) return std::nullopt;
  return make_quote(F::VENUE, it->second, *top);
}

// The waits of a live connection, until it ends.
template <Feed F>
boost::asio::awaitable<Result<void>> live(F& feed, SymbolsReceiver& symbols, EventSender& events, const Timing& timing,
                                          ws::Connection& conn, MarketMap& map) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<channel::Interval> keepalive;
  std::optional<channel::Alarm> keepalive_due;
  if constexpr (HasPingMsg<F>) {
    if (feed.ping_msg()) {
      keepalive.emplace(timing.keepalive, channel::MissedTick::Burst, channel::Clock::now() + timing.keepalive);
      keepalive_due.emplace(ex);
    }
  }
  channel::Alarm deadline(ex);
  bool unreadable_logged = false;
  for (;;) {
    deadline.set(channel::Clock::now() + timing.read_deadline);
    if (keepalive) keepalive_due->set(keepalive->deadline());
    std::size_t picked = co_await channel::select(conn, keepalive_due, deadline, symbols);
    // A connection that has data is never closed for silence: the frame wins.
    if (picked == 2 && conn.select_ready(channel::Clock::now())) picked = 0;
    switch (picked) {
      case 0: {
        auto next = conn.try_read();
        if (!next) break;
        if (!*next) {
          // The end of the stream without a Close frame ends the connection normally.
          if (conn.stream_ended()) co_return Result<void>{};
          co_return std::unexpected(std::move(next->error()));
        }
        if ((*next)->kind == ws::Message::Kind::Close) co_return Result<void>{};
        auto quote = on_frame(feed, **next, map, unreadable_logged);
        if (!quote) break;
        auto sent = co_await events.send(std::move(*quote));
        if (!sent) co_return std::unexpected(sent.error().as_error());
        break;
      }
      case 1: {
        keepalive->take();
        if constexpr (HasPingMsg<F>) {
          if (auto text = feed.ping_msg()) {
            auto w = co_await conn.send_text(std::move(*text));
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
        auto w = co_await write_all(conn, std::move(frames));
        if (!w) co_return w;
        break;
      }
    }
  }
}

template <Feed F>
boost::asio::awaitable<Result<void>> connected(F& feed, SymbolsReceiver& symbols, EventSender& events,
                                               const Timing& timing, ws::Connection& conn) {
  MarketMap map;
  SymbolList bases = symbols.get_and_update();
  auto frames = subscribe_new(feed, map, bases);
  auto w = co_await write_all(conn, std::move(frames));
  if (!w) co_return w;
  MarketEvent live_status = MarketEvent::status(F::VENUE, ConnState::Live);
  auto sent = co_await events.send(std::move(live_status));
  if (!sent) co_return std::unexpected(sent.error().as_error());
  co_return co_await live(feed, symbols, events, timing, conn, map);
}

}  // namespace detail

// One connection, from connect to its end: success when the exchange closed it or the
// symbol list's sender is gone, an error otherwise. The connection is aborted when it
// returns.
template <Feed F>
boost::asio::awaitable<Result<void>> session(F& feed, SymbolsReceiver& symbols, EventSender& events,
                                             const RunOptions& options) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Locals, not temporaries, inside co_await (see platform/coro.hpp).
  std::string url = options.url ? *options.url : std::string(F::url());
  ws::ConnectOptions connect = options.connect;
  auto conn = co_await ws::Connection::connect(ex, std::move(url), std::move(connect));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto outcome = co_await detail::connected(feed, symbols, events, options.timing, **conn);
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
