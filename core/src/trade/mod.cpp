#include "trade/mod.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file_work_wait.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "trade/wallet.hpp"

namespace velmora_core::trade {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoRecord = "record exists while its swap runs";


spdlog::logger& logger() { return log::get(kLogTarget); }

std::string daily_note_text(const std::filesystem::path& file, const std::string& problem) {
  return fmt::format("{} cannot be used ({}); live trading is refused until it is fixed or removed",
                     config::path_text(file), problem);
}

// "the X SOL already traded today", or, when some of it belongs to a day dated after today (a
// clock or zone set back since), "the X SOL counted for today": never said as traded today.
std::string counted_words(const DailyUsage& d, const std::string& today) {
  bool later = d.date > today && d.sol > 0;
  for (auto it = d.earlier.upper_bound(today); it != d.earlier.end(); ++it) later = later || it->second > 0;
  return fmt::format("the {} SOL {}", day_count_text(d.used_on(today)), later ? "counted for today" : "already traded today");
}

// Said once the file is taken again: the note of its fault is no longer true. A removed one
// says what still counts until a new file is written.
std::string daily_fixed_text(const std::filesystem::path& file, const std::string& problem, bool removed,
                             double counted, const std::string& counted_text) {
  if (!removed)
    return fmt::format("{} could not be used ({}) until it was fixed; it is used again", config::path_text(file),
                       problem);
  if (counted > 0)
    return fmt::format("{} could not be used ({}) until it was removed; {} still count, "
                       "and the next live swap writes them to a new one",
                       config::path_text(file), problem, counted_text);
  return fmt::format("{} could not be used ({}) until it was removed; a new one is written at the next live swap",
                     config::path_text(file), problem);
}

// Said once a new file stands where the removed one was.
std::string daily_rewritten_text(const std::filesystem::path& file, const std::string& problem) {
  return fmt::format("{} could not be used ({}) until it was removed; a new one has been written since",
                     config::path_text(file), problem);
}

// Said while the file holds less than is known to be traded today: a count is never lowered
// by it.
std::string daily_kept_text(const std::filesystem::path& file, double on_disk, const std::string& counted_text,
                            bool gone) {
  if (gone)
    return fmt::format("{} is gone; {} still count, and the next live swap writes them to a new one",
                       config::path_text(file), counted_text);
  return fmt::format("{} holds {} SOL for today, less than {}; the higher figure counts, and the next live swap "
                     "writes it",
                     config::path_text(file), day_count_text(on_disk), counted_text);
}

std::string daily_unsynced_text(const std::filesystem::path& file, const Error& why) {
  return fmt::format("{} was written, but its folder could not be synced ({:#}); after a system crash it may hold "
                     "an older count",
                     config::path_text(file), why);
}

std::string daily_date_text(const std::filesystem::path& file, const std::string& date, const std::string& today) {
  return fmt::format("{} is dated {}, after today ({}): its count holds for today too, so a clock or time zone set "
                     "back cannot lift the daily limit",
                     config::path_text(file), date, today);
}

// Replaces the note in `slot` with `next` where it stood; a new one goes after the settings'
// notes and before a balance note.
void put_note(std::vector<std::string>& notes, std::optional<std::string>& slot, std::optional<std::string> next) {
  if (slot == next) return;
  auto old = slot ? std::ranges::find(notes, *slot) : notes.end();
  if (old != notes.end()) {
    if (next) *old = *next;
    else notes.erase(old);
  } else if (next) {
    auto at = std::ranges::find_if(notes, [](const std::string& n) { return n.starts_with("balance:"); });
    notes.insert(at, *next);
  }
  slot = std::move(next);
}

// The file jobs, built outside the coroutines (see platform/coro.hpp). Each works on copies.
auto daily_load_job(std::filesystem::path file) {
  return [file = std::move(file)] { return DailyUsage::load(file); };
}

auto wallet_load_job(std::filesystem::path path) {
  return [path = std::move(path)] { return wallet::load(path); };
}

// What a look at daily.json found: none when it is unchanged since last read or written.
struct DailyLook {
  std::optional<DailyUsage> read;
};

auto daily_look_job(std::filesystem::path file, std::optional<files::FileStamp> stamp, bool usable) {
  return [file = std::move(file), stamp, usable] {
    if (usable && files::stamp_of(file) == stamp) return DailyLook{};
    return DailyLook{DailyUsage::load(file)};
  };
}

struct DailyCountAnswer {
  DailyCounted counted;
  DailyUsage record;              // the copy, as the count left it
  std::vector<DailyUsage> reads;  // each read of the file, in order
};

DailyCount daily_count_of(double sol, double limit, std::string today, std::int64_t at,
                          std::chrono::milliseconds wait) {
  DailyCount c;
  c.sol = sol;
  c.limit_sol = limit;
  c.today = std::move(today);
  c.at = at;
  c.wait = wait;
  return c;
}

auto daily_count_job(DailyUsage record, std::filesystem::path file, DailyCount count) {
  return [record = std::move(record), file = std::move(file), count = std::move(count)]() mutable {
    DailyCountAnswer out;
    out.counted = count_live_swap(record, file, count, [&](DailyUsage disk) {
      out.reads.push_back(disk);
      if (!disk.usable()) {
        record.problem = std::move(disk.problem);
        record.stamp = disk.stamp;
      } else {
        record.problem.reset();
        record.take_higher(disk);
      }
    });
    out.record = record;
    return out;
  };
}

}  // namespace

