#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

#include "platform/files.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"
#include "trade/daily.hpp"

namespace fs = std::filesystem;
using velmora_core::trade::daily_path;
using velmora_core::trade::DailyUsage;
using velmora_core::trade::local_date;
using velmora_test::names_in;
using velmora_test::read_text;
using velmora_test::write_text;

namespace {

// The file's text without the instants of the days' last swaps, which follow the real clock:
// the counts and dates as a test names them.
std::string counts_text(const std::filesystem::path& file) {
  static const std::regex instants(R"(,"last":[0-9]+|,"earlier_last":\{[^}]*\})");
  return std::regex_replace(velmora_test::read_text(file), instants, "");
}

constexpr const char* kToday = "2026-12-16";
constexpr const char* kYesterday = "2026-12-15";

// A swap at noon of `day`, by the process's zone: the instant kept agrees with the date.
DailyUsage::AddOptions noon(const std::string& day) {
  DailyUsage::AddOptions o;
  o.at = *velmora_core::trade::local_day_start(day) + 12 * 3600;
  return o;
}

class Daily : public ::testing::Test {
 protected:
  velmora_test::TempFolder tmp;
  fs::path folder() const { return tmp.path() / "velmora"; }
  fs::path file() const { return daily_path(folder()); }
  void store(const std::string& text) {
    fs::create_directories(folder());
    write_text(file(), text);
  }
};

TEST_F(Daily, PathIsDailyJsonInTheConfigurationFolder) {
  EXPECT_EQ(daily_path(fs::path("/home/u/.config/velmora")), fs::path("/home/u/.config/velmora/daily.json"));
}

TEST_F(Daily, AMissingFileIsTheEmptyRecord) {
  EXPECT_EQ(DailyUsage::load(file()), DailyUsage{});
  EXPECT_EQ(DailyUsage::load(file()).used_on(kToday), 0.0);
}

TEST_F(Daily, ReadsAValidRecord) {
  struct Case {
    const char* text;
    DailyUsage want;
  };
  const Case cases[] = {
      {R"({"date":"2026-12-16","sol":1.5})", {kToday, 1.5}},
      {"  {\"date\" : \"2026-12-16\", \"sol\" : 2}\n", {kToday, 2.0}},
      {R"({"sol":0.25,"date":"2026-12-15"})", {kYesterday, 0.25}},
      {R"({"date":"2026-12-16","note":{"x":[1,2]},"sol":3.0})", {kToday, 3.0}},
      // More than 19 digits, as another program may write it: still the nearest double.
      {R"({"date":"2026-12-16","sol":4.500000000000000000001})", {kToday, 4.5}},
      {R"({"date":"2026-12-16","sol":0.30000000000000000000000})", {kToday, 0.3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    EXPECT_EQ(DailyUsage::load(file()), c.want);
  }
}

// A file that is there but holds no valid record is never taken as nothing traded today.
TEST_F(Daily, AFileThatIsNotAValidRecordIsEmptyWithItsProblem) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"", "not a valid record: EOF while parsing a value at line 1 column 1"},
      {"not json", "not a valid record: expected ident at line 1 column 1"},
      {R"({"date":"2026-12-16","sol":4.)", "not a valid record: EOF while parsing a value at line 1 column 30"},
      {R"({"date":"2026-12-16"})", "not a valid record: missing field `sol` at line 1 column 21"},
      {R"({"sol":1.5})", "not a valid record: missing field `date` at line 1 column 11"},
      {R"({"date":20261216,"sol":1.5})",
       "not a valid record: invalid type: integer `20261216`, expected a string at line 1 column 9"},
      {R"({"date":"2026-12-16","sol":"1.5"})",
       "not a valid record: invalid type: string \"1.5\", expected f64 at line 1 column 28"},
      {R"({"date":"2026-12-16","sol":null})", "not a valid record: invalid type: null, expected f64 at line 1 column 28"},
      {R"({"date":"2026-12-16","sol":1.5} x)", "not a valid record: trailing characters at line 1 column 33"},
      {R"({"date":"2026-12-16","sol":1.5}{})", "not a valid record: trailing characters at line 1 column 32"},
      {R"({"date":"2026-12-16","sol":1.5,"sol":2})", "not a valid record: duplicate field `sol` at line 1 column 32"},
      {R"({"date":"2026-12-16","sol":1.5,"extra":tru})", "not a valid record: expected ident at line 1 column 40"},
      {"{\"date\":\"2026-12-16\",\"sol\":1.5,\"x\":\"\xff\"}", "not valid UTF-8 at line 1"},
      {"{\"date\":\"2026-12-16\",\n\"sol\":1.5}\n\xe9\n", "not valid UTF-8 at line 3"},
      // Either would lift the daily limit.
      {R"({"date":"2026-12-16","sol":-10})", "not a valid record: sol is negative"},
      {R"({"date":"2026-12-16","sol":1e999})", "not a valid record: number out of range at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    auto record = DailyUsage::load(file());
    EXPECT_EQ(record.problem, c.problem);
    EXPECT_FALSE(record.usable());
    EXPECT_EQ(record.date, "");
    EXPECT_EQ(record.used_on(kToday), 0.0);
  }
}

TEST_F(Daily, AFileThatCannotBeReadIsEmptyWithItsProblem) {
  fs::create_directories(file());
  EXPECT_EQ(DailyUsage::load(file()).problem, "cannot be read: Is a directory");
  fs::remove(file());
  fs::create_symlink(tmp.path() / "elsewhere.json", file());
  EXPECT_EQ(DailyUsage::load(file()).problem, "cannot be read: No such file or directory");
  fs::remove(file());

  // As an ordinary user meets a file that root left behind with mode 600.
  store(R"({"date":"2026-12-16","sol":4.5})");
  fs::permissions(file(), fs::perms(0600));
  std::optional<DailyUsage> record;
  if (!velmora_test::as_unprivileged([&] { record = DailyUsage::load(file()); }))
    GTEST_SKIP() << "cannot drop file permissions";
  ASSERT_TRUE(record);
  EXPECT_EQ(record->problem, "cannot be read: Permission denied");
  EXPECT_EQ(record->used_on(kToday), 0.0);
}

// Whatever the file holds, a count made without it must not replace it.
TEST_F(Daily, AddNeverWritesOverAFileThatCannotBeUsed) {
  const std::string cases[] = {
      R"({"date":"2026-12-16","sol":4.)",
      "garbage",
      "{\"date\":\"2026-12-16\",\"sol\":4.5} \xe9",
      R"({"date":"2026-12-16","sol":-1})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    store(text);
    auto record = DailyUsage::load(file());
    ASSERT_TRUE(record.problem);
    const auto before = record;
    auto r = record.add(0.5, kToday, file(), noon(kToday));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), file().string() + " cannot be used (" + *before.problem +
                                                  "); it is not written over");
    EXPECT_EQ(record, before);
    EXPECT_EQ(counts_text(file()), text);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
  }
  fs::remove(file());
  fs::create_directories(file());
  auto record = DailyUsage::load(file());
  EXPECT_FALSE(record.add(0.5, kToday, file(), noon(kToday)));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::is_empty(file()));
}

