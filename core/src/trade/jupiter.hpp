#pragma once
// The trade side of the Jupiter swap API: one quote for a SOL/USDT swap and the ready-made
// transaction for that quote. Every request first takes one request of the shared budget.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "velmora_core/jupiter.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace velmora_core::trade {

// The wrapped-SOL mint on Solana.
inline constexpr std::string_view SOL_MINT = "So11111111111111111111111111111111111111112";

inline constexpr double kUsdtUnitsPerUsdt = 1'000'000.0;

}  // namespace velmora_core::trade

namespace velmora_core::trade::jupiter {

inline constexpr std::string_view kQuotePath = "/swap/v1/quote";
inline constexpr std::string_view kSwapPath = "/swap/v1/swap";

// sol × 10^9, halves away from zero; 0 for a value that is not a positive finite size.
std::uint64_t lamports(double sol);

// One quote answer: the whole value, sent back unchanged in the build request, and the USDT
// side of it (received when selling, paid when buying) in whole USDT.
struct Quote {
  nlohmann::json value;
  double usdt_amount = 0;
};

// What the build answer carries.
struct Built {
  std::vector<std::uint8_t> transaction;  // unsigned, wire format
  std::uint64_t last_valid_block_height = 0;
};

// The GET request: inputMint, outputMint, amount (lamports), swapMode (ExactIn to sell,
// ExactOut to buy), slippageBps, in this order.
http::Request quote_request(const JupiterApi& api, bool buy, double sol, std::uint16_t slippage_bps);
// The USDT amount of a quote answer: "outAmount" of a sell, "inAmount" of a buy, a string
// holding a finite number that is not negative; else "quote has no {member}".
Result<Quote> read_quote(nlohmann::json value, bool buy);
// Whether a quote answer answers the request of quote_request: its "inputMint", "outputMint"
// and "swapMode" are the requested ones, and its "inAmount" (ExactIn, a sell) or "outAmount"
// (ExactOut, a buy) is the requested amount of lamports; else "quote does not match the request:
// {member} {value found}, asked for {value}" (or "no {member}, ...").
Result<void> check_quote(const nlohmann::json& quote, bool buy, std::uint64_t amount);

// The POST body, compact, keys in byte order.
std::string build_body(const nlohmann::json& quote, std::string_view owner, std::uint64_t max_priority_fee_lamports);
// Reads the build answer: "swap response has no transaction", "swap transaction is not base64"
// (with the decoder's reason as cause), "swap response has no lastValidBlockHeight", tested in
// this order.
Result<Built> read_build(const nlohmann::json& answer);

// Takes one request of the budget, asks for the quote, reads it and checks that it answers
// the request.
boost::asio::awaitable<Result<Quote>> quote(std::shared_ptr<JupiterApi> api, std::shared_ptr<http::Client> client,
                                            bool buy, double sol, std::uint16_t slippage_bps);
// Takes one request of the budget, asks for the transaction of the quote and reads it.
boost::asio::awaitable<Result<Built>> build(std::shared_ptr<JupiterApi> api, std::shared_ptr<http::Client> client,
                                            nlohmann::json quote, std::string owner,
                                            std::uint64_t max_priority_fee_lamports);

}  // namespace velmora_core::trade::jupiter
