#pragma once
// The "Who is late" card: which venues' prices follow the others for the selected asset,
// with a bar per venue around a centre line and the median lag of every venue pair.

#include <cstddef>
#include <vector>

#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct LagPanelProps {
  std::vector<velmora_core::VenueView> venues;  // venue order
  std::vector<velmora_core::PairLag> lags;      // largest median lag first
  std::size_t lag_samples = 0;                  // matched moves over all pairs

  friend bool operator==(const LagPanelProps&, const LagPanelProps&) = default;
};

struct LagRowProps {
  velmora_core::VenueView view;
  double scale = 1.0;  // the lag, in ms, that fills half the track

  friend bool operator==(const LagRowProps&, const LagRowProps&) = default;
};

class LagPanel : public ui::Component<LagPanelProps> {
 public:
  ui::Node render() override;
};

// One venue: its bar (right of the centre when it follows, left when it leads), its lag
// and its network time.
class LagRow : public ui::Component<LagRowProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