TEST_F(Daily, OnlyTodaysDateCounts) {
  const DailyUsage record{kYesterday, 3.0};
  EXPECT_EQ(record.used_on(kYesterday), 3.0);
  EXPECT_EQ(record.used_on(kToday), 0.0);
  EXPECT_EQ(DailyUsage{}.used_on(""), 0.0);
}

TEST_F(Daily, AddCountsFromTheStoredDayOrFromZeroAndWritesTheCompactForm) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    double amount;
    double want_sol;
    const char* want_text;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0.5, 0.5, R"({"date":"2026-12-16","sol":0.5})"},
      {"yesterday's count is not carried over, and is kept beside", R"({"date":"2026-12-15","sol":3.0})", 0.25, 0.25,
       R"({"date":"2026-12-16","sol":0.25,"earlier":{"2026-12-15":3.0}})"},
      {"today's count grows, a whole number keeps one decimal", R"({"date":"2026-12-16","sol":1.5})", 0.5, 2.0,
       R"({"date":"2026-12-16","sol":2.0})"},
      // Summed in lamports, not as doubles (0.1 + 0.2 is 0.30000000000000004).
      {"whole lamports", R"({"date":"2026-12-16","sol":0.1})", 0.2, 0.3, R"({"date":"2026-12-16","sol":0.3})"},
      {"each size rounded to lamports as it is sent", R"({"date":"2026-12-16","sol":0.25000000051})", 0.25000000051,
       0.500000002, R"({"date":"2026-12-16","sol":0.500000002})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    if (c.stored) store(*c.stored);
    auto record = DailyUsage::load(file());
    auto r = record.add(c.amount, kToday, file(), noon(kToday));
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(record.date, kToday);
    EXPECT_EQ(record.sol, c.want_sol);
    EXPECT_EQ(counts_text(file()), c.want_text);
    EXPECT_EQ(DailyUsage::load(file()), record);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
  }
}

