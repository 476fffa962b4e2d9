/*
 * Checks the file that keeps MEXC listing dates between runs, and the reading of candles that
 * yields such dates. The store tests work in temporary folders: they write or save the file at
 * dates_path(), load it, and compare the map, the log lines and what is left on disk. In the map a
 * number is a listing time in seconds and null a market with too many candles to date. Log
 * captures are set up before the call they watch. The candle test needs no file and passes
 * response bodies straight to listing_day_from().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_value.hpp"
#include "scanner/dates.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace velmora_core::scanner;

namespace {

// Owns a fresh folder and deletes it with all its contents at the end of the scope. The process id
// keeps parallel test runs apart, and the counter keeps folders within one run apart.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / fs::path("velmora-dates-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter_++));
    // Process ids come round again, so a folder left by a run that was cut off could have this
    // very name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write(const fs::path& p, const std::string& text) {
  // Binary mode keeps bytes such as \xFF as given. The stream is a temporary, so the file is
  // closed and complete when this statement ends.
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScannerDates, LoadAcceptsOnlyAnObjectOfIntegersOrNull) {
  TempDir dir;
  auto file = dates_path(dir.path());
  EXPECT_EQ(file, dir.path() / "mexc_listing_dates.json");
  EXPECT_TRUE(load_dates(file).empty());  // missing

  write(file, R"({"ABCUSDT":1700000000,"OLDUSDT":null,"NEGUSDT":-5,"MAXUSDT":9223372036854775807})");
  auto m = load_dates(file);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("ABCUSDT"), 1'700'000'000);
  EXPECT_EQ(m.at("OLDUSDT"), std::nullopt);
  EXPECT_EQ(m.at("NEGUSDT"), -5);
  // The largest signed 64-bit number is still accepted; one more, 9223372036854775808, is among
  // the bad texts below.
  EXPECT_EQ(m.at("MAXUSDT"), INT64_MAX);

  // One bad value drops the whole store, not just its entry. 1e3 is a whole number but is written
  // as a float, and that is refused as well.
  const std::vector<std::string> bad = {
      R"({"A":1.5})",  R"(["A"])", R"({"A":"1"})", R"({"A":9223372036854775808})", R"({"A":1} x)",
      R"({"A":true})", "",         "{\"\xFF\":1}", R"({"A":1e3})",
  };
  for (const auto& text : bad) {
    write(file, text);
    EXPECT_TRUE(load_dates(file).empty()) << text;
  }
  fs::remove(file);
  fs::create_directory(file);  // unreadable as a file
  EXPECT_TRUE(load_dates(file).empty());
}

// A store that is there but cannot be used: dropped, with one line naming it and why; the
// file is left as it was. A missing one is a first start and says nothing.
TEST(ScannerDates, ADroppedStoreIsSaidOnceInTheLogWithWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: missing; "/": a folder in its place; "200G": a sparse file of 200 GiB
    std::optional<std::string> why;   // none: no line
  };
  // The column in a parse error is one past the last byte read: the text cut short has 25 bytes,
  // so the error is at column 26.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"folder in its place", "/", "it cannot be read (Is a directory)"},
      {"sparse, 200 GiB", "200G", "it is too large (200 GiB, at most 16 MiB)"},
      {"not UTF-8", "{\"A\xFF\":1}", "it is not UTF-8"},
      {"cut short", R"({"AUSDT":1700000000,"BUSD)",
       "it does not parse (EOF while parsing a string at line 1 column 26)"},
      {"empty", "", "it does not parse (EOF while parsing a value at line 1 column 1)"},
      {"not an object", R"(["AUSDT"])", "it is not a JSON object"},
      {"a fraction", R"({"AUSDT":1.5})", "the value of \"AUSDT\" is not a date in seconds or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dates_path(dir.path());
    // 200 * 2^30 bytes. The wide type is needed before the shift, since the result does not fit in
    // a 32-bit int.
    const std::uintmax_t huge = std::uintmax_t{200} << 30;
    // For the missing case the optional is empty and equals neither marker, so no branch runs and
    // no file is made.
    if (c.text == "/") {
      fs::create_directory(file);
    } else if (c.text == "200G") {
      write(file, "");
      // Growing the file this way writes no data, so on a file system with sparse files it takes
      // hardly any disk space.
      fs::resize_file(file, huge);
    } else if (c.text) {
      write(file, *c.text);
    }
    velmora_test::LogCapture logs;
    EXPECT_TRUE(load_dates(file).empty());
    std::vector<std::string> want;
    if (c.why)
      want.push_back("WARN velmora_core::scanner: scanner: dropped the MEXC listing dates in " + file.string() + ": " +
                     *c.why + "; looking them up again");
    // The whole list is compared, so a second line, or any line for a missing store, fails the
    // test.
    EXPECT_EQ(logs.lines(), want);
    // The size stands in for the content here, as reading 200 GiB back is out of the question.
    if (c.text == "200G") {
      EXPECT_EQ(fs::file_size(file), huge);
    } else if (c.text && c.text != "/") {
      EXPECT_EQ(read(file), *c.text);
    }
  }
}

// As a user who may not read the file (the tests run as root, which reads any file).
TEST(ScannerDates, AStoreTheUserCannotReadIsSaidInTheLog) {
  velmora_test::TempFolder dir;
  const auto file = dates_path(dir.path());
  write(file, R"({"AUSDT":1700000000})");
  fs::permissions(file, fs::perms::none);
  velmora_test::LogCapture logs;
  // Starts with an entry in it, so that an empty map afterwards proves that the load ran and its
  // result was stored.
  DateMap loaded{{"X", 1}};
  if (!velmora_test::as_unprivileged([&] { loaded = load_dates(file); })) GTEST_SKIP() << "cannot drop permissions";
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::scanner: scanner: dropped the MEXC listing "
                                                   "dates in " +
                                                   file.string() +
                                                   ": it cannot be read (Permission denied); looking them up again"});
}

TEST(ScannerDates, SaveWritesCompactJsonWholeAndCreatesTheFolder) {
  TempDir dir;
  // Neither a nor b exists yet, so the save has to create both levels.
  auto file = dates_path(dir.path() / "a" / "b");
  // The quote in the last key checks that keys are escaped on the way out and restored on the way
  // in.
  DateMap m{{"ABCUSDT", 1'700'000'000}, {"OLDUSDT", std::nullopt}, {"Q\"USDT", -1}};
  velmora_test::LogCapture logs;
  EXPECT_TRUE(save_dates(file, m));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  auto text = read(file);
  // No key or value contains a space or a line break, so one found here could only come from
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto v = velmora_core::json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"ABCUSDT":1700000000,"OLDUSDT":null,"Q\"USDT":-1})"));
  EXPECT_EQ(load_dates(file), m);

  // A rewrite replaces the file and leaves nothing else in the folder.
  m.erase("OLDUSDT");
  save_dates(file, m);
  EXPECT_EQ(load_dates(file), m);
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()), fs::directory_iterator{});
  // The store must be the only entry, which shows that no temporary file stays behind.
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

// Another writer of the store (a second copy of the app) since it was last read or written:
// the save reads it again and keeps its dates, this pass's own on top.
TEST(ScannerDates, ASaveKeepsWhatAnotherWriterStoredMeanwhile) {
  struct Case {
    const char* what;
    std::optional<std::string> at_start;  // none: no store
    std::string theirs;                   // written after the read
    DateMap ours;
    DateMap after;
  };
  const Case cases[] = {
      {"a date added elsewhere", R"({"AUSDT":1})", R"({"AUSDT":1,"BUSDT":2})", {{"AUSDT", 1}, {"CUSDT", 3}},
       {{"AUSDT", 1}, {"BUSDT", 2}, {"CUSDT", 3}}},
      {"the same market dated otherwise: ours", R"({})", R"({"AUSDT":5,"BUSDT":null})", {{"AUSDT", 1}},
       {{"AUSDT", 1}, {"BUSDT", std::nullopt}}},
      {"a store made where none was", std::nullopt, R"({"BUSDT":2})", {{"AUSDT", 1}},
       {{"AUSDT", 1}, {"BUSDT", 2}}},
      {"a store made invalid elsewhere: replaced", R"({"AUSDT":1})", "{cut", {{"AUSDT", 1}}, {{"AUSDT", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dates_path(dir.path());
    if (c.at_start) write(file, *c.at_start);
    // The stamp records the state of the file at this load. save_dates() compares it with the file
    // on disk to tell whether someone else wrote in between.
    std::optional<velmora_core::files::FileStamp> seen;
    (void)load_dates(file, &seen);
    write(file, c.theirs);
    // A copy, because the save puts the merged dates into the map it is given and the cases are
    // const.
    DateMap dates = c.ours;
    EXPECT_TRUE(save_dates(file, dates, seen));
    EXPECT_EQ(dates, c.after);
    EXPECT_EQ(load_dates(file), c.after);
    // The save also moves the stamp on to the file it has just written; with the old one, the next
    // save would take this write for another writer's.
    EXPECT_EQ(seen, velmora_core::files::stamp_of(file));
    std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{file});
  }
}

TEST(ScannerDates, SaveFailureIsOneWarning) {
  TempDir dir;
  // A plain file where the store's folder should be, so the folder cannot be created.
  write(dir.path() / "blocker", "x");
  velmora_test::LogCapture logs;
  save_dates(dates_path(dir.path() / "blocker"), DateMap{{"A", 1}});
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN velmora_core::scanner: scanner: could not save MEXC listing dates: ")) << lines[0];

  // A write that cannot take the file's place leaves what was there and no temporary file.
  auto taken = dir.path() / "taken";
  // The inner folder makes the one at the store's path non-empty, so a file cannot be moved into
  // its place.
  fs::create_directories(dates_path(taken) / "inside");
  EXPECT_FALSE(save_dates(dates_path(taken), DateMap{{"LOST", 8}}));
  // The capture has run since the start of the test: one line from the blocker and one from this
  // save.
  EXPECT_EQ(logs.lines().size(), 2u);
  // Asked not to warn (the pass warns once for all its writes): the failure is only returned.
  EXPECT_FALSE(save_dates(dates_path(taken), DateMap{{"LOST", 8}}, false));
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(fs::is_directory(dates_path(taken) / "inside"));
  std::vector<fs::path> entries(fs::directory_iterator(taken), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{dates_path(taken)});
}

TEST(ScannerDates, ListingDayFromCandles) {
  // Builds n candles in which the first has the given open time and the others open at 1 ms. A
  // date taken from a wrong row would come out as 0.
  auto rows = [](int n, const std::string& first) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
      if (i) body += ",";
      body += "[" + (i == 0 ? first : std::string("1")) + R"(,"0.1","0.2","0.05","0.15","1000",1,"150"])";
    }
    return body + "]";
  };
  struct Case {
    const char* what;
    std::string body;
    // Two levels of optional: an outer nullopt means the body gave no answer, while D{nullopt} is
    // an answer, namely that the market is too old to date.
    ListingDay want;
  };
  using D = std::optional<std::int64_t>;
  // Under 60 candles the first one is taken as the start of trading, with its milliseconds cut to
  // seconds: 1700000123999 becomes 1700000123. From 60 on there may be earlier candles that the
  // body does not show, so no day is given.
  const std::vector<Case> cases = {
      {"59 candles", rows(59, "1700000123999"), D{1'700'000'123}},
      {"one candle", rows(1, "1700000000000"), D{1'700'000'000}},
      {"negative open time truncates toward zero", rows(1, "-1999"), D{-1}},
      {"60 candles", rows(60, "1700000000000"), D{std::nullopt}},
      {"61 candles", rows(61, "1700000000000"), D{std::nullopt}},
      {"no candles", "[]", std::nullopt},
      {"empty first row", "[[]]", std::nullopt},
      {"fraction", rows(3, "1700000000000.0"), std::nullopt},
      {"text", rows(3, "\"1700000000000\""), std::nullopt},
      {"above i64", rows(3, "9223372036854775808"), std::nullopt},
      {"not an array of arrays", R"([1,2])", std::nullopt},
      {"an object", R"({"code":-1121,"msg":"Invalid symbol."})", std::nullopt},
      {"broken", "[[1,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_day_from(c.body), c.want) << c.what;
}

}  // namespace
