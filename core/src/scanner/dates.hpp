#pragma once
// MEXC listing dates: the open time of each market's first daily candle, looked up once
// per market and kept in mexc_listing_dates.json in the configuration folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/file_work.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"

namespace velmora_core::scanner {

// MEXC market symbol -> listing time in Unix seconds; null for a market that already had
// 60 or more daily candles when it was looked up.
using DateMap = std::unordered_map<std::string, std::optional<std::int64_t>>;

inline constexpr std::string_view kDatesFile = "mexc_listing_dates.json";
// The most of the store that is read: every MEXC market's date takes well under 1 MiB.
inline constexpr std::size_t kDatesMaxBytes = 16 << 20;
inline constexpr int kCandleLimit = 60;

// `dir` joined with mexc_listing_dates.json; without `dir`, the configuration folder.
std::filesystem::path dates_path(const std::filesystem::path& dir);
std::filesystem::path dates_path();

// The stored map; empty when the file is missing, unreadable or not such an object. A file
// that is there but dropped gets one WARN line naming it and why. `seen`, when given, gets
// the stamp of what is there (none: nothing), for the next save.
DateMap load_dates(const std::filesystem::path& file, std::optional<files::FileStamp>* seen = nullptr);
// The map as compact JSON, replacing the file whole (a temporary file renamed over it), but
// only while it is still the one last read or written (`seen`, then the stamp written): a
// store another writer changed is read again, its dates taken under this map's own (`dates`
// gains them), and the save tried again. False when it could not be written; the failure is
// logged at WARN when `warn`.
bool save_dates(const std::filesystem::path& file, DateMap& dates, std::optional<files::FileStamp>& seen,
                bool warn = true);
// The same over the file as it is now.
bool save_dates(const std::filesystem::path& file, const DateMap& dates, bool warn = true);
// The compact JSON text of the map.
std::string dates_json(const DateMap& dates);

// The store as the scanner keeps it: its read and its saves run on a FileWorker of its own,
// so the scanner's thread (which the trade task shares) waits on a share that stops answering
// for `bound` at most, and a scan goes on to its end meanwhile.
//
// Shutdown order: the jobs hold the store's shared state (its path, the stamp and the dates as
// last read or written) and copies of the map, nothing of the scanner's, so the scanner may go
// first; a job stuck in the kernel keeps only those. Saves are posted as writes, which the
// process's end waits for with its bound.
class DatesFile {
 public:
  // Starts reading `file`.
  DatesFile(std::filesystem::path file, std::chrono::milliseconds bound);

  // The stored map once its read answered: the first call waits for it up to the bound, the
  // later ones not at all. None while it has not answered, and after it was given once.
  boost::asio::awaitable<std::optional<DateMap>> loaded();
  // save_dates of `dates`, waiting for it up to the bound; `dates` gains the dates stored by
  // another writer, or read before the scanner took them, when it answers in time. False when
  // it was not written or has not answered. While one save is still out the next is not
  // posted: a later save writes what it would have.
  boost::asio::awaitable<bool> save(DateMap& dates, bool warn);

  [[nodiscard]] const std::filesystem::path& path() const;

  struct State;  // what the jobs share

 private:
  // Says once, until an answer comes in time, that the folder does not answer.
  void not_answering();

  std::shared_ptr<State> state_;
  std::shared_ptr<files::FileWorker> worker_;
  channel::QueueReceiver<DateMap> read_;
  std::chrono::milliseconds bound_;
  bool read_waited_ = false;
  bool read_taken_ = false;
  bool said_ = false;
};

// The outcome of one lookup: a date, null (an old market), or nothing (the lookup failed).
using ListingDay = std::optional<std::optional<std::int64_t>>;

// What one klines answer says about the market's listing day.
ListingDay listing_day_from(std::string_view body);

// The klines request of one market on `mexc_base`; the symbol is percent-encoded as a
// query value, so no answer can add parameters.
http::Request klines_request(const std::string& mexc_base, const std::string& symbol);

// GETs the market's daily candles and reads the listing day; nothing on any failure.
boost::asio::awaitable<ListingDay> mexc_listing_day(http::Client& client, const std::string& mexc_base,
                                                    const std::string& symbol);

// One lookup as the date pass sees it: MEXC's refusals apart from the other failures.
struct DayAnswer {
  enum class Kind { Answered, RateLimited, Banned };
  Kind kind = Kind::Answered;
  ListingDay day;                          // Answered: what the candles say, nothing on failure
  std::optional<std::string> retry_after;  // RateLimited or Banned: the Retry-After header
  friend bool operator==(const DayAnswer&, const DayAnswer&) = default;
};

// What an answer to the klines request means: 429 is MEXC's rate limit, 418 its ban of
// an address that went on after 429s; any other failure gives nothing.
DayAnswer day_answer(const Result<http::Response>& response);

// mexc_listing_day, telling the refusals apart.
boost::asio::awaitable<DayAnswer> mexc_listing_lookup(http::Client& client, const std::string& mexc_base,
                                                      const std::string& symbol);

}  // namespace velmora_core::scanner