TEST_F(Daily, AddAccumulatesAcrossCallsAndStartsAgainOnANewDay) {
  DailyUsage record;
  ASSERT_TRUE(record.add(0.5, kYesterday, file(), noon(kYesterday)));
  ASSERT_TRUE(record.add(0.75, kYesterday, file(), noon(kYesterday)));
  EXPECT_EQ(record.used_on(kYesterday), 1.25);
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-15","sol":1.25})");
  ASSERT_TRUE(record.add(0.1, kToday, file(), noon(kToday)));
  EXPECT_EQ(record.used_on(kToday), 0.1);
  EXPECT_EQ(record.used_on(kYesterday), 1.35);
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":0.1,"earlier":{"2026-12-15":1.25}})");
}

// Nothing is sent for a count that was not written, so nothing is counted.
TEST_F(Daily, AFailedWriteCountsNothing) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  fs::permissions(folder(), fs::perms(0555));
  auto record = DailyUsage::load(file());
  bool ran = velmora_test::as_unprivileged([&] {
    auto r = record.add(0.5, kToday, file(), noon(kToday));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "Permission denied");
  });
  fs::permissions(folder(), fs::perms(0755));
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(record.used_on(kToday), 1.0);
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":1.0})");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
}

TEST_F(Daily, AFolderThatCannotBeMadeCountsNothing) {
  write_text(folder(), "a file where the folder belongs");
  DailyUsage record;
  auto r = record.add(0.5, kToday, file(), noon(kToday));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "File exists");
  EXPECT_EQ(record.used_on(kToday), 0.0);
  EXPECT_EQ(record, DailyUsage{});
}

TEST_F(Daily, AnAmountThatWouldCorruptTheCountIsRefused) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -0.5,
                     std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(bad);
    auto record = DailyUsage::load(file());
    if (bad == std::numeric_limits<double>::max()) record.sol = bad;  // the sum overflows
    const auto before = record;
    EXPECT_FALSE(record.add(bad, kToday, file(), noon(kToday)));
    EXPECT_EQ(record, before);
    EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":1.0})");
  }
}

using velmora_test::TimeZone;

TEST(DailyDate, IsTheLocalCalendarDate) {
  // 2026-05-01 23:30:00 UTC
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1777678200));
  {
    TimeZone utc("UTC0");
    EXPECT_EQ(local_date(at), "2026-05-01");
  }
  {
    TimeZone east("XST-2");  // two hours east of UTC
    EXPECT_EQ(local_date(at), "2026-05-02");
  }
  {
    TimeZone west("YST10");  // ten hours west of UTC
    EXPECT_EQ(local_date(at), "2026-05-01");
  }
  EXPECT_EQ(velmora_core::trade::today().size(), 10u);
}

using velmora_core::trade::calendar_date;
constexpr const char* kTomorrow = "2026-12-17";

TEST(DailyCalendarDate, TellsRealDatesFromOtherTexts) {
  for (const char* good : {"2026-12-16", "2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2026-04-30"})
    EXPECT_TRUE(calendar_date(good)) << good;
  for (const char* bad : {"", "today", "2026-02-30", "2025-02-29", "1900-02-29", "2026-04-31", "2026-13-01",
                          "2026-00-10", "2026-12-00", "2026-1-01", "2026-12-16 ", " 2026-12-16", "2026/12/16",
                          "2026-12-1x", "+202-12-16", "20261216", "2026-12-16T00:00"})
    EXPECT_FALSE(calendar_date(bad)) << bad;
}

// A count whose day cannot be told may be today's: the record is of no use, as a damaged one.
TEST_F(Daily, ADateThatIsNoCalendarDateMakesTheRecordUnusableButTheEmptyRecordIsNot) {
  struct Case {
    std::string text;
    std::optional<std::string> problem;  // none: usable
  };
  const std::string long_date(40, '9');
  const Case cases[] = {
      {R"({"date":"","sol":1.5})", "not a valid record: the date is empty"},
      {R"({"date":"today","sol":0.5})",
       R"(not a valid record: the date "today" is not a calendar date such as 2026-05-01)"},
      {R"({"date":"2026-02-30","sol":0})",
       R"(not a valid record: the date "2026-02-30" is not a calendar date such as 2026-05-01)"},
      {R"({"date":"2026-12-16\n","sol":1})",
       R"(not a valid record: the date "2026-12-16\n" is not a calendar date such as 2026-05-01)"},
      {R"({"date":")" + long_date + R"(","sol":1})",
       "not a valid record: the date is not a calendar date such as 2026-05-01"},
      // What a record that was never written holds.
      {R"({"date":"","sol":0})", std::nullopt},
      {R"({"date":"","sol":0.0})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(folder());
    store(c.text);
    auto record = DailyUsage::load(file());
    EXPECT_EQ(record.problem, c.problem);
    if (!c.problem) {
      EXPECT_EQ(record, DailyUsage{});
      ASSERT_TRUE(record.add(0.5, kToday, file(), noon(kToday)));
      EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":0.5})");
      continue;
    }
    EXPECT_FALSE(record.add(0.5, kToday, file(), noon(kToday)));
    EXPECT_EQ(counts_text(file()), c.text);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
  }
}

