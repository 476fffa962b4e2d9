/*
 * Turns exchange listings, tickers and token metadata into a ranked list of recently listed or
 * upcoming tokens. build() merges Gate pairs and MEXC symbols into one candidate per base, drops
 * the ones that are undated or too old, and has make_row() fill a row for each of the rest.
 * make_row() gathers venues, volume and market cap, then calls assess() last, because the score
 * and signals are computed from the fields already filled in. row() follows the same path for a
 * single base. The formatters at the top supply the text that the rows, the signals and
 * summary_line() share.
 */
#include "scanner/candidates.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <ctime>
#include <string_view>
#include <unordered_set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/numbers.hpp"

namespace velmora_core::scanner {

namespace {

// The difference of two 64-bit instants can need 65 bits, so ages are computed in 128;
// __extension__ keeps pedantic builds quiet about the non-standard type.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

// fmt's fixed form, with Rust's spelling of the non-finite values.
std::string fixed(double x, int precision) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", x, precision);
}

std::string signed_fixed(double x, int precision) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "+inf";
  return fmt::format("{:+.{}f}", x, precision);
}

// Spread in basis points of the mid price: bid 99 and ask 101 give 2 / 100 * 10,000 = 200.
std::optional<double> spread_of(const Ticker& t) {
  if (!t.bid || !t.ask) return std::nullopt;
  double bid = *t.bid, ask = *t.ask;
  // Written as a negated condition so that a NaN on either side fails it too, along with zero,
  // negative and crossed quotes.
  if (!(bid > 0.0 && bid <= ask)) return std::nullopt;
  return (ask - bid) / ((bid + ask) * 0.5) * 10'000.0;
}

// Units switch late to keep precision: 172,799 s reads "47 h" and 172,800 s reads "2 d". Anything
// under a minute, zero included, reads "1 min".
std::string unit_text(std::uint64_t u) {
  if (u >= 172'800) return fmt::format("{} d", u / 86'400);
  if (u >= 3'600) return fmt::format("{} h", u / 3'600);
  return fmt::format("{} min", std::max<std::uint64_t>(1, u / 60));
}

template <typename T>
std::string join(const std::vector<T>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::int64_t>(s.count());
}

// ---------------------------------------------------------------------------------------
// Formats

std::string fmt_usd(double x) {
  // The unit is picked by magnitude, so negative amounts scale the same way: 45,600 gives "$46k"
  // and -2,500,000 gives "$-2.5M".
  double a = std::fabs(x);
  if (a >= 1e9) return "$" + fixed(x / 1e9, 1) + "B";
  if (a >= 1e6) return "$" + fixed(x / 1e6, 1) + "M";
  if (a >= 1e3) return "$" + fixed(x / 1e3, 0) + "k";
  return "$" + fixed(x, 0);
}

std::string fmt_bps(double x) { return fixed(x, x < 10.0 ? 1 : 0) + " bps"; }

// 100 bps make one percent; small values get a third decimal so they keep their digits: 4.2 bps is
// "0.042 %", 42 bps is "0.42 %".
std::string fmt_pct(double bps) { return fixed(bps / 100.0, bps < 10.0 ? 3 : 2) + " %"; }

std::string fmt_spread(double bps) { return fmt::format("{} ({})", fmt_bps(bps), fmt_pct(bps)); }

