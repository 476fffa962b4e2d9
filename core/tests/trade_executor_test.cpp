/*
 * Exercises the trade executor up to the point where a swap would run: its first view, wallet
 * loading, status changes and balance reads, plus the value types it publishes. Each fixture test
 * sets up config, files and canned RPC answers, then starts an executor inside run(); its body
 * looks at the executor's own state and at what the watch receiver was sent. The two can differ,
 * because some calls change the state without publishing it. Files, config and fake answers must
 * be in place before the step that reads them, and requests and log lines are mostly checked after
 * run() returns.
 */
#include "trade/mod.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/fake_rpc.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/trade_fixture.hpp"
#include "trade/base58.hpp"
#include "trade/wallet.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace channel = velmora_core::channel;
namespace trade = velmora_core::trade;
using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using trade::Executor;
using trade::TradeRecord;
using trade::TradeState;
using trade::TradeStatus;
using trade::WalletView;
using velmora_test::FakeRpc;
using velmora_test::HttpReply;

// The executor of one test: configuration and files in a temporary folder, the RPC address
// on a loopback endpoint, and a watch receiver of the published view.
class ExecutorTest : public velmora_test::TradeTest {
 protected:
  // The fake endpoint is a member, so it is already constructed and has its address when the test
  // framework calls SetUp.
  void SetUp() override { set_up_trade(fake.url(), "http://127.0.0.1:9", std::nullopt); }

  using Body = std::function<asio::awaitable<void>(Executor&, channel::WatchReceiver<TradeState>&)>;

  // Creates the executor on a fresh two-thread runtime and runs `body` with it.
  void run(Body body) { velmora_test::run_async(drive(this, std::move(body))); }

  // The body is taken by value so that it lives in this coroutine's frame. The test bodies are
  // capturing lambdas that are coroutines themselves, and their captures stay in the lambda
  // object; if that object went away at the first suspension, the body would resume with dangling
  // captures.
  static asio::awaitable<void> drive(ExecutorTest* t, Body body) {
    // The sender moves into the executor while the receiver stays in this frame, so the body sees
    // exactly what the executor publishes.
    auto [tx, rx] = channel::make_watch(TradeState{});
    auto ex = co_await asio::this_coro::executor;
    auto creating = Executor::create(ex, t->config, t->notes, t->jupiter, std::move(tx), t->files);
    auto made = co_await std::move(creating);
    // Thrown rather than expected, because without an executor there is nothing to hand to the
    // body.
    if (!made) throw std::runtime_error(made.error().full());
    co_await body(*made, rx);
  }

  // A wallet file made the way the create-wallet command makes it.
  trade::Keypair make_wallet() {
    // The file lands at the path the executor loads from. Called before run(), it gives an
    // executor with a loaded wallet; called inside a body, it goes unnoticed until the next
    // load_wallet().
    auto k = trade::wallet::create(config.keypair_path);
    if (!k) throw std::runtime_error(k.error().full());
    return std::move(*k);
  }

  // Sets both answers of one refresh. The amounts are a JSON array with one token account per
  // element, so "[100.5, null, 0.25]" yields three accounts, the middle one with a null amount.
  void answer_balances(std::uint64_t lamports, const std::string& ui_amounts_json) {
    fake.result("getBalance", R"({"context":{"slot":1},"value":)" + std::to_string(lamports) + "}");
    std::string accounts;
    for (auto& a : nlohmann::json::parse(ui_amounts_json)) {
      if (!accounts.empty()) accounts += ",";
      // Six objects are opened before the amount, hence six closing braces after it. dump() writes
      // a null element as a bare null, which keeps the answer valid JSON.
      accounts += R"({"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":)" + a.dump() + "}}}}}}";
    }
    fake.result("getTokenAccountsByOwner", R"({"context":{"slot":1},"value":[)" + accounts + "]}");
  }

  // A record whose status is left at its default, quoting. Tests put it into the state's list
  // themselves, since set_status() and record_mut() throw for a number that has no record.
  static TradeRecord record(std::uint64_t id) {
    TradeRecord r;
    r.id = id;
    r.time = "12:00:00";
    r.sol = 0.1;
    return r;
  }