std::optional<std::string> sol_beyond_any_wallet(double sol) {
  constexpr double kNoRealAmount = 1e12;
  if (sol >= kNoRealAmount) return "more than 1000000000000";
  if (sol <= -kNoRealAmount) return "less than -1000000000000";
  return std::nullopt;
}

std::string day_count_text(double sol) {
  if (auto words = sol_beyond_any_wallet(sol)) return std::move(*words);
  return fmt::format("{:.3f}", sol);
}

std::string_view TradeStatus::name() const {
  switch (kind_) {
    case Kind::Quoting: return "Quoting";
    case Kind::Simulating: return "Simulating";
    case Kind::Confirming: return "Confirming";
    case Kind::Simulated: return "Simulated";
    case Kind::Confirmed: return "Confirmed";
    case Kind::Rejected: return "Rejected";
    case Kind::Failed: return "Failed";
  }
  return "Quoting";
}

std::string TradeStatus::debug() const {
  std::string out(name());
  if (kind_ == Kind::Rejected || kind_ == Kind::Failed) {
    out += '(';
    append_debug_quoted(out, reason_);
    out += ')';
  }
  return out;
}

ExecutorFiles ExecutorFiles::from_process() { return {daily_path(), config::settings_path()}; }

Executor::Executor(config::TradeConfig config_, std::shared_ptr<JupiterApi> jupiter_,
                   std::shared_ptr<http::Client> client_, DailyUsage daily_, std::filesystem::path daily_file_,
                   TradeState state_, channel::WatchSender<TradeState> tx_)
    : config(std::move(config_)),
      jupiter(std::move(jupiter_)),
      client(std::move(client_)),
      rpc(client, config.rpc_url),
      daily(std::move(daily_)),
      daily_file(std::move(daily_file_)),
      state(std::move(state_)),
      tx(std::move(tx_)) {}

asio::awaitable<Result<Executor>> Executor::create(asio::any_io_executor ex, config::TradeConfig config,
                                                   std::vector<std::string> notes, std::shared_ptr<JupiterApi> jupiter,
                                                   channel::WatchSender<TradeState> tx, ExecutorFiles files) {
  auto client = http::Client::create(std::move(ex), http::ClientOptions{.timeout = kRequestTimeout, .user_agent = ""});
  if (!client) co_return fail(std::move(client.error()).context("http client"));

  TradeState first;
  first.wallet = WalletView::missing(config::path_text(config.keypair_path));
  first.rpc_url = config.rpc_url;
  first.jupiter_label = jupiter->describe();
  first.settings_path_text = config::path_text(files.settings);
  first.notes = std::move(notes);
  first.max_trade_sol = config.max_trade_sol;
  first.max_daily_sol = config.max_daily_sol;
  first.max_slippage_bps = config.max_slippage_bps;

  Executor out(std::move(config), std::move(jupiter), std::move(*client), DailyUsage{}, std::move(files.daily),
               std::move(first), std::move(tx));
  out.worker = std::make_shared<files::FileWorker>("trade-files");
  auto job = daily_load_job(out.daily_file);
  auto waiting = files::run_within(*out.worker, std::move(job), out.timing.file_bound, files::FileWorker::Kind::Read);
  auto loaded = co_await std::move(waiting);
  if (loaded) {
    out.daily = std::move(*loaded);
    out.daily_file_date = out.daily.date;
  } else {
    // Nothing known of the day's count: live trading stays refused until the file answers.
    out.daily_silent = out.daily_folder_silent();
    out.daily.problem = *out.daily_silent;
  }
  out.show_daily();
  out.state.live_locked = out.config.live_blocked.has_value();
  co_await out.load_wallet();
  out.publish();
  co_return out;
}