// A clock set back, a trip west, a time zone changed: the count of the later day holds today,
// and is never written back under an earlier date with a lower count.
TEST_F(Daily, ARecordDatedAfterTodayCountsInFullAndKeepsItsDateWhenAddedTo) {
  store(R"({"date":"2026-12-17","sol":1.5})");
  auto record = DailyUsage::load(file());
  ASSERT_TRUE(record.usable());
  EXPECT_EQ(record.used_on(kYesterday), 1.5);
  EXPECT_EQ(record.used_on(kToday), 1.5);
  EXPECT_EQ(record.used_on(kTomorrow), 1.5);
  EXPECT_EQ(record.used_on("2026-12-18"), 0.0);
  EXPECT_TRUE(record.dated_after(kToday));
  EXPECT_FALSE(record.dated_after(kTomorrow));

  ASSERT_TRUE(record.add(0.5, kToday, file(), noon(kToday)));
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-17","sol":2.0})");
  ASSERT_TRUE(record.add(0.25, kTomorrow, file(), noon(kTomorrow)));
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-17","sol":2.25})");
  ASSERT_TRUE(record.add(0.1, "2026-12-18", file(), noon("2026-12-18")));
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-18","sol":0.1,"earlier":{"2026-12-17":2.25}})");
}

// Each day's count keeps the instant of its last swap; a day of another zone whose last swap
// falls inside today of this zone counts against today, whatever its date. The instants are
// checked as strictly as the counts: one that is no instant makes the record unusable.
TEST_F(Daily, TheInstantOfEachDaysLastSwapCountsItAgainstTodayInEveryZone) {
  TimeZone tokyo("Asia/Tokyo");
  // 2026-12-18 in Tokyo begins at 2026-12-17T15:00:00Z, 1797519600.
  const std::string today = "2026-12-18";
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> used;  // none: not usable
  };
  const Case cases[] = {
      {"the day before, last swap inside today", R"({"date":"2026-12-17","sol":2.0,"last":1797519600})", 2.0},
      {"the day before, last swap before today", R"({"date":"2026-12-17","sol":2.0,"last":1797519599})", 0.0},
      {"the earlier form: no instant", R"({"date":"2026-12-17","sol":2.0})", 0.0},
      {"an earlier day inside today", R"({"date":"2026-12-18","sol":0.5,"last":1797530000,"earlier":{"2026-12-17":1.0},)"
                                      R"("earlier_last":{"2026-12-17":1797519700}})",
       1.5},
      {"an earlier day before today", R"({"date":"2026-12-18","sol":0.5,"last":1797530000,"earlier":{"2026-12-17":1.0},)"
                                      R"("earlier_last":{"2026-12-17":1797500000}})",
       0.5},
      {"a last swap in the future", R"({"date":"2026-12-10","sol":1.0,"last":4102444800})", 1.0},
      {"a negative instant", R"({"date":"2026-12-17","sol":2.0,"last":-1})", std::nullopt},
      {"an instant as text", R"({"date":"2026-12-17","sol":2.0,"last":"1797519600"})", std::nullopt},
      {"a fraction", R"({"date":"2026-12-17","sol":2.0,"last":1797519600.5})", std::nullopt},
      {"the instant of no earlier day", R"({"date":"2026-12-18","sol":0.5,"earlier_last":{"2026-12-17":1797519700}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.text);
    const DailyUsage record = DailyUsage::load(file());
    EXPECT_EQ(record.usable(), c.used.has_value()) << record.problem.value_or("");
    if (c.used) {
      EXPECT_DOUBLE_EQ(record.used_on(today), *c.used);
    }
  }
  // Written compactly, after the date and the count; a new day keeps the last one's instant.
  fs::remove(file());
  DailyUsage record;
  DailyUsage::AddOptions at;
  at.at = 1797519700;
  ASSERT_TRUE(record.add(1.0, "2026-12-18", file(), at));
  EXPECT_EQ(velmora_test::read_text(file()), R"({"date":"2026-12-18","sol":1.0,"last":1797519700})");
  at.at = 1797606100;
  ASSERT_TRUE(record.add(0.5, "2026-12-19", file(), at));
  EXPECT_EQ(velmora_test::read_text(file()), R"({"date":"2026-12-19","sol":0.5,"last":1797606100,)"
                                             R"("earlier":{"2026-12-18":1.0},"earlier_last":{"2026-12-18":1797519700}})");
  EXPECT_EQ(DailyUsage::load(file()), record);
}

