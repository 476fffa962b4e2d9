/*
 * Fetches the exchanges' market lists and single MEXC candle histories over HTTP. Sources::update
 * starts ten get() requests together, waits for them all, then converts each answer into its table
 * in a fixed order. A source that fails leaves its table as it was and adds an entry to the
 * returned errors. The listing lookups send one klines request and leave its meaning to
 * day_answer.
 */
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "scanner/dates.hpp"
#include "scanner/sources.hpp"

// The scanner's requests, kept apart from the pure conversions so that only this file
// pulls in the HTTPS client and Asio's parallel group.

namespace velmora_core::scanner {

namespace asio = boost::asio;

// A transport error is passed on unchanged, and a parse error comes back through the same Result.
// The response ends with this coroutine, so T must own what it keeps from the body.
template <typename T>
asio::awaitable<Result<T>> get(http::Client& client, http::Request request) {
  auto resp = co_await client.send(std::move(request));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  co_return json::read_in_place<T>(resp->body, resp->body.capacity());
}

// The template's body is in this source file, so other translation units can link only to the
// types instantiated here; a new T used elsewhere needs its own line.
template asio::awaitable<Result<std::vector<BinancePrice>>> get(http::Client&, http::Request);
template asio::awaitable<Result<AlphaList>> get(http::Client&, http::Request);
template asio::awaitable<Result<std::vector<GatePair>>> get(http::Client&, http::Request);
template asio::awaitable<Result<std::vector<GateTicker>>> get(http::Client&, http::Request);
template asio::awaitable<Result<std::vector<GateCurrency>>> get(http::Client&, http::Request);
template asio::awaitable<Result<MexcInfo>> get(http::Client&, http::Request);
template asio::awaitable<Result<std::vector<MexcTicker>>> get(http::Client&, http::Request);
template asio::awaitable<Result<BybitResp>> get(http::Client&, http::Request);
template asio::awaitable<Result<OkxResp>> get(http::Client&, http::Request);

namespace {

// A failure that escaped as an exception still counts as one failed source.
template <typename T>
Result<T> settle(const std::exception_ptr& e, Result<T> r) {
  // With an exception set, `r` is just a placeholder and must not be read as an answer.
  if (!e) return r;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fail("{}", ex.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

}  // namespace

// The client and this object must outlive the call, since the requests and the table updates use
// them after the suspension.
asio::awaitable<std::vector<SourceError>> Sources::update(http::Client& client, const RestBases& b) {
  auto ex = co_await asio::this_coro::executor;
  auto req = [](const std::string& base, std::string_view path) { return http::Request::get(base + std::string(path)); };
  // Deferred, so a task does not start here; the parallel group launches them together.
  auto spawn = [&](auto task) { return asio::co_spawn(ex, std::move(task), asio::deferred); };

  // Results come as an exception and a Result per task, in the order of the arguments and not of
  // completion. wait_for_all lets the other requests finish when one fails.
  auto [order, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5, e6, r6, e7, r7, e8, r8, e9, r9, e10, r10] =
      co_await asio::experimental::make_parallel_group(
          spawn(get<std::vector<BinancePrice>>(client, req(b.binance_spot, "/api/v3/ticker/price"))),
          spawn(get<std::vector<BinancePrice>>(client, req(b.binance_futures, "/fapi/v1/ticker/price"))),
          spawn(get<AlphaList>(
              client, req(b.binance_web, "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list"))),
          spawn(get<std::vector<GatePair>>(client, req(b.gate, "/api/v4/spot/currency_pairs"))),
          spawn(get<std::vector<GateTicker>>(client, req(b.gate, "/api/v4/spot/tickers"))),
          spawn(get<std::vector<GateCurrency>>(client, req(b.gate, "/api/v4/spot/currencies"))),
          spawn(get<MexcInfo>(client, req(b.mexc, "/api/v3/exchangeInfo"))),
          spawn(get<std::vector<MexcTicker>>(client, req(b.mexc, "/api/v3/ticker/24hr"))),
          spawn(get<BybitResp>(client, req(b.bybit, "/v5/market/tickers").param("category", "spot"))),
          spawn(get<OkxResp>(client, req(b.okx, "/api/v5/market/tickers").param("instType", "SPOT"))))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  std::vector<SourceError> errors;
  auto& log = log::get(kLogTarget);
  std::size_t source = 0;
  auto apply = [&](std::string_view label, auto result, auto&& use) {
    // The call order gives each source its index, from 0 for Binance spot to 9 for OKX. Moving or
    // inserting a call shifts the indices, and `answered` carries over between updates by index.
    const std::size_t i = source++;
    if (result) {
      use(std::move(*result));
      answered[i] = true;
      return;
    }
    log.warn("scanner: {} failed: {:#}", label, result.error());
    // answered[i] is not reset here, so it tells whether an earlier update filled the table. If
    // MEXC tickers answer once and then fail, the error carries true and 7, and the earlier
    // tickers stay in place.
    errors.push_back({fmt::format("{}: {:#}", label, result.error()), answered[i], i});
  };
  // There is no co_await from here to the return, so another coroutine on the same thread cannot
  // see half of the tables replaced.
  apply("Binance spot", settle(e1, std::move(r1)), [&](auto v) { binance_spot = spot_bases(v); });
  apply("Binance futures", settle(e2, std::move(r2)), [&](auto v) { binance_futures = futures_bases(v); });
  apply("Binance Alpha", settle(e3, std::move(r3)), [&](auto v) { alpha = alpha_table(std::move(v)); });
  apply("Gate pairs", settle(e4, std::move(r4)), [&](auto v) { gate_pairs = gate_pair_list(std::move(v)); });
  apply("Gate tickers", settle(e5, std::move(r5)), [&](auto v) { gate_tickers = gate_ticker_table(v); });
  apply("Gate currencies", settle(e6, std::move(r6)),
        [&](auto v) { gate_currencies = gate_currency_table(std::move(v)); });
  apply("MEXC symbols", settle(e7, std::move(r7)), [&](auto v) { mexc_symbols = mexc_symbol_list(std::move(v)); });
  apply("MEXC tickers", settle(e8, std::move(r8)), [&](auto v) { mexc_tickers = mexc_ticker_table(v); });
  apply("Bybit", settle(e9, std::move(r9)), [&](auto v) { bybit_tickers = bybit_ticker_table(v); });
  apply("OKX", settle(e10, std::move(r10)), [&](auto v) { okx_tickers = okx_ticker_table(v); });
  co_return errors;
}

asio::awaitable<ListingDay> mexc_listing_day(http::Client& client, const std::string& mexc_base,
                                             const std::string& symbol) {
  auto answer = co_await mexc_listing_lookup(client, mexc_base, symbol);
  // Drops the kind: a rate limit, a ban and a plain failure all become an empty day. Callers that
  // must back off need mexc_listing_lookup.
  co_return answer.day;
}

asio::awaitable<DayAnswer> mexc_listing_lookup(http::Client& client, const std::string& mexc_base,
                                               const std::string& symbol) {
  // Built before the co_await, so no temporary lives across the suspension.
  auto request = klines_request(mexc_base, symbol).answering_failing_status();
  auto response = co_await client.send(std::move(request));
  co_return day_answer(response);
}

}  // namespace velmora_core::scanner