std::string Executor::daily_folder_silent() const {
  return fmt::format("{} does not answer", config::path_text(daily_file.parent_path()));
}

std::optional<std::string> Executor::live_refusal() const {
  if (config.live_blocked) return config.live_blocked;
  if (!daily.usable())
    return fmt::format("live trading is refused until {} is fixed or removed", config::path_text(daily_file.filename()));
  return std::nullopt;
}

asio::awaitable<bool> Executor::daily_usable() {
  // A file changed since it was read or written (edited, written by another copy of the
  // app, or put there with the folder it lies in) is read again before it is counted on.
  auto job = daily_look_job(daily_file, daily.stamp, daily.usable());
  auto waiting = files::run_within(*worker, std::move(job), timing.file_bound, files::FileWorker::Kind::Read);
  auto look = co_await std::move(waiting);
  if (!look) {
    daily_silent = daily_folder_silent();
    logger().warn("{}", *daily_silent);
    show_daily();
    co_return false;
  }
  if (daily_silent) {
    // What was said of a file that did not answer is no fault of the file.
    if (daily.problem == daily_silent) {
      daily.problem.reset();
      put_note(state.notes, daily_note, std::nullopt);
    }
    daily_silent.reset();
    if (!look->read) look->read = DailyUsage::load(daily_file);
  }
  if (look->read) take_daily(std::move(*look->read));
  show_daily();
  co_return daily.usable();
}

void Executor::take_daily(DailyUsage disk) {
  if (!disk.usable()) {
    // What was counted stays the floor for when the file is fixed.
    daily.problem = std::move(disk.problem);
    daily.stamp = disk.stamp;
    daily_removed_problem.reset();
    put_note(state.notes, daily_kept_note, std::nullopt);
    return;
  }
  const bool gone = !disk.stamp;
  daily_file_date = gone ? std::string() : disk.date;
  const std::string now = date_today();
  std::optional<std::string> fixed;
  if (!daily.usable()) {
    logger().info("{} can be used again", config::path_text(daily_file));
    fixed = std::move(daily.problem);
  }
  daily.problem.reset();
  daily.take_higher(disk);
  if (fixed) {
    daily_removed_problem = gone ? fixed : std::nullopt;
    put_note(state.notes, daily_note,
             daily_fixed_text(daily_file, *fixed, gone, daily.used_on(now), counted_words(daily, now)));
  } else if (daily_removed_problem && !gone) {
    put_note(state.notes, daily_note, daily_rewritten_text(daily_file, *daily_removed_problem));
    daily_removed_problem.reset();
  }
  std::optional<std::string> kept;
  // The note of a removed file already says what still counts.
  if (daily.lamports_on(now) > disk.lamports_on(now) && !(gone && daily_removed_problem))
    kept = daily_kept_text(daily_file, disk.used_on(now), counted_words(daily, now), gone);
  if (kept && kept != daily_kept_note) logger().warn("{}", *kept);
  put_note(state.notes, daily_kept_note, std::move(kept));
}

void Executor::show_daily() {
  const std::string now = date_today();
  if (daily.problem) {
    auto note = daily_note_text(daily_file, *daily.problem);
    if (note != daily_note) logger().warn("{}", note);
    put_note(state.notes, daily_note, std::move(note));
  }
  std::optional<std::string> date_note;
  // Said of the file as last read or written: a file gone takes its date with it.
  if (daily.usable() && daily_file_date > now) date_note = daily_date_text(daily_file, daily_file_date, now);
  if (date_note && date_note != daily_date_note) logger().warn("{}", *date_note);
  put_note(state.notes, daily_date_note, std::move(date_note));
  state.used_today = daily.used_on(now);
  state.used_today_known = daily.usable();
  state.live_refusal = live_refusal();
}

