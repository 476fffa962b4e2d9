/*
 * Folds order book frames into a stored book per market and returns the complete top. parse reads
 * the envelope, drops frames without a matching topic or data, judges each side with top and
 * writes the result with apply. Since books_ outlives the call, a change with one side is
 * completed by the other side's last price. That makes the order of frames matter, and reset has
 * to come between two connections.
 */
#include "feeds/bybit.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/endpoints.hpp"
#include "platform/json.hpp"
#include "platform/json_first.hpp"

namespace velmora_core::feeds {
namespace {

// One level: exactly two strings, price then quantity.
struct Level {
  std::string price;
  std::string qty;
};

// A side without a first level has no value, which top reports as unusable.
struct Data {
  json::First<Level> b;
  json::First<Level> a;
};

// Each field is optional so that a frame lacking a topic or data can still be read, and then
// dropped by parse without an error.
struct Envelope {
  std::optional<std::string> topic;
  std::optional<std::int64_t> ts;
  std::optional<std::string> type;
  std::optional<Data> data;
};

}  // namespace
}  // namespace velmora_core::feeds

namespace velmora_core::json {

// These specialisations must stand before the first json::read<Envelope>: C++ does not allow a
// template to be specialised after it was implicitly instantiated.
template <>
struct Record<feeds::Data> {
  using T = feeds::Data;
  static constexpr std::string_view name = "Book";
  static constexpr auto fields = std::tuple{field("b", &T::b, absent_ok), field("a", &T::a, absent_ok)};
};

template <>
struct Record<feeds::Envelope> {
  using T = feeds::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("topic", &T::topic), field("ts", &T::ts), field("type", &T::type),
                                            field("data", &T::data)};
};

// A level is read in array form only, and must hold exactly two strings.
template <>
bool detail::read_value<feeds::Level>(Cursor& c, feeds::Level& out) {
  if (!begin_list(c)) return false;
  std::size_t got = 0;
  // The order of the pointers is the order in the array. `got` counts the strings read so far, so
  // ["1.5"] fails with a length of 1.
  for (std::string* part : {&out.price, &out.qty}) {
    bool more;
    if (!next_element(c, more)) return false;
    if (!more) return fail_length(c, got, "Level", 2);
    if (!read_string(c, *part)) return false;
    ++got;
  }
  bool more;
  if (!next_element(c, more)) return false;
  if (!more) return true;
  // Count every extra value for the message.
  while (more) {
    ++got;
    if (!skip(c) || !next_element(c, more)) return false;
  }
  // Four values end here with got = 4: two from the loop above, two skipped.
  return fail_length(c, got, "Level", 2);
}

}  // namespace velmora_core::json

namespace velmora_core::feeds {
namespace {

// unusable means missing or unreadable, emptied a readable quantity of zero, price a usable level.
enum class Side { unusable, emptied, price };

struct Top {
  Side side;
  double price = 0.0;
};

// Only the first level counts: a zero quantity empties the side before its price is looked at.
Top top(const json::First<Level>& levels) {
  if (!levels.value) return {Side::unusable};
  const auto qty = parse_price(levels.value->qty);
  if (!qty) return {Side::unusable};
  if (*qty == 0.0) return {Side::emptied};
  const auto price = parse_price(levels.value->price);
  if (!price) return {Side::unusable};
  return {Side::price, *price};
}

// An unusable side keeps its old price in a change but is cleared by a snapshot, which replaces
// the whole book. With a book of 100 / 101, a change whose bid quantity is 0 clears the bid and
// keeps 101.
void apply(std::optional<double>& side, Top t, bool snapshot) {
  if (t.side == Side::price) {
    side = t.price;
  } else if (snapshot || t.side == Side::emptied) {
    side.reset();
  }
}

}  // namespace

std::string Bybit::url() { return endpoints::endpoints().bybit_ws; }

std::string Bybit::market(std::string_view base) const { return fmt::format("{}USDT", base); }

std::string Bybit::subscribe_msg(std::string_view market) const {
  std::string topic;
  topic.reserve(TOPIC_PREFIX.size() + market.size());
  topic.append(TOPIC_PREFIX).append(market);
  std::string frame = R"({"op":"subscribe","args":[)";
  json::append_quoted(frame, topic);
  frame += "]}";
  return frame;
}

std::optional<std::string> Bybit::ping_msg() const { return std::string(R"({"op":"ping"})"); }

std::optional<BookTop> Bybit::parse(std::string_view text, std::optional<Error>* why) {
  auto env = json::read<Envelope>(text);
  if (!env) return unreadable(why, std::move(env.error()));
  if (!env->topic || !env->topic->starts_with(TOPIC_PREFIX) || !env->data) return std::nullopt;
  // orderbook.1.BTCUSDT gives BTCUSDT. The view points into env's topic, so env must stay unmoved
  // while it is used.
  const std::string_view market = std::string_view(*env->topic).substr(TOPIC_PREFIX.size());
  // The transparent hash allows a lookup by view; a string is built only for a market's first
  // frame.
  auto it = books_.find(market);
  if (it == books_.end()) it = books_.emplace(std::string(market), Book{}).first;
  Book& book = it->second;
  // A frame without a type counts as a change.
  const bool snapshot = env->type && *env->type == "snapshot";
  // Both sides are judged before either is updated.
  const Top bid = top(env->data->b);
  const Top ask = top(env->data->a);
  apply(book.bid, bid, snapshot);
  apply(book.ask, ask, snapshot);
  // The update above stays stored even when nothing is returned, ready for the frame that brings
  // the other side.
  if (!book.bid || !book.ask) return std::nullopt;
  // The time is this frame's, even if one price came from an earlier one.
  return BookTop{it->first, env->ts, *book.bid, *book.ask};
}

void Bybit::reset() { books_.clear(); }

}  // namespace velmora_core::feeds
