// The two files that hold the trade limits, under faults: a daily.json or a trade.toml that is
// there but cannot be used refuses live trading (the switch and the live swaps) with a note and
// a WARN line, dry runs go on, and daily.json is never written over. A fixed daily.json is
// taken at the next request for live trading.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/hung_share.hpp"
#include "support/log_capture.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"
#include "support/time_zone.hpp"
#include "support/trade_fixture.hpp"
#include "platform/files.hpp"
#include "trade/config.hpp"
#include "trade/mod.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"

namespace trade_limits_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace channel = velmora_core::channel;
namespace trade = velmora_core::trade;
using namespace std::chrono_literals;
using trade::Executor;
using trade::TradeCmd;
using trade::TradeRecord;
using trade::TradeState;
using trade::TradeStatus;
using velmora_test::FakeSolana;
using velmora_test::FakeSwapApi;
using velmora_test::read_text;
using velmora_test::write_text;

const std::string kDailyRefusal = "live trading is refused until daily.json is fixed or removed";
const std::string kSettingsRefusal = "live trading is refused until trade.toml is fixed and Velmora restarted";

// The file's text without the instants of the days' last swaps, which follow the real clock:
// the counts and dates as a test names them.
std::string counts_text(const std::filesystem::path& file) {
  static const std::regex instants(R"(,"last":[0-9]+|,"earlier_last":\{[^}]*\})");
  return std::regex_replace(velmora_test::read_text(file), instants, "");
}

// The trade log target's WARN lines, without the prefix.
std::vector<std::string> trade_warnings(const velmora_test::LogCapture& logs) {
  return logs.messages("WARN velmora_core::trade: ");
}

// An executor with a wallet and both services on loopback, driven command by command.
class LiveLimits : public velmora_test::TradeTest {
 protected:
  void SetUp() override {
    set_up_trade(solana.url(), api.server.base_url(), 1000);
    auto k = trade::wallet::create(config.keypair_path);
    if (!k) throw std::runtime_error(k.error().full());
    api.quote_answers("15000000");
    api.build_for(k->public_key(), 1000);
    solana.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
    solana.result("getTokenAccountsByOwner",
                  R"({"context":{"slot":1},"value":[{"account":{"data":{"parsed":{"info":{"tokenAmount":{"uiAmount":20.5}}}}}}]})");
    solana.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
    solana.result("getSignatureStatuses",
                  R"({"context":{"slot":1},"value":[{"confirmationStatus":"confirmed","err":null}]})");
    solana.result("getBlockHeight", "900");
    solana.result("getTransaction", "null");
    timing.poll = 5ms;
    timing.resend = 50ms;
    timing.settle_reads = 1;
    timing.settle_pause = 1ms;
  }

  using Body = std::function<asio::awaitable<void>(Executor&)>;

  void run(Body body, int threads = 2) { velmora_test::run_async(drive(this, std::move(body)), threads); }

  static asio::awaitable<void> drive(LiveLimits* t, Body body) {
    auto [tx, rx] = channel::make_watch(TradeState{});
    auto ex = co_await asio::this_coro::executor;
    auto creating = Executor::create(ex, t->config, t->notes, t->jupiter, std::move(tx), t->files);
    auto made = co_await std::move(creating);
    if (!made) throw std::runtime_error(made.error().full());
    made->timing = t->timing;
    co_await made->refresh_balances();
    co_await body(*made);
  }

  // A live sell of 0.1 SOL handed to the pipeline whatever the view's mode: the pipeline's own
  // test of the files, behind the refused switch.
  static asio::awaitable<TradeStatus> live_sell_anyway(Executor& e) {
    TradeRecord r;
    r.id = 1000 + e.next_id++;
    r.sol = 0.1;
    r.live = true;
    e.state.records.insert(e.state.records.begin(), r);
    auto out = co_await e.run_swap(r.id, false, 0.1, true);
    co_return out ? *out : TradeStatus::failed(out.error().full());
  }

  // The daily.json a test sees afterwards: its bytes, or what stands there instead.
  std::string daily_bytes() const {
    std::error_code ec;
    if (fs::is_directory(files.daily, ec)) return fs::is_empty(files.daily, ec) ? "<empty folder>" : "<folder>";
    if (!fs::exists(files.daily, ec)) return "<none>";
    if (auto size = fs::file_size(files.daily, ec); size > (1u << 20)) return "<" + std::to_string(size) + " bytes>";
    return counts_text(files.daily);
  }

  std::string note_for(const std::string& problem) const {
    return files.daily.string() + " cannot be used (" + problem + "); live trading is refused until it is fixed or removed";
  }
  std::string fixed_note_for(const std::string& problem, const std::string& how) const {
    return files.daily.string() + " could not be used (" + problem + ") until it was " +
           (how == "fixed" ? "fixed; it is used again" : "removed; a new one is written at the next live swap");
  }
  std::string kept_note_for(const std::string& on_disk, const std::string& counted) const {
    return files.daily.string() + " holds " + on_disk + " SOL for today, less than the " + counted +
           " SOL already traded today; the higher figure counts, and the next live swap writes it";
  }
  std::string gone_note_for(const std::string& counted) const {
    return files.daily.string() + " is gone; the " + counted +
           " SOL already traded today still count, and the next live swap writes them to a new one";
  }
  // The same two, for a count of which some belongs to a day dated after today.
  std::string kept_counted_note_for(const std::string& on_disk, const std::string& counted) const {
    return files.daily.string() + " holds " + on_disk + " SOL for today, less than the " + counted +
           " SOL counted for today; the higher figure counts, and the next live swap writes it";
  }
  std::string gone_counted_note_for(const std::string& counted) const {
    return files.daily.string() + " is gone; the " + counted +
           " SOL counted for today still count, and the next live swap writes them to a new one";
  }
  std::string rewritten_note_for(const std::string& problem) const {
    return files.daily.string() + " could not be used (" + problem + ") until it was removed; a new one has been "
           "written since";
  }
  std::string date_note_for(const std::string& date) const {
    return files.daily.string() + " is dated " + date + ", after today (" + trade::today() +
           "): its count holds for today too, so a clock or time zone set back cannot lift the daily limit";
  }

