#pragma once
// The on-chain trade card of the market view: the mode, the hot wallet with its balances,
// the limits and access lines, the swap controls with the live switch, the notes and the
// recent swaps. It shows the published trade view and sends the user's commands to the
// trade task; every check of a swap belongs to that task.
// Log target: velmora::components::trade.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "trade/mod.hpp"
#include "ui/component.hpp"

namespace velmora::components {

inline constexpr std::string_view kTradeLogTarget = "velmora::components::trade";

// The value with exactly `decimals` decimals, or the en dash when there is none.
std::string fmt_bal(std::optional<double> value, unsigned decimals);

// The host (with its port) of an RPC address: after the first "://", up to the first "/" or "?".
std::string rpc_host(std::string_view url);

// The swap size typed by the user: the trimmed text as a decimal number (an optional sign,
// digits, a fraction, an exponent); none when it does not parse. Too large a number is
// infinity, too small a one zero, as a float reads them.
std::optional<double> parse_size(std::string_view text);

// The address of a transaction's page on the block explorer of the endpoint table.
std::string explorer_tx_uri(std::string_view signature);

struct TradePanelProps {
  velmora_core::trade::TradeState state;
  friend bool operator==(const TradePanelProps&, const TradePanelProps&) = default;
};

struct TradeRowProps {
  velmora_core::trade::TradeRecord record;
  friend bool operator==(const TradeRowProps&, const TradeRowProps&) = default;
};

class TradePanel : public ui::Component<TradePanelProps> {
 public:
  ui::Node render() override;

 private:
  // Queues a command without waiting; a full or closed queue drops it with a WARN line.
  void send_cmd(velmora_core::trade::TradeCmd cmd);
  void request_swap(bool buy);

  std::string size_text_ = "0.1";
  bool confirm_live_ = false;
  std::optional<std::string> size_error_;
};

class TradeRow : public ui::Component<TradeRowProps> {
 public:
  ui::Node render() override;

 private:
  void open_tx(const std::string& signature);
};

}  // namespace velmora::components
