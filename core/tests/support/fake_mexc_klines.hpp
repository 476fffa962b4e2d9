#pragma once
// A loopback MEXC klines endpoint ("/api/v3/klines") for the listing-date pass, with
// MEXC's ways of refusing: 429 above a number of requests in any sliding window, or to
// every n-th request, each with an optional Retry-After. Every symbol is answered with a
// few daily candles from listed_at(symbol) unless a test sets its answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scanner/sources.hpp"
#include "support/http_server.hpp"

namespace velmora_test {

struct KlinesLimits {
  std::size_t window_max = 0;  // > 0: 429 to a request beyond this many in any `window`
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  std::size_t refuse_every = 0;  // > 0: 429 to every n-th request
  std::optional<std::string> retry_after;  // sent with each 429
};

class FakeMexcKlines {
 public:
  struct Seen {
    std::chrono::steady_clock::time_point at;  // when the request was read
    std::string symbol;
    int status = 0;
  };

  explicit FakeMexcKlines(KlinesLimits limits = {});

  // The listing time (Unix seconds) in the default answer for `symbol`.
  static std::int64_t listed_at(const std::string& symbol);
  // n daily candles, the first opening at `first_open_s`, as MEXC sends them.
  static std::string candles(int n, std::int64_t first_open_s);

  // Replaces the answer for one symbol (a refusal by the limits still comes first).
  void answer(const std::string& symbol, HttpReply reply);
  // The next `times` requests for `symbol` get 429 (or `status`), with that Retry-After.
  void refuse(const std::string& symbol, std::size_t times, std::optional<std::string> retry_after = {},
              int status = 429);
  void limits(KlinesLimits l);
  // Called on the server's thread with every request seen so far, each time one arrives,
  // before it is answered; under the fake's lock, so it must not call the fake. Once
  // replaced (an empty one allowed), the old hook is never called again.
  void on_request(std::function<void(const std::vector<Seen>&)> hook);

  [[nodiscard]] std::string base() const { return srv_.base_url(); }
  [[nodiscard]] std::vector<Seen> seen() const;
  [[nodiscard]] std::size_t refusals() const;  // 429s sent
  // The requests for one symbol.
  [[nodiscard]] std::size_t requests_for(const std::string& symbol) const;

 private:
  HttpReply reply(const HttpRequestSeen& r);

  mutable std::mutex mu_;
  KlinesLimits limits_;
  std::map<std::string, HttpReply> answers_;
  struct Refusal {
    std::size_t times = 0;
    std::optional<std::string> retry_after;
    int status = 429;
  };
  std::map<std::string, Refusal> refusals_;
  std::vector<Seen> seen_;
  std::function<void(const std::vector<Seen>&)> hook_;
  HttpServer srv_;  // last: its thread stops before the state it reads goes
};

// Sources with Binance spot listing only BTC and `n` MEXC USDT markets M00USDT, M01USDT, ...
// that the date pass looks up.
velmora_core::scanner::Sources mexc_markets(int n);

// The symbol of the i-th of those markets.
std::string mexc_market(int i);

}  // namespace velmora_test