  // A live sell of `sol` SOL as the window asks for it; its final status.
  static asio::awaitable<TradeStatus> live_sell(Executor& e, double sol) {
    co_await e.handle(TradeCmd::Swap{false, sol});
    co_return e.state.records.at(0).status;
  }

  FakeSwapApi api;
  FakeSolana solana;
  trade::Timing timing;
  std::vector<std::string> notes;
};

std::string record_text(const std::string& date, const std::string& sol) {
  return R"({"date":")" + date + R"(","sol":)" + sol + "}";
}

// "2026-12-18T07:00:00Z" as an instant.
std::chrono::system_clock::time_point instant(const char* utc) {
  std::tm tm{};
  if (!::strptime(utc, "%Y-%m-%dT%H:%M:%SZ", &tm)) throw std::invalid_argument(utc);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string tomorrow() { return trade::local_date(std::chrono::system_clock::now() + std::chrono::hours(24)); }

constexpr std::uintmax_t kSparseSize = std::uintmax_t{200} << 30;

TEST_F(LiveLimits, DailyFileThatCannotBeUsedRefusesLiveUntilFixedAndIsNeverWrittenOver) {
  const std::string today = trade::today();
  const std::string yesterday = trade::local_date(std::chrono::system_clock::now() - std::chrono::hours(24));
  enum class Fix { None, Rewrite, Remove };
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no daily.json; "<folder>": a folder there
    std::optional<std::string> problem;  // none: usable as it is
    Fix fix;
    std::string after_live;  // daily.json after one live sell of 0.1 SOL
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, Fix::None, record_text(today, "0.1")},
      {"valid today", record_text(today, "4.5"), std::nullopt, Fix::None, record_text(today, "4.6")},
      {"yesterday", record_text(yesterday, "3.0"), std::nullopt, Fix::None,
       R"({"date":")" + today + R"(","sol":0.1,"earlier":{")" + yesterday + R"(":3.0}})"},
      {"truncated", R"({"date":")" + today + R"(","sol":4.)",
       "not a valid record: EOF while parsing a value at line 1 column 30", Fix::Rewrite, record_text(today, "4.6")},
      {"garbage", "garbage", "not a valid record: expected value at line 1 column 1", Fix::Remove,
       record_text(today, "0.1")},
      {"not UTF-8", record_text(today, "4.5") + "\n\xE9", "not valid UTF-8 at line 2", Fix::Rewrite,
       record_text(today, "4.6")},
      // Unreadable even by root: a folder stands at the path.
      {"unreadable", "<folder>", "cannot be read: Is a directory", Fix::Remove, record_text(today, "0.1")},
      // A count of no known day, or of a day that cannot be placed before or after today.
      {"a count without a date", R"({"date":"","sol":1.5})", "not a valid record: the date is empty", Fix::Rewrite,
       record_text(today, "4.6")},
      {"no date but a word", record_text("today", "0.5"),
       R"(not a valid record: the date "today" is not a calendar date such as 2026-05-01)", Fix::Remove,
       record_text(today, "0.1")},
      {"no such day", record_text("2026-02-30", "0.5"),
       R"(not a valid record: the date "2026-02-30" is not a calendar date such as 2026-05-01)", Fix::Rewrite,
       record_text(today, "4.6")},
      // A sparse file: never read, never written over.
      {"too large", "<sparse>", "it is 200 GiB, over its 64 KiB limit", Fix::Remove, record_text(today, "0.1")},
      // What a record that was never written holds.
      {"the empty record", R"({"date":"","sol":0})", std::nullopt, Fix::None, record_text(today, "0.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files.daily);
    if (c.stored == "<folder>") {
      fs::create_directories(files.daily);
    } else if (c.stored == "<sparse>") {
      write_text(files.daily, "");
      fs::resize_file(files.daily, kSparseSize);
    } else if (c.stored) {
      write_text(files.daily, *c.stored);
    }
    const std::string before = daily_bytes();
    const std::size_t sends_before = solana.count("sendTransaction");
    velmora_test::LogCapture logs;

    run([&](Executor& e) -> asio::awaitable<void> {
      if (!c.problem) {
        EXPECT_TRUE(e.state.notes.empty());
        EXPECT_FALSE(e.state.live_refusal);
      } else {
        const std::string note = note_for(*c.problem);
        EXPECT_EQ(e.state.notes, std::vector<std::string>{note});
        EXPECT_EQ(e.state.live_refusal, kDailyRefusal);
        EXPECT_FALSE(e.state.live_locked);
        EXPECT_EQ(e.state.used_today, 0.0);

        co_await e.handle(TradeCmd::SetLive{true});
        EXPECT_FALSE(e.state.live);
        EXPECT_EQ(e.state.notes, std::vector<std::string>{note});
        co_await e.handle(TradeCmd::Swap{false, 0.1});
        EXPECT_FALSE(e.state.records.at(0).live);
        EXPECT_EQ(e.state.records.at(0).status, TradeStatus::simulated());
        const TradeStatus refused = co_await live_sell_anyway(e);
        EXPECT_EQ(refused, TradeStatus::rejected(kDailyRefusal));
        EXPECT_EQ(daily_bytes(), before);
        EXPECT_EQ(solana.count("sendTransaction"), sends_before);
        EXPECT_EQ(trade_warnings(logs), (std::vector<std::string>{note, "live trading refused: " + kDailyRefusal,
                                                                  "trading mode: dry run"}));

        if (c.fix == Fix::Rewrite) write_text(files.daily, record_text(today, "4.5"));
        else fs::remove_all(files.daily);
      }

      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_TRUE(e.state.live);
      // The fault's note would no longer be true: it says what happened instead.
      EXPECT_EQ(e.state.notes, c.problem ? std::vector<std::string>{fixed_note_for(
                                               *c.problem, c.fix == Fix::Rewrite ? "fixed" : "removed")}
                                         : std::vector<std::string>{});
      EXPECT_FALSE(e.state.live_refusal);
      co_await e.handle(TradeCmd::Swap{false, 0.1});
      EXPECT_TRUE(e.state.records.at(0).live);
      EXPECT_EQ(e.state.records.at(0).status, TradeStatus::confirmed());
      // Once the swap wrote a new file, the note of the removed one says so.
      if (c.problem && c.fix == Fix::Remove) {
        EXPECT_EQ(e.state.notes, std::vector<std::string>{rewritten_note_for(*c.problem)});
      }
    });

    EXPECT_EQ(daily_bytes(), c.after_live);
    EXPECT_GT(solana.count("sendTransaction"), sends_before);
    auto warned = trade_warnings(logs);
    EXPECT_EQ(warned.back(), "trading mode: LIVE");
    EXPECT_EQ(logs.contains("INFO velmora_core::trade: " + files.daily.string() + " can be used again"),
              c.problem.has_value());
  }
}

TEST_F(LiveLimits, ANewFaultReplacesTheNoteAndALiveSwapLooksAtTheFileAgain) {
  const std::string today = trade::today();
  notes = {"max_trade_sol = 20 is above the hard limit; using 10"};
  write_text(files.daily, "garbage");
  solana.error("getBalance", "node is behind");
  velmora_test::LogCapture logs;

  run([&](Executor& e) -> asio::awaitable<void> {
    const std::string first = note_for("not a valid record: expected value at line 1 column 1");
    EXPECT_EQ(e.state.notes, (std::vector<std::string>{notes[0], first, "balance: getBalance: node is behind"}));

    // Still damaged, differently: the note is replaced where it stood, and said again.
    write_text(files.daily, R"({"date":")" + today + R"(","sol":-4.5})");
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_FALSE(e.state.live);
    const std::string second = note_for("not a valid record: sol is negative");
    EXPECT_EQ(e.state.notes, (std::vector<std::string>{notes[0], second, "balance: getBalance: node is behind"}));
    EXPECT_EQ(trade_warnings(logs), (std::vector<std::string>{first, second, "live trading refused: " + kDailyRefusal,
                                                              "trading mode: dry run"}));
    // The same fault again says nothing new.
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(trade_warnings(logs).size(), 6u);

    // Fixed while dry: a live swap that reaches the pipeline takes the file as it now is.
    write_text(files.daily, record_text(today, "1.5"));
    const TradeStatus sold = co_await live_sell_anyway(e);
    EXPECT_EQ(sold, TradeStatus::confirmed());
    EXPECT_EQ(e.state.notes,
              (std::vector<std::string>{notes[0], fixed_note_for("not a valid record: sol is negative", "fixed"),
                                        "balance: getBalance: node is behind"}));
    EXPECT_FALSE(e.state.live_refusal);
    EXPECT_DOUBLE_EQ(e.state.used_today, 1.6);
  });
  EXPECT_EQ(counts_text(files.daily), record_text(today, "1.6"));
}

TEST_F(LiveLimits, TheDailyLimitHoldsWithTheCountOfAFixedFile) {
  const std::string today = trade::today();
  write_text(files.daily, R"({"date":")" + today + R"(","sol":4.)");
  run([&](Executor& e) -> asio::awaitable<void> {
    write_text(files.daily, record_text(today, "4.95"));
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_TRUE(e.state.live);
    EXPECT_DOUBLE_EQ(e.state.used_today, 4.95);
    co_await e.handle(TradeCmd::Swap{false, 0.1});
    EXPECT_EQ(e.state.records.at(0).status, TradeStatus::rejected("daily limit: 4.950 of 5 SOL already traded today"));
  });
  EXPECT_EQ(counts_text(files.daily), record_text(today, "4.95"));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
}

// trade.toml read as start-up reads it, then given to the executor.
TEST_F(LiveLimits, TradeSettingsThatCannotBeUsedKeepLiveOffForTheRun) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> note;  // none: no note, live allowed
  };
  const std::string shown = files.settings.string();
  const std::vector<Case> cases = {
      // A Latin-1 e acute in a comment, beside a limit tighter than the default.
      {"not UTF-8", [&] { write_text(files.settings, "# limites du caf\xE9\nmax_trade_sol = 0.2\n"); },
       shown + " is invalid, using defaults: not valid UTF-8 at line 1"},
      {"unparsable", [&] { write_text(files.settings, "max_trade_sol = 0.2\nmax_daily_sol = [\n"); },
       shown + " is invalid, using defaults: TOML parse error at line 2, column 19\n  |\n2 | max_daily_sol = [\n"
                   "  |                   ^\nError while parsing array: encountered end-of-file"},
      // Unreadable even by root: a folder stands at the path.
      {"unreadable", [&] { fs::create_directories(files.settings); },
       shown + " cannot be read, using defaults: Is a directory"},
      // Sparse: reading it whole would ask for 200 GiB of memory.
      {"too large",
       [&] {
         write_text(files.settings, "max_trade_sol = 0.2\n");
         fs::resize_file(files.settings, kSparseSize);
       },
       shown + " is too large (200 GiB, at most 1 MiB), using defaults; it was not read"},
      {"missing", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files.settings);
    c.make();
    std::error_code ec;
    const std::uintmax_t settings_size = fs::is_regular_file(files.settings, ec) ? fs::file_size(files.settings) : 0;
    velmora_test::LogCapture logs;
    trade::config::TradeConfigSources sources;
    sources.settings_path = files.settings;
    sources.config_dir = dir.path();
    sources.legacy_config_dir = dir.path() / "older";
    sources.home = dir.path() / "home";
    auto loaded = trade::config::TradeConfig::load(sources);
    const bool bad = c.note.has_value();
    EXPECT_EQ(loaded.notes, bad ? std::vector<std::string>{*c.note} : std::vector<std::string>{});
    std::vector<std::string> config_warnings;
    for (const auto& l : logs.lines())
      if (l.starts_with("WARN velmora_core::trade::config: "))
        config_warnings.push_back(l.substr(std::string("WARN velmora_core::trade::config: ").size()));
    EXPECT_EQ(config_warnings, loaded.notes);

    const auto keypair = config.keypair_path;
    const auto rpc = config.rpc_url;
    config = loaded.config;
    config.keypair_path = keypair;
    config.rpc_url = rpc;
    notes = loaded.notes;
    run([&](Executor& e) -> asio::awaitable<void> {
      EXPECT_EQ(e.state.notes, notes);
      // The defaults, not the file's 0.2: they serve dry runs only.
      EXPECT_EQ(e.state.max_trade_sol, 1.0);
      EXPECT_EQ(e.state.live_refusal, bad ? std::optional(kSettingsRefusal) : std::nullopt);
      EXPECT_EQ(e.state.live_locked, bad);
      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_EQ(e.state.live, !bad);
      co_await e.handle(TradeCmd::SetLive{false});
      co_await e.handle(TradeCmd::Swap{false, 0.1});
      EXPECT_EQ(e.state.records.at(0).status, TradeStatus::simulated());
      if (bad) {
        const TradeStatus refused = co_await live_sell_anyway(e);
        EXPECT_EQ(refused, TradeStatus::rejected(kSettingsRefusal));
      }
    });
    // Read-only: trade.toml is left as it was, a sparse one of 200 GiB included.
    if (settings_size > 0) {
      EXPECT_EQ(fs::file_size(files.settings), settings_size);
    }
    if (bad) {
      EXPECT_EQ(trade_warnings(logs), (std::vector<std::string>{"live trading refused: " + kSettingsRefusal,
                                                                "trading mode: dry run", "trading mode: dry run"}));
      EXPECT_FALSE(fs::exists(files.daily));
      EXPECT_EQ(solana.count("sendTransaction"), 0u);
    } else {
      EXPECT_EQ(trade_warnings(logs), (std::vector<std::string>{"trading mode: LIVE", "trading mode: dry run"}));
    }
  }
}

