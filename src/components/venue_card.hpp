#pragma once
// One card of the market view: a venue's name, status, best bid and ask and its figures.

#include <optional>

#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct VenueCardProps {
  velmora_core::VenueView view;
  // Whole seconds since the market's snapshots last came, once they stopped coming for long
  // enough (App::market_silence); none while they come. The view is frozen then, whatever
  // it says.
  std::optional<long long> silent_s = std::nullopt;

  friend bool operator==(const VenueCardProps&, const VenueCardProps&) = default;
};

// A pure function of its venue's view. The caller keys each card by the venue's name.
class VenueCard : public ui::Component<VenueCardProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
