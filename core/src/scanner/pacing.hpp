#pragma once
// The pace of the MEXC listing-date lookups. MEXC limits the requests of one address over
// a sliding window, answers 429 above it and bans an address that keeps going, so the
// lookups are spread out and a refusal pauses all of them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_core::scanner {

using PaceClock = std::chrono::steady_clock;

struct DatePacing {
  PaceClock::duration spacing = std::chrono::milliseconds(50);  // between two starts: 20 a second
  PaceClock::duration backoff_first = std::chrono::seconds(1);  // pause after a 429 without Retry-After
  PaceClock::duration backoff_cap = std::chrono::seconds(60);   // longest pause; a longer Retry-After ends the pass
  PaceClock::duration retry_after_unit = std::chrono::seconds(1);  // one second of Retry-After
  int refusals_limit = 8;  // the 8th fresh 429 in a row, with no date found between them, ends the pass
};

// When the next lookup may start: not before `now`, one spacing after the last start, and
// not before a pause ends.
PaceClock::time_point next_request_at(std::optional<PaceClock::time_point> last_start,
                                      PaceClock::time_point paused_until, PaceClock::duration spacing,
                                      PaceClock::time_point now);

// The pause after the n-th fresh 429 in a row (n >= 1) that named no Retry-After:
// `first`, doubling with each one, at most `cap`.
PaceClock::duration backoff(int refusals, PaceClock::duration first, PaceClock::duration cap);

// A Retry-After value as whole seconds from now: delta-seconds, or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT") less `now_unix`, 0 when it has passed. Nothing for
// any other text.
std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix);

// The pace of one date pass.
class DatePacer {
 public:
  explicit DatePacer(DatePacing pacing) : pacing_(pacing) {}

  [[nodiscard]] PaceClock::time_point next_start(PaceClock::time_point now) const {
    return next_request_at(last_start_, paused_until_, pacing_.spacing, now);
  }
  [[nodiscard]] PaceClock::time_point paused_until() const { return paused_until_; }
  void started(PaceClock::time_point now) { last_start_ = now; }
  // A date or null came back: the backoff starts again from its first step.
  void found() { refusals_ = 0; }
  // A 429 arrived at `now` for a lookup started at `started`, with its Retry-After in
  // seconds when it named one. A lookup already under way when the last pause began shares
  // that refusal: it may lengthen the pause but does not double it. False: MEXC keeps
  // refusing (or asks for a pause above the cap), and the pass starts no more lookups.
  bool refused(PaceClock::time_point started, PaceClock::time_point now, std::optional<std::int64_t> retry_after);

 private:
  DatePacing pacing_;
  std::optional<PaceClock::time_point> last_start_;
  PaceClock::time_point paused_until_{};
  std::optional<PaceClock::time_point> pause_began_;
  int refusals_ = 0;
};

}  // namespace velmora_core::scanner
