#pragma once
// The Jupiter gate: the one access point to the Jupiter HTTP API. It picks the base
// address (keyed or keyless), puts the key header on every request and rations every
// Jupiter request of the process with one budget per rolling minute. It owns no
// HTTP client: each caller sends the requests with its own (and its own time-out).
// Log target: velmora_core::jupiter.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http.hpp"

namespace velmora_core::jupiter {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Requests granted during the last minute, oldest first.
using Budget = std::deque<Instant>;

inline constexpr std::chrono::seconds kWindow{60};
// Shortest sleep of a waiting grant before it retries.
inline constexpr std::chrono::milliseconds kMinRetry{10};

// Removes the entries at the front that are a minute old or older (now - entry >= 60 s),
// stopping at the first younger one.
void prune(Budget& budget, Instant now);

// One attempt of a waiting grant: granted (n entries of `now` appended), or how long
// to sleep before the next attempt (at least 10 ms).
struct Attempt {
  bool granted = false;
  std::chrono::nanoseconds sleep{0};
};
// n larger than rpm could never fit: such a burst is granted once the window is empty.
Attempt take_attempt(Budget& budget, std::uint32_t n, std::uint32_t rpm, Instant now);

// A non-waiting grant: appends n entries of `now` when `reserve` requests of the
// minute would still be left afterwards; otherwise records nothing.
bool try_take_at(Budget& budget, std::uint32_t n, std::uint32_t reserve, std::uint32_t rpm, Instant now);

// Interval between two turns of the quote poller for a budget: 60 s / (b * 0.5) with
// b = max(rpm - 10, 2), at least 1 s.
std::chrono::nanoseconds poll_interval(std::uint32_t rpm);

// The key with Unicode whitespace removed at both ends.
std::string trim_key(std::string_view key);

class JupiterApi : public std::enable_shared_from_this<JupiterApi> {
  struct Private {};

 public:
  // Bases from the endpoint table. A key empty after trimming means keyless access;
  // rpm: the configured budget (0 counts as 1), else 60 with a key and 30 without.
  static std::shared_ptr<JupiterApi> create(std::optional<std::string> api_key, std::optional<std::uint32_t> rpm);
  // The same with explicit keyed and keyless base addresses.
  static std::shared_ptr<JupiterApi> create(std::optional<std::string> api_key, std::optional<std::uint32_t> rpm,
                                            std::string keyed_base, std::string keyless_base);

  JupiterApi(Private, std::optional<std::string> api_key, std::uint32_t rpm, std::string base);
  JupiterApi(const JupiterApi&) = delete;
  JupiterApi& operator=(const JupiterApi&) = delete;

  // Requests for base + path (path begins with "/"), carrying the sensitive header
  // x-api-key when a key is present. The caller adds parameters and sends them.
  [[nodiscard]] http::Request get(std::string_view path) const;
  [[nodiscard]] http::Request post(std::string_view path) const;

  // Completes once n requests have been granted. Runs on the caller's executor; the
  // budget's lock is held only while checking, never across the sleep.
  boost::asio::awaitable<void> take(std::uint32_t n);
  // Grants n requests only when `reserve` of the minute would still be left; never waits.
  bool try_take(std::uint32_t n, std::uint32_t reserve);
  // The same at an explicit instant (tests place entries of a known age with it).
  bool try_take(std::uint32_t n, std::uint32_t reserve, Instant now);

  [[nodiscard]] std::chrono::nanoseconds feed_poll_every() const { return poll_interval(rpm_); }
  // "API key · 60 req/min" or "keyless · 30 req/min".
  [[nodiscard]] std::string describe() const;

  [[nodiscard]] const std::optional<std::string>& api_key() const { return api_key_; }
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::uint32_t rpm() const { return rpm_; }
  // A copy of the granted entries, oldest first.
  [[nodiscard]] std::vector<Instant> budget() const;

 private:
  [[nodiscard]] http::Request with_key(http::Request r) const;

  const std::optional<std::string> api_key_;
  const std::uint32_t rpm_;
  const std::string base_;
  mutable std::mutex mu_;
  Budget budget_;
};

}  // namespace velmora_core::jupiter

namespace velmora_core {
using jupiter::JupiterApi;
}  // namespace velmora_core
