/*
 * Turns one asset's quotes and connection changes into trading routes, lags between venues and a
 * log. A quote replaces its venue's last one, may count as a move against the venue's anchor, and
 * then has the routes recomputed; a status change clears the anchor. Matched moves leave signed
 * samples in a table used only above its diagonal, and medians of those give the lags. Summaries
 * and snapshots judge freshness anew from the stored quotes and the instant passed in. Message
 * rates and lateness lines advance only in tick, so it has to be called regularly.
 */
#include "engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora_core::engine {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("velmora_core::engine");
  return l;
}

// Key whose integer order is the IEEE 754 total order of the doubles.
std::int64_t total_key(double d) {
  // For a negative double the shift yields a mask of 63 ones, which flips every bit but the sign,
  // so larger magnitudes sort lower; for a positive one the mask is 0. Thus -0.0 maps to -1 and
  // +0.0 to 0.
  auto i = std::bit_cast<std::int64_t>(d);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// Stays a strict ordering even with NaN among the values, which plain < does not and
// std::nth_element requires.
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Stable insertion sort, highest key first: at most 30 records, and no allocation
// (std::stable_sort takes a temporary buffer).
template <typename T, typename Key>
void stable_sort_desc(T* first, T* last, Key key) {
  // An empty range starts at first itself, so no pointer beyond the end is formed; an empty
  // vector's data() may be null.
  for (T* i = first + (first == last ? 0 : 1); i < last; ++i) {
    T v = std::move(*i);
    auto k = key(v);
    T* j = i;
    // The strict comparison stops at an equal key, which is what keeps ties in their original
    // order.
    while (j > first && key(*(j - 1)) < k) {
      *j = std::move(*(j - 1));
      --j;
    }
    *j = std::move(v);
  }
}

double mid_of(const Quote& q) { return (q.bid + q.ask) / 2.0; }

// Only positive finite prices (with a finite mid) reach the engine's state: anything
// else would divide by zero or poison the peaks and medians.
bool sound_prices(const Quote& q) {
  // The sum is tested as well because two finite prices of 1e308 add up to infinity, which would
  // make the mid infinite. A bid above the ask is accepted.
  return std::isfinite(q.bid) && std::isfinite(q.ask) && q.bid > 0.0 && q.ask > 0.0 && std::isfinite(q.bid + q.ask);
}

// A quote can carry an instant later than the one it is compared with; such a negative age counts
// as zero.
std::chrono::nanoseconds non_negative(std::chrono::nanoseconds d) {
  return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d;
}

// Milliseconds as seconds with nanosecond precision times 1000.
double millis(std::chrono::nanoseconds d) {
  // Whole seconds and the remainder are converted separately: 1,500,000,000 ns becomes 1 + 0.5 s,
  // then 1500 ms.
  auto ns = non_negative(d).count();
  double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return secs * 1000.0;
}

}  // namespace

// Works on a copy because the selection reorders its input; up to 256 values stay on the stack.
// For 1, 2, 3, 4 it picks index 2, so the result is 3, not 2.5.
std::optional<double> median(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  constexpr std::size_t kInline = 256;
  std::array<double, kInline> inline_buf;
  std::vector<double> heap_buf;
  double* buf = inline_buf.data();
  if (values.size() > kInline) {
    heap_buf.resize(values.size());
    buf = heap_buf.data();
  }
  std::copy(values.begin(), values.end(), buf);
  std::size_t n = values.size();
  // Under a total order the n/2-th element is the same value a full sort would put there.
  std::nth_element(buf, buf + n / 2, buf + n, total_less);
  return buf[n / 2];
}

Engine::Engine(EngineSettings settings) : settings_(settings) {
  // Starting at minus infinity lets the first gross edge become the peak even when it is negative.
  for (auto& row : peak_bps_) row.fill(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < Venue::COUNT; ++i) {
    // Only cells with i < j get a capacity. The others keep capacity 0 and drop any push, so
    // writers must order the two indices first.
    for (std::size_t j = i + 1; j < Venue::COUNT; ++j) {
      pair_samples_[i][j] = BoundedRing<double>(settings_.max_lag_samples);
    }
  }
}

void Engine::on_event(const MarketEvent& event) {
  // Only status changes read the clock; quotes carry their own instant.
  if (const auto* q = std::get_if<MarketEvent::Quote>(&event.value)) {
    on_quote(q->quote);
    return;
  }
  on_event(event, Clock::now());
}

