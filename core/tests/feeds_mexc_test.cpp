/*
 * Checks how binary push frames are decoded into a market, an optional time and a bid and ask, and
 * how the codec words its outgoing JSON. A small writer assembles frames in the Protobuf wire
 * format, so a test can also write keys, lengths and groups that a normal encoder would not. The
 * frames go through the codec's decoder, and the result is compared with an expected top or with
 * no value. Hand-written tables cover field rules and faults, while generated inputs cover cuts,
 * nesting depth and UTF-8.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feeds/mexc.hpp"

namespace {

using velmora_core::feeds::BookTop;
using velmora_core::feeds::Mexc;
using namespace std::literals;

constexpr std::string_view CHANNEL = "spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT";

// Protobuf wire-format writer for building frames byte by byte.
struct Pb {
  std::string bytes;

  // Writes seven bits per byte, lowest first, with the high bit set on every byte but the last.
  // 300 becomes 0xAC 0x02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2. Zero still
  // gives one byte, because the last push stands outside the loop.
  Pb& varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  // Field 315 with wire type 2 is 315 * 8 + 2 = 2522, written as 0xDA 0x13. The values are not
  // checked, which lets the tests write field 0 or wire types 6 and 7.
  Pb& key(std::uint64_t field, std::uint32_t wire) { return varint((field << 3) | wire); }
  // Adds no key or length, which is how broken and cut fields get built. Literals with a zero byte
  // need the `sv` or `s` suffix, as a plain `const char*` would end at the zero.
  Pb& raw(std::string_view b) {
    bytes.append(b);
    return *this;
  }
  Pb& uint(std::uint64_t field, std::uint64_t v) { return key(field, 0).varint(v); }
  // The length written here matches the payload. Cases with a wrong length spell out `key` and
  // `varint` by hand instead.
  Pb& len(std::uint64_t field, std::string_view b) { return key(field, 2).varint(b.size()).raw(b); }
  Pb& msg(std::uint64_t field, const Pb& m) { return len(field, m.bytes); }
  Pb& fixed64(std::uint64_t field) { return key(field, 1).raw("12345678"); }
  Pb& fixed32(std::uint64_t field) { return key(field, 5).raw("1234"); }
  // A group has no length: it runs until an end key (wire type 4) with the same field number, so a
  // reader has to walk through its content to find the end.
  Pb& group(std::uint64_t field, const Pb& inner) { return key(field, 3).raw(inner.bytes).key(field, 4); }
};

Pb ticker(std::string_view bid, std::string_view ask) { return Pb{}.len(1, bid).len(3, ask); }

// A well-formed push frame; the failure cases below break one thing in it.
Pb push() {
  // Field 1 is the channel, 3 the symbol, 6 the send time and 315 the ticker, which holds the bid
  // as field 1 and the ask as field 3. Bytes appended to this frame come after a complete top.
  return Pb{}.len(1, CHANNEL).len(3, "BTCUSDT").uint(6, 1736412092433).msg(315, ticker("67123.45", "67123.46"));
}

BookTop top(std::string market, std::optional<std::int64_t> ts, double bid, double ask) {
  return BookTop{std::move(market), ts, bid, ask};
}

struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<BookTop> want;
};

// Runs frames that are well-formed on the wire. Those without a usable top still expect nothing: a
// missing ticker, a missing side, or a price that is not entirely a number, such as "1,5" or "2 ".
TEST(MexcFrames, DecodeToTops) {
  const Pb nested_groups = Pb{}.group(40, Pb{}.uint(1, 5).group(41, Pb{}.len(2, "x").fixed32(3)).fixed64(4));
  // The symbol decides the market if it is present, even when empty; otherwise the text after the
  // channel's last `@` does, or the whole channel if it has none. Of a repeated scalar the last
  // one wins, and a second ticker overwrites only the prices it carries, so (1, 2) followed by an
  // ask of 3 gives (1, 3). The send time is a signed 64-bit value, so 2^63 + 5 reads as INT64_MIN
  // + 5. Prices are passed on without a check of sign or of bid against ask.
  const FrameCase cases[] = {
      {"typical", push().bytes, top("BTCUSDT", 1736412092433, 67123.45, 67123.46)},
      {"symbol wins over channel",
       Pb{}.len(1, "spot@public.aggre.bookTicker.v3.api.pb@10ms@ETHUSDT").len(3, "BTCUSDT")
           .msg(315, ticker("1", "2")).bytes,
       top("BTCUSDT", std::nullopt, 1, 2)},
      {"market from the channel's end", Pb{}.len(1, CHANNEL).msg(315, ticker("1", "2")).bytes,
       top("BTCUSDT", std::nullopt, 1, 2)},
      {"channel of several @", Pb{}.len(1, "a@b@@SOLUSDT").msg(315, ticker("1", "2")).bytes,
       top("SOLUSDT", std::nullopt, 1, 2)},
      {"channel ending in @", Pb{}.len(1, "a@b@").msg(315, ticker("1", "2")).bytes, top("", std::nullopt, 1, 2)},
      {"channel without @", Pb{}.len(1, "BTCUSDT").msg(315, ticker("1", "2")).bytes,
       top("BTCUSDT", std::nullopt, 1, 2)},
      {"no channel, no symbol", Pb{}.msg(315, ticker("1", "2")).bytes, top("", std::nullopt, 1, 2)},
      {"empty symbol is still the market", Pb{}.len(1, CHANNEL).len(3, "").msg(315, ticker("1", "2")).bytes,
       top("", std::nullopt, 1, 2)},
      {"no ticker", Pb{}.len(1, CHANNEL).len(3, "BTCUSDT").uint(6, 1).bytes, std::nullopt},
      {"another push body", Pb{}.len(1, CHANNEL).len(3, "BTCUSDT").msg(314, ticker("1", "2")).bytes, std::nullopt},
      {"empty frame", "", std::nullopt},
      {"send_time above the signed maximum",
       Pb{}.len(3, "X").uint(6, (std::uint64_t{1} << 63) + 5).msg(315, ticker("1", "2")).bytes,
       top("X", INT64_MIN + 5, 1, 2)},
      {"send_time of -1 in ten bytes", Pb{}.len(3, "X").uint(6, ~std::uint64_t{0}).msg(315, ticker("1", "2")).bytes,
       top("X", -1, 1, 2)},
      {"send_time zero is present", Pb{}.len(3, "X").uint(6, 0).msg(315, ticker("1", "2")).bytes, top("X", 0, 1, 2)},
      {"ask missing", Pb{}.len(3, "X").msg(315, Pb{}.len(1, "1")).bytes, std::nullopt},
      {"bid missing", Pb{}.len(3, "X").msg(315, Pb{}.len(3, "1")).bytes, std::nullopt},
      {"empty ticker", Pb{}.len(3, "X").msg(315, Pb{}).bytes, std::nullopt},
      {"bid not a number", Pb{}.len(3, "X").msg(315, ticker("1,5", "2")).bytes, std::nullopt},
      {"ask with blank", Pb{}.len(3, "X").msg(315, ticker("1", "2 ")).bytes, std::nullopt},
      {"prices not judged", Pb{}.len(3, "X").msg(315, ticker("0", "-1")).bytes, top("X", std::nullopt, 0, -1)},
      {"crossed and exponent", Pb{}.len(3, "X").msg(315, ticker("6.7e4", "+.5")).bytes,
       top("X", std::nullopt, 67000, 0.5)},
      {"later values replace earlier",
       Pb{}.len(1, "a@OLD").len(3, "OLD").uint(6, 1).msg(315, ticker("1", "2")).len(1, "a@NEW").len(3, "NEW")
           .uint(6, 2).bytes,
       top("NEW", 2, 1, 2)},
      {"later ticker merges into earlier",
       Pb{}.len(3, "X").msg(315, ticker("1", "2")).msg(315, Pb{}.len(3, "3")).bytes, top("X", std::nullopt, 1, 3)},
      {"empty later ticker changes nothing", Pb{}.len(3, "X").msg(315, ticker("1", "2")).msg(315, Pb{}).bytes,
       top("X", std::nullopt, 1, 2)},
      {"empty earlier ticker completed later",
       Pb{}.len(3, "X").msg(315, Pb{}).msg(315, ticker("5", "6")).bytes, top("X", std::nullopt, 5, 6)},
      {"repeated price in one ticker", Pb{}.len(3, "X").msg(315, ticker("1", "2").len(1, "7")).bytes,
       top("X", std::nullopt, 7, 2)},
      {"fields in any order", Pb{}.msg(315, Pb{}.len(3, "2").len(1, "1")).uint(6, 9).len(3, "X").len(1, "c").bytes,
       top("X", 9, 1, 2)},
      {"unknown fields of every wire type are skipped",
       Pb{}.uint(2, 77).fixed64(4).len(5, "\xff\xfe").fixed32(7).raw(nested_groups.bytes).len(1, CHANNEL)
           .msg(315, Pb{}.uint(5, 1).len(2, "0.5").group(6, Pb{}.uint(1, 1)).len(1, "1").fixed32(7).fixed64(8)
                         .len(4, "\x80").len(3, "2"))
           .uint(0x1FFFFFFF, 1)
           .bytes,
       top("BTCUSDT", std::nullopt, 1, 2)},
      {"key padded to ten bytes",
       Pb{}.raw("\x9a\x80\x80\x80\x80\x80\x80\x80\x80\x00"sv).varint(1).raw("X").msg(315, ticker("1", "2")).bytes,
       top("X", std::nullopt, 1, 2)},
      {"a group holding a field number like the known ones",
       Pb{}.group(9, Pb{}.len(315, "junk").uint(1, 3)).len(3, "X").msg(315, ticker("1", "2")).bytes,
       top("X", std::nullopt, 1, 2)},
  };
  const Mexc mexc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mexc.parse_binary(c.frame), c.want);
  }
}

// Every frame here holds a complete top next to the one fault.
TEST(MexcFrames, DecodingErrorsYieldNothing) {
  // Serves as a prefix: a decoder that stopped once it had a complete top would wrongly accept the
  // faults appended to it.
  const std::string good = push().bytes;
  const std::string ok_ticker = Pb{}.msg(315, ticker("1", "2")).bytes;
  const auto with = [&](const Pb& extra) { return good + extra.bytes; };
  // Lengths are held to the enclosing message, not just to the frame. In "price length past the
  // ticker's end" the ticker has 4 bytes, 0x0A 0x06 '1' 0x4A, and its price claims 6 bytes where 2
  // are left. The frame itself goes on for longer, so a check against the frame's end alone would
  // miss it. Likewise a group opened in the ticker must end in it, and an unknown field has to
  // obey the wire rules although its value is dropped.
  const FrameCase cases[] = {
      {"channel as varint", with(Pb{}.uint(1, 5)), std::nullopt},
      {"channel as fixed32", with(Pb{}.fixed32(1)), std::nullopt},
      {"symbol as fixed64", with(Pb{}.fixed64(3)), std::nullopt},
      {"send_time as bytes", with(Pb{}.len(6, "1")), std::nullopt},
      {"send_time as fixed64", with(Pb{}.fixed64(6)), std::nullopt},
      {"ticker as varint", with(Pb{}.uint(315, 1)), std::nullopt},
      {"ticker as group", with(Pb{}.group(315, Pb{})), std::nullopt},
      {"bid as varint", Pb{}.len(3, "X").msg(315, Pb{}.uint(1, 1).len(1, "1").len(3, "2")).bytes, std::nullopt},
      {"ask as fixed32", Pb{}.len(3, "X").msg(315, ticker("1", "2").fixed32(3)).bytes, std::nullopt},
      {"invalid UTF-8 in channel", with(Pb{}.len(1, "spot@\xff")), std::nullopt},
      {"overlong UTF-8 in symbol", with(Pb{}.len(3, "\xc0\xaf")), std::nullopt},
      {"invalid UTF-8 in bid", Pb{}.len(3, "X").msg(315, ticker("1\xe2\x82", "2")).bytes, std::nullopt},
      // The next key starts with 0x82, which would pass for a continuation byte.
      {"UTF-8 cut at the text's end", Pb{}.len(3, "\xe2\x82").len(16, "x").raw(ok_ticker).bytes, std::nullopt},
      {"four-byte UTF-8 cut at the text's end", Pb{}.len(3, "\xf0\x90\x80").len(16, "x").raw(ok_ticker).bytes,
       std::nullopt},
      {"invalid UTF-8 in a replaced channel", Pb{}.len(1, "\xed\xa0\x80").raw(good).bytes, std::nullopt},
      {"cut in a text field", good + Pb{}.key(3, 2).varint(7).raw("BTC").bytes, std::nullopt},
      {"cut in a length", good + "\x1a", std::nullopt},
      {"cut in a varint", good + Pb{}.key(6, 0).raw("\x80\x80").bytes, std::nullopt},
      {"cut in an unknown fixed64", good + Pb{}.key(9, 1).raw("1234567").bytes, std::nullopt},
      {"cut in an unknown fixed32", good + Pb{}.key(9, 5).raw("123").bytes, std::nullopt},
      {"cut in a key", good + "\x9a", std::nullopt},
      {"ticker length past the end", Pb{}.len(3, "X").key(315, 2).varint(20).raw(ticker("1", "2").bytes).bytes,
       std::nullopt},
      {"price length past the ticker's end",
       Pb{}.len(3, "X").key(315, 2).varint(4).raw(Pb{}.key(1, 2).varint(6).bytes).raw("1").len(9, "12345678").bytes,
       std::nullopt},
      {"huge length", good + Pb{}.key(9, 2).varint(std::uint64_t{1} << 63).bytes, std::nullopt},
      {"11-byte varint key", good + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01"s, std::nullopt},
      {"11-byte send_time", good + Pb{}.key(6, 0).raw("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"sv).bytes,
       std::nullopt},
      {"send_time past 64 bits", good + Pb{}.key(6, 0).raw("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x02").bytes,
       std::nullopt},
      {"key above 32 bits", good + Pb{}.varint((std::uint64_t{1} << 32) | (9 << 3)).varint(1).bytes, std::nullopt},
      {"field number 0 varint", good + Pb{}.uint(0, 1).bytes, std::nullopt},
      {"field number 0 bytes", good + Pb{}.len(0, "x").bytes, std::nullopt},
      {"field number 0 in the ticker", Pb{}.len(3, "X").msg(315, ticker("1", "2").uint(0, 1)).bytes, std::nullopt},
      {"wire type 6", good + Pb{}.key(9, 6).varint(1).bytes, std::nullopt},
      {"wire type 7", good + Pb{}.key(9, 7).varint(1).bytes, std::nullopt},
      {"wire type 7 in the ticker", Pb{}.len(3, "X").msg(315, ticker("1", "2").key(9, 7)).bytes, std::nullopt},
      {"end group without start", good + Pb{}.key(9, 4).bytes, std::nullopt},
      {"end group of another field", good + Pb{}.key(9, 3).uint(1, 1).key(10, 4).bytes, std::nullopt},
      {"group without end", good + Pb{}.key(9, 3).uint(1, 1).bytes, std::nullopt},
      {"group ends inside a bad key", good + Pb{}.key(9, 3).key(0, 4).bytes, std::nullopt},
      {"end group in the ticker", Pb{}.len(3, "X").msg(315, ticker("1", "2").key(9, 4)).bytes, std::nullopt},
      {"group in the ticker without end", Pb{}.len(3, "X").msg(315, ticker("1", "2").key(9, 3)).raw(good).bytes,
       std::nullopt},
      {"bad field inside a skipped group", good + Pb{}.group(9, Pb{}.uint(1, 1).key(2, 7)).bytes, std::nullopt},
  };
  // The parts without the fault decode, so each case fails by its fault alone.
  const Mexc mexc;
  ASSERT_TRUE(mexc.parse_binary(good).has_value());
  ASSERT_TRUE(mexc.parse_binary(ok_ticker).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mexc.parse_binary(c.frame), std::nullopt);
  }
}

// Stands for a frame cut short at each possible byte, including cuts at field borders, where the
// remaining bytes are well-formed but hold no ticker.
TEST(MexcFrames, EveryCutOfAFrameYieldsNothing) {
  // The ticker and the symbol come last, so every proper prefix lacks or breaks them.
  const std::string frame = Pb{}.len(1, CHANNEL).uint(6, 1736412092433).len(3, "BTCUSDT").bytes;
  const std::string full = Pb{}.raw(frame).msg(315, ticker("67123.45", "67123.46")).bytes;
  const Mexc mexc;
  ASSERT_TRUE(mexc.parse_binary(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_EQ(mexc.parse_binary(std::string_view(full).substr(0, n)), std::nullopt) << "cut at " << n;
}

// `levels` groups inside each other around one varint field.
Pb nested(int levels) {
  // For two levels this writes start 100, start 101, the varint, end 101, end 100.
  Pb p;
  for (int i = 0; i < levels; ++i) p.key(100 + i, 3);
  p.uint(1, 1);
  for (int i = levels - 1; i >= 0; --i) p.key(100 + i, 4);
  return p;
}

TEST(MexcFrames, NestingIsLimitedToOneHundredLevels) {
  const Mexc mexc;
  const std::string good = push().bytes;
  EXPECT_TRUE(mexc.parse_binary(good + nested(100).bytes).has_value());
  EXPECT_FALSE(mexc.parse_binary(good + nested(101).bytes).has_value());
  // The embedded ticker is one level itself.
  const auto with_ticker_groups = [](int levels) {
    // The groups go into the ticker's own bytes and so count on top of its level: 99 + 1 = 100
    // passes and 100 + 1 = 101 is refused.
    return Pb{}.len(3, "X").msg(315, ticker("1", "2").raw(nested(levels).bytes)).bytes;
  };
  EXPECT_TRUE(mexc.parse_binary(with_ticker_groups(99)).has_value());
  EXPECT_FALSE(mexc.parse_binary(with_ticker_groups(100)).has_value());
  // Far deeper than the limit: refused, not a stack overflow.
  EXPECT_FALSE(mexc.parse_binary(good + nested(100000).bytes).has_value());
}

struct Utf8Case {
  std::string text;
  bool valid;
};

TEST(MexcFrames, TextMustBeUtf8) {
  // Invalid rows sit next to the limits of the valid ones. 0xE0 0x9F 0xBF would give 0x7FF, which
  // fits in two bytes, and 0xF0 0x8F 0xBF 0xBF would give 0xFFFF, which fits in three, so both are
  // overlong. Leading ASCII moves some sequences to or across the eighth byte.
  const Utf8Case cases[] = {
      {"", true},
      {"BTCUSDT", true},
      {"\xc3\xa9", true},                   // é
      {"\xe2\x82\xac", true},               // €
      {"\xed\x9f\xbf", true},               // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},               // U+E000, just above them
      {"\xef\xbf\xbf", true},               // U+FFFF
      {"\xf0\x90\x80\x80", true},           // U+10000
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"ABCDEFG\xe2\x82\xac", true},        // across an 8-byte word
      {"ABCDEFGHIJKLMNOP\xc3\xa9xyz", true},
      {"\x80", false},                      // stray continuation
      {"ABCDEFGH\xbf", false},
      {"\xc0\x80", false},                  // overlong NUL
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},              // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},          // overlong four-byte
      {"\xed\xa0\x80", false},              // U+D800
      {"\xed\xbf\xbf", false},              // U+DFFF
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},                      // truncated
      {"\xe2\x82", false},
      {"\xf0\x90\x80", false},
      {"ABCDEFGH\xc3", false},
      {"\xc3\x41", false},                  // bad continuation
      {"\xe2\x41\xac", false},
      {"\xf0\x90\x41\x80", false},
      {std::string("A\0B", 3), true},
  };
  const Mexc mexc;
  for (const auto& c : cases) {
    // The text is sent as the symbol beside a valid ticker, so the validity of the text alone
    // decides whether a top comes back.
    const auto got = mexc.parse_binary(Pb{}.len(3, c.text).msg(315, ticker("1", "2")).bytes);
    EXPECT_EQ(got.has_value(), c.valid) << testing::PrintToString(c.text);
    if (got) {
      EXPECT_EQ(got->market, c.text);
    }
  }
}

// An independent reading of UTF-8 by code points, to compare against on many inputs.
bool reference_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Takes the length from the lead byte's top bits: 110 is 6, 1110 is 14 and 11110 is 30. Zero
    // marks bytes that cannot start a sequence, which are continuation bytes and 0xF8 and above.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Drops the length bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four bytes. ASCII
    // skips the mask, since 0x7F >> 1 would lose a bit.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      // Adds six bits per continuation byte: 0xE2 0x82 0xAC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past the Unicode range and surrogates. 0xC1 0xBF gives 0x7F,
    // below the minimum of 0x80 for two bytes.
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Compares the decoder with the reference on generated text: all 65,536 two-byte strings, then 64
// * 96 * 11 * 3 = 202,752 longer ones.
TEST(MexcFrames, Utf8AgreesWithCodePointReading) {
  const Mexc mexc;
  const std::string tail = Pb{}.msg(315, ticker("1", "2")).bytes;
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xC0; a < 256; ++a)
    for (int b = 0x70; b < 0xD0; ++b)
      for (unsigned char c : edges) {
        inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        inputs.push_back({static_cast<char>(a), static_cast<char>(b), '\x80', static_cast<char>(c)});
        // Seven ASCII bytes put the lead byte at index 7 and the rest past the eight-byte border.
        inputs.push_back("ABCDEFG" + std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
  int mismatches = 0;
  for (const auto& text : inputs) {
    const bool got = mexc.parse_binary(Pb{}.len(3, text).raw(tail).bytes).has_value();
    if (got != reference_utf8(text) && ++mismatches <= 10)
      ADD_FAILURE() << testing::PrintToString(text) << " decoded: " << got;
  }
  EXPECT_EQ(mismatches, 0);
}

// Tops come only from binary frames: `parse` returns nothing for the subscription answer and even
// for the bytes of a valid push.
TEST(MexcFrames, TextFramesYieldNothing) {
  Mexc mexc;
  EXPECT_EQ(mexc.parse(R"({"id":0,"code":0,"msg":"spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT"})"),
            std::nullopt);
  EXPECT_EQ(mexc.parse(push().bytes), std::nullopt);
  mexc.reset();
  EXPECT_TRUE(mexc.parse_binary(push().bytes).has_value());
}

TEST(MexcFrames, BytesFromASpan) {
  const std::string bytes = push().bytes;
  const std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
  EXPECT_EQ(Mexc{}.parse_binary(std::span<const std::uint8_t>(frame)),
            top("BTCUSDT", 1736412092433, 67123.45, 67123.46));
}

TEST(MexcFrames, MarketsAndOutgoingTexts) {
  const Mexc mexc;
  EXPECT_EQ(mexc.market("BTC"), "BTCUSDT");
  EXPECT_EQ(mexc.market("1000pepe"), "1000pepeUSDT");
  EXPECT_EQ(mexc.ping_msg(), std::optional<std::string>(R"({"method":"PING"})"));
  EXPECT_EQ(mexc.subscribe_msg("BTCUSDT"),
            R"({"method":"SUBSCRIPTION","params":["spot@public.aggre.bookTicker.v3.api.pb@10ms@BTCUSDT"]})");
  EXPECT_EQ(mexc.subscribe_msg("ETHUSDT"),
            R"({"method":"SUBSCRIPTION","params":["spot@public.aggre.bookTicker.v3.api.pb@10ms@ETHUSDT"]})");
}

// The symbol goes into the JSON as a string value, so quotes and backslashes in it are escaped and
// cannot end the parameter or add members.
TEST(MexcFrames, SubscribeFrameKeepsItsShapeForAnySymbol) {
  const Mexc mexc;
  EXPECT_EQ(mexc.subscribe_msg(R"(A"],"x":["B\)"),
            R"({"method":"SUBSCRIPTION","params":["spot@public.aggre.bookTicker.v3.api.pb@10ms@A\"],\"x\":[\"B\\"]})");
  const std::string hostile[] = {R"(A"B\C)", "line\nbreak", std::string("nul\0x", 5), "caf\xc3\xa9", "bad\xff"};
  for (const auto& symbol : hostile) {
    const auto frame = nlohmann::json::parse(mexc.subscribe_msg(symbol));
    ASSERT_TRUE(frame.is_object());
    EXPECT_EQ(frame.size(), 2u);
    EXPECT_EQ(frame["method"], "SUBSCRIPTION");
    ASSERT_TRUE(frame["params"].is_array());
    ASSERT_EQ(frame["params"].size(), 1u);
    // JSON text has to be UTF-8, so the lone 0xFF comes out as U+FFFD (0xEF 0xBF 0xBD) instead of
    // itself.
    if (symbol == "bad\xff")
      EXPECT_EQ(frame["params"][0], "spot@public.aggre.bookTicker.v3.api.pb@10ms@bad\xef\xbf\xbd");
    else
      EXPECT_EQ(frame["params"][0], "spot@public.aggre.bookTicker.v3.api.pb@10ms@" + symbol);
  }
}

}  // namespace
