#pragma once
// Binance's codec: the best bid/ask stream of spot markets, read from JSON text frames.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/price.hpp"
#include "model.hpp"

namespace velmora_core::feeds {

class Binance {
 public:
  static constexpr Venue VENUE = Venue::Binance;
  static std::string url();

  // "{}USDT": BTC gives BTCUSDT.
  std::string market(std::string_view base) const;

  // One frame for all the markets, never one per market:
  // {"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker",...]}, keys sorted, compact.
  std::vector<std::string> subscribe_msgs(std::span<const std::string> markets) const;

  // A book-ticker frame {"s":..,"b":..,"a":..}; anything else (acknowledgements included)
  // gives nothing. Binance's frames carry no time of their own.
  std::optional<BookTop> parse(std::string_view text, std::optional<Error>* why = nullptr) const;
};

}  // namespace velmora_core::feeds
