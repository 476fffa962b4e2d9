/*
 * Checks the JSON reader and writer by comparing their results with exact text, error messages and
 * positions included. Plain structs are tied to JSON keys by `json::Record` specializations, and
 * `outcome<T>` reads a document through them and renders either the value or the error as one
 * string. Most reader rules are rows in `cases()`, which a single test runs. The tests after it
 * cover what one string per document cannot show: raw text, buffer handling, repeated and threaded
 * reads, the depth limit, strict parsing and the writers. The specializations must stand between
 * the structs and the first use of `outcome<T>`, because that use instantiates the reader for the
 * type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_value.hpp"

namespace json = velmora_core::json;

namespace {

// Small records shaped like the exchange answers the scanner reads.
struct BinancePrice {
  std::string symbol;
};
// The two optional members take JSON null as none, while `symbol` and `name` must be strings. A 5
// sent as the name of the second token fails the whole list, even though the first token was good.
struct AlphaToken {
  std::string symbol;
  std::string name;
  std::optional<std::string> marketCap;
  std::optional<std::string> holders;
};
struct AlphaList {
  std::vector<AlphaToken> data;
};
// All four keys are required, since none of them is optional or flagged in the Record. A missing
// `base_name` is an error and is not replaced by an empty string, and null is refused there too.
struct GatePair {
  std::string base;
  std::string base_name;
  std::string quote;
  // Must be a JSON integer within the signed 64-bit range; the initial 0 does not make the key
  // optional. -9223372036854775808 is accepted and 9223372036854775808 is an "invalid value".
  // 100000000000000000000 no longer fits 64 bits, so it is reported as a floating point number,
  // just as 1e3 is reported as `1000.0`.
  std::int64_t buy_start = 0;
};
struct GateCurrency {
  std::string currency;
  std::optional<std::string> market_cap;
  // A missing key leaves this list empty, but null and `{}` are type errors. The two situations
  // differ because the Record's `may_end` forgives absence and not a wrong kind.
  std::vector<std::string> category;
};
// Shows three ways a member can be treated: required strings, an optional text, and two trailing
// members that may be left out. `status` is text, so `"status":1` fails instead of being
// converted, and one such element fails the whole `symbols` list.
struct MexcSymbol {
  std::string symbol;
  std::string status;
  std::string baseAsset;
  std::string quoteAsset;
  std::optional<std::string> fullName;
  // Absent means false, whereas null and "x" are errors. A plain bool has no way to hold null,
  // unlike the optional members next to it.
  bool isSpotTradingAllowed = false;
  // Keeps none and an empty list apart: null or a missing key renders as `null`, and `[]` renders
  // as `[]`. When a list is present its elements are still checked, so `["x",2]` fails at the 2.
  std::optional<std::vector<std::string>> conceptPlates;
};
struct MexcInfo {
  std::vector<MexcSymbol> symbols;
};
struct BybitTicker {
  std::string symbol;
  std::optional<std::string> bid1Price;
};
struct BybitList {
  std::vector<BybitTicker> list;
};
// The list sits two levels down, so errors must carry their position up through `result` and
// `list`. In `{"result":{"list":[{"symbol":"A"},{"bid1Price":"1"}]}}` the second ticker lacks
// `symbol`, and the error names column 51, the closing brace of that ticker and not of the answer.
struct BybitResp {
  BybitList result;
};
// Prices are texts here, and a number such as 1.25 or a boolean is refused even though the members
// are optional. Optional widens the accepted kinds by null alone.
struct OkxTicker {
  std::string instId;
  std::optional<std::string> last;
  std::optional<std::string> bidPx;
};
struct OkxResp {
  std::vector<OkxTicker> data;
};
// The other kinds: ranged integers, floats, raw values, optional records, nested lists.
struct Token {
  std::string mint;
  // The range of the member type is enforced: 255 is accepted, while 300 and -1 give "invalid
  // value ... expected u8" instead of wrapping around.
  std::uint8_t decimals = 0;
};
// Everything but `token` is flagged `absent_ok` in the Record, and `token` is optional, so `{}` is
// a complete document for this type. It renders with the initial values written below, which is
// why those values appear in the expected strings.
struct Misc {
  std::optional<Token> token;
  std::int32_t small = 0;
  // Covers the upper half of the unsigned range: 18446744073709551615 must come through whole,
  // although it does not fit a signed 64-bit integer.
  std::uint64_t big = 0;
  // Accepts integers as well as fractions, so 1 renders as `1.0` and a thirty-digit integer is
  // rounded to the nearest double. A quoted "1.5" is refused, and -1e999 is out of range.
  double f = 0;
  // Takes a value of whatever kind, but the value must still be well-formed: `{"a":[1,}}` fails at
  // the brace after the comma. When the key is absent it renders as null.
  json::Raw extra;
  std::vector<std::vector<std::string>> levels;
};
// Free names to records, like the download artifacts per platform.
struct Shelf {
  // Names here are data, not declared keys, so a repeated name replaces the earlier entry where a
  // repeated declared key would be an error. `std::map` keeps the names sorted, so a document
  // giving `b` then `a` renders `a` first. The key itself is required and null is not taken for an
  // empty map.
  std::map<std::string, Token> items;
};

}  // namespace

// The anonymous namespace is closed before these specializations because a specialization has to
// be declared in a namespace that encloses its primary template. The anonymous one does not
// enclose `velmora_core::json`, so moving them inside would not compile.
template <>
struct json::Record<BinancePrice> {
  // This text appears in messages such as "expected struct BinancePrice with 1 element". Changing
  // it changes the expected strings in the table.
  static constexpr std::string_view name = "BinancePrice";
  static constexpr auto fields = std::tuple{json::field("symbol", &BinancePrice::symbol)};
};
template <>
struct json::Record<AlphaToken> {
  static constexpr std::string_view name = "AlphaToken";
  // The order of this tuple matters twice: it is the order in which a value is rendered and the
  // order in which the array form of a record is read. Reordering entries changes both.
  static constexpr auto fields =
      std::tuple{json::field("symbol", &AlphaToken::symbol), json::field("name", &AlphaToken::name),
                 json::field("marketCap", &AlphaToken::marketCap), json::field("holders", &AlphaToken::holders)};
};
template <>
struct json::Record<AlphaList> {
  static constexpr std::string_view name = "AlphaList";
  static constexpr auto fields = std::tuple{json::field("data", &AlphaList::data)};
};
template <>
struct json::Record<GatePair> {
  static constexpr std::string_view name = "GatePair";
  static constexpr auto fields =
      std::tuple{json::field("base", &GatePair::base), json::field("base_name", &GatePair::base_name),
                 json::field("quote", &GatePair::quote), json::field("buy_start", &GatePair::buy_start)};
};
template <>
struct json::Record<GateCurrency> {
  static constexpr std::string_view name = "GateCurrency";
  // `may_end` lets the array form stop before `category`, so `["A",null]` is complete. `["A"]` is
  // not: it ends before `market_cap`, which is optional but carries no flag, and fails as length 1
  // where 3 elements are expected.
  static constexpr auto fields =
      std::tuple{json::field("currency", &GateCurrency::currency), json::field("market_cap", &GateCurrency::market_cap),
                 json::field("category", &GateCurrency::category, json::may_end)};
};
template <>
struct json::Record<MexcSymbol> {
  static constexpr std::string_view name = "MexcSymbol";
  // The members flagged `may_end` stand last, because an array can only leave out its tail.
  // `["A","1","A","U",null]` gives the first five and takes false and none for the other two.
  // Adding an unflagged field behind them would make that short form fail.
  static constexpr auto fields = std::tuple{
      json::field("symbol", &MexcSymbol::symbol),
      json::field("status", &MexcSymbol::status),
      json::field("baseAsset", &MexcSymbol::baseAsset),
      json::field("quoteAsset", &MexcSymbol::quoteAsset),
      json::field("fullName", &MexcSymbol::fullName),
      json::field("isSpotTradingAllowed", &MexcSymbol::isSpotTradingAllowed, json::may_end),
      json::field("conceptPlates", &MexcSymbol::conceptPlates, json::may_end)};
};
template <>
struct json::Record<MexcInfo> {
  static constexpr std::string_view name = "MexcInfo";
  static constexpr auto fields = std::tuple{json::field("symbols", &MexcInfo::symbols)};
};
template <>
struct json::Record<BybitTicker> {
  static constexpr std::string_view name = "BybitTicker";
  static constexpr auto fields =
      std::tuple{json::field("symbol", &BybitTicker::symbol), json::field("bid1Price", &BybitTicker::bid1Price)};
};
template <>
struct json::Record<BybitList> {
  static constexpr std::string_view name = "BybitList";
  static constexpr auto fields = std::tuple{json::field("list", &BybitList::list)};
};
template <>
struct json::Record<BybitResp> {
  static constexpr std::string_view name = "BybitResp";
  static constexpr auto fields = std::tuple{json::field("result", &BybitResp::result)};
};
template <>
struct json::Record<OkxTicker> {
  static constexpr std::string_view name = "OkxTicker";
  // Neither optional price is flagged, so the object form may omit them but the array form may
  // not. `{"instId":"A"}` needs no prices, while `["A","1"]` fails with "invalid length 2,
  // expected struct OkxTicker with 3 elements".
  static constexpr auto fields = std::tuple{json::field("instId", &OkxTicker::instId),
                                            json::field("last", &OkxTicker::last), json::field("bidPx", &OkxTicker::bidPx)};
};
template <>
struct json::Record<OkxResp> {
  static constexpr std::string_view name = "OkxResp";
  static constexpr auto fields = std::tuple{json::field("data", &OkxResp::data)};
};
template <>
struct json::Record<Token> {
  static constexpr std::string_view name = "Token";
  static constexpr auto fields = std::tuple{json::field("mint", &Token::mint), json::field("decimals", &Token::decimals)};
};
template <>
struct json::Record<Misc> {
  static constexpr std::string_view name = "Misc";
  // `absent_ok` is what permits a plain, non-optional member to be missing; without it a missing
  // `small` would fail as a missing field, as `decimals` does in `Token`. `token` needs no flag
  // because an optional already reads as none when its key is absent.
  static constexpr auto fields = std::tuple{
      json::field("token", &Misc::token),  json::field("small", &Misc::small, json::absent_ok),
      json::field("big", &Misc::big, json::absent_ok), json::field("f", &Misc::f, json::absent_ok),
      json::field("extra", &Misc::extra, json::absent_ok), json::field("levels", &Misc::levels, json::absent_ok)};
};
template <>
struct json::Record<Shelf> {
  static constexpr std::string_view name = "Shelf";
  static constexpr auto fields = std::tuple{json::field("items", &Shelf::items)};
};

namespace {

// Reads `doc` as T and renders the outcome: the value as compact JSON in declared key order,
// or "error: " and the message.
template <typename T>
std::string outcome(std::string_view doc) {
  auto r = json::read<T>(doc);
  // Failure is folded into the same string as success, so a row needs a single expected text. The
  // two cannot be confused, since no JSON value starts with an `e`.
  if (!r) return "error: " + fmt::format("{:#}", r.error());
  // Rendering goes through the Record again, so declared members are written even if the document
  // left them out, and undeclared keys vanish. A row therefore shows the defaults that were filled
  // in as well as what was read.
  return json::compact(json::to_value(*r));
}

// One row of the table. `std::function` hides the record type, so rows for different types can sit
// in one vector.
struct Case {
  const char* what;
  std::function<std::string(std::string_view)> read;
  // A `std::string` and not a C string, so that a document can contain NUL bytes. Such rows pass
  // an explicit length: `std::string("null\0", 5)` keeps the fifth byte, which the reader must
  // then report at column 5. Built from the literal alone, the document would end at `null` and be
  // accepted.
  std::string doc;
  std::string expected;
};

// Each of these constants is a plain function pointer to one instantiation of `outcome`, which
// gives the rows a short name for the type they read.
const auto binance_list = outcome<std::vector<BinancePrice>>;
const auto binance = outcome<BinancePrice>;
const auto alpha = outcome<AlphaList>;
const auto gate_pairs = outcome<std::vector<GatePair>>;
const auto gate_pair = outcome<GatePair>;
const auto gate_currencies = outcome<std::vector<GateCurrency>>;
const auto mexc = outcome<MexcInfo>;
const auto mexc_symbol = outcome<MexcSymbol>;
const auto bybit = outcome<BybitResp>;
const auto okx = outcome<OkxResp>;
const auto misc = outcome<Misc>;
// Elements must be strings, so a null in the list fails at its own column. A colon after an
// element, as in `["a":"b"},"c"]`, is caught at column 5, where a comma or closing bracket has to
// stand.
const auto texts = outcome<std::vector<std::string>>;
const auto shelf = outcome<Shelf>;
// Exercises literals with more digits than a double can hold. 1.234567890123456789 must round to
// 1.2345678901234567. Too small a magnitude becomes zero with its sign kept, so -1e-400 gives
// `-0.0`, but too large a one such as 1.5e400 is an error.
const auto floats = outcome<std::vector<double>>;
// A raw value as its kept text.
std::string raw(std::string_view doc) {
  auto r = json::read<json::Raw>(doc);
  if (!r) return "error: " + fmt::format("{:#}", r.error());
  // Returns the stored text without rendering it. Going through `to_value` and `compact` would
  // lose the original spacing, as the `extra` row of `Misc` shows.
  return r->text;
}
// Reads an optional at the root, where null is a full answer and renders as `null`. With some
// other literal the message names the inner type: `true` gives "expected struct Token".
const auto optional_token = outcome<std::optional<Token>>;
const auto optional_text = outcome<std::optional<std::string>>;
const auto flag = outcome<bool>;

// These members take 50 characters, and with the opening brace and `,"buy_start":` in front the
// value begins at column 65. The `buy_start` rows expect their errors there, so editing this text
// shifts those columns.
const std::string kPair = R"("base":"ABC","base_name":"Abc Coin","quote":"USDT")";

std::vector<Case> cases() {
  return {
      // Whole answers and empty lists.
      {"empty list answer", binance_list, "[]", "[]"},
      {"list answer", binance_list, R"([{"symbol":"BTCUSDT","price":"1"}, {"symbol":"ETHUSDT"}])",
       R"([{"symbol":"BTCUSDT"},{"symbol":"ETHUSDT"}])"},
      {"empty wrapped list", alpha, R"({"data":[]})", R"({"data":[]})"},
      {"empty Bybit list", bybit, R"({"retCode":0,"result":{"category":"spot","list":[]}})",
       R"({"result":{"list":[]}})"},
      {"whitespace around the value", binance, " \r\n\t{\"symbol\" : \"X\"} \n ", R"({"symbol":"X"})"},
      {"alpha tokens", alpha, R"({"data":[{"symbol":"A","name":"An","marketCap":null,"holders":"12"}]})",
       R"({"data":[{"symbol":"A","name":"An","marketCap":null,"holders":"12"}]})"},

      // Required keys and their kinds.
      {"pair without base_name", gate_pairs, R"([{"base":"A","quote":"USDT","buy_start":1}])",
       "error: missing field `base_name` at line 1 column 42"},
      {"base_name null", gate_pairs, R"([{"base":"A","base_name":null,"quote":"USDT","buy_start":1}])",
       "error: invalid type: null, expected a string at line 1 column 26"},
      {"negative buy_start", gate_pair, "{" + kPair + R"(,"buy_start":-1700000000})",
       R"({"base":"ABC","base_name":"Abc Coin","quote":"USDT","buy_start":-1700000000})"},
      {"buy_start with fraction", gate_pair, "{" + kPair + R"(,"buy_start":1.5})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 65"},
      {"buy_start with exponent", gate_pair, "{" + kPair + R"(,"buy_start":1e3})",
       "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 65"},
      {"buy_start as string", gate_pair, "{" + kPair + R"(,"buy_start":"1"})",
       "error: invalid type: string \"1\", expected i64 at line 1 column 65"},
      {"buy_start null", gate_pair, "{" + kPair + R"(,"buy_start":null})",
       "error: invalid type: null, expected i64 at line 1 column 65"},
      {"buy_start above i64", gate_pair, "{" + kPair + R"(,"buy_start":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 65"},
      {"buy_start at i64 minimum", gate_pair, "{" + kPair + R"(,"buy_start":-9223372036854775808})",
       R"({"base":"ABC","base_name":"Abc Coin","quote":"USDT","buy_start":-9223372036854775808})"},
      {"buy_start beyond 64 bits", gate_pair, "{" + kPair + R"(,"buy_start":100000000000000000000})",
       "error: invalid type: floating point `100000000000000000000.0`, expected i64 at line 1 column 65"},

      // Flags and optional lists.
      {"symbol without the flag", mexc, R"({"symbols":[{"symbol":"AUSDT","status":"1","baseAsset":"A","quoteAsset":"USDT"}]})",
       R"({"symbols":[{"symbol":"AUSDT","status":"1","baseAsset":"A","quoteAsset":"USDT","fullName":null,"isSpotTradingAllowed":false,"conceptPlates":null}]})"},
      {"flag null", mexc_symbol, R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","isSpotTradingAllowed":null})",
       "error: invalid type: null, expected a boolean at line 1 column 84"},
      {"flag as string", mexc_symbol, R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","isSpotTradingAllowed":"x"})",
       "error: invalid type: string \"x\", expected a boolean at line 1 column 84"},
      {"status as number", mexc_symbol, R"({"symbol":"A","status":1,"baseAsset":"A","quoteAsset":"U"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 24"},
      {"status as number fails the list", mexc,
       R"({"symbols":[{"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U"},)"
       "\n" R"( {"symbol":"B","status":1,"baseAsset":"B","quoteAsset":"U"}]})",
       "error: invalid type: integer `1`, expected a string at line 2 column 25"},
      {"conceptPlates null", mexc_symbol, R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","conceptPlates":null,"isSpotTradingAllowed":true})",
       R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","fullName":null,"isSpotTradingAllowed":true,"conceptPlates":null})"},
      {"conceptPlates empty", mexc_symbol, R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","conceptPlates":[]})",
       R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","fullName":null,"isSpotTradingAllowed":false,"conceptPlates":[]})"},
      {"conceptPlates holding a number", mexc_symbol, R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","conceptPlates":["x",2]})",
       "error: invalid type: integer `2`, expected a string at line 1 column 82"},
      {"category absent", gate_currencies, R"([{"currency":"A"}])",
       R"([{"currency":"A","market_cap":null,"category":[]}])"},
      {"category null", gate_currencies, R"([{"currency":"A","category":null}])",
       "error: invalid type: null, expected a sequence at line 1 column 29"},
      {"category object", gate_currencies, R"([{"currency":"A","category":{}}])",
       "error: invalid type: map, expected a sequence at line 1 column 29"},

      // Texts sent as numbers, null as none.
      {"price as number", okx, R"({"data":[{"instId":"A-USDT","last":1.25}]})",
       "error: invalid type: floating point `1.25`, expected a string at line 1 column 36"},
      {"price null", okx, R"({"data":[{"instId":"A-USDT","last":null,"bidPx":"2"}]})",
       R"({"data":[{"instId":"A-USDT","last":null,"bidPx":"2"}]})"},
      {"price as boolean", okx, R"({"data":[{"instId":"A-USDT","bidPx":true}]})",
       "error: invalid type: boolean `true`, expected a string at line 1 column 37"},

      // Keys: exact bytes, escapes resolved, duplicates.
      {"key differing in case", binance_list, R"([{"Symbol":"BTCUSDT"}])",
       "error: missing field `symbol` at line 1 column 21"},
      {"escaped key matches", binance, R"({"sym\u0062ol":"X"})", R"({"symbol":"X"})"},
      {"duplicate through an escape", binance, R"({"symbol":"X","sym\u0062ol":"Y"})",
       "error: duplicate field `symbol` at line 1 column 15"},
      {"duplicate optional key", okx, R"({"data":[{"instId":"A","last":"1","last":"2"}]})",
       "error: duplicate field `last` at line 1 column 35"},
      {"duplicate null optional key", okx, R"({"data":[{"last":null,"instId":"A","last":null}]})",
       "error: duplicate field `last` at line 1 column 36"},
      {"undeclared duplicates pass", binance, R"({"p":1,"p":2,"symbol":"X"})", R"({"symbol":"X"})"},
      {"escaped text value", binance, R"({"symbol":"a\"b\\c\u00e9\ud83d\ude00"})",
       "{\"symbol\":\"a\\\"b\\\\c\xC3\xA9\xF0\x9F\x98\x80\"}"},

      // Undeclared values are skipped but must be well-formed.
      {"skipped values of every kind", binance,
       R"({"a":{"b":[1,-2.5e3,"x\n",true,false,null,{}],"c":[]},"symbol":"X","z":123456789012345678901234})",
       R"({"symbol":"X"})"},
      {"bad literal in a skipped value", binance, R"({"a":1,"b":tru,"symbol":"X"})",
       "error: expected ident at line 1 column 12"},
      {"bad literal at the end", binance, R"({"symbol":"X","b":tru})", "error: expected ident at line 1 column 19"},
      {"bad null in a skipped value", binance, R"({"symbol":"X","b":[nul]})", "error: expected ident at line 1 column 20"},
      {"bad number in a skipped value", binance, R"({"symbol":"X","b":01})", "error: invalid number at line 1 column 19"},
      {"bad escape in a skipped value", binance, R"({"symbol":"X","b":"\q"})", "error: invalid escape at line 1 column 20"},
      {"bad escape in a skipped key", binance, R"({"symbol":"X","\x":1})", "error: invalid escape at line 1 column 16"},
      // Half a surrogate pair is well-formed JSON: skipped, it passes; read as text, it fails.
      {"lone surrogate in a skipped value", binance, R"({"symbol":"X","b":"\ud800"})", R"({"symbol":"X"})"},
      {"broken emoji in a skipped value", binance, R"({"desc":"fire \ud83d!","symbol":"X","n":{"d":["\udc00"]}})",
       R"({"symbol":"X"})"},
      {"lone surrogate in a skipped key", binance, R"({"\ud83d":1,"symbol":"X","o":{"\udc00x":2}})",
       R"({"symbol":"X"})"},
      {"lone surrogate in a text", binance, R"({"symbol":"\ud83d"})",
       "error: invalid unicode code point at line 1 column 12"},
      {"high surrogate without its low half", okx, R"({"data":[{"instId":"A","last":"1\ud83d\u0041"}]})",
       "error: invalid unicode code point at line 1 column 33"},
      {"lone surrogate in a text of a list", texts, R"(["a", "b\udc00"])",
       "error: invalid unicode code point at line 1 column 9"},
      {"missing comma in a skipped object", binance, R"({"symbol":"X","b":{"c":1 "d":2}})",
       "error: expected `,` or `}` at line 1 column 26"},
      {"missing comma in a skipped array", binance, R"({"symbol":"X","b":[1 2]})",
       "error: expected `,` or `]` at line 1 column 22"},
      {"trailing comma in a skipped array", binance, R"({"symbol":"X","b":[1,]})", "error: trailing comma at line 1 column 22"},
      {"trailing comma in the record", binance, R"({"symbol":"X",})", "error: trailing comma at line 1 column 15"},
      {"missing colon", binance, R"({"symbol" "X"})", "error: expected `:` at line 1 column 11"},
      {"key not a string", binance, R"({symbol:"X"})", "error: key must be a string at line 1 column 2"},
      {"control character in a string", binance, "{\"symbol\":\"a\x01\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"NUL in a string", binance, std::string("{\"symbol\":\"a\0\"}", 16),
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"NUL after the value", binance, std::string("{\"symbol\":\"a\"}\0", 15), "error: trailing characters at line 1 column 15"},
      {"number out of range", misc, R"({"f":-1e999})", "error: number out of range at line 1 column 6"},
      {"huge skipped number", binance, R"({"symbol":"X","c":1e999})", R"({"symbol":"X"})"},
      {"invalid UTF-8", binance, "{\"symbol\":\"a\xFF\"}", "error: invalid UTF-8 at line 1 column 13"},
      {"overlong UTF-8", binance, "{\"symbol\":\"\xC0\xAF\"}", "error: invalid UTF-8 at line 1 column 12"},
      {"UTF-8 surrogate", binance, "{\"symbol\":\"\xED\xA0\x80\"}", "error: invalid UTF-8 at line 1 column 12"},
      {"cut UTF-8 in a skipped key", binance, "{\"symbol\":\"X\",\"\xE2\x82\":1}", "error: invalid UTF-8 at line 1 column 16"},
      {"UTF-8 text", binance, "{\"symbol\":\"\xE2\x82\xAC\xF0\x9F\x9A\x80\"}", "{\"symbol\":\"\xE2\x82\xAC\xF0\x9F\x9A\x80\"}"},

      // A value taken for a key: every string is consumed before the reader moves on.
      {"string value followed by a colon", binance, R"({"symbol":"X","a":"2":0}})",
       "error: expected `,` or `}` at line 1 column 22"},
      {"declared string followed by a colon", binance, R"({"symbol":"X":"Y"})",
       "error: expected `,` or `}` at line 1 column 14"},
      {"declared key twice behind a colon", binance, R"({"symbol":"X","a":"symbol":"Y"})",
       "error: expected `,` or `}` at line 1 column 27"},
      {"text list element followed by a colon", texts, R"(["a":"b"},"c"])",
       "error: expected `,` or `]` at line 1 column 5"},
      {"optional text followed by a colon", okx, R"({"data":[{"instId":"A","last":"1":"2"}]})",
       "error: expected `,` or `}` at line 1 column 34"},

      // Top-level literals: the whole word and nothing after it.
      {"null with a letter after it", raw, "nullx", "error: expected ident at line 1 column 1"},
      {"null with a digit after it", raw, "null1", "error: expected ident at line 1 column 1"},
      {"null with a semicolon after it", raw, "null;", "error: trailing characters at line 1 column 5"},
      {"false with a letter after it", raw, "falsex", "error: expected ident at line 1 column 1"},
      {"true with a letter after it", raw, "truex", "error: expected ident at line 1 column 1"},
      {"optional record of nullx", optional_token, "nullx", "error: expected ident at line 1 column 1"},
      {"optional record of null;", optional_token, " null;", "error: trailing characters at line 1 column 6"},
      {"optional record of null", optional_token, " null\n", "null"},
      {"NUL after a top-level null", raw, std::string("null\0", 5), "error: trailing characters at line 1 column 5"},
      {"nested null with a letter after it", texts, "[nullx]", "error: expected ident at line 1 column 2"},
      {"nested false with a letter after it", binance, R"({"symbol":"X","b":falsex})",
       "error: expected ident at line 1 column 19"},
      // A string right after a top-level literal is a second value, with or without a blank.
      {"null, a blank and a string", raw, R"(null "}")", "error: trailing characters at line 1 column 6"},
      {"null and a brace string", raw, R"(null"}")", "error: trailing characters at line 1 column 5"},
      {"null and a bracket string", raw, R"(null"]")", "error: trailing characters at line 1 column 5"},
      {"null and a comma string", raw, R"(null",")", "error: trailing characters at line 1 column 5"},
      {"null and a colon string", raw, R"(null":")", "error: trailing characters at line 1 column 5"},
      {"null and an opening brace string", raw, R"(null"{")", "error: trailing characters at line 1 column 5"},
      {"null and a letter string", raw, R"(null"x")", "error: trailing characters at line 1 column 5"},
      {"optional text of null and a brace string", optional_text, R"(null"}")",
       "error: trailing characters at line 1 column 5"},
      {"optional text of null and a bracket string", optional_text, R"( null"]")",
       "error: trailing characters at line 1 column 6"},
      {"optional text of null and a comma string", optional_text, R"(null",")",
       "error: trailing characters at line 1 column 5"},
      {"optional text of null and a colon string", optional_text, R"(null":")",
       "error: trailing characters at line 1 column 5"},
      {"optional record of null and a brace string", optional_token, R"(null"}")",
       "error: trailing characters at line 1 column 5"},
      {"optional record of null and a colon string", optional_token, R"(null":")",
       "error: trailing characters at line 1 column 5"},
      {"true and a brace string", flag, R"(true"}")", "error: trailing characters at line 1 column 5"},
      {"false and a comma string", flag, R"(false",")", "error: trailing characters at line 1 column 6"},
      {"raw true and a colon string", raw, R"(true":")", "error: trailing characters at line 1 column 5"},
      {"raw false and a bracket string", raw, R"(false"]")", "error: trailing characters at line 1 column 6"},
      // Blanks after a top-level literal, however many, are allowed.
      {"true and three blanks", flag, "true   ", "true"},
      {"true and every kind of blank", flag, " true \t\r\n  ", "true"},
      {"false and a line end", flag, "false\r\n", "false"},
      {"false and many blanks", flag, "false" + std::string(100, ' '), "false"},
      {"raw true and three blanks", raw, "true   ", "true"},
      {"raw false and a line end", raw, "false\r\n", "false"},
      {"raw null and many blanks", raw, "null      \n", "null"},
      {"optional text of null and many blanks", optional_text, "null      \n", "null"},
      {"optional text of false and blanks", optional_text, "false  ",
       "error: invalid type: boolean `false`, expected a string at line 1 column 1"},
      {"optional record of true and blanks", optional_token, "true   ",
       "error: invalid type: boolean `true`, expected struct Token at line 1 column 1"},
      {"record root of false and blanks", okx, "false\r\n",
       "error: invalid type: boolean `false`, expected struct OkxResp at line 1 column 1"},
      {"list root of true and blanks", texts, "true   ", "error: invalid type: boolean `true`, expected a sequence at line 1 column 1"},
      {"true, blanks and a letter", flag, "true   x", "error: trailing characters at line 1 column 8"},
      {"false, blanks and a second false", flag, "false  false", "error: trailing characters at line 1 column 8"},

      // A whole answer: one value and nothing else.
      {"trailing characters", binance_list, R"([{"symbol":"X"}] x)", "error: trailing characters at line 1 column 18"},
      {"second value", binance, "{\"symbol\":\"X\"}\n{}", "error: trailing characters at line 2 column 1"},
      {"empty body", binance_list, "", "error: EOF while parsing a value at line 1 column 1"},
      {"blank body", binance_list, "  \n ", "error: EOF while parsing a value at line 2 column 2"},
      {"cut short", binance_list, R"([{"symbol":"X"},)", "error: EOF while parsing a value at line 1 column 17"},
      {"unclosed list", binance_list, R"([{"symbol":"X"})", "error: EOF while parsing a list at line 1 column 16"},
      {"unclosed string", binance_list, R"([{"symbol":"X)", "error: EOF while parsing a string at line 1 column 14"},
      {"not JSON", binance_list, "<html>", "error: expected value at line 1 column 1"},

      // Records where something else stands.
      {"list where a record stands", okx, R"({"data":[1]})", "error: invalid type: integer `1`, expected struct OkxTicker at line 1 column 10"},
      {"string where the answer stands", okx, R"("x")", "error: invalid type: string \"x\", expected struct OkxResp at line 1 column 1"},
      {"null where the answer stands", okx, "null", "error: invalid type: null, expected struct OkxResp at line 1 column 1"},
      {"object where a list stands", binance_list, R"({"symbol":"X"})",
       "error: invalid type: map, expected a sequence at line 1 column 1"},
      {"result without list", bybit, R"({"result":{"category":"spot"}})", "error: missing field `list` at line 1 column 29"},
      {"result null", bybit, R"({"result":null})", "error: invalid type: null, expected struct BybitList at line 1 column 11"},
      {"nested failure fails the answer", bybit, R"({"result":{"list":[{"symbol":"A"},{"bid1Price":"1"}]}})",
       "error: missing field `symbol` at line 1 column 51"},
      {"nested failure after a good part", alpha, R"({"data":[{"symbol":"A","name":"a"},{"symbol":"B","name":5}]})",
       "error: invalid type: integer `5`, expected a string at line 1 column 57"},

      // The array form.
      {"array form", binance_list, R"([["BTCUSDT"]])", R"([{"symbol":"BTCUSDT"}])"},
      {"array form too short", binance, "[]", "error: invalid length 0, expected struct BinancePrice with 1 element at line 1 column 2"},
      {"array form too long", binance, R"(["A","B",{}])",
       "error: invalid length 3, expected struct BinancePrice with 1 element at line 1 column 12"},
      {"array form ends before an optional text", okx, R"({"data":[["A","1"]]})",
       "error: invalid length 2, expected struct OkxTicker with 3 elements at line 1 column 18"},
      {"array form without trailing category", gate_currencies, R"([["A",null]])",
       R"([{"currency":"A","market_cap":null,"category":[]}])"},
      {"array form ends before market_cap", gate_currencies, R"([["A"]])",
       "error: invalid length 1, expected struct GateCurrency with 3 elements at line 1 column 6"},
      {"array form of a MEXC symbol", mexc_symbol, R"(["A","1","A","U",null])",
       R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","fullName":null,"isSpotTradingAllowed":false,"conceptPlates":null})"},
      {"array form with every value", mexc_symbol, R"(["A","1","A","U","N",true,["x"]])",
       R"({"symbol":"A","status":"1","baseAsset":"A","quoteAsset":"U","fullName":"N","isSpotTradingAllowed":true,"conceptPlates":["x"]})"},
      {"array form value of the wrong kind", gate_pair, R"(["A","B","C","1"])",
       "error: invalid type: string \"1\", expected i64 at line 1 column 14"},

      // The other kinds.
      {"ranged integers and floats", misc,
       R"({"token":{"mint":"M","decimals":255},"small":-2147483648,"big":18446744073709551615,"f":1,"extra":{ "a" : [1, {"b":null}] }})",
       R"({"token":{"mint":"M","decimals":255},"small":-2147483648,"big":18446744073709551615,"f":1.0,"extra":{"a":[1,{"b":null}]},"levels":[]})"},
      {"u8 out of range", misc, R"({"token":{"mint":"M","decimals":300}})",
       "error: invalid value: integer `300`, expected u8 at line 1 column 33"},
      {"u8 negative", misc, R"({"token":{"mint":"M","decimals":-1}})",
       "error: invalid value: integer `-1`, expected u8 at line 1 column 33"},
      {"i32 out of range", misc, R"({"token":null,"small":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {"f64 refuses a string", misc, R"({"token":null,"f":"1.5"})",
       "error: invalid type: string \"1.5\", expected f64 at line 1 column 19"},
      {"f64 takes a big integer", misc, R"({"token":null,"f":123456789012345678901234567890})",
       R"({"token":null,"small":0,"big":0,"f":1.2345678901234568e29,"extra":null,"levels":[]})"},
      {"optional record absent", misc, R"({})",
       R"({"token":null,"small":0,"big":0,"f":0.0,"extra":null,"levels":[]})"},
      {"nested lists", misc, R"({"levels":[["1","2"],[]]})",
       R"({"token":null,"small":0,"big":0,"f":0.0,"extra":null,"levels":[["1","2"],[]]})"},
      {"f64 of more than 19 digits", misc, R"({"f":67123.450000000000001})",
       R"({"token":null,"small":0,"big":0,"f":67123.45,"extra":null,"levels":[]})"},
      {"floats of more than 19 digits", floats, "[1.234567890123456789, 100000000000000000000.0, -0.00000000000000000000123]",
       "[1.2345678901234567,1e20,-1.23e-21]"},
      {"float below a double's range", floats, "[1e-400, -1e-400]", "[0.0,-0.0]"},
      {"float beyond a double's range", floats, "[1, 1.5e400]", "error: number out of range at line 1 column 5"},
      {"long float at the top level", outcome<double>, " 2.00000000000000000000001 ", "2.0"},
      {"raw value must be well-formed", misc, R"({"extra":{"a":[1,}})", "error: expected value at line 1 column 18"},
      {"list of texts", texts, R"(["a", "b"])", R"(["a","b"])"},
      {"map of records", shelf, R"({"items":{"b":{"mint":"B","decimals":1},"a":{"mint":"A","decimals":2}}})",
       R"({"items":{"a":{"mint":"A","decimals":2},"b":{"mint":"B","decimals":1}}})"},
      {"map name given again replaces", shelf,
       R"({"items":{"x":{"mint":"1","decimals":1},"x":{"mint":"2","decimals":2}}})",
       R"({"items":{"x":{"mint":"2","decimals":2}}})"},
      {"map name escaped", shelf, R"({"items":{"\u0078":{"mint":"1","decimals":1}}})",
       R"({"items":{"x":{"mint":"1","decimals":1}}})"},
      {"empty map", shelf, R"({"items":{}})", R"({"items":{}})"},
      {"map absent", shelf, R"({})", "error: missing field `items` at line 1 column 2"},
      {"map null", shelf, R"({"items":null})", "error: invalid type: null, expected a map at line 1 column 10"},
      {"array where a map stands", shelf, R"({"items":[]})",
       "error: invalid type: sequence, expected a map at line 1 column 10"},
      {"map value failing", shelf, R"({"items":{"x":{"mint":"1"}}})",
       "error: missing field `decimals` at line 1 column 26"},
      {"list of texts holding null", texts, R"(["a", null])", "error: invalid type: null, expected a string at line 1 column 7"},
  };
}

TEST(JsonRead, Table) {
  for (const auto& c : cases()) {
    // `EXPECT_EQ` does not stop the loop, so one run reports every failing row. The row's label
    // and document are added because the line number is the same for all of them.
    EXPECT_EQ(c.read(c.doc), c.expected) << c.what << "\n  document: " << c.doc;
  }
}

TEST(JsonRead, RawKeepsTheExactText) {
  struct Holder {
    json::Raw v;
  };
  auto r = json::read<std::vector<json::Raw>>(" [ {\"b\" : 1,\"a\":[ ]} ,\"x\\u0041\", -0.50e+1 ,null] ");
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].text, R"({"b" : 1,"a":[ ]})");
  EXPECT_EQ((*r)[1].text, R"("x\u0041")");
  EXPECT_EQ((*r)[2].text, "-0.50e+1");
  EXPECT_EQ((*r)[3].text, "null");
  auto top = json::read<json::Raw>(" 12 ");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->text, "12");
}

TEST(JsonRead, TopLevelScalars) {
  // The raw string holds a backslash and a `t`, which the reader must turn into one tab character.
  EXPECT_EQ(*json::read<std::string>(R"( "a\tb" )"), "a\tb");
  EXPECT_EQ(*json::read<std::int64_t>("-42"), -42);
  EXPECT_EQ(*json::read<bool>("true"), true);
  EXPECT_EQ(*json::read<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(fmt::format("{}", json::read<std::int64_t>("1 2").error()), "trailing characters at line 1 column 3");
  // A letter glued to a literal spoils the whole word, so the error points at its start, column 1.
  // In `1 2` the first value is complete and the error points at the second one, column 3.
  EXPECT_EQ(fmt::format("{}", json::read<bool>("truex").error()), "expected ident at line 1 column 1");
  EXPECT_EQ(fmt::format("{}", json::read<std::uint8_t>("256").error()), "invalid value: integer `256`, expected u8 at line 1 column 1");
}

TEST(JsonRead, InPlaceAndCopiedBodiesAgree) {
  // A body with room for the parser's padding is read where it lies; a body without is copied.
  std::string body = R"({"data":[{"instId":"BTC-USDT","last":"1"}]})";
  std::string roomy = body;
  // `reserve` guarantees at least `padding` bytes of capacity beyond the text. The capacity passed
  // below tells the reader how far the buffer extends, separately from where the body ends.
  roomy.reserve(body.size() + json::padding);
  auto a = json::read_in_place<OkxResp>(roomy, roomy.capacity());
  auto b = json::read<OkxResp>(body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data[0].instId, "BTC-USDT");
  EXPECT_EQ(json::compact(json::to_value(*a)), json::compact(json::to_value(*b)));
  // A body cut out of a bigger buffer ends where the view ends.
  std::string big = R"({"symbol":"X"} trailing)";
  // The first 14 characters are exactly `{"symbol":"X"}`. The 16 taken on the next line add a
  // blank and the `t` of `trailing`, so that read has to fail.
  EXPECT_TRUE(json::read<BinancePrice>(std::string_view(big).substr(0, 14)));
  EXPECT_FALSE(json::read_in_place<BinancePrice>(std::string_view(big).substr(0, 16), big.size()));
  // Nothing after the body is read, not even a bracket that would close what the body left open.
  const std::string_view cut = R"({"symbol":"X","a":"2":0})";
  // The extra `}` lies directly behind the 24-character view, and the blanks after it supply the
  // room for reading in place. The view ends before the brace, so the error must come from the
  // second colon inside the body, at column 22.
  std::string buffer = std::string(cut) + "}" + std::string(json::padding, ' ');
  auto closed = json::read_in_place<BinancePrice>(std::string_view(buffer).substr(0, cut.size()), buffer.size());
  ASSERT_FALSE(closed);
  EXPECT_EQ(fmt::format("{}", closed.error()), "expected `,` or `}` at line 1 column 22");
}

TEST(JsonRead, ReadsAreIndependent) {
  // A failed read leaves nothing behind for the next one, and a large body follows a small one.
  EXPECT_FALSE(json::read<BinancePrice>(R"({"symbol":)"));
  std::string many = "[";
  // Doubled braces are literal ones in a format string, so the elements look like
  // `{"symbol":"S7","x":[7]}`. The conditional puts a comma before all but the first, since a
  // leading comma would make the list invalid.
  for (int i = 0; i < 20000; ++i) many += fmt::format("{}{{\"symbol\":\"S{}\",\"x\":[{}]}}", i ? "," : "", i, i);
  many += "]";
  auto r = json::read<std::vector<BinancePrice>>(many);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  ASSERT_EQ(r->size(), 20000u);
  // Checking the last element shows that the reader reached the end of the list with its strings
  // intact, beyond getting the count right.
  EXPECT_EQ(r->back().symbol, "S19999");
  EXPECT_EQ(json::read<BinancePrice>(R"({"symbol":"Y"})")->symbol, "Y");
  // A huge body (whose buffers are then let go) and a small one after it.
  std::string huge = "[" + std::string(std::size_t{17} << 20, ' ') + "\"z\"]";
  EXPECT_EQ(json::read<std::vector<std::string>>(huge)->at(0), "z");
  EXPECT_EQ(json::read<BinancePrice>(R"({"symbol":"Z"})")->symbol, "Z");
}

TEST(JsonRead, ThreadsReadIndependently) {
  auto work = [](int id, int& bad) {
    for (int i = 0; i < 2000; ++i) {
      const std::string sym = fmt::format("T{}_{}", id, i);
      // The document is a temporary that is gone after this statement. `ok` can still be compared
      // below because `symbol` is a `std::string` with its own characters.
      auto ok = json::read<BinancePrice>(fmt::format(R"({{"x":[{},{}],"symbol":"{}"}})", i, id, sym));
      auto err = json::read<BinancePrice>(fmt::format(R"({{"x":{},"symbol":1}})", i));
      // Successful and failing reads alternate within each thread, and `err` must hold an error
      // because `symbol` is the number 1. Names such as `T1_7` carry the thread and the round, so
      // text leaking from the other thread or an earlier read would show as a mismatch.
      if (!ok || ok->symbol != sym || err) ++bad;
    }
  };
  int bad1 = 0, bad2 = 0;
  // `std::thread` copies its arguments, so `std::ref` is needed to bind the lambda's `int&`. Each
  // thread has its own counter, and the counters are read only after both joins; a shared plain
  // int would be a data race.
  std::thread a(work, 1, std::ref(bad1));
  std::thread b(work, 2, std::ref(bad2));
  a.join();
  b.join();
  EXPECT_EQ(bad1 + bad2, 0);
}

TEST(JsonRead, DeepNestingFailsCleanly) {
  // The brackets are balanced, so depth is the only thing that can fail. The error is expected at
  // column 129, the first bracket beyond the 128 levels that the last check accepts.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto r = json::read<json::Raw>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "recursion limit exceeded at line 1 column 129");
  // The limit itself is fine.
  std::string limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::read<json::Raw>(limit));
}

TEST(JsonValue, ParseIsStrict) {
  auto v = json::parse(R"( {"b":1,"a":[1.5,"x",null],"B":{"c":true}} )");
  ASSERT_TRUE(v) << fmt::format("{:#}", v.error());
  // `parse` yields an object sorted by key bytes, so `B` (0x42) comes before `a` (0x61), and keys
  // differing in case remain separate. `parse_ordered` below keeps the order of the document.
  EXPECT_EQ(json::compact(*v), R"({"B":{"c":true},"a":[1.5,"x",null],"b":1})");
  auto o = json::parse_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json::compact(*o), R"({"b":1,"a":2})");
  // The last row differs in form: the overflow is found by nlohmann's own parser, and its message
  // is passed on without a line and column. The typed reader reports the same condition as "number
  // out of range" with a position.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"a":tru})", "expected ident at line 1 column 6"},
      {R"([1e999])", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
  };
  for (auto [doc, message] : bad) {
    auto r = json::parse(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(fmt::format("{:#}", r.error()), message) << doc;
  }
  // 200 levels are over the same limit that the typed reader has, so the same message and column
  // are expected here.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(fmt::format("{}", json::parse(deep).error()), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonWrite, CompactSortsKeysByByte) {
  // nlohmann takes a braced list as an object only if every element is a pair starting with a
  // string. The outer list qualifies, while the two stream names under `params` are plain strings
  // and so form an array.
  nlohmann::json v = {{"params", {"btcusdt@bookTicker", "ethusdt@bookTicker"}}, {"method", "SUBSCRIBE"}, {"id", 1},
                      {"Z", nullptr}, {"a", true}};
  EXPECT_EQ(json::compact(v),
            R"({"Z":null,"a":true,"id":1,"method":"SUBSCRIBE","params":["btcusdt@bookTicker","ethusdt@bookTicker"]})");
}

TEST(JsonWrite, PrettyKeepsDeclaredOrder) {
  // The ordered type is essential here: plain `nlohmann::json` would sort the keys, putting
  // `decimals` before `mint` and `jupiter` before `symbol`.
  nlohmann::ordered_json v = nlohmann::ordered_json::array();
  v.push_back({{"symbol", "SOL"}, {"jupiter", {{"mint", "So1"}, {"decimals", 9}, {"name", "Wrapped SOL"}}}});
  v.push_back({{"symbol", "BTC"}, {"jupiter", nullptr}});
  // Empty containers are built with `array()` and `object()` because empty braces would not say
  // which kind is meant. They must print as `[]` and `{}` with no line break inside.
  v.push_back({{"empty", nlohmann::ordered_json::array()}, {"obj", nlohmann::ordered_json::object()}});
  // The expected text uses two blanks per level, and it ends with the closing bracket, so `pretty`
  // must not add a final newline.
  EXPECT_EQ(json::pretty(v), R"([
  {
    "symbol": "SOL",
    "jupiter": {
      "mint": "So1",
      "decimals": 9,
      "name": "Wrapped SOL"
    }
  },
  {
    "symbol": "BTC",
    "jupiter": null
  },
  {
    "empty": [],
    "obj": {}
  }
])");
}

TEST(JsonWrite, Floats) {
  // The rows sit on both sides of each change of notation: 1e15 is written out with `.0` and 1e16
  // uses an exponent, while 1e-5 is written out and 1e-6 is not. Whole numbers keep the `.0` so
  // that they remain recognizable as floats. The ends of the range are covered by 5e-324, the
  // smallest positive double, and 1.7976931348623157e308, the largest finite one.
  const std::pair<double, const char*> table[] = {
      {1.0, "1.0"},       {0.1, "0.1"},      {1e21, "1e21"},          {-2.5, "-2.5"},
      {1e16, "1e16"},     {1e15, "1000000000000000.0"},               {0.0001, "0.0001"},
      {1e-5, "0.00001"},  {1e-6, "1e-6"},    {1.5e-7, "1.5e-7"},      {123.456, "123.456"},
      {0.0, "0.0"},       {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto [v, text] : table) EXPECT_EQ(json::float_text(v), text) << v;
  EXPECT_EQ(json::compact(nlohmann::json{{"sol", 1.0}, {"date", "2026-05-01"}}), R"({"date":"2026-05-01","sol":1.0})");
  // JSON has no spelling for NaN, so null is written. Such a value does not survive a round trip
  // as a number.
  EXPECT_EQ(json::compact(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
  // Every written float reads back to the same value.
  for (double v : {0.1, 1e21, 1.0 / 3, 2.5e-8, 12345678.9}) EXPECT_EQ(*json::read<double>(json::float_text(v)), v);
}

TEST(JsonWrite, QuotedStrings) {
  EXPECT_EQ(json::quote("a\"b\\c\n\t\x01 é/"), "\"a\\\"b\\\\c\\n\\t\\u0001 é/\"");
  // Writing is lenient where reading is strict: the invalid byte 0xFF becomes U+FFFD, the bytes EF
  // BF BD, whereas the reader rejects a document containing it.
  EXPECT_EQ(json::quote("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\"");
  // A frame built from text reads back as the text.
  const std::string odd = "x\"}{,\\u0000\r";
  std::string frame = "{\"symbol\":";
  // `append_quoted` supplies the surrounding quotes itself, so the pieces before and after it
  // contain none.
  json::append_quoted(frame, odd);
  frame += "}";
  EXPECT_EQ(json::read<BinancePrice>(frame)->symbol, odd);
}

TEST(JsonWrite, RecordsRoundTrip) {
  // Aggregate initialization follows the order in which the struct declares its members, so
  // inserting a member there shifts these values. The quotes inside `fullName` make the round trip
  // cover escaping too.
  MexcSymbol s{"AUSDT", "1", "A", "USDT", "A \"coin\"", true, std::vector<std::string>{"x", "y"}};
  const std::string text = json::pretty(json::to_value(s));
  auto back = json::read<MexcSymbol>(text);
  ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
  // The struct has no `==`, so the two values are compared by their rendered text, which covers
  // the declared members.
  EXPECT_EQ(json::compact(json::to_value(*back)), json::compact(json::to_value(s)));
  // The first 22 characters are the brace, the line break, two blanks and `"symbol": "AUSDT",`.
  // This pins the first key and the indentation, which comparing two renderings with each other
  // would not.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"symbol\": \"AUSDT\",");
}

}  // namespace