void Engine::on_event(const MarketEvent& event, Instant now) {
  if (const auto* q = std::get_if<MarketEvent::Quote>(&event.value)) {
    on_quote(q->quote);
  } else {
    const auto& s = std::get<MarketEvent::Status>(event.value);
    on_status(s.venue, s.state, now);
  }
}

void Engine::on_status(Venue v, ConnState state, Instant now) {
  if (v.index() >= Venue::COUNT) return;
  auto& vs = venues_[v.index()];
  // A repeated state changes nothing: the live-since instant is not restarted and no second line
  // is logged.
  if (vs.state == state) return;
  vs.state = state;
  // Without this, a price gap across a reconnect would be measured from the old anchor and taken
  // as a move. The last quote is kept.
  vs.anchor.reset();
  switch (state) {
    case ConnState::Live:
      vs.connected_since = now;
      push_event(EventKind::Connection, fmt::format("{} connected", v.name()));
      break;
    case ConnState::Connecting:
      vs.connected_since.reset();
      break;
    case ConnState::Disconnected:
      vs.connected_since.reset();
      push_event(EventKind::Connection, fmt::format("{} disconnected, reconnecting", v.name()));
      break;
  }
}

void Engine::on_quote(const Quote& q) {
  // A refused quote leaves no trace: it neither replaces the last quote nor counts towards the
  // message rate.
  if (!sound_prices(q) || q.venue.index() >= Venue::COUNT) return;
  auto& vs = venues_[q.venue.index()];
  vs.last = q;
  ++vs.msgs_this_second;
  if (q.latency_ms && std::isfinite(*q.latency_ms)) vs.samples.push_back(*q.latency_ms);
  // Jupiter quotes feed the routes but are not tested for moves, so they add no lag samples from
  // here.
  if (q.venue != Venue::Jupiter) {
    double mid = mid_of(q);
    if (!vs.anchor) vs.anchor = mid;
    // The anchor stays put until the threshold is reached, so small steps add up: with an anchor
    // of 100, a mid of 100.02 is 2 bps and no move at the default 3, while a following 100.04 is 4
    // bps and is one.
    double move = (mid - *vs.anchor) / *vs.anchor * 10000.0;
    if (std::abs(move) >= settings_.move_threshold_bps) on_move(q.venue, mid, move, q.received_at);
  }
  update_routes(q.received_at);
}

void Engine::on_move(Venue v, double mid, double move, Instant t) {
  venues_[v.index()].anchor = mid;
  bool up = move > 0.0;
  // The index advances only when nothing was erased, since erase shifts the next move into the
  // current slot. Expiry has to come before the repeat check below, or an old move would still
  // suppress a new one.
  for (std::size_t i = 0; i < moves_.size();) {
    if (non_negative(t - moves_[i].at) > settings_.move_window) moves_.erase(i);
    else ++i;
  }
  // Further moves of one venue in the same direction within the window add no samples, so the
  // first one stays the time reference. This also bounds the list to one entry per venue and
  // direction.
  for (const auto& m : moves_) {
    if (m.venue == v && m.up == up) return;
  }
  for (auto& m : moves_) {
    if (m.up != up || m.seen[v.index()]) continue;
    // Limits each recorded move to one sample per following venue.
    m.seen[v.index()] = true;
    double ms = millis(t - m.at);
    // Positive means the lower-indexed venue moved first. If venue 0 moves and venue 2 follows 120
    // ms later, cell [0][2] gets +120; in the reverse order it gets -120.
    double sample = m.venue.index() < v.index() ? ms : -ms;
    auto lo = std::min(m.venue.index(), v.index());
    auto hi = std::max(m.venue.index(), v.index());
    pair_samples_[lo][hi].push_back(sample);
  }
  if (moves_.full()) moves_.erase(0);  // cannot happen: one move per venue and direction
  Move m;
  m.at = t;
  m.up = up;
  m.venue = v;
  moves_.push_back(m);
}

std::chrono::nanoseconds Engine::stale_threshold(Venue v) const {
  if (v != Venue::Jupiter) return settings_.stale_after;
  // A refresh of 2400 ms gives 6 s, which exceeds the default 5 s and wins; a refresh of 1 s gives
  // 2.5 s, so 5 s applies.
  return std::max(settings_.stale_after, settings_.jupiter_refresh * 5 / 2);
}

bool Engine::is_fresh(Venue v, Instant now) const {
  const auto& vs = venues_[v.index()];
  if (vs.disabled || vs.state != ConnState::Live || !vs.last) return false;
  // Strictly below the limit: a quote exactly as old as the threshold is already stale.
  return non_negative(now - vs.last->received_at) < stale_threshold(v);
}

