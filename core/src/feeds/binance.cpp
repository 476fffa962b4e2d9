/*
 * Builds the one subscription frame for Binance book tickers and turns incoming text frames into a
 * BookTop. The Record specialisations tell json::read which keys fill which members, so parse
 * works on plain structs. No state is kept between frames: a ticker is read whole or gives
 * nothing.
 */
#include "feeds/binance.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/endpoints.hpp"
#include "platform/json.hpp"
#include "platform/json_value.hpp"

namespace velmora_core::feeds {
namespace {

struct BookTicker {
  std::string s;
  std::string b;
  std::string a;
};

// The answer to a subscription: readable, but no top.
struct Answer {
  std::int64_t id = 0;
};

}  // namespace
}  // namespace velmora_core::feeds

template <>
struct velmora_core::json::Record<velmora_core::feeds::BookTicker> {
  using T = velmora_core::feeds::BookTicker;
  static constexpr std::string_view name = "BookTicker";
  static constexpr auto fields = std::tuple{json::field("s", &T::s), json::field("b", &T::b), json::field("a", &T::a)};
};

template <>
struct velmora_core::json::Record<velmora_core::feeds::Answer> {
  using T = velmora_core::feeds::Answer;
  static constexpr std::string_view name = "Answer";
  static constexpr auto fields = std::tuple{json::field("id", &T::id)};
};

namespace velmora_core::feeds {

std::string Binance::url() { return endpoints::endpoints().binance_ws; }

std::string Binance::market(std::string_view base) const { return fmt::format("{}USDT", base); }

std::vector<std::string> Binance::subscribe_msgs(std::span<const std::string> markets) const {
  auto params = nlohmann::json::array();
  for (const std::string& market : markets) {
    std::string stream;
    // "@bookTicker" is 11 characters: BTCUSDT needs 7 + 11 = 18 for btcusdt@bookTicker.
    stream.reserve(market.size() + 11);
    // ASCII only: a locale must not change the stream's name.
    for (const char c : market) stream += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    stream += "@bookTicker";
    params.push_back(std::move(stream));
  }
  // An empty market list still gives one frame, with empty params.
  nlohmann::json frame = nlohmann::json::object();
  frame["id"] = 1;
  frame["method"] = "SUBSCRIBE";
  frame["params"] = std::move(params);
  std::vector<std::string> frames;
  frames.push_back(json::compact(frame));
  return frames;
}

std::optional<BookTop> Binance::parse(std::string_view text, std::optional<Error>* why) const {
  auto ticker = json::read<BookTicker>(text);
  if (!ticker) {
    // The second read runs only when the caller wants a reason. A frame readable as Answer leaves
    // `why` untouched; one that is neither reports the ticker's error, not the answer's.
    if (why && !json::read<Answer>(text)) *why = std::move(ticker.error());
    return std::nullopt;
  }
  const auto bid = parse_price(ticker->b);
  // This returns before the ask is read, so a frame with two bad prices is reported for its bid.
  if (!bid) return unreadable(why, not_a_price("bid", ticker->b));
  const auto ask = parse_price(ticker->a);
  if (!ask) return unreadable(why, not_a_price("ask", ticker->a));
  return BookTop{std::move(ticker->s), std::nullopt, *bid, *ask};
}

}  // namespace velmora_core::feeds