std::string age_text(std::int64_t listed_at, std::int64_t now) {
  // Wide arithmetic: any two i64 instants have a difference that fits.
  Wide s = static_cast<Wide>(now) - static_cast<Wide>(listed_at);
  // An instant equal to now counts as past and reads "1 min ago".
  bool past = s >= 0;
  UWide u = past ? static_cast<UWide>(s) : static_cast<UWide>(-s);
  // Below 2^64 seconds every unit count fits in 64 bits after the division.
  std::string unit;
  // Days are divided in 128 bits before narrowing; what reaches the other branch is below 172,800,
  // so its cast loses nothing.
  if (u >= 172'800) {
    unit = fmt::format("{} d", static_cast<std::uint64_t>(u / 86'400));
  } else {
    unit = unit_text(static_cast<std::uint64_t>(u));
  }
  return past ? unit + " ago" : "in " + unit;
}

std::string date_text(std::int64_t listed_at) {
  // By hand rather than through a stream: a scan formats hundreds of these.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::int64_t kBound = 8'000'000'000'000LL;  // about 250 000 years either way
  // An instant out of range gives an empty string, as does a failed conversion below.
  if (listed_at > kBound || listed_at < -kBound) return {};
  std::time_t t = static_cast<std::time_t>(listed_at);
  std::tm tm{};
  // localtime_r fills the caller's own buffer, so concurrent calls don't share state. The text is
  // in the process's local time zone, and the month check guards the array index.
  if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
  return fmt::format("{:02} {} {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

std::string NewListing::summary_line() const {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} ({})", symbol, name));
  parts.push_back(fmt::format("listed {} ({})", age, listed));
  std::vector<std::string> vs;
  for (const auto& v : venues) {
    // The qualification is needed: inside this member, plain name means the row's own field.
    vs.push_back(v.volume_24h ? fmt::format("{} {}", scanner::name(v.exchange), fmt_usd(*v.volume_24h))
                              : std::string(scanner::name(v.exchange)));
  }
  parts.push_back(join(vs, ", "));
  parts.push_back("vol " + fmt_usd(volume_24h));
  if (change_24h_pct) parts.push_back("24h " + signed_fixed(*change_24h_pct, 1) + " %");
  if (market_cap) parts.push_back("mcap " + fmt_usd(*market_cap));
  if (spread_bps) parts.push_back("spread " + fmt_spread(*spread_bps));
  std::string score_part = fmt::format("score {}", score);
  std::vector<std::string> good, bad;
  // Splits the signals by sign while keeping their order. The plus and minus in the result
  // introduce lists and are not arithmetic, as in "score 2 + Binance futures, vol $300k - tiny
  // mcap $1.5M".
  for (const auto& s : signals) (s.good ? good : bad).push_back(s.text);
  if (!good.empty()) score_part += " + " + join(good, ", ");
  if (!bad.empty()) score_part += " - " + join(bad, ", ");
  parts.push_back(std::move(score_part));
  return join(parts, " | ");
}

// ---------------------------------------------------------------------------------------
// Rows

namespace {

// The two listing flags come from the caller, so build() can answer them from hash sets instead of
// scanning every pair for each row.
NewListing make_row(const Sources& src, const std::string& base, const Candidate& c, std::int64_t now, bool on_gate,
                    bool on_mexc) {
  NewListing l;
  const std::int64_t t = c.listed_at.value_or(0);

  // The ticker with the largest volume supplies both the 24h change and the spread, so the two
  // describe the same market. If no venue reports a volume, both stay unset.
  std::optional<Ticker> best;
  std::optional<double> best_volume;
  for (Exchange e : kExchanges) {
    const auto& map = src.tickers(e);
    auto it = map.find(base);
    std::optional<Ticker> tk;
    if (e == Exchange::Gate || e == Exchange::Mexc) {
      // Listed there: a venue even without a ticker.
      if (!(e == Exchange::Gate ? on_gate : on_mexc)) continue;
      tk = it != map.end() ? it->second : Ticker{};
    } else {
      // For the other exchanges the ticker itself is the evidence of a listing, so without one
      // there is no venue.
      if (it == map.end()) continue;
      tk = it->second;
    }
    l.venues.push_back(VenueQuote{e, tk->volume_24h, spread_of(*tk)});
    if (tk->volume_24h) {
      l.volume_24h += *tk->volume_24h;
      // Later venues win ties.
      if (!best_volume || std::strong_order(*tk->volume_24h, *best_volume) >= 0) {
        best_volume = tk->volume_24h;
        best = tk;
      }
    }
  }
  if (best) {
    l.change_24h_pct = best->change_24h_pct;
    l.spread_bps = spread_of(*best);
  }

  auto alpha = src.alpha.find(base);
  const AlphaToken* at = alpha != src.alpha.end() ? &alpha->second : nullptr;
  std::optional<double> cap;
  if (at) cap = num(at->marketCap);
  // Gate's figure is used only when Alpha yields no number; an Alpha value of zero still blocks
  // the fallback and is then dropped by the check below.
  if (!cap) {
    auto gc = src.gate_currencies.find(base);
    if (gc != src.gate_currencies.end()) cap = num(gc->second.market_cap);
  }
  if (cap && *cap > 0.0) l.market_cap = cap;
  if (at && at->holders) l.holders = parse_u64_plus(*at->holders);

  l.on_binance_futures = src.binance_futures.contains(base);
  l.on_binance_alpha = at != nullptr;
  l.symbol = base;
  l.name = !c.name.empty() ? c.name : at ? at->name : std::string();
  l.listed_at = t;
  l.new_since_start = false;
  l.age = age_text(t, now);
  l.listed = date_text(t);
  assess(l, now);
  return l;
}

}  // namespace

NewListing row(const Sources& src, const std::string& base, const Candidate& c, std::int64_t now) {
  bool on_gate = std::any_of(src.gate_pairs.begin(), src.gate_pairs.end(), [&](const GatePair& p) { return p.base == base; });
  bool on_mexc = std::any_of(src.mexc_symbols.begin(), src.mexc_symbols.end(),
                             [&](const MexcSymbol& s) { return s.baseAsset == base; });
  return make_row(src, base, c, now, on_gate, on_mexc);
}

// Appends to the signals but overwrites the score, so it expects a row whose signals are still
// empty. Example: Binance futures +2, Gate and MEXC together +1, volume 300,000 +1 and market cap
// 1,500,000 -1 give a score of 3.
void assess(NewListing& l, std::int64_t now) {
  std::int32_t score = 0;
  auto add = [&](std::string text, bool good, std::int32_t points) {
    l.signals.push_back(Signal{std::move(text), good});
    score += points;
  };
  if (l.on_binance_futures) add("Binance futures", true, 2);
  if (l.on_binance_alpha) add("Binance Alpha", true, 1);
  std::vector<std::string> others;
  bool gate = false, mexc = false;
  for (const auto& v : l.venues) {
    if (v.exchange == Exchange::Bybit || v.exchange == Exchange::Okx) others.emplace_back(name(v.exchange));
    gate = gate || v.exchange == Exchange::Gate;
    mexc = mexc || v.exchange == Exchange::Mexc;
  }
  // One signal naming the venues, worth a point for each: "on" with both Bybit and OKX adds 2.
  if (!others.empty()) add("on " + join(others, " + "), true, static_cast<std::int32_t>(others.size()));
  if (gate && mexc) add("Gate + MEXC", true, 1);
  const double vol = l.volume_24h;
  // Tiers are tested from the top and only one applies, so a volume of 2,000,000 earns 2 points,
  // not 3.
  if (vol >= 1'000'000.0) {
    add("vol " + fmt_usd(vol), true, 2);
  } else if (vol >= 250'000.0) {
    add("vol " + fmt_usd(vol), true, 1);
  }
  if (l.market_cap) {
    if (*l.market_cap >= 100'000'000.0) {
      add("mcap " + fmt_usd(*l.market_cap), true, 2);
    } else if (*l.market_cap >= 10'000'000.0) {
      add("mcap " + fmt_usd(*l.market_cap), true, 1);
    }
  }
  if (l.holders && *l.holders >= 10'000) add(fmt::format("{}k holders", *l.holders / 1'000), true, 1);
  if (l.spread_bps && *l.spread_bps <= 20.0) add("tight spread " + fmt_spread(*l.spread_bps), true, 1);
  // A token that isn't trading yet has no volume to judge, so the penalty waits for the listing
  // time.
  if (now >= l.listed_at && vol < 50'000.0) add("thin: " + fmt_usd(vol) + " vol", false, -1);
  if (l.market_cap && *l.market_cap < 2'000'000.0) add("tiny mcap " + fmt_usd(*l.market_cap), false, -1);
  if (l.change_24h_pct) {
    if (*l.change_24h_pct >= 100.0) {
      add("pumped " + signed_fixed(*l.change_24h_pct, 0) + " %", false, -1);
    } else if (*l.change_24h_pct <= -50.0) {
      add("dumped " + signed_fixed(*l.change_24h_pct, 0) + " %", false, -1);
    }
  }
  // Spreads between 20 and 100 bps give no signal in either direction.
  if (l.spread_bps && *l.spread_bps >= 100.0) add("wide spread " + fmt_spread(*l.spread_bps), false, -1);
  l.score = score;
}

// ---------------------------------------------------------------------------------------
// Selection

std::vector<NewListing> build(const Sources& src, const DateMap& dates) { return build(src, dates, unix_now()); }

std::vector<NewListing> build(const Sources& src, const DateMap& dates, std::int64_t now) {
  std::unordered_map<std::string, Candidate> candidates;
  // A base seen several times keeps its earliest time, whichever pair or exchange reports it.
  auto earliest = [](Candidate& c, std::int64_t t) { c.listed_at = c.listed_at ? std::min(*c.listed_at, t) : t; };

  for (const auto& p : src.gate_pairs) {
    if (src.binance_spot.contains(p.base) || is_leveraged(p.base, p.base_name)) continue;
    auto gc = src.gate_currencies.find(p.base);
    if (gc != src.gate_currencies.end() && !gc->second.category.empty()) continue;
    auto [it, fresh] = candidates.try_emplace(p.base);
    // The first pair to introduce a base names it; later ones can only move its time. Gate runs
    // first, so its name wins over MEXC's.
    if (fresh) it->second.name = p.base_name;
    earliest(it->second, p.buy_start);
  }
  for (const MexcSymbol* s : src.mexc_candidates()) {
    auto d = dates.find(s->symbol);
    // A missing entry and an empty one differ: without an entry the symbol is ignored, while an
    // entry without a date marks the base as old, which later excludes it even if Gate gave a
    // recent time.
    if (d == dates.end()) continue;
    auto [it, fresh] = candidates.try_emplace(s->baseAsset);
    if (fresh) it->second.name = s->fullName.value_or("");
    if (d->second) {
      earliest(it->second, *d->second);
    } else {
      it->second.mexc_old = true;
    }
  }

  // The views borrow the strings held in src, which must stay unchanged while the sets are in use.
  std::unordered_set<std::string_view> gate_bases, mexc_bases;
  gate_bases.reserve(src.gate_pairs.size());
  mexc_bases.reserve(src.mexc_symbols.size());
  for (const auto& p : src.gate_pairs) gate_bases.insert(p.base);
  for (const auto& m : src.mexc_symbols) mexc_bases.insert(m.baseAsset);

  std::vector<NewListing> out;
  for (const auto& [base, c] : candidates) {
    if (!c.listed_at || c.mexc_old) continue;
    Wide age = static_cast<Wide>(now) - static_cast<Wide>(*c.listed_at);
    // Upcoming listings have a negative age and so pass; an age exactly equal to the window is
    // kept.
    if (age > kWindowSecs) continue;
    out.push_back(make_row(src, base, c, now, gate_bases.contains(base), mexc_bases.contains(base)));
  }
  // Highest score first, then highest volume. Comparing volumes with strong_order keeps the
  // ordering valid for the sort even if one is NaN.
  std::stable_sort(out.begin(), out.end(), [](const NewListing& a, const NewListing& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::strong_order(a.volume_24h, b.volume_24h) > 0;
  });
  return out;
}

}  // namespace velmora_core::scanner
