#pragma once
// A titled card of event lines: the selected asset's log, or the scanner's detections.

#include <string>
#include <vector>

#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct EventLogProps {
  std::string title = "Events";
  std::vector<velmora_core::Event> events;  // shown in this order (newest first)

  friend bool operator==(const EventLogProps&, const EventLogProps&) = default;
};

// Each line is keyed by its number counted from the oldest, so a new line at the top
// leaves the others in place.
class EventLog : public ui::Component<EventLogProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
