#include "feeds/okx.hpp"

#include <fmt/format.h>

#include "platform/endpoints.hpp"
#include "platform/json.hpp"
#include "platform/json_first.hpp"

namespace velmora_core::feeds {
namespace {

struct Arg {
  std::string instId;
};

// A level is an array of strings of any length; only its first, the price, is used.
using Level = json::First<std::string>;

struct Bbo {
  json::First<Level> bids;
  json::First<Level> asks;
  std::optional<std::string> ts;
};

struct Envelope {
  std::optional<Arg> arg;
  std::optional<json::First<Bbo>> data;
};

}  // namespace
}  // namespace velmora_core::feeds

namespace velmora_core::json {

template <>
struct Record<feeds::Arg> {
  static constexpr std::string_view name = "Arg";
  static constexpr auto fields = std::tuple{field("instId", &feeds::Arg::instId)};
};

template <>
struct Record<feeds::Bbo> {
  using T = feeds::Bbo;
  static constexpr std::string_view name = "Bbo";
  static constexpr auto fields = std::tuple{field("bids", &T::bids), field("asks", &T::asks), field("ts", &T::ts)};
};

template <>
struct Record<feeds::Envelope> {
  using T = feeds::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("arg", &T::arg), field("data", &T::data)};
};

}  // namespace velmora_core::json

namespace velmora_core::feeds {
namespace {

// The price of the best level; none when there is no level or the first one is empty.
const std::string* best(const json::First<Level>& levels) {
  if (!levels.value || !levels.value->value) return nullptr;
  return &*levels.value->value;
}

}  // namespace

std::string Okx::url() { return endpoints::endpoints().okx_ws; }

std::string Okx::market(std::string_view base) const { return fmt::format("{}-USDT", base); }

std::string Okx::subscribe_msg(std::string_view market) const {
  std::string frame = R"({"op":"subscribe","args":[{"channel":"bbo-tbt","instId":)";
  json::append_quoted(frame, market);
  frame += "}]}";
  return frame;
}

std::optional<std::string> Okx::ping_msg() const { return std::string("ping"); }

std::optional<BookTop> Okx::parse(std::string_view text, std::optional<Error>* why) const {
  auto env = json::read<Envelope>(text);
  if (!env) {
    // "pong" answers the keepalive.
    if (text != "pong") return unreadable(why, std::move(env.error()));
    return std::nullopt;
  }
  if (!env->arg || !env->data || !env->data->value) return std::nullopt;
  const Bbo& bbo = *env->data->value;
  // The bid is read before the asks are looked at.
  const std::string* bid_text = best(bbo.bids);
  if (!bid_text) return std::nullopt;
  const auto bid = parse_price(*bid_text);
  if (!bid) return unreadable(why, not_a_price("bid", *bid_text));
  const std::string* ask_text = best(bbo.asks);
  if (!ask_text) return std::nullopt;
  const auto ask = parse_price(*ask_text);
  if (!ask) return unreadable(why, not_a_price("ask", *ask_text));
  std::optional<std::int64_t> ts;
  if (bbo.ts) ts = parse_i64(*bbo.ts);
  return BookTop{std::move(env->arg->instId), ts, *bid, *ask};
}

}  // namespace velmora_core::feeds
