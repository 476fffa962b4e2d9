#include "model.hpp"

#include "platform/time.hpp"

namespace velmora_core {

Event Event::now(EventKind kind, std::string message) {
  return Event{local_clock_ms(), std::move(message), kind};
}

std::vector<VenueView> default_venue_views() {
  std::vector<VenueView> views;
  views.reserve(Venue::COUNT);
  for (Venue v : Venue::ALL) {
    VenueView view;
    view.venue = v;
    views.push_back(view);
  }
  return views;
}

namespace {
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string GateListing::short_text() const {
  return std::visit(
      Overload{
          [](const NotListed&) -> std::string { return "not on Gate"; },
          [](const Delisted&) -> std::string { return "Gate: delisted"; },
          [](const CoinAdded& c) -> std::string { return c.deposits_open ? "Gate: deposits open" : "Gate: coin added"; },
          [](const PairAdded& p) -> std::string {
            if (!p.opens_at) return "Gate: pair added";
            return "Gate: opens " + fmt_local(*p.opens_at, "%d %b %H:%M");
          },
          [](const Trading&) -> std::string { return "Gate: trading"; },
      },
      value);
}

std::string GateListing::describe() const {
  return std::visit(
      Overload{
          [](const NotListed&) -> std::string { return "Gate does not list the coin"; },
          [](const Delisted&) -> std::string { return "Gate has delisted the coin"; },
          [](const CoinAdded& c) -> std::string {
            return c.deposits_open ? "Gate added the coin with deposits open, no USDT pair yet"
                                   : "Gate added the coin, deposits closed, no USDT pair yet";
          },
          [](const PairAdded& p) -> std::string {
            if (!p.opens_at) return "Gate added the USDT pair, trading not open yet";
            return "Gate added the USDT pair, buying opens " + fmt_local(*p.opens_at, "%Y-%m-%d %H:%M");
          },
          [](const Trading&) -> std::string { return "Gate trades the USDT pair"; },
      },
      value);
}

std::vector<JupTokenPair> jupiter_token_pairs(std::span<const Asset> assets) {
  std::vector<JupTokenPair> pairs;
  for (const auto& a : assets) {
    if (a.jupiter) pairs.push_back({a.symbol, *a.jupiter});
  }
  return pairs;
}

}  // namespace velmora_core
