#include "listings.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <utility>

#include "platform/endpoints.hpp"
#include "platform/time.hpp"

namespace velmora_core::listings {

namespace asio = boost::asio;

namespace {

// The body as text: every ill-formed UTF-8 sequence (its maximal subpart) becomes U+FFFD.
std::string lossy_text(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t good = 1;
    if (len > 0) {
      while (good < len && i + good < n) {
        const unsigned char c = at(i + good);
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::int64_t unix_seconds() { return static_cast<std::int64_t>(unix_ms() / 1000); }

Settings Settings::defaults() { return Settings{endpoints::endpoints().gate_listing, unix_seconds}; }

std::string encode_segment(std::string_view symbol) {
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

template <typename T>
asio::awaitable<Result<std::optional<T>>> get_opt(std::shared_ptr<http::Client> client, std::string address) {
  auto answer = co_await client->send(http::Request::get(address));
  if (!answer) {
    Error& e = answer.error();
    const auto status = e.status();
    if (!status || *status < 400 || *status > 499) co_return std::unexpected(std::move(e));
    std::string body = lossy_text(e.body());
    if (auto refusal = json::read<ApiError>(body); refusal && refusal->label.starts_with("INVALID_")) {
      co_return std::optional<T>{};
    }
    const auto reason = http::reason_phrase(*status);
    Error refused(reason.empty() ? fmt::format("{}: {} {}", address, *status, body)
                                 : fmt::format("{}: {} {} {}", address, *status, reason, body));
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

template asio::awaitable<Result<std::optional<Currency>>> get_opt<Currency>(std::shared_ptr<http::Client>, std::string);
template asio::awaitable<Result<std::optional<Pair>>> get_opt<Pair>(std::shared_ptr<http::Client>, std::string);

GateListing derive(const Currency& currency, const std::optional<Pair>& pair, std::int64_t now) {
  if (currency.delisted) return GateListing{GateListing::Delisted{}};
  if (!pair) return GateListing{GateListing::CoinAdded{!currency.deposit_disabled}};
  if (pair->buy_start > now) return GateListing{GateListing::PairAdded{pair->buy_start}};
  if (pair->trade_status == "tradable" || pair->trade_status == "buyable") return GateListing{GateListing::Trading{}};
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
  const std::int64_t now = settings.now ? settings.now() : unix_seconds();
  co_return derive(**currency, *pair, now);
}

asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                 channel::QueueSender<GateResult> results) {
  return check_task(std::move(client), std::move(symbol), std::move(results), Settings::defaults());
}

asio::awaitable<void> check_task(std::shared_ptr<http::Client> client, std::shared_ptr<const std::string> symbol,
                                 channel::QueueSender<GateResult> results, Settings settings) {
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
