/*
 * Checks how exchange codecs name markets, build subscribe and ping frames, and parse incoming
 * text into a BookTop. Outgoing frames are compared as exact text, or read back as JSON when the
 * symbol holds awkward bytes. Binance, OKX and Gate parsing runs over tables of separate frames,
 * while Bybit, whose result depends on earlier frames, runs over ordered scripts with a new codec
 * for each. Acknowledgements, pongs and malformed text all have the same expected result, nullopt,
 * so the tables also fix what a caller cannot tell apart. Mexc is covered just for its venue and
 * address.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feeds/binance.hpp"
#include "feeds/bybit.hpp"
#include "feeds/gate.hpp"
#include "feeds/mexc.hpp"
#include "feeds/okx.hpp"
#include "platform/endpoints.hpp"
#include "platform/json_value.hpp"

namespace {

namespace feeds = velmora_core::feeds;
using feeds::BookTop;
using velmora_core::Venue;
using namespace std::literals;

// Expected by the Binance case whose ask is the text "Infinity": the price reader accepts that
// word as a number, so a parsed top may hold a price that is not finite.
constexpr double INF = std::numeric_limits<double>::infinity();

// The values go into BookTop by position, and bid and ask are both doubles, so swapping them
// compiles without complaint. A ts of nullopt stands for a frame that gave no usable time.
BookTop top(std::string market, std::optional<std::int64_t> ts, double bid, double ask) {
  return BookTop{std::move(market), ts, bid, ask};
}

// One input and its result. The frame is only a view, so its text must outlive the table; string
// literals do. A want of nullopt means that parse must give no top.
struct FrameCase {
  const char* name;
  std::string_view frame;
  std::optional<BookTop> want;
};

// All cases of a table go through the same codec object in order, so a rejected frame must also
// leave the codec able to read the next one.
template <typename Codec>
void expect_frames(Codec& codec, const std::vector<FrameCase>& cases) {
  for (const FrameCase& c : cases) {
    // Adds the case name to a failure message; without it, a mismatch inside this shared loop
    // would point to the same source line for every case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.parse(c.frame), c.want) << c.frame;
  }
}

// The one string of a frame's JSON that carries the market, found by a JSON pointer.
std::string string_at(const std::string& frame, const char* pointer) {
  auto v = velmora_core::json::parse(frame);
  // Returning a marker instead of reading an empty result makes the caller's comparison fail with
  // the offending frame in the message.
  if (!v) return "<not JSON: " + frame + ">";
  // Both at() and get() throw when the path is absent or the value is not a string, which
  // GoogleTest reports as a failed test.
  return v->at(nlohmann::json::json_pointer(pointer)).get<std::string>();
}

// ---------------------------------------------------------------------------------------------

TEST(Codecs, VenuesAddressesAndMarkets) {
  const auto& ep = velmora_core::endpoints::endpoints();
  EXPECT_EQ(feeds::Binance::VENUE, Venue::Binance);
  EXPECT_EQ(feeds::Bybit::VENUE, Venue::Bybit);
  EXPECT_EQ(feeds::Mexc::VENUE, Venue::Mexc);
  EXPECT_EQ(feeds::Gate::VENUE, Venue::Gate);
  EXPECT_EQ(feeds::Okx::VENUE, Venue::Okx);
  // The expected addresses are read from the shared endpoint table, not written out again, so
  // changing an address there needs no change here, but a codec with its own copy would fail.
  EXPECT_EQ(feeds::Binance::url(), ep.binance_ws);
  EXPECT_EQ(feeds::Bybit::url(), ep.bybit_ws);
  EXPECT_EQ(feeds::Mexc::url(), ep.mexc_ws);
  EXPECT_EQ(feeds::Gate::url(), ep.gate_ws);
  EXPECT_EQ(feeds::Okx::url(), ep.okx_ws);

  // The base is taken exactly as given: no case change, no trimming.
  EXPECT_EQ(feeds::Binance{}.market("BTC"), "BTCUSDT");
  EXPECT_EQ(feeds::Binance{}.market("btc "), "btc USDT");
  // The separator is part of the name: none for Binance and Bybit, a dash for OKX, an underscore
  // for Gate. The parse tests below expect tops with these same spellings, such as BTC-USDT from
  // OKX, so a top can be matched to its subscription by plain string comparison.
  EXPECT_EQ(feeds::Bybit{}.market("BTC"), "BTCUSDT");
  EXPECT_EQ(feeds::Okx{}.market("BTC"), "BTC-USDT");
  EXPECT_EQ(feeds::Okx{}.market("sol"), "sol-USDT");
  EXPECT_EQ(feeds::Gate{}.market("BTC"), "BTC_USDT");
  // An empty base is not refused; it gives the suffix alone, so a caller that wants to rule out
  // such a market has to do so before this call.
  EXPECT_EQ(feeds::Gate{}.market(""), "_USDT");
}

TEST(Codecs, KeepaliveTexts) {
  EXPECT_EQ(feeds::Bybit{}.ping_msg(), R"({"op":"ping"})");
  // OKX's ping is a bare word and not JSON. Its "pong" answer is not JSON either, and the OKX
  // table below expects parse to turn that into nullopt.
  EXPECT_EQ(feeds::Okx{}.ping_msg(), "ping");
  EXPECT_EQ(feeds::Gate{}.ping_msg(1700000000), R"({"time":1700000000,"channel":"spot.ping"})");
}

TEST(Codecs, SubscribeFramesMatchTheExchangesTexts) {
  // The comparison is on text, so key order and the lack of spaces matter. A builder that sorted
  // its keys would write args before op and fail, even though the JSON would mean the same.
  EXPECT_EQ(feeds::Bybit{}.subscribe_msg("BTCUSDT"), R"({"op":"subscribe","args":["orderbook.1.BTCUSDT"]})");
  EXPECT_EQ(feeds::Okx{}.subscribe_msg("BTC-USDT"),
            R"({"op":"subscribe","args":[{"channel":"bbo-tbt","instId":"BTC-USDT"}]})");
  // Passing the time in makes the text repeatable. The overload that reads the clock is checked in
  // GateClock.
  EXPECT_EQ(feeds::Gate{}.subscribe_msg("BTC_USDT", 1700000000),
            R"({"time":1700000000,"channel":"spot.book_ticker","event":"subscribe","payload":["BTC_USDT"]})");

  const std::vector<std::string> two = {"BTCUSDT", "ETHUSDT"};
  // Both markets share a single frame, and the names are lowercased on the way out: BTCUSDT
  // becomes btcusdt@bookTicker. The parser keeps the spelling found in the incoming frame, so the
  // lower-case form exists only in the request.
  EXPECT_EQ(feeds::Binance{}.subscribe_msgs(two),
            std::vector<std::string>{
                R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker","ethusdt@bookTicker"]})"});
  // A later addition is a frame of its own, with the same id.
  const std::vector<std::string> one = {"SOLUSDT"};
  EXPECT_EQ(feeds::Binance{}.subscribe_msgs(one),
            std::vector<std::string>{R"({"id":1,"method":"SUBSCRIBE","params":["solusdt@bookTicker"]})"});
}

// A watchlist may hold any text: quotes, backslashes, control characters and bytes that are not
// UTF-8 must stay inside the market's string.
TEST(Codecs, NoSymbolChangesAFrameShape) {
  // Pasted in unescaped, the first quote and bracket would close the market string and the args
  // array, and the rest would start another op key. The backslash, the 0x01 byte and the newline
  // each need escaping of their own in JSON.
  const std::string hostile = "X\"],\"op\":\"unsubscribe\\\x01\n";
  // The byte FF cannot occur in UTF-8, so this string cannot be placed in a JSON text as it
  // stands.
  const std::string bad_utf8 = "A\xff";

  auto bybit = feeds::Bybit{}.subscribe_msg(hostile);
  // Reading the frame back must return the symbol byte for byte, which shows that it was escaped
  // and not stripped or cut.
  EXPECT_EQ(string_at(bybit, "/args/0"), "orderbook.1." + hostile);
  EXPECT_EQ(string_at(bybit, "/op"), "subscribe");
  // Just op and args: a symbol that broke out of its string and added a new key would raise this
  // count.
  EXPECT_EQ(velmora_core::json::parse(bybit)->size(), 2u);

  auto okx = feeds::Okx{}.subscribe_msg(hostile);
  EXPECT_EQ(string_at(okx, "/args/0/instId"), hostile);
  EXPECT_EQ(string_at(okx, "/args/0/channel"), "bbo-tbt");

  auto gate = feeds::Gate{}.subscribe_msg(hostile, 7);
  EXPECT_EQ(string_at(gate, "/payload/0"), hostile);
  EXPECT_EQ(string_at(gate, "/event"), "subscribe");
  // One payload element shows that the quotes inside the symbol did not split it into several
  // markets.
  EXPECT_EQ(velmora_core::json::parse(gate)->at("payload").size(), 1u);

  auto binance = feeds::Binance{}.subscribe_msgs(std::vector<std::string>{hostile});
  ASSERT_EQ(binance.size(), 1u);
  // Lowercasing changes just the leading X, since the other letters are already small; the quotes,
  // backslash and control bytes come back unchanged.
  EXPECT_EQ(string_at(binance[0], "/params/0"), "x\"],\"op\":\"unsubscribe\\\x01\n@bookTicker");
  EXPECT_EQ(velmora_core::json::parse(binance[0])->size(), 3u);

  // Bytes that are not UTF-8 become U+FFFD, so the frame stays valid JSON.
  EXPECT_EQ(string_at(feeds::Okx{}.subscribe_msg(bad_utf8), "/args/0/instId"), "A\xEF\xBF\xBD");
  EXPECT_EQ(string_at(feeds::Gate{}.subscribe_msg(bad_utf8, 1), "/payload/0"), "A\xEF\xBF\xBD");
  EXPECT_EQ(string_at(feeds::Bybit{}.subscribe_msg(bad_utf8), "/args/0"), "orderbook.1.A\xEF\xBF\xBD");
  // Lowercasing and replacement both apply here: A becomes a, and the three bytes of U+FFFD are
  // left alone.
  EXPECT_EQ(string_at(feeds::Binance{}.subscribe_msgs(std::vector<std::string>{bad_utf8})[0], "/params/0"),
            "a\xEF\xBF\xBD@bookTicker");
}

TEST(Codecs, GateClock) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(feeds::Gate::unix_secs(epoch), 0);
  // Times before 1970 are held at 0 and never go negative, whether they are a nanosecond or 100
  // hours early.
  EXPECT_EQ(feeds::Gate::unix_secs(epoch - 1ns), 0);
  EXPECT_EQ(feeds::Gate::unix_secs(epoch - 100h), 0);
  // The fraction is dropped, not rounded: 1999 ms is one second, and 999 ms past 1700000000 still
  // gives 1700000000.
  EXPECT_EQ(feeds::Gate::unix_secs(epoch + 1999ms), 1);
  EXPECT_EQ(feeds::Gate::unix_secs(epoch + 1700000000s + 999ms), 1700000000);

  // The frames without an explicit time take the clock when they are built.
  const feeds::Gate gate;
  // The clock is read before and after the frames are built, so each frame's time must lie between
  // the two, ends included. Comparing with a single reading would fail now and then, when the
  // second changes between the calls.
  const std::int64_t before = feeds::Gate::unix_secs(system_clock::now());
  const auto sub = velmora_core::json::parse(gate.subscribe_msg("BTC_USDT"));
  const auto ping = velmora_core::json::parse(*gate.ping_msg());
  const std::int64_t after = feeds::Gate::unix_secs(system_clock::now());
  // The loop below reads through both results, so a frame that is not valid JSON has to stop the
  // test here.
  ASSERT_TRUE(sub && ping);
  for (const auto& frame : {*sub, *ping}) {
    const auto t = frame.at("time").get<std::int64_t>();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_EQ(ping->at("channel"), "spot.ping");
}

// ---------------------------------------------------------------------------------------------

TEST(BinanceFrames, ParseToTops) {
  // Binance frames carry no event type to test, so a top is recognised by its s, b and a keys
  // being present as strings. Keys are case-sensitive: the quantity B cannot stand in for a
  // missing b. None of these frames gives a time, so each expected top has nullopt there.
  feeds::Binance binance;
  // Keys the parser uses may appear once only, while others, like u, may repeat but must still be
  // valid JSON. A price must be readable from its first character to its last: "1E-5" passes, but
  // " 2" and the empty text do not. Values are not judged, so zero, negative and crossed prices
  // come through and the consumer must decide about them. The last two cases put a colon where a
  // comma or closing brace belongs, which must reject the frame even though the wanted strings
  // were already seen.
  expect_frames(binance, {
      {"book ticker", R"({"u":400900217,"s":"BNBUSDT","b":"25.35190000","B":"31.21000000","a":"25.36520000","A":"40.66000000"})",
       top("BNBUSDT", std::nullopt, 25.3519, 25.3652)},
      {"keys in another order", R"({"A":"4","a":"2.5","B":"3","b":"2","u":1,"s":"BTCUSDT"})",
       top("BTCUSDT", std::nullopt, 2, 2.5)},
      {"blanks around", " \t\r\n{\"s\":\"X\",\"b\":\"1\",\"a\":\"2\"}\n ", top("X", std::nullopt, 1, 2)},
      {"unlisted key twice", R"({"u":1,"u":2,"s":"X","b":"1","a":"2"})", top("X", std::nullopt, 1, 2)},
      {"escaped market", R"({"s":"BTC\u0055SDT","b":"1","a":"2"})", top("BTCUSDT", std::nullopt, 1, 2)},
      {"zero top", R"({"s":"X","b":"0","a":"0"})", top("X", std::nullopt, 0, 0)},
      {"crossed and negative", R"({"s":"X","b":"-1","a":"-2"})", top("X", std::nullopt, -1, -2)},
      {"price forms", R"({"s":"X","b":"1E-5","a":"Infinity"})", top("X", std::nullopt, 1e-5, INF)},
      {"B is not b", R"({"s":"X","B":"1","a":"2"})", std::nullopt},
      {"b as a number", R"({"s":"X","b":1.5,"a":"2"})", std::nullopt},
      {"s null", R"({"s":null,"b":"1","a":"2"})", std::nullopt},
      {"acknowledgement", R"({"result":null,"id":1})", std::nullopt},
      {"listed key twice", R"({"s":"X","b":"1","b":"1","a":"2"})", std::nullopt},
      {"malformed unlisted value", R"({"s":"X","b":"1","a":"2","u":tru})", std::nullopt},
      {"trailing content", R"({"s":"X","b":"1","a":"2"} {})", std::nullopt},
      {"cut short", R"({"s":"X","b":"1","a":"2")", std::nullopt},
      {"empty price", R"({"s":"X","b":"","a":"2"})", std::nullopt},
      {"price with a blank", R"({"s":"X","b":"1","a":" 2"})", std::nullopt},
      {"price of words", R"({"s":"X","b":"one","a":"2"})", std::nullopt},
      {"not JSON", "pong", std::nullopt},
      {"empty text", "", std::nullopt},
      {"an array", R"([{"s":"X","b":"1","a":"2"}])", std::nullopt},
      {"price followed by a colon", R"({"s":"X","b":"1","a":"2":0}})", std::nullopt},
      {"market followed by a colon", R"({"s":"X":"Y","b":"1","a":"2"})", std::nullopt},
  });
}

// ---------------------------------------------------------------------------------------------

TEST(OkxFrames, ParseToTops) {
  // The market comes from arg.instId and the prices from the first level of each side in the first
  // data element. If that element has an empty side there is no top, even when the second element
  // has both prices.
  feeds::Okx okx;
  // The text of ts is treated leniently but its type is not. "+123" gives 123 and "-5" gives -5,
  // while "12a", a lone plus sign or 9223372036854775808, one past the int64 maximum, only lose
  // the time and keep the top. A ts written as a bare JSON number rejects the whole frame. Later
  // levels and elements do not affect the prices, yet their shape is still checked: a number
  // inside a level, or 7 in place of the second element, gives nullopt.
  expect_frames(okx, {
      {"bbo push",
       R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT"},"data":[{"asks":[["67123.5","0.5","0","2"]],"bids":[["67123.4","1.2","0","3"]],"ts":"1700000000123","seqId":42}]})",
       top("BTC-USDT", 1700000000123, 67123.4, 67123.5)},
      {"later levels and elements ignored",
       R"({"arg":{"instId":"ETH-USDT"},"data":[{"bids":[["10"],["9","1"]],"asks":[["11","1"]]},{"bids":[["1"]],"asks":[["2"]],"ts":"5"}]})",
       top("ETH-USDT", std::nullopt, 10, 11)},
      {"ts with a plus sign", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":"+123"}]})",
       top("X", 123, 1, 2)},
      {"negative ts", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":"-5"}]})",
       top("X", -5, 1, 2)},
      {"empty ts", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":""}]})",
       top("X", std::nullopt, 1, 2)},
      {"lone plus ts", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":"+"}]})",
       top("X", std::nullopt, 1, 2)},
      {"letters ts", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":"12a"}]})",
       top("X", std::nullopt, 1, 2)},
      {"ts beyond 64 bits",
       R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":"9223372036854775808"}]})",
       top("X", std::nullopt, 1, 2)},
      {"null ts", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":null}]})",
       top("X", std::nullopt, 1, 2)},
      {"zero top", R"({"arg":{"instId":"X"},"data":[{"bids":[["0"]],"asks":[["0"]]}]})", top("X", std::nullopt, 0, 0)},
      {"ts as a JSON number", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]],"ts":1700000000123}]})",
       std::nullopt},
      {"empty bids first, prices second",
       R"({"arg":{"instId":"X"},"data":[{"bids":[],"asks":[["2"]]},{"bids":[["1"]],"asks":[["2"]]}]})", std::nullopt},
      {"empty first bid level", R"({"arg":{"instId":"X"},"data":[{"bids":[[]],"asks":[["2"]]}]})", std::nullopt},
      {"empty asks", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[]}]})", std::nullopt},
      {"empty first ask level", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[[],["2"]]}]})",
       std::nullopt},
      {"bid price not a number", R"({"arg":{"instId":"X"},"data":[{"bids":[["-"]],"asks":[["2"]]}]})", std::nullopt},
      {"level holding a number", R"({"arg":{"instId":"X"},"data":[{"bids":[["1",2]],"asks":[["2"]]}]})",
       std::nullopt},
      {"later element not a record", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]],"asks":[["2"]]},7]})",
       std::nullopt},
      {"asks missing", R"({"arg":{"instId":"X"},"data":[{"bids":[["1"]]}]})", std::nullopt},
      {"data empty", R"({"arg":{"instId":"X"},"data":[]})", std::nullopt},
      {"subscribe ack", R"({"event":"subscribe","arg":{"channel":"bbo-tbt","instId":"BTC-USDT"},"connId":"a4d3ae55"})",
       std::nullopt},
      {"error event", R"({"event":"error","code":"60012","msg":"Invalid request","connId":"a4d3ae55"})",
       std::nullopt},
      {"no arg", R"({"data":[{"bids":[["1"]],"asks":[["2"]]}]})", std::nullopt},
      {"arg without instId", R"({"arg":{"channel":"bbo-tbt"},"data":[{"bids":[["1"]],"asks":[["2"]]}]})",
       std::nullopt},
      {"pong", "pong", std::nullopt},
  });
}

// ---------------------------------------------------------------------------------------------

TEST(GateFrames, ParseToTops) {
  // A ticker needs both the book_ticker channel and the update event. A frame with event subscribe
  // is refused even when its result holds a complete ticker, and so is one without a channel.
  feeds::Gate gate;
  // The time is the outer time_ms, so the first case expects 1700000000123 and not the
  // 1700000000120 inside result. Unlike OKX's ts it must be a JSON integer: absent or null just
  // leaves the time out, but a string, a fraction or a value beyond 64 bits rejects the frame. So
  // does 1e12, which is a whole number but is written with an exponent. A repeated channel key is
  // refused even though both values are equal.
  expect_frames(gate, {
      {"book ticker update",
       R"({"time":1700000000,"time_ms":1700000000123,"channel":"spot.book_ticker","event":"update","result":{"t":1700000000120,"u":48733182,"s":"BTC_USDT","b":"67123.4","B":"0.5","a":"67123.5","A":"1.1"}})",
       top("BTC_USDT", 1700000000123, 67123.4, 67123.5)},
      {"no time_ms", R"({"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       top("X", std::nullopt, 1, 2)},
      {"time_ms null", R"({"time_ms":null,"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       top("X", std::nullopt, 1, 2)},
      {"zero top", R"({"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"0","a":"0"}})",
       top("X", std::nullopt, 0, 0)},
      {"subscribe ack",
       R"({"time":1700000000,"time_ms":1700000000001,"channel":"spot.book_ticker","event":"subscribe","payload":["BTC_USDT"],"result":{"status":"success"}})",
       std::nullopt},
      {"event subscribe with a ticker",
       R"({"channel":"spot.book_ticker","event":"subscribe","result":{"s":"X","b":"1","a":"2"}})", std::nullopt},
      {"result null", R"({"channel":"spot.book_ticker","event":"update","result":null})", std::nullopt},
      {"no result", R"({"channel":"spot.book_ticker","event":"update"})", std::nullopt},
      {"time_ms with a fraction",
       R"({"time_ms":1700000000123.5,"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       std::nullopt},
      {"time_ms with an exponent",
       R"({"time_ms":1e12,"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       std::nullopt},
      {"time_ms as a string",
       R"({"time_ms":"1","channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       std::nullopt},
      {"time_ms beyond 64 bits",
       R"({"time_ms":9223372036854775808,"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       std::nullopt},
      {"pong", R"({"time":1700000000,"time_ms":1700000000002,"channel":"spot.pong","event":"","result":null})",
       std::nullopt},
      {"no channel", R"({"event":"update","result":{"s":"X","b":"1","a":"2"}})", std::nullopt},
      {"ticker without a", R"({"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1"}})",
       std::nullopt},
      {"ask not a number", R"({"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"1,5"}})",
       std::nullopt},
      {"channel twice",
       R"({"channel":"spot.book_ticker","channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2"}})",
       std::nullopt},
      {"price followed by a colon",
       R"({"channel":"spot.book_ticker","event":"update","result":{"s":"X","b":"1","a":"2":0}}})", std::nullopt},
  });
}

// ---------------------------------------------------------------------------------------------

// Bybit keeps a book per market between frames, so its cases are short scripts run on one codec.
struct Step {
  std::string_view frame;  // empty: call reset()
  // Not looked at for a reset step, because the loop moves on before comparing.
  std::optional<BookTop> want;
};
// The steps depend on each other: each result follows from the books left by the earlier steps, so
// moving or removing one can change what later steps should expect.
struct Script {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::string_view RESET = "";
// ts and cts differ by one millisecond so that the scripts can tell them apart: the expected time
// is 1700000000001, taken from ts. The market is read from the end of the topic, as the frames
// without data.s show.
constexpr std::string_view SNAP_100_101 =
    R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1700000000001,"data":{"s":"BTCUSDT","b":[["100","1"]],"a":[["101","1"]],"u":1,"seq":7},"cts":1700000000000})";
// A change that touches no side: it shows the book as it stands.
constexpr std::string_view PROBE = R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":9,"data":{"b":[],"a":[]}})";

// A frame updates the stored book first, and a top is given only if both sides are then present. A
// snapshot replaces both sides, so one naming only a bid clears the ask; a change leaves unnamed
// sides alone. In the first script a snapshot stores bid 100.5 without an ask and gives nothing,
// then a change with ask 101 and ts 2 gives 100.5 and 101 at time 2. The time belongs to the
// current frame and is not remembered: a change without ts gives nullopt there.
TEST(BybitFrames, ScriptsOverTheBookCache) {
  // Only the first level of a side is used: with ["y","1"] before ["98","5"], the bid stays at 100
  // instead of moving to 98. Later levels must still be pairs of strings, or the frame is refused.
  // Refusal is all or nothing: a snapshot with empty sides followed by a stray x must not clear
  // the book, which the closing PROBE shows by still giving 100 and 101. Frames for other topics
  // must not create or alter a book either.
  const std::vector<Script> scripts = {
      {"one side in a snapshot, the other in a change",
       {{R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1,"data":{"b":[["100.5","2"]],"a":[]}})",
         std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":2,"data":{"a":[["101","1"]]}})",
         top("BTCUSDT", 2, 100.5, 101)}}},
      {"zero quantity empties a side until it comes back",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":2,"data":{"b":[["99","0"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":3,"data":{"a":[["102","1"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":4,"data":{"b":[["99.5","3"]]}})",
         top("BTCUSDT", 4, 99.5, 102)},
        // Any text that reads as zero empties the side; the price is not even looked at.
        {R"({"topic":"orderbook.1.BTCUSDT","data":{"a":[["junk","-0.000"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","data":{"a":[["103","1e0"]]}})", top("BTCUSDT", std::nullopt, 99.5, 103)}}},
      {"a price that does not read: kept in a change, dropped in a snapshot",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":2,"data":{"b":[["x","1"]],"a":[["102","1"]]}})",
         top("BTCUSDT", 2, 100, 102)},
        // A quantity that does not read is no usable level; nan reads and is not zero.
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":3,"data":{"b":[["98","q"]],"a":[["103","nan"]]}})",
         top("BTCUSDT", 3, 100, 103)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":4,"data":{"b":[["x","1"]],"a":[["104","1"]]}})",
         std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":5,"data":{"b":[["99","1"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":6,"data":{"a":[["105","1"]]}})",
         top("BTCUSDT", 6, 99, 105)}}},
      {"only the first level of a side counts",
       {{R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["100","1"],["99","0"]],"a":[["101","1"],["x","1"]]}})",
         top("BTCUSDT", std::nullopt, 100, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","data":{"b":[["y","1"],["98","5"]],"a":[["102","1"],["103","0"]]}})",
         top("BTCUSDT", std::nullopt, 100, 102)}}},
      {"type other than snapshot is a change",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"Snapshot","data":{"b":[["99","1"]]}})",
         top("BTCUSDT", std::nullopt, 99, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":null,"data":{"a":[["100","1"]]}})",
         top("BTCUSDT", std::nullopt, 99, 100)}}},
      {"one book per market",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {R"({"topic":"orderbook.1.ETHUSDT","type":"delta","data":{"a":[["3001","1"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.ETHUSDT","type":"delta","data":{"b":[["3000","1"]]}})",
         top("ETHUSDT", std::nullopt, 3000, 3001)},
        {PROBE, top("BTCUSDT", 9, 100, 101)}}},
      {"other topics, the prefix alone and no topic",
       {{R"({"topic":"orderbook.50.BTCUSDT","type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})",
         std::nullopt},
        {R"({"topic":"orderbook.1","type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})", std::nullopt},
        {R"({"topic":"Orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})",
         std::nullopt},
        {R"({"type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})", std::nullopt},
        {R"({"topic":null,"type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.","type":"snapshot","data":{"b":[["1","1"]],"a":[["2","1"]]}})",
         top("", std::nullopt, 1, 2)},
        // None of these created a BTCUSDT book.
        {R"({"topic":"orderbook.1.BTCUSDT","data":{"b":[["5","1"]]}})", std::nullopt}}},
      {"frames without data or unreadable ones change nothing",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":2})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":null})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["1","2","3"]],"a":[]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["1"]],"a":[]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[],"a":[["1",1]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[{"price":"1","qty":"1"}],"a":[]}})",
         std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["1","1"],["2","2","2"]],"a":[]}})",
         std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[],"a":[]},"ts":1.5})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[],"b":[],"a":[]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[],"a":[]}} x)", std::nullopt},
        {R"({"success":true,"ret_msg":"pong","conn_id":"d5a7","op":"ping"})", std::nullopt},
        {"not json", std::nullopt},
        {PROBE, top("BTCUSDT", 9, 100, 101)}}},
      {"reset forgets every book",
       {{SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)},
        {RESET, std::nullopt},
        {PROBE, std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","data":{"a":[["102","1"]]}})", std::nullopt},
        {R"({"topic":"orderbook.1.BTCUSDT","type":"delta","data":{"b":[["99","1"]]}})",
         top("BTCUSDT", std::nullopt, 99, 102)},
        {RESET, std::nullopt},
        {SNAP_100_101, top("BTCUSDT", 1700000000001, 100, 101)}}},
      {"zero and crossed tops pass",
       {{R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","data":{"b":[["0","1"]],"a":[["0","1"]]}})",
         top("BTCUSDT", std::nullopt, 0, 0)},
        {R"({"topic":"orderbook.1.BTCUSDT","data":{"b":[["5","1"]]}})", top("BTCUSDT", std::nullopt, 5, 0)}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // A new codec for each script keeps books from leaking between scripts, while the steps inside
    // one script share it on purpose.
    feeds::Bybit bybit;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      // Nested under the script's name, this tells which step failed; the same frame text can
      // occur several times in a script, so the frame alone would not.
      SCOPED_TRACE(::testing::Message() << "step " << i);
      if (step.frame.empty()) {
        // Clears the books of all markets on the same object. Afterwards a change with ask 102
        // gives nothing until bid 99 arrives, because the old bid of 100 must not be paired with
        // it.
        bybit.reset();
        continue;
      }
      // A mismatch does not end the script, so later steps may fail only because the book is
      // already wrong; start from the first step reported.
      EXPECT_EQ(bybit.parse(step.frame), step.want) << step.frame;
    }
  }
}

}  // namespace
