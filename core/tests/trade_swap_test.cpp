/*
 * Runs trade::Executor's swap pipeline against two loopback fakes, one for the quote and build
 * requests and one for the Solana RPC calls. A fixture test sets the fakes' answers, calls swap()
 * and checks the returned Outcome together with the requests the fakes recorded. The order held in
 * place is quote, build, sign, simulate, count the day, send, poll for confirmation and read the
 * settlement; a dry run ends after the simulation. Refusals and failed swaps come back as a
 * TradeStatus value, while broken answers and failed requests come back as an error. Every swap()
 * makes a new executor, but the fakes, their call logs and the files last for the whole test, so
 * later swaps see what earlier ones left.
 */
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/trade_fixture.hpp"
#include "trade/base58.hpp"
#include "trade/base64.hpp"
#include "trade/jupiter.hpp"
#include "trade/mod.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace channel = velmora_core::channel;
namespace trade = velmora_core::trade;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using trade::Executor;
using trade::TradeRecord;
using trade::TradeState;
using trade::TradeStatus;
using velmora_test::FakeSolana;
using velmora_test::FakeSwapApi;
using velmora_test::HttpReply;

// Held as std::string so that the expected URLs, bodies and messages below can be joined with +.
const std::string kSol(trade::SOL_MINT);
const std::string kUsdt(trade::USDT_MINT);


// Builds a getTransaction result in which the owner's USDT balance goes from pre to post and the
// fee is in lamports. The fill price follows from the change over the SOL size: 100 to 114.9 on
// 0.1 SOL is 14.9 / 0.1 = 149.
std::string settlement_text(const std::string& owner, double pre, double post, std::uint64_t fee) {
  auto entry = [&](double amount) {
    return json{{"owner", owner}, {"mint", kUsdt}, {"uiTokenAmount", {{"uiAmount", amount}}}};
  };
  // The braces around a single entry make a one-element array, which is the shape of the token
  // balance lists.
  json result = {{"meta", {{"fee", fee}, {"preTokenBalances", {entry(pre)}}, {"postTokenBalances", {entry(post)}}}}};
  return result.dump();
}