bool Engine::is_listing(Venue v, Instant now) const {
  const auto& vs = venues_[v.index()];
  if (vs.disabled) return false;
  // One accepted quote is enough to stay listed from then on, as the last quote is never cleared.
  // A venue that is not live also counts as listed unless disabled.
  bool silent = vs.state == ConnState::Live && !vs.last && vs.connected_since &&
                now - *vs.connected_since >= kUnlistedAfter;
  return !silent;
}

FixedList<Quote, Venue::COUNT> Engine::fresh_quotes(Instant now) const {
  FixedList<Quote, Venue::COUNT> out;
  for (Venue v : Venue::ALL) {
    if (is_fresh(v, now)) out.push_back(*venues_[v.index()].last);
  }
  return out;
}

void Engine::compute_routes(Instant now, FixedList<Route, kMaxRoutes>& out) const {
  out.clear();
  auto quotes = fresh_quotes(now);
  std::array<double, Venue::COUNT> mids{};
  for (std::size_t i = 0; i < quotes.size(); ++i) mids[i] = mid_of(quotes[i]);
  FixedList<Route, kMaxRoutes> made;
  // Sorted through (key, position) pairs: cheaper to move than routes.
  struct Slot {
    std::int64_t key;
    std::size_t at;
  };
  std::array<Slot, kMaxRoutes> slots{};
  for (std::size_t bi = 0; bi < quotes.size(); ++bi) {
    const auto& b = quotes[bi];
    for (std::size_t si = 0; si < quotes.size(); ++si) {
      if (si == bi) continue;
      const auto& s = quotes[si];
      // Buying at an ask of 100.0 (mid 99.6) and selling at a bid of 100.3 (mid 100.4) gives 0.3 /
      // 100 = 30 bps gross; two fees of 10 bps leave 10 net.
      double gross = (s.bid - b.ask) / ((mids[si] + mids[bi]) / 2.0) * 10000.0;
      double net = gross - settings_.taker_fee_bps[b.venue.index()] - settings_.taker_fee_bps[s.venue.index()];
      // Must precede the push, while made.size() is still the position the route is about to take.
      slots[made.size()] = Slot{total_key(gross), made.size()};
      made.push_back(Route{gross, net, gross, b.venue, s.venue});
    }
  }
  // Ties keep the order of the loops, by buying and then selling venue, so equal routes do not
  // swap places between calls.
  stable_sort_desc(slots.data(), slots.data() + made.size(), [](const Slot& x) { return x.key; });
  for (std::size_t i = 0; i < made.size(); ++i) out.push_back(made[slots[i].at]);
}

std::vector<Route> Engine::routes(Instant now) const {
  FixedList<Route, kMaxRoutes> list;
  compute_routes(now, list);
  return {list.begin(), list.end()};
}

void Engine::update_routes(Instant now) {
  FixedList<Route, kMaxRoutes> list;
  compute_routes(now, list);
  for (const auto& r : list) {
    auto b = r.buy.index();
    auto s = r.sell.index();
    if (r.gross_bps > peak_bps_[b][s]) peak_bps_[b][s] = r.gross_bps;
    bool open = r.net_bps > 0.0;
    // Logs only the step from closed to open. Pairs with a stale venue are not in the list and
    // keep their flag, so an edge still open when the venue returns is not announced again.
    if (open && !edge_open_[b][s]) {
      push_event(EventKind::Opportunity,
                 fmt::format("Buy {} / sell {}: {:+.2f} bps ({:+.4f} %) gross, {:+.2f} bps ({:+.4f} %) net",
                             r.buy.name(), r.sell.name(), r.gross_bps, r.gross_bps / 100.0, r.net_bps,
                             r.net_bps / 100.0));
    }
    edge_open_[b][s] = open;
  }
}

std::optional<double> Engine::consensus_mid(Instant now) const {
  auto quotes = fresh_quotes(now);
  // With a single venue the consensus would be its own mid and its deviation would always be zero.
  if (quotes.size() < 2) return std::nullopt;
  std::array<double, Venue::COUNT> mids{};
  std::size_t n = 0;
  for (const auto& q : quotes) mids[n++] = mid_of(q);
  // Ascending: descending by the complemented key (~k reverses the order, never overflows).
  stable_sort_desc(mids.data(), mids.data() + n, [](double m) { return ~total_key(m); });
  // Unlike median(), an even count is averaged: 100, 101, 103, 104 gives 102, where median() would
  // pick 103.
  if (n % 2 == 1) return mids[n / 2];
  return (mids[n / 2 - 1] + mids[n / 2]) / 2.0;
}

