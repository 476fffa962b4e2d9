#pragma once
// The SOL that live swaps traded on the current local calendar day, kept in daily.json in the
// configuration folder so the daily limit holds across restarts.

#include <chrono>
#include <filesystem>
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

// <config_folder>/daily.json; without an argument, in config_dir().
std::filesystem::path daily_path(const std::filesystem::path& config_folder);
std::filesystem::path daily_path();

// The most of daily.json that is read; the record is a few dozen bytes.
inline constexpr std::size_t kDailyMaxBytes = 64 << 10;

// Whether `date` is a calendar date written "%Y-%m-%d": four digits, a month 01 to 12 and a
// day that month has (29 February in leap years only).
bool calendar_date(std::string_view date);

// The record of daily.json: {"date":"2026-05-01","sol":1.5}, compact, in this order.
struct DailyUsage {
  std::string date;  // empty in a record that was never written
  double sol = 0;
  // Why daily.json is there but cannot be used (it cannot be read, is too large, is not UTF-8,
  // or is not a valid record: a negative or non-finite amount, or a date that is no calendar
  // date, counts as not valid; only the empty record may have no date). The record is then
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

  // `sol` when `date` is `today` or later, else 0: a record dated after today (a clock set
  // back, a time zone further west) counts in full, so no clock can lift the daily limit.
  [[nodiscard]] double used_on(std::string_view today) const;
  [[nodiscard]] double used_today() const;
  // Whether the record is dated after `today`.
  [[nodiscard]] bool dated_after(std::string_view today) const;

  // Takes the count of `other` (usable, read from the file again) where it is higher against
  // `today`, never a lower one: the later date of the two and the higher of their counts
  // against `today`. The stamp becomes that of `other`.
  void take_higher(const DailyUsage& other, std::string_view today);

  // Counts one live swap of `amount` SOL on `today` (a new day starts from 0; a record dated
  // after today keeps its date and adds to its count), then writes the record to `file` (its
  // folder created when missing) through a synced temporary file. The record in memory keeps
  // the new count even when the write fails. A negative or non-finite amount is refused and
  // changes nothing; so is any amount while the record has a problem, or while the file's
  // stamp is not the one this record last read or wrote (read it again first).
  Result<void> add(double amount, std::string_view today, const std::filesystem::path& file);
  Result<void> add(double amount);

  // The file's text.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const DailyUsage& a, const DailyUsage& b) {
    return a.date == b.date && a.sol == b.sol && a.problem == b.problem;
  }
};

}  // namespace velmora_core::trade
