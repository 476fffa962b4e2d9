#pragma once
// The left column: one row per tracked asset, the add form, the coordinator's
// watchlist message and what is wrong with the watchlist file. Clicks and the form
// become market commands, sent without waiting.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market.hpp"
#include "model.hpp"
#include "ui/component.hpp"

namespace velmora::components {

struct WatchlistProps {
  std::vector<velmora_core::AssetSummary> assets{};  // watchlist order
  std::optional<std::string> selected{};
  std::optional<std::string> adding{};  // symbol whose token lookup is in flight
  std::vector<std::string> waiting{};   // symbols to add after it, in turn
  std::optional<std::string> status{};  // the coordinator's last watchlist message
  std::vector<std::string> file_notes{};  // what the coordinator says of the watchlist file

  friend bool operator==(const WatchlistProps&, const WatchlistProps&) = default;
};

// A row's handler, called with the row's symbol. Equal only to a copy of itself, so a
// handler made once by the column leaves unchanged rows unrendered.
class SymbolHandler {
 public:
  SymbolHandler() = default;
  explicit SymbolHandler(std::function<void(const std::string&)> fn)
      : fn_(std::make_shared<const std::function<void(const std::string&)>>(std::move(fn))) {}
  void operator()(const std::string& symbol) const {
    if (fn_ && *fn_) (*fn_)(symbol);
  }
  friend bool operator==(const SymbolHandler& a, const SymbolHandler& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<void(const std::string&)>> fn_;
};

struct WatchItemProps {
  velmora_core::AssetSummary summary;
  bool active = false;  // the selected symbol, byte for byte
  SymbolHandler on_select;
  SymbolHandler on_remove;

  friend bool operator==(const WatchItemProps&, const WatchItemProps&) = default;
};

// Needs the market command sender (launch context) and the TabSignal (from App).
class Watchlist : public ui::Component<WatchlistProps> {
 public:
  Watchlist();
  ui::Node render() override;

 private:
  void send(velmora_core::market::MarketCmd cmd);
  void submit();

  ui::Signal<std::string> field_;
  SymbolHandler on_select_;
  SymbolHandler on_remove_;
};

class WatchItem : public ui::Component<WatchItemProps> {
 public:
  ui::Node render() override;
};

}  // namespace velmora::components
