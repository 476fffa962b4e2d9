#pragma once
// The Jupiter quote poller. Jupiter streams no best bid/ask, so the price of a watched
// Solana token is measured with two executable swap quotes: how many tokens 100 USDT
// buy, and how many USDT those tokens fetch when sold back. One token per turn, the
// tokens in turn; the result goes to the market coordinator as a Jupiter quote, with
// the venue's connection state whenever it changes.
// Log target: velmora_core::feeds::jupiter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velmora_core/jupiter.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace velmora_core::feeds::jupiter {

// USDT's mint on Solana (6 decimals).
inline constexpr std::string_view kUsdtMint = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";
inline constexpr double kUsdtAtoms = 1'000'000.0;
// Each buy quote spends 100 USDT, in atoms.
inline constexpr std::uint64_t kBuyAmount = 100'000'000;
inline constexpr std::string_view kSlippageBps = "50";
inline constexpr std::string_view kQuotePath = "/swap/v1/quote";
// Requests a turn takes from the gate, and requests that must still be left after them.
inline constexpr std::uint32_t kTurnRequests = 2;
inline constexpr std::uint32_t kTurnReserve = 10;

// One watched token: the symbol text shared by every quote event of it, and its token.
struct TokenEntry {
  std::shared_ptr<const std::string> symbol;
  JupToken token;

  // Symbols compare by text, not by pointer.
  friend bool operator==(const TokenEntry& a, const TokenEntry& b) {
    bool same_symbol = a.symbol == b.symbol || (a.symbol && b.symbol && *a.symbol == *b.symbol);
    return same_symbol && a.token == b.token;
  }
};
using TokenList = std::vector<TokenEntry>;
using TokensReceiver = channel::WatchReceiver<TokenList>;
using EventSender = channel::QueueSender<MarketEvent>;

// The entries for (symbol, token) pairs, in the same order.
TokenList token_entries(const std::vector<JupTokenPair>& pairs);

// The poller's durations; the defaults are the system's fixed values.
struct Timing {
  // Total time of one quote request.
  std::chrono::milliseconds request_timeout{5'000};
  // Pause after a rate-limit answer: the first one, doubling up to the cap.
  channel::Duration pause_first = std::chrono::seconds(15);
  channel::Duration pause_cap = std::chrono::seconds(120);
  // Time between two turns; none: the gate's feed_poll_every(), read once at start.
  std::optional<channel::Duration> period = std::nullopt;
};

struct Options {
  Timing timing{};
  // A PEM file of extra trusted authorities for the poller's client.
  std::optional<std::string> ca_file = std::nullopt;
};

// The part of a quote answer the poller reads: {"outAmount": "<decimal atoms>"} (other
// keys ignored, the key required once), or the array form ["<decimal atoms>"].
struct QuoteResponse {
  std::string out_amount;
  friend bool operator==(const QuoteResponse&, const QuoteResponse&) = default;
};
Result<QuoteResponse> parse_quote_response(std::string_view body);

// "outAmount" as atoms: optional "+", decimal digits within 64 bits; anything else is 0.
std::uint64_t out_amount(std::string_view text);

// GET /swap/v1/quote with inputMint, outputMint, amount and slippageBps "50", in that
// order, sent with `client`. The output amount, or the client's error (a failed status
// keeps its status), or the reading error of a body that is no QuoteResponse.
boost::asio::awaitable<Result<std::uint64_t>> quote_out(const JupiterApi& api, http::Client& client,
                                                        std::string input_mint, std::string output_mint,
                                                        std::uint64_t amount);

struct Prices {
  double bid = 0.0;
  double ask = 0.0;
};
// From the tokens 100 USDT buy (`out`, token atoms) and the USDT atoms they sell for
// (`back`): ask = 100 / tokens, bid = (back / 10^6) / tokens. Both amounts non-zero.
Prices prices_from(std::uint64_t out, std::uint64_t back, std::uint8_t decimals);

// The next rate-limit pause after one of `current`.
channel::Duration next_backoff(channel::Duration current, channel::Duration cap);
// A pause as the log line writes it: whole seconds followed by "s" ("15s").
std::string pause_text(channel::Duration pause);

// The poller's state and one turn of it; `run` calls `turn` once per tick.
class Poller {
 public:
  Poller(TokensReceiver tokens, EventSender events, std::shared_ptr<JupiterApi> api,
         std::shared_ptr<http::Client> client, Timing timing = {});

  // One turn: the next token's two quotes and the events they give. Sleeps through a
  // rate-limit pause. False when an event could not be sent (the coordinator is gone).
  boost::asio::awaitable<bool> turn();

  // True once nothing can be sent to the coordinator any more.
  [[nodiscard]] bool coordinator_gone() const { return events_.is_closed(); }

  [[nodiscard]] std::uint64_t counter() const { return counter_; }
  [[nodiscard]] channel::Duration backoff() const { return backoff_; }

 private:
  TokensReceiver tokens_;
  EventSender events_;
  std::shared_ptr<JupiterApi> api_;
  std::shared_ptr<http::Client> client_;
  Timing timing_;
  std::uint64_t counter_ = 0;
  channel::Duration backoff_;
  ConnState last_status_ = ConnState::Connecting;
};

// The poller task: creates its client, then one turn per tick of an interval whose
// missed ticks are delayed (the first tick at once). Ends when the coordinator is gone;
// fails with "http client" when the client cannot be created.
boost::asio::awaitable<Result<void>> run(TokensReceiver tokens, EventSender events, std::shared_ptr<JupiterApi> api,
                                         Options options = {});

}  // namespace velmora_core::feeds::jupiter
