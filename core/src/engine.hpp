#pragma once
// The per-asset spread and lag engine: last quotes, freshness, message rates and network
// latency per venue; buy/sell routes with gross, net and peak edges; the lag between
// venues from matched price moves; the asset's event log.
//
// Pure computation on the monotonic instants handed to it; its only output besides the
// returned values is one INFO line (target velmora_core::engine) per log entry. One
// engine belongs to one task and is used one call at a time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model.hpp"

namespace velmora_core::engine {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The engine's fixed tuning values, copied into every engine.
struct EngineSettings {
  // Taker fee per venue in bps, in Venue order.
  std::array<double, Venue::COUNT> taker_fee_bps = {10.0, 10.0, 5.0, 10.0, 10.0, 0.0};
  // A mid at least this far from the venue's anchor is a move.
  double move_threshold_bps = 3.0;
  // Lag samples kept per venue pair.
  std::size_t max_lag_samples = 50;
  // Quote age from which an exchange venue is stale.
  std::chrono::nanoseconds stale_after = std::chrono::seconds(5);
  // Time between two quotes of one token from the Jupiter poller; start-up and the
  // coordinator overwrite it (the default is the poll interval of a 60 rpm budget).
  std::chrono::nanoseconds jupiter_refresh = std::chrono::milliseconds(2400);
  // Moves older than this are no longer matched.
  std::chrono::nanoseconds move_window = std::chrono::seconds(2);

  friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// A ring of at most `capacity` values, oldest first; a push onto a full ring drops the
// oldest. Storage is taken once, on the first push.
template <typename T>
class BoundedRing {
 public:
  BoundedRing() = default;
  explicit BoundedRing(std::size_t capacity) : cap_(capacity) {}

  void push_back(T v) {
    if (cap_ == 0) return;
    if (buf_.size() < cap_) {
      if (buf_.capacity() < cap_) buf_.reserve(cap_);
      buf_.push_back(std::move(v));
      return;
    }
    buf_[head_] = std::move(v);
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
  }
  [[nodiscard]] std::size_t size() const { return buf_.size(); }
  [[nodiscard]] bool empty() const { return buf_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return cap_; }
  // i = 0 is the oldest.
  [[nodiscard]] const T& operator[](std::size_t i) const {
    std::size_t j = head_ + i;
    return buf_[j >= buf_.size() ? j - buf_.size() : j];
  }
  [[nodiscard]] const T& back() const { return (*this)[size() - 1]; }
  // Copies into `out` oldest first; returns the count.
  std::size_t copy_to(T* out) const {
    for (std::size_t i = 0; i < size(); ++i) out[i] = (*this)[i];
    return size();
  }
  [[nodiscard]] std::vector<T> to_vector() const {
    std::vector<T> v;
    v.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) v.push_back((*this)[i]);
    return v;
  }

 private:
  std::vector<T> buf_;
  std::size_t head_ = 0;  // index of the oldest once full
  std::size_t cap_ = 0;
};

// A list of at most N values held inline (no allocation).
template <typename T, std::size_t N>
class FixedList {
 public:
  void push_back(const T& v) { items_[n_++] = v; }
  void erase(std::size_t i) {
    for (std::size_t k = i + 1; k < n_; ++k) items_[k - 1] = items_[k];
    --n_;
  }
  void clear() { n_ = 0; }
  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  [[nodiscard]] bool full() const { return n_ == N; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + n_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + n_; }
  [[nodiscard]] std::span<const T> span() const { return {items_.data(), n_}; }

 private:
  std::array<T, N> items_{};
  std::size_t n_ = 0;
};

inline constexpr std::size_t kLatencySamples = 200;  // latency values kept per venue
inline constexpr std::size_t kMaxEvents = 200;       // event-log lines kept
inline constexpr std::size_t kMaxRoutes = Venue::COUNT * (Venue::COUNT - 1);
// Unlisted: live this long without a single quote.
inline constexpr std::chrono::seconds kUnlistedAfter{15};

// Per venue of one engine.
struct VenueState {
  std::optional<double> anchor;  // mid at the last move, or the first quote after a state change
  std::optional<Quote> last;
  BoundedRing<double> samples{kLatencySamples};  // latencies, oldest first
  std::optional<Instant> connected_since;        // when it last turned live
  std::uint32_t msgs_this_second = 0;
  std::uint32_t msgs_last_second = 0;  // shown as the rate
  bool disabled = false;               // does not apply to this asset
  bool stale_noted = false;            // a late line was written, no recovery since
  ConnState state = ConnState::Connecting;
};

// One detected mid move.
struct Move {
  Instant at;                               // receive time of the quote that made it
  std::array<bool, Venue::COUNT> seen{};    // venues already matched against it
  bool up = false;
  Venue venue;
};

// The four values of a watchlist row, in this order.
struct Summary {
  std::optional<double> mid;             // consensus mid
  std::optional<double> best_gross_bps;  // gross edge of the best route
  std::size_t fresh_venues = 0;
  std::size_t listed_venues = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// The upper median: the element at n / 2 of the values sorted by IEEE total order;
// none for no values.
std::optional<double> median(std::span<const double> values);

class Engine {
 public:
  explicit Engine(EngineSettings settings = {});

