/*
 * Checks the gate that turns an optional key and an optional rate into a base address, a key
 * header and a request limit, and the budget behind that limit. The budget is a queue of grant
 * times, pruned from the front once entries are a minute old. Tests of the free functions pass the
 * time in, so limits are exact to the nanosecond without sleeping. Tests on a gate object use the
 * real clock, and the counts they expect hold only while the grants are younger than a minute.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "velmora_core/jupiter.hpp"
#include "platform/numbers.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
namespace jup = velmora_core::jupiter;
using velmora_core::JupiterApi;
using velmora_core::http::Method;

namespace {

constexpr const char* kKeyed = "http://127.0.0.1:7001";
constexpr const char* kKeyless = "http://127.0.0.1:7002";

std::shared_ptr<JupiterApi> make(std::optional<std::string> key, std::optional<std::uint32_t> rpm) {
  return JupiterApi::create(std::move(key), rpm, kKeyed, kKeyless);
}

// A budget holding `count` entries of the given age at `now`.
jup::Budget aged(std::size_t count, std::chrono::nanoseconds age, jup::Instant now) {
  return jup::Budget(count, now - age);
}

}  // namespace

TEST(JupiterGate, KeyBaseAndBudgetFromSettings) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::uint32_t> rpm;
    std::optional<std::string> want_key;
    std::uint32_t want_rpm;
    const char* describe;
  };
  // Trimming comes before the check for line breaks: a CR LF at the end is cut off and the key
  // survives, while a break between other characters drops the key, the keyed base and the default
  // of 60. A rate of 0 is raised to 1. The NUL row passes its length, since a plain C string would
  // end after the k.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {"    ", std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {"", std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {"\t\u00A0\u3000\u1680\u2028\n", std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {"k-123", std::nullopt, "k-123", 60, "API key \u00B7 60 req/min"},
      {" \u2003k-123\u202F\u0085\u205F\u2029\r\n", std::nullopt, "k-123", 60, "API key \u00B7 60 req/min"},
      {"\u200Bk\u00A0v\u200B", std::nullopt, "\u200Bk\u00A0v\u200B", 60, "API key \u00B7 60 req/min"},  // zero width: no space
      {"k 1", 0, "k 1", 1, "API key \u00B7 1 req/min"},
      {std::nullopt, 0, std::nullopt, 1, "keyless \u00B7 1 req/min"},
      {std::nullopt, 100, std::nullopt, 100, "keyless \u00B7 100 req/min"},
      {"  ", 100, std::nullopt, 100, "keyless \u00B7 100 req/min"},
      {"k", 12, "k", 12, "API key \u00B7 12 req/min"},
      // Only what ends a header line early (CR, LF, NUL) makes a key unusable; a tab is legal.
      {"k\t1", std::nullopt, "k\t1", 60, "API key \u00B7 60 req/min"},
      {"k\x01\x7F" "1", std::nullopt, "k\x01\x7F" "1", 60, "API key \u00B7 60 req/min"},
      {"k\r1", std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {"k\n1", std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
      {std::string("k\0" "1", 3), std::nullopt, std::nullopt, 30, "keyless \u00B7 30 req/min"},
  };
  for (const auto& c : cases) {
    auto api = make(c.key, c.rpm);
    std::string label = c.key.value_or("<none>");
    EXPECT_EQ(api->api_key(), c.want_key) << label;
    EXPECT_EQ(api->base(), c.want_key ? kKeyed : kKeyless) << label;
    EXPECT_EQ(api->rpm(), c.want_rpm) << label;
    EXPECT_EQ(api->describe(), c.describe) << label;
    EXPECT_TRUE(api->budget().empty());
  }
}

TEST(JupiterGate, DescribeUsesTheMiddleDot) {
  EXPECT_EQ(make(std::nullopt, std::nullopt)->describe(), "keyless \xC2\xB7 30 req/min");
  EXPECT_EQ(make("k", 250)->describe(), "API key \xC2\xB7 250 req/min");
}

TEST(JupiterGate, TrimmingLeavesInvalidUtf8Alone) {
  // C2 lacks its second byte and E3 80 its third, so neither is whitespace and only the plain
  // space goes. The literal is split because a, b and c are hex digits and would join the escape.
  EXPECT_EQ(jup::trim_key(" \xC2" "abc\xE3\x80"), "\xC2" "abc\xE3\x80");
  EXPECT_EQ(jup::trim_key("\xC2\xA0\xFF\xC2\xA0"), "\xFF");
  EXPECT_EQ(jup::trim_key("\xE3\x80\x80"), "");
}

TEST(JupiterGate, KeyedRequestsCarryTheSensitiveKeyHeader) {
  auto api = make("  secret-key ", std::nullopt);
  auto get = api->get("/tokens/v2/search").param("query", "SOL");
  EXPECT_EQ(get.method, Method::Get);
  EXPECT_EQ(get.url, "http://127.0.0.1:7001/tokens/v2/search");
  ASSERT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.headers[0].name, "x-api-key");
  EXPECT_EQ(get.headers[0].value, "secret-key");
  EXPECT_TRUE(get.headers[0].sensitive);

  auto post = api->post("/swap/v1/swap");
  EXPECT_EQ(post.method, Method::Post);
  EXPECT_EQ(post.url, "http://127.0.0.1:7001/swap/v1/swap");
  ASSERT_EQ(post.headers.size(), 1u);
  // The extra parentheses are needed: the macro would split the braced initializer at its commas.
  EXPECT_EQ(post.headers[0], (velmora_core::http::Header{"x-api-key", "secret-key", true}));
}

TEST(JupiterGate, KeylessRequestsHaveNoKeyHeader) {
  auto api = make("   ", std::nullopt);
  auto get = api->get("/swap/v1/quote");
  EXPECT_EQ(get.url, "http://127.0.0.1:7002/swap/v1/quote");
  EXPECT_TRUE(get.headers.empty());
  EXPECT_TRUE(api->post("/swap/v1/swap").headers.empty());
}

TEST(JupiterGate, BaseWithTrailingSlashJoinsCleanly) {
  auto api = JupiterApi::create("k", std::nullopt, "http://127.0.0.1:7001/", kKeyless);
  EXPECT_EQ(api->get("/swap/v1/quote").url, "http://127.0.0.1:7001/swap/v1/quote");
}

TEST(JupiterGate, DefaultBasesComeFromTheEndpointTable) {
  auto keyed = JupiterApi::create("k", std::nullopt);
  auto keyless = JupiterApi::create(std::nullopt, std::nullopt);
  // Both kinds of access default to the same address, so only the key header tells them apart.
  EXPECT_EQ(keyed->base(), "https://api.jup.ag");
  EXPECT_EQ(keyless->base(), "https://api.jup.ag");
  EXPECT_EQ(keyed->get("/swap/v1/quote").headers.size(), 1u);
  EXPECT_TRUE(keyless->get("/swap/v1/quote").headers.empty());
}

TEST(JupiterGate, KeyWithLineBreakInsideIsNotSent) {
  // The capture has to exist before the gate is made, because the warning is logged while the key
  // is taken in.
  velmora_test::LogCapture cap;
  // Sent as it is, the CR LF would end the x-api-key line and turn the rest into another header.
  // The whole key is dropped, not cut at the break.
  auto api = make("abc\r\nX-Injected: 1", std::nullopt);
  EXPECT_FALSE(api->api_key());
  EXPECT_EQ(api->base(), kKeyless);
  EXPECT_EQ(api->rpm(), 30u);
  EXPECT_TRUE(api->get("/swap/v1/quote").headers.empty());
  EXPECT_TRUE(cap.contains("WARN velmora_core::jupiter: Jupiter API key contains control characters, using keyless access"));
  EXPECT_FALSE(cap.contains("abc"));

  // A tab inside a header value is legal: the key is sent as it is.
  auto tabbed = make("abc\tdef", std::nullopt)->get("/swap/v1/quote");
  ASSERT_EQ(tabbed.headers.size(), 1u);
  EXPECT_EQ(tabbed.headers[0].value, "abc\tdef");
}

TEST(JupiterBudget, WindowDropsEntriesAMinuteOldOrOlder) {
  const auto now = jup::Clock::now();
  struct Case {
    std::vector<std::chrono::nanoseconds> ages;  // front first
    std::size_t left;
  };
  // With ages 120 s, 30 s and 90 s, pruning removes the first, stops at 30 s and leaves the 90 s
  // entry behind it, hence 2. An entry out of order can thus outlive its minute.
  const Case cases[] = {
      {{}, 0},
      {{60s}, 0},                          // exactly a minute: expired
      {{60s - 1ns}, 1},                    // just younger: still counts
      {{61s, 60s, 59s, 1s}, 2},
      {{120s, 30s, 90s}, 2},               // stops at the first younger entry
      {{59s, 61s}, 2},
  };
  for (const auto& c : cases) {
    jup::Budget b;
    for (auto age : c.ages) b.push_back(now - age);
    jup::prune(b, now);
    EXPECT_EQ(b.size(), c.left);
    if (!c.ages.empty() && c.left > 0) {
      EXPECT_EQ(b.back(), now - c.ages.back());
    }
  }
}

// A grant of n needs used + n + reserve to fit in the limit. With 19 used, 19 + 2 + 10 = 31
// exceeds 30 and nothing is recorded; with 18 the sum is exactly 30 and passes.
TEST(JupiterBudget, NonWaitingGrantKeepsTheReserve) {
  const auto now = jup::Clock::now();
  auto b19 = aged(19, 5s, now);
  EXPECT_FALSE(jup::try_take_at(b19, 2, 10, 30, now));
  EXPECT_EQ(b19.size(), 19u);

  auto b18 = aged(18, 5s, now);
  EXPECT_TRUE(jup::try_take_at(b18, 2, 10, 30, now));
  ASSERT_EQ(b18.size(), 20u);
  EXPECT_EQ(b18[18], now);
  EXPECT_EQ(b18[19], now);

  // Expired entries free their place before the check.
  auto old = aged(19, 60s, now);
  EXPECT_TRUE(jup::try_take_at(old, 2, 10, 30, now));
  EXPECT_EQ(old.size(), 2u);

  // Huge reserves do not wrap around.
  jup::Budget empty;
  // In 32 bits, 0 + 1 + UINT32_MAX would wrap to 0 and pass the check against 30.
  EXPECT_FALSE(jup::try_take_at(empty, 1, UINT32_MAX, 30, now));
  EXPECT_TRUE(empty.empty());
}

TEST(JupiterBudget, NonWaitingGrantOnTheGate) {
  auto api = make(std::nullopt, std::nullopt);  // 30 per minute
  // After 18 single grants, 18 + 2 + 10 = 30 still passes, but 20 + 2 + 10 = 32 does not. Callers
  // that name no reserve can then use up the last ten places.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(api->try_take(1, 0));
  EXPECT_TRUE(api->try_take(2, 10));
  EXPECT_EQ(api->budget().size(), 20u);
  EXPECT_FALSE(api->try_take(2, 10));
  EXPECT_EQ(api->budget().size(), 20u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(api->try_take(1, 0));
  EXPECT_FALSE(api->try_take(1, 0));
  EXPECT_EQ(api->budget().size(), 30u);
}

TEST(JupiterBudget, WaitingGrantSleepsAtLeastTenMilliseconds) {
  const auto now = jup::Clock::now();
  jup::Budget b = aged(1, 59995ms, now);
  auto first = jup::take_attempt(b, 1, 1, now);
  EXPECT_FALSE(first.granted);
  EXPECT_EQ(first.sleep, 10ms);  // 5 ms left, floored to 10 ms
  EXPECT_EQ(b.size(), 1u);

  // After the floored sleep the entry is 60.005 s old, so the second attempt prunes it.
  const auto later = now + first.sleep;
  auto second = jup::take_attempt(b, 1, 1, later);
  EXPECT_TRUE(second.granted);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.front(), later);
}

TEST(JupiterBudget, WaitingGrantSleepsUntilTheOldestEntryExpires) {
  const auto now = jup::Clock::now();
  jup::Budget b;
  b.push_back(now - 20s);
  b.push_back(now - 10s);
  // The older entry has 60 - 20 = 40 s to go, and its leaving makes room for one request, so the
  // younger one does not matter.
  auto a = jup::take_attempt(b, 1, 2, now);
  EXPECT_FALSE(a.granted);
  EXPECT_EQ(a.sleep, 40s);
  // Room left: granted at once with n entries of now.
  auto c = jup::take_attempt(b, 1, 3, now);
  EXPECT_TRUE(c.granted);
  EXPECT_EQ(b.size(), 3u);
  // An entry out of order by a little (concurrent callers) gives no negative sleep.
  jup::Budget skew{now + 1ms};
  auto s = jup::take_attempt(skew, 1, 1, now + 60s + 2ms);
  EXPECT_TRUE(s.granted);
}

// Three requests can never fit a limit of 2, so a plain check would wait for ever. They are
// granted once the window is empty, here when the one entry reaches 60 s, and the budget then
// holds more than its limit.
TEST(JupiterBudget, OversizedBurstIsGrantedOnceTheWindowIsEmpty) {
  const auto now = jup::Clock::now();
  jup::Budget b = aged(1, 30s, now);
  auto a = jup::take_attempt(b, 3, 2, now);
  EXPECT_FALSE(a.granted);
  EXPECT_EQ(a.sleep, 30s);
  auto g = jup::take_attempt(b, 3, 2, now + 30s);
  EXPECT_TRUE(g.granted);
  EXPECT_EQ(b.size(), 3u);
  jup::Budget none;
  EXPECT_TRUE(jup::take_attempt(none, 0, 1, now).granted);
  EXPECT_TRUE(none.empty());
}

TEST(JupiterBudget, PollIntervalFollowsTheBudget) {
  using std::chrono::nanoseconds;
  struct Case {
    std::uint32_t rpm;
    nanoseconds every;
    const char* text;
  };
  // The values fit 120 s divided by the rate less 10, held between 1 s and 60 s: 30 gives 120 / 20
  // = 6 s, 13 gives 120 / 3 = 40 s, and 11 would give 120 s and is capped. Rates of 10 or less get
  // the cap. An empty text skips the check of the printed form.
  const Case cases[] = {
      {1, 60s, "60s"},    {10, 60s, "60s"},  {11, 60s, "60s"},    {12, 60s, "60s"},
      {13, 40s, "40s"},   {30, 6s, "6s"},    {60, 2400ms, "2.4s"}, {100, nanoseconds(1'333'333'333), ""},
      {129, nanoseconds(1'008'403'361), ""}, {130, 1s, "1s"},   {131, 1s, "1s"},     {UINT32_MAX, 1s, "1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jup::poll_interval(c.rpm), c.every) << c.rpm;
    if (*c.text) {
      EXPECT_EQ(velmora_core::fmt_duration(jup::poll_interval(c.rpm)), c.text) << c.rpm;
    }
  }
  EXPECT_EQ(make("k", std::nullopt)->feed_poll_every(), 2400ms);
  EXPECT_EQ(make(std::nullopt, std::nullopt)->feed_poll_every(), 6s);
  EXPECT_EQ(make(std::nullopt, 0)->feed_poll_every(), 60s);
}

TEST(JupiterBudget, TakeWaitsForAnExpiringEntry) {
  auto api = make(std::nullopt, 1);
  // One request granted just under a minute ago: the next fits only once it expires.
  const auto seeded = jup::Clock::now() - 59800ms;
  // The grant is back-dated by 59.8 s, which leaves about 200 ms of real waiting for take.
  ASSERT_TRUE(api->try_take(1, 0, seeded));
  EXPECT_FALSE(api->try_take(1, 0));
  velmora_test::run_async(api->take(1));
  auto entries = api->budget();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0], seeded + jup::kWindow);  // granted only after the old entry left
}

TEST(JupiterBudget, ConcurrentTakersShareOneBudget) {
  auto api = make("k", 5);
  boost::asio::io_context io;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await api->take(1);
          done.fetch_add(1);
        },
        boost::asio::detached);
  }
  // Two threads run the same loop, so tasks can take in parallel. Both calls return once no work
  // is left, so the variables captured by reference outlive the tasks.
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(api->budget().size(), 5u);
  EXPECT_FALSE(api->try_take(1, 0));
}

TEST(JupiterBudget, ConcurrentNonWaitingGrantsNeverOverspend) {
  auto api = make("k", 50);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // Eight threads make 320 attempts for 50 places. The counts match only if checking the budget
  // and adding the entry are one indivisible step; otherwise two threads could both see 49 entries
  // and both be granted.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (api->try_take(1, 0)) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_EQ(api->budget().size(), 50u);
}
