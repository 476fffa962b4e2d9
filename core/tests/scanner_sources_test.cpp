/*
 * Pins down how exchange symbols, prices and listings become lookup tables keyed by base asset.
 * The first tests feed the string helpers tables of inputs and expected results, with an empty
 * optional meaning the input was rejected. The conversion tests then parse inline JSON and check
 * which rows survive, under which key and in which unit. The last test fills a Sources by hand and
 * checks the filter that combines the helper rules with the Binance spot set. Each JSON literal
 * must parse, because the result is dereferenced directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scanner/sources.hpp"

namespace json = velmora_core::json;
using namespace velmora_core::scanner;

namespace {

TEST(ScannerHelpers, BaseOfBinanceSymbols) {
  struct Case {
    const char* symbol;
    std::optional<std::string> spot;
    std::optional<std::string> futures;
  };
  // Both functions strip a USDT, USDC or FDUSD suffix and return nothing if no base is left. The
  // futures variant also drops one multiplier prefix, trying longer ones first: 1000000MOG must
  // give MOG, not 00MOG. For 100000X the prefix 10000 matches, which leaves 0X.
  const std::vector<Case> cases = {
      {"BTCUSDT", "BTC", "BTC"},
      {"ETHFDUSD", "ETH", "ETH"},
      {"SOLUSDC", "SOL", "SOL"},
      {"BTCUSDC", "BTC", "BTC"},
      {"USDT", std::nullopt, std::nullopt},
      {"FDUSD", std::nullopt, std::nullopt},
      {"ETHBTC", std::nullopt, std::nullopt},
      {"BTCTUSD", std::nullopt, std::nullopt},
      {"BTCBUSD", std::nullopt, std::nullopt},
      {"1000PEPEUSDT", "1000PEPE", "PEPE"},
      {"1000000MOGUSDT", "1000000MOG", "MOG"},
      {"10000SATSUSDT", "10000SATS", "SATS"},
      {"1MBABYDOGEUSDT", "1MBABYDOGE", "BABYDOGE"},
      {"100000XUSDT", "100000X", "0X"},  // the first matching prefix, removed once
      {"1000USDT", "1000", std::nullopt},  // a multiplier alone names nothing
      {"btcusdt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binance_base(c.symbol), c.spot) << c.symbol;
    EXPECT_EQ(futures_base(c.symbol), c.futures) << c.symbol;
  }
}

TEST(ScannerHelpers, NumbersAndLeveragedTokens) {
  struct NumCase {
    std::optional<std::string> text;
    std::optional<double> value;
  };
  // The whole string must be a finite decimal number, so spaces, hex, infinities and overflow such
  // as 1e999 give an empty result rather than zero.
  const std::vector<NumCase> nums = {
      {"12.5", 12.5}, {"1e3", 1000.0}, {"-0.1", -0.1}, {".5", 0.5}, {"", std::nullopt}, {"abc", std::nullopt},
      {"inf", std::nullopt}, {"NaN", std::nullopt}, {"1e999", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"0x10", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : nums) EXPECT_EQ(num(c.text), c.value) << c.text.value_or("(absent)");

  struct LevCase {
    const char* symbol;
    const char* name;
    bool leveraged;
  };
  // A symbol needs a digit followed by a capital L or S at its end. A non-empty name must then
  // confirm it with long or short in either case, which is why AB3L named Alpha Beta passes as an
  // ordinary token. With an empty name the symbol decides alone.
  const std::vector<LevCase> lev = {
      {"BTC3L", "BTC 3x Long", true}, {"ETH5S", "", true},         {"AB3L", "Alpha Beta", false},
      {"BTC3L", "BTC 3X LONG", true}, {"XRP2S", "XRP SHORT", true}, {"SOL", "", false},
      {"L", "", false},               {"3L", "", true},             {"BTC3l", "", false},
      {"BTC3X", "", false},           {"ABCS", "", false},
  };
  for (const auto& c : lev) EXPECT_EQ(is_leveraged(c.symbol, c.name), c.leveraged) << c.symbol << " / " << c.name;

  MexcSymbol stock{"AAPLUSDT", "1", "AAPL", "USDT", "Apple", true, std::vector<std::string>{"Tech", "Tokenized Stocks"}};
  EXPECT_TRUE(mexc_excluded(stock));
  // Plate names are matched with exact case, so the lowercase spelling no longer excludes the
  // symbol.
  stock.conceptPlates = std::vector<std::string>{"tokenized stocks"};
  EXPECT_FALSE(mexc_excluded(stock));
  // An absent full name counts like an empty one, so ETH5S is judged by its suffix.
  MexcSymbol lever{"ETH5SUSDT", "1", "ETH5S", "USDT", std::nullopt, true, std::nullopt};
  EXPECT_TRUE(mexc_excluded(lever));
  lever.fullName = "Ether Five";
  EXPECT_FALSE(mexc_excluded(lever));
}

TEST(ScannerHelpers, UpperCaseIsUnicode) {
  EXPECT_EQ(upper("pepe"), "PEPE");
  EXPECT_EQ(upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été
  // One letter can become two here. The literal is split because a hex escape would otherwise
  // swallow the following e as another digit.
  EXPECT_EQ(upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(upper("\xD0\xB4\xD0\xBE\xD0\xB3"), "\xD0\x94\xD0\x9E\xD0\x93");  // дог
  EXPECT_EQ(upper("a\xFF" "b"), "A\xFF" "B");  // stray byte kept
}

TEST(ScannerConversions, TickersKeyedByBaseOfUsdtMarkets) {
  auto mexc = mexc_ticker_table(*json::read<std::vector<MexcTicker>>(
      R"([{"symbol":"ABCUSDT","quoteVolume":"1000","priceChangePercent":"0.0525","bidPrice":"1","askPrice":"1.01"},
          {"symbol":"ABCUSDC","quoteVolume":"5"},{"symbol":"XYZUSDT","priceChangePercent":"bad"}])"));
  ASSERT_EQ(mexc.size(), 2u);
  // MEXC and Bybit send the change as a fraction, so 0.0525 becomes 5.25 percent. An unreadable
  // number empties that field only, and the XYZ row stays.
  EXPECT_DOUBLE_EQ(*mexc.at("ABC").change_24h_pct, 5.25);
  EXPECT_EQ(mexc.at("ABC").volume_24h, 1000.0);
  EXPECT_FALSE(mexc.at("XYZ").change_24h_pct);

  auto bybit = bybit_ticker_table(*json::read<BybitResp>(
      R"({"result":{"list":[{"symbol":"ABCUSDT","price24hPcnt":"-0.1"},{"symbol":"ABCUSDC","price24hPcnt":"1"}]}})"));
  ASSERT_EQ(bybit.size(), 1u);
  EXPECT_DOUBLE_EQ(*bybit.at("ABC").change_24h_pct, -10.0);

  auto gate = gate_ticker_table(*json::read<std::vector<GateTicker>>(
      R"([{"currency_pair":"ABC_USDT","change_percentage":"3.5","highest_bid":"1","lowest_ask":"2"},
          {"currency_pair":"ABC_USDC","change_percentage":"9"},
          {"currency_pair":"ABC_USDT","change_percentage":"4"}])"));
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate.at("ABC").change_24h_pct, 4.0);  // the later row wins
  // The later row replaces the whole entry instead of merging into it, so the bid of 1 from the
  // first row is gone. Gate's change is already in percent and is not scaled.
  EXPECT_FALSE(gate.at("ABC").bid);

  auto okx = okx_ticker_table(*json::read<OkxResp>(
      R"({"data":[{"instId":"A-USDT","last":"2","open24h":"1.6","volCcy24h":"7","bidPx":"1.9","askPx":"2.1"},
                  {"instId":"B-USDT","last":"2","open24h":"0","volCcy24h":"7","bidPx":"1","askPx":"2"},
                  {"instId":"C-USDT","open24h":"1","volCcy24h":"7"},
                  {"instId":"D-USDT","last":"2","volCcy24h":"7"},
                  {"instId":"E-BTC","last":"2","open24h":"1"}]})"));
  ASSERT_EQ(okx.size(), 4u);
  // OKX gives no percentage here, so it is derived from last and open: 2 / 1.6 - 1 = 0.25, or 25
  // percent.
  EXPECT_DOUBLE_EQ(*okx.at("A").change_24h_pct, 25.0);
  // A zero open, a missing last and a missing open each leave the change empty, while the row
  // keeps its volume.
  for (const char* k : {"B", "C", "D"}) {
    EXPECT_FALSE(okx.at(k).change_24h_pct) << k;
    EXPECT_EQ(okx.at(k).volume_24h, 7.0) << k;
  }
  EXPECT_EQ(okx.at("B").bid, 1.0);
}

TEST(ScannerConversions, TablesKeepWhatQualifies) {
  auto alpha = alpha_table(*json::read<AlphaList>(
      R"({"data":[{"symbol":"pepe","name":"first"},{"symbol":"PEPE","name":"second"},{"symbol":"Wif","name":"w"}]})"));
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha.at("PEPE").name, "second");
  // Only the key is upper-cased; the stored symbol keeps its original spelling.
  EXPECT_EQ(alpha.at("WIF").symbol, "Wif");

  auto pairs = gate_pair_list(*json::read<std::vector<GatePair>>(
      R"([["A","a","USDT",1],["B","b","USDC",2],["C","c","usdt",3],["D","d","USDT",4]])"));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].base, "A");
  EXPECT_EQ(pairs[1].base, "D");

  // Rows are arrays read by position. Each row after the first breaks one condition: status,
  // trading flag, quote, and a flag left out at the end, which does not count as true.
  auto syms = mexc_symbol_list(*json::read<MexcInfo>(R"({"symbols":[
      ["AUSDT","1","A","USDT",null,true],["BUSDT","2","B","USDT",null,true],["CUSDT","1","C","USDT",null,false],
      ["DUSDC","1","D","USDC",null,true],["EUSDT","1","E","USDT",null]]})"));
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0].symbol, "AUSDT");

  auto spot = spot_bases(*json::read<std::vector<BinancePrice>>(R"([["BTCUSDT"],["BTCFDUSD"],["ETHBTC"]])"));
  EXPECT_EQ(spot, (std::unordered_set<std::string>{"BTC"}));

  auto cur = gate_currency_table(*json::read<std::vector<GateCurrency>>(R"([["abc","1"],["ABC","2"]])"));
  EXPECT_EQ(cur.size(), 2u);  // case kept
}

TEST(ScannerConversions, MexcCandidatesFilterTheList) {
  Sources s;
  s.binance_spot = {"BTC"};
  s.mexc_symbols = {
      {"BTCUSDT", "1", "BTC", "USDT", std::nullopt, true, std::nullopt},
      {"NEWUSDT", "1", "NEW", "USDT", std::nullopt, true, std::nullopt},
      {"TSLAUSDT", "1", "TSLA", "USDT", std::nullopt, true, std::vector<std::string>{"Tokenized Stocks"}},
      {"ETH3LUSDT", "1", "ETH3L", "USDT", std::string("ETH 3x Long"), true, std::nullopt},
      {"ZZZUSDT", "1", "ZZZ", "USDT", std::nullopt, true, std::nullopt},
  };
  auto c = s.mexc_candidates();
  ASSERT_EQ(c.size(), 2u);
  // Candidates are pointers into mexc_symbols in list order, so they are valid only while that
  // vector lives and is not reallocated. BTC drops out as a Binance spot base, TSLA by its plate
  // and ETH3L as a leveraged token.
  EXPECT_EQ(c[0], &s.mexc_symbols[1]);
  EXPECT_EQ(c[1], &s.mexc_symbols[4]);
}

}  // namespace