// A count that no limit allows, whatever its size or its date, refuses every live swap and is
// kept as it is; the count is compared without overflow, so none wraps round to pass.
TEST_F(LiveLimits, ADayCountBeyondTheLimitRefusesEveryLiveSwap) {
  const std::string today = trade::today();
  struct Case {
    std::string name;
    std::string stored;
    std::string refusal;
    std::optional<std::string> later_date;  // the record is dated after today
  };
  const std::vector<Case> cases = {
      {"tomorrow, the day's limit used", record_text(tomorrow(), "5.0"),
       "daily limit: 5.000 of 5 SOL already traded today", tomorrow()},
      {"a year far ahead, nearly used", record_text("2099-01-01", "4.95"),
       "daily limit: 4.950 of 5 SOL already traded today", "2099-01-01"},
      {"9.2e9", record_text(today, "9.2e9"), "daily limit: 9200000000.000 of 5 SOL already traded today", {}},
      // Past 2^63 lamports: the count that a 64-bit conversion wrapped round.
      {"9.3e9", record_text(today, "9.3e9"), "daily limit: 9300000000.000 of 5 SOL already traded today", {}},
      {"1e10", record_text(today, "1e10"), "daily limit: 10000000000.000 of 5 SOL already traded today", {}},
      {"1e300", record_text(today, "1e300"), "daily limit: more than 1000000000000 of 5 SOL already traded today", {}},
      {"the largest number", record_text(tomorrow(), "1.7976931348623157e308"),
       "daily limit: more than 1000000000000 of 5 SOL already traded today", tomorrow()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(files.daily, c.stored);
    const std::size_t sends_before = solana.count("sendTransaction");
    velmora_test::LogCapture logs;
    run([&](Executor& e) -> asio::awaitable<void> {
      const std::vector<std::string> want_notes =
          c.later_date ? std::vector<std::string>{date_note_for(*c.later_date)} : std::vector<std::string>{};
      EXPECT_EQ(e.state.notes, want_notes);
      EXPECT_GE(e.state.used_today, 4.95);
      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_TRUE(e.state.live);
      for (double sol : {0.1, 1.0, 0.051}) {
        EXPECT_EQ(co_await live_sell(e, sol), TradeStatus::rejected(c.refusal)) << sol;
      }
      EXPECT_EQ(e.state.notes, want_notes);
    });
    EXPECT_EQ(counts_text(files.daily), c.stored);
    EXPECT_EQ(solana.count("sendTransaction"), sends_before);
    if (c.later_date) {
      EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + date_note_for(*c.later_date)));
    }
  }
}

