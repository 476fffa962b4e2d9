#pragma once
// The Gate listing check: asks Gate's public REST API (v4) about one coin and its USDT
// pair and condenses the two answers into a GateListing.
//
//   currency: GET {base}/spot/currencies/{symbol}
//   pair:     GET {base}/spot/currency_pairs/{symbol}_USDT
//
// The symbol is percent-encoded as one path segment, so no symbol (watchlist entries are
// used as written) can reach another path or add a query.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace velmora_core::listings {

// Gate's view of one coin.
struct Currency {
  bool delisted = false;
  bool deposit_disabled = false;
  friend bool operator==(const Currency&, const Currency&) = default;
};

// Gate's view of the coin's USDT pair.
struct Pair {
  std::string trade_status;    // only "tradable" and "buyable" count as trading
  std::int64_t buy_start = 0;  // Unix seconds from which buying is open
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The body of a refused request.
struct ApiError {
  std::string label;  // "INVALID_..." means the coin or pair does not exist
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// Wall-clock Unix seconds, 0 before 1970.
std::int64_t unix_seconds();

using NowFn = std::function<std::int64_t()>;

struct Settings {
  std::string base;  // Gate API v4 base address, e.g. "https://api.gateio.ws/api/v4"
  NowFn now;         // the clock deciding whether buying opens ahead

  // The endpoint table's `gate_listing` and the wall clock.
  static Settings defaults();
};

// The symbol as one percent-encoded path segment: only unreserved characters,
// sub-delimiters, ':' and '@' stay as they are; "." and ".." are encoded too.
std::string encode_segment(std::string_view symbol);
std::string currency_address(std::string_view base, std::string_view symbol);
std::string pair_address(std::string_view base, std::string_view symbol);

// GET `address` and read the answer as T (Currency or Pair). A 4xx refusal whose body
// carries a label beginning with "INVALID_" gives none; any other 4xx fails with
// "{address}: {status} {reason} {body}"; transport failures and 5xx keep the client's
// error; a body that is not a T fails with the reader's error as the cause.
template <typename T>
boost::asio::awaitable<Result<std::optional<T>>> get_opt(std::shared_ptr<http::Client> client, std::string address);

extern template boost::asio::awaitable<Result<std::optional<Currency>>> get_opt<Currency>(std::shared_ptr<http::Client>,
                                                                                          std::string);
extern template boost::asio::awaitable<Result<std::optional<Pair>>> get_opt<Pair>(std::shared_ptr<http::Client>,
                                                                                  std::string);

// The listing state from the two answers, `now` in Unix seconds.
GateListing derive(const Currency& currency, const std::optional<Pair>& pair, std::int64_t now);

// One check: the currency, then (when Gate knows the coin) the pair. Never retries.
boost::asio::awaitable<Result<GateListing>> check(std::shared_ptr<http::Client> client, std::string symbol);
boost::asio::awaitable<Result<GateListing>> check(std::shared_ptr<http::Client> client, std::string symbol,
                                                  Settings settings);

// What a check task sends back.
struct GateResult {
  std::shared_ptr<const std::string> symbol;
  Result<GateListing> outcome;
};

// The body of a check task: one check, then its result on `results`, waiting for room;
// a closed queue drops the result silently.
boost::asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                        channel::QueueSender<GateResult> results);
boost::asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                        channel::QueueSender<GateResult> results, Settings settings);

}  // namespace velmora_core::listings

namespace velmora_core::json {

// Every key is required, the two flags included.
template <>
struct Record<listings::Currency> {
  static constexpr std::string_view name = "Currency";
  static constexpr auto fields = std::tuple{
      Field<listings::Currency, bool>{"delisted", &listings::Currency::delisted, false, false},
      Field<listings::Currency, bool>{"deposit_disabled", &listings::Currency::deposit_disabled, false, false}};
};

template <>
struct Record<listings::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields =
      std::tuple{field("trade_status", &listings::Pair::trade_status), field("buy_start", &listings::Pair::buy_start)};
};

template <>
struct Record<listings::ApiError> {
  static constexpr std::string_view name = "ApiError";
  static constexpr auto fields = std::tuple{field("label", &listings::ApiError::label)};
};

}  // namespace velmora_core::json
