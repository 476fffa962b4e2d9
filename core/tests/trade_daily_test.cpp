#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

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

constexpr const char* kToday = "2026-12-16";
constexpr const char* kYesterday = "2026-12-15";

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
    auto r = record.add(0.5, kToday, file());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), file().string() + " cannot be used (" + *before.problem +
                                                  "); it is not written over");
    EXPECT_EQ(record, before);
    EXPECT_EQ(read_text(file()), text);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
  }
  fs::remove(file());
  fs::create_directories(file());
  auto record = DailyUsage::load(file());
  EXPECT_FALSE(record.add(0.5, kToday, file()));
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
      {"yesterday's count is not carried over", R"({"date":"2026-12-15","sol":3.0})", 0.25, 0.25,
       R"({"date":"2026-12-16","sol":0.25})"},
      {"today's count grows, a whole number keeps one decimal", R"({"date":"2026-12-16","sol":1.5})", 0.5, 2.0,
       R"({"date":"2026-12-16","sol":2.0})"},
      {"shortest form that reads back", R"({"date":"2026-12-16","sol":0.1})", 0.2, 0.1 + 0.2,
       R"({"date":"2026-12-16","sol":0.30000000000000004})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    if (c.stored) store(*c.stored);
    auto record = DailyUsage::load(file());
    auto r = record.add(c.amount, kToday, file());
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(record.date, kToday);
    EXPECT_EQ(record.sol, c.want_sol);
    EXPECT_EQ(read_text(file()), c.want_text);
    EXPECT_EQ(DailyUsage::load(file()), record);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
  }
}

TEST_F(Daily, AddAccumulatesAcrossCallsAndStartsAgainOnANewDay) {
  DailyUsage record;
  ASSERT_TRUE(record.add(0.5, kYesterday, file()));
  ASSERT_TRUE(record.add(0.75, kYesterday, file()));
  EXPECT_EQ(record.used_on(kYesterday), 1.25);
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-15","sol":1.25})");
  ASSERT_TRUE(record.add(0.1, kToday, file()));
  EXPECT_EQ(record.used_on(kToday), 0.1);
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-16","sol":0.1})");
}

TEST_F(Daily, AFailedWriteStillCountsTheAmountInMemory) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  fs::permissions(folder(), fs::perms(0555));
  auto record = DailyUsage::load(file());
  bool ran = velmora_test::as_unprivileged([&] {
    auto r = record.add(0.5, kToday, file());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "Permission denied");
  });
  fs::permissions(folder(), fs::perms(0755));
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(record.used_on(kToday), 1.5);
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-16","sol":1.0})");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
}

TEST_F(Daily, AFolderThatCannotBeMadeStillCountsTheAmountInMemory) {
  write_text(folder(), "a file where the folder belongs");
  DailyUsage record;
  auto r = record.add(0.5, kToday, file());
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "File exists");
  EXPECT_EQ(record.used_on(kToday), 0.5);
}

TEST_F(Daily, AnAmountThatWouldCorruptTheCountIsRefused) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -0.5,
                     std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(bad);
    auto record = DailyUsage::load(file());
    if (bad == std::numeric_limits<double>::max()) record.sol = bad;  // the sum overflows
    const auto before = record;
    EXPECT_FALSE(record.add(bad, kToday, file()));
    EXPECT_EQ(record, before);
    EXPECT_EQ(read_text(file()), R"({"date":"2026-12-16","sol":1.0})");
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
      ASSERT_TRUE(record.add(0.5, kToday, file()));
      EXPECT_EQ(read_text(file()), R"({"date":"2026-12-16","sol":0.5})");
      continue;
    }
    EXPECT_FALSE(record.add(0.5, kToday, file()));
    EXPECT_EQ(read_text(file()), c.text);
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

  ASSERT_TRUE(record.add(0.5, kToday, file()));
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-17","sol":2.0})");
  ASSERT_TRUE(record.add(0.25, kTomorrow, file()));
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-17","sol":2.25})");
  ASSERT_TRUE(record.add(0.1, "2026-12-18", file()));
  EXPECT_EQ(read_text(file()), R"({"date":"2026-12-18","sol":0.1})");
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
      {"yesterday's on disk", {kToday, 1.0}, {kYesterday, 4.0}, {kToday, 1.0}},
      {"a new day on disk", {kYesterday, 4.0}, {kToday, 0.5}, {kToday, 0.5}},
      {"tomorrow's on disk, lower", {kToday, 2.5}, {kTomorrow, 1.0}, {kTomorrow, 2.5}},
      {"tomorrow's on disk, higher", {kToday, 1.0}, {kTomorrow, 3.0}, {kTomorrow, 3.0}},
      {"tomorrow's in memory", {kTomorrow, 3.0}, {kToday, 1.0}, {kTomorrow, 3.0}},
      {"both of earlier days", {"2026-12-10", 4.0}, {kYesterday, 1.0}, {kYesterday, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DailyUsage record = c.mine;
    record.take_higher(c.disk, kToday);
    EXPECT_EQ(record, c.want);
    EXPECT_GE(record.used_on(kToday), std::max(c.mine.used_on(kToday), c.disk.used_on(kToday)));
  }
}

TEST_F(Daily, TheStampIsThatOfTheFileAsLastReadOrWritten) {
  store(R"({"date":"2026-12-16","sol":1.0})");
  auto record = DailyUsage::load(file());
  ASSERT_TRUE(record.stamp);
  EXPECT_EQ(record.stamp, velmora_core::files::stamp_of(file()));
  ASSERT_TRUE(record.add(0.5, kToday, file()));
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
    auto r = record.add(0.5, kToday, file());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              file().string() + " changed since it was read; it is read again before it is counted on");
    EXPECT_EQ(record, before);
    EXPECT_EQ(read_text(file()), c.meanwhile);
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
  auto added = record.add(0.5, kToday, file());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            file().string() + " cannot be used (it is 200 GiB, over its 64 KiB limit); it is not written over");
  EXPECT_EQ(fs::file_size(file()), std::uintmax_t{200} << 30);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"daily.json"});
}

}  // namespace
