/*
 * Runs the trade task: one loop that waits for commands or the refresh timer and acts on an
 * Executor. Each command is awaited to its end before the next is taken, so swaps, wallet creation
 * and refreshes started here never overlap and the executor's state has one user at a time. handle
 * changes that state and publishes it at the points the view should see, while run_swap does the
 * trading itself.
 */
#include "trade/task.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "platform/file_work_wait.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "trade/wallet.hpp"

namespace velmora_core::trade {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() { return log::get(kLogTarget); }

// Built outside the coroutine (see platform/coro.hpp): the new keypair is dropped (and wiped)
// on the worker; the answer is why it could not be made.
auto wallet_create_job(std::filesystem::path path) {
  // The job owns its copy of the path because it runs on the worker, apart from the coroutine that
  // made it.
  return [path = std::move(path)]() -> std::optional<std::string> {
    auto k = wallet::create(path);
    if (!k) return fmt::format("{:#}", k.error());
    return std::nullopt;
  };
}

}  // namespace

asio::awaitable<void> Executor::handle(TradeCmd command) {
  if (std::holds_alternative<TradeCmd::Refresh>(command.value)) {
    co_await refresh_balances();
  } else if (std::holds_alternative<TradeCmd::CreateWallet>(command.value)) {
    // A loaded wallet is never replaced; the command is then ignored.
    if (keypair) co_return;
    {
      // The new keypair is dropped (and wiped) on the worker: the view shows what loading the
      // new file gives, as at a later start.
      auto job = wallet_create_job(config.keypair_path);
      auto waiting = files::run_within(*worker, std::move(job), timing.file_bound, files::FileWorker::Kind::Write);
      auto made = co_await std::move(waiting);
      // Two layers: an empty `made` means no answer within file_bound, while an answer holds the
      // reason for failure, or nothing on success.
      std::optional<std::string> why =
          made ? std::move(*made)
               : std::optional(fmt::format("{} does not answer", config::path_text(config.keypair_path.parent_path())));
      if (why) {
        state.wallet = WalletView::error(fmt::format("could not create wallet: {}", *why));
        publish();
        co_return;
      }
    }
    // The balances belong to the wallet's owner, so the key has to be loaded before they are asked
    // for.
    co_await load_wallet();
    co_await refresh_balances();
    publish();
  } else if (auto* set_live = std::get_if<TradeCmd::SetLive>(&command.value)) {
    // Live mode needs a loaded wallet; without one the request ends in dry run.
    bool live = set_live->live && keypair.has_value();
    if (set_live->live) {
      // The request is when a daily.json that could not be used is looked at again.
      auto look = daily_usable();
      (void)co_await std::move(look);
      if (auto why = live_refusal(); why && live) {
        logger().warn("live trading refused: {}", *why);
        live = false;
      }
    }
    state.live = live;
    logger().warn("trading mode: {}", state.live ? "LIVE" : "dry run");
    publish();
  } else if (auto* swap = std::get_if<TradeCmd::Swap>(&command.value)) {
    const bool buy = swap->buy;
    const double sol = swap->sol;
    state.busy = true;
    // The id, not the position, names the record from here on, as run_swap finds it again through
    // record_mut(id).
    const std::uint64_t id = next_id++;
    TradeRecord record;
    record.id = id;
    record.time = fmt_local(static_cast<std::int64_t>(unix_ms() / 1000), "%H:%M:%S");
    record.buy = buy;
    record.sol = sol;
    record.live = state.live;
    // Read before the record is moved away below; the mode is thus fixed for the whole swap.
    const bool live = record.live;
    state.records.insert(state.records.begin(), std::move(record));
    // Newest records stand first, so cutting the tail drops the oldest.
    if (state.records.size() > kMaxRecords) state.records.resize(kMaxRecords);
    publish();

    auto result = co_await run_swap(id, buy, sol, live);
    // A refusal or failed simulation comes back as a status of its own; an error, such as a failed
    // quote, becomes a failed status with its text.
    TradeStatus outcome = result ? std::move(*result) : TradeStatus::failed(fmt::format("{:#}", result.error()));
    set_status(id, std::move(outcome));
    // Cleared and published before the balances are read, so the view does not stay busy during
    // those requests.
    state.busy = false;
    publish();
    co_await refresh_balances();
  }
}

asio::awaitable<Result<void>> run(config::TradeConfig config, std::vector<std::string> notes,
                                  std::shared_ptr<JupiterApi> jupiter, channel::QueueReceiver<TradeCmd> commands,
                                  channel::WatchSender<TradeState> state, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  ExecutorFiles files = options.files ? std::move(*options.files) : ExecutorFiles::from_process();
  auto creating = Executor::create(ex, std::move(config), std::move(notes), std::move(jupiter), std::move(state),
                               std::move(files));
  auto made = co_await std::move(creating);
  if (!made) co_return fail(std::move(made.error()));
  Executor executor = std::move(*made);
  executor.timing = options.timing;

  co_await executor.refresh_balances();
  // The first tick is set one full period ahead because the balances were read just above.
  channel::Interval timer(executor.timing.refresh, channel::MissedTick::Burst,
                          channel::Clock::now() + executor.timing.refresh);

  for (;;) {
    const std::size_t picked = co_await channel::select(commands, timer);
    if (picked == 0) {
      auto command = commands.try_receive();
      if (!command) {
        // The loop ends only when the queue is both empty and closed, so commands already queued
        // are still handled; an empty wake-up just waits again.
        if (commands.is_closed()) break;
        continue;
      }
      co_await executor.handle(std::move(*command));
    } else if (timer.take()) {
      co_await executor.refresh_balances();
    }
  }
  co_return Result<void>{};
}

}  // namespace velmora_core::trade
