/*
 * Works out when the next lookup may start and how long a refusal holds lookups back. A
 * Retry-After value, delay or date, is first reduced to seconds from now; DatePacer::refused then
 * turns it, or the doubling backoff, into a pause end that next_request_at respects. Pauses run on
 * the steady clock, while HTTP dates are compared with Unix time.
 */
#include "scanner/pacing.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/numbers.hpp"

namespace velmora_core::scanner {

PaceClock::time_point next_request_at(std::optional<PaceClock::time_point> last_start,
                                      PaceClock::time_point paused_until, PaceClock::duration spacing,
                                      PaceClock::time_point now) {
  auto at = std::max(now, paused_until);
  // Last start at 100 ms, spacing 50 ms, now 120 ms and no pause: the next start is at 150 ms.
  if (last_start) at = std::max(at, *last_start + spacing);
  return at;
}

PaceClock::duration backoff(int refusals, PaceClock::duration first, PaceClock::duration cap) {
  auto pause = first;
  // Stopping at the cap keeps a large count from overflowing. With 1 s and 60 s, the 7th refusal
  // reaches 64 s and is cut to 60 s.
  for (int i = 1; i < refusals && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of one.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1994-11-06 has era 4, yoe 394, doy 250 and doe 144155, which gives day 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> digits(std::string_view s) {
  auto v = parse_u64_plus(s);
  if (!v || s.empty() || s.front() == '+' || *v > 9999) return std::nullopt;
  return static_cast<unsigned>(*v);
}

// IMF-fixdate only, the form HTTP/1.1 servers send; the obsolete forms count as absent.
std::optional<std::int64_t> http_date(std::string_view s) {
  // The length test comes first, so the fixed positions after it exist.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  auto day = digits(s.substr(5, 2));
  auto year = digits(s.substr(12, 4));
  auto hour = digits(s.substr(17, 2));
  auto minute = digits(s.substr(20, 2));
  auto second = digits(s.substr(23, 2));
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  // Second 60 admits a leap second, which counts as the next minute's first second.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto m = static_cast<unsigned>(month - kMonths.begin()) + 1;
  return days_from_civil(*year, m, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // all_of holds for empty text, hence the separate emptiness test.
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto v = parse_u64_plus(value);
    // A delay beyond any cap stays far beyond it.
    if (!v) return std::numeric_limits<std::int64_t>::max();
    // Clamped before the cast, which could otherwise turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::int64_t>::max()));
  }
  auto at = http_date(value);
  if (!at) return std::nullopt;
  return std::max<std::int64_t>(*at - now_unix, 0);
}

bool DatePacer::refused(PaceClock::time_point started, PaceClock::time_point now,
                        std::optional<std::int64_t> retry_after) {
  std::optional<PaceClock::duration> asked;
  if (retry_after) {
    const auto limit = pacing_.backoff_cap / pacing_.retry_after_unit;  // whole units within the cap
    // Compared before multiplying, so a huge delay cannot overflow. This also ends the pass for a
    // lookup that began before the pause.
    if (*retry_after > limit) return false;
    asked = *retry_after * pacing_.retry_after_unit;
  }
  // Only a delay named by the server counts here; refusals_ stays as it is.
  if (pause_began_ && started < *pause_began_) {
    if (asked) paused_until_ = std::max(paused_until_, now + *asked);
    return true;
  }
  if (++refusals_ >= pacing_.refusals_limit) return false;
  auto pause = asked ? *asked : backoff(refusals_, pacing_.backoff_first, pacing_.backoff_cap);
  // The later end wins, so a new refusal cannot shorten a running pause.
  paused_until_ = std::max(paused_until_, now + pause);
  pause_began_ = now;
  return true;
}

}  // namespace velmora_core::scanner
