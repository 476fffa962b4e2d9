/*
 * Turns a trade of a given SOL size into a Jupiter quote, and that quote into an unsigned swap
 * transaction. Both coroutines take the same path: one request from the shared budget, the HTTP
 * call, a JSON parse, then a reader that either returns a typed result or names what is wrong. The
 * quote step also compares the answer with what was asked, and must run first because its whole
 * JSON value is the input of the build step. Requests and readers are plain functions that keep no
 * state, so the network appears only in the two coroutines.
 */
#include "trade/jupiter.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/json_value.hpp"
#include "trade/base64.hpp"
#include "trade/rpc.hpp"

namespace velmora_core::trade::jupiter {

namespace vj = velmora_core::json;
using nlohmann::json;

namespace {

// A JSON string holding a finite decimal number that is not negative, a leading "+" allowed as
// in any float text.
std::optional<double> number_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  // std::from_chars accepts no leading plus, so one is dropped; a second one still makes the parse
  // fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The parse must use the whole text, so "12abc" fails. "inf" and "nan" do parse and need the
  // finite test, and "-0" is not below zero, so only the look at the sign refuses it.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out) || out < 0 || s.starts_with('-'))
    return std::nullopt;
  return out;
}

// A JSON string holding exactly this unsigned integer in decimal.
bool is_amount(const json& v, std::uint64_t amount) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  std::uint64_t out = 0;
  // Compared as integers because a double cannot hold every lamport amount above 2^53. An unsigned
  // parse takes no sign, and "5.0" stops at the point and fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out == amount;
}

// JSON of any shape passes here; the readers test for the members they need.
Result<json> decode(std::string body) {
  auto doc = vj::parse(body);
  if (!doc) return fail(std::move(doc.error()).context("error decoding response body"));
  return std::move(*doc);
}

// Built outside the coroutine (see platform/coro.hpp).
json build_value(const json& quote, std::string_view owner, std::uint64_t max_priority_fee_lamports) {
  // nlohmann's default object sorts its keys, so the order of these assignments does not affect
  // the body.
  json fee = json::object();
  fee["maxLamports"] = max_priority_fee_lamports;
  fee["priorityLevel"] = "high";
  json prioritization = json::object();
  prioritization["priorityLevelWithMaxLamports"] = std::move(fee);
  json body = json::object();
  body["dynamicComputeUnitLimit"] = true;
  body["prioritizationFeeLamports"] = std::move(prioritization);
  body["quoteResponse"] = quote;
  body["userPublicKey"] = std::string(owner);
  return body;
}

}  // namespace

std::uint64_t lamports(double sol) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(sol > 0) || !std::isfinite(sol)) return 0;
  // std::round rounds halves away from zero. Past 2^64 the cast is undefined: saturate.
  const double v = std::round(sol * kLamportsPerSol);
  // The largest 64-bit integer is not representable as a double, while 2^64 is, so a strict
  // comparison with it is the exact range test.
  constexpr double kPast = 18446744073709551616.0;  // 2^64
  return v < kPast ? static_cast<std::uint64_t>(v) : std::numeric_limits<std::uint64_t>::max();
}

http::Request quote_request(const JupiterApi& api, bool buy, double sol, std::uint16_t slippage_bps) {
  http::Request r = api.get(kQuotePath);
  // The amount is the SOL side in both directions, so the mode has to say which side is fixed:
  // buying 1.5 SOL asks for exactly 1500000000 lamports out, selling it puts exactly that many in.
  r.param("inputMint", std::string(buy ? USDT_MINT : SOL_MINT));
  r.param("outputMint", std::string(buy ? SOL_MINT : USDT_MINT));
  r.param("amount", std::to_string(lamports(sol)));
  r.param("swapMode", buy ? "ExactOut" : "ExactIn");
  r.param("slippageBps", std::to_string(slippage_bps));
  return r;
}

Result<Quote> read_quote(json value, bool buy) {
  // The side the request left open is the USDT one, so a sell reading "150250000" from outAmount
  // yields 150.25 USDT.
  const char* member = buy ? "inAmount" : "outAmount";
  std::optional<double> units;
  if (value.is_object()) {
    if (auto it = value.find(member); it != value.end()) units = number_text(*it);
  }
  if (!units) return fail("quote has no {}", member);
  return Quote{std::move(value), *units / kUsdtUnitsPerUsdt};
}

