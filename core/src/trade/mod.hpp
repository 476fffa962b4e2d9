#pragma once
// The trade task's shared types and its executor: the commands of the window, the stages and
// outcomes of a swap, the published trade view, and the executor that owns the settings, the
// HTTPS and RPC clients, the wallet, the daily usage and that view.
// Log target: velmora_core::trade.
//
// No value here ever holds or shows the wallet's secret bytes: the view carries the public key
// only, and the keypair stays inside the executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "velmora_core/jupiter.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/file_work.hpp"
#include "platform/http.hpp"
#include "trade/config.hpp"
#include "trade/daily.hpp"
#include "trade/jupiter.hpp"
#include "trade/rpc.hpp"
#include "trade/transaction.hpp"

namespace velmora_core::trade {

inline constexpr std::string_view kLogTarget = "velmora_core::trade";
// Records kept in the view, newest first.
inline constexpr std::size_t kMaxRecords = 50;
// Total time of one request of the trade task's HTTPS client.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// SOL that must stay in the wallet for network fees when selling.
inline constexpr double FEE_RESERVE_SOL = 0.01;

// An amount of SOL no wallet could hold (a daily.json of 1e300, a size typed as 1e300) in
// words rather than in hundreds of digits; none for a real amount.
std::optional<std::string> sol_beyond_any_wallet(double sol);
// A day's count as the notes and refusals give it: three decimals, or those words.
std::string day_count_text(double sol);

// The durations of the trade task; the defaults are the fixed values, tests shorten them.
struct Timing {
  std::chrono::nanoseconds poll{std::chrono::milliseconds(500)};  // between two status queries
  std::chrono::nanoseconds resend{std::chrono::seconds(2)};       // between two sends of a transaction
  std::chrono::nanoseconds confirm_limit{std::chrono::seconds(90)};
  int settle_reads = 5;
  std::chrono::nanoseconds settle_pause{std::chrono::seconds(1)};  // after an empty settlement read
  std::chrono::nanoseconds refresh{std::chrono::seconds(30)};      // balance timer
  std::chrono::milliseconds daily_lock{2000};  // the most a live swap waits for daily.json's lock
  // The most the task waits for its file work (daily.json, its lock, the wallet file) on the
  // file worker: a share that stops answering costs this, and a live swap is refused unsent.
  // Above daily_lock, so a lock held by another copy is said as such.
  std::chrono::milliseconds file_bound{4000};
};

// One command from the window to the trade task.
struct TradeCmd {
  // Read both balances now.
  struct Refresh {
    friend bool operator==(const Refresh&, const Refresh&) = default;
  };
  // Create the hot-wallet file when no wallet is loaded.
  struct CreateWallet {
    friend bool operator==(const CreateWallet&, const CreateWallet&) = default;
  };
  // true asks for live trading, false for dry run.
  struct SetLive {
    bool live = false;
    friend bool operator==(const SetLive&, const SetLive&) = default;
  };
  // One swap of `sol` SOL; `buy` buys SOL with USDT, else sells SOL for USDT.
  struct Swap {
    bool buy = false;
    double sol = 0;
    friend bool operator==(const Swap&, const Swap&) = default;
  };
  using Variant = std::variant<Refresh, CreateWallet, SetLive, Swap>;

  Variant value;

  TradeCmd() = default;
  template <typename C>
    requires std::constructible_from<Variant, C>
  TradeCmd(C command) : value(std::move(command)) {}  // NOLINT: implicit on purpose

  friend bool operator==(const TradeCmd&, const TradeCmd&) = default;
};

// The stage (Quoting, Simulating, Confirming) or outcome (Simulated, Confirmed, Rejected,
// Failed) of one swap; the last two carry a reason.
class TradeStatus {
 public:
  enum class Kind : std::uint8_t { Quoting, Simulating, Confirming, Simulated, Confirmed, Rejected, Failed };