  // Outlives every run() of a test, so the requests can still be read once the executor is gone.
  FakeRpc fake;
  // Handed to the executor on creation; they become the first notes of its view.
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------
// The first view

TEST_F(ExecutorTest, FirstViewWithoutWalletAndRefreshThatDoesNothing) {
  notes = {"trade.toml is invalid, using defaults: x", "negative or invalid SOL limits; trading disabled"};
  config.max_trade_sol = 2.5;
  config.max_daily_sol = 20;
  config.max_slippage_bps = 75;
  const std::string settings_text = files.settings.string();
  const std::string wallet_text = config.keypair_path.string();
  const std::string rpc_url = config.rpc_url;
  // Copied before run() so that the comparisons do not depend on what creation does with the
  // fixture's own members.
  const auto expected_notes = notes;
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    // Published on creation: the receiver sees a new value equal to the executor's view.
    EXPECT_TRUE(rx.has_changed());
    // Reading this way also marks the value as seen, so the has_changed() check after the refresh
    // speaks about the refresh alone.
    const TradeState first = rx.get_and_update();
    EXPECT_EQ(first, e.state);

    EXPECT_EQ(first.sol_balance, std::nullopt);
    EXPECT_EQ(first.usdt_balance, std::nullopt);
    EXPECT_EQ(first.wallet, WalletView::missing(wallet_text));
    EXPECT_FALSE(e.keypair);
    EXPECT_EQ(first.rpc_url, rpc_url);
    // The escapes are the UTF-8 bytes of a middle dot; the label is compared byte for byte.
    EXPECT_EQ(first.jupiter_label, "keyless \xC2\xB7 30 req/min");
    EXPECT_EQ(first.settings_path_text, settings_text);
    EXPECT_EQ(first.notes, expected_notes);
    EXPECT_TRUE(first.records.empty());
    EXPECT_EQ(first.used_today, 0.0);
    EXPECT_EQ(first.max_trade_sol, 2.5);
    EXPECT_EQ(first.max_daily_sol, 20.0);
    EXPECT_EQ(first.max_slippage_bps, 75);
    EXPECT_FALSE(first.live);
    EXPECT_FALSE(first.busy);
    EXPECT_EQ(e.next_id, 1u);

    // Without a wallet nothing is read, changed or published.
    co_await e.refresh_balances();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(e.state, first);
  });
  // Covers creation as well as the refresh: with no wallet, neither contacts the endpoint.
  EXPECT_TRUE(fake.server.requests().empty());
}

// The daily file is read on creation, so each case writes it first and then starts a new executor.
// Today's date gives 1.5, an older date counts as 0, and unreadable text also gives 0 instead of
// making creation fail.
TEST_F(ExecutorTest, UsedTodayComesFromTodaysRecordOnly) {
  struct Case {
    std::string file;
    double used;
  };
  const std::vector<Case> cases = {
      {R"({"date":")" + trade::today() + R"(","sol":1.5})", 1.5},
      {R"({"date":"2001-01-01","sol":3.0})", 0.0},
      {"not json", 0.0},
  };
  for (const auto& c : cases) {
    velmora_test::write_text(files.daily, c.file);
    // No case expects -1, so a body that did not run would show up as a mismatch.
    double seen = -1;
    run([&](Executor& e, channel::WatchReceiver<TradeState>&) -> asio::awaitable<void> {
      seen = e.state.used_today;
      co_return;
    });
    EXPECT_EQ(seen, c.used) << c.file;
  }
}

