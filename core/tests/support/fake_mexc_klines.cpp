/*
 * Answers klines requests on the server's thread by trying four sources in order: the shared
 * limits, a refusal queued for the symbol, a reply set by the test, then generated candles. The
 * request log ties these together, as the limits count its entries and the counters and the hook
 * read the same list. Tests change the settings from their own threads, so one mutex guards the
 * settings, the log and the hook.
 */
#include "support/fake_mexc_klines.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora_test {

FakeMexcKlines::FakeMexcKlines(KlinesLimits limits) : limits_(std::move(limits)) {
  srv_.on("/api/v3/klines", [this](const HttpRequestSeen& r) { return reply(r); });
}

std::int64_t FakeMexcKlines::listed_at(const std::string& symbol) {
  std::uint32_t h = 2166136261u;  // FNV-1a: a spread of dates that differ per symbol
  for (unsigned char c : symbol) h = (h ^ c) * 16777619u;
  // The offset is a whole number of minutes from 0 to 99,999, so results run from 1,700,000,000 to
  // 1,705,999,940.
  return 1'700'000'000 + static_cast<std::int64_t>(h % 100'000) * 60;
}

std::string FakeMexcKlines::candles(int n, std::int64_t first_open_s) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    // Times go out in milliseconds, and a candle closes 1 ms before the next one opens: a first
    // open of 1,700,000,000 s gives 1700000000000 and 1700086399999.
    out += fmt::format(R"([{},"0.1","0.2","0.05","0.15","1000",{},"150"])", (first_open_s + i * 86'400) * 1000,
                       (first_open_s + (i + 1) * 86'400) * 1000 - 1);
  }
  return out + "]";
}

void FakeMexcKlines::answer(const std::string& symbol, HttpReply reply) {
  std::lock_guard l(mu_);
  answers_[symbol] = std::move(reply);
}

void FakeMexcKlines::refuse(const std::string& symbol, std::size_t times, std::optional<std::string> retry_after,
                            int status) {
  std::lock_guard l(mu_);
  refusals_[symbol] = Refusal{times, std::move(retry_after), status};
}

void FakeMexcKlines::limits(KlinesLimits l) {
  std::lock_guard lock(mu_);
  limits_ = std::move(l);
}

void FakeMexcKlines::on_request(std::function<void(const std::vector<Seen>&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

HttpReply FakeMexcKlines::reply(const HttpRequestSeen& r) {
  std::string symbol;
  auto at = r.query.find("symbol=");
  // With no '&' after the symbol the count is huge and substr stops at the end of the query. In
  // "symbol=M00USDT&x=1" the count is 14 - 0 - 7 = 7.
  if (at != std::string::npos) symbol = r.query.substr(at + 7, r.query.find('&', at) - at - 7);

  std::lock_guard l(mu_);
  const auto now = std::chrono::steady_clock::now();  // under the lock: the log stays in time order
  // This request is not in the log yet, hence the + 1: with refuse_every = 3, the third request
  // finds two entries and is refused.
  bool refuse = limits_.refuse_every > 0 && (seen_.size() + 1) % limits_.refuse_every == 0;
  if (limits_.window_max > 0) {
    // Every request counts, refused ones too, as MEXC counts them.
    const auto from = now - limits_.window;
    // The search needs the log in time order. An entry exactly one window old no longer counts;
    // with window_max = 2, two entries left make this request the third, so it is refused.
    auto first = std::partition_point(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.at <= from; });
    refuse = refuse || static_cast<std::size_t>(seen_.end() - first) + 1 > limits_.window_max;
  }
  HttpReply out;
  auto own = refusals_.find(symbol);
  if (refuse) {
    out = HttpReply::json(R"({"code":429,"msg":"Too Many Requests"})", 429);
    if (limits_.retry_after) out.with_header("Retry-After", *limits_.retry_after);
  } else if (own != refusals_.end() && own->second.times > 0) {
    // Used up only when the limits let the request through, so a refusal by them leaves this count
    // as it was.
    --own->second.times;
    out = HttpReply::json(R"({"code":429,"msg":"Too Many Requests"})", own->second.status);
    if (own->second.retry_after) out.with_header("Retry-After", *own->second.retry_after);
  } else if (auto it = answers_.find(symbol); it != answers_.end()) {
    out = it->second;
  } else {
    out = HttpReply::json(candles(10, listed_at(symbol)));
  }
  seen_.push_back(Seen{now, symbol, out.status});
  if (hook_) hook_(seen_);
  return out;
}

std::vector<FakeMexcKlines::Seen> FakeMexcKlines::seen() const {
  std::lock_guard l(mu_);
  return seen_;
}

std::size_t FakeMexcKlines::refusals() const {
  std::lock_guard l(mu_);
  // Goes by the status sent: a refusal queued with another status is not counted, while a test's
  // own 429 answer is.
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.status == 429; }));
}

std::size_t FakeMexcKlines::requests_for(const std::string& symbol) const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.symbol == symbol; }));
}

std::string mexc_market(int i) { return fmt::format("M{:02}USDT", i); }

velmora_core::scanner::Sources mexc_markets(int n) {
  velmora_core::scanner::Sources s;
  s.binance_spot = {"BTC"};
  for (int i = 0; i < n; ++i) {
    std::string b = fmt::format("M{:02}", i);
    s.mexc_symbols.push_back(velmora_core::scanner::MexcSymbol{b + "USDT", "1", b, "USDT", std::nullopt, true, std::nullopt});
  }
  return s;
}

}  // namespace velmora_test
