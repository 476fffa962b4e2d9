/*
 * Finds a coin's listing state with up to two requests in sequence, the second sent only if the
 * first finds the coin. get_opt keeps three outcomes apart, a record, none for an unknown name and
 * an error, and derive folds the records and the current time into one state. check_task runs a
 * check in the background and sends the outcome with its symbol, so the receiver can match them.
 * Base address and clock come in through Settings, so a caller can replace both.
 */
#include "listings.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <utility>

#include "platform/endpoints.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace velmora_core::listings {

namespace asio = boost::asio;

namespace {

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::int64_t unix_seconds() { return static_cast<std::int64_t>(unix_ms() / 1000); }

Settings Settings::defaults() { return Settings{endpoints::endpoints().gate_listing, unix_seconds}; }

std::string encode_segment(std::string_view symbol) {
  // A symbol such as "A/B?x" becomes "A%2FB%3Fx" and stays one segment.
  std::string out = boost::urls::encode(symbol, boost::urls::pchars);
  // A bare dot segment would be resolved away by the client and leave the path.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string currency_address(std::string_view base, std::string_view symbol) {
  return fmt::format("{}/spot/currencies/{}", trimmed_base(base), encode_segment(symbol));
}

std::string pair_address(std::string_view base, std::string_view symbol) {
  // The suffix goes inside the segment, so it is encoded together with the symbol.
  return fmt::format("{}/spot/currency_pairs/{}", trimmed_base(base), encode_segment(fmt::format("{}_USDT", symbol)));
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
template <typename T>
asio::awaitable<Result<std::optional<T>>> get_opt(std::shared_ptr<http::Client> client, std::string address) {
  auto answer = co_await client->send(http::Request::get(address));
  if (!answer) {
    Error& e = answer.error();
    const auto status = e.status();
    // Only a 4xx can mean an unknown name. Without a status, or with any other one, the error goes
    // up as it is, so an outage is not taken for a missing listing.
    if (!status || *status < 400 || *status > 499) co_return std::unexpected(std::move(e));
    std::string body = lossy_utf8(e.body());
    // A body that does not read as an ApiError, an HTML page for instance, falls through and is
    // reported as an error.
    if (auto refusal = json::read<ApiError>(body); refusal && refusal->label.starts_with("INVALID_")) {
      co_return std::optional<T>{};
    }
    const auto reason = http::reason_phrase(*status);
    // Not every status code has a phrase; the shorter form avoids a double space.
    Error refused(reason.empty() ? fmt::format("{}: {} {}", address, *status, body)
                                 : fmt::format("{}: {} {} {}", address, *status, reason, body));
    // This is a new Error, so the status and the raw body are carried over for callers that
    // inspect them.
    refused.with_status(*status, e.body());
    co_return std::unexpected(std::move(refused));
  }
  auto record = json::read<T>(answer->body);
  if (!record) {
    co_return std::unexpected(
        std::move(record.error()).context(fmt::format("error decoding response body from {}", address)));
  }
  co_return std::optional<T>(std::move(*record));
}

// The template's body is in this source file, so each T used elsewhere needs an instantiation here
// and an extern declaration in the header.
template asio::awaitable<Result<std::optional<Currency>>> get_opt<Currency>(std::shared_ptr<http::Client>, std::string);
template asio::awaitable<Result<std::optional<Pair>>> get_opt<Pair>(std::shared_ptr<http::Client>, std::string);

// The order of the tests decides. Delisted wins over whatever the pair says, and a start still
// ahead wins over the trade status: with buy_start 1000 and now 900 a "tradable" pair is PairAdded
// with 1000, and from now = 1000 on it is Trading.
GateListing derive(const Currency& currency, const std::optional<Pair>& pair, std::int64_t now) {
  if (currency.delisted) return GateListing{GateListing::Delisted{}};
  if (!pair) return GateListing{GateListing::CoinAdded{!currency.deposit_disabled}};
  if (pair->buy_start > now) return GateListing{GateListing::PairAdded{pair->buy_start}};
  if (pair->trade_status == "tradable" || pair->trade_status == "buyable") return GateListing{GateListing::Trading{}};
  // The start has passed but the pair cannot be bought, so there is no opening time to give.
  return GateListing{GateListing::PairAdded{std::nullopt}};
}

asio::awaitable<Result<GateListing>> check(std::shared_ptr<http::Client> client, std::string symbol) {
  return check(std::move(client), std::move(symbol), Settings::defaults());
}

asio::awaitable<Result<GateListing>> check(std::shared_ptr<http::Client> client, std::string symbol,
                                           Settings settings) {
  // An empty segment would ask for Gate's whole currency list.
  if (symbol.empty()) co_return fail("cannot check an empty symbol on Gate");
  auto currency = co_await get_opt<Currency>(client, currency_address(settings.base, symbol));
  if (!currency) co_return std::unexpected(std::move(currency.error()));
  if (!*currency) co_return GateListing{GateListing::NotListed{}};
  auto pair = co_await get_opt<Pair>(client, pair_address(settings.base, symbol));
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  // Read after both answers, so a start that passes during the requests counts as passed. An empty
  // clock function falls back to the wall clock.
  const std::int64_t now = settings.now ? settings.now() : unix_seconds();
  co_return derive(**currency, *pair, now);
}

asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                 channel::QueueSender<GateResult> results) {
  return check_task(std::move(client), std::move(symbol), std::move(results), Settings::defaults());
}

asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                 channel::QueueSender<GateResult> results, Settings settings) {
  // A null symbol becomes an empty text, which check answers with an error, so a result is sent in
  // that case too.
  std::string text = symbol ? *symbol : std::string();
  // Filled member by member and passed by name (see platform/coro.hpp).
  GateResult item;
  item.outcome = co_await check(client, text, settings);
  item.symbol = std::move(symbol);
  // A closed queue means nobody waits for the answer any more.
  auto sent = co_await results.send(std::move(item));
  (void)sent;
}

}  // namespace velmora_core::listings