TEST_F(Daily, ACountReadAgainIsTakenOnlyWhereItIsHigher) {
  struct Case {
    const char* name;
    DailyUsage mine;
    DailyUsage disk;
    DailyUsage want;
  };
  const Case cases[] = {
      {"higher today", {kToday, 1.0}, {kToday, 2.5}, {kToday, 2.5}},
      {"lower today", {kToday, 2.5}, {kToday, 1.0}, {kToday, 2.5}},
      {"gone: the empty record", {kToday, 2.5}, {}, {kToday, 2.5}},
      // Day by day: an earlier day's count is kept beside the latest.
      {"yesterday's on disk", {kToday, 1.0}, {kYesterday, 4.0}, {kToday, 1.0, {{kYesterday, 4.0}}}},
      {"a new day on disk", {kYesterday, 4.0}, {kToday, 0.5}, {kToday, 0.5, {{kYesterday, 4.0}}}},
      {"tomorrow's on disk", {kToday, 2.5}, {kTomorrow, 1.0}, {kTomorrow, 1.0, {{kToday, 2.5}}}},
      {"tomorrow's on disk, with today's lower", {kToday, 2.5}, {kTomorrow, 1.0, {{kToday, 2.0}}},
       {kTomorrow, 1.0, {{kToday, 2.5}}}},
      {"tomorrow's in memory", {kTomorrow, 3.0}, {kToday, 1.0}, {kTomorrow, 3.0, {{kToday, 1.0}}}},
      {"both of earlier days", {"2026-12-10", 4.0}, {kYesterday, 1.0}, {kYesterday, 1.0, {{"2026-12-10", 4.0}}}},
      {"the same days, each higher on one side", {kToday, 1.0, {{kYesterday, 2.0}, {"2026-12-14", 0.5}}},
       {kToday, 0.75, {{kYesterday, 3.0}}}, {kToday, 1.0, {{kYesterday, 3.0}, {"2026-12-14", 0.5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DailyUsage record = c.mine;
    record.take_higher(c.disk);
    EXPECT_EQ(record, c.want);
    EXPECT_GE(record.used_on(kToday), std::max(c.mine.used_on(kToday), c.disk.used_on(kToday)));
  }
}

TEST_F(Daily, TheStampIsThatOfTheFileAsLastReadOrWritten) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  auto record = DailyUsage::load(file());
  ASSERT_TRUE(record.stamp);
  EXPECT_EQ(record.stamp, velmora_core::files::stamp_of(file()));
  ASSERT_TRUE(record.add(0.5, kToday, file(), noon(kToday)));
  EXPECT_EQ(record.stamp, velmora_core::files::stamp_of(file()));
  EXPECT_FALSE(DailyUsage::load(tmp.path() / "none.json").stamp);
}

// Its count may be higher than this record's: it is read again first, never written over.
TEST_F(Daily, AddNeverWritesOverAFileChangedSinceItWasReadOrWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> at_load;  // none: no file when the record is read
    std::string meanwhile;
  };
  const Case cases[] = {
      {"edited", R"({"date":"2026-12-16","sol":1.0})", R"({"date":"2026-12-16","sol":4.75})"},
      {"made since", std::nullopt, R"({"date":"2026-12-16","sol":4.75})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    if (c.at_load) store(*c.at_load);
    auto record = DailyUsage::load(file());
    const auto before = record;
    store(c.meanwhile);
    auto r = record.add(0.5, kToday, file(), noon(kToday));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              file().string() + " changed since it was read; it is read again before it is counted on");
    EXPECT_EQ(record, before);
    EXPECT_EQ(counts_text(file()), c.meanwhile);
  }
}

// A sparse file costs nothing to make; reading it whole would cost 200 GiB of memory.
TEST_F(Daily, AFileOfAnySizeIsTooLargeNeverReadAndNeverWrittenOver) {
  store("");
  fs::resize_file(file(), std::uintmax_t{200} << 30);
  auto record = DailyUsage::load(file());
  // Worded for the brackets of the notes it goes into: one pair, not two.
  EXPECT_EQ(record.problem, "it is 200 GiB, over its 64 KiB limit");
  EXPECT_EQ(record.used_on(kToday), 0.0);
  auto added = record.add(0.5, kToday, file(), noon(kToday));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            file().string() + " cannot be used (it is 200 GiB, over its 64 KiB limit); it is not written over");
  EXPECT_EQ(fs::file_size(file()), std::uintmax_t{200} << 30);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
}


TEST_F(Daily, KeepsEarlierDaysBesideTheLatestAndRefusesARecordWhoseDaysCannotBePlaced) {
  struct Case {
    std::string text;
    std::optional<std::string> problem;  // none: usable
  };
  const std::string long_day(30, '1');
  const Case cases[] = {
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-15":2.0,"2026-12-01":0.5}})", std::nullopt},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{}})", std::nullopt},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-15":-2.0}})",
       "not a valid record: the count of 2026-12-15 is negative"},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-15":"2.0"}})",
       "not a valid record: invalid type: string \"2.0\", expected f64 at line 1 column 56"},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":[2.0]})",
       "not a valid record: invalid type: sequence, expected a map at line 1 column 42"},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"yesterday":2.0}})",
       R"(not a valid record: the day "yesterday" in earlier is not a calendar date such as 2026-05-01)"},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{")" + long_day + R"(":2.0}})",
       "not a valid record: the day in earlier is not a calendar date such as 2026-05-01"},
      // A day on or after the record's date would be a second count of a day it already holds.
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-16":2.0}})",
       "not a valid record: the day 2026-12-16 in earlier is not before the date 2026-12-16"},
      {R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-17":2.0}})",
       "not a valid record: the day 2026-12-17 in earlier is not before the date 2026-12-16"},
      {R"({"date":"","sol":0,"earlier":{"2026-12-15":2.0}})", "not a valid record: the date is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    auto record = DailyUsage::load(file());
    EXPECT_EQ(record.problem, c.problem);
    if (c.problem) {
      EXPECT_FALSE(record.add(0.5, kToday, file(), noon(kToday)));
      EXPECT_EQ(counts_text(file()), c.text);
    }
  }
  store(R"({"date":"2026-12-16","sol":1.0,"earlier":{"2026-12-15":2.0,"2026-12-01":0.5}})");
  auto record = DailyUsage::load(file());
  EXPECT_EQ(record.used_on(kToday), 1.0);
  EXPECT_EQ(record.used_on(kYesterday), 3.0);
  EXPECT_EQ(record.used_on("2026-11-30"), 3.5);
  EXPECT_EQ(record.lamports_on("2026-11-30"), 3'500'000'000);
  ASSERT_TRUE(record.add(0.25, kToday, file(), noon(kToday)));
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":1.25,"earlier":{"2026-12-01":0.5,"2026-12-15":2.0}})");
}

