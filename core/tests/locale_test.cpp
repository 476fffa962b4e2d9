// The desktop window lets GTK set the process locale from the environment. Every number the
// system reads or writes must stay the same under a locale whose decimal mark is a comma.

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "feeds/binance.hpp"
#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/numbers.hpp"
#include "support/temp_folder.hpp"
#include "trade/config.hpp"
#include "trade/daily.hpp"
#include "trade/jupiter.hpp"

namespace {

namespace json = velmora_core::json;
namespace trade = velmora_core::trade;
using namespace std::chrono_literals;

constexpr const char* kLocale = "de_DE.UTF-8";

// Switches the process to a comma-decimal locale as GTK does (setlocale for every category),
// generating the locale into a temporary folder when the machine has none installed.
class CommaLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (comma_locale_works()) return;
    folder_.emplace();
    const std::string target = (folder_->path() / kLocale).string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    // localedef exits with 1 after mere warnings; whether the locale loads is what counts.
    (void)std::system(command.c_str());
    setenv("LOCPATH", folder_->path().c_str(), 1);
    if (!comma_locale_works()) {
      unsetenv("LOCPATH");
      problem_ = "no comma-decimal locale: de_DE.UTF-8 is not installed and localedef could not make it";
    }
  }
  static void TearDownTestSuite() {
    unsetenv("LOCPATH");
    folder_.reset();
  }

  void SetUp() override {
    if (problem_) GTEST_SKIP() << *problem_;
    ASSERT_NE(std::setlocale(LC_ALL, kLocale), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

 private:
  static bool comma_locale_works() {
    const bool works = std::setlocale(LC_ALL, kLocale) != nullptr && std::string(std::localeconv()->decimal_point) == ",";
    std::setlocale(LC_ALL, "C");
    return works;
  }

  static inline std::optional<velmora_test::TempFolder> folder_;
  static inline std::optional<std::string> problem_;
};

struct Sample {
  double value;
  std::vector<double> in_a_list;
};

}  // namespace

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{json::field("value", &Sample::value),
                                            json::field("in_a_list", &Sample::in_a_list)};
};

namespace {

TEST_F(CommaLocale, ReadersTakeTheDecimalPoint) {
  // The strict reader, on its fast path, on long mantissas, beyond 64-bit integers and beyond
  // a double's range.
  auto sample = json::read<Sample>(
      R"({"value":1.5,"in_a_list":[67123.450000000000001,123456789012345678901234567890,1e-400,2.5e-3]})");
  ASSERT_TRUE(sample) << fmt::format("{:#}", sample.error());
  EXPECT_EQ(sample->value, 1.5);
  EXPECT_EQ(sample->in_a_list, (std::vector<double>{67123.45, 1.2345678901234568e29, 0.0, 0.0025}));
  auto beyond = json::read<std::vector<double>>("[1.5e400]");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(fmt::format("{}", beyond.error()), "number out of range at line 1 column 2");

  // Dynamic values.
  auto value = json::parse(R"({"a":1.25,"b":[0.5,-3e2]})");
  ASSERT_TRUE(value) << fmt::format("{:#}", value.error());
  EXPECT_EQ(value->at("a").get<double>(), 1.25);
  EXPECT_EQ(value->at("b").at(1).get<double>(), -300.0);

  // Prices of an exchange frame.
  auto top = velmora_core::feeds::Binance{}.parse(R"({"s":"SOLUSDT","b":"150.25","a":"150.5"})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->bid, 150.25);
  EXPECT_EQ(top->ask, 150.5);

  // A swap quote's amount.
  auto quote = trade::jupiter::read_quote(nlohmann::json{{"outAmount", "15000000.5"}}, false);
  ASSERT_TRUE(quote) << quote.error().full();
  EXPECT_EQ(quote->usdt_amount, 15.0000005);

  // The trade settings.
  auto config = trade::config::parse_trade_toml("max_trade_sol = 2.5\nmax_daily_sol = 7.25\n",
                                                trade::config::TradeConfig::defaults("/nowhere"));
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->max_trade_sol, 2.5);
  EXPECT_EQ(config->max_daily_sol, 7.25);

  // daily.json, written and read back.
  velmora_test::TempFolder dir;
  trade::DailyUsage daily;
  trade::DailyUsage::AddOptions at;
  at.at = 1777636800;  // 2026-05-01T12:00:00Z
  ASSERT_TRUE(daily.add(0.35, "2026-05-01", dir.path() / "daily.json", at));
  EXPECT_EQ(velmora_test::read_text(dir.path() / "daily.json"), R"({"date":"2026-05-01","sol":0.35,"last":1777636800})");
  EXPECT_EQ(trade::DailyUsage::load(dir.path() / "daily.json").used_on("2026-05-01"), 0.35);
}

TEST_F(CommaLocale, NumberTextsWriteTheDecimalPoint) {
  EXPECT_EQ(velmora_core::fmt_float(0.01), "0.01");
  EXPECT_EQ(velmora_core::fmt_float(2.25), "2.25");
  EXPECT_EQ(velmora_core::fmt_duration(1500ms), "1.5s");
  EXPECT_EQ(velmora_core::fmt_duration(2400ms), "2.4s");
  EXPECT_EQ(json::float_text(1.5), "1.5");
  EXPECT_EQ(json::float_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(json::compact(nlohmann::json{{"sol", 0.1}}), R"({"sol":0.1})");
  EXPECT_EQ(json::pretty(nlohmann::json::array({2.5})), "[\n  2.5\n]");
  EXPECT_EQ(fmt::format("{:.3f} {:.2f} {:+.2f}", 4.95, 20.1, 0.5), "4.950 20.10 +0.50");
}

}  // namespace
