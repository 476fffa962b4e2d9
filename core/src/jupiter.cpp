/*
 * Rations requests with a deque that holds one time stamp per granted request. Each attempt first
 * prunes the stamps that have left the window, then either appends new ones or reports that there
 * is no room. The coroutine take repeats such attempts with sleeps in between, while try_take asks
 * once; both reach the deque only under mu_. The key is trimmed and checked once in create, which
 * also settles base and budget, so building a request later reads constant members only.
 */
#include "jupiter.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/endpoints.hpp"
#include "platform/log.hpp"

namespace velmora_core::jupiter {
namespace {

constexpr std::string_view kTarget = "velmora_core::jupiter";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at s[i], or none.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t len) {
  // A sequence cut off by the end of the text is refused here, before b could read past it.
  if (i + len > s.size()) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c;
  switch (len) {
    case 1:
      if (b(0) >= 0x80) return std::nullopt;
      return b(0);
    case 2:
      if ((b(0) & 0xE0) != 0xC0) return std::nullopt;
      c = b(0) & 0x1F;
      break;
    case 3:
      if ((b(0) & 0xF0) != 0xE0) return std::nullopt;
      c = b(0) & 0x0F;
      break;
    default:
      if ((b(0) & 0xF8) != 0xF0) return std::nullopt;
      c = b(0) & 0x07;
      break;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(k) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
  // forms such as C0 A0, which would otherwise decode to a space (0x20 < 0x80).
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  // Continuation bytes and invalid lead bytes land here too; decode then misses the 11110 pattern
  // and gives none.
  return 4;
}

// What would end a header line early: CR, LF and NUL. Any other byte, a tab included, is
// carried in the header value as it is.
bool breaks_header(std::string_view key) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  return key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string strip_trailing_slashes(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

std::string trim_key(std::string_view key) {
  std::size_t begin = 0;
  while (begin < key.size()) {
    std::size_t len = lead_length(static_cast<unsigned char>(key[begin]));
    auto c = decode(key, begin, len);
    // A malformed sequence ends the trimming just as a visible character does, so its bytes stay
    // in the key.
    if (!c || !is_unicode_space(*c)) break;
    begin += len;
  }
  std::size_t end = key.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
    // The sequence must fill start to end exactly. A trailing E3 80 80 (U+3000) puts start three
    // bytes before end and is removed whole.
    auto c = decode(key.substr(0, end), start, end - start);
    if (!c || !is_unicode_space(*c)) break;
    end = start;
  }
  return std::string(key.substr(begin, end - begin));
}

void prune(Budget& budget, Instant now) {
  while (!budget.empty() && now - budget.front() >= kWindow) budget.pop_front();
}

Attempt take_attempt(Budget& budget, std::uint32_t n, std::uint32_t rpm, Instant now) {
  prune(budget, now);
  // Zero requests pass even while an oversized burst has left more than rpm entries behind.
  if (n == 0) return {true, {}};
  // With rpm 60 and 58 entries, n = 2 fits and n = 3 waits, while n = 61 waits for an empty deque.
  bool fits = n > rpm ? budget.empty() : budget.size() + n <= rpm;
  if (fits) {
    budget.insert(budget.end(), n, now);
    return {true, {}};
  }
  // The deque is not empty here, since an empty one fits any n. The wait runs until its front
  // entry expires, which may not free enough room, so the caller has to ask again.
  std::chrono::nanoseconds wait = budget.front() + kWindow - now;
  return {false, std::max<std::chrono::nanoseconds>(wait, kMinRetry)};
}

bool try_take_at(Budget& budget, std::uint32_t n, std::uint32_t reserve, std::uint32_t rpm, Instant now) {
  prune(budget, now);
  // The sum is taken in size_t, so large arguments cannot wrap. With rpm 60, reserve 10 and 45
  // entries, n = 5 is granted and n = 6 refused; n + reserve above rpm is refused even when the
  // deque is empty.
  if (budget.size() + std::size_t{n} + std::size_t{reserve} > rpm) return false;
  budget.insert(budget.end(), n, now);
  return true;
}

std::chrono::nanoseconds poll_interval(std::uint32_t rpm) {
  // The guard keeps the unsigned subtraction from wrapping. rpm 60 gives b = 50 and 60 / 25 = 2.4
  // s, rpm 30 gives 6 s, and 12 or less gives 60 s; from 130 on the floor of 1 s holds.
  std::uint32_t b = rpm > 10 ? rpm - 10 : 0;
  b = std::max<std::uint32_t>(b, 2);
  double secs = 60.0 / (static_cast<double>(b) * 0.5);
  auto every = std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  return std::max<std::chrono::nanoseconds>(every, std::chrono::seconds(1));
}

std::shared_ptr<JupiterApi> JupiterApi::create(std::optional<std::string> api_key, std::optional<std::uint32_t> rpm) {
  const auto& table = endpoints::endpoints();
  return create(std::move(api_key), rpm, table.jupiter_keyed, table.jupiter_keyless);
}

std::shared_ptr<JupiterApi> JupiterApi::create(std::optional<std::string> api_key, std::optional<std::uint32_t> rpm,
                                               std::string keyed_base, std::string keyless_base) {
  std::optional<std::string> key;
  if (api_key) {
    auto trimmed = trim_key(*api_key);
    // A line break inside a header value would end the header early: such a key can
    // only break every request, or smuggle a header in.
    if (breaks_header(trimmed)) {
      // Logs the fact without the key; key stays empty, so the gate runs keyless.
      log::get(kTarget).warn("Jupiter API key contains control characters, using keyless access");
    } else if (!trimmed.empty()) {
      key = std::move(trimmed);
    }
  }
  // The default follows the key that survived the checks: a refused key gets 30, in step with the
  // keyless base chosen below.
  std::uint32_t budget = rpm ? std::max<std::uint32_t>(*rpm, 1) : (key ? 60 : 30);
  // Paths start with a slash, so one left at the end of the base would be doubled.
  std::string base = strip_trailing_slashes(key ? std::move(keyed_base) : std::move(keyless_base));
  return std::make_shared<JupiterApi>(Private{}, std::move(key), budget, std::move(base));
}

// Public because make_shared calls it; the Private argument steers callers to create, so that a
// shared_ptr owns the object, as shared_from_this in take requires.
JupiterApi::JupiterApi(Private, std::optional<std::string> api_key, std::uint32_t rpm, std::string base)
    : api_key_(std::move(api_key)), rpm_(rpm), base_(std::move(base)) {}

http::Request JupiterApi::with_key(http::Request r) const {
  if (api_key_) r.header("x-api-key", *api_key_, /*is_sensitive=*/true);
  return r;
}

http::Request JupiterApi::get(std::string_view path) const {
  return with_key(http::Request::get(base_ + std::string(path)));
}

http::Request JupiterApi::post(std::string_view path) const {
  return with_key(http::Request::post(base_ + std::string(path)));
}

boost::asio::awaitable<void> JupiterApi::take(std::uint32_t n) {
  auto self = shared_from_this();  // the gate outlives every sleep of this grant
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Every wake-up competes afresh: another caller may have taken the freed room, and waiters are
  // not served in order.
  for (;;) {
    Instant now = Clock::now();
    Attempt attempt;
    {
      // The scope closes before the co_await, because the coroutine may resume on another thread
      // and a std::mutex must be released by the thread that locked it.
      std::lock_guard lock(mu_);
      attempt = take_attempt(budget_, n, rpm_, now);
    }
    if (attempt.granted) co_return;
    timer.expires_after(attempt.sleep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

bool JupiterApi::try_take(std::uint32_t n, std::uint32_t reserve) { return try_take(n, reserve, Clock::now()); }

bool JupiterApi::try_take(std::uint32_t n, std::uint32_t reserve, Instant now) {
  std::lock_guard lock(mu_);
  return try_take_at(budget_, n, reserve, rpm_, now);
}

std::string JupiterApi::describe() const {
  return fmt::format("{} \u00B7 {} req/min", api_key_ ? "API key" : "keyless", rpm_);
}

std::vector<Instant> JupiterApi::budget() const {
  std::lock_guard lock(mu_);
  // May still hold entries older than a minute, since pruning happens only during an attempt.
  return {budget_.begin(), budget_.end()};
}

}  // namespace velmora_core::jupiter