TEST_F(LiveLimits, ASizeOfAHugeNumberIsRefusedAndNothingIsCounted) {
  run([&](Executor& e) -> asio::awaitable<void> {
    co_await e.handle(TradeCmd::SetLive{true});
    for (double sol : {9.2e9, 9.3e9, 1e10, 1e300, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::infinity()}) {
      EXPECT_EQ(co_await live_sell(e, sol), TradeStatus::rejected("size must be above 0 and at most 1 SOL")) << sol;
    }
  });
  EXPECT_FALSE(fs::exists(files.daily));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
}

// Two live sells at a 2 SOL limit under a time zone far east, then a start far west (a trip, a
// changed zone, a fast clock corrected): the second start's earlier date never lifts the count.
TEST_F(LiveLimits, ATimeZoneFurtherWestNeverLiftsTheDaysLimit) {
  config.max_daily_sol = 2;
  {
    velmora_test::TimeZone east("XST-14");
    run([&](Executor& e) -> asio::awaitable<void> {
      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
      EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
      EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::rejected("daily limit: 2.000 of 2 SOL already traded today"));
    });
  }
  const std::string record = counts_text(files.daily);
  {
    velmora_test::TimeZone west("YST11");
    run([&](Executor& e) -> asio::awaitable<void> {
      EXPECT_EQ(e.state.notes.size(), 1u);
      EXPECT_TRUE(!e.state.notes.empty() && e.state.notes[0].starts_with(files.daily.string() + " is dated "));
      EXPECT_EQ(e.state.used_today, 2.0);
      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::rejected("daily limit: 2.000 of 2 SOL already traded today"));
    });
  }
  EXPECT_EQ(counts_text(files.daily), record);
  EXPECT_EQ(solana.count("sendTransaction"), 2u);
}