  // A status change or a quote of this asset. Status changes are timed by the
  // monotonic clock; the overload takes that instant explicitly.
  void on_event(const MarketEvent& event);
  void on_event(const MarketEvent& event, Instant now);

  // The 50 ms turn: rotates the rate counters each whole second and writes the
  // late / quoting-again lines.
  void tick(Instant now);
  [[nodiscard]] Summary summary(Instant now) const;
  // The full view. Also folds the shown gross edges into the peaks.
  [[nodiscard]] Snapshot snapshot(Instant now);
  // Adds a line to the log (newest first, 200 kept) and writes it at INFO.
  void push_event(EventKind kind, std::string message);

  [[nodiscard]] bool is_fresh(Venue v, Instant now) const;
  // The age from which the venue counts as stale.
  [[nodiscard]] std::chrono::nanoseconds stale_threshold(Venue v) const;
  // Neither disabled nor live for 15 s or more without a quote.
  [[nodiscard]] bool is_listing(Venue v, Instant now) const;
  // The last quotes of the fresh venues, in Venue order.
  [[nodiscard]] FixedList<Quote, Venue::COUNT> fresh_quotes(Instant now) const;
  // Every ordered pair of fresh venues, highest gross first; peaks equal the gross.
  [[nodiscard]] std::vector<Route> routes(Instant now) const;
  // Folds the current routes into the peaks and writes a line for each edge that opens.
  void update_routes(Instant now);
  // Median of the fresh venues' mids (the mean of the middle two for an even count);
  // none with fewer than two.
  [[nodiscard]] std::optional<double> consensus_mid(Instant now) const;
  // A detected move of venue v to `mid` (`move` bps from the anchor) at instant t.
  void on_move(Venue v, double mid, double move, Instant t);
  // Per venue the mean signed lag against the venues it has a reliable pair with.
  [[nodiscard]] std::array<std::optional<double>, Venue::COUNT> lags() const;
  // Every pair with samples, largest lag first.
  [[nodiscard]] std::vector<PairLag> lag_pairs() const;

  // Write access for the coordinator.
  void set_disabled(Venue v, bool disabled) { venues_[v.index()].disabled = disabled; }
  void set_jupiter_refresh(std::chrono::nanoseconds refresh) { settings_.jupiter_refresh = refresh; }

  // Read access.
  [[nodiscard]] const EngineSettings& settings() const { return settings_; }
  [[nodiscard]] const VenueState& venue(Venue v) const { return venues_[v.index()]; }
  [[nodiscard]] std::span<const Move> moves() const { return moves_.span(); }
  // The signed samples of a pair (either order), oldest first.
  [[nodiscard]] std::vector<double> pair_samples(Venue a, Venue b) const;
  [[nodiscard]] double peak_bps(Venue buy, Venue sell) const { return peak_bps_[buy.index()][sell.index()]; }
  [[nodiscard]] bool edge_open(Venue buy, Venue sell) const { return edge_open_[buy.index()][sell.index()]; }
  // The log, newest first.
  [[nodiscard]] std::vector<Event> events() const;

 private:
  using Table = std::array<std::array<double, Venue::COUNT>, Venue::COUNT>;
  using Medians = std::array<std::array<std::optional<double>, Venue::COUNT>, Venue::COUNT>;

  void on_quote(const Quote& q);
  void on_status(Venue v, ConnState state, Instant now);
  void compute_routes(Instant now, FixedList<Route, kMaxRoutes>& out) const;
  [[nodiscard]] Medians pair_medians() const;
  [[nodiscard]] std::array<std::optional<double>, Venue::COUNT> lags_from(const Medians& m) const;
  [[nodiscard]] std::vector<PairLag> lag_pairs_from(const Medians& m) const;

  EngineSettings settings_;
  std::array<VenueState, Venue::COUNT> venues_;
  FixedList<Move, 2 * Venue::COUNT> moves_;  // at most one per venue and direction
  std::array<std::array<BoundedRing<double>, Venue::COUNT>, Venue::COUNT> pair_samples_;  // [lower][higher]
  BoundedRing<Event> events_{kMaxEvents};  // oldest first
  std::optional<Instant> last_tick_;
  Table peak_bps_;
  std::array<std::array<bool, Venue::COUNT>, Venue::COUNT> edge_open_{};
};

}  // namespace velmora_core::engine
