#pragma once
// The top of book that a feed codec reads from one frame. The codecs read their numbers
// with the platform's readers.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/numbers.hpp"

namespace velmora_core::feeds {

struct BookTop {
  // The exchange's own market name, as the codec's `market` forms it.
  std::string market;
  // The exchange's time of this top, Unix milliseconds.
  std::optional<std::int64_t> ts;
  double bid = 0.0;
  double ask = 0.0;

  friend bool operator==(const BookTop&, const BookTop&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& os, const BookTop& top);

// What a codec's reader gives for a frame it cannot read: the error goes to `why` when the
// caller asks (the feed task counts such frames), and the frame yields no top.
inline std::nullopt_t unreadable(std::optional<Error>* why, Error error) {
  if (why) *why = std::move(error);
  return std::nullopt;
}
// A price text that is no number.
Error not_a_price(std::string_view side, std::string_view text);

}  // namespace velmora_core::feeds
