#pragma once
// MEXC's codec: subscribes to the aggregated best bid/ask channel and reads the
// protobuf frames that MEXC pushes in binary WebSocket messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "feeds/price.hpp"
#include "model.hpp"
#include "platform/endpoints.hpp"

namespace velmora_core::feeds {

class Mexc {
 public:
  static constexpr Venue VENUE = Venue::Mexc;
  static std::string url() { return endpoints::endpoints().mexc_ws; }

  // Prefix of the channel; the market follows it.
  static constexpr std::string_view CHANNEL_PREFIX = "spot@public.aggre.bookTicker.v3.api.pb@10ms@";

  // "{}USDT": BTC gives BTCUSDT.
  std::string market(std::string_view base) const;

  // {"method":"SUBSCRIPTION","params":["<channel of market>"]}, written by a JSON
  // writer so that no market text can change the frame's shape.
  std::string subscribe_msg(std::string_view market) const;

  // {"method":"PING"}
  std::optional<std::string> ping_msg() const;

  // One pushed frame; nothing when it does not decode, carries no top of book or has a
  // price that does not read.
  std::optional<BookTop> parse_binary(std::span<const std::uint8_t> frame, std::optional<Error>* why = nullptr) const;
  std::optional<BookTop> parse_binary(std::string_view frame) const;

  // MEXC's text frames (acknowledgements, pongs) carry no prices.
  std::optional<BookTop> parse(std::string_view) const { return std::nullopt; }

  void reset() {}
};

}  // namespace velmora_core::feeds
