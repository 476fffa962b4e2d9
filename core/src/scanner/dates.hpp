#pragma once
// MEXC listing dates: the open time of each market's first daily candle, looked up once
// per market and kept in mexc_listing_dates.json in the configuration folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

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
