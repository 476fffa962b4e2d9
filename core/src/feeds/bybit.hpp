#pragma once
// Bybit's codec: the level-1 order book of spot markets, read from JSON text frames. Change
// messages may carry one side only, so the codec keeps the last known bid and ask per market.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "feeds/price.hpp"
#include "model.hpp"

namespace velmora_core::feeds {

class Bybit {
 public:
  static constexpr Venue VENUE = Venue::Bybit;
  static constexpr std::string_view TOPIC_PREFIX = "orderbook.1.";
  static std::string url();

  // "{}USDT": BTC gives BTCUSDT.
  std::string market(std::string_view base) const;

  // {"op":"subscribe","args":["orderbook.1.<market>"]}, the topic written as a JSON string.
  std::string subscribe_msg(std::string_view market) const;

  // {"op":"ping"}
  std::optional<std::string> ping_msg() const;

  // One frame of an orderbook.1 topic: a snapshot sets both sides, a change updates the sides it
  // carries. Gives the market's top once both sides are known. An unreadable frame changes
  // nothing.
  std::optional<BookTop> parse(std::string_view text, std::optional<Error>* why = nullptr);

  // Forgets every book: a new connection starts from nothing.
  void reset();

  struct Book {
    std::optional<double> bid;
    std::optional<double> ask;
  };

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Book, Hash, std::equal_to<>> books_;
};

}  // namespace velmora_core::feeds