// With a key the budget in the label is 60 requests per minute, against 30 without one. The exact
// match also shows that the key's own text stays out of the label.
TEST_F(ExecutorTest, JupiterLabelNamesTheKeyAndBudget) {
  jupiter =
      velmora_core::JupiterApi::create(std::string("k-123"), std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9");
  std::string label;
  run([&](Executor& e, channel::WatchReceiver<TradeState>&) -> asio::awaitable<void> {
    label = e.state.jupiter_label;
    co_return;
  });
  EXPECT_EQ(label, "API key \xC2\xB7 60 req/min");
}

// ---------------------------------------------------------------------------------------
// The wallet line

TEST_F(ExecutorTest, LoadWalletOutcomes) {
  // The stages build on each other: each alters the wallet file the previous one left behind, then
  // starts a new executor on it.
  const auto wallet_path = config.keypair_path;
  const std::string wallet_text = wallet_path.string();

  // Loaded: the public key, and the keypair kept.
  const auto key = make_wallet();
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.wallet, WalletView::loaded(key.public_key_base58()));
    EXPECT_TRUE(e.keypair && *e.keypair == key);
    EXPECT_EQ(rx.get().wallet, e.state.wallet);
    co_return;
  });

  // Readable by others: the error text with the remedy, and no keypair.
  fs::permissions(wallet_path, fs::perms(0644));
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.wallet,
              WalletView::error(wallet_text + " is readable by other users (mode 644); run: chmod 600 " + wallet_text));
    EXPECT_FALSE(e.keypair);
    EXPECT_EQ(rx.get().wallet, e.state.wallet);
    co_return;
  });

  // Not a keypair: the reader's text.
  velmora_test::write_text(wallet_path, "[1,2,3]");
  // The previous stage left the file at mode 644. Without this step the complaint about the mode
  // could take the place of the one about the content.
  fs::permissions(wallet_path, fs::perms(0600));
  run([&](Executor& e, channel::WatchReceiver<TradeState>&) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.wallet, WalletView::error("Expected 64 elements, found 3"));
    EXPECT_FALSE(e.keypair);
    // Loading again after a failure changes nothing.
    co_await e.load_wallet();
    EXPECT_EQ(e.state.wallet, WalletView::error("Expected 64 elements, found 3"));
    co_return;
  });

  // Gone: missing again, with the path; a wallet created meanwhile loads on the next call.
  fs::remove(wallet_path);
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.wallet, WalletView::missing(wallet_text));
    // Clears the publication made on creation, so that the has_changed() check below measures
    // load_wallet() alone.
    rx.mark_seen();
    const auto made = make_wallet();
    co_await e.load_wallet();
    EXPECT_EQ(e.state.wallet, WalletView::loaded(made.public_key_base58()));
    EXPECT_TRUE(e.keypair);
    EXPECT_FALSE(rx.has_changed());  // loading does not publish
    co_return;
  });
}

// The secret half of the wallet, in every form it could be written in.
std::vector<std::string> secret_forms(const trade::Keypair& k, const fs::path& file) {
  // The 64 bytes are the 32-byte seed followed by the public key. The seed is also encoded by
  // itself, because a text holding just that half would not contain the encoding of the whole.
  auto bytes = k.secret_bytes();
  std::vector<std::uint8_t> all(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> seed(bytes.begin(), bytes.begin() + 32);
  std::string hex;
  std::string decimal;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Two digits per byte keep leading zeros, so a byte of 7 becomes "07" and the text matches an
    // ordinary hex dump.
    hex += fmt::format("{:02x}", seed[i]);
    // Joined by commas without spaces, as in a compact JSON array: bytes 1, 2, 3 give "1,2,3".
    // There are no brackets, so the seed is also found at the start of a longer list.
    decimal += (i ? "," : "") + std::to_string(seed[i]);
  }
  return {trade::base58_encode(all), trade::base58_encode(seed), hex, decimal, velmora_test::read_text(file)};
}

TEST_F(ExecutorTest, SecretBytesNeverReachTheViewTheNotesOrTheLog) {
  // Trace level lets the most detailed lines through, and the capture starts before the wallet is
  // made, so lines logged during its creation are searched too.
  velmora_core::log::init(*velmora_core::log::Filter::parse("trace"), false);
  velmora_test::LogCapture cap;
  const auto key = make_wallet();
  const auto forms = secret_forms(key, config.keypair_path);
  // Both reads fail on purpose: error texts end up in notes and logs, which makes them a likely
  // way for wallet data to slip out.
  fake.error("getBalance", R"({"code":-32602,"message":"Invalid param"})");
  fake.reply("getTokenAccountsByOwner", HttpReply(500, "oops"));

  std::vector<TradeState> views;
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    views.push_back(rx.get_and_update());
    co_await e.refresh_balances();
    views.push_back(rx.get_and_update());
    e.state.records.insert(e.state.records.begin(), record(1));
    e.set_status(1, TradeStatus::failed("simulation: {\"InstructionError\":[0,1]} log"));
    views.push_back(rx.get_and_update());
  });

  // Stops the test here if a view is missing, since the lines below index into the list.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].wallet, WalletView::loaded(key.public_key_base58()));
  EXPECT_THAT(views[1].notes, ElementsAre(HasSubstr("balance: getBalance: Invalid param")));
  for (const auto& v : views) {
    std::string shown = v.wallet.text() + v.rpc_url + v.jupiter_label + v.settings_path_text;
    for (const auto& n : v.notes) shown += n;
    for (const auto& r : v.records) shown += r.status.debug() + r.signature.value_or("");
    for (const auto& f : forms) EXPECT_THAT(shown, Not(HasSubstr(f)));
  }
  // The requests name the public key only.
  for (const auto& r : fake.server.requests()) {
    EXPECT_THAT(r.body, HasSubstr(key.public_key_base58()));
    for (const auto& f : forms) EXPECT_THAT(r.body, Not(HasSubstr(f)));
  }
  // Shows that the capture was really recording. With an empty log, the search below would pass
  // without proving anything.
  EXPECT_TRUE(cap.contains("trade #1: Failed("));
  for (const auto& f : forms) EXPECT_FALSE(cap.contains(f)) << "a log line holds the secret";
}

