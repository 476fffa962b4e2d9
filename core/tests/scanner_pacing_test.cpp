#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "scanner/pacing.hpp"
#include "scanner/scan.hpp"
#include "support/async.hpp"
#include "support/fake_mexc_klines.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace asio = boost::asio;
namespace channel = velmora_core::channel;
namespace http = velmora_core::http;
using namespace std::chrono_literals;
using namespace velmora_core::scanner;
using velmora_test::FakeMexcKlines;
using velmora_test::HttpReply;
using velmora_test::KlinesLimits;
using velmora_test::mexc_market;
using velmora_test::mexc_markets;

namespace {

using TP = PaceClock::time_point;
const TP t0 = TP{} + 1000s;

TEST(ScannerPacing, NextRequestWaitsForSpacingAndPause) {
  struct Case {
    const char* what;
    std::optional<TP> last;
    TP paused_until;
    PaceClock::duration spacing;
    TP now;
    TP expected;
  };
  const std::vector<Case> cases = {
      {"first request, no pause", std::nullopt, TP{}, 50ms, t0, t0},
      {"first request during a pause", std::nullopt, t0 + 2s, 50ms, t0, t0 + 2s},
      {"too soon after the last", t0, TP{}, 50ms, t0 + 20ms, t0 + 50ms},
      {"exactly one spacing later", t0, TP{}, 50ms, t0 + 50ms, t0 + 50ms},
      {"long after the last: no catching up", t0, TP{}, 50ms, t0 + 5s, t0 + 5s},
      {"pause ends after the spacing", t0, t0 + 1s, 50ms, t0 + 10ms, t0 + 1s},
      {"pause ended before the spacing", t0, t0 + 10ms, 50ms, t0 + 20ms, t0 + 50ms},
      {"pause over, spacing over", t0, t0 + 1s, 50ms, t0 + 3s, t0 + 3s},
      {"no spacing", t0, TP{}, 0ms, t0, t0},
  };
  for (const auto& c : cases) EXPECT_EQ(next_request_at(c.last, c.paused_until, c.spacing, c.now), c.expected) << c.what;
}

TEST(ScannerPacing, BackoffDoublesUpToTheCap) {
  std::vector<PaceClock::duration> got;
  for (int n = 1; n <= 9; ++n) got.push_back(backoff(n, 1s, 60s));
  EXPECT_EQ(got, (std::vector<PaceClock::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(backoff(1000, 1s, 60s), 60s);  // no overflow however long it goes on
  EXPECT_EQ(backoff(3, 10ms, 25ms), 25ms);
}

TEST(ScannerPacing, RetryAfterInSecondsOrAsHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  constexpr std::int64_t kDate = 784'111'777;
  struct Case {
    const char* value;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"0", 0},
      {" 120 ", 120},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10},   // ten seconds from now
      {"Sun, 06 Nov 1994 08:49:17 GMT", 0},    // passed already
      {"Wed, 01 Jan 1997 00:00:00 GMT", 852'076'800 - (kDate - 10)},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"soon", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // obsolete forms count as absent
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value, kDate - 10), c.seconds) << c.value;
}