// A clock set back after a live swap: the later day's record keeps its date and grows.
TEST_F(LiveLimits, ARecordDatedAfterTodayGrowsUnderItsOwnDate) {
  write_text(files.daily, record_text(tomorrow(), "4.0"));
  run([&](Executor& e) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.notes, std::vector<std::string>{date_note_for(tomorrow())});
    EXPECT_EQ(e.state.used_today, 4.0);
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 0.5), TradeStatus::confirmed());
    EXPECT_EQ(e.state.used_today, 4.5);
    EXPECT_EQ(co_await live_sell(e, 0.75), TradeStatus::rejected("daily limit: 4.500 of 5 SOL already traded today"));
  });
  EXPECT_EQ(counts_text(files.daily), record_text(tomorrow(), "4.5"));
  EXPECT_EQ(solana.count("sendTransaction"), 1u);
}

// daily.json written meanwhile (by hand, by a copy of the app, or with a folder put in place
// of the one it was in) is read again before it is counted on: a higher count is taken, a
// lower one never, a file gone keeps this run's count, a damaged one refuses.
TEST_F(LiveLimits, ACountChangedOnDiskBetweenSwapsIsTakenWhenHigherAndNeverLowered) {
  const std::string today = trade::today();
  auto sol_in_file = [&] { return nlohmann::json::parse(counts_text(files.daily)).at("sol").get<double>(); };
  run([&](Executor& e) -> asio::awaitable<void> {
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
    EXPECT_EQ(counts_text(files.daily), record_text(today, "0.1"));

    write_text(files.daily, record_text(today, "4.55"));
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
    EXPECT_DOUBLE_EQ(sol_in_file(), 4.65);
    EXPECT_DOUBLE_EQ(e.state.used_today, 4.65);

    // A lower count is not taken; the card says so until the next live swap writes the higher.
    write_text(files.daily, record_text(today, "1.0"));
    velmora_test::LogCapture logs;
    co_await e.handle(TradeCmd::SetLive{true});
    const std::string kept = kept_note_for("1.000", "4.650");
    EXPECT_EQ(e.state.notes, std::vector<std::string>{kept});
    EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + kept));
    EXPECT_DOUBLE_EQ(e.state.used_today, 4.65);
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
    EXPECT_DOUBLE_EQ(sol_in_file(), 4.75);
    EXPECT_TRUE(e.state.notes.empty());

    // The same folder put back from a copy: new files, the copy's higher count.
    const fs::path moved = files.daily.parent_path() / "daily.json.old";
    fs::rename(files.daily, moved);
    write_text(files.daily, record_text(today, "4.951"));
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected("daily limit: 4.951 of 5 SOL already traded today"));
    EXPECT_EQ(counts_text(files.daily), record_text(today, "4.951"));

    fs::remove(files.daily);
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(e.state.notes, std::vector<std::string>{gone_note_for("4.951")});
    EXPECT_EQ(co_await live_sell(e, 0.04), TradeStatus::confirmed());
    EXPECT_NEAR(sol_in_file(), 4.991, 1e-9);
    EXPECT_TRUE(e.state.notes.empty());

    write_text(files.daily, "{\"date\":\"" + today + "\",\"sol\":");
    EXPECT_EQ(co_await live_sell(e, 0.001), TradeStatus::rejected(kDailyRefusal));
    EXPECT_EQ(e.state.notes,
              std::vector<std::string>{note_for("not a valid record: EOF while parsing a value at line 1 column 28")});
    EXPECT_EQ(counts_text(files.daily), "{\"date\":\"" + today + "\",\"sol\":");

    // Fixed with a lower count: this run's count holds.
    write_text(files.daily, record_text(today, "1.0"));
    EXPECT_EQ(co_await live_sell(e, 0.01), TradeStatus::rejected("daily limit: 4.991 of 5 SOL already traded today"));
    EXPECT_EQ(e.state.notes,
              (std::vector<std::string>{
                  fixed_note_for("not a valid record: EOF while parsing a value at line 1 column 28", "fixed"),
                  kept_note_for("1.000", "4.991")}));
  });
  EXPECT_EQ(counts_text(files.daily), record_text(today, "1.0"));
}

// The file is also read again after the quote and the simulation, before the swap is counted.
TEST_F(LiveLimits, ACountRaisedWhileTheSwapIsSimulatedRefusesIt) {
  const std::string today = trade::today();
  solana.on("simulateTransaction", [&](const nlohmann::json&) {
    write_text(files.daily, record_text(today, "4.95"));
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
  });
  run([&](Executor& e) -> asio::awaitable<void> {
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected("daily limit: 4.950 of 5 SOL already traded today"));
    EXPECT_DOUBLE_EQ(e.state.used_today, 4.95);
  });
  EXPECT_EQ(counts_text(files.daily), record_text(today, "4.95"));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
}

