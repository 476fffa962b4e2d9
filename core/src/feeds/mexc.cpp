#include "feeds/mexc.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora_core::feeds {

std::string Mexc::market(std::string_view base) const { return fmt::format("{}USDT", base); }

std::string Mexc::subscribe_msg(std::string_view market) const {
  std::string channel;
  channel.reserve(CHANNEL_PREFIX.size() + market.size());
  channel.append(CHANNEL_PREFIX).append(market);
  nlohmann::json frame = nlohmann::json::object();
  frame["method"] = "SUBSCRIPTION";
  frame["params"] = nlohmann::json::array({std::move(channel)});
  // Bytes that are not UTF-8 become U+FFFD instead of an exception: building a frame
  // never fails.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> Mexc::ping_msg() const { return std::string(R"({"method":"PING"})"); }

namespace {

// Protobuf wire format, just as much as the push wrapper and its book ticker need.
// Text fields are viewed in place; only the market is copied at the end.

enum WireType : std::uint32_t { VARINT = 0, I64 = 1, LEN = 2, SGROUP = 3, EGROUP = 4, I32 = 5 };

// Groups and embedded messages together; the wrapper's own fields sit at depth 0.
constexpr int MAX_DEPTH = 100;

struct Key {
  std::uint32_t field;
  std::uint32_t wire;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  bool done() const { return p_ == end_; }
  const std::uint8_t* at() const { return p_; }

  // At most 10 bytes, and the tenth may only carry the 64th bit.
  bool varint(std::uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return false;
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        out = value;
        return true;
      }
    }
    return false;
  }

  bool key(Key& out) {
    std::uint64_t k = 0;
    if (!varint(k) || k > 0xFFFF'FFFFu) return false;
    out.wire = static_cast<std::uint32_t>(k & 7u);
    out.field = static_cast<std::uint32_t>(k >> 3);
    return out.field != 0 && out.wire <= I32;
  }

  bool bytes(std::string_view& out) {
    std::uint64_t len = 0;
    if (!varint(len) || len > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  bool advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  // Skips one field whose key has been read; `depth` is the nesting of that field.
  bool skip(Key k, int depth) {
    switch (k.wire) {
      case VARINT: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case I64: return advance(8);
      case I32: return advance(4);
      case LEN: {
        std::string_view ignored;
        return bytes(ignored);
      }
      case SGROUP: {
        if (depth >= MAX_DEPTH) return false;
        Key inner{};
        while (key(inner)) {
          if (inner.wire == EGROUP) return inner.field == k.field;
          if (!skip(inner, depth + 1)) return false;
        }
        return false;  // a bad key, or the end came before the end group
      }
      default: return false;  // an end group without its start
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080'8080'8080'8080u) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    if (c < 0xC2) return false;  // a stray continuation byte, or an overlong two-byte form
    if (c < 0xE0) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // UTF-16 surrogates
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool text(Reader& r, Key k, std::string_view& out) {
  return k.wire == LEN && r.bytes(out) && valid_utf8(out);
}

struct Push {
  std::string_view channel;
  std::optional<std::string_view> symbol;
  std::optional<std::int64_t> send_time;
  bool has_ticker = false;
  std::string_view bid_price;
  std::string_view ask_price;
};

// The fields of one occurrence of the ticker replace those already read, so a later
// occurrence merges into an earlier one.
bool decode_ticker(std::string_view body, Push& push) {
  constexpr int depth = 1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  Reader r(p, p + body.size());
  Key k{};
  while (!r.done()) {
    if (!r.key(k)) return false;
    bool ok = false;
    switch (k.field) {
      case 1: ok = text(r, k, push.bid_price); break;
      case 3: ok = text(r, k, push.ask_price); break;
      default: ok = r.skip(k, depth);
    }
    if (!ok) return false;
  }
  return true;
}

// On failure `failed_at` is the offset of the field that did not decode.
bool decode_push(const std::uint8_t* p, const std::uint8_t* end, Push& push, std::size_t& failed_at) {
  Reader r(p, end);
  Key k{};
  while (!r.done()) {
    failed_at = static_cast<std::size_t>(r.at() - p);
    if (!r.key(k)) return false;
    bool ok = false;
    switch (k.field) {
      case 1: ok = text(r, k, push.channel); break;
      case 3: {
        std::string_view symbol;
        ok = text(r, k, symbol);
        push.symbol = symbol;
        break;
      }
      case 6: {
        std::uint64_t raw = 0;
        ok = k.wire == VARINT && r.varint(raw);
        push.send_time = static_cast<std::int64_t>(raw);
        break;
      }
      case 315: {
        std::string_view body;
        ok = k.wire == LEN && r.bytes(body) && decode_ticker(body, push);
        push.has_ticker = true;
        break;
      }
      default: ok = r.skip(k, 0);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<BookTop> Mexc::parse_binary(std::span<const std::uint8_t> frame, std::optional<Error>* why) const {
  Push push;
  std::size_t failed_at = 0;
  if (!decode_push(frame.data(), frame.data() + frame.size(), push, failed_at))
    return unreadable(why, Error(fmt::format("wire format error in the field at byte {}", failed_at)));
  if (!push.has_ticker) return std::nullopt;
  std::string_view market;
  if (push.symbol) {
    market = *push.symbol;
  } else {
    const std::size_t at = push.channel.rfind('@');
    market = at == std::string_view::npos ? push.channel : push.channel.substr(at + 1);
  }
  const auto bid = parse_price(push.bid_price);
  if (!bid) return unreadable(why, not_a_price("bid", push.bid_price));
  const auto ask = parse_price(push.ask_price);
  if (!ask) return unreadable(why, not_a_price("ask", push.ask_price));
  return BookTop{std::string(market), push.send_time, *bid, *ask};
}

std::optional<BookTop> Mexc::parse_binary(std::string_view frame) const {
  return parse_binary(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
}

}  // namespace velmora_core::feeds