TEST(SwapQuoteRequest, SendsTheFiveParametersInOrderWithRoundedLamports) {
  // No request is sent in this test: quote_request only builds the request, and its URL is read
  // back as text.
  auto gate = velmora_core::JupiterApi::create(std::nullopt, std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9");
  struct Case {
    bool buy;
    double sol;
    std::string url;
  };
  // The amount is the SOL side in both directions. A sell fixes the input with ExactIn, so 0.1 SOL
  // gives 100000000 lamports in; a buy swaps the mints and fixes the output with ExactOut, so 1.5
  // SOL gives 1500000000 lamports out.
  const std::vector<Case> cases = {
      {false, 0.1,
       "http://127.0.0.1:9/swap/v1/quote?inputMint=" + kSol + "&outputMint=" + kUsdt +
           "&amount=100000000&swapMode=ExactIn&slippageBps=75"},
      {true, 1.5,
       "http://127.0.0.1:9/swap/v1/quote?inputMint=" + kUsdt + "&outputMint=" + kSol +
           "&amount=1500000000&swapMode=ExactOut&slippageBps=75"},
  };
  for (const auto& c : cases) EXPECT_EQ(trade::jupiter::quote_request(*gate, c.buy, c.sol, 75).full_url(), c.url);
  // The expected URLs are built from the same constant, so they could not show a character lost or
  // doubled in the mint; its length does.
  EXPECT_EQ(trade::SOL_MINT.size(), 43u);
  // Halves of a lamport go away from zero; nearer values to the nearest lamport.
  EXPECT_EQ(trade::jupiter::lamports(0.0000000005), 1u);
  EXPECT_EQ(trade::jupiter::lamports(0.0000000014), 1u);
  EXPECT_EQ(trade::jupiter::lamports(0.0000000016), 2u);
  EXPECT_EQ(trade::jupiter::lamports(10.0), 10'000'000'000u);
  // Past 2^64 lamports the amount saturates instead of wrapping.
  EXPECT_EQ(trade::jupiter::lamports(9.3e9), 9'300'000'000'000'000'000u);
  // 1.9e10 SOL is 1.9e19 lamports, just above 2^64 (about 1.845e19), and the largest double times
  // 1e9 is infinite; a plain cast of such values to an integer is undefined behaviour. The 9.3e9
  // case before it is past 2^63 but still fits, so it must come out exact.
  for (double huge : {1.9e10, 1e300, std::numeric_limits<double>::max()})
    EXPECT_EQ(trade::jupiter::lamports(huge), std::numeric_limits<std::uint64_t>::max()) << huge;
}

// One executor per test with its files in a temporary folder, a wallet, the two loopback
// services and durations short enough for the confirmation loop.
class SwapTest : public velmora_test::TradeTest {
 protected:
  // Prepares answers under which a plain swap of 0.1 SOL succeeds; a test then replaces only the
  // answers it is about. The URLs, config and files must be set up first, because the wallet is
  // written to the path in the config.
  void SetUp() override {
    set_up_trade(solana.url(), api.server.base_url(), 1000);
    auto k = trade::wallet::create(config.keypair_path);
    if (!k) throw std::runtime_error(k.error().full());
    owner = k->public_key();
    owner_text = k->public_key_base58();

    // Polls come four times as often as re-sends. The 20 s limit is far longer than a normal run
    // needs, so only tests that shorten it reach the time limit.
    timing.poll = 10ms;
    timing.resend = 40ms;
    timing.confirm_limit = 20s;
    timing.settle_pause = 10ms;

    // 15000000 units are 15 USDT, so 0.1 SOL is quoted at 150. The transaction is valid up to
    // block height 1000 and the node reports 900, so nothing expires unless a test changes the
    // height.
    api.quote_answers("15000000");
    api.build_for(owner, 1000);
    solana.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":null,"logs":["Program log: ok"]}})");
    solana.result("getSignatureStatuses",
                  R"({"context":{"slot":1},"value":[{"confirmationStatus":"confirmed","err":null}]})");
    solana.result("getBlockHeight", "900");
    solana.result("getTransaction", settlement_text(owner_text, 100.0, 114.9, 5000));
  }
  // What is left of one swap, copied out of the executor before it is destroyed. A final status is
  // read from result; when result is an error, record.status still shows the last step that was
  // reached.
  struct Outcome {
    velmora_core::Result<TradeStatus> result;
    TradeRecord record;
    TradeState state;
    // The executor's own count for today. It is kept apart from state.used_today, which is shown
    // to viewers, and from the daily file, so the tests can check each of the three.
    double daily_in_memory = 0;
  };
  using Prepare = std::function<void(Executor&)>;

  // Runs one swap as the trade task does: record 1 first in the list, then the pipeline.
  Outcome swap(bool buy, double sol, bool live, Prepare prepare = {}) {
    return velmora_test::run_async(drive(this, buy, sol, live, std::move(prepare)));
  }

  // The parameters other than the fixture pointer are taken by value so that they live in the
  // coroutine frame across every co_await. The fixture outlives the run because swap() blocks
  // until it ends.
  static asio::awaitable<Outcome> drive(SwapTest* t, bool buy, double sol, bool live, Prepare prepare) {
    // The receiver is stored before the executor exists, so a fake's handler can call published()
    // at any point of the swap.
    auto [tx, rx] = channel::make_watch(TradeState{});
    t->view.emplace(rx);
    auto ex = co_await asio::this_coro::executor;
    auto creating = Executor::create(ex, t->config, {}, t->jupiter, std::move(tx), t->files);
    auto made = co_await std::move(creating);
    if (!made) throw std::runtime_error(made.error().full());
    Executor& exec = *made;
    exec.timing = t->timing;
    // Runs after create, so a test can override what the executor was created with, such as its
    // keypair, daily count or config, and before run_swap looks at any of it.
    if (prepare) prepare(exec);
    TradeRecord record;
    record.id = 1;
    record.buy = buy;
    record.sol = sol;
    record.live = live;
    // run_swap gets only the id and reports price, status and signature through the record that
    // carries it, so the record has to be in the list first.
    exec.state.records.insert(exec.state.records.begin(), record);
    auto result = co_await exec.run_swap(1, buy, sol, live);
    // The record and state are copied here because exec dies with this coroutine.
    co_return Outcome{std::move(result), exec.record_mut(1), exec.state, exec.daily.used_today()};
  }

  // The published view, read from the fakes' handlers while the swap runs.
  TradeState published() const { return view->get(); }

  FakeSwapApi api;
  FakeSolana solana;
  trade::PublicKey owner{};
  std::string owner_text;
  trade::Timing timing;
  // Empty until the first swap creates the channel, so published() must not be called before then.
  // Each further swap replaces the receiver with one for its own executor.
  std::optional<channel::WatchReceiver<TradeState>> view;
};

TEST_F(SwapTest, DryRunStopsAfterASignedSimulationWithNothingCountedOrSent) {
  std::optional<TradeState> at_simulation;
  // Takes a copy of the published state at the moment the node is asked to simulate, which shows
  // what a viewer saw before the result was known.
  solana.on("simulateTransaction", [&](const json&) {
    at_simulation = published();
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
  });

  auto out = swap(false, 0.1, false);

  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::simulated());
  // The whole list of RPC calls is compared, so an unwanted send, status poll or settlement read
  // would show up here as well.
  EXPECT_EQ(solana.methods(), std::vector<std::string>{"simulateTransaction"});
  EXPECT_EQ(solana.verified(), 1);
  EXPECT_EQ(solana.refused(), 0);
  // sigVerify makes the node check the signature during the simulation, so the transaction has to
  // be signed even for a dry run.
  EXPECT_EQ(solana.calls().at(0).params.at(1),
            json::parse(R"({"commitment":"processed","encoding":"base64","sigVerify":true})"));
  EXPECT_FALSE(fs::exists(files.daily));
  EXPECT_EQ(out.daily_in_memory, 0.0);
  EXPECT_FALSE(out.record.signature);
  // 15 USDT quoted for 0.1 SOL is a price of 150 USDT per SOL.
  EXPECT_DOUBLE_EQ(out.record.quoted_price.value_or(0), 150.0);

  // Signed before the simulation, which therefore already saw Simulating and the price.
  ASSERT_TRUE(at_simulation);
  ASSERT_EQ(at_simulation->records.size(), 1u);
  EXPECT_EQ(at_simulation->records[0].status, TradeStatus::simulating());
  EXPECT_DOUBLE_EQ(at_simulation->records[0].quoted_price.value_or(0), 150.0);

  auto quotes = api.requests("/swap/v1/quote");
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0].query, "inputMint=" + kSol + "&outputMint=" + kUsdt +
                                 "&amount=100000000&swapMode=ExactIn&slippageBps=50");
  auto builds = api.requests("/swap/v1/swap");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].method, "POST");
  // The body is compared as text. The keys stand in alphabetical order, as nlohmann::json writes
  // its default objects, and the quote is handed back whole, route plan included, because the
  // build has to be for exactly that quote.
  EXPECT_EQ(builds[0].body,
            R"({"dynamicComputeUnitLimit":true,"prioritizationFeeLamports":{"priorityLevelWithMaxLamports":)"
            R"({"maxLamports":100000,"priorityLevel":"high"}},"quoteResponse":{"inAmount":"100000000","inputMint":")" +
                kSol + R"(","otherAmountThreshold":"15000000","outAmount":"15000000","outputMint":")" + kUsdt +
                R"(","priceImpactPct":"0","routePlan":[{"percent":100,"swapInfo":{"ammKey":"X","inAmount":"100000000",)"
                R"("inputMint":")" + kSol + R"(","outAmount":"15000000","outputMint":")" + kUsdt +
                R"("}}],"slippageBps":50,"swapMode":"ExactIn"},"userPublicKey":")" + owner_text + R"("})");
}