TEST(ScannerPacing, RefusalsPauseEveryLookupAndDoubleOnlyWhenFresh) {
  DatePacing p;
  p.spacing = 50ms;
  p.backoff_first = 1s;
  p.backoff_cap = 60s;
  p.retry_after_unit = 1s;
  p.refusals_limit = 4;
  DatePacer pacer(p);
  EXPECT_EQ(pacer.next_start(t0), t0);
  pacer.started(t0);
  EXPECT_EQ(pacer.next_start(t0 + 10ms), t0 + 50ms);

  struct Step {
    const char* what;
    TP started;
    TP now;
    std::optional<std::int64_t> retry_after;
    bool go_on;
    TP paused_until;
  };
  const std::vector<Step> steps = {
      {"first refusal: the first backoff step", t0, t0 + 10ms, std::nullopt, true, t0 + 10ms + 1s},
      {"started before that pause: the same refusal", t0 + 5ms, t0 + 12ms, std::nullopt, true, t0 + 10ms + 1s},
      {"the same refusal naming a longer Retry-After", t0 + 6ms, t0 + 13ms, 3, true, t0 + 13ms + 3s},
      {"started after the pause: doubled", t0 + 4s, t0 + 4s, std::nullopt, true, t0 + 6s},
      {"a fresh Retry-After is taken as it is", t0 + 7s, t0 + 7s, 1, true, t0 + 8s},
      {"the 4th fresh refusal in a row ends the pass", t0 + 9s, t0 + 9s, std::nullopt, false, t0 + 8s},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(pacer.refused(s.started, s.now, s.retry_after), s.go_on) << s.what;
    EXPECT_EQ(pacer.paused_until(), s.paused_until) << s.what;
  }
  pacer.started(t0 + 8s);
  EXPECT_EQ(pacer.next_start(t0 + 8s), t0 + 8s + 50ms);

  // A date found resets the doubling.
  DatePacer again(p);
  ASSERT_TRUE(again.refused(t0, t0, std::nullopt));
  ASSERT_TRUE(again.refused(t0 + 2s, t0 + 2s, std::nullopt));
  EXPECT_EQ(again.paused_until(), t0 + 4s);
  again.found();
  ASSERT_TRUE(again.refused(t0 + 5s, t0 + 5s, std::nullopt));
  EXPECT_EQ(again.paused_until(), t0 + 6s);

  // A Retry-After above the cap is a ban in all but name: no waiting it out in the pass.
  DatePacer banned(p);
  EXPECT_FALSE(banned.refused(t0, t0, 61));
  EXPECT_TRUE(banned.refused(t0, t0, 60));

  // The unit scales the server's seconds.
  p.retry_after_unit = 10ms;
  p.backoff_cap = 100ms;
  DatePacer scaled(p);
  EXPECT_TRUE(scaled.refused(t0, t0, 2));
  EXPECT_EQ(scaled.paused_until(), t0 + 20ms);
  EXPECT_FALSE(scaled.refused(t0 + 30ms, t0 + 30ms, 11));
}

// With the pass's own settings: the refusals of lookups already under way when a pause
// began share that pause; the 8th fresh refusal in a row ends the pass.
TEST(ScannerPacing, TheEighthFreshRefusalInARowEndsThePass) {
  const DatePacing p;
  ASSERT_EQ(p.refusals_limit, 8);
  // Seven fresh refusals, each followed by four shared ones; true while the pass goes on.
  auto seven = [](DatePacer& pacer, TP& now) {
    for (int fresh = 1; fresh <= 7; ++fresh) {
      EXPECT_TRUE(pacer.refused(now, now, std::nullopt)) << "fresh " << fresh;
      for (int shared = 0; shared < 4; ++shared) EXPECT_TRUE(pacer.refused(now - 1ms, now + 1ms, std::nullopt)) << fresh;
      now = pacer.paused_until();
    }
  };
  DatePacer pacer(p);
  TP now = t0;
  seven(pacer, now);
  EXPECT_EQ(now, t0 + 1s + 2s + 4s + 8s + 16s + 32s + 60s);  // the doubling pauses, up to the cap
  EXPECT_FALSE(pacer.refused(now, now, std::nullopt)) << "the 8th fresh refusal in a row ends the pass";

  // A date found between them starts the count again.
  DatePacer again(p);
  now = t0;
  seven(again, now);
  again.found();
  seven(again, now);
  EXPECT_FALSE(again.refused(now, now, std::nullopt)) << "the 8th fresh refusal since the date ends the pass";
}

// One date pass of a real scanner against the fake, with short pauses.
struct PacedPass {
  FakeMexcKlines mexc;
  velmora_test::TempFolder dir;
  std::filesystem::path folder = dir.path();  // where the store is kept
  DatePacing pacing;
  std::vector<std::string> progress;

  explicit PacedPass(KlinesLimits limits = {}) : mexc(std::move(limits)) {
    pacing.spacing = 1ms;
    pacing.backoff_first = 20ms;
    pacing.backoff_cap = 200ms;
    pacing.retry_after_unit = 20ms;
  }

  asio::awaitable<DateMap> pass(int markets) {
    auto client = http::Client::create(co_await asio::this_coro::executor, client_options()).value();
    auto [tx, rx] = channel::make_watch(ScanSnapshot{});
    Options o;
    o.bases = RestBases::all(mexc.base());
    o.config_dir = folder;
    o.timing.dates = pacing;
    o.on_publish = [this](const ScanSnapshot& s) { progress.push_back(s.progress.value_or("(none)")); };
    Scanner scanner(client, o, std::move(tx));
    scanner.sources = mexc_markets(markets);
    co_await scanner.date_mexc();
    co_return scanner.dates;
  }

