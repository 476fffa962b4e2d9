#pragma once
// The market coordinator: the one task that owns the watchlist and an engine per tracked
// asset. It starts the five exchange feeds and the Jupiter poller, tells them what to
// watch, hands their events to the engines, carries out the interface's watchlist
// commands (with a Jupiter token lookup for each add), schedules the Gate listing checks,
// keeps watchlist.json and publishes a MarketSnapshot every 50 ms.
// Log target: velmora_core::market.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine.hpp"
#include "feeds/jupiter.hpp"
#include "velmora_core/jupiter.hpp"
#include "listings.hpp"
#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/file_work.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "watchlist_file.hpp"

namespace velmora_core::market {

using Symbol = std::shared_ptr<const std::string>;
// The tracked symbols for the exchange feeds, in watchlist order.
using SymbolList = std::vector<Symbol>;
using TokenList = feeds::jupiter::TokenList;
using engine::Engine;
using engine::EngineSettings;
using engine::Instant;

// A command of the interface's watchlist.
struct MarketCmd {
  struct Add {
    std::string text;  // as typed, trimmed by the interface
    // While another add is in flight: true waits its turn, false is refused.
    bool queue = false;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Remove {
    std::string symbol;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Select {
    std::string symbol;
    friend bool operator==(const Select&, const Select&) = default;
  };

  std::variant<Add, Remove, Select> value;

  static MarketCmd add(std::string text) { return MarketCmd{Add{std::move(text)}}; }
  static MarketCmd add_queued(std::string text) { return MarketCmd{Add{std::move(text), true}}; }
  static MarketCmd remove(std::string symbol) { return MarketCmd{Remove{std::move(symbol)}}; }
  static MarketCmd select(std::string symbol) { return MarketCmd{Select{std::move(symbol)}}; }

  friend bool operator==(const MarketCmd&, const MarketCmd&) = default;
};

inline constexpr std::size_t kCommandCapacity = 16;
inline constexpr std::size_t kEventCapacity = 4096;
inline constexpr std::size_t kLookupCapacity = 8;
inline constexpr std::size_t kGateCapacity = 64;
// Answers of the watchlist file's jobs: at most a load and a save are out at once.
inline constexpr std::size_t kFileAnswerCapacity = 4;
// Symbols that may wait for the add in flight.
inline constexpr std::size_t kWaitingCapacity = 16;
// A token must have at least this liquidity (USD) to be picked.
inline constexpr double kMinLiquidity = 100000.0;
inline constexpr std::string_view kSearchPath = "/tokens/v2/search";

// The coordinator's fixed durations; tests shorten them.
struct Timing {
  channel::Duration snapshot_every = std::chrono::milliseconds(50);
  channel::Duration gate_every = std::chrono::seconds(60);
  // Total time of one lookup or Gate request.
  std::chrono::milliseconds request_timeout{10'000};
  // A watchlist load or save not back after this is said: its folder does not answer.
  std::chrono::milliseconds file_bound{3'000};
  // Shown in the first listing line ("checking every {} s"): the Gate period in seconds.
  [[nodiscard]] long long gate_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(gate_every).count();
  }
};

// Every address, folder and duration the coordinator and its tasks use. The defaults are
// the system's own: the endpoint table, the configuration folder, the fixed timings.
struct Options {
  Timing timing{};
  // Stream addresses of Binance, Bybit, MEXC, Gate and OKX (Venue order) instead of the
  // endpoint table's.
  std::array<std::optional<std::string>, 5> feed_urls{};
  // Durations of the exchange feed tasks and of the Jupiter poller.
  std::optional<channel::Duration> feed_read_deadline = std::nullopt;
  std::optional<channel::Duration> feed_keepalive = std::nullopt;
  std::optional<channel::Duration> feed_backoff_start = std::nullopt;
  feeds::jupiter::Timing poller_timing{};
  // Gate API v4 base instead of the endpoint table's `gate_listing`.
  std::optional<std::string> gate_base = std::nullopt;
  // The folder of watchlist.json instead of the user's configuration folder.
  std::optional<std::filesystem::path> config_dir = std::nullopt;
  // A PEM file of extra trusted authorities for every HTTPS and WSS connection.
  std::optional<std::string> ca_file = std::nullopt;
  // Where the token lookups, the Gate checks and their HTTPS client run, instead of the
  // coordinator's own executor; their results come back through the result queues.
  std::optional<boost::asio::any_io_executor> work_executor = std::nullopt;
};

// ---------------------------------------------------------------------------------------
// Pure helpers

// Trims, drops every leading "$", upper-cases; 1 to 15 ASCII letters or digits, "USDT"
// refused. The error value is the message for the user.
std::expected<std::string, std::string> normalize_symbol(std::string_view raw);

// The verified token of a search answer whose symbol (leading "$" dropped, ASCII case
// ignored) is `symbol` and whose liquidity is at least 100000: the most liquid, the last
// of equals. None when there is no such item or it lacks a mint or valid decimals.
std::optional<JupToken> pick_token(std::string_view symbol, std::span<const nlohmann::json> items);

// One wrapped-SOL entry.
std::vector<Asset> default_watchlist();
// <folder>/watchlist.json.
std::filesystem::path watchlist_path(const std::filesystem::path& folder);
std::filesystem::path watchlist_path();
// The token search: one request of the gate's budget (waited for), then GET
// /tokens/v2/search?query=<symbol>; a JSON array is required.
boost::asio::awaitable<Result<std::optional<JupToken>>> lookup_token(std::shared_ptr<JupiterApi> api,
                                                                     std::shared_ptr<http::Client> client,
                                                                     std::string symbol);

// What a lookup task sends back.
struct LookupResult {
  std::string symbol;
  Result<std::optional<JupToken>> outcome;
};

using listings::GateResult;

// What a job on the watchlist file gives back to the coordinator.
struct FileAnswer {
  enum class Kind : unsigned char { Loaded, Saved };
  Kind kind = Kind::Saved;
  // Loaded: the list to track.
  std::vector<Asset> assets;
  // Saved: WatchlistFile::Saved.
  std::optional<std::vector<Asset>> merged;
  std::optional<std::string> failure;
  // What the window says of the file now.
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------
// The coordinator's state

struct Tracked {
  Asset asset;
  Symbol symbol;
  Engine engine;
  std::optional<GateListing> gate;
};

// The watchlist file's work (its load, saves, reads again and merges, the keeping of a bad
// one) runs on a FileWorker once `use_worker` gave one, so that a share that stops answering
// never holds the loop: quotes and snapshots go on, and the answers come back through the
// answer queue, which the loop hands to `on_file_answer`. Without a worker (tests, benches) the
// same jobs run at once on the caller's thread.
//
// Shutdown order: a job holds only shared or copied things (the WatchlistFile, an answer
// sender, copies of the list and of the edits), nothing inside the Market, so the Market and
// its loop may end first. A job stuck in the kernel keeps those until the share answers; its
// answer is dropped once the receiver is gone, and a save it completes late still replaces
// only the file it last read or wrote. Saves are posted as writes, which the process's end
// waits for with its bound.
class Market {
 public:
  Market(EngineSettings settings, std::shared_ptr<JupiterApi> api, channel::WatchSender<SymbolList> symbols_tx,
         channel::WatchSender<TokenList> tokens_tx, std::filesystem::path watchlist_file, Timing timing,
         listings::Settings gate_settings);

