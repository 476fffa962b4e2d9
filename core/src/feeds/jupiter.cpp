/*
 * Measures token prices by asking for a buy quote and then a sell quote of what the buy would
 * yield. run creates the client and the timer, then awaits one Poller::turn per tick until the
 * coordinator is gone. A turn picks a token, asks the gate for its requests, calls quote_out up to
 * twice and passes both amounts to prices_from. The quote is sent first, then the connection state
 * if it changed. The token counter, the rate-limit pause and the last sent state carry over from
 * turn to turn.
 */
#include "feeds/jupiter.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "feeds/price.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace velmora_core::json {
template <>
struct Record<feeds::jupiter::QuoteResponse> {
  static constexpr std::string_view name = "QuoteResponse";
  static constexpr auto fields = std::tuple{json::field("outAmount", &feeds::jupiter::QuoteResponse::out_amount)};
};
}  // namespace velmora_core::json

namespace velmora_core::feeds::jupiter {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "velmora_core::feeds::jupiter";

spdlog::logger& logger() { return log::get(kTarget); }

// A client-side refusal (a 4xx answer other than 429) says nothing about the
// connection; every other failure counts as one.
bool is_client_refusal(const Error& e) {
  // An error without a status is no refusal and so counts against the connection.
  auto s = e.status();
  return s && *s >= 400 && *s <= 499 && *s != 429;
}

bool is_rate_limit(const Error& e) { return e.status() == 429; }

}  // namespace

TokenList token_entries(const std::vector<JupTokenPair>& pairs) {
  TokenList out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back({std::make_shared<const std::string>(p.symbol), p.token});
  return out;
}

Result<QuoteResponse> parse_quote_response(std::string_view body) { return json::read<QuoteResponse>(body); }

// An unreadable amount becomes 0, which turn treats as no usable quote rather than as a failed
// connection.
std::uint64_t out_amount(std::string_view text) { return parse_u64_plus(text).value_or(0); }

// The mints are taken by value, so the coroutine owns them across its suspension. `api` and
// `client` are references and must outlive the awaited call; turn guarantees this through the
// Poller's shared pointers.
asio::awaitable<Result<std::uint64_t>> quote_out(const JupiterApi& api, http::Client& client, std::string input_mint,
                                                 std::string output_mint, std::uint64_t amount) {
  auto request = api.get(kQuotePath)
                     .param("inputMint", std::move(input_mint))
                     .param("outputMint", std::move(output_mint))
                     .param("amount", std::to_string(amount))
                     .param("slippageBps", std::string(kSlippageBps));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto parsed = parse_quote_response(response->body);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return out_amount(parsed->out_amount);
}

Prices prices_from(std::uint64_t out, std::uint64_t back, std::uint8_t decimals) {
  const double tokens = static_cast<double>(out) / std::pow(10.0, static_cast<double>(decimals));
  return {(static_cast<double>(back) / kUsdtAtoms) / tokens, 100.0 / tokens};
}

// With the default timing the pauses run 15, 30, 60, 120 seconds and stay at 120; 60 already
// reaches cap / 2 and gives the cap.
channel::Duration next_backoff(channel::Duration current, channel::Duration cap) {
  // Doubling a cap-sized pause could overflow for absurd caps; the cap bounds it anyway.
  if (current >= cap / 2) return cap;
  return std::min(current * 2, cap);
}

// Fractions are cut off: 1500 ms reads "1s".
std::string pause_text(channel::Duration pause) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(pause).count());
}

// backoff_ reads the member timing_, as the parameter has been moved from by then. This relies on
// timing_ being declared before backoff_.
Poller::Poller(TokensReceiver tokens, EventSender events, std::shared_ptr<JupiterApi> api,
               std::shared_ptr<http::Client> client, Timing timing)
    : tokens_(std::move(tokens)),
      events_(std::move(events)),
      api_(std::move(api)),
      client_(std::move(client)),
      timing_(std::move(timing)),
      backoff_(timing_.pause_first) {}