  DateMap run(int markets) { return velmora_test::run_async(pass(markets)); }

  // The pass on a one-thread runtime, as the scanner's worker runs it, stopped when what
  // MEXC has seen meets `stop_when`, as closing the window stops it: the pass's frame goes
  // with the runtime, never resumed.
  void run_cut(int markets, std::function<bool(const std::vector<FakeMexcKlines::Seen>&)> stop_when) {
    asio::io_context io(1);
    bool stopped = false;  // read and written under the fake's lock
    mexc.on_request([&](const std::vector<FakeMexcKlines::Seen>& seen) {
      if (!stopped && stop_when(seen)) {
        stopped = true;
        io.stop();
      }
    });
    // A pass that ends before the cut stops the runtime too (and fails the test).
    asio::co_spawn(io, pass(markets), [&io](std::exception_ptr, DateMap) { io.stop(); });
    std::thread worker([&] { io.run(); });
    worker.join();
    mexc.on_request({});  // before the runtime and the flag go
  }

  // The requests that reached the fake within `pause` after a 429.
  std::vector<std::size_t> arrivals_during_pauses(PaceClock::duration pause) const {
    auto seen = mexc.seen();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].status != 429) continue;
      std::size_t n = 0;
      for (std::size_t j = i + 1; j < seen.size() && seen[j].at < seen[i].at + pause; ++j) ++n;
      out.push_back(n);
    }
    return out;
  }
};

std::vector<std::string> progress_texts(int total) {
  std::vector<std::string> out;
  for (int done = 25; done <= total; done += 25) out.push_back(fmt::format("Finding MEXC listing dates: {}/{}", done, total));
  return out;
}

void expect_every_date(const DateMap& dates, int markets) {
  ASSERT_EQ(dates.size(), static_cast<std::size_t>(markets));
  for (int i = 0; i < markets; ++i) {
    EXPECT_EQ(dates.at(mexc_market(i)), std::optional<std::int64_t>(FakeMexcKlines::listed_at(mexc_market(i)))) << mexc_market(i);
  }
}

// MEXC counts the requests of the last window and refuses those beyond its limit; this
// one allows 80 in any 200 ms, twice what the pass's pace of one per 5 ms sends.
TEST(ScannerDatePass, KeepsUnderASlidingWindowLimit) {
  KlinesLimits limits;
  limits.window_max = 80;
  limits.window = 200ms;
  PacedPass pass(limits);
  pass.pacing.spacing = 5ms;
  constexpr int kMarkets = 250;
  auto dates = pass.run(kMarkets);
  EXPECT_EQ(pass.mexc.refusals(), 0u);
  EXPECT_EQ(pass.mexc.seen().size(), static_cast<std::size_t>(kMarkets));
  expect_every_date(dates, kMarkets);
  EXPECT_EQ(pass.progress, progress_texts(kMarkets));
  EXPECT_EQ(load_dates(dates_path(pass.dir.path())), dates);
}

// 429 with Retry-After to every 100th request, a server error and a bad body among the
// markets: the refused lookups go again after the pause, the failures wait for the next scan.
TEST(ScannerDatePass, RetryAfterPausesThePassAndTheRefusedGoAgain) {
  KlinesLimits limits;
  limits.refuse_every = 100;
  limits.retry_after = "1";
  PacedPass pass(limits);
  pass.pacing.retry_after_unit = 50ms;
  constexpr int kMarkets = 320;
  pass.mexc.answer(mexc_market(7), HttpReply(500, "down"));
  pass.mexc.answer(mexc_market(8), HttpReply::json(R"([["1700000000000.5"]])"));
  pass.mexc.answer(mexc_market(9), HttpReply(400, R"({"code":-1121,"msg":"Invalid symbol."})"));
  auto dates = pass.run(kMarkets);

  const auto seen = pass.mexc.seen();
  const std::size_t refused = pass.mexc.refusals();
  EXPECT_EQ(refused, seen.size() / 100);
  EXPECT_GE(refused, 3u);
  EXPECT_EQ(seen.size(), kMarkets + refused);  // each refused lookup once more, nothing else
  for (int i : {7, 8, 9}) EXPECT_EQ(pass.mexc.requests_for(mexc_market(i)), 1u) << i;
  for (const auto& s : seen) {
    if (s.status == 429) {
      EXPECT_EQ(pass.mexc.requests_for(s.symbol), 2u) << s.symbol;
    }
  }
  // Only lookups already under way when the 429 came reach MEXC during the pause: the
  // others in flight, and at most one more that the pass started while the refusal was on
  // its way back (the pause begins when the pass reads the 429, after MEXC sent it).
  for (auto n : pass.arrivals_during_pauses(50ms)) EXPECT_LE(n, kDateLookupsInFlight);

  EXPECT_EQ(dates.size(), kMarkets - 3u);
  for (int i = 0; i < kMarkets; ++i) {
    if (i >= 7 && i <= 9) {
      EXPECT_FALSE(dates.contains(mexc_market(i))) << i;
    } else {
      EXPECT_EQ(dates.at(mexc_market(i)), std::optional<std::int64_t>(FakeMexcKlines::listed_at(mexc_market(i)))) << i;
    }
  }
  EXPECT_EQ(pass.progress, progress_texts(kMarkets));  // each market counted once
  EXPECT_EQ(load_dates(dates_path(pass.dir.path())), dates);
}