TEST_F(SwapTest, LiveSellCountsTheDayBeforeSendingThenConfirmsAndSettles) {
  std::optional<std::string> daily_at_send;
  std::optional<TradeState> at_send;
  solana.on("sendTransaction", [&](const json& params) {
    // Only the first send is recorded, since the loop may send again while it waits and the state
    // would by then have moved on.
    if (!daily_at_send) {
      daily_at_send = velmora_test::read_text(files.daily);
      at_send = published();
    }
    // The fake already verified the signature; answer it as the node does.
    auto bytes = trade::base64_decode(params[0].get<std::string>());
    auto tx = trade::Transaction::parse(*bytes);
    return FakeSolana::result_reply(json(trade::base58_encode(tx->signatures()[0])).dump());
  });
  // The first two polls find nothing and the third answers finalized, so the test covers both
  // waiting on a null entry and accepting a level above confirmed.
  std::vector<TradeState> while_confirming;
  solana.on("getSignatureStatuses", [&](const json&) {
    while_confirming.push_back(published());
    if (while_confirming.size() < 3) return FakeSolana::result_reply(R"({"context":{"slot":1},"value":[null]})");
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":[{"confirmationStatus":"finalized","err":null}]})");
  });

  // 0.11 SOL is exactly the 0.1 being sold plus the 0.01 kept for fees.
  auto out = swap(false, 0.1, true, [](Executor& e) { e.state.sol_balance = 0.11; });

  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::confirmed());
  EXPECT_EQ(solana.refused(), 0);
  // At least two signatures were checked by the fake: one for the simulation and one for each
  // send.
  EXPECT_GE(solana.verified(), 2);

  // The file read inside the send handler already holds 0.1 SOL, which proves the count is on disk
  // before the transaction leaves. Counting afterwards would lose the amount if the process
  // stopped between the two steps.
  ASSERT_TRUE(daily_at_send);
  auto counted = json::parse(*daily_at_send);
  EXPECT_EQ(counted.at("date"), trade::today());
  EXPECT_DOUBLE_EQ(counted.at("sol").get<double>(), 0.1);
  // The status is still Simulating while the send is under way; Confirming and the signature
  // appear only once the node has answered the send.
  EXPECT_EQ(at_send->records.at(0).status, TradeStatus::simulating());

  ASSERT_FALSE(while_confirming.empty());
  const TradeRecord& shown = while_confirming[0].records.at(0);
  EXPECT_EQ(shown.status, TradeStatus::confirming());
  ASSERT_TRUE(shown.signature);
  EXPECT_EQ(shown.signature, out.record.signature);
  EXPECT_DOUBLE_EQ(while_confirming[0].used_today, 0.1);
  EXPECT_EQ(solana.calls().at(1).method, "sendTransaction");
  EXPECT_EQ(solana.calls().at(1).params.at(0), solana.calls().at(0).params.at(0));  // the simulated text

  auto statuses = solana.calls();
  // Filters the local copy of the call list, which leaves the fake's own log complete for the
  // checks that follow.
  std::erase_if(statuses, [](auto& c) { return c.method != "getSignatureStatuses"; });
  EXPECT_EQ(statuses.at(0).params, json::array({json::array({*out.record.signature})}));

  auto settled = solana.calls().back();
  EXPECT_EQ(settled.method, "getTransaction");
  EXPECT_EQ(settled.params,
            json::array({*out.record.signature, json::parse(R"({"commitment":"confirmed","encoding":"jsonParsed",)"
                                                            R"("maxSupportedTransactionVersion":0})")}));
  // The owner's USDT rose from 100 to 114.9, so 14.9 / 0.1 = 149, below the quoted 150. The fee of
  // 5000 lamports is 0.000005 SOL.
  EXPECT_NEAR(out.record.fill_price.value_or(0), 149.0, 1e-9);
  EXPECT_NEAR(out.record.fee_sol.value_or(0), 0.000005, 1e-15);
  EXPECT_DOUBLE_EQ(out.state.used_today, 0.1);
}

TEST_F(SwapTest, LiveBuyAsksForTheExactSolOutAndPricesTheUsdtPaid) {
  // The balance falls from 100 to 84.9, so 15.1 USDT were paid for 0.1 SOL and the fill price is
  // 151. The price stays positive although the change is negative.
  solana.result("getTransaction", settlement_text(owner_text, 100.0, 84.9, 5000));

  auto out = swap(true, 0.1, true, [](Executor& e) {
    e.state.usdt_balance = 15.075;  // exactly the quote plus 0.5 % slippage
    e.state.sol_balance = 0.0;      // a buy needs no SOL beyond the fee
  });

  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::confirmed());
  EXPECT_EQ(api.requests("/swap/v1/quote").at(0).query,
            "inputMint=" + kUsdt + "&outputMint=" + kSol + "&amount=100000000&swapMode=ExactOut&slippageBps=50");
  EXPECT_DOUBLE_EQ(out.record.quoted_price.value_or(0), 150.0);
  EXPECT_NEAR(out.record.fill_price.value_or(0), 151.0, 1e-9);
}