// Far fewer than its 64 KiB read size: a year of days and more stays a small file.
TEST_F(Daily, KeepsAtMostABoundedNumberOfEarlierDaysTheOldestDroppedFirst) {
  DailyUsage record;
  auto day = [](int n) {
    const std::time_t at = 1'700'000'000 + static_cast<std::time_t>(n) * 86'400;
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text);
  };
  const int days = static_cast<int>(velmora_core::trade::kDailyEarlierDays) + 40;
  for (int n = 0; n < days; ++n) ASSERT_TRUE(record.add(1.123456789, day(n), file(), noon(day(n))));
  EXPECT_EQ(record.earlier.size(), velmora_core::trade::kDailyEarlierDays);
  EXPECT_EQ(record.earlier.begin()->first, day(days - 1 - static_cast<int>(velmora_core::trade::kDailyEarlierDays)));
  // With each day's instant beside its count, still far below what is read.
  EXPECT_LT(fs::file_size(file()), velmora_core::trade::kDailyMaxBytes / 2);
  EXPECT_EQ(DailyUsage::load(file()), record);
}

using velmora_core::trade::count_live_swap;
using velmora_core::trade::DailyCount;
using velmora_core::trade::DailyCounted;
using Kind = DailyCounted::Kind;

DailyCount one_swap(double sol, double limit, std::string today) {
  DailyCount c;
  c.sol = sol;
  c.limit_sol = limit;
  c.at = noon(today).at;
  c.today = std::move(today);
  return c;
}

// Each size is counted as the lamports it sends: sizes that each round up reach the limit
// sooner than their sum rounded once would say.
TEST_F(Daily, TheDaysCountIsTheSumOfTheLamportsSent) {
  struct Step {
    double sol;
    Kind want;
  };
  const std::vector<Step> steps = {
      {0.25000000051, Kind::Counted}, {0.25000000051, Kind::Counted}, {0.499999999, Kind::OverLimit},
      {0.499999998, Kind::Counted},   {0.000000001, Kind::OverLimit},
  };
  DailyUsage record;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sol);
    EXPECT_EQ(count_live_swap(record, file(), one_swap(step.sol, 1.0, kToday)).kind, step.want);
  }
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":1.0})");
  EXPECT_EQ(DailyUsage::load(file()).lamports_on(kToday), 1'000'000'000);
}

