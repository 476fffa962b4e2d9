/*
 * Keeps the SOL spent by live swaps per local day in daily.json and refuses a swap that would pass
 * the daily limit. A record is loaded and checked, merged with what the process already knows,
 * tested against the limit, and written back with the new amount; count_live_swap runs these steps
 * in that order under a lock file. The stamp ties a record to the version of the file it came
 * from, so add refuses to write over a file that changed meanwhile. Limits are compared in whole
 * lamports, while the file holds SOL.
 */
#include "trade/daily.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <ctime>
#include <map>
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
// Reading goes through this table, but to_json writes the same names by hand, so a field added or
// renamed here has to change there too. The absent_ok fields are the ones to_json leaves out when
// they are empty; date and sol are required. The problem and the stamp are not part of the file.
template <>
struct Record<trade::DailyUsage> {
  static constexpr std::string_view name = "DailyUsage";
  static constexpr auto fields =
      std::tuple{json::field("date", &trade::DailyUsage::date), json::field("sol", &trade::DailyUsage::sol),
                 json::field("last", &trade::DailyUsage::last, json::absent_ok),
                 json::field("earlier", &trade::DailyUsage::earlier, json::absent_ok),
                 json::field("earlier_last", &trade::DailyUsage::earlier_last, json::absent_ok)};
};
}  // namespace velmora_core::json