// These refusals are decided from memory alone, before the quote is asked for. Each comes back as
// a Rejected status with a text for the user, not as an error.
TEST_F(SwapTest, PreTradeTestsRefuseBeforeAnyRequest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    bool buy;
    double sol;
    bool live;
    Prepare prepare;
    std::string text;
  };
  // NaN compares false with everything, so a check that only looks for sizes that are too small or
  // too large would let it through; the size must be shown to lie inside the range. On the daily
  // limit, 4.95 + 0.1 is 5.05, above 5. The last case is short by 0.00001 SOL, yet its message
  // shows 0.1100 because the balance is printed with four decimals.
  const std::vector<Case> cases = {
      {"no wallet", false, 0.1, false, [](Executor& e) { e.keypair.reset(); }, "no wallet loaded"},
      {"zero", false, 0.0, false, {}, "size must be above 0 and at most 1 SOL"},
      {"negative", true, -0.5, false, {}, "size must be above 0 and at most 1 SOL"},
      {"not a number", false, nan, false, {}, "size must be above 0 and at most 1 SOL"},
      {"above the limit", false, 1.0000001, false, {}, "size must be above 0 and at most 1 SOL"},
      {"another limit", false, 2.5, false, [](Executor& e) { e.config.max_trade_sol = 2.25; },
       "size must be above 0 and at most 2.25 SOL"},
      {"daily limit", false, 0.1, true, [](Executor& e) { e.daily = {trade::today(), 4.95}; },
       "daily limit: 4.950 of 5 SOL already traded today"},
      // A limit no person writes out in full is said in its shortest form.
      {"a tiny limit", false, 0.1, false, [](Executor& e) { e.config.max_trade_sol = 1e-300; },
       "size must be above 0 and at most 1e-300 SOL"},
      {"SOL short of a tiny size", false, 1e-9, false, [](Executor& e) { e.state.sol_balance = 0.001; },
       "not enough SOL: have 0.0010, need 1e-9 + 0.01 for fees"},
      {"SOL short", false, 0.1, false, [](Executor& e) { e.state.sol_balance = 0.10999; },
       "not enough SOL: have 0.1100, need 0.1 + 0.01 for fees"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = swap(c.buy, c.sol, c.live, c.prepare);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, TradeStatus::rejected(c.text));
    EXPECT_FALSE(out.record.quoted_price);
  }
  // The logs cover all the cases above together, so one request from any of them would fail here.
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_TRUE(solana.calls().empty());
  EXPECT_FALSE(fs::exists(files.daily));
}