asio::awaitable<bool> Poller::turn() {
  // The latest list; the poller never waits for a change of it.
  const TokenList list = tokens_.get();
  // Also keeps the modulo below from dividing by zero.
  if (list.empty()) co_return true;
  // A copy, so the entry stays valid across the awaits below. With 3 tokens, counter 5 picks index
  // 2.
  const TokenEntry entry = list[counter_ % list.size()];
  // Advanced before the gate is asked, so a refused or failing token cannot hold up the others.
  ++counter_;
  // A refused token simply waits for its next turn.
  if (!api_->try_take(kTurnRequests, kTurnReserve)) co_return true;

  static const std::string kNoSymbol;
  const std::string& symbol = entry.symbol ? *entry.symbol : kNoSymbol;
  const std::string usdt(kUsdtMint);

  auto out = co_await quote_out(*api_, *client_, usdt, entry.token.mint, kBuyAmount);
  // Starts as 0, a success value: if the buy yields 0 the sell request is skipped and the turn
  // ends as "no usable quote". It also means that a failed `out` is the only error present.
  Result<std::uint64_t> back = 0;
  if (out && *out != 0) back = co_await quote_out(*api_, *client_, entry.token.mint, usdt, *out);

  std::optional<ConnState> status;
  if (!out || !back) {
    const Error& e = !out ? out.error() : back.error();
    // A refusal leaves `status` empty, so the connection state stays as it was.
    if (is_client_refusal(e)) {
      logger().warn("Jupiter: {}: {}", symbol, e);
    } else {
      logger().warn("Jupiter quote failed: {}", e);
      if (is_rate_limit(e)) {
        logger().warn("Jupiter rate limit: pausing {}", pause_text(backoff_));
        co_await channel::sleep(backoff_);
        // Doubled only after the sleep, so the pause logged is the pause taken.
        backoff_ = next_backoff(backoff_, timing_.pause_cap);
      }
      status = ConnState::Disconnected;
    }
  } else if (*out == 0 || *back == 0) {
    logger().warn("Jupiter: no usable quote for {}", symbol);
  } else {
    const Prices p = prices_from(*out, *back, entry.token.decimals);
    // One usable quote brings the next rate-limit pause back to its first length.
    backoff_ = timing_.pause_first;
    Quote q{std::nullopt, std::chrono::steady_clock::now(), p.bid, p.ask, Venue::Jupiter};
    MarketEvent event = MarketEvent::quote(entry.symbol, q);
    if (!co_await events_.send(std::move(event))) co_return false;
    status = ConnState::Live;
  }

  // last_status_ starts as Connecting, so the first Live or Disconnected is sent; repeats are not.
  // It is updated only after the send succeeded.
  if (status && *status != last_status_) {
    MarketEvent event = MarketEvent::status(Venue::Jupiter, *status);
    if (!co_await events_.send(std::move(event))) co_return false;
    last_status_ = *status;
  }
  co_return true;
}

asio::awaitable<Result<void>> run(TokensReceiver tokens, EventSender events, std::shared_ptr<JupiterApi> api,
                                  Options options) {
  // Named, not temporaries in the co_await expression (see platform/coro.hpp).
  auto executor = co_await asio::this_coro::executor;
  http::ClientOptions client_options{.timeout = options.timing.request_timeout, .ca_file = std::move(options.ca_file)};
  auto client = http::Client::create(executor, std::move(client_options));
  if (!client) {
    Error e = std::move(client.error()).context("http client");
    logger().warn("{:#}", e);
    co_return std::unexpected(std::move(e));
  }
  // Must come before `api` is moved into the poller below.
  const channel::Duration period = options.timing.period.value_or(api->feed_poll_every());
  channel::Interval timer(period, channel::MissedTick::Delay);
  Poller poller(std::move(tokens), std::move(events), std::move(api), std::move(*client), options.timing);
  for (;;) {
    co_await timer.tick();
    // Turns that send nothing (an empty list, refused or unusable turns) would never
    // notice that the coordinator is gone.
    if (poller.coordinator_gone()) co_return Result<void>{};
    if (!co_await poller.turn()) co_return Result<void>{};
  }
}

}  // namespace velmora_core::feeds::jupiter
