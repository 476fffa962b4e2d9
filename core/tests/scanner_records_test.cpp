/*
 * Reads small JSON bodies into the scanner's record types and checks the values read or, where a
 * body is refused, the full error text with line and column. The error cases sit in one table
 * whose entries carry a closure, so a single loop can run reads of different types through
 * outcome. The remaining tests pin what a missing key, a null and the array form of a record turn
 * into. They share nothing but constant strings, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scanner/records.hpp"

namespace json = velmora_core::json;
using namespace velmora_core::scanner;

namespace {

// A whole answer read as its source's top-level type: "" on success, else the message.
template <typename T>
std::string outcome(const std::string& body) {
  // The result tests true when the read worked; full() gives the message together with its
  // position, and the table compares both to the last character.
  auto r = json::read<T>(body);
  return r ? std::string() : r.error().full();
}

// The closure hides which record type is read, so cases for different types fit in one vector.
struct MessageCase {
  const char* what;
  std::function<std::string()> read;
  std::string message;  // "" = reads fine
};

const std::string kPair = R"("base":"ABC","base_name":"Abc","quote":"USDT","buy_start":1700000000)";
// There are no braces around these fields, so a test can append optional keys before it closes the
// object. The four keys are enough for a MexcSymbol to read. The text is 69 characters long, and
// the columns in messages built on it depend on that: with [{ in front it ends at 71, the
// isSpotTradingAllowed key and its punctuation take 24 more, and the value starts at column 96.
const std::string kSym = R"("symbol":"ABCUSDT","status":"1","baseAsset":"ABC","quoteAsset":"USDT")";

TEST(ScannerRecords, MessagesOfEveryFailureKind) {
  // Columns count from 1 over the whole body. A value of the wrong type is reported at its first
  // character, a missing key at the closing brace of its object, a repeated key where the second
  // one starts, and an array of the wrong length at its closing bracket, which is character 10 in
  // [["A","B"]]. 1e3 is refused as a floating point value although it is whole, while -5 is a
  // valid i64.
  const std::vector<MessageCase> cases = {
      {"empty list answer", [] { return outcome<std::vector<GatePair>>("[]"); }, ""},
      {"empty wrapped list", [] { return outcome<BybitResp>(R"({"result":{"list":[]}})"); }, ""},
      {"missing base_name", [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","quote":"USDT","buy_start":1}])"); },
       "missing field `base_name` at line 1 column 42"},
      {"null base_name",
       [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","base_name":null,"quote":"USDT","buy_start":1}])"); },
       "invalid type: null, expected a string at line 1 column 26"},
      {"negative buy_start", [] { return outcome<std::vector<GatePair>>("[{" + std::string(R"("base":"A","base_name":"","quote":"USDT","buy_start":-5)") + "}]"); }, ""},
      {"fractional buy_start",
       [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","base_name":"x","quote":"USDT","buy_start":1.5}])"); },
       "invalid type: floating point `1.5`, expected i64 at line 1 column 57"},
      {"exponent buy_start",
       [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","base_name":"x","quote":"USDT","buy_start":1e3}])"); },
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 57"},
      {"text buy_start",
       [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","base_name":"x","quote":"USDT","buy_start":"1"}])"); },
       "invalid type: string \"1\", expected i64 at line 1 column 57"},
      {"null buy_start",
       [] { return outcome<std::vector<GatePair>>(R"([{"base":"A","base_name":"x","quote":"USDT","buy_start":null}])"); },
       "invalid type: null, expected i64 at line 1 column 57"},
      {"status as number", [] { return outcome<MexcInfo>(R"({"symbols":[{"symbol":"A","status":1}]})"); },
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {"null trading flag",
       [] { return outcome<std::vector<MexcSymbol>>("[{" + kSym + R"(,"isSpotTradingAllowed":null}])"); },
       "invalid type: null, expected a boolean at line 1 column 96"},
      {"number among concept plates",
       [] { return outcome<std::vector<MexcSymbol>>("[{" + kSym + R"(,"conceptPlates":["x",1]}])"); },
       "invalid type: integer `1`, expected a string at line 1 column 94"},
      {"null category", [] { return outcome<std::vector<GateCurrency>>(R"([{"currency":"A","category":null}])"); },
       "invalid type: null, expected a sequence at line 1 column 29"},
      {"volume as number", [] { return outcome<std::vector<GateTicker>>(R"([{"currency_pair":"A_USDT","quote_volume":12}])"); },
       "invalid type: integer `12`, expected a string at line 1 column 43"},
      {"symbol in another case", [] { return outcome<std::vector<BinancePrice>>(R"([{"Symbol":"BTCUSDT"}])"); },
       "missing field `symbol` at line 1 column 21"},
      {"optional key twice",
       [] { return outcome<OkxResp>(R"({"data":[{"instId":"A-USDT","last":"1","last":"2"}]})"); },
       "duplicate field `last` at line 1 column 40"},
      {"bybit result without list", [] { return outcome<BybitResp>(R"({"result":{}})"); },
       "missing field `list` at line 1 column 12"},
      {"bybit result null", [] { return outcome<BybitResp>(R"({"result":null})"); },
       "invalid type: null, expected struct BybitList at line 1 column 11"},
      {"okx answer null", [] { return outcome<OkxResp>("null"); },
       "invalid type: null, expected struct OkxResp at line 1 column 1"},
      {"array form too short", [] { return outcome<std::vector<BinancePrice>>("[[]]"); },
       "invalid length 0, expected struct BinancePrice with 1 element at line 1 column 3"},
      {"array form too long", [] { return outcome<std::vector<BinancePrice>>(R"([["A","B"]])"); },
       "invalid length 2, expected struct BinancePrice with 1 element at line 1 column 10"},
      {"array form ends before an optional text",
       [] { return outcome<std::vector<MexcSymbol>>(R"([["A","1","A","USDT"]])"); },
       "invalid length 4, expected struct MexcSymbol with 7 elements at line 1 column 21"},
      {"currency array form ends before market_cap", [] { return outcome<std::vector<GateCurrency>>(R"([["A"]])"); },
       "invalid length 1, expected struct GateCurrency with 3 elements at line 1 column 6"},
      {"trailing text", [] { return outcome<std::vector<BinancePrice>>("[] x"); },
       "trailing characters at line 1 column 4"},
      {"bad undeclared value", [] { return outcome<std::vector<BinancePrice>>(R"([{"symbol":"A","x":tru}])"); },
       "expected ident at line 1 column 20"},
  };
  // The case name goes into the failure text, since all cases fail on this same line.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.message) << c.what;
}

TEST(ScannerRecords, OptionalKeysAndDefaults) {
  // Three records with the same four keys: the first leaves the optional ones out, the second sets
  // two of them to null, the third fills those two and adds an undeclared nested key, which has to
  // be skipped whole.
  auto syms = json::read<std::vector<MexcSymbol>>(
      "[{" + kSym + "}, {" + kSym + R"(,"fullName":null,"conceptPlates":null,"isSpotTradingAllowed":true}, {)" + kSym +
      R"(,"fullName":"Abc","conceptPlates":[],"extra":{"deep":[1,2,{"a":null}]}}])");
  ASSERT_TRUE(syms) << syms.error().full();
  ASSERT_EQ(syms->size(), 3u);
  // A missing flag reads as false; a null one is an error, as the message table shows.
  EXPECT_FALSE((*syms)[0].isSpotTradingAllowed);
  EXPECT_FALSE((*syms)[0].conceptPlates.has_value());
  EXPECT_FALSE((*syms)[0].fullName.has_value());
  EXPECT_TRUE((*syms)[1].isSpotTradingAllowed);
  EXPECT_FALSE((*syms)[1].conceptPlates.has_value());
  // An empty list is a value of its own and stays apart from null or a missing key.
  ASSERT_TRUE((*syms)[2].conceptPlates.has_value());
  EXPECT_TRUE((*syms)[2].conceptPlates->empty());
  EXPECT_EQ((*syms)[2].fullName, "Abc");

  auto cur = json::read<std::vector<GateCurrency>>(R"([{"currency":"A"},{"currency":"B","market_cap":null,"category":["x"]}])");
  ASSERT_TRUE(cur);
  // category is a plain list: a missing key leaves it empty, but null is refused, unlike for
  // conceptPlates.
  EXPECT_TRUE((*cur)[0].category.empty());
  EXPECT_EQ((*cur)[1].category, std::vector<std::string>{"x"});

  auto tick = json::read<std::vector<GateTicker>>(R"([{"currency_pair":"A_USDT","quote_volume":null,"lowest_ask":"2"}])");
  ASSERT_TRUE(tick);
  EXPECT_FALSE((*tick)[0].quote_volume);
  EXPECT_EQ((*tick)[0].lowest_ask, "2");
}

TEST(ScannerRecords, ArrayFormReadsLikeObjectForm) {
  // One list may mix both forms, because the form is chosen per element.
  auto p = json::read<std::vector<BinancePrice>>(R"([["BTCUSDT"],{"symbol":"ETHUSDT"}])");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<BinancePrice>{{"BTCUSDT"}, {"ETHUSDT"}}));

  // The array form takes values by position: symbol, status, baseAsset, quoteAsset, fullName,
  // isSpotTradingAllowed, conceptPlates. The fifth must be there even if it is null, since a row
  // of four values fails; the last two may be left off, and the flag then reads as false.
  auto m = json::read<std::vector<MexcSymbol>>(R"([["A","1","A","USDT",null],["B","1","B","USDT","Bee",true,["Tokenized Stocks"]]])");
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_FALSE((*m)[0].isSpotTradingAllowed);
  EXPECT_TRUE((*m)[1].isSpotTradingAllowed);
  EXPECT_EQ((*m)[1].conceptPlates, std::vector<std::string>{"Tokenized Stocks"});

  // market_cap must hold its place, as null if need be, while category may be left off the end.
  auto g = json::read<std::vector<GateCurrency>>(R"([["A",null],["B","5",["meme"]]])");
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)[0].category.empty());
  EXPECT_EQ((*g)[1].market_cap, "5");
}

TEST(ScannerRecords, WholeAnswersOfEachSource) {
  // chainId has no place in AlphaToken and is passed over. The holder count stays text, so "+42"
  // keeps its plus sign.
  auto alpha = json::read<AlphaList>(
      R"({"code":"000000","data":[{"symbol":"pepe","name":"Pepe","marketCap":"123.5","holders":"+42","chainId":"56"}]})");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->data.at(0), (AlphaToken{"pepe", "Pepe", "123.5", "+42"}));

  auto okx = json::read<OkxResp>(
      R"({"code":"0","data":[{"instId":"ABC-USDT","last":"2","open24h":"1.6","volCcy24h":"100","bidPx":"1.9","askPx":"2.1","ts":"1"}]})");
  ASSERT_TRUE(okx);
  // The expected values follow the member order of OkxTicker, not the key order of the body: the
  // volume is second here and fourth there.
  EXPECT_EQ(okx->data.at(0), (OkxTicker{"ABC-USDT", "100", "2", "1.6", "1.9", "2.1"}));

  auto bybit = json::read<BybitResp>(
      R"({"retCode":0,"result":{"category":"spot","list":[{"symbol":"ABCUSDT","turnover24h":"5","price24hPcnt":"-0.1","bid1Price":"1","ask1Price":"1.1"}]}})");
  ASSERT_TRUE(bybit);
  EXPECT_EQ(bybit->result.list.at(0), (BybitTicker{"ABCUSDT", "5", "-0.1", "1", "1.1"}));

  // A failing element fails the whole list.
  EXPECT_FALSE(json::read<std::vector<MexcTicker>>(R"([{"symbol":"AUSDT"},{"symbol":7}])"));
}

}  // namespace
