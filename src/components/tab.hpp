#pragma once
// The view shown in the main column, shared by the root component as a context.

#include <cstdint>

#include "ui/component.hpp"

namespace velmora::components {

enum class Tab : std::uint8_t { MarketView, NewListings };

// The context `App` provides: set by the tab buttons, the watchlist and the new-listings view.
using TabSignal = ui::Signal<Tab>;

}  // namespace velmora::components
