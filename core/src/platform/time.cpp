#include "platform/time.hpp"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fmt/format.h>

namespace velmora_core {
namespace {
// The years a proleptic calendar date is shown for; outside them the number is shown.
constexpr long kMinYear = -262143;
constexpr long kMaxYear = 262142;
}  // namespace

std::uint64_t unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string fmt_local(std::int64_t unix_seconds, std::string_view pattern) {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  // tm_year counts from 1900 in an int: bounding the seconds first keeps localtime_r honest.
  constexpr std::int64_t kBound = 8'300'000'000'000LL;  // a little over 263 000 years
  if (unix_seconds > kBound || unix_seconds < -kBound || !localtime_r(&t, &tm)) {
    return fmt::format("{}", unix_seconds);
  }
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < kMinYear || year > kMaxYear) return fmt::format("{}", unix_seconds);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  std::string pat(pattern);
  out << std::put_time(&tm, pat.c_str());
  return out.str();
}

std::string local_clock_ms(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string local_clock_ms() { return local_clock_ms(std::chrono::system_clock::now()); }

}  // namespace velmora_core