  TradeStatus() = default;  // Quoting
  static TradeStatus quoting() { return TradeStatus(Kind::Quoting, {}); }
  static TradeStatus simulating() { return TradeStatus(Kind::Simulating, {}); }
  static TradeStatus confirming() { return TradeStatus(Kind::Confirming, {}); }
  static TradeStatus simulated() { return TradeStatus(Kind::Simulated, {}); }
  static TradeStatus confirmed() { return TradeStatus(Kind::Confirmed, {}); }
  static TradeStatus rejected(std::string reason) { return TradeStatus(Kind::Rejected, std::move(reason)); }
  static TradeStatus failed(std::string reason) { return TradeStatus(Kind::Failed, std::move(reason)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The reason of Rejected and Failed; empty for the others.
  [[nodiscard]] const std::string& reason() const { return reason_; }
  // Simulated, Confirmed, Rejected or Failed.
  [[nodiscard]] bool is_outcome() const { return kind_ >= Kind::Simulated; }
  // "Quoting", ..., "Failed".
  [[nodiscard]] std::string_view name() const;
  // The log form: the name, and for Rejected and Failed the reason as a quoted, escaped
  // string in parentheses: Failed("no \"route\""). Control characters are escaped too, so
  // a reason always stays on one log line.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const TradeStatus&, const TradeStatus&) = default;

 private:
  TradeStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_ = Kind::Quoting;
  std::string reason_;
};

// The wallet line of the trade view: missing (the keypair path), loaded (the public key in
// base58) or an error (a message for the user).
class WalletView {
 public:
  enum class Kind : std::uint8_t { Missing, Loaded, Error };

  WalletView() = default;  // Missing with an empty text
  static WalletView missing(std::string path_text) { return WalletView(Kind::Missing, std::move(path_text)); }
  static WalletView loaded(std::string public_key) { return WalletView(Kind::Loaded, std::move(public_key)); }
  static WalletView error(std::string message) { return WalletView(Kind::Error, std::move(message)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const WalletView&, const WalletView&) = default;

 private:
  WalletView(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_ = Kind::Missing;
  std::string text_;
};

// One swap in the trade list.
struct TradeRecord {
  std::uint64_t id = 0;  // 1, 2, 3, ... per process
  std::string time;      // local "%H:%M:%S" when requested
  bool buy = false;
  double sol = 0;
  bool live = false;
  std::optional<double> quoted_price;  // USDT per SOL
  std::optional<double> fill_price;    // USDT per SOL
  std::optional<double> fee_sol;
  std::optional<std::string> signature;  // base58, once sent
  TradeStatus status;

  // Numbers compare numerically: a NaN never equals itself.
  friend bool operator==(const TradeRecord&, const TradeRecord&) = default;
};

// The published trade view. The default is the window's first value: nothing known yet.
struct TradeState {
  std::optional<double> sol_balance;
  std::optional<double> usdt_balance;
  WalletView wallet;
  std::string rpc_url;
  std::string jupiter_label;
  std::string settings_path_text;
  // The settings' notes, then the daily.json notes (why it cannot be used, or that it could
  // not and was fixed; that it is dated after today), then at most one "balance:" note.
  std::vector<std::string> notes;
  std::vector<TradeRecord> records;  // newest first, at most kMaxRecords
  double used_today = 0;
  // False while daily.json cannot be used: `used_today` is then no figure to show.
  bool used_today_known = true;
  double max_trade_sol = 0;
  double max_daily_sol = 0;
  std::uint16_t max_slippage_bps = 0;
  bool live = false;
  bool busy = false;
  // Why live trading is refused (trade.toml or daily.json cannot be used), for the switch.
  std::optional<std::string> live_refusal = std::nullopt;
  // Live trading cannot be switched on in this run at all (trade.toml could not be used).
  bool live_locked = false;

  friend bool operator==(const TradeState&, const TradeState&) = default;
};

// The files the executor works with; tests point them into a temporary folder.
struct ExecutorFiles {
  std::filesystem::path daily;     // daily.json
  std::filesystem::path settings;  // trade.toml, named in the view

  // daily_path() and settings_path() of the configuration folder.
  static ExecutorFiles from_process();
};

// The trade task's whole state, owned and changed by that task alone. The fields are open to
// the command handling and the swap pipeline; keep the invariants: `state.wallet` is Loaded
// exactly when `keypair` is set, `state.live` is never true without a keypair, the record of a
// running swap stays in `state.records`.
class Executor {
 public:
  // Builds the HTTPS client (10 s per request, no user agent), loads the daily usage and the
  // wallet and publishes the first view. Fails with "http client" when the client cannot be
  // built.
  // The files are read on the executor's file worker, each within the default file bound: a
  // folder that does not answer leaves the daily count unusable (live refused) and the wallet
  // line saying so, and holds the calling task no longer than the bound.
  static boost::asio::awaitable<Result<Executor>> create(boost::asio::any_io_executor ex, config::TradeConfig config,
                                                        std::vector<std::string> notes,
                                                        std::shared_ptr<JupiterApi> jupiter,
                                                        channel::WatchSender<TradeState> tx,
                                                        ExecutorFiles files = ExecutorFiles::from_process());

  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Replaces the watch's value with a copy of the view; never waits.
  void publish();
  // Sets the status of record `id` and publishes; an outcome writes the INFO line
  // "trade #{id}: {status debug form}". A record that does not exist throws
  // std::logic_error("record exists while its swap runs"), which ends the trade task.
  void set_status(std::uint64_t id, TradeStatus status);
  // The record `id`, for in-place updates (the caller publishes); throws as set_status.
  TradeRecord& record_mut(std::uint64_t id);
  // Reads the wallet file at keypair_path (on the file worker, within the bound) into
  // `keypair` and the view's wallet line; does not publish.
  boost::asio::awaitable<void> load_wallet();
  // Takes the outcome of wallet::load into `keypair` and the view's wallet line.
  void take_wallet(Result<std::optional<Keypair>> loaded);
  // With a wallet: reads the SOL and USDT balances at the same time, then sets both, or
  // replaces the "balance:" note with the first failure; publishes. Without one: nothing.
  boost::asio::awaitable<void> refresh_balances();

  // One swap for record `id` (which exists while it runs): the pre-trade tests, quote, build,
  // sign, simulate, and when live the count, send, confirmation and settlement. Publishes
  // Simulating and Confirming; the final status is returned, not set.
  boost::asio::awaitable<Result<TradeStatus>> run_swap(std::uint64_t id, bool buy, double sol, bool live);
  // Watches a sent transaction until it is confirmed, failed on chain, expired or out of
  // time, re-sending it meanwhile. Confirmed or Failed; never an error.
  boost::asio::awaitable<TradeStatus> confirm(std::string signature, std::string transaction,
                                              std::uint64_t last_valid_block_height);
  // Reads the settled transaction into the record's fill price and fee; a read error is
  // logged at WARN, a transaction that never becomes readable leaves them empty.
  boost::asio::awaitable<void> settle(std::uint64_t id, bool buy, double sol, std::string owner,
                                      std::string signature);
  // Carries out one command to its end, a swap's balance refresh included.
  boost::asio::awaitable<void> handle(TradeCmd command);
  // Whether live swaps may be counted in daily.json. The file is read again first when it
  // could not be used or its stamp is not the one last read or written: a higher count in it
  // is taken, never a lower one (a file gone keeps the count of this run); a file that now
  // cannot be used refuses live trading with its note, and is never written over. Once such a
  // file is fixed or removed its note says so. Publishes nothing. The file work runs on the
  // file worker: when it does not answer within the bound, `daily_silent` says why and the
  // answer is false.
  boost::asio::awaitable<bool> daily_usable();
  // The view's daily figures, notes and live refusal from `daily` as it stands today; a new
  // note is logged. Publishes nothing.
  void show_daily();
  // Takes daily.json as just read into `daily`: a higher count, never a lower one; a file that
  // cannot be used passes on its problem. Sets the notes of what changed. Publishes nothing.
  void take_daily(DailyUsage disk);
  // Counts a live swap of `sol` SOL in daily.json in one step under the file's lock (read
  // again, taken, tested against the daily limit, written); once written, the file holds the
  // day's count again. The refusal when it was not counted: nothing is written, nor counted
  // in memory, and the swap must not be sent. The count runs on the file worker on a copy of
  // the record, which is taken back only when it answers within the bound; a count that lands
  // later is read again before the next one, and so counts against the limit, never for it.
  boost::asio::awaitable<std::optional<std::string>> count_daily(double sol);
  // "<folder of daily.json> does not answer".
  [[nodiscard]] std::string daily_folder_silent() const;
  // The refusal of a live swap of `sol` SOL by the daily limit, in lamports without overflow:
  // a day's count beyond every limit refuses.
  [[nodiscard]] std::optional<std::string> over_daily_limit(double sol) const;
  // Why live trading is refused now, if it is; the view's refusal fields follow it.
  [[nodiscard]] std::optional<std::string> live_refusal() const;

  config::TradeConfig config;
  std::shared_ptr<JupiterApi> jupiter;
  std::shared_ptr<http::Client> client;
  Rpc rpc;
  std::optional<Keypair> keypair;
  DailyUsage daily;
  std::filesystem::path daily_file;
  // The time now; tests set the clock.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Today's local date by `clock`, in the system's time zone.
  [[nodiscard]] std::string date_today() const { return local_date(clock()); }
  // The note on daily.json in `state.notes`: why it cannot be used, or that it could not and
  // was fixed or removed (kept for the run).
  std::optional<std::string> daily_note;
  // The fault of the last daily.json that could not be used, once it was removed, until a
  // live swap writes a new one.
  std::optional<std::string> daily_removed_problem;
  // The note in `state.notes` while the last write of daily.json could not sync its folder.
  std::optional<std::string> daily_sync_note;
  // The date of daily.json as last read or written; empty while there is none.
  std::string daily_file_date;
  // The note in `state.notes` while daily.json is dated after today.
  std::optional<std::string> daily_date_note;
  // The note in `state.notes` while daily.json, read again, holds less than this run counted
  // (or is gone), until the next live swap writes the higher count.
  std::optional<std::string> daily_kept_note;
  TradeState state;
  channel::WatchSender<TradeState> tx;
  std::uint64_t next_id = 1;
  Timing timing;
  // Set while the last file work on daily.json did not answer within the bound.
  std::optional<std::string> daily_silent;
  // Runs the task's file work one job at a time off the task's thread (which the scanner
  // shares). Shutdown order: the trade task ends, then the executor and with it this handle;
  // the worker's detached thread finishes the jobs it holds (each on its own copies, answering
  // into a queue nobody reads) and ends; nothing joins it. Shared so the executor can move.
  std::shared_ptr<files::FileWorker> worker;

 private:
  Executor(config::TradeConfig config, std::shared_ptr<JupiterApi> jupiter, std::shared_ptr<http::Client> client,
           DailyUsage daily, std::filesystem::path daily_file, TradeState state, channel::WatchSender<TradeState> tx);
};

}  // namespace velmora_core::trade

template <>
struct fmt::formatter<velmora_core::trade::TradeStatus> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velmora_core::trade::TradeStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.debug(), ctx);
  }
};
