/*
 * Writes a BookTop as one line of text and builds the error for a price that cannot be read.
 */
#include "feeds/price.hpp"

#include <ostream>

#include <fmt/format.h>

namespace velmora_core::feeds {

std::ostream& operator<<(std::ostream& os, const BookTop& top) {
  os << "BookTop{market=\"" << top.market << "\", ts=";
  if (top.ts) os << *top.ts;
  else os << "none";
  return os << ", bid=" << top.bid << ", ask=" << top.ask << '}';
}

Error not_a_price(std::string_view side, std::string_view text) {
  // Quotes at most 40 bytes, so a long text cannot swell the message.
  return Error(fmt::format("the {} \"{}\" is not a price", side, text.substr(0, 40)));
}

}  // namespace velmora_core::feeds
