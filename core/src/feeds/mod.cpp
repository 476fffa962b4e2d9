/*
 * Non-template helpers behind the feed loop: reconnect delays, quotes, counts of unreadable
 * frames, subscription writes and end-of-connection logging. A decoded top passes through
 * make_quote, which stamps it and derives its latency. The only state shared between feeds is the
 * per-venue counter array; the back-off delay belongs to its own object.
 */
#include "feeds/mod.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"

namespace velmora_core::feeds {

namespace asio = boost::asio;

Duration Backoff::next_sleep(Duration lasted) {
  // Resetting before the delay is read lets this same call return the start value.
  if (lasted > timing_.backoff_reset_after) delay_ = timing_.backoff_start;
  const Duration sleep = delay_;
  // With the default timing 16 s doubles to 32 s and is cut to 30 s.
  delay_ = std::min(delay_ * 2, timing_.backoff_max);
  return sleep;
}

Error no_data_error(Duration deadline) { return Error(fmt::format("no data for {}", fmt_duration(deadline))); }

double latency_ms(std::int64_t now_ms, std::int64_t ts) {
  std::int64_t diff = 0;
  // Overflow takes the sign opposite to ts: now 1000 with the smallest int64 as ts gives the
  // largest int64.
  if (__builtin_sub_overflow(now_ms, ts, &diff))
    diff = ts < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return static_cast<double>(diff);
}

MarketEvent make_quote(Venue venue, const Symbol& symbol, const BookTop& top) {
  Quote q;
  q.received_at = std::chrono::steady_clock::now();
  if (top.ts) {
    const auto now = unix_ms();
    // Clamped before the cast, since a larger unsigned value would turn negative.
    const auto now_ms = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(now);
    q.latency_ms = latency_ms(now_ms, *top.ts);
  }
  q.bid = top.bid;
  q.ask = top.ask;
  q.venue = venue;
  return MarketEvent::quote(symbol, q);
}

namespace {

// Relaxed atomics suffice because each count stands alone and orders no other data.
std::array<std::atomic<std::uint64_t>, Venue::COUNT> unreadable_counts{};

}  // namespace

std::uint64_t unreadable_frames(Venue venue) { return unreadable_counts[venue.index()].load(std::memory_order_relaxed); }

namespace detail {

void note_unreadable(Venue venue, ws::Message::Kind kind, const Error& why, bool first_of_connection) {
  // fetch_add returns the previous count, so the 1 includes this frame.
  const auto count = unreadable_counts[venue.index()].fetch_add(1, std::memory_order_relaxed) + 1;
  if (first_of_connection)
    velmora_core::log::get("velmora_core::feeds")
        .debug("{} sent a {} frame its reader cannot read ({} so far): {:#}", venue.name(), ws::kind_name(kind), count,
               why);
}

asio::awaitable<Result<void>> write_all(ws::Connection& conn, std::vector<std::string> frames) {
  for (auto& f : frames) {
    // Frames go out in order, and the first failure leaves the rest unsent.
    auto w = co_await conn.send_text(std::move(f));
    if (!w) co_return w;
  }
  co_return Result<void>{};
}

void log_end(Venue venue, const Result<void>& outcome) {
  auto& log = velmora_core::log::get("velmora_core::feeds");
  if (outcome)
    log.warn("{} closed the connection", venue.name());
  else
    log.warn("{} feed error: {:#}", venue.name(), outcome.error());
}

}  // namespace detail

}  // namespace velmora_core::feeds
