/*
 * Builds default and time-stamped values for the market side, words a Gate listing state for the
 * user, and turns the watchlist into JSON and back. Both directions go through the two Record
 * specializations, which nest: an asset's record refers to a token's. They stand before the read
 * and write functions because a specialization must be declared before the first use that would
 * instantiate it.
 */
#include "model.hpp"

#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/time.hpp"

namespace velmora_core {

Event Event::now(EventKind kind, std::string message) {
  // Aggregate initialization follows the member order (time, message, kind), not the parameter
  // order.
  return Event{local_clock_ms(), std::move(message), kind};
}

std::vector<VenueView> default_venue_views() {
  std::vector<VenueView> views;
  views.reserve(Venue::COUNT);
  for (Venue v : Venue::ALL) {
    VenueView view;
    // A default view names Binance, so each needs its own venue; with ALL in numeric order,
    // views[3] is Gate.
    view.venue = v;
    views.push_back(view);
  }
  return views;
}

namespace {
// Merges the lambdas into one overload set for std::visit. Neither visit below has a catch-all, so
// a new listing alternative fails to compile until both texts cover it.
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
            // Gives the year, which the short label leaves out.
            return "Gate added the USDT pair, buying opens " + fmt_local(*p.opens_at, "%Y-%m-%d %H:%M");
          },
          [](const Trading&) -> std::string { return "Gate trades the USDT pair"; },
      },
      value);
}

std::vector<JupTokenPair> jupiter_token_pairs(std::span<const Asset> assets) {
  std::vector<JupTokenPair> pairs;
  for (const auto& a : assets) {
    // Assets without a token are skipped, so a pair's position can differ from its asset's row.
    if (a.jupiter) pairs.push_back({a.symbol, *a.jupiter});
  }
  return pairs;
}

}  // namespace velmora_core

template <>
struct velmora_core::json::Record<velmora_core::JupToken> {
  static constexpr std::string_view name = "JupToken";
  // These strings are the keys in the watchlist file; changing one changes the file format.
  static constexpr auto fields = std::tuple{json::field("mint", &JupToken::mint),
                                            json::field("decimals", &JupToken::decimals),
                                            json::field("name", &JupToken::name)};
};

template <>
struct velmora_core::json::Record<velmora_core::Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields =
      std::tuple{json::field("symbol", &Asset::symbol), json::field("jupiter", &Asset::jupiter)};
};

namespace velmora_core {

Result<std::vector<Asset>> read_watchlist(std::string_view text) { return json::read<std::vector<Asset>>(text); }

std::string write_watchlist(std::span<const Asset> assets) {
  // Keeps insertion order, where plain nlohmann::json would sort "jupiter" before "symbol".
  // Starting from array() makes an empty watchlist [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : assets) list.push_back(json::to_value(a));
  return json::pretty(list);
}

}  // namespace velmora_core