Result<void> check_quote(const json& quote, bool buy, std::uint64_t amount) {
  // Kept in a local because the table below holds only a view of it.
  const std::string amount_text = std::to_string(amount);
  struct Want {
    const char* member;
    std::string_view text;
    bool amount;  // compared as an unsigned integer
  };
  const Want wants[] = {
      {"inputMint", buy ? USDT_MINT : SOL_MINT, false},
      {"outputMint", buy ? SOL_MINT : USDT_MINT, false},
      {"swapMode", buy ? "ExactOut" : "ExactIn", false},
      {buy ? "outAmount" : "inAmount", amount_text, true},
  };
  for (const Want& want : wants) {
    const json* got = nullptr;
    if (quote.is_object()) {
      if (auto it = quote.find(want.member); it != quote.end()) got = &*it;
    }
    // A value that is not an object ends here too, at the first member.
    if (!got) return fail("quote does not match the request: no {}, asked for {}", want.member, vj::quote(want.text));
    const bool same = want.amount ? is_amount(*got, amount)
                                  : got->is_string() && got->get_ref<const std::string&>() == want.text;
    if (!same)
      return fail("quote does not match the request: {} {}, asked for {}", want.member, vj::compact(*got),
                  vj::quote(want.text));
  }
  return {};
}

std::string build_body(const json& quote, std::string_view owner, std::uint64_t max_priority_fee_lamports) {
  return vj::compact(build_value(quote, owner, max_priority_fee_lamports));
}

Result<Built> read_build(const json& answer) {
  const json* tx = nullptr;
  const json* height = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("swapTransaction"); it != answer.end()) tx = &*it;
    if (auto it = answer.find("lastValidBlockHeight"); it != answer.end()) height = &*it;
  }
  if (!tx || !tx->is_string()) return fail("swap response has no transaction");
  auto bytes = base64_decode(tx->get_ref<const std::string&>());
  if (!bytes) return fail(std::move(bytes.error()).context("swap transaction is not base64"));
  // Parsed non-negative integers are stored as unsigned, but a value built in code may be signed;
  // both are taken, while a fraction or a negative height is refused before the conversion below.
  const bool height_ok =
      height && (height->is_number_unsigned() || (height->is_number_integer() && height->get<std::int64_t>() >= 0));
  if (!height_ok)
    return fail("swap response has no lastValidBlockHeight");
  return Built{std::move(*bytes), height->get<std::uint64_t>()};
}

boost::asio::awaitable<Result<Quote>> quote(std::shared_ptr<JupiterApi> api, std::shared_ptr<http::Client> client,
                                            bool buy, double sol, std::uint16_t slippage_bps) {
  co_await api->take(1);
  // The request and the later check both derive the amount from the same size through lamports, so
  // rounding or saturation cannot make them disagree.
  http::Request request = quote_request(*api, buy, sol, slippage_bps);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  auto doc = decode(std::move(answer->body));
  if (!doc) co_return fail(std::move(doc.error()));
  auto read = read_quote(std::move(*doc), buy);
  if (!read) co_return fail(std::move(read.error()));
  // Only an answer to this very question may be priced, built and signed.
  auto matches = check_quote(read->value, buy, lamports(sol));
  if (!matches) co_return fail(std::move(matches.error()));
  co_return std::move(*read);
}

boost::asio::awaitable<Result<Built>> build(std::shared_ptr<JupiterApi> api, std::shared_ptr<http::Client> client,
                                            json quote, std::string owner, std::uint64_t max_priority_fee_lamports) {
  std::string body = build_body(quote, owner, max_priority_fee_lamports);
  co_await api->take(1);
  http::Request request = api->post(kSwapPath);
  request.json(std::move(body));
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  auto doc = decode(std::move(answer->body));
  if (!doc) co_return fail(std::move(doc.error()));
  co_return read_build(*doc);
}

}  // namespace velmora_core::trade::jupiter