TEST_F(SwapTest, SizesAndBalancesExactlyAtTheirLimitsAreAccepted) {
  struct Case {
    std::string name;
    double sol;
    bool live;
    Prepare prepare;
  };
  // The limits are inclusive. A balance that was never read skips the balance test instead of
  // counting as zero, and a count from another date is dropped: 5 + 1 SOL would otherwise pass the
  // limit of 5. The largest balance is 2^64 - 1 lamports written in SOL.
  const std::vector<Case> cases = {
      {"size equal to the limit", 1.0, false, {}},
      // 0.1 + 0.01 is 0.11000000000000001 as a double, a read balance of 0.11 is not.
      {"balance of size plus reserve", 0.1, false, [](Executor& e) { e.state.sol_balance = 0.11; }},
      {"day reaching the limit exactly", 0.05, true, [](Executor& e) { e.daily = {trade::today(), 4.95}; }},
      {"yesterday's usage does not count", 1.0, true, [](Executor& e) { e.daily = {"2000-01-01", 5.0}; }},
      {"no balances read yet", 0.5, false, {}},
      // Past 2^63 lamports: a balance no conversion may wrap round into a negative one.
      {"the largest balance a node can answer", 0.1, false,
       [](Executor& e) { e.state.sol_balance = 18446744073.709551615; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is set in memory: no file of an earlier case may hold a higher one.
    fs::remove(files.daily);
    auto out = swap(false, c.sol, c.live, c.prepare);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, c.live ? TradeStatus::confirmed() : TradeStatus::simulated());
  }
}

// The USDT a buy may need and the balance are compared without overflow, whatever their size.
TEST_F(SwapTest, UsdtAmountsOfAnySizeAreComparedWithoutOverflow) {
  struct Case {
    std::string name;
    std::string quoted_units;
    double balance;
    std::optional<std::string> refusal;
  };
  // 1e26 units at six decimals are 1e20 USDT, and the expected text is computed with the same
  // double arithmetic because the digits printed at that size depend on rounding. In the second
  // case 1e15 USDT are 1e21 units, past 2^63, and must still cover the 20.10 needed.
  const std::vector<Case> cases = {
      {"a quote past 2^63 units", "100000000000000000000000000", 20.0,
       fmt::format("not enough USDT: have 20.00, need up to {:.2f}",
                   (1.0 + config.max_slippage_bps / 10'000.0) * 1e20)},
      {"a balance past 2^63 units", "20000000", 1e15, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.quote_answers(c.quoted_units);
    const double balance = c.balance;
    auto out = swap(true, 0.1, false, [balance](Executor& e) { e.state.usdt_balance = balance; });
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, c.refusal ? TradeStatus::rejected(*c.refusal) : TradeStatus::simulated());
  }
}

// The USDT needed is known only from the quote, so this test comes after it, unlike the SOL test.
// A quote of 20 USDT plus 0.5 % slippage needs 20.10, more than the 20 held.
TEST_F(SwapTest, BuyShortOfUsdtAfterTheQuoteKeepsTheQuotedPrice) {
  api.quote_answers("20000000");
  auto out = swap(true, 0.1, true, [](Executor& e) { e.state.usdt_balance = 20.0; });
  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::rejected("not enough USDT: have 20.00, need up to 20.10"));
  // The price of 20 / 0.1 = 200 is stored before the balance is compared, so a refused buy still
  // shows what it would have cost.
  EXPECT_DOUBLE_EQ(out.record.quoted_price.value_or(0), 200.0);
  EXPECT_EQ(api.requests("/swap/v1/quote").size(), 1u);
  EXPECT_TRUE(api.requests("/swap/v1/swap").empty());
  EXPECT_FALSE(fs::exists(files.daily));
}

TEST_F(SwapTest, QuoteAmountMustBeANumberInAString) {
  // The USDT member of the answer: outAmount of a sell, inAmount of a buy; absent when none.
  auto usdt_as = [](std::optional<json> value) {
    return [value](json& q) {
      // The member is chosen from the quote's own swapMode, so one edit serves sells and buys
      // alike.
      const char* member = q.at("swapMode") == "ExactIn" ? "outAmount" : "inAmount";
      if (value) q[member] = *value;
      else q.erase(member);
    };
  };
  struct Case {
    bool buy;
    std::optional<json> usdt;
    std::string text;
  };
  // A JSON number is refused even when its value is right. The text must be used up to its end, so
  // a trailing space fails, and a minus sign fails even on zero. 1e999 overflows a double and +inf
  // is not finite. At most one leading plus is taken off, and what follows it may not carry
  // another sign.
  const std::vector<Case> cases = {
      {false, json(15000000), "quote has no outAmount"},
      {true, json(15000000), "quote has no inAmount"},
      {false, std::nullopt, "quote has no outAmount"},
      {false, json("fifteen"), "quote has no outAmount"},
      {false, json("15000000 "), "quote has no outAmount"},
      {false, json("-15000000"), "quote has no outAmount"},
      {false, json("-0"), "quote has no outAmount"},
      {false, json("1e999"), "quote has no outAmount"},
      {false, json("+inf"), "quote has no outAmount"},
      {false, json("+-15000000"), "quote has no outAmount"},
      {false, json("++15000000"), "quote has no outAmount"},
      {false, json("+"), "quote has no outAmount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usdt ? c.usdt->dump() : "absent");
    api.quote_answers("15000000", usdt_as(c.usdt));
    auto out = swap(c.buy, 0.1, false);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().full(), c.text);
  }
  // An array in place of the object ends in the same message as a missing member, instead of an
  // exception from the JSON library.
  api.quote(HttpReply::json("[1,2]"));
  auto listed = swap(false, 0.1, false);
  ASSERT_FALSE(listed.result.has_value());
  EXPECT_EQ(listed.result.error().full(), "quote has no outAmount");
  EXPECT_TRUE(api.requests("/swap/v1/swap").empty());

  // Any float text of a number that is not negative is read, a leading "+" included.
  for (const std::string text : {"+15000000", "15000000.0", "1.5e7", "+1.5E7"}) {
    SCOPED_TRACE(text);
    api.quote_answers("15000000", usdt_as(json(text)));
    auto out = swap(false, 0.1, false);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_DOUBLE_EQ(out.record.quoted_price.value_or(0), 150.0);
  }

  // An HTTP failure keeps its status code in the error, and a body that is not JSON is reported as
  // a decoding error, so the two can be told apart.
  api.quote(HttpReply(503, "busy"));
  auto down = swap(false, 0.1, false);
  ASSERT_FALSE(down.result.has_value());
  EXPECT_EQ(down.result.error().status(), 503);
  api.quote(HttpReply::json("{not json"));
  auto garbled = swap(false, 0.1, false);
  ASSERT_FALSE(garbled.result.has_value());
  EXPECT_THAT(garbled.result.error().full(), StartsWith("error decoding response body"));
}

TEST_F(SwapTest, QuoteForAnotherQuestionIsNeverBuiltOrSent) {
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  struct Case {
    std::string name;
    bool buy;
    FakeSwapApi::QuoteEdit edit;
    std::string text;
  };
  // Mints, the fixed amount and the swap mode are compared with what was asked, as JSON values:
  // the number 100000000 does not equal the string "100000000", and the message prints each one as
  // it arrived. One lamport of difference is enough to refuse.
  const std::vector<Case> cases = {
      {"a sell answered in USDC", false, [&](json& q) { q["outputMint"] = usdc; },
       "quote does not match the request: outputMint \"" + usdc + "\", asked for \"" + kUsdt + "\""},
      {"a buy paid in USDC", true, [&](json& q) { q["inputMint"] = usdc; },
       "quote does not match the request: inputMint \"" + usdc + "\", asked for \"" + kUsdt + "\""},
      {"a sell of another amount", false, [](json& q) { q["inAmount"] = "10000000"; },
       R"(quote does not match the request: inAmount "10000000", asked for "100000000")"},
      {"a buy of another amount", true, [](json& q) { q["outAmount"] = "100000001"; },
       R"(quote does not match the request: outAmount "100000001", asked for "100000000")"},
      {"an amount as a number", false, [](json& q) { q["inAmount"] = 100000000; },
       R"(quote does not match the request: inAmount 100000000, asked for "100000000")"},
      {"a buy answered ExactIn", true, [](json& q) { q["swapMode"] = "ExactIn"; },
       R"(quote does not match the request: swapMode "ExactIn", asked for "ExactOut")"},
      {"no output mint", false, [](json& q) { q.erase("outputMint"); },
       "quote does not match the request: no outputMint, asked for \"" + kUsdt + "\""},
      {"no swap mode", false, [](json& q) { q.erase("swapMode"); },
       R"(quote does not match the request: no swapMode, asked for "ExactIn")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.quote_answers("15000000", c.edit);
    // 1 USDT is too little for either buy, so getting the mismatch text and not the one about
    // missing USDT shows that the quote is matched before its amounts are used.
    auto out = swap(c.buy, 0.1, true, [](Executor& e) { e.state.usdt_balance = 1.0; });
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().full(), c.text);
    EXPECT_FALSE(out.record.quoted_price);
    EXPECT_EQ(out.daily_in_memory, 0.0);
  }
  // One quote for each case means that a mismatch ends the swap and no second quote is asked for.
  EXPECT_EQ(api.requests("/swap/v1/quote").size(), cases.size());
  EXPECT_TRUE(api.requests("/swap/v1/swap").empty());
  EXPECT_TRUE(solana.calls().empty());
  EXPECT_FALSE(fs::exists(files.daily));
}

TEST_F(SwapTest, BuildAnswerIsCheckedFieldByFieldInOrder) {
  // A real transaction for this wallet, so the cases about the block height get past the base64
  // check.
  const std::string good = trade::base64_encode(velmora_test::unsigned_v0_transaction(owner));
  const std::string unpadded = good.substr(0, good.find('=') == std::string::npos ? good.size() : good.find('='));
  struct Case {
    std::string answer;
    std::string text;
  };
  // The order shows in the third case, which also lacks a height but is reported for its base64
  // text. '-' belongs to the URL form of base64, which is not accepted. The height must be a
  // non-negative JSON integer, so -1, "5" and 5.5 all count as absent.
  const std::vector<Case> cases = {
      {R"({"lastValidBlockHeight":5})", "swap response has no transaction"},
      {R"({"swapTransaction":7,"lastValidBlockHeight":5})", "swap response has no transaction"},
      {R"({"swapTransaction":"AQ-_"})", "swap transaction is not base64: invalid base64 character '-' at position 2"},
      {R"({"swapTransaction":"abc","lastValidBlockHeight":5})", "swap transaction is not base64: invalid base64 length 3"},
      {R"({"swapTransaction":")" + good + R"("})", "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":")" + good + R"(","lastValidBlockHeight":-1})",
       "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":")" + good + R"(","lastValidBlockHeight":"5"})",
       "swap response has no lastValidBlockHeight"},
      {R"({"swapTransaction":")" + good + R"(","lastValidBlockHeight":5.5})",
       "swap response has no lastValidBlockHeight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    api.build(HttpReply::json(c.answer));
    auto out = swap(false, 0.1, false);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().full(), c.text);
  }
  // Base64 has padding only when the byte count is not a multiple of three, so this case runs only
  // if the transaction's length gives it any.
  if (unpadded != good) {
    api.build(HttpReply::json(R"({"swapTransaction":")" + unpadded + R"(","lastValidBlockHeight":5})"));
    auto out = swap(false, 0.1, false);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_THAT(out.result.error().full(), StartsWith("swap transaction is not base64: "));
  }
  EXPECT_TRUE(solana.calls().empty());
}

