/*
 * Defines plain value types for the parts of each exchange's answer the scanner keeps, then tells
 * the JSON layer how to fill them. Each type has a Record specialization pairing a JSON key with a
 * pointer to the member that receives its value. Wrapper types such as BybitResp mirror the
 * nesting of an answer, down to the vector of elements. A new member therefore needs two edits,
 * one in the struct and one in its fields tuple.
 */
#pragma once
// The typed records of the exchanges' REST answers that the listing scanner reads.
// Values stay as sent: numbers that arrive as JSON text stay text here. Member names are
// the exchanges' own JSON keys. Whole answers are read with json::read<T>(body).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.hpp"

namespace velmora_core::scanner {

// One element of the Binance spot and futures price lists.
struct BinancePrice {
  // The price itself is not kept, so these lists can only tell which symbols exist.
  std::string symbol;
  // Defaulted comparison covers each member, so one added later is compared as well.
  friend bool operator==(const BinancePrice&, const BinancePrice&) = default;
};

// The two figures are optional text, which keeps a missing value distinct from an empty string or
// "0".
struct AlphaToken {
  std::string symbol;
  std::string name;
  std::optional<std::string> marketCap;
  std::optional<std::string> holders;
  friend bool operator==(const AlphaToken&, const AlphaToken&) = default;
};

// Wrapper for an answer whose tokens sit in an array under "data".
struct AlphaList {
  std::vector<AlphaToken> data;
  friend bool operator==(const AlphaList&, const AlphaList&) = default;
};

// Base and quote are separate here, while GateTicker names the pair in one string, so matching the
// two takes both members.
struct GatePair {
  std::string base;
  std::string base_name;
  std::string quote;
  // The default 0 cannot be told from a 0 that was sent; read as a time it is 1 January 1970.
  std::int64_t buy_start = 0;  // Unix seconds at which buying opens
  friend bool operator==(const GatePair&, const GatePair&) = default;
};

// Only the pair name is required by type; a consumer must check each figure for presence before
// converting its text to a number.
struct GateTicker {
  std::string currency_pair;
  std::optional<std::string> quote_volume;
  std::optional<std::string> change_percentage;
  std::optional<std::string> highest_bid;
  std::optional<std::string> lowest_ask;
  friend bool operator==(const GateTicker&, const GateTicker&) = default;
};

struct GateCurrency {
  std::string currency;
  std::optional<std::string> market_cap;
  // A plain vector: no categories and an empty list look the same here, unlike
  // MexcSymbol::conceptPlates.
  std::vector<std::string> category;
  friend bool operator==(const GateCurrency&, const GateCurrency&) = default;
};

struct MexcSymbol {
  // Scanner::date_mexc keys the stored listing dates by this text and holds string views into it
  // while it builds its queue, so the record must stay alive and unchanged during that step.
  std::string symbol;
  std::string status;
  std::string baseAsset;
  std::string quoteAsset;
  std::optional<std::string> fullName;
  // Starts false, so a symbol whose flag was not filled in reads as not open for spot trading.
  bool isSpotTradingAllowed = false;
  // Three states are possible: absent, an empty list, or a list with names.
  std::optional<std::vector<std::string>> conceptPlates;
  friend bool operator==(const MexcSymbol&, const MexcSymbol&) = default;
};

// Holds the symbol list only; Scanner::date_mexc takes its candidates as pointers to MexcSymbol,
// so replacing the vector that owns them would leave such pointers dangling.
struct MexcInfo {
  std::vector<MexcSymbol> symbols;
  friend bool operator==(const MexcInfo&, const MexcInfo&) = default;
};

struct MexcTicker {
  std::string symbol;
  std::optional<std::string> quoteVolume;
  std::optional<std::string> priceChangePercent;  // a fraction: 0.0525 is +5.25 %
  std::optional<std::string> bidPrice;
  std::optional<std::string> askPrice;
  friend bool operator==(const MexcTicker&, const MexcTicker&) = default;
};

struct BybitTicker {
  std::string symbol;
  std::optional<std::string> turnover24h;
  // Same scale as MexcTicker::priceChangePercent: 0.031 is +3.1 %.
  std::optional<std::string> price24hPcnt;  // a fraction
  std::optional<std::string> bid1Price;
  std::optional<std::string> ask1Price;
  friend bool operator==(const BybitTicker&, const BybitTicker&) = default;
};

// Middle layer of the Bybit answer: the tickers are reached as result.list, one level deeper than
// in OkxResp.
struct BybitList {
  std::vector<BybitTicker> list;
  friend bool operator==(const BybitList&, const BybitList&) = default;
};

struct BybitResp {
  BybitList result;
  friend bool operator==(const BybitResp&, const BybitResp&) = default;
};

// Carries no ready-made change figure, unlike the other tickers. One can be derived from last and
// open24h: 110 against 100 is +10 %.
struct OkxTicker {
  std::string instId;
  std::optional<std::string> volCcy24h;
  std::optional<std::string> last;
  std::optional<std::string> open24h;
  std::optional<std::string> bidPx;
  std::optional<std::string> askPx;
  friend bool operator==(const OkxTicker&, const OkxTicker&) = default;
};

// Same shape as AlphaList, but with tickers as elements.
struct OkxResp {
  std::vector<OkxTicker> data;
  friend bool operator==(const OkxResp&, const OkxResp&) = default;
};

}  // namespace velmora_core::scanner