namespace velmora_core::trade {

namespace {

constexpr double kLamportsPerSol = 1'000'000'000.0;

// Both operands are at most kLamportsCap when they come from lamports_of or from an earlier sum,
// so the cap is applied after each single addition rather than once at the end.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) { return std::min(a + b, kLamportsCap); }

// A date of the record for its problem text, quoted, unless it is too long to show.
std::string date_shown(const std::string& date, std::string_view what) {
  // A calendar date has 10 characters, so 24 leaves room to show a mistyped one while a long
  // string from the file stays out of the note.
  return date.size() <= 24 ? fmt::format("{} {}", what, json::quote(date)) : std::string(what);
}

// Why a record read from the file cannot be used; none when it can.
std::optional<std::string> invalid(const DailyUsage& r) {
  // Either would lift the daily limit instead of holding it.
  if (!std::isfinite(r.sol)) return "not a valid record: sol is not a finite number";
  if (r.sol < 0) return "not a valid record: sol is negative";
  // A count of no known day: it may be today's.
  if (r.date.empty() && (r.sol != 0 || !r.earlier.empty())) return "not a valid record: the date is empty";
  // Not ordered like dates: it could not be told whether the count is today's.
  if (!r.date.empty() && !calendar_date(r.date))
    return fmt::format("not a valid record: {} is not a calendar date such as 2026-05-01", date_shown(r.date, "the date"));
  // An instant before 1970 would never count against a day: it could lift the limit.
  if (r.last && *r.last < 0) return "not a valid record: last is not an instant";
  if (r.last && r.date.empty()) return "not a valid record: last belongs to no date";
  // The days here get no calendar check of their own: each must also be a key of earlier, whose
  // keys are checked in the next loop.
  for (const auto& [day, at] : r.earlier_last) {
    if (!r.earlier.contains(day))
      return fmt::format("not a valid record: {} in earlier_last is not in earlier", date_shown(day, "the day"));
    if (at < 0) return fmt::format("not a valid record: the last swap of {} is not an instant", day);
  }
  for (const auto& [day, sol] : r.earlier) {
    if (!calendar_date(day))
      return fmt::format("not a valid record: {} in earlier is not a calendar date such as 2026-05-01",
                         date_shown(day, "the day"));
    // Both texts are checked calendar dates by now, so comparing them as strings compares the
    // days. This keeps date the latest day of the record, apart from every key of earlier. With an
    // empty date the loop has nothing to visit, since earlier was required to be empty above.
    if (day >= r.date)
      return fmt::format("not a valid record: the day {} in earlier is not before the date {}", day, r.date);
    if (!std::isfinite(sol)) return fmt::format("not a valid record: the count of {} is not a finite number", day);
    if (sol < 0) return fmt::format("not a valid record: the count of {} is negative", day);
  }
  return std::nullopt;
}

// At most kDailyEarlierDays earlier days, the oldest dropped.
void bound_earlier(DailyUsage& r) {
  // Keys of the form YYYY-MM-DD sort by age, so the first entry is the oldest day. Its instant
  // goes first because the key is read from the entry of earlier that the next line erases;
  // leaving the instant behind would make the saved record fail the check that earlier_last only
  // names days of earlier.
  while (r.earlier.size() > kDailyEarlierDays) {
    r.earlier_last.erase(r.earlier.begin()->first);
    r.earlier.erase(r.earlier.begin());
  }
}

std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Rounds to the nearest lamport and clamps to plus or minus kLamportsCap, since converting an
// out-of-range double to an integer is undefined. The negated comparison also catches NaN, which
// becomes the cap and so counts as the largest amount, not as nothing. 0.1 SOL gives 100'000'000.
std::int64_t lamports_of(double sol) {
  const double v = std::round(sol * kLamportsPerSol);
  if (!(v < static_cast<double>(kLamportsCap))) return kLamportsCap;
  if (v < -static_cast<double>(kLamportsCap)) return -kLamportsCap;
  return static_cast<std::int64_t>(v);
}

std::string local_date(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return fmt_local(static_cast<std::int64_t>(secs), "%Y-%m-%d");
}

std::string today() { return local_date(std::chrono::system_clock::now()); }

// The first instant of a day in the local time zone, as Unix seconds. calendar_date has to pass
// first: it guarantees digits at the places cut out below, so std::stoi cannot throw.
std::optional<std::int64_t> local_day_start(std::string_view date) {
  if (!calendar_date(date)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(date.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(date.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(date.substr(8, 2)));
  // Lets mktime work out whether daylight saving time applies on that day; a fixed 0 could shift
  // the start by an hour.
  tm.tm_isdst = -1;
  const std::time_t at = ::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

bool calendar_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // A character that is not a digit gives -1, which the range checks on year, month and day below
  // all reject.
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
  // 2000 and 2028 are leap years, 1900 is not; so 2028-02-29 passes with 28 + 1 days and
  // 2026-02-29 fails.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::filesystem::path daily_path(const std::filesystem::path& config_folder) { return config_folder / "daily.json"; }

std::filesystem::path daily_path() { return daily_path(config::config_dir()); }

// Never fails outright: a missing file gives an empty record without a problem, meaning nothing
// was counted yet, while a file that cannot be used gives an empty record with problem set, which
// add refuses to write over.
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
  } else if (auto why = invalid(*record)) {
    out.problem = std::move(why);
  } else {
    out = std::move(*record);
  }
  // Set after the branches because a good record replaces out as a whole. A text that was read but
  // rejected gets its stamp as well.
  out.stamp = text.stamp;
  return out;
}

DailyUsage DailyUsage::load() { return load(daily_path()); }

// Decides by name first, then by time. A day dated before today still counts when its last swap
// happened after today began, as after a change of time zone: a swap at 23:00 on 2026-05-01 in New
// York is instant 1777690800, and in UTC 2026-05-02 starts at 1777680000, so it counts there too.
// A past day without an instant does not count.
bool DailyUsage::counts_on(const std::string& day, std::string_view today) const {
  if (day >= today) return true;
  const std::optional<std::int64_t> at = day == date ? last : [&]() -> std::optional<std::int64_t> {
    auto it = earlier_last.find(day);
    return it == earlier_last.end() ? std::nullopt : std::optional(it->second);
  }();
  if (!at) return false;
  // A today that cannot be placed in time: every day with an instant counts.
  const auto start = local_day_start(today);
  return !start || *at >= *start;
}

// Adds the counts as SOL in floating point; over_limit uses lamports_on instead, so that rounding
// errors cannot decide a limit.
double DailyUsage::used_on(std::string_view today) const {
  double sum = !date.empty() && counts_on(date, today) ? sol : 0.0;
  for (const auto& [day, count] : earlier)
    if (counts_on(day, today)) sum += count;
  return sum;
}

double DailyUsage::used_today() const { return used_on(today()); }

std::int64_t DailyUsage::lamports_on(std::string_view today) const {
  std::int64_t sum = !date.empty() && counts_on(date, today) ? lamports_of(sol) : 0;
  for (const auto& [day, count] : earlier)
    if (counts_on(day, today)) sum = saturating_sum(sum, lamports_of(count));
  return sum;
}

// Reaching the limit exactly is allowed. With 0.1 used, 0.2 more and a limit of 0.3, the doubles
// would add up to slightly more than 0.3, but 300'000'000 lamports is not above 300'000'000. A
// negative amount counts as 0 and cannot make room, and a NaN limit refuses everything.
bool DailyUsage::over_limit(double sol, double limit_sol, std::string_view today) const {
  const std::int64_t sum = saturating_sum(lamports_on(today), std::max<std::int64_t>(lamports_of(sol), 0));
  return std::isnan(limit_sol) || sum > lamports_of(limit_sol);
}

bool DailyUsage::dated_after(std::string_view today) const { return date > today; }

// Merges day by day, taking the higher count and not the sum, because both records may contain the
// same swaps: 1.5 here and 2.0 in other give 2.0, not 3.5. The stamp of other is adopted even when
// no day is known, so that a following add compares the file with the version just loaded.
void DailyUsage::take_higher(const DailyUsage& other) {
  stamp = other.stamp;
  std::map<std::string, double> days = earlier;
  std::map<std::string, std::int64_t> lasts = earlier_last;
  auto keep = [&](const std::string& day, double count, std::optional<std::int64_t> at) {
    if (day.empty()) return;
    auto [it, added] = days.try_emplace(day, count);
    if (!added) it->second = std::max(it->second, count);
    // The later instant of the two: the day counts for as long as either says.
    if (at) {
      auto [l, fresh] = lasts.try_emplace(day, *at);
      if (!fresh) l->second = std::max(l->second, *at);
    }
  };
  auto last_of = [](const DailyUsage& r, const std::string& day) -> std::optional<std::int64_t> {
    auto it = r.earlier_last.find(day);
    return it == r.earlier_last.end() ? std::nullopt : std::optional(it->second);
  };
  if (!date.empty()) keep(date, sol, last);
  for (const auto& [day, count] : other.earlier) keep(day, count, last_of(other, day));
  keep(other.date, other.sol, other.last);
  if (days.empty()) return;
  // The latest day becomes date and is taken out of both maps, which restores the order invalid
  // demands: every earlier day lies before date, and earlier_last names only days of earlier.
  auto latest = std::prev(days.end());
  date = latest->first;
  sol = latest->second;
  days.erase(latest);
  if (auto l = lasts.find(date); l != lasts.end()) {
    last = l->second;
    lasts.erase(l);
  } else {
    last.reset();
  }
  earlier = std::move(days);
  earlier_last = std::move(lasts);
  bound_earlier(*this);
}

// Counts a swap and saves it. All changes are made on a copy that replaces this record only after
// the write succeeded, so a failure leaves the counts in memory as they were. The limit is not
// checked here; the caller does that with over_limit first.
Result<void> DailyUsage::add(double amount, std::string_view today, const std::filesystem::path& file,
                             const AddOptions& options) {
  // What the file holds is unknown: writing this count over it could lose the day's real one.
  if (problem) return fail("{} cannot be used ({}); it is not written over", config::path_text(file), *problem);
  auto changed = [&] {
    return std::unexpected(Error(ErrorKind::Changed, fmt::format("{} changed since it was read; it is read again "
                                                                 "before it is counted on",
                                                                 config::path_text(file))));
  };
  // Nor over one changed since this record read or wrote it: it may hold a higher count.
  if (files::stamp_of(file) != stamp) return changed();
  // NaN or a negative amount would let later swaps pass the daily check.
  if (!std::isfinite(amount) || amount < 0) return fail("cannot count {} SOL for the day", fmt_float_short(amount));
  DailyUsage next = *this;
  const std::int64_t added = lamports_of(amount);
  const std::int64_t at = options.at ? *options.at : unix_now();
  // An empty date sorts before any day, so the first swap ever counted takes this branch too.
  if (date < today) {
    // A new day: the one before stays, for a clock that is set back to it, and with the
    // instant of its last swap, for a zone whose today it overlaps.
    if (!date.empty() && sol > 0) {
      next.earlier[date] = sol;
      if (last) next.earlier_last[date] = *last;
    }
    bound_earlier(next);
    next.date = std::string(today);
    next.sol = static_cast<double>(added) / kLamportsPerSol;
    next.last = at;
  } else {
    // The later instant wins, so a clock that was set back cannot shorten the time for which the
    // day counts.
    next.last = last ? std::max(*last, at) : at;
    // A record dated after today keeps its date: rewritten with today's, its count would stop
    // holding on the day it names.
    const std::int64_t total = lamports_of(sol) + added;
    // A total held at the cap would no longer be the true sum, so the swap is refused instead of
    // being saved with a wrong count.
    if (added >= kLamportsCap || total >= kLamportsCap)
      return fail("cannot count {} SOL for the day", fmt_float_short(amount));
    next.sol = static_cast<double>(total) / kLamportsPerSol;
  }
  files::FileStamp written;
  // The stamp is passed on because the file can still change after the comparison above; a write
  // refused for that reason gives the same Changed error, on which count_live_swap tries again.
  auto saved = files::write_file_atomic(file, next.to_json(),
                                        {.sync = true,
                                         .mode = std::nullopt,
                                         .create_folders = true,
                                         .written = &written,
                                         .only_if_unchanged = true,
                                         .last_seen = stamp,
                                         .before_replace = options.before_replace,
                                         .folder_not_synced = options.folder_not_synced});
  if (!saved) {
    if (files::is_changed(saved.error())) return changed();
    return saved;
  }
  *this = std::move(next);
  // The copy still carried the stamp of the old file; without the new one, the next add of this
  // record would take its own write for a change by someone else.
  stamp = written;
  return saved;
}

Result<void> DailyUsage::add(double amount) { return add(amount, today(), daily_path()); }

std::string DailyUsage::to_json() const {
  std::string out = "{\"date\":" + json::quote(date) + ",\"sol\":" + json::float_text(sol);
  if (last) out += ",\"last\":" + std::to_string(*last);
  // Leaves out an empty map. The key is put in unescaped, so it has to be a plain name, while the
  // days go through json::quote.
  auto object = [&out](std::string_view key, const auto& days, auto text) {
    if (days.empty()) return;
    out += fmt::format(",\"{}\":{{", key);
    bool first = true;
    for (const auto& [day, value] : days) {
      if (!first) out += ',';
      first = false;
      out += json::quote(day) + ":" + text(value);
    }
    out += '}';
  };
  object("earlier", earlier, [](double v) { return json::float_text(v); });
  object("earlier_last", earlier_last, [](std::int64_t v) { return std::to_string(v); });
  return out + "}";
}

// Links are resolved first, so processes that reach the same file by different paths agree on one
// lock. For a daily.json that is not a link, the lock is daily.json.lock beside it.
Result<std::filesystem::path> daily_lock_path(const std::filesystem::path& file) {
  auto target = files::resolve_links(file);
  if (!target) return std::unexpected(std::move(target.error()));
  std::filesystem::path lock = *target;
  lock += ".lock";
  return lock;
}

// Loads, merges, checks the limit and adds under one lock, held until the function returns, so two
// processes that both count here cannot pass the limit on the same old total. The outcome tells
// apart a counted swap, one over the limit, an unusable record and a count that could not be
// written.
DailyCounted count_live_swap(DailyUsage& record, const std::filesystem::path& file, const DailyCount& count,
                             const std::function<void(DailyUsage)>& take) {
  using Kind = DailyCounted::Kind;
  auto not_written = [](std::string why) {
    return DailyCounted{.kind = Kind::NotWritten, .why = std::move(why), .folder_not_synced = std::nullopt};
  };
  auto lock_path = daily_lock_path(file);
  if (!lock_path) return not_written(fmt::format("{:#}", lock_path.error()));
  // The lock file lives in this folder and is needed before add gets the chance to create it, as
  // on a first run.
  if (auto made = files::create_folders(lock_path->parent_path(), 0700); !made)
    return not_written(fmt::format("{:#}", made.error()));
  auto lock = files::FileLock::take(*lock_path, count.wait);
  if (!lock) {
    if (lock.error().kind() == ErrorKind::Busy)
      return not_written(fmt::format("{} was held by another process for more than {} s",
                                     config::path_text(*lock_path),
                                     fmt_float(std::chrono::duration<double>(count.wait).count())));
    if (lock.error().message() == files::kNotARegularFile)
      return not_written(fmt::format("{} {}", config::path_text(*lock_path), files::kNotARegularFile));
    return not_written(fmt::format("{}: {:#}", config::path_text(*lock_path), lock.error()));
  }
  // At least one try is made even when tries is 0 or less. Only a file that changed in between
  // leads to another round, which loads it again and repeats the limit check, since the new
  // content may hold a higher count.
  for (int attempt = 0; attempt < std::max(count.tries, 1); ++attempt) {
    DailyUsage disk = DailyUsage::load(file);
    // With a callback, the loaded record is handed over and nothing is merged here. The checks
    // below still read record, so the callback has to bring it up to date, stamp included, before
    // it returns.
    if (take) {
      take(std::move(disk));
    } else if (!disk.usable()) {
      record.problem = std::move(disk.problem);
      record.stamp = disk.stamp;
    } else {
      // The file is usable now, so a problem kept from an earlier load must go, or add would
      // refuse to write.
      record.problem.reset();
      record.take_higher(disk);
    }
    if (!record.usable()) return {.kind = Kind::Unusable, .why = {}, .folder_not_synced = std::nullopt};
    if (record.over_limit(count.sol, count.limit_sol, count.today))
      return {.kind = Kind::OverLimit, .why = {}, .folder_not_synced = std::nullopt};
    std::optional<Error> unsynced;
    auto added = record.add(count.sol, count.today, file,
                            {.before_replace = count.before_replace, .folder_not_synced = &unsynced, .at = count.at});
    // An error left in unsynced does not change the outcome: the swap is counted, and the error
    // travels along for the caller to report.
    if (added) return {.kind = Kind::Counted, .why = {}, .folder_not_synced = std::move(unsynced)};
    if (!files::is_changed(added.error())) return not_written(fmt::format("{:#}", added.error()));
  }
  return not_written("it was changed by another program at every try");
}

}  // namespace velmora_core::trade