TEST_F(SwapTest, TransactionsThatAreNotTheWalletsAreNeverSigned) {
  // The text is valid base64, so it reaches the transaction parser and fails there.
  api.build(HttpReply::json(R"({"swapTransaction":"AAEC","lastValidBlockHeight":5})"));
  auto garbage = swap(false, 0.1, false);
  ASSERT_FALSE(garbage.result.has_value());
  EXPECT_THAT(garbage.result.error().full(), StartsWith("malformed transaction: "));

  // A well-formed transaction whose fee payer is another key. The wallet must refuse to sign it,
  // or it would put its signature on a payment nobody here asked for.
  auto stranger = trade::Keypair::generate();
  api.build_for(stranger->public_key(), 5);
  auto foreign = swap(false, 0.1, false);
  ASSERT_FALSE(foreign.result.has_value());
  EXPECT_THAT(foreign.result.error().full(), StartsWith("signing: the wallet is not the transaction's fee payer"));
  // Signing happens before the status moves to Simulating, so a refused signature leaves the
  // record at Quoting.
  EXPECT_EQ(foreign.record.status, TradeStatus::quoting());
  EXPECT_TRUE(solana.calls().empty());
}

TEST_F(SwapTest, SimulationErrorEndsTheSwapWithItsLastTwoLogLines) {
  struct Case {
    std::string logs;
    std::string text;
  };
  const std::string err = R"({"InstructionError":[0,{"Custom":6001}]})";
  // The text is the error as compact JSON, a space, then at most the last two log lines joined by
  // " | ". Without logs the space stays at the end.
  const std::vector<Case> cases = {
      {"[]", "simulation: " + err + " "},
      {R"(["only line"])", "simulation: " + err + " only line"},
      {R"(["first","second","third"])", "simulation: " + err + " second | third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logs);
    solana.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":)" + err + R"(,"logs":)" + c.logs + "}}");
    auto out = swap(false, 0.1, true);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, TradeStatus::failed(c.text));
    // The swap is live, yet the day stays at zero, because counting starts only after a simulation
    // has passed.
    EXPECT_EQ(out.daily_in_memory, 0.0);
  }
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_FALSE(fs::exists(files.daily));

  // No value member, or a null err, is a passed simulation.
  for (const std::string result : {R"({"context":{"slot":1}})", R"({"value":{"err":null}})"}) {
    solana.result("simulateTransaction", result);
    auto out = swap(false, 0.1, false);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, TradeStatus::simulated());
  }

  // A simulation the node could not run is an error of the request, named after its method, and
  // not a Failed status.
  solana.error("simulateTransaction", "node is behind");
  auto out = swap(false, 0.1, true);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().full(), "simulateTransaction: node is behind");
}

