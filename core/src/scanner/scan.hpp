#pragma once
// The scanner task: a full scan every 300 s (fetch, listing dates, rebuild with listing
// events) and a light rebuild every 60 s, published as a ScanSnapshot on a watch.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "scanner/candidates.hpp"
#include "scanner/dates.hpp"
#include "scanner/pacing.hpp"
#include "scanner/sources.hpp"

namespace velmora_core::scanner {

struct ScanSnapshot {
  std::vector<NewListing> listings;     // display order
  std::optional<std::string> last_scan;  // local "%H:%M:%S" of the last complete full scan
  std::optional<std::string> progress;   // absent when idle
  std::vector<SourceError> errors;       // failed sources of the latest full scan, source order
  std::vector<Event> events;             // newest first, at most kMaxEvents
};

inline constexpr std::string_view kScanning = "Scanning Gate, MEXC, Binance, Bybit and OKX\u2026";
inline constexpr std::string_view kWaitingForBinance = "Waiting for Binance's symbol list; retrying next scan";
inline constexpr std::size_t kMaxEvents = 200;
inline constexpr std::size_t kDateLookupsInFlight = 5;
inline constexpr std::size_t kDateProgressEvery = 25;
// New listing dates between two writes of the store while a pass runs: a pass cut short
// (the window closed) loses at most these.
inline constexpr std::size_t kDateSaveEvery = 100;

struct Timing {
  channel::Duration full_scan = std::chrono::seconds(300);  // missed ticks delayed
  channel::Duration light = std::chrono::seconds(60);       // missed ticks skipped
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  DatePacing dates;  // the listing-date lookups' pace and pauses
  // The longest wait on the listing-date store's folder; past it the scan goes on without.
  std::chrono::milliseconds file_bound{2'000};
};

struct Options {
  RestBases bases = RestBases::from_endpoints();
  std::filesystem::path config_dir;          // where the listing dates are kept; empty: the user's folder
  Timing timing;
  std::function<std::int64_t()> now;         // Unix seconds; empty: the wall clock
  // Sees every published value right after it was published, on the scanner task.
  std::function<void(const ScanSnapshot&)> on_publish;
};

// The task's state; owned by the task alone.
class Scanner {
 public:
  Scanner(std::shared_ptr<http::Client> client, Options options, channel::WatchSender<ScanSnapshot> tx);

  // One full scan: progress, the ten sources, the date pass, a fresh rebuild.
  boost::asio::awaitable<void> scan();
  // Recomputes and publishes the listings; a fresh one also logs the listing events.
  void rebuild(bool fresh);
  // Sets the progress text and publishes.
  void progress(std::optional<std::string> text);
  // One listing event: an INFO line and an entry at the front of the event log.
  void log_changes(std::string message);
  // Looks up the listing dates of MEXC candidates without one. The lookups keep MEXC's
  // pace; one refused with 429 waits out the pause and goes again. The map is saved every
  // kDateSaveEvery new entries, when a pause begins, and at the end, so a pass cut short
  // keeps what it found and the next one looks up only what is still missing.
  boost::asio::awaitable<void> date_mexc();
  // The stored dates, once their read has answered, under those found since.
  boost::asio::awaitable<void> take_stored_dates();
  // Saves the map; `failed` once a save of the pass failed (one WARN line per pass).
  boost::asio::awaitable<void> save_found_dates(bool& failed);
  void publish();
  [[nodiscard]] bool has_receivers() const { return tx.has_receivers(); }
  [[nodiscard]] std::int64_t now() const;

  std::shared_ptr<http::Client> client;
  Options options;
  std::filesystem::path dates_file;
  Sources sources;
  DateMap dates;
  // The store's reads and writes, off this thread; a save replaces nothing another writer put
  // there.
  std::unique_ptr<DatesFile> dates_store;
  ScanSnapshot snapshot;
  std::deque<Event> events;
  std::optional<std::unordered_set<std::string>> announced;
  std::unordered_map<std::string, NewListing> previous;
  channel::WatchSender<ScanSnapshot> tx;
  // The sources that had answered when the listings shown were built: until a scan's
  // rebuild, a failed source's earlier data is on view only when it is one of them.
  std::array<bool, kSourceCount> built_from{};
};

// The task body: ends when no receiver is left after an action, or at once when the
// HTTPS client cannot be created.
boost::asio::awaitable<void> run(channel::WatchSender<ScanSnapshot> tx);
boost::asio::awaitable<void> run(channel::WatchSender<ScanSnapshot> tx, Options options);

}  // namespace velmora_core::scanner
