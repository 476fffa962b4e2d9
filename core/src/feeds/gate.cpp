/*
 * Writes Gate's subscribe and ping frames and turns its book-ticker updates into a BookTop. The
 * forms without a time argument take the clock through now_secs and pass it to the forms that
 * build the text, so the latter give the same frame for the same input. parse tries the full
 * envelope first and falls back to Head only to decide whether a failed read is worth reporting.
 * Nothing is remembered between frames.
 */
#include "feeds/gate.hpp"

#include <fmt/format.h>

#include "platform/endpoints.hpp"
#include "platform/json.hpp"

namespace velmora_core::feeds {
namespace {

// The unnamed namespace makes this a different type from the BookTicker in binance.cpp, so the two
// Record specialisations do not collide.
struct BookTicker {
  std::string s;
  std::string b;
  std::string a;
};

struct Envelope {
  std::optional<std::int64_t> time_ms;
  std::optional<std::string> channel;
  std::optional<std::string> event;
  std::optional<BookTicker> result;
};

// The head of any frame: an answer to a subscription or a ping has other results.
struct Head {
  std::optional<std::string> event;
};

// Uses system_clock because the frames need Unix time, which a steady clock does not give.
std::int64_t now_secs() { return Gate::unix_secs(std::chrono::system_clock::now()); }

}  // namespace
}  // namespace velmora_core::feeds

namespace velmora_core::json {

template <>
struct Record<feeds::BookTicker> {
  using T = feeds::BookTicker;
  static constexpr std::string_view name = "BookTicker";
  static constexpr auto fields = std::tuple{field("s", &T::s), field("b", &T::b), field("a", &T::a)};
};

template <>
struct Record<feeds::Envelope> {
  using T = feeds::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("time_ms", &T::time_ms), field("channel", &T::channel),
                                            field("event", &T::event), field("result", &T::result)};
};

template <>
struct Record<feeds::Head> {
  using T = feeds::Head;
  static constexpr std::string_view name = "Head";
  static constexpr auto fields = std::tuple{field("event", &T::event)};
};

}  // namespace velmora_core::json

namespace velmora_core::feeds {

std::string Gate::url() { return endpoints::endpoints().gate_ws; }

std::int64_t Gate::unix_secs(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Without this check a time 1.5 s before the epoch would give -1. Later times are cut to whole
  // seconds: 1.9 s gives 1.
  if (since < decltype(since)::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string Gate::market(std::string_view base) const { return fmt::format("{}_USDT", base); }

std::string Gate::subscribe_msg(std::string_view market) const { return subscribe_msg(market, now_secs()); }

std::string Gate::subscribe_msg(std::string_view market, std::int64_t secs) const {
  // The doubled brace is fmt's escape for a literal one. The payload array stays open here until
  // the quoted market and the closing "]}" are appended.
  std::string frame = fmt::format(R"({{"time":{},"channel":"spot.book_ticker","event":"subscribe","payload":[)", secs);
  json::append_quoted(frame, market);
  frame += "]}";
  return frame;
}

std::optional<std::string> Gate::ping_msg() const { return ping_msg(now_secs()); }

std::string Gate::ping_msg(std::int64_t secs) const {
  return fmt::format(R"({{"time":{},"channel":"spot.ping"}})", secs);
}

std::optional<BookTop> Gate::parse(std::string_view text, std::optional<Error>* why) const {
  auto env = json::read<Envelope>(text);
  if (!env) {
    // The second read serves only the error report, so it is skipped when no one asks for it.
    if (!why) return std::nullopt;
    auto head = json::read<Head>(text);
    // A missing event also differs from "update" and is dropped quietly. What remains is reported:
    // an update that does not fit the envelope, or a frame whose head cannot be read either.
    if (head && head->event != "update") return std::nullopt;
    return unreadable(why, std::move(env.error()));
  }
  // An empty optional is unequal to a string, so a missing channel or event is rejected here too.
  if (env->channel != "spot.book_ticker" || env->event != "update" || !env->result) return std::nullopt;
  const auto bid = parse_price(env->result->b);
  if (!bid) return unreadable(why, not_a_price("bid", env->result->b));
  const auto ask = parse_price(env->result->a);
  if (!ask) return unreadable(why, not_a_price("ask", env->result->a));
  return BookTop{std::move(env->result->s), env->time_ms, *bid, *ask};
}

}  // namespace velmora_core::feeds
