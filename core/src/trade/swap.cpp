// The swap pipeline of the executor: pre-trade tests, quote, build, sign, simulate, and for
// a live swap the count, send, confirmation and settlement.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/channel.hpp"
#include "platform/json_value.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "trade/base58.hpp"
#include "trade/base64.hpp"
#include "trade/mod.hpp"

namespace velmora_core::trade {

namespace vj = velmora_core::json;
using nlohmann::json;

namespace {

spdlog::logger& logger() { return log::get(kLogTarget); }

// Amounts compared in the chain's smallest units, so 0.1 + 0.01 SOL equals a balance of
// 110,000,000 lamports instead of falling one rounding error above it. A count past what any
// limit or balance can be saturates at 2^60 units, so a sum of two never overflows and a count
// beyond a limit stays beyond it (a wrapped one would pass); a NaN takes that value too.
constexpr std::int64_t kUnitsCap = std::int64_t{1} << 60;
std::int64_t units(double amount, double per_whole) {
  const double v = std::round(amount * per_whole);
  if (!(v < static_cast<double>(kUnitsCap))) return kUnitsCap;
  if (v < -static_cast<double>(kUnitsCap)) return -kUnitsCap;
  return static_cast<std::int64_t>(v);
}

// Whether a + b is above `limit`, in units; any NaN is above.
bool above(double a, double b, double limit, double per_whole) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(limit)) return true;
  return units(a, per_whole) + units(b, per_whole) > units(limit, per_whole);
}

// Built outside the coroutines (see platform/coro.hpp).
json statuses_params(const std::string& signature) { return json::array({json::array({signature})}); }
json block_height_params() {
  json options = json::object();
  options["commitment"] = "confirmed";
  return json::array({std::move(options)});
}

// "simulation: <err> <last two log lines joined by ' | '>".
std::string simulation_text(const Simulation& sim) {
  std::string tail;
  std::size_t from = sim.logs.size() > 2 ? sim.logs.size() - 2 : 0;
  for (std::size_t i = from; i < sim.logs.size(); ++i) {
    if (!tail.empty()) tail += " | ";
    tail += sim.logs[i];
  }
  return fmt::format("simulation: {} {}", vj::compact(*sim.err), tail);
}

bool landed(const std::optional<std::string>& confirmation) {
  return confirmation && (*confirmation == "confirmed" || *confirmation == "finalized");
}

}  // namespace

