#pragma once
// The SOL that live swaps traded on the current local calendar day, kept in daily.json in the
// configuration folder so the daily limit holds across restarts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace velmora_core::trade {

// The local date of `at` as "%Y-%m-%d", by the system's time zone.
std::string local_date(std::chrono::system_clock::time_point at);
// Today's local date.
std::string today();
// The instant (unix seconds) at which the local calendar day `date` ("%Y-%m-%d") begins in the
// system's time zone; none for a text that is no calendar date.
std::optional<std::int64_t> local_day_start(std::string_view date);

// <config_folder>/daily.json; without an argument, in config_dir().
std::filesystem::path daily_path(const std::filesystem::path& config_folder);
std::filesystem::path daily_path();

// The most of daily.json that is read; the record is a few dozen bytes, and at most some 10 KiB
// with every earlier day it keeps.
inline constexpr std::size_t kDailyMaxBytes = 64 << 10;
// The earlier days a record keeps beside its latest, the oldest dropped first.
inline constexpr std::size_t kDailyEarlierDays = 366;

// An amount of SOL in lamports, halves away from zero, as a swap of that size sends it. A value
// past what any limit can be (or a NaN) saturates at 2^60, so a sum of two never overflows and
// stays past the limit.
inline constexpr std::int64_t kLamportsCap = std::int64_t{1} << 60;
std::int64_t lamports_of(double sol);

// Whether `date` is a calendar date written "%Y-%m-%d": four digits, a month 01 to 12 and a
// day that month has (29 February in leap years only).
bool calendar_date(std::string_view date);

// The record of daily.json: {"date":"2026-05-01","sol":1.5,"last":1777600000}, compact, in this
// order, and once a new day began, the counts of the earlier days after them, with the instant
// of each one's last swap: "earlier":{"2026-04-30":2.0},"earlier_last":{"2026-04-30":1777500000}.
// Readers that know only the first two skip the others; a record without the instants (as
// written before they were kept) reads as it did.
//
// The dates are those of the zone that counted them; the instants make the count hold in every
// zone: a day whose last swap falls at or after the start of today, in the zone the app runs in
// now, counts against today in full, whatever its date.
struct DailyUsage {
  std::string date;  // empty in a record that was never written
  double sol = 0;
  // The counts of days before `date`, by date: a clock set back to one of them finds its count.
  std::map<std::string, double> earlier = {};
  // Unix seconds of the last swap counted on `date`; none in a record of the earlier form.
  std::optional<std::int64_t> last = std::nullopt;
  // The instants of the last swaps of days in `earlier`, where known.
  std::map<std::string, std::int64_t> earlier_last = {};
  // Why daily.json is there but cannot be used (it cannot be read, is too large, is not UTF-8,
  // or is not a valid record: a negative or non-finite amount, or a date that is no calendar
  // date, counts as not valid, and so does an earlier day not before `date`; only the empty
  // record may have no date). The record is then
  // empty, nothing traded today is known, and `add` refuses to write over the file.
  std::optional<std::string> problem = std::nullopt;
  // The stamp of the file as this record last read or wrote it; none when no file was read.
  // Not part of the record's value.
  std::optional<files::FileStamp> stamp = std::nullopt;

  // The record in the file; the empty record when there is no file; the empty record with
  // its `problem` when the file cannot be used. Never fails.
  static DailyUsage load(const std::filesystem::path& file);
  static DailyUsage load();

  [[nodiscard]] bool usable() const { return !problem; }

