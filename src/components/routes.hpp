#pragma once
// The card of the best cross-venue routes of the selected asset.

#include <vector>

#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct RoutesPanelProps {
  std::vector<velmora_core::Route> routes;  // best gross edge first

  friend bool operator==(const RoutesPanelProps&, const RoutesPanelProps&) = default;
};

// The first five routes as rows, then a count of the others.
class RoutesPanel : public ui::Component<RoutesPanelProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