boost::asio::awaitable<Result<TradeStatus>> Executor::run_swap(std::uint64_t id, bool buy, double sol, bool live) {
  // Pre-trade tests, before any request.
  if (!keypair) co_return TradeStatus::rejected("no wallet loaded");
  const std::string owner = keypair->public_key_base58();
  if (!(sol > 0 && sol <= config.max_trade_sol))
    co_return TradeStatus::rejected(
        fmt::format("size must be above 0 and at most {} SOL", fmt_float_short(config.max_trade_sol)));
  if (live) {
    // Never counted against a daily.json that could not be read, nor under defaults that
    // stand in for a trade.toml that could not be.
    if (config.live_blocked) co_return TradeStatus::rejected(*config.live_blocked);
    auto look = daily_usable();
    const bool usable = co_await std::move(look);
    if (!usable) {
      if (daily_silent)
        co_return TradeStatus::rejected(fmt::format("could not count this swap in {}: {}; nothing was sent",
                                                    config::path_text(daily_file), *daily_silent));
      co_return TradeStatus::rejected(*live_refusal());
    }
    if (auto over = over_daily_limit(sol)) co_return TradeStatus::rejected(std::move(*over));
  }
  if (!buy && state.sol_balance) {
    const double have = *state.sol_balance;
    if (above(sol, FEE_RESERVE_SOL, have, kLamportsPerSol))
      co_return TradeStatus::rejected(fmt::format("not enough SOL: have {:.4f}, need {} + {} for fees", have,
                                                  fmt_float_short(sol), fmt_float_short(FEE_RESERVE_SOL)));
  }

  // Quote.
  auto quoted = co_await jupiter::quote(jupiter, client, buy, sol, config.max_slippage_bps);
  if (!quoted) co_return fail(std::move(quoted.error()));
  record_mut(id).quoted_price = quoted->usdt_amount / sol;

  if (buy && state.usdt_balance) {
    const double have = *state.usdt_balance;
    const double need = (1.0 + config.max_slippage_bps / 10'000.0) * quoted->usdt_amount;
    if (above(need, 0, have, kUsdtUnitsPerUsdt))
      co_return TradeStatus::rejected(fmt::format("not enough USDT: have {:.2f}, need up to {:.2f}", have, need));
  }

  // Build.
  std::string build_owner = owner;
  auto built = co_await jupiter::build(jupiter, client, std::move(quoted->value), std::move(build_owner),
                                       config.max_priority_fee_lamports);
  if (!built) co_return fail(std::move(built.error()));

  // Sign: the wallet becomes the one signer of the received message.
  auto unsigned_tx = Transaction::parse(built->transaction);
  if (!unsigned_tx) co_return fail(std::move(unsigned_tx.error()));
  auto signed_tx = unsigned_tx->sign(*keypair);
  if (!signed_tx) co_return fail(std::move(signed_tx.error()).context("signing"));
  const std::string transaction = base64_encode(signed_tx->serialize());
  // The transaction's id on the chain: its first signature, known before it is sent.
  const std::string signature = base58_encode(signed_tx->signatures().at(0));
  set_status(id, TradeStatus::simulating());

  // Simulate.
  std::string to_simulate = transaction;
  auto sim = co_await rpc.simulate(std::move(to_simulate));
  if (!sim) co_return fail(std::move(sim.error()));
  if (sim->err) co_return TradeStatus::failed(simulation_text(*sim));
  if (!live) co_return TradeStatus::simulated();

  // Count, then send: the day's count must never miss a transaction that may land. The file
  // is read again under its lock, the limit tested and the count written in one step, so no
  // other process counts from the same figure.
  if (config.live_blocked) co_return TradeStatus::rejected(*config.live_blocked);
  auto counting = count_daily(sol);
  if (auto refused = co_await std::move(counting)) co_return TradeStatus::rejected(std::move(*refused));
  state.used_today = daily.used_on(date_today());
  std::string to_send = transaction;
  auto answered = co_await rpc.send(std::move(to_send));
  if (!answered) co_return fail(std::move(answered.error()));
  // The node's answer is only a claim; the transaction names itself.
  if (*answered != signature)
    logger().warn("trade #{}: sendTransaction answered signature {}, the transaction's own is {}; watching {}", id,
                  *answered, signature, signature);
  record_mut(id).signature = signature;
  set_status(id, TradeStatus::confirming());

  std::string to_confirm = transaction;
  std::string confirm_signature = signature;
  TradeStatus outcome =
      co_await confirm(std::move(confirm_signature), std::move(to_confirm), built->last_valid_block_height);
  if (outcome.kind() != TradeStatus::Kind::Confirmed) co_return outcome;

  std::string settle_owner = owner;
  std::string settle_signature = signature;
  co_await settle(id, buy, sol, std::move(settle_owner), std::move(settle_signature));
  co_return TradeStatus::confirmed();
}

std::optional<std::string> Executor::over_daily_limit(double sol) const {
  const std::string now = date_today();
  if (!daily.over_limit(sol, config.max_daily_sol, now)) return std::nullopt;
  return fmt::format("daily limit: {} of {} SOL already traded today", day_count_text(daily.used_on(now)),
                     fmt_float_short(config.max_daily_sol));
}

boost::asio::awaitable<TradeStatus> Executor::confirm(std::string signature, std::string transaction,
                                                      std::uint64_t last_valid_block_height) {
  using channel::Clock;
  const auto start = Clock::now();
  auto last_send = start;
  for (;;) {
    co_await channel::sleep(timing.poll);

    std::string statuses_method = "getSignatureStatuses";
    json statuses = statuses_params(signature);
    auto answer = co_await rpc.call<json>(std::move(statuses_method), std::move(statuses));
    // True only when the node answered and knows nothing of the transaction.
    bool unseen = false;
    if (answer) {
      auto status = first_signature_status(*answer);
      unseen = !status;
      if (status && status->err)
        co_return TradeStatus::failed("landed but failed on-chain: " + vj::compact(*status->err));
      if (status && landed(status->confirmation_status)) co_return TradeStatus::confirmed();
    }

    if (Clock::now() - last_send >= timing.resend) {
      std::string height_method = "getBlockHeight";
      json height_params = block_height_params();
      auto height = co_await rpc.call<std::uint64_t>(std::move(height_method), std::move(height_params));
      const bool past = height && *height > last_valid_block_height;
      // Expiry is only told when this pass saw that the transaction has not landed: after a
      // failed status query, or while it is processed but not yet confirmed, it may still
      // count, and the wait goes on to confirmation or the time limit.
      if (past && unseen) co_return TradeStatus::failed("expired before landing; nothing was swapped");
      if (!past) {
        std::string again = transaction;
        (void)co_await rpc.send(std::move(again));
      }
      last_send = Clock::now();
    }

    if (Clock::now() - start > timing.confirm_limit) {
      const double secs = std::chrono::duration<double>(timing.confirm_limit).count();
      co_return TradeStatus::failed(
          fmt::format("no confirmation after {} s; check the signature on Solscan", fmt_float_short(secs)));
    }
  }
}

boost::asio::awaitable<void> Executor::settle(std::uint64_t id, bool buy, double sol, std::string owner,
                                              std::string signature) {
  for (int read = 0; read < timing.settle_reads; ++read) {
    std::string sig = signature;
    std::string who = owner;
    std::string mint(USDT_MINT);
    auto settled = co_await rpc.settlement(std::move(sig), std::move(who), std::move(mint));
    if (!settled) {
      logger().warn("trade #{}: could not read settlement: {:#}", id, settled.error());
      co_return;
    }
    if (*settled) {
      TradeRecord& record = record_mut(id);
      record.fill_price = (buy ? -(*settled)->change : (*settled)->change) / sol;
      record.fee_sol = (*settled)->fee_sol;
      co_return;
    }
    co_await channel::sleep(timing.settle_pause);
  }
}

}  // namespace velmora_core::trade