// Each daily.json note says what is true once its event happened, one note per fact, with the
// figures of that moment: what the file holds and what is known to be traded today.
TEST_F(LiveLimits, EveryDailyFileNoteIsTrueAfterTheEventThatChangesIt) {
  const std::string today = trade::today();
  const std::string eof = "not a valid record: EOF while parsing a value at line 1 column 28";
  const std::string damaged = R"({"date":")" + today + R"(","sol":)";
  struct Step {
    std::string event;
    std::function<void()> on_disk;  // what happens to the file first
    bool sell;                      // then a live sell of 0.1, else a request for live
    std::vector<std::string> notes;
    double used_today;
    std::optional<std::string> file_after;  // none: no file
  };
  write_text(files.daily, damaged);
  const std::string fixed = files.daily.string() +
                            " could not be used (not a valid record: expected value at line 1 column 1) until it was "
                            "fixed; it is used again";
  const std::vector<Step> steps = {
      {"removed while it could not be used", [&] { fs::remove(files.daily); }, false,
       {files.daily.string() + " could not be used (" + eof +
        ") until it was removed; a new one is written at the next live swap"},
       0.0, std::nullopt},
      {"the next live swap wrote a new one", [] {}, true, {rewritten_note_for(eof)}, 0.1, record_text(today, "0.1")},
      {"raised by another copy", [&] { write_text(files.daily, record_text(today, "0.6")); }, true,
       {rewritten_note_for(eof)}, 0.7, record_text(today, "0.7")},
      {"lowered", [&] { write_text(files.daily, record_text(today, "0.2")); }, false,
       {rewritten_note_for(eof), kept_note_for("0.200", "0.700")}, 0.7, record_text(today, "0.2")},
      {"the next live swap wrote the higher count", [] {}, true, {rewritten_note_for(eof)}, 0.8,
       record_text(today, "0.8")},
      {"gone while it could be used", [&] { fs::remove(files.daily); }, false,
       {rewritten_note_for(eof), gone_note_for("0.800")}, 0.8, std::nullopt},
      {"the next live swap wrote it again", [] {}, true, {rewritten_note_for(eof)}, 0.9, record_text(today, "0.9")},
      {"damaged again", [&] { write_text(files.daily, damaged); }, false, {note_for(eof)}, 0.0, damaged},
      // One note for both facts: the fault is gone, and what was counted still counts.
      {"removed, with a count known", [&] { fs::remove(files.daily); }, false,
       {files.daily.string() + " could not be used (" + eof +
        ") until it was removed; the 0.900 SOL already traded today still count, and the next live swap writes "
        "them to a new one"},
       0.9, std::nullopt},
      {"written by the next live swap", [] {}, true, {rewritten_note_for(eof)}, 1.0, record_text(today, "1.0")},
      {"fixed by hand after a new fault", [&] { write_text(files.daily, "x"); }, false,
       {note_for("not a valid record: expected value at line 1 column 1")}, 0.0, "x"},
      {"fixed", [&] { write_text(files.daily, record_text(today, "2.5")); }, false, {fixed}, 2.5,
       record_text(today, "2.5")},
      // Another program writes a later day: what counts of it is counted for today, not traded.
      {"dated after today by another program", [&] { write_text(files.daily, record_text(tomorrow(), "0.05")); }, false,
       {fixed, kept_counted_note_for("0.050", "2.550"), date_note_for(tomorrow())}, 2.55,
       record_text(tomorrow(), "0.05")},
      // The date note goes with the file.
      {"that file removed", [&] { fs::remove(files.daily); }, false, {fixed, gone_counted_note_for("2.550")}, 2.55,
       std::nullopt},
  };
  run([&](Executor& e) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.notes, std::vector<std::string>{note_for(eof)});
    // No SCOPED_TRACE: the coroutine may resume on another thread.
    for (const auto& step : steps) {
      step.on_disk();
      if (step.sell) {
        EXPECT_EQ(co_await live_sell_anyway(e), TradeStatus::confirmed()) << step.event;
      } else {
        co_await e.handle(TradeCmd::SetLive{true});
      }
      EXPECT_EQ(e.state.notes, step.notes) << step.event;
      if (e.state.used_today_known) {
        EXPECT_NEAR(e.state.used_today, step.used_today, 1e-12) << step.event;
      }
      EXPECT_EQ(fs::exists(files.daily) ? std::optional(counts_text(files.daily)) : std::nullopt, step.file_after)
          << step.event;
    }
  });
}

// daily.json dated after today when the app starts, then removed: no note is left about the date
// of a file that is gone, and its count still holds for today, said as counted, not as traded.
TEST_F(LiveLimits, ANoteOnAFilesDateGoesWithTheFile) {
  write_text(files.daily, record_text(tomorrow(), "1.0"));
  run([&](Executor& e) -> asio::awaitable<void> {
    EXPECT_EQ(e.state.notes, std::vector<std::string>{date_note_for(tomorrow())});
    fs::remove(files.daily);
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(e.state.notes, std::vector<std::string>{gone_counted_note_for("1.000")});
    EXPECT_EQ(e.state.used_today, 1.0);
    // The next live swap writes the count again, with its date, and the notes say so.
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
    EXPECT_EQ(e.state.notes, std::vector<std::string>{date_note_for(tomorrow())});
  });
  EXPECT_EQ(counts_text(files.daily), record_text(tomorrow(), "1.1"));
}

// Sizes that each round up to a lamport more are counted as sent: together they never pass the
// limit by a lamport.
TEST_F(LiveLimits, TheDaysCountIsTheLamportsSentSoNoSumPassesTheLimit) {
  config.max_daily_sol = 1;
  run([&](Executor& e) -> asio::awaitable<void> {
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 0.25000000051), TradeStatus::confirmed());
    EXPECT_EQ(co_await live_sell(e, 0.25000000051), TradeStatus::confirmed());
    EXPECT_EQ(co_await live_sell(e, 0.499999999),
              TradeStatus::rejected("daily limit: 0.500 of 1 SOL already traded today"));
    EXPECT_EQ(co_await live_sell(e, 0.499999998), TradeStatus::confirmed());
  });
  EXPECT_EQ(counts_text(files.daily), record_text(trade::today(), "1.0"));
  EXPECT_EQ(solana.count("sendTransaction"), 3u);
  // What was sent, in lamports.
  std::vector<std::string> amounts;
  for (const auto& r : api.requests("/swap/v1/quote")) {
    const auto at = r.query.find("amount=");
    amounts.push_back(at == std::string::npos ? "" : r.query.substr(at + 7, r.query.find('&', at) - at - 7));
  }
  // The third was refused before its quote.
  EXPECT_EQ(amounts, (std::vector<std::string>{"250000001", "250000001", "499999998"}));
}

