#include "components/trade.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "components/format.hpp"
#include "platform/endpoints.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "trade/config.hpp"
#include "ui/window.hpp"

namespace velmora::components {

namespace trade = velmora_core::trade;

namespace {

constexpr std::string_view kSizeMessage = "Enter a size in SOL, e.g. 0.1";
// The live switch's buttons hand the focus on to the ones that take their place.
constexpr std::string_view kSwitch = "live-switch";

std::string fixed(double v, int decimals, bool sign = false) { return fmt_fixed(v, decimals, sign); }

// An amount of SOL no wallet could trade in words; `shown` for the others.
template <typename Shown>
std::string sol_text(double v, Shown shown) {
  if (auto words = trade::sol_beyond_any_wallet(v)) return std::move(*words);
  return shown(v);
}

// The day's live count of the limits line: a dash while daily.json cannot be used.
std::string count_text(const trade::TradeState& st) {
  if (!st.used_today_known) return "\u2013";
  return sol_text(st.used_today, [](double v) { return fixed(v, 3); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a decimal text that a double cannot hold is too large (rather than too small):
// its first significant digit's power of ten plus the exponent.
bool overflows(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  long long exponent = 0;
  bool exponent_huge = false;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    bool negative = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    auto [p, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    if (ec == std::errc::result_out_of_range) {
      exponent_huge = true;
      exponent = std::numeric_limits<long long>::max() / 2;
    }
    if (negative) exponent = -exponent;
    if (exponent_huge) return !negative;
  }
  // Position of the first non-zero digit relative to the decimal point.
  auto point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  long long magnitude = 0;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (c == '.' || c == '0') continue;
    magnitude = i < point ? static_cast<long long>(point - i) : -static_cast<long long>(i - point) + 1;
    break;
  }
  return magnitude + exponent > 0;
}

std::string status_text(const trade::TradeStatus& s) {
  using K = trade::TradeStatus::Kind;
  switch (s.kind()) {
    case K::Quoting: return "quoting\u2026";
    case K::Simulating: return "simulating\u2026";
    case K::Confirming: return "confirming\u2026";
    case K::Simulated: return "would succeed";
    case K::Confirmed: return "confirmed";
    case K::Rejected: return fmt::format("rejected: {}", s.reason());
    case K::Failed: return fmt::format("failed: {}", s.reason());
  }
  return {};
}

std::string_view status_class(const trade::TradeStatus& s) {
  using K = trade::TradeStatus::Kind;
  switch (s.kind()) {
    case K::Quoting:
    case K::Simulating:
    case K::Confirming: return "pending";
    case K::Simulated:
    case K::Confirmed: return "ok";
    case K::Rejected: return "warn";
    case K::Failed: return "error";
  }
  return "pending";
}

// Code points of a UTF-8 text (a signature is ASCII; this only keeps odd bytes whole).
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string short_signature(std::string_view sig) {
  auto cps = code_points(sig);
  if (cps.size() <= 12) return std::string(sig);
  std::string head, tail;
  for (std::size_t i = 0; i < 4; ++i) head += cps[i];
  for (std::size_t i = cps.size() - 4; i < cps.size(); ++i) tail += cps[i];
  return fmt::format("{}\u2026{}", head, tail);
}

// A line of the file a reader error quotes: a gutter of line number and blanks, then "|".
bool quoted_source_line(std::string_view line) {
  const auto bar = line.find('|');
  return bar != std::string_view::npos && line.substr(0, bar).find_first_not_of("0123456789 ") == std::string_view::npos;
}

// The quoted lines as a code block: each wide character in a box of its own two columns
// wide, as the caret under it counts them. A font's glyph for one is seldom exactly two of
// its columns wide, and a caret after a few of them would end past the fault.
ui::Node code_block(std::string_view text) {
  auto code = ui::h("code");
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0xC0 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    n = std::min(n, text.size() - i);
    char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (n > 1 && trade::config::columns_of(c) == 2) {
      if (i > plain) code.text(text.substr(plain, i - plain));
      code.child(ui::h("span").cls("wide").text(text.substr(i, n)));
      plain = i + n;
    }
    i += n;
  }
  if (plain < text.size()) code.text(text.substr(plain));
  return code;
}

// A note as a p "error small". One of several lines keeps them: the lines that quote a file
// go in a fixed-width block that scrolls sideways inside the card rather than wrap, so a
// caret stays under its fault; the others wrap as the card's text does.
ui::Node note_node(const std::string& note) {
  if (note.find('\n') == std::string::npos) return ui::h("p").cls("error small").text(note);
  auto p = ui::h("p").cls("error small note-lines");
  std::string block;
  auto flush = [&] {
    if (block.empty()) return;
    block.pop_back();  // the last line's break
    p.child(code_block(block));
    block.clear();
  };
  std::string_view rest = note;
  bool after_text = false;  // the line before was one of text: a break between them
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (quoted_source_line(line)) {
      block.append(line);
      block.push_back('\n');
      after_text = false;
    } else {
      flush();
      if (after_text) p.child(ui::h("br"));
      p.child(ui::h("span").text(line));
      after_text = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  flush();
  return p;
}

}  // namespace

std::string fmt_bal(std::optional<double> value, unsigned decimals) {
  if (!value) return kDash;
  return fixed(*value, static_cast<int>(decimals));
}

std::string rpc_host(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find_first_of("/?")));
}

std::optional<double> parse_size(std::string_view text) {
  std::string_view s = trim(text);
  std::string_view body = s;
  // from_chars takes a minus sign only.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    bool negative = body.front() == '-';
    double mag = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string explorer_tx_uri(std::string_view signature) {
  std::string_view base = velmora_core::endpoints::endpoints().explorer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base58 signature passes unchanged; anything else cannot leave the path segment.
  std::string sig;
  for (unsigned char c : signature) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain)
      sig.push_back(static_cast<char>(c));
    else
      sig += fmt::format("%{:02X}", c);
  }
  return fmt::format("{}/tx/{}", base, sig);
}