// Whatever the clock does, no date it reads sees more than the limit sent under it.
TEST_F(Daily, NoSequenceOfClockStepsLetsMoreThanTheLimitBeSentOnOneDate) {
  struct Step {
    const char* date;
    Kind want;
  };
  // Day D, D + 1, back to D, on to D + 2, back to D + 1 and to D - 1.
  const std::vector<Step> steps = {
      {kToday, Kind::Counted},        {kToday, Kind::Counted},     {kTomorrow, Kind::Counted},
      {kToday, Kind::OverLimit},      {"2026-12-18", Kind::Counted}, {"2026-12-18", Kind::Counted},
      {kTomorrow, Kind::OverLimit},   {kYesterday, Kind::OverLimit}, {"2026-12-19", Kind::Counted},
  };
  DailyUsage record;
  std::map<std::string, double> sent;  // by the date the clock read
  for (const auto& step : steps) {
    SCOPED_TRACE(step.date);
    const auto counted = count_live_swap(record, file(), one_swap(1.0, 2.0, step.date));
    EXPECT_EQ(counted.kind, step.want);
    if (counted.kind == Kind::Counted) sent[step.date] += 1.0;
    EXPECT_LE(sent[step.date], 2.0);
    // What a start of the app on that date reads holds all of it.
    EXPECT_GE(DailyUsage::load(file()).used_on(step.date), sent[step.date]);
  }
  EXPECT_EQ(counts_text(file()),
            R"({"date":"2026-12-19","sol":1.0,"earlier":{"2026-12-16":2.0,"2026-12-17":1.0,"2026-12-18":2.0}})");
}

// A program that does not take the lock (a sync tool, an editor) writes at the worst moment:
// the save notices, reads its count and counts on top of it.
TEST_F(Daily, AWriterAtTheMomentBeforeTheReplaceLosesNothing) {
  store(R"({"date":"2026-12-16","sol":0.1})");
  DailyUsage record = DailyUsage::load(file());
  int tries = 0;
  int swap = 0;
  DailyCount count = one_swap(0.1, 5.0, kToday);
  // It adds 0.001 to what it reads at the first try of every swap, and at the second of the first.
  count.before_replace = [&] {
    ++tries;
    if (tries > (swap == 0 ? 2 : 1)) return;
    const auto theirs = DailyUsage::load(file()).lamports_on(kToday) + 1'000'000;
    write_text(file(), fmt::format(R"({{"date":"2026-12-16","sol":{}}})", static_cast<double>(theirs) / 1e9));
  };
  for (swap = 0; swap < 12; ++swap) {
    SCOPED_TRACE(swap);
    tries = 0;
    ASSERT_EQ(count_live_swap(record, file(), count).kind, Kind::Counted);
  }
  // 0.1 at first, 12 swaps of 0.1 and 13 increments of 0.001.
  EXPECT_EQ(DailyUsage::load(file()).lamports_on(kToday), 100'000'000 + 12 * 100'000'000 + 13 * 1'000'000);
  EXPECT_EQ(record.lamports_on(kToday), DailyUsage::load(file()).lamports_on(kToday));
}

TEST_F(Daily, AFileThatKeepsChangingIsNotCountedOnAndNothingIsRaised) {
  store(R"({"date":"2026-12-16","sol":0.1})");
  DailyUsage record = DailyUsage::load(file());
  DailyCount count = one_swap(0.1, 100.0, kToday);
  int n = 0;
  count.before_replace = [&] { write_text(file(), fmt::format(R"({{"date":"2026-12-16","sol":{}}})", 1 + ++n)); };
  auto counted = count_live_swap(record, file(), count);
  EXPECT_EQ(counted.kind, Kind::NotWritten);
  EXPECT_EQ(counted.why, "it was changed by another program at every try");
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":6})");
  EXPECT_EQ(record.sol, 5.0);  // the last count read, and nothing of this swap
}

TEST_F(Daily, ALockHeldByAnotherProcessRefusesTheCountAndNamesIt) {
  store(R"({"date":"2026-12-16","sol":0.1})");
  const fs::path lock = folder() / "daily.json.lock";
  EXPECT_EQ(velmora_core::trade::daily_lock_path(file()), lock);
  const pid_t child = velmora_test::hold_file_lock(lock);
  ASSERT_GT(child, 0);
  DailyUsage record = DailyUsage::load(file());
  DailyCount count = one_swap(0.1, 5.0, kToday);
  count.wait = std::chrono::milliseconds(20);
  auto counted = count_live_swap(record, file(), count);
  EXPECT_EQ(counted.kind, Kind::NotWritten);
  EXPECT_EQ(counted.why, lock.string() + " was held by another process for more than 0.02 s");
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":0.1})");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel dropped it with the process.
  EXPECT_EQ(count_live_swap(record, file(), count).kind, Kind::Counted);
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":0.2})");
}