asio::awaitable<std::optional<std::string>> Executor::count_daily(double sol) {
  using Kind = DailyCounted::Kind;
  const std::int64_t at = std::chrono::floor<std::chrono::seconds>(clock().time_since_epoch()).count();
  auto job = daily_count_job(daily, daily_file,
                             daily_count_of(sol, config.max_daily_sol, date_today(), at, timing.daily_lock));
  auto waiting = files::run_within(*worker, std::move(job), timing.file_bound, files::FileWorker::Kind::Write);
  auto answer = co_await std::move(waiting);
  if (!answer) {
    // Not counted as far as this run knows: nothing is sent. Should the count land later, the
    // file holds it and the next look takes it.
    daily_silent = daily_folder_silent();
    std::string refusal = fmt::format("could not count this swap in {}: {}; nothing was sent",
                                      config::path_text(daily_file), *daily_silent);
    logger().warn("{}", refusal);
    co_return refusal;
  }
  daily_silent.reset();
  // The notes follow each read as it was taken; the record is then the count's.
  for (auto& read : answer->reads) take_daily(std::move(read));
  daily = std::move(answer->record);
  const DailyCounted& counted = answer->counted;
  if (counted.kind == Kind::Counted) daily_file_date = daily.date;
  std::optional<std::string> refusal;
  switch (counted.kind) {
    case Kind::Counted: {
      // The file holds the day's count again.
      put_note(state.notes, daily_kept_note, std::nullopt);
      if (daily_removed_problem) {
        put_note(state.notes, daily_note, daily_rewritten_text(daily_file, *daily_removed_problem));
        daily_removed_problem.reset();
      }
      std::optional<std::string> unsynced;
      if (counted.folder_not_synced) {
        unsynced = daily_unsynced_text(daily_file, *counted.folder_not_synced);
        logger().warn("{}", *unsynced);
      }
      put_note(state.notes, daily_sync_note, std::move(unsynced));
      break;
    }
    case Kind::OverLimit:
      refusal = over_daily_limit(sol);
      if (!refusal) refusal = "daily limit";
      break;
    case Kind::Unusable: refusal = live_refusal(); break;
    case Kind::NotWritten:
      refusal = fmt::format("could not count this swap in {}: {}; nothing was sent", config::path_text(daily_file),
                            counted.why);
      logger().warn("{}", *refusal);
      break;
  }
  show_daily();
  co_return refusal;
}

void Executor::publish() { tx.send(state); }

TradeRecord& Executor::record_mut(std::uint64_t id) {
  auto it = std::ranges::find(state.records, id, &TradeRecord::id);
  if (it == state.records.end()) throw std::logic_error(std::string(kNoRecord));
  return *it;
}

void Executor::set_status(std::uint64_t id, TradeStatus status) {
  TradeRecord& record = record_mut(id);
  if (status.is_outcome()) logger().info("trade #{}: {}", id, status.debug());
  record.status = std::move(status);
  publish();
}

asio::awaitable<void> Executor::load_wallet() {
  auto job = wallet_load_job(config.keypair_path);
  auto waiting = files::run_within(*worker, std::move(job), timing.file_bound, files::FileWorker::Kind::Read);
  auto loaded = co_await std::move(waiting);
  if (!loaded) {
    state.wallet = WalletView::error(fmt::format("{} could not be read: {} does not answer",
                                                 config::path_text(config.keypair_path),
                                                 config::path_text(config.keypair_path.parent_path())));
    logger().warn("{}", state.wallet.text());
    co_return;
  }
  take_wallet(std::move(*loaded));
}

void Executor::take_wallet(Result<std::optional<Keypair>> loaded) {
  if (!loaded) {
    state.wallet = WalletView::error(fmt::format("{:#}", loaded.error()));
  } else if (!*loaded) {
    state.wallet = WalletView::missing(config::path_text(config.keypair_path));
  } else {
    state.wallet = WalletView::loaded((*loaded)->public_key_base58());
    keypair = std::move(**loaded);
  }
}

asio::awaitable<void> Executor::refresh_balances() {
  if (!keypair) co_return;
  const std::string owner = keypair->public_key_base58();

  // Both reads are in flight at once; the strand only orders their completions. The
  // operations are named locals (see platform/coro.hpp).
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::string mint(USDT_MINT);
  auto sol_read = asio::co_spawn(strand, rpc.sol_balance(owner), asio::deferred);
  auto usdt_read = asio::co_spawn(strand, rpc.token_balance(owner, std::move(mint)), asio::deferred);
  auto both = asio::experimental::make_parallel_group(std::move(sol_read), std::move(usdt_read));
  auto [order, sol_failure, sol, usdt_failure, usdt] =
      co_await std::move(both).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (sol_failure) std::rethrow_exception(sol_failure);
  if (usdt_failure) std::rethrow_exception(usdt_failure);

  // A day that ended since is shown as the new one.
  show_daily();
  std::erase_if(state.notes, [](const std::string& n) { return n.starts_with("balance:"); });
  if (sol && usdt) {
    state.sol_balance = *sol;
    state.usdt_balance = *usdt;
  } else {
    state.notes.push_back(fmt::format("balance: {:#}", !sol ? sol.error() : usdt.error()));
  }
  publish();
}

}  // namespace velmora_core::trade