// ---------------------------------------------------------------------------------------
// Statuses of the trade list

TEST_F(ExecutorTest, SetStatusPublishesAndLogsOnlyOutcomes) {
  velmora_core::log::init(*velmora_core::log::Filter::parse("info"), false);
  velmora_test::LogCapture cap;
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    // Newest first, so trade 2 sits at index 1. Statuses are set by trade number, and the checks
    // below use the position.
    e.state.records = {record(3), record(2), record(1)};
    rx.mark_seen();

    // Quoting comes last here although it is the default status: set_status() accepts a step
    // backwards and publishes it like the others.
    for (auto stage : {TradeStatus::simulating(), TradeStatus::confirming(), TradeStatus::quoting()}) {
      e.set_status(2, stage);
      EXPECT_TRUE(rx.has_changed());
      EXPECT_EQ(rx.get_and_update().records.at(1).status, stage);
    }
    e.set_status(3, TradeStatus::confirmed());
    e.set_status(2, TradeStatus::failed(R"(said "no" \ here)"));
    e.set_status(1, TradeStatus::rejected("no wallet loaded"));
    e.set_status(1, TradeStatus::simulated());

    // The watch channel keeps just the latest value, so this one read shows the combined effect of
    // the four calls above.
    const TradeState last = rx.get_and_update();
    EXPECT_EQ(last, e.state);
    EXPECT_EQ(last.records.at(0).status, TradeStatus::confirmed());
    EXPECT_EQ(last.records.at(1).status, TradeStatus::failed(R"(said "no" \ here)"));
    EXPECT_EQ(last.records.at(2).status, TradeStatus::simulated());

    // In-place changes for the pipeline, which publishes itself.
    e.record_mut(2).quoted_price = 150.25;
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(e.state.records.at(1).quoted_price, 150.25);

    // A number without a record breaks the invariant and stops the task.
    EXPECT_THROW(
        {
          try {
            // The inner catch checks the message and rethrows, so that the outer expectation can
            // still check the type.
            e.set_status(9, TradeStatus::confirmed());
          } catch (const std::logic_error& err) {
            EXPECT_STREQ(err.what(), "record exists while its swap runs");
            throw;
          }
        },
        std::logic_error);
    EXPECT_THROW((void)e.record_mut(0), std::logic_error);
    // The failed lookups must leave the receiver untouched: the throw comes before anything is
    // published.
    EXPECT_FALSE(rx.has_changed());
    co_return;
  });

  std::vector<std::string> trade_lines;
  for (const auto& l : cap.lines())
    if (l.starts_with("INFO velmora_core::trade:")) trade_lines.push_back(l);
  // Four exact lines in call order: the three progress stages set earlier leave no trace. Trade 1
  // appears twice because both of its statuses are outcomes.
  EXPECT_THAT(trade_lines, ElementsAre("INFO velmora_core::trade: trade #3: Confirmed",
                                       R"(INFO velmora_core::trade: trade #2: Failed("said \"no\" \\ here"))",
                                       R"(INFO velmora_core::trade: trade #1: Rejected("no wallet loaded"))",
                                       "INFO velmora_core::trade: trade #1: Simulated"));
  EXPECT_FALSE(cap.contains("trade #9"));
}

TEST(TradeStatusForm, DebugFormOfEveryVariant) {
  struct Case {
    TradeStatus status;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {TradeStatus::quoting(), "Quoting"},
      {TradeStatus::simulating(), "Simulating"},
      {TradeStatus::confirming(), "Confirming"},
      {TradeStatus::simulated(), "Simulated"},
      {TradeStatus::confirmed(), "Confirmed"},
      {TradeStatus::rejected("daily limit: 4.950 of 5 SOL already traded today"),
       R"(Rejected("daily limit: 4.950 of 5 SOL already traded today"))"},
      {TradeStatus::failed(""), R"(Failed(""))"},
      {TradeStatus::failed(R"(a "b" c\d)"), R"(Failed("a \"b\" c\\d"))"},
      // A reason from a remote answer stays on one log line.
      {TradeStatus::failed("line one\nline two\r\tend\x01\x7f"), R"(Failed("line one\nline two\r\tend\u{1}\u{7f}"))"},
      {TradeStatus::failed("caf\xC3\xA9 \xFF!"), "Failed(\"caf\xC3\xA9 \xEF\xBF\xBD!\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.debug(), c.debug);
    // Formatting through fmt must give the same text as debug().
    EXPECT_EQ(fmt::format("{}", c.status), c.debug);
  }
  EXPECT_FALSE(TradeStatus::confirming().is_outcome());
  EXPECT_TRUE(TradeStatus::simulated().is_outcome());
}

