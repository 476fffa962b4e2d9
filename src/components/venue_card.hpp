#pragma once
// One card of the market view: a venue's name, status, best bid and ask and its figures.

#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct VenueCardProps {
  velmora_core::VenueView view;

  friend bool operator==(const VenueCardProps&, const VenueCardProps&) = default;
};

// A pure function of its venue's view. The caller keys each card by the venue's name.
class VenueCard : public ui::Component<VenueCardProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
