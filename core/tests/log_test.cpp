/*
 * Checks how a filter text becomes a default level plus per-target directives, and what then
 * reaches standard output and a capturing sink. The filter tests look at Filter values directly.
 * The Log tests install a filter with init and then write through loggers fetched by target, so
 * the capture has to exist before the first line is written. The installed filter and the output
 * level outlive a test, so these tests put them back before their assertions.
 */
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/log_capture.hpp"

using velmora_core::log::Directive;
using velmora_core::log::Filter;
using velmora_core::log::Level;

TEST(LogFilter, Parsing) {
  struct Case {
    const char* spec;
    bool valid;
    Level def;
    std::vector<Directive> directives;
  };
  // One bad part refuses the whole text. A target without a level means trace for that target, and
  // a text made of directives alone leaves the default at info.
  const Case cases[] = {
      {"info", true, Level::info, {}},
      {"WARN", true, Level::warn, {}},
      {"warn,velmora_core::feeds=debug", true, Level::warn, {{"velmora_core::feeds", Level::debug}}},
      {"velmora_core::engine=off", true, Level::info, {{"velmora_core::engine", Level::off}}},
      {" debug , velmora_core=error ", true, Level::debug, {{"velmora_core", Level::err}}},
      {"velmora_core::scanner", true, Level::info, {{"velmora_core::scanner", Level::trace}}},
      {"", false, Level::info, {}},
      {"velmora core", false, Level::info, {}},
      {"warn,velmora_core::feeds=chatty", false, Level::info, {}},
      {"=debug", false, Level::info, {}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_EQ(f.has_value(), c.valid) << c.spec;
    if (!f) continue;
    EXPECT_EQ(f->default_level, c.def) << c.spec;
    EXPECT_EQ(f->directives, c.directives) << c.spec;
  }
}

TEST(LogFilter, LongestTargetPrefixWins) {
  auto f = *Filter::parse("warn,velmora_core=info,velmora_core::feeds=debug");
  EXPECT_EQ(f.level_for("velmora_core::feeds"), Level::debug);
  EXPECT_EQ(f.level_for("velmora_core::feeds::jupiter"), Level::debug);
  // A prefix counts at a "::" boundary: feedsx does not match feeds=debug and falls back to
  // velmora_core=info.
  EXPECT_EQ(f.level_for("velmora_core::feedsx"), Level::info);
  EXPECT_EQ(f.level_for("velmora_core::engine"), Level::info);
  EXPECT_EQ(f.level_for("velmora::components"), Level::warn);
}

TEST(LogFilter, InvalidEnvFallsBackToInfo) {
  setenv("VELMORA_LOG", "nonsense=", 1);
  auto f = Filter::from_env();
  // Unset before the expectations, since the environment is shared by the whole test process.
  unsetenv("VELMORA_LOG");
  EXPECT_EQ(f.default_level, Level::info);
  EXPECT_TRUE(f.directives.empty());
}

TEST(Log, LoggerPerTargetWithFilter) {
  velmora_test::LogCapture cap;
  velmora_core::log::init(*Filter::parse("info,velmora_core::quiet=warn"), false);
  velmora_core::log::get("velmora_core::quiet").info("hidden");
  velmora_core::log::get("velmora_core::quiet").warn("shown {}", 1);
  velmora_core::log::get("velmora_core::loud").info("also shown");
  // Restored ahead of ASSERT_EQ, which leaves the test early when it fails.
  velmora_core::log::init(Filter{}, false);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN velmora_core::quiet: shown 1");
  EXPECT_EQ(lines[1], "INFO velmora_core::loud: also shown");
}

// Standard output keeps its level through a later init (the app's start-up calls one), while
// the extra sinks still get the lines below it.
TEST(Log, OutputLevelHoldsThroughInitAndSparesTheExtraSinks) {
  velmora_test::LogCapture cap;
  velmora_core::log::set_output_level(Level::warn);
  velmora_core::log::init(Filter{}, false);
  testing::internal::CaptureStdout();
  velmora_core::log::get("velmora_core::out").info("only captured");
  velmora_core::log::get("velmora_core::out").warn("on both");
  const std::string out = testing::internal::GetCapturedStdout();
  // Trace lets standard output show every level again for the tests that follow.
  velmora_core::log::set_output_level(Level::trace);
  velmora_core::log::init(Filter{}, false);
  EXPECT_EQ(out.find("only captured"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN velmora_core::out: on both"), std::string::npos) << out;
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO velmora_core::out: only captured");
  EXPECT_EQ(lines[1], "WARN velmora_core::out: on both");
}
