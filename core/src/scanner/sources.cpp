/*
 * Turns decoded exchange answers into the tables the scanner looks things up in. Each ticker
 * converter cuts the quote suffix off the market name and keys the row by what is left, so markets
 * from different exchanges meet under one base asset. Number texts go through num, where a bad
 * value becomes an absent field and the rest of the row survives. The converters share no tables;
 * the two Sources methods only read tables that must already be filled.
 */
#include "scanner/sources.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <utility>

#include <locale.h>

#include "platform/text.hpp"
#include "platform/numbers.hpp"
#include "platform/endpoints.hpp"

namespace velmora_core::scanner {

std::string_view name(Exchange e) {
  static constexpr std::string_view kNames[] = {"Gate", "MEXC", "Bybit", "OKX"};
  // The names stand in the order of the enum's values. The mask keeps the index inside the four
  // entries, so an out-of-range value such as 4 wraps to "Gate" and does not read past the array.
  return kNames[static_cast<std::size_t>(e) & 3];
}

RestBases RestBases::from(const endpoints::Endpoints& e) {
  // The values fill RestBases by position and are all host texts, so a swapped pair would still
  // compile and send requests to the wrong exchange.
  return {e.binance_spot_rest, e.binance_futures_rest, e.binance_web_rest, e.gate_rest,
          e.mexc_rest,         e.bybit_rest,           e.okx_rest};
}
RestBases RestBases::from_endpoints() { return from(endpoints::endpoints()); }
RestBases RestBases::all(const std::string& base) { return {base, base, base, base, base, base, base}; }

http::ClientOptions client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.user_agent = "velmora";
  return o;
}

// ---------------------------------------------------------------------------------------
// Helpers

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "BTCFDUSD" and "BTCUSDT" both give "BTC"; a symbol that is nothing but a quote, such as "USDT",
// gives none.
std::optional<std::string> strip_quote(std::string_view symbol) {
  std::string_view base;
  if (ends_with(symbol, "FDUSD")) {
    base = symbol.substr(0, symbol.size() - 5);
  } else if (ends_with(symbol, "USDT") || ends_with(symbol, "USDC")) {
    base = symbol.substr(0, symbol.size() - 4);
  } else {
    return std::nullopt;
  }
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

// The row's market name without `suffix`, or none.
std::optional<std::string> market_base(std::string_view market, std::string_view suffix) {
  // The suffix includes the exchange's separator: "BTC_USDT" without "_USDT" is "BTC", while
  // "BTC-USDT-SWAP" does not end in "-USDT" and is dropped.
  if (!ends_with(market, suffix)) return std::nullopt;
  return std::string(market.substr(0, market.size() - suffix.size()));
}

// Turns a fraction into the percent that Ticker holds, 0.0525 into 5.25; an absent value stays
// absent.
std::optional<double> times_100(std::optional<double> v) {
  if (v) *v *= 100.0;
  return v;
}

}  // namespace

std::optional<std::string> binance_base(std::string_view symbol) { return strip_quote(symbol); }

std::optional<std::string> futures_base(std::string_view symbol) {
  auto base = strip_quote(symbol);
  if (!base) return base;
  // Longer multipliers must come first: were "1000" tried before "1000000", "1000000MOG" would
  // become "000MOG". The loop stops after one match, so at most one prefix is removed.
  for (std::string_view prefix : {"1000000", "10000", "1000", "1M"}) {
    if (base->starts_with(prefix)) {
      base->erase(0, prefix.size());
      break;
    }
  }
  // A bare multiplier ("1000USDT") names no asset.
  if (base->empty()) return std::nullopt;
  return base;
}

std::optional<double> num(std::string_view value) {
  auto v = parse_price(value);
  // A NaN would also make a Ticker unequal to itself under its defaulted comparison.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> num(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return num(std::string_view(*value));
}

bool is_leveraged(std::string_view symbol, std::string_view name) {
  if (symbol.size() < 2) return false;
  char last = symbol.back();
  char before = symbol[symbol.size() - 2];
  // "BTC3L" passes this test, while "SOL" fails it because the character before the "L" is no
  // digit.
  if ((last != 'L' && last != 'S') || before < '0' || before > '9') return false;
  // Without a name the symbol alone decides. With one, the name must confirm it, which keeps an
  // ordinary token whose symbol merely ends like "3S".
  if (name.empty()) return true;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("long") != std::string::npos || lower.find("short") != std::string::npos;
}

bool mexc_excluded(const MexcSymbol& s) {
  if (s.conceptPlates) {
    for (const auto& plate : *s.conceptPlates) {
      if (plate == "Tokenized Stocks") return true;
    }
  }
  // An absent full name is passed as empty text, which makes is_leveraged judge by the symbol
  // alone.
  return is_leveraged(s.baseAsset, s.fullName ? std::string_view(*s.fullName) : std::string_view());
}