// ---------------------------------------------------------------------------------------
// TradePanel

void TradePanel::send_cmd(trade::TradeCmd cmd) {
  auto* tx = context<velmora_core::channel::QueueSender<trade::TradeCmd>>();
  velmora_core::channel::QueueSender<trade::TradeCmd> none;
  auto sent = (tx ? *tx : none).try_send(std::move(cmd));
  if (!sent) velmora_core::log::get(kTradeLogTarget).warn("trade command dropped: {}", sent.error().message());
}

void TradePanel::request_swap(bool buy) {
  auto size = parse_size(size_text_);
  if (!size || !(*size > 0)) {
    size_error_ = std::string(kSizeMessage);
    redraw();
    return;
  }
  size_error_.reset();
  redraw();
  send_cmd(trade::TradeCmd::Swap{buy, *size});
}

ui::Node TradePanel::render() {
  const auto& st = props().state;
  const bool loaded = st.wallet.kind() == trade::WalletView::Kind::Loaded;
  const bool swaps_disabled = !loaded || st.busy;

  auto head = ui::h("div").cls("trade-head").child(ui::h("h3").text("On-chain \u00b7 Jupiter \u00b7 hot wallet"));
  if (st.live)
    head.child(ui::h("span").cls("badge live").text("LIVE"));
  else
    head.child(ui::h("span").cls("badge dry").text("DRY RUN"));

  auto wallet = ui::h("div").cls("wallet-row");
  switch (st.wallet.kind()) {
    case trade::WalletView::Kind::Loaded:
      wallet.child(ui::h("span").cls("muted").text("Wallet"))
          .child(ui::h("code").cls("pubkey").title(st.wallet.text()).text(st.wallet.text()))
          .child(ui::h("span").cls("num").text(fmt::format("{} SOL", fmt_bal(st.sol_balance, 4))))
          .child(ui::h("span").cls("num").text(fmt::format("{} USDT", fmt_bal(st.usdt_balance, 2))))
          .child(ui::h("button").cls("btn ghost").text("Refresh").on_click([this] {
            send_cmd(trade::TradeCmd::Refresh{});
          }));
      break;
    case trade::WalletView::Kind::Missing:
      wallet.child(ui::h("span").cls("muted").text(fmt::format("No hot wallet at {}", st.wallet.text())))
          .child(ui::h("button").cls("btn").text("Create hot wallet").on_click([this] {
            send_cmd(trade::TradeCmd::CreateWallet{});
          }))
          .child(ui::h("span").cls("muted small").text("Fund it only with what you can afford to lose."));
      break;
    case trade::WalletView::Kind::Error:
      wallet.child(ui::h("span").cls("error").text(st.wallet.text()));
      break;
  }

  auto limits = ui::h("p").cls("muted small").text(fmt::format(
      "Max {} SOL per trade \u00b7 live today {} / {} SOL \u00b7 slippage \u2264 {} bps",
      velmora_core::fmt_float_short(st.max_trade_sol), count_text(st),
      velmora_core::fmt_float_short(st.max_daily_sol),
      st.max_slippage_bps));
  auto access = ui::h("p").cls("muted small").text(fmt::format(
      "Jupiter {} \u00b7 RPC {} \u00b7 settings {}", st.jupiter_label, rpc_host(st.rpc_url), st.settings_path_text));

  auto controls = ui::h("div").cls("trade-controls");
  controls.child(ui::h("label")
                     .cls("size")
                     .text("Size")
                     .child(ui::h("input")
                                .attr("type", "number")
                                .attr("step", "0.1")
                                .attr("min", "0")
                                .value(size_text_)
                                .on_input([this](const std::string& v) {
                                  size_text_ = v;
                                  redraw();
                                }))
                     .text("SOL"));
  controls.child(ui::h("button")
                     .cls("btn sell")
                     .flag("disabled", swaps_disabled)
                     .text("Sell SOL \u2192 USDT")
                     .on_click([this] { request_swap(false); }));
  controls.child(ui::h("button")
                     .cls("btn buy")
                     .flag("disabled", swaps_disabled)
                     .text("Buy SOL with USDT")
                     .on_click([this] { request_swap(true); }));
  if (st.busy) controls.child(ui::h("span").cls("muted").text("working\u2026"));
  controls.child(ui::h("span").cls("spacer"));
  if (st.live) {
    controls.child(ui::h("button").cls("btn ghost").focus_heir(kSwitch).text("Back to dry run").on_click([this] {
      send_cmd(trade::TradeCmd::SetLive{false});
    }));
  } else if (confirm_live_) {
    controls.child(ui::h("span").cls("error").text("Real funds will be swapped."))
        .child(ui::h("button").cls("btn danger").focus_heir(kSwitch).text("Confirm live").on_click([this] {
          confirm_live_ = false;
          redraw();
          send_cmd(trade::TradeCmd::SetLive{true});
        }))
        .child(ui::h("button").cls("btn ghost").focus_heir(kSwitch).text("Cancel").on_click([this] {
          confirm_live_ = false;
          redraw();
        }));
  } else {
    // Said beside the switch, not only in a tooltip: while trade.toml could not be used the
    // switch stays off for the run; a daily.json is looked at again on the next request.
    if (st.live_refusal) controls.child(ui::h("span").cls("error small refusal").text(*st.live_refusal));
    controls.child(ui::h("button")
                       .cls("btn ghost")
                       .focus_heir(kSwitch)
                       .flag("disabled", !loaded || st.live_locked)
                       .text("Enable live trading\u2026")
                       .on_click([this] {
                         confirm_live_ = true;
                         redraw();
                       }));
  }

  auto card = ui::h("div").cls("card trade").cls_if("live", st.live);
  card.child(std::move(head)).child(std::move(wallet)).child(std::move(limits)).child(std::move(access));
  card.child(std::move(controls));
  if (size_error_) card.child(ui::h("p").cls("error small").text(*size_error_));
  for (const auto& note : st.notes) card.child(note_node(note));

  if (!st.records.empty()) {
    auto th = [](std::string_view label, bool num = false) {
      return ui::h("th").cls_if("num", num).text(label);
    };
    auto header = ui::h("tr")
                      .child(th("Time"))
                      .child(th("Side"))
                      .child(th("Size", true))
                      .child(th("Mode"))
                      .child(th("Quoted", true))
                      .child(th("Fill", true))
                      .child(th("Slip bps", true))
                      .child(th("Fee SOL", true))
                      .child(th("Status"))
                      .child(th("Tx"));
    std::vector<ui::Node> rows;
    rows.reserve(st.records.size());
    for (const auto& r : st.records)
      rows.push_back(ui::component<TradeRow>(TradeRowProps{r}).key(fmt::format("{}", r.id)));
    // Ten columns do not fit a narrow card: the list scrolls sideways inside it.
    card.child(ui::h("div").cls("trades-scroll").child(ui::h("table")
                                                         .cls("trades")
                                                         .child(ui::h("thead").child(std::move(header)))
                                                         .child(ui::h("tbody").children(std::move(rows)))));
  }
  return card;
}