// Two 1 SOL sells at 23:59 on one day, one at midnight, then the clock set back to the first
// day: the earlier day's count is still there, and with the later one it refuses.
TEST_F(LiveLimits, AClockSetBackToAnEarlierDayFindsThatDaysCount) {
  config.max_daily_sol = 2;
  velmora_test::TimeZone utc("UTC0");
  auto clock = instant("2026-12-16T23:59:00Z");
  run([&](Executor& e) -> asio::awaitable<void> {
    e.clock = [&] { return clock; };
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
    EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
    clock = instant("2026-12-17T00:00:00Z");
    EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
    EXPECT_EQ(read_text(files.daily), R"({"date":"2026-12-17","sol":1.0,"last":1797465600,"earlier":{"2026-12-16":2.0},)"
                                      R"("earlier_last":{"2026-12-16":1797465540}})");
    clock = instant("2026-12-16T23:59:00Z");
    EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::rejected("daily limit: 3.000 of 2 SOL already traded today"));
    clock = instant("2026-12-17T00:00:00Z");
    EXPECT_EQ(co_await live_sell(e, 1.0), TradeStatus::confirmed());
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected("daily limit: 2.000 of 2 SOL already traded today"));
  });
  // A new start on the first day reads the same.
  clock = instant("2026-12-16T12:00:00Z");
  run([&](Executor& e) -> asio::awaitable<void> {
    e.clock = [&] { return clock; };
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(e.state.used_today, 4.0);
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected("daily limit: 4.000 of 2 SOL already traded today"));
  });
  EXPECT_EQ(counts_text(files.daily), R"({"date":"2026-12-17","sol":2.0,"earlier":{"2026-12-16":2.0}})");
  EXPECT_EQ(solana.count("sendTransaction"), 4u);
}

// Live sells of 1 SOL at a 2 SOL limit, three in one start, three in a start in another zone:
// the swaps of one local day of the second zone never pass the limit together, whichever
// zone counted them. A record of the earlier form (no instants) reads as it did.
TEST_F(LiveLimits, TheDaysLimitHoldsInEveryTimeZoneWhicheverZoneCountedTheSwaps) {
  config.max_daily_sol = 2;
  const auto refused = TradeStatus::rejected("daily limit: 2.000 of 2 SOL already traded today");
  struct Case {
    const char* name;
    const char* first_zone;  // none: the file below stands there instead
    const char* first_at;
    const char* second_zone;
    const char* second_at;
    std::optional<std::string> stored;
    int second_sent;  // of three
  };
  const Case cases[] = {
      // 23:00 on the 17th in Los Angeles, then 16:00 on the 18th in Tokyo: one Tokyo day.
      {"Los Angeles, then Tokyo", "America/Los_Angeles", "2026-12-18T07:00:00Z", "Asia/Tokyo",
       "2026-12-18T07:00:10Z", std::nullopt, 0},
      {"Tokyo, then Los Angeles", "Asia/Tokyo", "2026-12-18T07:00:00Z", "America/Los_Angeles",
       "2026-12-18T07:00:10Z", std::nullopt, 0},
      {"UTC, then New York", "UTC0", "2026-12-18T03:00:00Z", "America/New_York", "2026-12-18T03:00:10Z",
       std::nullopt, 0},
      {"New York, then UTC", "America/New_York", "2026-12-18T03:00:00Z", "UTC0", "2026-12-18T03:00:10Z",
       std::nullopt, 0},
      // 02:00 on the 17th in Los Angeles lies on the 17th in Tokyo too: a new Tokyo day.
      {"Los Angeles, then Tokyo's next day", "America/Los_Angeles", "2026-12-17T10:00:00Z", "Asia/Tokyo",
       "2026-12-18T07:00:00Z", std::nullopt, 2},
      // Written before the instants were kept: a day before today counts nothing, as it did.
      {"a record of the earlier form", nullptr, nullptr, "Asia/Tokyo", "2026-12-18T07:00:00Z",
       R"({"date":"2026-12-17","sol":2.0})", 2},
  };
  for (const auto& c : cases) {
    fs::remove(files.daily);
    const std::size_t sent_before = solana.count("sendTransaction");
    auto sells = [&](std::chrono::system_clock::time_point at, int want_sent) {
      run([&, at, want_sent](Executor& e) -> asio::awaitable<void> {
        e.clock = [at] { return at; };
        co_await e.handle(TradeCmd::SetLive{true});
        for (int i = 0; i < 3; ++i) {
          // Named first (see platform/coro.hpp).
          const TradeStatus want = i < want_sent ? TradeStatus::confirmed() : refused;
          const TradeStatus got = co_await live_sell(e, 1.0);
          EXPECT_EQ(got, want) << c.name << " #" << i;
        }
      });
    };
    if (c.stored) {
      write_text(files.daily, *c.stored);
    } else {
      velmora_test::TimeZone zone(c.first_zone);
      sells(instant(c.first_at), 2);
    }
    {
      velmora_test::TimeZone zone(c.second_zone);
      sells(instant(c.second_at), c.second_sent);
    }
    EXPECT_EQ(solana.count("sendTransaction") - sent_before, (c.stored ? 0u : 2u) + static_cast<std::size_t>(c.second_sent))
        << c.name;
  }
}

// Another live copy of the app holds the count's lock: the swap is refused before it is sent.
TEST_F(LiveLimits, ACountThatCannotTakeTheLockRefusesTheSwapBeforeItIsSent) {
  write_text(files.daily, record_text(trade::today(), "0.5"));
  timing.daily_lock = 50ms;
  const pid_t child = velmora_test::hold_file_lock(dir.path() / "daily.json.lock");
  ASSERT_GT(child, 0);
  const std::string refusal = "could not count this swap in " + files.daily.string() + ": " + files.daily.string() +
                              ".lock was held by another process for more than 0.05 s; nothing was sent";
  velmora_test::LogCapture logs;
  run([&](Executor& e) -> asio::awaitable<void> {
    co_await e.handle(TradeCmd::SetLive{true});
    EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected(refusal));
    EXPECT_EQ(e.state.used_today, 0.5);
  });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + refusal));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
  EXPECT_EQ(counts_text(files.daily), record_text(trade::today(), "0.5"));
}