TEST_F(SwapTest, TheTransactionsOwnSignatureIsShownAndWatchedWhateverTheNodeAnswers) {
  // 64 bytes is the length of a real signature, so the wrong answer cannot be told by its form.
  const std::string other = trade::base58_encode(std::vector<std::uint8_t>(64, 7));
  solana.on("sendTransaction", [&](const json&) { return FakeSolana::result_reply(json(other).dump()); });
  // Must exist before the swap starts, so that the warning is caught.
  velmora_test::LogCapture logs;

  auto out = swap(false, 0.1, true);

  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::confirmed());
  // Ours: the first signature of the signed transaction that was simulated and sent.
  auto sent = trade::Transaction::parse(*trade::base64_decode(solana.calls().at(0).params.at(0).get<std::string>()));
  ASSERT_TRUE(sent);
  const std::string ours = trade::base58_encode(sent->signatures().at(0));
  // If the two were equal, the checks below would pass whichever signature the executor followed.
  ASSERT_NE(ours, other);
  EXPECT_EQ(out.record.signature, ours);
  std::size_t polls = 0;
  for (const auto& c : solana.calls()) {
    if (c.method == "getSignatureStatuses") {
      ++polls;
      EXPECT_EQ(c.params, json::array({json::array({ours})}));
    }
    if (c.method == "getTransaction") {
      EXPECT_EQ(c.params.at(0), ours);
    }
  }
  EXPECT_GE(polls, 1u);
  EXPECT_EQ(solana.count("getTransaction"), 1u);
  std::vector<std::string> warns;
  for (auto& l : logs.lines())
    if (l.starts_with("WARN")) warns.push_back(l);
  EXPECT_EQ(warns, std::vector<std::string>{"WARN velmora_core::trade: trade #1: sendTransaction answered signature " +
                                            other + ", the transaction's own is " + ours + "; watching " + ours});
}

// The count is not taken back when the send fails, since an error answer does not prove that the
// transaction went nowhere. Keeping it can only make the daily limit stricter.
TEST_F(SwapTest, FailedSendKeepsTheDayCountedAndShowsNoSignature) {
  solana.on("sendTransaction", [](const json&) { return FakeSolana::error_reply("blockhash not found"); });
  auto out = swap(false, 0.1, true);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().full(), "sendTransaction: blockhash not found");
  EXPECT_FALSE(out.record.signature);
  EXPECT_EQ(out.record.status, TradeStatus::simulating());
  EXPECT_DOUBLE_EQ(out.daily_in_memory, 0.1);
  EXPECT_DOUBLE_EQ(json::parse(velmora_test::read_text(files.daily)).at("sol").get<double>(), 0.1);
}

// Nothing is sent for a count that could not be written, so nothing of it is counted.
TEST_F(SwapTest, UnwritableDailyFileRefusesTheSwapBeforeItIsSentAndCountsNothing) {
  // A plain file stands where the folder should be, so opening a path below it fails with "Not a
  // directory" even for a user whom file permissions would not stop.
  velmora_test::write_text(dir.path() / "not-a-folder", "x");
  files.daily = dir.path() / "not-a-folder" / "daily.json";
  // Starting from 4.0 in both places shows that the 0.1 is neither left added in memory nor
  // published: both must still read 4.0, not 4.1.
  auto out = swap(false, 0.1, true, [](Executor& e) {
    e.daily = {trade::today(), 4.0};
    e.state.used_today = 4.0;
  });
  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(out.result->kind(), TradeStatus::Kind::Rejected);
  EXPECT_EQ(out.result->reason(),
            "could not count this swap in " + files.daily.string() + ": Not a directory; nothing was sent");
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_DOUBLE_EQ(out.daily_in_memory, 4.0);
  EXPECT_DOUBLE_EQ(out.state.used_today, 4.0);
}

// A confirmed status with an err value means the transaction is in a block but had no effect. It
// is a final failure, and no settlement is read for it.
TEST_F(SwapTest, OnChainFailureEndsTheWaitWithTheErrorValue) {
  solana.result("getSignatureStatuses",
                R"({"context":{"slot":1},"value":[{"confirmationStatus":"confirmed","err":{"InstructionError":[2,"InvalidAccountData"]}}]})");
  auto out = swap(false, 0.1, true);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::failed(R"(landed but failed on-chain: {"InstructionError":[2,"InvalidAccountData"]})"));
  EXPECT_EQ(solana.count("getTransaction"), 0u);
  EXPECT_FALSE(out.record.fill_price);
}