  // The sum of every day's count dated `today` or later, or whose last swap fell at or after
  // the start of `today` in the system's time zone: a record dated after today (a clock set
  // back, a time zone further west) and a day of a zone further east that overlaps today count
  // in full, so no clock and no zone can lift the daily limit.
  [[nodiscard]] double used_on(std::string_view today) const;
  [[nodiscard]] double used_today() const;
  // The same in lamports, saturating at kLamportsCap.
  [[nodiscard]] std::int64_t lamports_on(std::string_view today) const;
  // Whether the day `day` (the record's date or one of the earlier days) counts against `today`.
  [[nodiscard]] bool counts_on(const std::string& day, std::string_view today) const;
  // Whether one more swap of `sol` SOL on `today` would take the day past `limit_sol`, in
  // whole lamports as the swaps are sent, so sizes that each round up never pass it together;
  // a NaN limit is passed by anything.
  [[nodiscard]] bool over_limit(double sol, double limit_sol, std::string_view today) const;
  // Whether the record is dated after `today`.
  [[nodiscard]] bool dated_after(std::string_view today) const;

  // Takes the counts of `other` (usable, read from the file again) where they are higher,
  // never a lower one: day by day the higher count of the two, the latest day as `date`. The
  // stamp becomes that of `other`.
  void take_higher(const DailyUsage& other);

  // Counts one live swap of `amount` SOL on `today`, in lamports (a new day starts from 0 and
  // keeps the one before among the earlier days; a record dated after today keeps its date and
  // adds to its count), then writes the record to `file` (its folder created when missing)
  // through a synced temporary file, replacing only the file this record last read or wrote.
  // The record changes only once the file is in place. A negative or non-finite amount is
  // refused and changes nothing; so is any amount while the record has a problem, or while the
  // file's stamp is not the one this record last read or wrote, up to right before the
  // replace (ErrorKind::Changed: read it again first).
  struct AddOptions {
    // Called right before the last check of the file (tests: another writer at that moment).
    std::function<void()> before_replace = nullptr;
    // Filled when the file was replaced but its folder could not be synced.
    std::optional<Error>* folder_not_synced = nullptr;
    // The swap's instant, unix seconds; none: now.
    std::optional<std::int64_t> at = std::nullopt;
  };
  Result<void> add(double amount, std::string_view today, const std::filesystem::path& file,
                   const AddOptions& options);
  Result<void> add(double amount, std::string_view today, const std::filesystem::path& file) {
    return add(amount, today, file, AddOptions{});
  }
  Result<void> add(double amount);

  // The file's text.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const DailyUsage& a, const DailyUsage& b) {
    return a.date == b.date && a.sol == b.sol && a.last == b.last && a.earlier == b.earlier &&
           a.earlier_last == b.earlier_last && a.problem == b.problem;
  }
};

// The lock that every process counting on `file` shares: "<file daily.json leads to>.lock",
// made once beside it and never replaced or removed.
Result<std::filesystem::path> daily_lock_path(const std::filesystem::path& file);

// One live swap counted in daily.json as one step: under the lock, the file is read again and
// taken in, the day's count tested against the limit, and the record written; a file changed
// by a writer that does not take the lock is read, taken and tested again, a few times.
struct DailyCount {
  double sol = 0;        // the swap's size
  double limit_sol = 0;  // max_daily_sol
  std::string today;
  std::optional<std::int64_t> at = std::nullopt;  // the swap's instant, unix seconds; none: now
  std::chrono::milliseconds wait{2000};  // for the lock
  int tries = 5;
  std::function<void()> before_replace = nullptr;  // tests
};

struct DailyCounted {
  enum class Kind : std::uint8_t {
    Counted,      // written; the swap may be sent
    OverLimit,    // the day's count with this swap would pass the limit; nothing written
    Unusable,     // the file read under the lock cannot be used; nothing written
    NotWritten,   // the lock or the write failed; the file is as it was
  };
  Kind kind = Kind::NotWritten;
  // NotWritten: why, for "could not count this swap in <file>: <why>".
  std::string why;
  // Counted: the folder could not be synced after the file was put in place.
  std::optional<Error> folder_not_synced = std::nullopt;
};

// `take` gets each read of the file and takes it into `record`; without one, a usable read is
// taken with take_higher and an unusable one passes on its problem and stamp.
DailyCounted count_live_swap(DailyUsage& record, const std::filesystem::path& file, const DailyCount& count,
                             const std::function<void(DailyUsage)>& take = nullptr);

}  // namespace velmora_core::trade