namespace {

locale_t utf8_locale() {
  // Made once, on first use, and kept for the life of the process. An explicit locale keeps the
  // result independent of the global one. It is null when neither name is installed, so callers
  // must check it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one well-formed UTF-8 sequence at `i`; 0 bytes when it is not one.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. `cp` has been written
  // by then, so only the returned length tells whether it is usable.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    // Only one byte is copied before decoding is tried again at the next, so a broken sequence
    // cannot swallow the valid text after it.
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    i += n;
    if (cp == 0xDF) {  // ß has no one-letter capital
      out += "SS";
      continue;
    }
    char32_t up = cp;
    // Without a locale the code point is kept as it is, so only ASCII letters and ß change.
    if (locale_t loc = utf8_locale()) up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, up);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Conversions

std::unordered_set<std::string> spot_bases(const std::vector<BinancePrice>& prices) {
  std::unordered_set<std::string> out;
  out.reserve(prices.size());
  for (const auto& p : prices) {
    // Markets of one base in several quotes collapse into one entry.
    if (auto b = binance_base(p.symbol)) out.insert(std::move(*b));
  }
  return out;
}

std::unordered_set<std::string> futures_bases(const std::vector<BinancePrice>& prices) {
  std::unordered_set<std::string> out;
  out.reserve(prices.size());
  for (const auto& p : prices) {
    // The multiplier is already gone here, so "1000PEPEUSDT" is stored as "PEPE" and can match a
    // spot base.
    if (auto b = futures_base(p.symbol)) out.insert(std::move(*b));
  }
  return out;
}

std::unordered_map<std::string, AlphaToken> alpha_table(AlphaList list) {
  std::unordered_map<std::string, AlphaToken> out;
  out.reserve(list.data.size());
  for (auto& t : list.data) {
    // The key is made before the token is moved into the map, since the move may empty its symbol.
    // When two symbols share an upper-case form, the later row wins.
    auto key = upper(t.symbol);
    out.insert_or_assign(std::move(key), std::move(t));
  }
  return out;
}

std::vector<GatePair> gate_pair_list(std::vector<GatePair> pairs) {
  // erase_if keeps the remaining pairs in their order, which the gate_pairs table promises.
  std::erase_if(pairs, [](const GatePair& p) { return p.quote != "USDT"; });
  return pairs;
}

std::unordered_map<std::string, GateCurrency> gate_currency_table(std::vector<GateCurrency> list) {
  std::unordered_map<std::string, GateCurrency> out;
  out.reserve(list.size());
  for (auto& c : list) {
    // A copy, because the whole record, this field included, is moved on the next line.
    auto key = c.currency;
    out.insert_or_assign(std::move(key), std::move(c));
  }
  return out;
}

std::vector<MexcSymbol> mexc_symbol_list(MexcInfo info) {
  std::erase_if(info.symbols, [](const MexcSymbol& s) {
    return !(s.quoteAsset == "USDT" && s.status == "1" && s.isSpotTradingAllowed);
  });
  // A member of a parameter is not moved implicitly on return; without std::move the whole list
  // would be copied.
  return std::move(info.symbols);
}

TickerMap gate_ticker_table(const std::vector<GateTicker>& rows) {
  TickerMap out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto base = market_base(r.currency_pair, "_USDT");
    if (!base) continue;
    // Gate's change is stored unscaled, unlike the MEXC and Bybit values, which pass through
    // times_100.
    out.insert_or_assign(std::move(*base), Ticker{num(r.quote_volume), num(r.change_percentage),
                                                  num(r.highest_bid), num(r.lowest_ask)});
  }
  return out;
}

TickerMap mexc_ticker_table(const std::vector<MexcTicker>& rows) {
  TickerMap out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto base = market_base(r.symbol, "USDT");
    if (!base) continue;
    out.insert_or_assign(std::move(*base), Ticker{num(r.quoteVolume), times_100(num(r.priceChangePercent)),
                                                  num(r.bidPrice), num(r.askPrice)});
  }
  return out;
}

TickerMap bybit_ticker_table(const BybitResp& resp) {
  TickerMap out;
  out.reserve(resp.result.list.size());
  for (const auto& r : resp.result.list) {
    auto base = market_base(r.symbol, "USDT");
    if (!base) continue;
    out.insert_or_assign(std::move(*base), Ticker{num(r.turnover24h), times_100(num(r.price24hPcnt)),
                                                  num(r.bid1Price), num(r.ask1Price)});
  }
  return out;
}

TickerMap okx_ticker_table(const OkxResp& resp) {
  TickerMap out;
  out.reserve(resp.data.size());
  for (const auto& r : resp.data) {
    auto base = market_base(r.instId, "-USDT");
    if (!base) continue;
    auto last = num(r.last);
    auto open = num(r.open24h);
    std::optional<double> change;
    // The change is computed from the two prices: last 105 and open 100 give 5. With either price
    // missing, or an open that is not positive, the change stays absent but the row keeps its
    // volume and quotes.
    if (last && open && *open > 0) change = (*last / *open - 1.0) * 100.0;
    out.insert_or_assign(std::move(*base), Ticker{num(r.volCcy24h), change, num(r.bidPx), num(r.askPx)});
  }
  return out;
}

std::vector<const MexcSymbol*> Sources::mexc_candidates() const {
  std::vector<const MexcSymbol*> out;
  for (const auto& s : mexc_symbols) {
    // The base is compared exactly as written, letter case included. Only Binance spot counts
    // here; a base listed just on Binance futures stays a candidate.
    if (binance_spot.contains(s.baseAsset) || mexc_excluded(s)) continue;
    // The pointers hold only until mexc_symbols is replaced or changed, so a list must not be kept
    // across an update.
    out.push_back(&s);
  }
  return out;
}

const TickerMap& Sources::tickers(Exchange e) const {
  switch (e) {
    case Exchange::Gate: return gate_tickers;
    case Exchange::Mexc: return mexc_tickers;
    case Exchange::Bybit: return bybit_tickers;
    case Exchange::Okx: break;
  }
  // Okx leaves the switch to arrive here, which also gives any value outside the enum a valid
  // reference.
  return okx_tickers;
}

}  // namespace velmora_core::scanner