TEST_F(SwapTest, BlockHeightPastTheLimitExpiresAndEqualHeightSendsAgain) {
  solana.result("getSignatureStatuses", R"({"context":{"slot":1},"value":[null]})");
  // The fixture's transaction is valid up to height 1000, so 1001 is the first height at which it
  // can no longer land. With a null status as well, the swap ends as expired after a single send.
  solana.result("getBlockHeight", "1001");
  auto expired = swap(false, 0.1, true);
  ASSERT_TRUE(expired.result.has_value()) << expired.result.error().full();
  EXPECT_EQ(*expired.result, TradeStatus::failed("expired before landing; nothing was swapped"));
  EXPECT_EQ(solana.count("sendTransaction"), 1u);
  EXPECT_EQ(solana.calls().back().params, json::parse(R"([{"commitment":"confirmed"}])"));

  solana.result("getBlockHeight", "1000");
  // The call log still holds the first swap's send, so this swap is counted from there: with one
  // send before, the status turns to confirmed at the third in total, the second of this swap.
  // That entry has no err member, which counts as success like null.
  const std::size_t sends_before = solana.count("sendTransaction");
  solana.on("getSignatureStatuses", [&](const json&) {
    // Lands once it was sent a second time.
    if (solana.count("sendTransaction") < sends_before + 2)
      return FakeSolana::result_reply(R"({"context":{"slot":1},"value":[null]})");
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":[{"confirmationStatus":"confirmed"}]})");
  });
  auto resent = swap(false, 0.1, true);
  ASSERT_TRUE(resent.result.has_value()) << resent.result.error().full();
  EXPECT_EQ(*resent.result, TradeStatus::confirmed());
  std::vector<json> sent;
  for (auto& c : solana.calls())
    if (c.method == "sendTransaction") sent.push_back(c.params);
  ASSERT_GE(sent.size(), sends_before + 2);
  // Sending identical text keeps the same signature, so the network can carry out the swap only
  // once; signing a newly built transaction here could swap twice.
  EXPECT_EQ(sent[sends_before], sent[sends_before + 1]);  // the same signed text again
}

TEST_F(SwapTest, WaitEndsAtTheTimeLimitWhenNothingIsKnown) {
  // Errors from either query do not end the wait; only this limit does. At 40 ms between re-sends,
  // 300 ms leaves room for several of them.
  timing.confirm_limit = 300ms;
  solana.error("getSignatureStatuses", "overloaded");
  solana.error("getBlockHeight", "overloaded");
  auto out = swap(false, 0.1, true);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
  EXPECT_EQ(*out.result, TradeStatus::failed("no confirmation after 0.3 s; check the signature on Solscan"));
  EXPECT_GE(solana.count("sendTransaction"), 2u);  // re-sent while no height was known
  EXPECT_FALSE(out.record.fill_price);
}

TEST_F(SwapTest, PastHeightIsNoExpiryWhileTheTransactionMayHaveLanded) {
  timing.confirm_limit = 300ms;
  // 5000 is far past the limit of 1000, but height alone is not enough. Expiry also needs a status
  // answer saying that the transaction is unknown, because calling a landed swap expired would
  // invite the user to trade a second time.
  solana.result("getBlockHeight", "5000");
  struct Case {
    std::string name;
    std::function<void()> statuses;
  };
  // In the first case nothing is known about the transaction; in the second it was seen but is
  // below the confirmed level. Both keep waiting up to the time limit and end by telling the user
  // to check the signature.
  const std::vector<Case> cases = {
      {"status query fails", [&] { solana.error("getSignatureStatuses", "overloaded"); }},
      {"processed, not yet confirmed",
       [&] { solana.result("getSignatureStatuses", R"({"context":{"slot":1},"value":[{"confirmationStatus":"processed"}]})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.statuses();
    auto out = swap(false, 0.1, true);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().full();
    EXPECT_EQ(*out.result, TradeStatus::failed("no confirmation after 0.3 s; check the signature on Solscan"));
  }
}

TEST_F(SwapTest, SettlementThatNeverAppearsOrFailsLeavesFillAndFeeEmpty) {
  velmora_test::LogCapture logs;
  // A null result means that the node does not have the transaction yet, so it is asked five times
  // in all and then given up without a log line. The swap stays confirmed, since only the fill and
  // the fee are missing.
  solana.result("getTransaction", "null");
  auto never = swap(false, 0.1, true);
  ASSERT_TRUE(never.result.has_value()) << never.result.error().full();
  EXPECT_EQ(*never.result, TradeStatus::confirmed());
  EXPECT_EQ(solana.count("getTransaction"), 5u);
  EXPECT_FALSE(never.record.fill_price);
  EXPECT_FALSE(never.record.fee_sol);
  EXPECT_FALSE(logs.contains("settlement"));

  solana.error("getTransaction", "transaction history is not available");
  auto failed = swap(false, 0.1, true);
  ASSERT_TRUE(failed.result.has_value()) << failed.result.error().full();
  EXPECT_EQ(*failed.result, TradeStatus::confirmed());
  // Five calls came from the swap before, so the error stopped this one after a single try, with
  // one warning.
  EXPECT_EQ(solana.count("getTransaction"), 6u);
  EXPECT_FALSE(failed.record.fill_price);
  EXPECT_FALSE(failed.record.fee_sol);
  std::vector<std::string> warns;
  for (auto& l : logs.lines())
    if (l.starts_with("WARN")) warns.push_back(l);
  EXPECT_EQ(warns, std::vector<std::string>{"WARN velmora_core::trade: trade #1: could not read settlement: "
                                            "getTransaction: transaction history is not available"});

  // Without an entry for the owner both balances count as zero, so the fill price is set to 0.0
  // and not left empty; comparing the optional with 0.0 would fail if it were empty. The fee does
  // not depend on the balances and is still read.
  solana.result("getTransaction", R"({"meta":{"fee":5000,"preTokenBalances":[],"postTokenBalances":[]}})");
  auto empty = swap(false, 0.1, true);
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_EQ(empty.record.fill_price, 0.0);
  EXPECT_NEAR(empty.record.fee_sol.value_or(0), 0.000005, 1e-15);
}

}  // namespace
