#pragma once
// Value types of the market side: venues, quotes, feed events, event-log lines, the
// computed views of one asset, the published market snapshot, watchlist entries and
// the Gate listing state.
//
// Every type is a plain value with field-by-field equality. Floating-point fields
// compare as IEEE numbers, so a value holding NaN never equals anything, itself
// included: a snapshot with NaN in it always counts as changed and is never missed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/time.hpp"  // fmt_local, the texts' local-time helper

namespace velmora_core {

// The six price sources. The numeric order indexes every per-venue table and is the
// tie order wherever venues are listed. Behaves like an enumeration (`Venue::Gate`,
// switch, ==) and adds `Venue::ALL`, `name()` and `index()`.
class Venue {
 public:
  enum Value : std::uint8_t { Binance = 0, Bybit = 1, Mexc = 2, Gate = 3, Okx = 4, Jupiter = 5 };
  static constexpr std::size_t COUNT = 6;
  static const std::array<Venue, COUNT> ALL;

  constexpr Venue() = default;
  constexpr Venue(Value v) : v_(v) {}  // NOLINT: implicit like an enumerator
  constexpr operator Value() const { return v_; }

  [[nodiscard]] constexpr std::size_t index() const { return static_cast<std::size_t>(v_); }
  // The display name used in every message, log line and card.
  [[nodiscard]] constexpr std::string_view name() const { return kNames[index()]; }
  // The venue with this number, none outside 0..5.
  [[nodiscard]] static constexpr std::optional<Venue> from_index(std::size_t i) {
    if (i >= COUNT) return std::nullopt;
    return Venue(static_cast<Value>(i));
  }

 private:
  static constexpr std::array<std::string_view, COUNT> kNames = {"Binance", "Bybit", "MEXC",
                                                                  "Gate",    "OKX",   "Jupiter"};
  Value v_ = Binance;
};

inline constexpr std::array<Venue, Venue::COUNT> Venue::ALL = {Venue::Binance, Venue::Bybit, Venue::Mexc,
                                                               Venue::Gate,    Venue::Okx,   Venue::Jupiter};

// One best bid/ask observation of one venue.
struct Quote {
  // Local wall-clock Unix ms at receipt minus the exchange's timestamp; absent when the
  // frame has none, always absent for Jupiter.
  std::optional<double> latency_ms;
  // When the frame was received and parsed; ages and freshness count from here.
  std::chrono::steady_clock::time_point received_at;
  double bid = 0.0;
  double ask = 0.0;
  Venue venue;

  friend bool operator==(const Quote&, const Quote&) = default;
};

enum class ConnState : std::uint8_t { Connecting = 0, Live = 1, Disconnected = 2 };

// What the feed tasks send to the market coordinator.
struct MarketEvent {
  struct Quote {
    // The watched base symbol, shared by every quote of that symbol.
    std::shared_ptr<const std::string> symbol;
    velmora_core::Quote quote;

    // Symbols compare by text, not by pointer.
    friend bool operator==(const Quote& a, const Quote& b) {
      bool same_symbol = a.symbol == b.symbol || (a.symbol && b.symbol && *a.symbol == *b.symbol);
      return same_symbol && a.quote == b.quote;
    }
  };
  struct Status {
    Venue venue;
    ConnState state = ConnState::Connecting;
    friend bool operator==(const Status&, const Status&) = default;
  };

  std::variant<Quote, Status> value;

  // An empty quote (no symbol, zero prices), which the engine drops; queues that hand
  // out a value on close need one.
  MarketEvent() = default;
  MarketEvent(Quote q) : value(std::move(q)) {}  // NOLINT: implicit from either variant
  MarketEvent(Status s) : value(s) {}            // NOLINT

  static MarketEvent quote(std::shared_ptr<const std::string> symbol, velmora_core::Quote q) {
    return MarketEvent(Quote{std::move(symbol), q});
  }
  static MarketEvent status(Venue venue, ConnState state) { return MarketEvent(Status{venue, state}); }

  friend bool operator==(const MarketEvent&, const MarketEvent&) = default;
};

// The kind of an event-log line; the interface styles a line by it.
enum class EventKind : std::uint8_t { Opportunity = 0, Stale = 1, Connection = 2, Listing = 3 };

// One line of an event log.
struct Event {
  std::string time;  // local "%H:%M:%S%.3f" of creation, e.g. 14:03:07.250
  std::string message;
  EventKind kind = EventKind::Opportunity;

  // The message stamped with the current local wall-clock time.
  static Event now(EventKind kind, std::string message);

  friend bool operator==(const Event&, const Event&) = default;
};

// One ordered buy/sell pair of two fresh venues.
struct Route {
  double gross_bps = 0.0;  // sell bid minus buy ask, in bps of the mean of both mids
  double net_bps = 0.0;    // gross minus both taker fees
  double peak_bps = 0.0;   // highest gross seen for this pair since the engine began
  Venue buy;               // bought at its ask
  Venue sell;              // sold at its bid

  friend bool operator==(const Route&, const Route&) = default;
};

// The measured lag between two venues.
struct PairLag {
  double lag_ms = 0.0;  // |upper median of the signed samples|
  std::size_t samples = 0;
  Venue leader;  // moves first
  Venue lagger;  // follows
  bool reliable = false;  // more than 4 samples

