#pragma once
// The new-listings view: the scanner's candidates in a table that a minimum score narrows,
// each row copyable as one line and addable to the watchlist, above the scanner's log.
// Log target: velmora::components::scanner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "scanner/scan.hpp"
#include "ui/component.hpp"

namespace velmora::components {

inline constexpr std::string_view kScannerLogTarget = "velmora::components::scanner";

// How long a row shows "Copied" or "Failed" before "Copy" again.
inline constexpr std::chrono::nanoseconds kCopyResetDelay = std::chrono::milliseconds(1500);

// A context that replaces the copy label's reset delay (tests shorten it); absent, the
// rows wait kCopyResetDelay.
struct CopyResetDelay {
  std::chrono::nanoseconds delay = kCopyResetDelay;
};

// A callback compared by identity: the panel makes it once, so a row's properties stay
// equal from one render to the next.
struct WatchCallback {
  std::shared_ptr<const std::function<void(const std::string&)>> fn;
  void operator()(const std::string& symbol) const {
    if (fn && *fn) (*fn)(symbol);
  }
  friend bool operator==(const WatchCallback&, const WatchCallback&) = default;
};

struct NewListingsPanelProps {
  velmora_core::scanner::ScanSnapshot scan;
  std::vector<std::string> watched;  // the tracked symbols, in watchlist order
  // Field by field (the scan record itself has no equality).
  friend bool operator==(const NewListingsPanelProps& a, const NewListingsPanelProps& b) {
    return a.scan.listings == b.scan.listings && a.scan.last_scan == b.scan.last_scan &&
           a.scan.progress == b.scan.progress && a.scan.errors == b.scan.errors && a.scan.events == b.scan.events &&
           a.watched == b.watched;
  }
};

struct ListingRowProps {
  velmora_core::scanner::NewListing listing;
  bool watched = false;
  WatchCallback on_watch;
  friend bool operator==(const ListingRowProps&, const ListingRowProps&) = default;
};

// The filter chips: label and minimum score.
struct ScoreChip {
  std::string_view label;
  std::int32_t min_score;
};
inline constexpr ScoreChip kScoreChips[] = {
    {"All", std::numeric_limits<std::int32_t>::min()},
    {"Score 2+", 2},
    {"Score 4+", 4},
};

class NewListingsPanel : public ui::Component<NewListingsPanelProps> {
 public:
  NewListingsPanel();
  ui::Node render() override;

 private:
  void watch(const std::string& symbol);

  ui::Signal<std::int32_t> min_score_{std::numeric_limits<std::int32_t>::min()};
  WatchCallback on_watch_;
};

class ListingRow : public ui::Component<ListingRowProps> {
 public:
  ui::Node render() override;

 private:
  void copy(const std::string& line);

  // Absent: not copied; true: copied; false: the copy failed.
  ui::Signal<std::optional<bool>> copied_;
};


}  // namespace velmora::components