// Through a link the lock lies beside the file it leads to, so every path to it shares it.
TEST_F(Daily, TheLockLiesBesideTheFileALinkLeadsTo) {
  fs::create_directories(folder());
  fs::create_directories(tmp.path() / "synced");
  write_text(tmp.path() / "synced" / "daily.json", R"({"date":"2026-12-16","sol":0.5})");
  fs::create_symlink(tmp.path() / "synced" / "daily.json", file());
  EXPECT_EQ(velmora_core::trade::daily_lock_path(file()), tmp.path() / "synced" / "daily.json.lock");
  DailyUsage record;
  EXPECT_EQ(count_live_swap(record, file(), one_swap(0.5, 5.0, kToday)).kind, Kind::Counted);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(counts_text(file()), R"({"date":"2026-12-16","sol":1.0})");
  EXPECT_EQ(names_in(tmp.path() / "synced"), (std::vector<std::string>{"daily.json", "daily.json.lock"}));
}

// Several live copies of the app (or other namespaces reaching the same folder) counting at once.
TEST_F(Daily, ProcessesCountingAtOnceNeverPassTheLimit) {
  constexpr int kProcesses = 4;
  constexpr int kTries = 20;  // each; 80 tries of 0.1 against a limit of 2.5
  fs::create_directories(folder());
  int go[2];
  int report[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char c = 0;
      (void)!::read(go[0], &c, 1);
      // Each keeps its own record across its swaps, as a running app does.
      DailyUsage record = DailyUsage::load(file());
      std::int64_t sent = 0;
      for (int t = 0; t < kTries; ++t) {
        auto counted = count_live_swap(record, file(), one_swap(0.1, 2.5, kToday));
        if (counted.kind == Kind::Counted) sent += 100'000'000;
        else if (counted.kind != Kind::OverLimit) sent = -1'000'000'000'000;  // shows as a failure
      }
      (void)!::write(report[1], &sent, sizeof sent);
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // all start at once
  std::int64_t total = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::int64_t sent = 0;
    ASSERT_EQ(::read(report[0], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    EXPECT_GE(sent, 0);
    total += sent;
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(report[0]);
  ::close(report[1]);
  EXPECT_EQ(total, 2'500'000'000);
  EXPECT_EQ(DailyUsage::load(file()).lamports_on(kToday), total);
}

// A folder that may be written and searched but not read (mode 300): the file is renamed into
// place, but the folder cannot be opened to sync it. The count stands and says so.
TEST_F(Daily, AFolderThatCannotBeSyncedStillCountsButOneThatCannotBeWrittenCountsNothing) {
  fs::create_directories(folder());
  // Made before the folder is closed, as an earlier swap made it.
  ASSERT_TRUE(velmora_core::files::FileLock::take(folder() / "daily.json.lock", std::chrono::milliseconds(0)));
  store(R"({"date":"2026-12-16","sol":0.5})");
  if (::geteuid() == 0) {
    for (const auto& p : {folder(), file(), folder() / "daily.json.lock"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::permissions(tmp.path(), fs::perms(0711));
  }
  struct Case {
    const char* name;
    fs::perms mode;
    Kind want;
    std::string file_after;
  };
  const Case cases[] = {
      {"mode 300", fs::perms(0300), Kind::Counted, R"({"date":"2026-12-16","sol":1.0})"},
      {"mode 500", fs::perms(0500), Kind::NotWritten, R"({"date":"2026-12-16","sol":1.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(folder(), c.mode);
    DailyUsage record = DailyUsage::load(file());
    DailyCounted counted;
    const bool ran = velmora_test::as_unprivileged(
        [&] { counted = count_live_swap(record, file(), one_swap(0.5, 5.0, kToday)); });
    fs::permissions(folder(), fs::perms(0700));
    if (!ran) GTEST_SKIP() << "cannot drop file permissions";
    EXPECT_EQ(counted.kind, c.want);
    EXPECT_EQ(counts_text(file()), c.file_after);
    if (c.want == Kind::Counted) {
      ASSERT_TRUE(counted.folder_not_synced);
      EXPECT_EQ(counted.folder_not_synced->message(), "Permission denied");
      EXPECT_EQ(record.sol, 1.0);
      EXPECT_EQ(record.stamp, velmora_core::files::stamp_of(file()));
    } else {
      EXPECT_EQ(counted.why, "Permission denied");
      EXPECT_EQ(record.sol, 1.0);  // what the file holds, and nothing of this swap
    }
  }
  fs::permissions(tmp.path(), fs::perms(0700));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"daily.json", "daily.json.lock"}));
}

}  // namespace