namespace velmora_core::json {

// The specializations stand after the structs because a pointer to member needs the complete type,
// and in namespace json because Record belongs to it. Each must be declared before the code that
// first uses it for its type.
template <>
struct Record<scanner::BinancePrice> {
  static constexpr std::string_view name = "BinancePrice";
  static constexpr auto fields = std::tuple{field("symbol", &scanner::BinancePrice::symbol)};
};

template <>
struct Record<scanner::AlphaToken> {
  using T = scanner::AlphaToken;
  static constexpr std::string_view name = "AlphaToken";
  // The key strings are independent of the member names as far as the compiler is concerned, so
  // renaming a member leaves the key to be read unchanged.
  static constexpr auto fields = std::tuple{field("symbol", &T::symbol), field("name", &T::name),
                                            field("marketCap", &T::marketCap), field("holders", &T::holders)};
};

template <>
struct Record<scanner::AlphaList> {
  static constexpr std::string_view name = "AlphaList";
  static constexpr auto fields = std::tuple{field("data", &scanner::AlphaList::data)};
};

template <>
struct Record<scanner::GatePair> {
  using T = scanner::GatePair;
  static constexpr std::string_view name = "GatePair";
  static constexpr auto fields = std::tuple{field("base", &T::base), field("base_name", &T::base_name),
                                            field("quote", &T::quote), field("buy_start", &T::buy_start)};
};

template <>
struct Record<scanner::GateTicker> {
  using T = scanner::GateTicker;
  static constexpr std::string_view name = "GateTicker";
  static constexpr auto fields =
      std::tuple{field("currency_pair", &T::currency_pair), field("quote_volume", &T::quote_volume),
                 field("change_percentage", &T::change_percentage), field("highest_bid", &T::highest_bid),
                 field("lowest_ask", &T::lowest_ask)};
};

template <>
struct Record<scanner::GateCurrency> {
  using T = scanner::GateCurrency;
  static constexpr std::string_view name = "GateCurrency";
  // may_end is passed for one field at a time; a field added to this tuple does not inherit it.
  static constexpr auto fields = std::tuple{field("currency", &T::currency), field("market_cap", &T::market_cap),
                                            field("category", &T::category, may_end)};
};

template <>
struct Record<scanner::MexcSymbol> {
  using T = scanner::MexcSymbol;
  static constexpr std::string_view name = "MexcSymbol";
  // fullName and conceptPlates are both optional members, yet only the latter is passed may_end:
  // the flag is set apart from the member's type.
  static constexpr auto fields =
      std::tuple{field("symbol", &T::symbol),
                 field("status", &T::status),
                 field("baseAsset", &T::baseAsset),
                 field("quoteAsset", &T::quoteAsset),
                 field("fullName", &T::fullName),
                 field("isSpotTradingAllowed", &T::isSpotTradingAllowed, may_end),
                 field("conceptPlates", &T::conceptPlates, may_end)};
};

template <>
struct Record<scanner::MexcInfo> {
  static constexpr std::string_view name = "MexcInfo";
  static constexpr auto fields = std::tuple{field("symbols", &scanner::MexcInfo::symbols)};
};

template <>
struct Record<scanner::MexcTicker> {
  using T = scanner::MexcTicker;
  static constexpr std::string_view name = "MexcTicker";
  // The pointer fixes the type each key is read into, here optional text, so changing a member to
  // a number changes what the reader is asked to produce.
  static constexpr auto fields =
      std::tuple{field("symbol", &T::symbol), field("quoteVolume", &T::quoteVolume),
                 field("priceChangePercent", &T::priceChangePercent), field("bidPrice", &T::bidPrice),
                 field("askPrice", &T::askPrice)};
};

template <>
struct Record<scanner::BybitTicker> {
  using T = scanner::BybitTicker;
  static constexpr std::string_view name = "BybitTicker";
  static constexpr auto fields =
      std::tuple{field("symbol", &T::symbol), field("turnover24h", &T::turnover24h),
                 field("price24hPcnt", &T::price24hPcnt), field("bid1Price", &T::bid1Price),
                 field("ask1Price", &T::ask1Price)};
};

template <>
struct Record<scanner::BybitList> {
  static constexpr std::string_view name = "BybitList";
  static constexpr auto fields = std::tuple{field("list", &scanner::BybitList::list)};
};

template <>
struct Record<scanner::BybitResp> {
  static constexpr std::string_view name = "BybitResp";
  // Starts the chain for a whole Bybit body: "result" leads to BybitList, whose "list" leads to
  // the BybitTicker elements.
  static constexpr auto fields = std::tuple{field("result", &scanner::BybitResp::result)};
};

template <>
struct Record<scanner::OkxTicker> {
  using T = scanner::OkxTicker;
  static constexpr std::string_view name = "OkxTicker";
  // last and open24h belong together: without either one, no change can be worked out for the
  // instrument.
  static constexpr auto fields =
      std::tuple{field("instId", &T::instId), field("volCcy24h", &T::volCcy24h), field("last", &T::last),
                 field("open24h", &T::open24h), field("bidPx", &T::bidPx), field("askPx", &T::askPx)};
};

template <>
struct Record<scanner::OkxResp> {
  static constexpr std::string_view name = "OkxResp";
  static constexpr auto fields = std::tuple{field("data", &scanner::OkxResp::data)};
};

}  // namespace velmora_core::json