  // Tracks the loaded assets and takes the file's note and hold, at once (no worker).
  void load(LoadedWatchlist loaded);
  // From now on the file's work runs on `worker`, its answers sent on `answers`.
  void use_worker(std::shared_ptr<files::FileWorker> worker, channel::QueueSender<FileAnswer> answers);
  // Reads watchlist.json and tracks what it holds (on the worker when there is one).
  void load_file();
  // A file job's answer: the list as loaded or merged, the notes, a failure.
  void on_file_answer(FileAnswer answer);
  // Says, once, that the file job out has not come back within Timing::file_bound.
  void check_file_wait(Instant now);
  // Appends the asset with a new engine that starts from the venues' last states.
  void track(Asset asset);
  // First half of an add: the symbol to look up, or none (with a status message, or a
  // selection of the asset already listed). While an add is in flight, a `queue` add of a
  // new valid symbol waits its turn; any other add is refused.
  std::optional<std::string> begin_add(std::string_view raw, bool queue = false);
  // Second half: tracks, selects, republishes and saves the asset. The next waiting symbol,
  // now in flight, to look up.
  std::optional<std::string> finish_add(const std::string& symbol, Result<std::optional<JupToken>> outcome);
  void remove(std::string_view symbol);
  // Selects a tracked symbol; anything else changes nothing.
  void select(std::string_view symbol);
  void route(const MarketEvent& event);
  void republish_lists();
  // Writes the watchlist file (WatchlistFile::save) and takes the list as merged with it.
  // A save asked while one is out waits for it; the saves asked meanwhile make one, of the
  // list as it is then, with every edit since.
  void save();
  // Spawns a Gate check on `ex` for every asset not yet trading and not in flight.
  void check_gate(const boost::asio::any_io_executor& ex, const std::shared_ptr<http::Client>& client,
                  const channel::QueueSender<GateResult>& results);
  void on_gate(const Symbol& symbol, const Result<GateListing>& outcome);
  MarketSnapshot snapshot(Instant now);