void Engine::tick(Instant now) {
  if (!last_tick_) last_tick_ = now;
  // The first call only sets the starting point. The next period counts from this turn, not from
  // the exact second: a rotation at 1.03 s allows the next at 2.03 s.
  if (now - *last_tick_ >= std::chrono::seconds(1)) {
    for (auto& vs : venues_) {
      vs.msgs_last_second = vs.msgs_this_second;
      vs.msgs_this_second = 0;
    }
    last_tick_ = now;
  }
  for (Venue v : Venue::ALL) {
    auto& vs = venues_[v.index()];
    // A venue that has never quoted gets no lateness line; is_listing covers that case.
    if (!vs.last) continue;
    bool fresh = is_fresh(v, now);
    // The two flags differ while the log is up to date: fresh with no late line, or stale with one
    // written. Only when they are equal has the state changed, so each change is logged once.
    if (fresh != vs.stale_noted) continue;
    vs.stale_noted = !fresh;
    if (fresh) {
      push_event(EventKind::Stale, fmt::format("{} quoting again", v.name()));
    } else {
      // The figure logged is the venue's limit, not the measured age of its quote.
      double secs = std::chrono::duration<double>(stale_threshold(v)).count();
      push_event(EventKind::Stale, fmt::format("{} is late: no quote for {:.1f}s", v.name(), secs));
    }
  }
}

// Leaves the peaks untouched, unlike snapshot, so it can be const. The routes arrive sorted, so
// the first holds the best gross edge.
Summary Engine::summary(Instant now) const {
  Summary s;
  s.mid = consensus_mid(now);
  FixedList<Route, kMaxRoutes> list;
  compute_routes(now, list);
  if (!list.empty()) s.best_gross_bps = list[0].gross_bps;
  for (Venue v : Venue::ALL) {
    if (is_fresh(v, now)) ++s.fresh_venues;
    if (is_listing(v, now)) ++s.listed_venues;
  }
  return s;
}

Engine::Medians Engine::pair_medians() const {
  Medians m{};
  std::array<double, 256> inline_buf;
  std::vector<double> heap_buf;
  for (std::size_t i = 0; i < Venue::COUNT; ++i) {
    for (std::size_t j = i + 1; j < Venue::COUNT; ++j) {
      const auto& ring = pair_samples_[i][j];
      // An empty pair keeps an empty optional; the functions that take these medians check the
      // ring's size before dereferencing.
      if (ring.empty()) continue;
      double* buf = inline_buf.data();
      if (ring.size() > inline_buf.size()) {
        heap_buf.resize(ring.size());
        buf = heap_buf.data();
      }
      // A full ring may wrap around, so it is copied out to give median() one contiguous span.
      ring.copy_to(buf);
      m[i][j] = median(std::span<const double>(buf, ring.size()));
    }
  }
  return m;
}

// The medians must come from the current samples, because a cell is dereferenced on the strength
// of its ring's size alone.
std::array<std::optional<double>, Venue::COUNT> Engine::lags_from(const Medians& m) const {
  std::array<std::optional<double>, Venue::COUNT> out{};
  for (std::size_t v = 0; v < Venue::COUNT; ++v) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t o = 0; o < Venue::COUNT; ++o) {
      if (o == v) continue;
      auto lo = std::min(o, v);
      auto hi = std::max(o, v);
      // At least five samples are needed; lag_pairs_from applies the same limit to its reliable
      // flag, so the two should change together.
      if (pair_samples_[lo][hi].size() <= 4) continue;
      double med = *m[lo][hi];
      // The sign is turned so that positive means v trails. With medians of +100 in [0][1] and +40
      // in [1][2], venue 1 gets (100 - 40) / 2 = 30 ms.
      sum += o < v ? med : -med;
      ++count;
    }
    if (count > 0) out[v] = sum / static_cast<double>(count);
  }
  return out;
}