// ---------------------------------------------------------------------------------------
// TradeRow

void TradeRow::open_tx(const std::string& signature) {
  auto** desktop = context<ui::Desktop*>();
  if (!desktop || !*desktop) return;
  // A failure shows nothing and logs nothing.
  (void)(*desktop)->open_uri(explorer_tx_uri(signature));
}

ui::Node TradeRow::render() {
  const auto& r = props().record;
  std::string slip = kDash;
  if (r.quoted_price && r.fill_price) {
    const double q = *r.quoted_price, f = *r.fill_price;
    slip = fixed((r.buy ? f - q : q - f) / q * 10'000.0, 1, true);
  }
  const std::string status = status_text(r.status);

  auto tx = ui::h("td");
  if (r.signature) {
    std::string sig = *r.signature;
    tx.child(ui::h("a")
                 .attr("href", "#")
                 .title(sig)
                 .text(short_signature(sig))
                 .on_click([this, sig] { open_tx(sig); }, ui::prevent));
  }

  return ui::h("tr")
      .child(ui::h("td").cls("muted").text(r.time))
      .child(ui::h("td").text(r.buy ? "Buy SOL" : "Sell SOL"))
      .child(ui::h("td").cls("num").text(sol_text(r.sol, [](double v) { return velmora_core::fmt_float_short(v); })))
      .child(ui::h("td").text(r.live ? "live" : "dry"))
      .child(ui::h("td").cls("num").text(fmt_price(r.quoted_price)))
      .child(ui::h("td").cls("num").text(fmt_price(r.fill_price)))
      .child(ui::h("td").cls("num").text(slip))
      .child(ui::h("td").cls("num").text(r.fee_sol ? fixed(*r.fee_sol, 6) : std::string(kDash)))
      // A table cell takes no max-width: the span inside cuts a long status.
      .child(ui::h("td")
                 .cls(fmt::format("status {}", status_class(r.status)))
                 .title(status)
                 .child(ui::h("span").text(status)))
      .child(std::move(tx));
}

}  // namespace velmora::components
