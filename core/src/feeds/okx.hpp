#pragma once
// OKX's codec: the tick-by-tick best bid/offer channel (bbo-tbt) of spot markets, read from
// JSON text frames.

#include <optional>
#include <string>
#include <string_view>

#include "feeds/price.hpp"
#include "model.hpp"

namespace velmora_core::feeds {

class Okx {
 public:
  static constexpr Venue VENUE = Venue::Okx;
  static std::string url();

  // "{}-USDT": BTC gives BTC-USDT.
  std::string market(std::string_view base) const;

  // {"op":"subscribe","args":[{"channel":"bbo-tbt","instId":"<market>"}]}, the market written
  // as a JSON string.
  std::string subscribe_msg(std::string_view market) const;

  // The plain text "ping".
  std::optional<std::string> ping_msg() const;

  // A pushed frame: the first element of data gives the top, its ts (decimal text) the time
  // when it reads. Acknowledgements, errors and pongs give nothing.
  std::optional<BookTop> parse(std::string_view text, std::optional<Error>* why = nullptr) const;
};

}  // namespace velmora_core::feeds
