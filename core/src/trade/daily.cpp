#include "trade/daily.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "trade/config.hpp"
#include "trade/user_file.hpp"

namespace velmora_core::json {
template <>
struct Record<trade::DailyUsage> {
  static constexpr std::string_view name = "DailyUsage";
  static constexpr auto fields =
      std::tuple{json::field("date", &trade::DailyUsage::date), json::field("sol", &trade::DailyUsage::sol)};
};
}  // namespace velmora_core::json

namespace velmora_core::trade {

std::string local_date(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return fmt_local(static_cast<std::int64_t>(secs), "%Y-%m-%d");
}

std::string today() { return local_date(std::chrono::system_clock::now()); }

bool calendar_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  auto number = [&](std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (d[i] < '0' || d[i] > '9') return -1;
      v = v * 10 + (d[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::filesystem::path daily_path(const std::filesystem::path& config_folder) { return config_folder / "daily.json"; }

std::filesystem::path daily_path() { return daily_path(config::config_dir()); }

DailyUsage DailyUsage::load(const std::filesystem::path& file) {
  DailyUsage out;
  auto text = read_user_text(file, kDailyMaxBytes);
  switch (text.kind) {
    case UserText::Kind::Missing: return out;
    case UserText::Kind::Unreadable: out.problem = "cannot be read: " + text.reason; return out;
    case UserText::Kind::NotUtf8: out.problem = text.reason; return out;
    case UserText::Kind::TooLarge:
      // Worded to stand inside the note's own brackets.
      out.problem = text.sizes ? fmt::format("it is {}, over its {} limit", text.sizes->size, text.sizes->limit)
                               : text.reason;
      return out;
    case UserText::Kind::Text: break;
  }
  auto record = json::read<DailyUsage>(text.text);
  if (!record) {
    out.problem = fmt::format("not a valid record: {}", record.error().message());
  } else if (!std::isfinite(record->sol)) {
    // Either would lift the daily limit instead of holding it.
    out.problem = "not a valid record: sol is not a finite number";
  } else if (record->sol < 0) {
    out.problem = "not a valid record: sol is negative";
  } else if (record->date.empty() && record->sol != 0) {
    // A count of no known day: it may be today's.
    out.problem = "not a valid record: the date is empty";
  } else if (!record->date.empty() && !calendar_date(record->date)) {
    // Not ordered like dates: it could not be told whether the count is today's.
    out.problem = record->date.size() <= 24
                      ? fmt::format("not a valid record: the date {} is not a calendar date such as 2026-05-01",
                                    json::quote(record->date))
                      : std::string("not a valid record: the date is not a calendar date such as 2026-05-01");
  } else {
    out = std::move(*record);
  }
  out.stamp = text.stamp;
  return out;
}

DailyUsage DailyUsage::load() { return load(daily_path()); }

double DailyUsage::used_on(std::string_view today) const { return date >= today ? sol : 0.0; }

double DailyUsage::used_today() const { return used_on(today()); }

bool DailyUsage::dated_after(std::string_view today) const { return date > today; }

void DailyUsage::take_higher(const DailyUsage& other, std::string_view today) {
  stamp = other.stamp;
  const std::string& later = std::max(date, other.date);
  if (later < today) {
    // Neither counts today; the newer record is the one to keep.
    if (other.date > date) {
      date = other.date;
      sol = other.sol;
    }
    return;
  }
  const double higher = std::max(used_on(today), other.used_on(today));
  date = later;
  sol = higher;
}

Result<void> DailyUsage::add(double amount, std::string_view today, const std::filesystem::path& file) {
  // What the file holds is unknown: writing this count over it could lose the day's real one.
  if (problem) return fail("{} cannot be used ({}); it is not written over", config::path_text(file), *problem);
  // Nor over one changed since this record read or wrote it: it may hold a higher count.
  if (files::stamp_of(file) != stamp)
    return fail("{} changed since it was read; it is read again before it is counted on", config::path_text(file));
  const double base = used_on(today);
  const double total = base + amount;
  // NaN or a negative amount would let later swaps pass the daily check.
  if (!std::isfinite(amount) || amount < 0 || !std::isfinite(total))
    return fail("cannot count {} SOL for the day", fmt_float_short(amount));
  // A record dated after today keeps its date: rewritten with today's, its count would stop
  // holding on the day it names.
  if (!dated_after(today)) date = std::string(today);
  sol = total;
  files::FileStamp written;
  auto saved = files::write_file_atomic(
      file, to_json(), {.sync = true, .mode = std::nullopt, .create_folders = true, .written = &written});
  if (saved) stamp = written;
  return saved;
}

Result<void> DailyUsage::add(double amount) { return add(amount, today(), daily_path()); }

std::string DailyUsage::to_json() const {
  return "{\"date\":" + json::quote(date) + ",\"sol\":" + json::float_text(sol) + "}";
}

}  // namespace velmora_core::trade