// One market, refused three times without Retry-After: each pause is twice the last.
TEST(ScannerDatePass, WithoutRetryAfterTheBackoffDoubles) {
  PacedPass pass;
  pass.pacing.backoff_first = 30ms;
  pass.mexc.refuse(mexc_market(0), 3);
  auto dates = pass.run(1);
  expect_every_date(dates, 1);
  const auto seen = pass.mexc.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, pass.pacing.backoff_first * (1 << (i - 1))) << i;
  }
}

// What ends a pass early: MEXC asks for a pause above the cap, bans the address (418), or
// refuses everything. The rest waits for the next full scan; what was found is saved.
TEST(ScannerDatePass, PersistentRefusalsEndThePassEarly) {
  struct Case {
    const char* what;
    std::optional<std::string> retry_after;
    int status;
  };
  const std::vector<Case> cases = {
      {"Retry-After above the cap", "3600", 429},
      {"banned", std::nullopt, 418},
  };
  constexpr int kMarkets = 200;
  constexpr int kRefused = 5;
  for (const auto& c : cases) {
    PacedPass pass;
    pass.mexc.refuse(mexc_market(kRefused), 1, c.retry_after, c.status);
    auto dates = pass.run(kMarkets);
    const auto seen = pass.mexc.seen();
    EXPECT_EQ(pass.mexc.requests_for(mexc_market(kRefused)), 1u) << c.what;
    EXPECT_FALSE(dates.contains(mexc_market(kRefused))) << c.what;
    for (int i = 0; i < kRefused; ++i) EXPECT_TRUE(dates.contains(mexc_market(i))) << c.what << " " << i;
    // After the refusal only lookups already under way reach MEXC.
    std::size_t at = 0;
    while (at < seen.size() && seen[at].symbol != mexc_market(kRefused)) ++at;
    EXPECT_LE(seen.size() - at - 1, kDateLookupsInFlight - 1) << c.what;
    EXPECT_EQ(dates.size(), seen.size() - 1) << c.what;
    EXPECT_EQ(load_dates(dates_path(pass.dir.path())), dates) << c.what;
  }

  // 429 to every request: the doubling pauses run out and the pass gives up.
  KlinesLimits all;
  all.refuse_every = 1;
  PacedPass pass(all);
  pass.pacing.refusals_limit = 3;
  auto dates = pass.run(kMarkets);
  EXPECT_TRUE(dates.empty());
  EXPECT_LT(pass.mexc.seen().size(), static_cast<std::size_t>(kMarkets));
  EXPECT_EQ(velmora_test::read_text(dates_path(pass.dir.path())), "{}");
}

// One market that MEXC refuses without end, and one it answers after seven refusals: each
// refusal is fresh (nothing else is under way), and the 8th fresh refusal in a row ends the pass.
TEST(ScannerDatePass, TheEighthFreshRefusalInARowEndsThePass) {
  struct Case {
    const char* what;
    std::size_t refusals;
    std::size_t requests;
    bool dated;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"refused without end: the 8th fresh refusal in a row ends the pass", 100, 8, false,
       {"WARN velmora_core::scanner: scanner: MEXC refuses listing-date lookups; 1 left for the next scan"}},
      {"refused seven times: the 8th request is answered", 7, 8, true, {}},
  };
  for (const auto& c : cases) {
    PacedPass pass;
    ASSERT_EQ(pass.pacing.refusals_limit, 8);
    pass.pacing.backoff_first = 1ms;
    pass.pacing.backoff_cap = 5ms;
    pass.mexc.refuse(mexc_market(0), c.refusals);
    velmora_test::LogCapture logs;
    auto dates = pass.run(1);
    EXPECT_EQ(pass.mexc.requests_for(mexc_market(0)), c.requests) << c.what;
    EXPECT_EQ(dates.contains(mexc_market(0)), c.dated) << c.what;
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines())
      if (l.starts_with("WARN")) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

