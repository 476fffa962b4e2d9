#pragma once
// Gate's codec: the book-ticker channel of spot markets, read from JSON text frames. Its
// subscribe and keepalive frames carry the wall-clock time in Unix seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feeds/price.hpp"
#include "model.hpp"

namespace velmora_core::feeds {

class Gate {
 public:
  static constexpr Venue VENUE = Venue::Gate;
  static std::string url();

  // Whole seconds since the Unix epoch; 0 for a time before it.
  static std::int64_t unix_secs(std::chrono::system_clock::time_point now);

  // "{}_USDT": BTC gives BTC_USDT.
  std::string market(std::string_view base) const;

  // {"time":<secs>,"channel":"spot.book_ticker","event":"subscribe","payload":["<market>"]},
  // the market written as a JSON string; the first form takes the clock now.
  std::string subscribe_msg(std::string_view market) const;
  std::string subscribe_msg(std::string_view market, std::int64_t secs) const;

  // {"time":<secs>,"channel":"spot.ping"}, built anew at every call.
  std::optional<std::string> ping_msg() const;
  std::string ping_msg(std::int64_t secs) const;

  // An update of the spot.book_ticker channel; its time_ms is the top's time. Other channels
  // and events (the subscribe acknowledgement, pongs) give nothing.
  std::optional<BookTop> parse(std::string_view text, std::optional<Error>* why = nullptr) const;
};

}  // namespace velmora_core::feeds
