/*
 * Runs trade::run whole against a fake Solana RPC node and a fake swap API, then checks the
 * published state, the requests received and the log. A test first prepares what the task will
 * find, such as a wallet file or a changed answer, then calls run(), which passes commands through
 * a bounded queue and returns once the task has ended. Commands still queued when the sender goes
 * are carried out first. last() reads the receiver that run() creates, so it needs a run() before
 * it.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/trade_fixture.hpp"
#include "trade/task.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace channel = velmora_core::channel;
namespace trade = velmora_core::trade;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using trade::TradeCmd;
using trade::TradeState;
using trade::TradeStatus;
using trade::WalletView;
using velmora_test::FakeSolana;
using velmora_test::FakeSwapApi;
using velmora_test::HttpReply;

// The trade task on a two-thread runtime with its files in a temporary folder and both
// services on loopback. Commands are fed through the real queue; the task's last published
// view stays readable after it ended.
class TradeTaskTest : public velmora_test::TradeTest {
 protected:
  // The default answers let a swap succeed: 15000000 is 15 USDT at six decimals, which for 0.1 SOL
  // gives the price 150 expected below, and a simulation with a null err counts as passed.
  // 1500000000 lamports are 1.5 SOL.
  void SetUp() override {
    set_up_trade(solana.url(), api.server.base_url(), 1000);
    api.quote_answers("15000000");
    solana.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
    solana.result("getTokenAccountsByOwner",
                  R"({"context":{"slot":1},"value":[{"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":20.5}}}}}}]})");
    solana.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
  }
  // Writes a new key file where the task will look for it and makes the fake API build
  // transactions for that key. It throws on failure because gtest's ASSERT macros work only in
  // functions returning void.
  trade::PublicKey make_wallet() {
    auto k = trade::wallet::create(config.keypair_path);
    if (!k) throw std::runtime_error(k.error().full());
    api.build_for(k->public_key(), 1000);
    return k->public_key();
  }

  // Sends the commands in order, keeps the queue open until `hold` is true (when given), then
  // drops the sender, which closes the queue; gives the task's own result.
  velmora_core::Result<void> run(std::vector<TradeCmd> commands, std::function<bool()> hold = {}) {
    // A new channel per run keeps a second run in one test from showing the first one's state. The
    // receiver is stored before the task starts, so reply handlers can call last() while it runs.
    auto [tx, rx] = channel::make_watch(TradeState{});
    view.emplace(rx);
    return velmora_test::run_async(drive(this, std::move(commands), std::move(hold), std::move(tx)));
  }

  // Spawned detached, this coroutine must own what it uses, so its parameters are taken by value
  // and live in its frame.
  static asio::awaitable<void> feed(channel::QueueSender<TradeCmd> tx, std::vector<TradeCmd> commands,
                                    std::function<bool()> hold) {
    for (auto& c : commands) {
      auto sent = co_await tx.send(std::move(c));
      if (!sent) throw std::runtime_error("command not sent");
    }
    // Polls every 10 ms and gives up after 3000 rounds, about 30 seconds, so a condition that is
    // never met does not hang the test. An empty `hold` skips the loop.
    for (int i = 0; hold && !hold() && i < 3000; ++i) co_await channel::sleep(10ms);
  }

  static asio::awaitable<velmora_core::Result<void>> drive(TradeTaskTest* t, std::vector<TradeCmd> commands,
                                                           std::function<bool()> hold,
                                                           channel::WatchSender<TradeState> state) {
    // The queue takes 16 commands while one test sends 51, so feed() has to run beside the task.
    // Its sender is moved in, which leaves none here to keep the queue open.
    auto [qtx, qrx] = channel::make_queue<TradeCmd>(16);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, feed(std::move(qtx), std::move(commands), std::move(hold)), asio::detached);
    trade::RunOptions options;
    options.files = t->files;
    options.timing = t->timing;
    co_return co_await trade::run(t->config, {}, t->jupiter, std::move(qrx), std::move(state), std::move(options));
  }

  TradeState last() const { return view->get(); }

  // The RPC methods in arrival order, each balance refresh (its two reads in either order)
  // written as "refresh".
  std::vector<std::string> steps() const {
    // Each second read adds one entry at its own place: getBalance, getTokenAccountsByOwner,
    // simulateTransaction gives refresh, simulateTransaction. A single read left over is not
    // listed.
    std::vector<std::string> out;
    int reads = 0;
    for (auto& m : solana.methods()) {
      if (m == "getBalance" || m == "getTokenAccountsByOwner") {
        if (++reads % 2 == 0) out.push_back("refresh");
      } else {
        out.push_back(m);
      }
    }
    return out;
  }

  FakeSwapApi api;
  FakeSolana solana;
  trade::Timing timing;
  std::optional<channel::WatchReceiver<TradeState>> view;
};

TEST_F(TradeTaskTest, CommandsRunOneAfterAnotherEachSwapWithItsRefresh) {
  make_wallet();
  std::vector<TradeState> at_simulation;
  // Replaces the default answer to copy the published state when the request arrives, in the
  // middle of a swap.
  solana.on("simulateTransaction", [&](const nlohmann::json&) {
    at_simulation.push_back(last());
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
  });

  auto ended = run({TradeCmd::Swap{false, 0.1}, TradeCmd::Swap{false, 0.2}});

  ASSERT_TRUE(ended.has_value()) << ended.error().full();
  EXPECT_EQ(steps(), (std::vector<std::string>{"refresh", "simulateTransaction", "refresh", "simulateTransaction",
                                               "refresh"}));
  ASSERT_EQ(at_simulation.size(), 2u);
  EXPECT_TRUE(at_simulation[0].busy);
  // The newest record comes first, so index 1 is the earlier swap.
  ASSERT_EQ(at_simulation[1].records.size(), 2u);
  EXPECT_EQ(at_simulation[1].records[1].status, TradeStatus::simulated());  // the first, finished

  TradeState end = last();
  EXPECT_FALSE(end.busy);
  ASSERT_EQ(end.records.size(), 2u);
  EXPECT_EQ(end.records[0].id, 2u);
  EXPECT_EQ(end.records[0].sol, 0.2);
  EXPECT_FALSE(end.records[0].live);
  EXPECT_EQ(end.records[1].id, 1u);
  EXPECT_EQ(end.records[1].status, TradeStatus::simulated());
  EXPECT_TRUE(std::regex_match(end.records[0].time, std::regex(R"(\d\d:\d\d:\d\d)"))) << end.records[0].time;
  EXPECT_EQ(end.sol_balance, 1.5);
  EXPECT_EQ(end.usdt_balance, 20.5);
}

TEST_F(TradeTaskTest, FiftyFirstSwapPushesTheOldestRecordOut) {
  // Without a wallet each swap is rejected before any request goes out, yet it still takes an id
  // and a record. With 50 records kept, ids 51 down to 2 remain.
  std::vector<TradeCmd> commands(51, TradeCmd::Swap{true, 0.1});
  auto ended = run(std::move(commands));
  ASSERT_TRUE(ended.has_value());
  TradeState end = last();
  ASSERT_EQ(end.records.size(), 50u);
  EXPECT_EQ(end.records.front().id, 51u);
  EXPECT_EQ(end.records.back().id, 2u);
  EXPECT_EQ(end.records.front().status, TradeStatus::rejected("no wallet loaded"));
  EXPECT_FALSE(end.busy);
  EXPECT_TRUE(solana.calls().empty());
  EXPECT_TRUE(api.server.requests().empty());
}

TEST_F(TradeTaskTest, SwapErrorBecomesFailedWithItsWholeChain) {
  make_wallet();
  // Base64 comes in groups of four characters, so three cannot be decoded. The quote was answered
  // before this step, so the failed record keeps its price, and the task itself ends without
  // error.
  api.build(HttpReply::json(R"({"swapTransaction":"abc","lastValidBlockHeight":5})"));
  velmora_test::LogCapture logs;
  auto ended = run({TradeCmd::Swap{false, 0.1}});
  ASSERT_TRUE(ended.has_value());
  TradeState end = last();
  ASSERT_EQ(end.records.size(), 1u);
  EXPECT_EQ(end.records[0].status, TradeStatus::failed("swap transaction is not base64: invalid base64 length 3"));
  EXPECT_EQ(end.records[0].quoted_price, 150.0);
  EXPECT_FALSE(end.busy);
  EXPECT_TRUE(logs.contains(
      R"(INFO velmora_core::trade: trade #1: Failed("swap transaction is not base64: invalid base64 length 3"))"));
}

TEST_F(TradeTaskTest, QuoteOfAnotherMintEndsFailedWithNothingBuilt) {
  make_wallet();
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  // Only the mint differs from a good quote. The mismatch is found before a price is stored or a
  // build requested.
  api.quote_answers("15000000", [&](nlohmann::json& q) { q["outputMint"] = usdc; });
  auto ended = run({TradeCmd::Swap{false, 0.1}});
  ASSERT_TRUE(ended.has_value());
  TradeState end = last();
  ASSERT_EQ(end.records.size(), 1u);
  EXPECT_EQ(end.records[0].status,
            TradeStatus::failed("quote does not match the request: outputMint \"" + usdc + "\", asked for \"" +
                                std::string(trade::USDT_MINT) + "\""));
  EXPECT_FALSE(end.records[0].quoted_price);
  EXPECT_EQ(api.requests("/swap/v1/quote").size(), 1u);
  EXPECT_TRUE(api.requests("/swap/v1/swap").empty());
  EXPECT_EQ(solana.count("simulateTransaction") + solana.count("sendTransaction"), 0u);
}

TEST_F(TradeTaskTest, TradingModeIsLoggedOnEveryRequestAndNeedsAWallet) {
  {
    // This capture ends with the block, before the second part starts its own. Without a wallet
    // the line logged names the mode still in force, not the one asked for.
    velmora_test::LogCapture logs;
    auto ended = run({TradeCmd::SetLive{true}});
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(last().live);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::trade: trading mode: dry run"});
  }
  make_wallet();
  velmora_test::LogCapture logs;
  auto ended = run({TradeCmd::SetLive{true}, TradeCmd::SetLive{true}});
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(last().live);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN velmora_core::trade: trading mode: LIVE",
                                                    "WARN velmora_core::trade: trading mode: LIVE"}));
  // The fake is shared by both runs, so this also shows that the run without a wallet read no
  // balance.
  EXPECT_EQ(steps(), std::vector<std::string>{"refresh"});  // the start's only
}

TEST_F(TradeTaskTest, CreateWalletMakesOneWalletAndLeavesItAlone) {
  auto ended = run({TradeCmd::CreateWallet{}, TradeCmd::CreateWallet{}});
  ASSERT_TRUE(ended.has_value());
  auto stored = trade::wallet::load(config.keypair_path);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(velmora_test::mode_of(config.keypair_path), 0600u);
  TradeState end = last();
  EXPECT_EQ(end.wallet, WalletView::loaded((*stored)->public_key_base58()));
  EXPECT_EQ(end.sol_balance, 1.5);
  // One refresh after the creation; the second command did nothing.
  EXPECT_EQ(steps(), std::vector<std::string>{"refresh"});
}

TEST_F(TradeTaskTest, CreateWalletOverAFileThatFailedToLoadLeavesTheFile) {
  fs::create_directories(config.keypair_path.parent_path());
  // Three numbers are no 64-byte keypair, so loading fails. Mode 0644 differs from the 0600 of a
  // created wallet, so a replaced file would show by its mode too.
  velmora_test::write_text(config.keypair_path, "[1,2,3]");
  fs::permissions(config.keypair_path, fs::perms(0644));
  auto ended = run({TradeCmd::CreateWallet{}});
  ASSERT_TRUE(ended.has_value());
  TradeState end = last();
  EXPECT_EQ(end.wallet.kind(), WalletView::Kind::Error);
  EXPECT_THAT(end.wallet.text(), StartsWith("could not create wallet: "));
  EXPECT_THAT(end.wallet.text(), HasSubstr("File exists"));
  EXPECT_EQ(velmora_test::read_text(config.keypair_path), "[1,2,3]");
  EXPECT_EQ(velmora_test::mode_of(config.keypair_path), 0644u);
}

TEST_F(TradeTaskTest, TicksMissedDuringALongSwapFireOnceItEnded) {
  make_wallet();
  // Has to be set before run(), since drive() copies the timing into the task's options.
  timing.refresh = 100ms;
  // The swap outlasts at least eight periods of the timer.
  solana.reply_delay("simulateTransaction", 900ms);
  std::size_t reads_at_swap_end = 0;
  auto ended = run({TradeCmd::Swap{false, 0.1}}, [&] {
    auto s = steps();
    auto sim = std::find(s.begin(), s.end(), "simulateTransaction");
    // Until the simulation has arrived the distance is 0, and the subtraction below would wrap to
    // a huge number and end the hold at once.
    if (sim == s.end()) return false;
    reads_at_swap_end = static_cast<std::size_t>(s.end() - sim) - 1;
    // The swap's own refresh, then the eight missed ticks.
    return reads_at_swap_end >= 9;
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(reads_at_swap_end, 9u);
  EXPECT_EQ(steps().at(0), "refresh");
  EXPECT_EQ(steps().at(1), "simulateTransaction");
}

}  // namespace