// The window closes mid-pass: the runtime stops with lookups under way. The store on disk
// holds what was answered up to its last write (every kDateSaveEvery new dates, and when a
// pause begins), and nothing for a market not answered; the next start looks up only the
// markets still missing.
TEST(ScannerDatePass, APassCutShortKeepsWhatItFoundAndTheNextAsksOnlyForTheRest) {
  using Seen = std::vector<FakeMexcKlines::Seen>;
  struct Case {
    const char* what;
    KlinesLimits limits;
    std::function<bool(const Seen&)> stop_when;
    std::size_t kept_at_least;
  };
  KlinesLimits one_pause;
  one_pause.refuse_every = 130;  // the 130th request
  one_pause.retry_after = "1";   // 100 ms below
  const std::vector<Case> cases = {
      {"cut before the first write", {}, [](const Seen& s) { return s.size() == 60; }, 0},
      {"cut after the second write", {}, [](const Seen& s) { return s.size() == 260; }, 200},
      // The refused market asked again: the pause is over, and the answers before it,
      // all of requests 1 to 125 at least, were written when it began.
      {"cut right after a pause", one_pause,
       [](const Seen& s) { return s.size() > 130 && s.back().symbol == s[129].symbol; }, 125},
  };
  constexpr int kMarkets = 350;
  for (const auto& c : cases) {
    PacedPass first(c.limits);
    first.pacing.retry_after_unit = 100ms;
    first.run_cut(kMarkets, c.stop_when);
    const auto seen = first.mexc.seen();
    ASSERT_LT(seen.size(), static_cast<std::size_t>(kMarkets)) << c.what;  // cut short indeed
    const auto file = dates_path(first.folder);
    const DateMap kept = load_dates(file);
    EXPECT_EQ(std::filesystem::exists(file), !kept.empty()) << c.what;

    // Only answers, each as MEXC gave it: no market that was not answered.
    std::size_t answered = 0;
    for (const auto& s : seen) answered += s.status == 200;
    for (const auto& [symbol, date] : kept) {
      EXPECT_EQ(date, std::optional<std::int64_t>(FakeMexcKlines::listed_at(symbol))) << c.what << " " << symbol;
      EXPECT_GE(first.mexc.requests_for(symbol), 1u) << c.what << " " << symbol;
    }
    // Less at most the answers since the last write, and those still on their way.
    EXPECT_GE(kept.size(), c.kept_at_least) << c.what;
    EXPECT_GT(kept.size() + kDateSaveEvery + kDateLookupsInFlight, answered) << c.what;

    // The next start, with that store: a lookup for every market still missing, and only those.
    PacedPass next;
    next.folder = first.folder;
    auto dates = next.run(kMarkets);
    expect_every_date(dates, kMarkets);
    EXPECT_EQ(next.mexc.seen().size(), kMarkets - kept.size()) << c.what;
    for (int i = 0; i < kMarkets; ++i) {
      EXPECT_EQ(next.mexc.requests_for(mexc_market(i)), kept.contains(mexc_market(i)) ? 0u : 1u) << c.what << " " << i;
    }
    EXPECT_EQ(load_dates(file), dates) << c.what;
  }
}

// A store that cannot be written: the pass still finds every date, and says so once,
// however many of its writes fail.
TEST(ScannerDatePass, AStoreThatCannotBeWrittenIsOneWarningPerPass) {
  PacedPass pass;
  velmora_test::write_text(pass.dir.path() / "blocker", "x");
  pass.folder = pass.dir.path() / "blocker";  // a file where the folder should be
  constexpr int kMarkets = 250;               // writes at 100, 200 and the end
  velmora_test::LogCapture logs;
  auto dates = pass.run(kMarkets);
  expect_every_date(dates, kMarkets);
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines())
    if (l.starts_with("WARN")) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARN velmora_core::scanner: scanner: could not save MEXC listing dates: "))
      << warnings[0];
}

}  // namespace