// ---------------------------------------------------------------------------------------
// Balance refresh

TEST_F(ExecutorTest, RefreshReadsBothBalancesAtOnceAndPublishes) {
  const auto key = make_wallet();
  // The expected values follow from these: 2,500,000,000 lamports at 1,000,000,000 per SOL are
  // 2.5, and 100.5 + 0.25 is 100.75, with the null account adding nothing.
  answer_balances(2'500'000'000, "[100.5, null, 0.25]");
  // The SOL answer is held back: were the reads one after the other, the USDT request would
  // reuse the SOL request's connection after it.
  fake.reply(
      "getBalance",
      HttpReply::json(R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":2500000000},"id":1})").delayed(300ms));
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    const TradeState first = rx.get_and_update();
    EXPECT_EQ(first.sol_balance, std::nullopt);
    co_await e.refresh_balances();
    EXPECT_TRUE(rx.has_changed());
    const TradeState second = rx.get_and_update();
    EXPECT_EQ(second.sol_balance, 2.5);
    EXPECT_EQ(second.usdt_balance, 100.75);
    EXPECT_THAT(second.notes, testing::IsEmpty());
  });

  const auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Distinct connections show that the second request went out while the first was still waiting
  // for its delayed answer.
  EXPECT_NE(seen[0].connection, seen[1].connection);
  const auto sol = fake.bodies("getBalance");
  const auto usdt = fake.bodies("getTokenAccountsByOwner");
  ASSERT_EQ(sol.size(), 1u);
  ASSERT_EQ(usdt.size(), 1u);
  EXPECT_THAT(sol[0], HasSubstr("\"" + key.public_key_base58() + "\""));
  EXPECT_THAT(usdt[0], HasSubstr(R"({"mint":"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB"})"));
  // The trade task's client sends no user agent of its own.
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), std::nullopt);
}