std::vector<PairLag> Engine::lag_pairs_from(const Medians& m) const {
  std::vector<PairLag> out;
  for (std::size_t i = 0; i < Venue::COUNT; ++i) {
    for (std::size_t j = i + 1; j < Venue::COUNT; ++j) {
      const auto& ring = pair_samples_[i][j];
      if (ring.empty()) continue;
      double med = *m[i][j];
      PairLag p;
      // A median of -35 in cell [1][3] makes venue 3 the leader and venue 1 the lagger by 35 ms. A
      // median of exactly 0 names the higher index as leader.
      bool i_leads = med > 0.0;
      p.leader = *Venue::from_index(i_leads ? i : j);
      p.lagger = *Venue::from_index(i_leads ? j : i);
      p.lag_ms = std::abs(med);
      p.samples = ring.size();
      p.reliable = ring.size() > 4;
      out.push_back(p);
    }
  }
  stable_sort_desc(out.data(), out.data() + out.size(), [](const PairLag& p) { return total_key(p.lag_ms); });
  return out;
}

std::array<std::optional<double>, Venue::COUNT> Engine::lags() const { return lags_from(pair_medians()); }

std::vector<PairLag> Engine::lag_pairs() const { return lag_pairs_from(pair_medians()); }

// The order of the arguments does not change the sign, which always refers to the lower index. The
// same venue twice yields an empty list.
std::vector<double> Engine::pair_samples(Venue a, Venue b) const {
  auto lo = std::min(a.index(), b.index());
  auto hi = std::max(a.index(), b.index());
  return pair_samples_[lo][hi].to_vector();
}

Snapshot Engine::snapshot(Instant now) {
  Snapshot snap;
  auto consensus = consensus_mid(now);
  // Computed once and shared by the per-venue lags and the pair list, so both rest on the same
  // samples.
  auto medians = pair_medians();
  auto lead = lags_from(medians);

  for (Venue v : Venue::ALL) {
    const auto& vs = venues_[v.index()];
    auto& view = snap.venues[v.index()];
    bool fresh = is_fresh(v, now);
    if (vs.last) {
      const auto& q = *vs.last;
      view.bid = q.bid;
      view.ask = q.ask;
      view.spread_bps = (q.ask - q.bid) / ((q.bid + q.ask) / 2.0) * 10000.0;
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(non_negative(now - q.received_at));
      view.age_ms = static_cast<std::uint64_t>(age.count());
      // A stale venue still shows its last prices and age, but no deviation, since its old mid is
      // not part of the consensus.
      if (fresh && consensus) view.deviation_bps = (mid_of(q) - *consensus) / *consensus * 10000.0;
    }
    view.lead_ms = lead[v.index()];
    if (!vs.samples.empty()) {
      // The buffer matches the capacity of the latency ring, so copy_to cannot overrun it.
      std::array<double, kLatencySamples> buf;
      std::size_t n = vs.samples.copy_to(buf.data());
      view.network_ms = median(std::span<const double>(buf.data(), n));
    }
    if (v == Venue::Jupiter) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.jupiter_refresh).count();
      // Clamped before the cast, as a negative count would wrap to a huge unsigned value.
      view.refresh_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
    }
    view.fee_bps = settings_.taker_fee_bps[v.index()];
    view.rate = vs.msgs_last_second;
    view.stale = !fresh;
    view.unlisted = !is_listing(v, now);
    view.state = vs.state;
    view.venue = v;
  }

  FixedList<Route, kMaxRoutes> list;
  compute_routes(now, list);
  snap.routes.reserve(list.size());
  for (auto r : list) {
    // A pair can turn fresh through a status change without a quote; the edge shown
    // now has been seen as well, so the peak never lags behind it.
    double& peak = peak_bps_[r.buy.index()][r.sell.index()];
    if (r.gross_bps > peak) peak = r.gross_bps;
    r.peak_bps = peak;
    snap.routes.push_back(r);
  }

  snap.lags = lag_pairs_from(medians);
  snap.events = events();
  for (std::size_t i = 0; i < Venue::COUNT; ++i) {
    for (std::size_t j = i + 1; j < Venue::COUNT; ++j) snap.lag_samples += pair_samples_[i][j].size();
  }
  return snap;
}

void Engine::push_event(EventKind kind, std::string message) {
  // Logged before the move below, which may leave the string empty.
  logger().info("{}", message);
  events_.push_back(Event::now(kind, std::move(message)));
}

std::vector<Event> Engine::events() const {
  std::vector<Event> out;
  out.reserve(events_.size());
  // Tests before decrementing, so the unsigned index never wraps: three events are visited as 2,
  // 1, 0, and an empty log skips the loop.
  for (std::size_t i = events_.size(); i-- > 0;) out.push_back(events_[i]);
  return out;
}

}  // namespace velmora_core::engine