// daily.json.lock made into a named pipe, or a link to one, that this user may not write: the
// count opens it without blocking and without following the link, refuses the swap with the
// reason before anything is sent, and the task goes on answering.
TEST_F(LiveLimits, ALockFileThatIsNoRegularFileRefusesTheSwapUnsent) {
  const fs::path lock = dir.path() / "daily.json.lock";
  const fs::path pipe = dir.path() / "pipe";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0400), 0); }},
      {"a link to a named pipe",
       [&] {
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0400), 0);
         fs::create_symlink(pipe, lock);
       }},
  };
  const std::string refusal = "could not count this swap in " + files.daily.string() + ": " + lock.string() +
                              " is not a regular file; nothing was sent";
  for (const auto& c : cases) {
    fs::remove(lock);
    fs::remove(pipe);
    c.make();
    run([&](Executor& e) -> asio::awaitable<void> {
      co_await e.handle(TradeCmd::SetLive{true});
      EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected(refusal)) << c.name;
      EXPECT_EQ(e.state.used_today, 0.0) << c.name;
      // Still answering: back to dry run, and a dry run goes through.
      co_await e.handle(TradeCmd::SetLive{false});
      EXPECT_FALSE(e.state.live);
      EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::simulated()) << c.name;
    });
    EXPECT_FALSE(fs::exists(files.daily)) << c.name;
  }
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
}

// daily.json's folder on a share that stops answering while a live sell is simulated: the count
// cannot be written within the bound, so the swap is refused before anything is sent, and so is
// the next one (queued behind the stuck count); the thread the trade task shares with the
// scanner goes on with its other tasks meanwhile, and "Back to dry run" still works.
TEST_F(LiveLimits, ACountOnAShareThatStopsAnsweringRefusesTheSwapUnsentAndHoldsNoOtherTask) {
  if (auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path share = dir.path() / "share";
  fs::create_directories(share);
  files.daily = share / "daily.json";
  timing.file_bound = 400ms;
  std::optional<velmora_test::HungShare> hung;
  std::string mount_fault;
  solana.on("simulateTransaction", [&](const nlohmann::json&) {
    if (!hung) {
      hung.emplace(share);
      if (!hung->mounted()) mount_fault = hung->why();
    }
    return FakeSolana::result_reply(R"({"context":{"slot":1},"value":{"err":null,"logs":[]}})");
  });
  const std::string refusal =
      "could not count this swap in " + files.daily.string() + ": " + share.string() + " does not answer; nothing was sent";
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  velmora_test::LogCapture logs;
  run(
      [&](Executor& e) -> asio::awaitable<void> {
        // Another task of the same thread, as the scanner is: it must go on while the count waits.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [ticks, stop]() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor);
              while (!*stop) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::use_awaitable);
                ++*ticks;
              }
            },
            asio::detached);
        co_await e.handle(TradeCmd::SetLive{true});
        const int before = ticks->load();
        EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected(refusal));
        EXPECT_GT(ticks->load(), before);  // the thread was not held
        EXPECT_FALSE(e.state.busy);
        EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected(refusal));
        co_await e.handle(TradeCmd::SetLive{false});
        EXPECT_FALSE(e.state.live);
        *stop = true;
      },
      1);
  if (!mount_fault.empty()) GTEST_SKIP() << mount_fault;
  ASSERT_TRUE(hung && hung->mounted());
  hung->release();
  EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + refusal));
  EXPECT_EQ(solana.count("sendTransaction"), 0u);
}

// A configuration folder that may be written and searched but not read (mode 300): the count
// is saved and the swap goes on, with a warning that the folder could not be synced. One that
// cannot be written at all refuses the swap before anything is sent.
TEST_F(LiveLimits, AFolderThatCannotBeSyncedKeepsTheCountAndOneThatCannotBeWrittenRefuses) {
  const std::string today = trade::today();
  const fs::path folder = dir.path() / "closed";
  fs::create_directories(folder);
  files.daily = folder / "daily.json";
  write_text(files.daily, record_text(today, "0.5"));
  if (::geteuid() == 0) {
    for (const auto& p : {folder, files.daily, config.keypair_path.parent_path(), config.keypair_path})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::permissions(dir.path(), fs::perms(0711));
  }
  const std::string unsynced = files.daily.string() +
                               " was written, but its folder could not be synced (Permission denied); after a system "
                               "crash it may hold an older count";
  const std::string refusal =
      "could not count this swap in " + files.daily.string() + ": Permission denied; nothing was sent";
  velmora_test::LogCapture logs;
  const bool ran = velmora_test::as_unprivileged([&] {
    fs::permissions(folder, fs::perms(0300));
    // One thread: the file permissions are the thread's.
    run(
        [&](Executor& e) -> asio::awaitable<void> {
          EXPECT_EQ(e.state.wallet.kind(), trade::WalletView::Kind::Loaded);
          co_await e.handle(TradeCmd::SetLive{true});
          EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
          EXPECT_EQ(e.state.notes, std::vector<std::string>{unsynced});
          EXPECT_NEAR(e.state.used_today, 0.6, 1e-12);
          fs::permissions(folder, fs::perms(0500));
          EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::rejected(refusal));
          EXPECT_NEAR(e.state.used_today, 0.6, 1e-12);
          fs::permissions(folder, fs::perms(0700));
          EXPECT_EQ(co_await live_sell(e, 0.1), TradeStatus::confirmed());
          // Synced this time: the warning is no longer true.
          EXPECT_TRUE(e.state.notes.empty());
        },
        1);
  });
  fs::permissions(dir.path(), fs::perms(0700));
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(counts_text(files.daily), record_text(today, "0.7"));
  EXPECT_EQ(solana.count("sendTransaction"), 2u);
  EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + unsynced));
  EXPECT_TRUE(logs.contains("WARN velmora_core::trade: " + refusal));
}

}  // namespace
}  // namespace trade_limits_test