  friend bool operator==(const PairLag&, const PairLag&) = default;
};

// One venue card of the selected asset.
struct VenueView {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> spread_bps;
  std::optional<std::uint64_t> age_ms;
  std::optional<double> deviation_bps;  // from the consensus mid, fresh venues only
  std::optional<double> lead_ms;        // mean signed lag: positive trails, negative leads
  std::optional<double> network_ms;     // upper median of the recent latencies
  std::optional<std::uint64_t> refresh_ms;  // Jupiter only
  double fee_bps = 0.0;
  std::uint32_t rate = 0;  // quotes during the last whole second
  bool stale = true;
  bool unlisted = false;
  ConnState state = ConnState::Connecting;
  Venue venue;

  friend bool operator==(const VenueView&, const VenueView&) = default;
};

// The six venue views of an asset about which nothing is known.
std::vector<VenueView> default_venue_views();

// The full view of the selected asset. A default-constructed Snapshot is the view of
// an asset about which nothing is known (six empty, stale, connecting venue views).
struct Snapshot {
  std::vector<VenueView> venues = default_venue_views();  // always six, in Venue order
  std::vector<Route> routes;    // highest gross first
  std::vector<PairLag> lags;    // largest lag first
  std::vector<Event> events;    // newest first, at most 200
  std::size_t lag_samples = 0;  // stored lag samples over all pairs

  static Snapshot make_default() { return Snapshot{}; }

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A Solana token.
struct JupToken {
  std::string mint;  // base58 mint address
  std::uint8_t decimals = 0;
  std::string name;  // may be empty

  friend bool operator==(const JupToken&, const JupToken&) = default;
};

// One watchlist entry.
struct Asset {
  std::string symbol;
  std::optional<JupToken> jupiter;

  friend bool operator==(const Asset&, const Asset&) = default;
};

// Whether and how Gate lists a coin. Equal only with the same variant and payload, so
// a changed opening time counts as a change.
struct GateListing {
  struct NotListed {
    friend bool operator==(const NotListed&, const NotListed&) = default;
  };
  struct Delisted {
    friend bool operator==(const Delisted&, const Delisted&) = default;
  };
  struct CoinAdded {
    bool deposits_open = false;
    friend bool operator==(const CoinAdded&, const CoinAdded&) = default;
  };
  struct PairAdded {
    std::optional<std::int64_t> opens_at;  // Unix seconds, when still ahead
    friend bool operator==(const PairAdded&, const PairAdded&) = default;
  };
  struct Trading {
    friend bool operator==(const Trading&, const Trading&) = default;
  };

  std::variant<NotListed, Delisted, CoinAdded, PairAdded, Trading> value;

  // The short label of a watchlist row ("short" in the system's terms).
  [[nodiscard]] std::string short_text() const;
  // The sentence for the event log and the row's tooltip.
  [[nodiscard]] std::string describe() const;

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }

  friend bool operator==(const GateListing&, const GateListing&) = default;
};

// One watchlist row.
struct AssetSummary {
  std::string symbol;
  std::optional<JupToken> jupiter;
  std::optional<GateListing> gate;  // absent until the first check answered
  std::optional<double> mid;        // consensus mid, needs two fresh venues
  std::optional<double> best_gross_bps;
  std::size_t fresh_venues = 0;
  std::size_t listed_venues = 0;

  friend bool operator==(const AssetSummary&, const AssetSummary&) = default;
};

// The market view published every 50 ms. Default: no assets, the default Snapshot,
// the optional texts absent.
struct MarketSnapshot {
  std::vector<AssetSummary> assets;  // watchlist order
  std::optional<std::string> selected;
  Snapshot snapshot;
  std::optional<std::string> adding;  // symbol whose token lookup is in flight
  std::vector<std::string> waiting;   // symbols to add after it, in turn
  std::optional<std::string> status;  // last watchlist message for the user
  // What the window says of the watchlist file (what is wrong with it, what became of it,
  // that it was merged), each kept until an event makes it untrue (unlike `status`, which
  // many actions clear).
  std::vector<std::string> file_notes;

  static MarketSnapshot make_default() { return MarketSnapshot{}; }

  friend bool operator==(const MarketSnapshot&, const MarketSnapshot&) = default;
};

// One (symbol, token) pair for the Jupiter quote poller.
struct JupTokenPair {
  std::string symbol;
  JupToken token;

  friend bool operator==(const JupTokenPair&, const JupTokenPair&) = default;
};

// The pairs the coordinator publishes to the Jupiter poller: the assets that have a
// token, in watchlist order.
std::vector<JupTokenPair> jupiter_token_pairs(std::span<const Asset> assets);

// The watchlist file: a JSON array of assets, each {"symbol", "jupiter"} with "jupiter"
// null or {"mint", "decimals", "name"}. Reading fails as a whole on any fault.
Result<std::vector<Asset>> read_watchlist(std::string_view text);
// Pretty-printed with two-space indentation, keys in declared order.
std::string write_watchlist(std::span<const Asset> assets);

}  // namespace velmora_core

template <>
struct fmt::formatter<velmora_core::Venue> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velmora_core::Venue v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