TEST_F(ExecutorTest, FailedReadsLeaveOneBalanceNoteAndKeepThePreviousBalances) {
  // The refresh recognises its earlier note by the "balance: " prefix. The second note here
  // carries that prefix too, so the first refresh drops it, while "settings note" survives
  // throughout.
  notes = {"settings note", "balance: a settings note that looks like ours"};
  make_wallet();
  const std::string sol_error = R"({"code":-32005,"message":"Node is behind"})";
  run([&](Executor& e, channel::WatchReceiver<TradeState>& rx) -> asio::awaitable<void> {
    // SOL fails, USDT succeeds: the SOL error, and neither balance is set.
    answer_balances(0, "[5]");
    fake.error("getBalance", sol_error);
    co_await e.refresh_balances();
    EXPECT_EQ(e.state.notes, (std::vector<std::string>{"settings note", "balance: getBalance: Node is behind"}));
    EXPECT_EQ(e.state.sol_balance, std::nullopt);
    EXPECT_EQ(e.state.usdt_balance, std::nullopt);
    EXPECT_EQ(rx.get_and_update(), e.state);

    // Both succeed: both set, the note gone.
    answer_balances(1'000'000'000, "[12]");
    co_await e.refresh_balances();
    EXPECT_EQ(e.state.notes, std::vector<std::string>{"settings note"});
    EXPECT_EQ(e.state.sol_balance, 1.0);
    EXPECT_EQ(e.state.usdt_balance, 12.0);

    // USDT fails with a status: its error with the client's text; the SOL read that succeeded
    // does not replace the balance either.
    fake.result("getBalance", R"({"value":7000000000})");
    fake.reply("getTokenAccountsByOwner", HttpReply(500, "boom"));
    co_await e.refresh_balances();
    EXPECT_THAT(e.state.notes,
                ElementsAre("settings note", AllOf(testing::StartsWith("balance: "), HasSubstr("HTTP status 500"))));
    EXPECT_EQ(e.state.sol_balance, 1.0);
    EXPECT_EQ(e.state.usdt_balance, 12.0);

    // Both fail, three times: one note, the SOL error's.
    fake.error("getBalance", sol_error);
    fake.reply("getTokenAccountsByOwner", HttpReply::json(R"({"result":{"value":null}})"));
    // Each failure replaces the note of the one before, so repeated refreshes do not pile up
    // notes.
    for (int i = 0; i < 3; ++i) co_await e.refresh_balances();
    EXPECT_EQ(e.state.notes, (std::vector<std::string>{"settings note", "balance: getBalance: Node is behind"}));
    EXPECT_EQ(rx.get_and_update(), e.state);

    // A USDT answer without an account list fails with its own text.
    fake.result("getBalance", R"({"value":1})");
    co_await e.refresh_balances();
    EXPECT_EQ(e.state.notes.back(), "balance: getTokenAccountsByOwner: no value");
  });
}

TEST_F(ExecutorTest, BalanceNoteRendersTheWholeErrorChain) {
  make_wallet();
  // An endpoint that is gone: the client's transport error with its causes.
  {
    // The server is destroyed at the end of this block, leaving a well-formed address with nobody
    // listening. SetUp's address is replaced before run(), in time for the executor to use it.
    velmora_test::HttpServer gone;
    config.rpc_url = gone.url("/");
  }
  std::string note;
  run([&](Executor& e, channel::WatchReceiver<TradeState>&) -> asio::awaitable<void> {
    co_await e.refresh_balances();
    // Copied out because the executor ends with run(). The check for an empty list avoids calling
    // back() on it and lets the expectations below report the missing note.
    note = e.state.notes.empty() ? "" : e.state.notes.back();
  });
  EXPECT_THAT(note, HasSubstr("balance: request to http://127.0.0.1:"));
  EXPECT_THAT(note, HasSubstr(" failed: "));
}

// ---------------------------------------------------------------------------------------
// Values

TEST(TradeValues, EqualityIsFieldByFieldWithNumbersByValue) {
  EXPECT_EQ(TradeState{}, TradeState{});
  const TradeState d;
  EXPECT_EQ(d.wallet, WalletView::missing(""));
  EXPECT_FALSE(d.sol_balance || d.usdt_balance || d.live || d.busy);
  EXPECT_EQ(d.used_today, 0.0);
  EXPECT_EQ(d.max_slippage_bps, 0);

  TradeState a;
  // One record in each copy makes the comparison go down into the list's elements.
  a.records.push_back(TradeRecord{});
  TradeState b = a;
  EXPECT_EQ(a, b);
  b.records[0].status = TradeStatus::failed("x");
  EXPECT_NE(a, b);
  // Starting again from an equal copy ensures that each inequality is caused by a single changed
  // field.
  b = a;
  b.records[0].fee_sol = 0.000005;
  EXPECT_NE(a, b);
  b = a;
  b.notes.push_back("balance: x");
  EXPECT_NE(a, b);

  // A NaN never equals itself, so a view holding one always counts as changed.
  TradeState n;
  n.used_today = std::numeric_limits<double>::quiet_NaN();
  const TradeState copy = n;
  EXPECT_NE(n, copy);
  // Signed zeros are equal numbers.
  TradeState z1, z2;
  z1.sol_balance = 0.0;
  z2.sol_balance = -0.0;
  // Together with the NaN case this rules out comparing raw bytes: identical NaN bits must differ,
  // and different zero bits must match.
  EXPECT_EQ(z1, z2);

  EXPECT_EQ(TradeStatus{}, TradeStatus::quoting());
  EXPECT_NE(TradeStatus::failed("a"), TradeStatus::failed("b"));
  // The same reason under another kind is a different status, so both parts take part in the
  // comparison.
  EXPECT_NE(TradeStatus::failed("a"), TradeStatus::rejected("a"));
  EXPECT_NE(WalletView::missing("p"), WalletView::error("p"));
  EXPECT_NE(WalletView::loaded("p"), WalletView::loaded("q"));

  using trade::TradeCmd;
  EXPECT_EQ(TradeCmd(TradeCmd::Swap{.buy = true, .sol = 0.1}), TradeCmd(TradeCmd::Swap{.buy = true, .sol = 0.1}));
  EXPECT_NE(TradeCmd(TradeCmd::SetLive{true}), TradeCmd(TradeCmd::SetLive{false}));
  // Neither command is given any data here, so the kind of command alone must tell them apart.
  EXPECT_NE(TradeCmd(TradeCmd::Refresh{}), TradeCmd(TradeCmd::CreateWallet{}));
}

}  // namespace
