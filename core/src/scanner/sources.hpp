#pragma once
// The listing scanner's REST data: the ten sources, the tables made from their answers,
// and the small text helpers those conversions use. Log target: velmora_core::scanner.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "scanner/records.hpp"

namespace velmora_core::endpoints {
struct Endpoints;
}

namespace velmora_core::scanner {

inline constexpr std::string_view kLogTarget = "velmora_core::scanner";

// One exchange's 24-hour view of one USDT market.
struct Ticker {
  std::optional<double> volume_24h;      // quote volume, USDT
  std::optional<double> change_24h_pct;  // 5.25 means +5.25 %
  std::optional<double> bid;
  std::optional<double> ask;
  friend bool operator==(const Ticker&, const Ticker&) = default;
};

// The exchanges whose tickers the scanner reads, in display order.
enum class Exchange : std::uint8_t { Gate = 0, Mexc = 1, Bybit = 2, Okx = 3 };
inline constexpr Exchange kExchanges[] = {Exchange::Gate, Exchange::Mexc, Exchange::Bybit, Exchange::Okx};
// "Gate", "MEXC", "Bybit", "OKX".
std::string_view name(Exchange e);

// The REST hosts the scanner talks to (scheme and host, no trailing slash).
struct RestBases {
  std::string binance_spot;
  std::string binance_futures;
  std::string binance_web;
  std::string gate;
  std::string mexc;
  std::string bybit;
  std::string okx;

  static RestBases from(const endpoints::Endpoints& e);
  // The process's endpoint table.
  static RestBases from_endpoints();
  // Every exchange on one host (fake servers in tests and benchmarks).
  static RestBases all(const std::string& base);
};

// The HTTPS client every scanner request goes through.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
http::ClientOptions client_options(std::chrono::milliseconds timeout = kRequestTimeout);

using TickerMap = std::unordered_map<std::string, Ticker>;

inline constexpr std::size_t kSourceCount = 10;

// One source that failed in a full scan.
struct SourceError {
  std::string text;           // "{label}: {error}"
  bool earlier_data = false;  // what an earlier scan fetched of it is what the listings show
  std::size_t source = 0;     // its place in the source order
  friend bool operator==(const SourceError&, const SourceError&) = default;
};

struct Sources {
  std::unordered_set<std::string> binance_spot;
  std::unordered_set<std::string> binance_futures;
  std::unordered_map<std::string, AlphaToken> alpha;  // keyed by upper-cased symbol
  std::vector<GatePair> gate_pairs;                   // USDT pairs, answer order
  TickerMap gate_tickers;
  std::unordered_map<std::string, GateCurrency> gate_currencies;
  std::vector<MexcSymbol> mexc_symbols;  // trading USDT markets, answer order
  TickerMap mexc_tickers;
  TickerMap bybit_tickers;
  TickerMap okx_tickers;
  // Which sources have answered since start, in source order: a table whose source never
  // did is empty, not old.
  std::array<bool, kSourceCount> answered{};

  // Fetches all ten sources at once, then applies them in source order: a success
  // replaces its table, a failure keeps the old one and gives one "{label}: {:#}" text,
  // with earlier data when the source had answered before.
  boost::asio::awaitable<std::vector<SourceError>> update(http::Client& client, const RestBases& bases);

  // The MEXC markets that may become candidates: base not on Binance spot and not
  // excluded by mexc_excluded, in list order. Points into mexc_symbols.
  [[nodiscard]] std::vector<const MexcSymbol*> mexc_candidates() const;

  [[nodiscard]] const TickerMap& tickers(Exchange e) const;
};

// GET `request`, fail on a transport error or a 400..599 status, read the body as T.
template <typename T>
boost::asio::awaitable<Result<T>> get(http::Client& client, http::Request request);

// The base of a Binance spot symbol quoted in FDUSD, USDT or USDC.
std::optional<std::string> binance_base(std::string_view symbol);
// The same for futures, with a 1000000/10000/1000/1M multiplier prefix removed.
std::optional<std::string> futures_base(std::string_view symbol);
// A decimal number text as a finite f64.
std::optional<double> num(const std::optional<std::string>& value);
std::optional<double> num(std::string_view value);
// A leveraged token: symbol ends in a digit then "L" or "S", and the name is empty or
// mentions long or short.
bool is_leveraged(std::string_view symbol, std::string_view name);
// Tokenized stocks and leveraged tokens.
bool mexc_excluded(const MexcSymbol& s);
// Unicode upper case of UTF-8 text (invalid bytes kept as they are).
std::string upper(std::string_view text);

// The conversions from a whole answer into a table.
std::unordered_set<std::string> spot_bases(const std::vector<BinancePrice>& prices);
std::unordered_set<std::string> futures_bases(const std::vector<BinancePrice>& prices);
std::unordered_map<std::string, AlphaToken> alpha_table(AlphaList list);
std::vector<GatePair> gate_pair_list(std::vector<GatePair> pairs);
std::unordered_map<std::string, GateCurrency> gate_currency_table(std::vector<GateCurrency> list);
std::vector<MexcSymbol> mexc_symbol_list(MexcInfo info);
TickerMap gate_ticker_table(const std::vector<GateTicker>& rows);
TickerMap mexc_ticker_table(const std::vector<MexcTicker>& rows);
TickerMap bybit_ticker_table(const BybitResp& resp);
TickerMap okx_ticker_table(const OkxResp& resp);

}  // namespace velmora_core::scanner
