#pragma once
// The scanner's judgement: recent Gate and MEXC listings that Binance spot lacks, each
// with its venues, figures, signals for and against, and a score; and the number formats
// the new-listings view shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scanner/dates.hpp"
#include "scanner/sources.hpp"

namespace velmora_core::scanner {

// A listing older than this leaves the candidates.
inline constexpr std::int64_t kWindowSecs = 30 * 86'400;
inline constexpr int kWindowDays = 30;

// What one exchange shows for a token.
struct VenueQuote {
  Exchange exchange = Exchange::Gate;
  std::optional<double> volume_24h;
  std::optional<double> spread_bps;  // only when 0 < bid <= ask
  friend bool operator==(const VenueQuote&, const VenueQuote&) = default;
};

// One reason for (good) or against a token.
struct Signal {
  std::string text;
  bool good = false;
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct NewListing {
  std::string symbol;
  std::string name;
  std::int64_t listed_at = 0;  // Unix seconds; later than now for a scheduled listing
  std::string listed;          // local "%d %b %H:%M", empty outside the calendar
  std::string age;             // "2 d ago", "in 3 h"
  std::vector<VenueQuote> venues;  // Gate, MEXC, Bybit, OKX order
  double volume_24h = 0.0;
  std::optional<double> change_24h_pct;
  std::optional<double> spread_bps;
  std::optional<double> market_cap;  // > 0 when present
  std::optional<std::uint64_t> holders;
  bool on_binance_futures = false;
  bool on_binance_alpha = false;
  std::vector<Signal> signals;
  std::int32_t score = 0;
  bool new_since_start = false;

  // The listing on one line, as copied to the clipboard.
  [[nodiscard]] std::string summary_line() const;

  friend bool operator==(const NewListing&, const NewListing&) = default;
};

// One entry of the candidate map, keyed by base symbol.
struct Candidate {
  std::optional<std::int64_t> listed_at;
  bool mexc_old = false;
  std::string name;
};

// Whole seconds since the Unix epoch, 0 before it.
std::int64_t unix_now();

// The candidate listings sorted for display (score, then total volume, both descending).
std::vector<NewListing> build(const Sources& sources, const DateMap& dates);
std::vector<NewListing> build(const Sources& sources, const DateMap& dates, std::int64_t now);

// The figures of one surviving candidate (texts, venues, market cap, holders, flags).
NewListing row(const Sources& sources, const std::string& base, const Candidate& c, std::int64_t now);
// Appends the signals and sums the score.
void assess(NewListing& l, std::int64_t now);

// "{} ago" / "in {}" with min, h or d.
std::string age_text(std::int64_t listed_at, std::int64_t now);
// Local "%d %b %H:%M"; empty outside the calendar the time conversion supports.
std::string date_text(std::int64_t listed_at);

std::string fmt_usd(double x);
std::string fmt_bps(double x);
std::string fmt_pct(double bps);
std::string fmt_spread(double bps);

}  // namespace velmora_core::scanner