  // Read access for tests.
  [[nodiscard]] const std::vector<Tracked>& tracked() const { return tracked_; }
  [[nodiscard]] const std::optional<std::string>& adding() const { return adding_; }
  [[nodiscard]] const std::optional<std::string>& status() const { return status_; }
  [[nodiscard]] const std::vector<std::string>& file_notes() const { return file_notes_; }
  // Only while no worker is used: a worker's jobs touch it on their own thread.
  [[nodiscard]] WatchlistFile& watchlist_file() { return *file_; }
  [[nodiscard]] const Symbol& selected() const { return selected_; }
  void set_selected(Symbol s) { selected_ = std::move(s); }

 private:
  [[nodiscard]] Tracked* find(std::string_view symbol);
  // Makes the list `assets`, keeping the engines of the entries that stay as they were.
  void adopt(std::vector<Asset> assets);
  [[nodiscard]] Tracked make_tracked(Asset asset) const;
  // The status, and whether it outlives the end of the add in flight.
  void set_status(std::string text, bool lasting = false);
  void clear_status();
  // One more symbol refused for a full queue, named with those refused before it.
  void refuse_full(std::string symbol);
  // Runs `job` on the file: on the worker, or at once.
  void run_file(std::function<FileAnswer(WatchlistFile&)> job);
  [[nodiscard]] std::string folder_shown() const;

  std::vector<Tracked> tracked_;
  std::optional<std::string> adding_;
  // Normalised symbols typed while an add was in flight, in the order typed.
  std::deque<std::string> waiting_;
  std::optional<std::string> status_;
  // Symbols refused for a full queue since the status last changed otherwise, in the order typed.
  std::vector<std::string> refused_;
  bool status_lasting_ = false;
  Symbol selected_;
  std::array<ConnState, Venue::COUNT> venue_states_{};
  EngineSettings settings_;
  std::shared_ptr<JupiterApi> api_;
  channel::WatchSender<SymbolList> symbols_tx_;
  channel::WatchSender<TokenList> tokens_tx_;
  std::set<std::string> pending_gate_;
  // watchlist.json: what was read, the edits handed to it, its notes and its saves. Touched by
  // the file jobs alone once there is a worker.
  std::shared_ptr<WatchlistFile> file_;
  std::shared_ptr<files::FileWorker> worker_;
  channel::QueueSender<FileAnswer> answers_;
  // The window's adds and removes not yet handed to a save.
  std::vector<WatchlistEdit> edits_;
  // What the file's last answer said of it.
  std::vector<std::string> file_notes_;
  // The load has answered; saves wait until it has.
  bool loaded_ = false;
  // A selection of a symbol not listed before the load answered.
  std::optional<std::string> select_once_loaded_;
  bool save_out_ = false;
  bool save_again_ = false;
  // Since when the file job out has been waited for; none when none is out.
  std::optional<Instant> file_waiting_since_;
  // The "does not answer" status, once said, until an answer comes.
  std::optional<std::string> hung_status_;
  Timing timing_;
  listings::Settings gate_settings_;
};

// The coordinator: returns when the command queue or the market event queue closes;
// fails with "http client" when its HTTPS client cannot be made.
boost::asio::awaitable<Result<void>> run(EngineSettings settings, std::shared_ptr<JupiterApi> api,
                                         channel::QueueReceiver<MarketCmd> commands,
                                         channel::WatchSender<MarketSnapshot> snapshots, Options options = {});

}  // namespace velmora_core::market
