// The trade card without a browser: the wallet row, the limits and access lines, the size
// parsing and the commands it sends, the live switch, the swap rows and the explorer link,
// and commands dropped by a full or closed queue.

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "components/trade.hpp"
#include "support/log_capture.hpp"
#include "panel_host.hpp"
#include "platform/channel.hpp"
#include "platform/endpoints.hpp"
#include "ui/testing.hpp"

namespace {

using namespace velmora;
using components::TradePanel;
using components::TradeRow;
using ui::testing::TestRoot;
using velmora_core::trade::TradeCmd;
using velmora_core::trade::TradeRecord;
using velmora_core::trade::TradeState;
using velmora_core::trade::TradeStatus;
using velmora_core::trade::WalletView;
using velmora_test::compact_outline;

// The key that loaded_state() gives its wallet. The wallet row test expects it unshortened, both
// as the text of code.pubkey and as that element's title.
constexpr const char* kKey = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";

// The state the tests start from and then change a field or two of. Its limits of 1 SOL, 5 SOL and
// 50 bps reappear in the expected limit lines, so a change here has to be made there too. The
// fields left unset count as well: the tests expect them to mean a dry run, no swap running, no
// notes and no records.
TradeState loaded_state() {
  TradeState s;
  s.wallet = WalletView::loaded(kKey);
  s.rpc_url = "https://api.mainnet-beta.solana.com";
  s.jupiter_label = "keyless \u00b7 30 req/min";
  s.settings_path_text = "/home/u/.config/velmora/trade.toml";
  s.max_trade_sol = 1;
  s.max_daily_sol = 5;
  s.max_slippage_bps = 50;
  return s;
}

// A panel with a trade queue of 16 and a recording desktop, whose state the test replaces.
struct Panel {
  // The props live in a signal that this struct and the mounted component share, which is how
  // set() can replace the state under a running panel. Commands go the other way: a click puts a
  // TradeCmd into the queue and sent() reads it back, with no trade task between them.
  explicit Panel(TradeState s = loaded_state()) : props(velmora_test::make_props<TradePanel>({std::move(s)})) {
    auto [tx, r] = velmora_core::channel::make_queue<TradeCmd>(16);
    // The receiver is kept for the whole test, since dropping it closes the queue and a click
    // would then find no one to send to. The sender goes to the panel through the contexts.
    rx = std::move(r);
    ui::Contexts c;
    c.put(std::move(tx));
    // The type is spelled out so that the pointer is stored as ui::Desktop* and not as the
    // FakeDesktop* that would be deduced. It points into this struct, so a Panel must stay where
    // it was built while its root is mounted.
    c.put<ui::Desktop*>(&desktop);
    t.emplace(std::move(c));
    t->mount(velmora_test::host<TradePanel>(props));
  }
  // Replaces the whole state, not single fields, and then runs a frame so that the tree the test
  // reads next shows the new state. What the panel holds itself, such as an open confirmation, is
  // not reset from here.
  void set(TradeState s) {
    props->set({std::move(s)});
    t->frame();
  }
  // Empties the queue as it reads, so a second call returns just what was sent since the first.
  // LiveSwitch relies on this: its last check sees SetLive{false} alone, without the SetLive{true}
  // read earlier.
  std::vector<TradeCmd> sent() {
    std::vector<TradeCmd> out;
    while (auto c = rx.try_receive()) out.push_back(*c);
    return out;
  }
  // The first element matching `selector` with exactly `text`.
  std::optional<ui::Dom> with_text(std::string_view selector, std::string_view text) const {
    for (const auto& d : t->find_all(selector))
      if (d.text() == text) return d;
    return std::nullopt;
  }
  // Looks the button up afresh by its whole label, because the buttons change from one display to
  // the next. A missing button fails the test, but ASSERT_TRUE returns from this function alone
  // and the test body goes on.
  void click(std::string_view text) {
    auto b = with_text("button", text);
    ASSERT_TRUE(b) << "no button " << text;
    t->click(*b);
  }
  // A button that is not there counts as not disabled. A true result therefore proves that the
  // button exists, while a false one does not.
  bool disabled(std::string_view text) const {
    auto b = with_text("button", text);
    return b && b->attr("disabled").has_value();
  }

  // Declared before the root so that it is destroyed after it: members go in reverse order, and
  // the mounted panel has a pointer to this desktop.
  velmora_test::FakeDesktop desktop;
  std::shared_ptr<ui::Signal<components::TradePanelProps>> props;
  velmora_core::channel::QueueReceiver<TradeCmd> rx;
  // Optional because the root needs the contexts, and these exist only once the constructor body
  // has made the queue.
  std::optional<TestRoot> t;
};

// The second argument is the number of decimals: 1.23456 with 4 rounds to 1.2346, and 20 with 2 is
// padded to 20.00. A balance not known yet is a dash, so that it can't be taken for zero.
TEST(TradePanel, FormatsBalances) {
  EXPECT_EQ(components::fmt_bal(1.23456, 4), "1.2346");
  EXPECT_EQ(components::fmt_bal(20, 2), "20.00");
  EXPECT_EQ(components::fmt_bal(std::nullopt, 4), "\u2013");
}

TEST(TradePanel, WalletRowInItsThreeStates) {
  struct Case {
    const char* what;
    WalletView wallet;
    std::optional<double> sol, usdt;
    std::vector<std::string> row;
    bool can_trade;
  };
  // The last case sets both balances to 1.0 although its wallet file is unusable. The expected row
  // holds the error alone, so balances left in the state must not show beside it.
  const Case cases[] = {
      {"no wallet file",
       WalletView::missing("/home/u/.config/velmora/hot-wallet.json"),
       std::nullopt,
       std::nullopt,
       {"span.muted:No hot wallet at /home/u/.config/velmora/hot-wallet.json", "button.btn:Create hot wallet",
        "span.muted.small:Fund it only with what you can afford to lose."},
       false},
      {"loaded, balances not read yet",
       WalletView::loaded(kKey),
       std::nullopt,
       std::nullopt,
       {"span.muted:Wallet", std::string("code.pubkey:") + kKey, "span.num:\u2013 SOL", "span.num:\u2013 USDT",
        "button.btn.ghost:Refresh"},
       true},
      {"loaded with balances",
       WalletView::loaded(kKey),
       1.5,
       20.0,
       {"span.muted:Wallet", std::string("code.pubkey:") + kKey, "span.num:1.5000 SOL", "span.num:20.00 USDT",
        "button.btn.ghost:Refresh"},
       true},
      {"unusable wallet file",
       WalletView::error("hot-wallet.json is readable by others (mode 644); run chmod 600 hot-wallet.json"),
       1.0,
       1.0,
       {"span.error:hot-wallet.json is readable by others (mode 644); run chmod 600 hot-wallet.json"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TradeState s = loaded_state();
    s.wallet = c.wallet;
    s.sol_balance = c.sol;
    s.usdt_balance = c.usdt;
    Panel p(s);
    // Entries of the outline read tag.classes:text in document order, so this one comparison
    // covers the wording, the order and the absence of anything else in the row.
    EXPECT_EQ(compact_outline(p.t->find("div.wallet-row")), c.row);
    if (c.wallet.kind() == WalletView::Kind::Loaded) {
      EXPECT_EQ(p.t->find("code.pubkey").attr("title"), kKey);
    }
    // A loaded wallet is what enables the two swap buttons and the live switch; balances still
    // unread don't hold them back. Without one, the swap buttons are disabled even though the card
    // is in dry run.
    EXPECT_EQ(p.disabled("Sell SOL \u2192 USDT"), !c.can_trade);
    EXPECT_EQ(p.disabled("Buy SOL with USDT"), !c.can_trade);
    EXPECT_EQ(p.disabled("Enable live trading\u2026"), !c.can_trade);
    // The first display: dry run, the size field at 0.1, no table.
    EXPECT_EQ(p.t->dom().classes(), "card trade");
    EXPECT_EQ(compact_outline(p.t->find("div.trade-head")),
              (std::vector<std::string>{"h3:On-chain \u00b7 Jupiter \u00b7 hot wallet", "span.badge.dry:DRY RUN"}));
    auto input = p.t->find("label.size").find("input");
    EXPECT_EQ(input.value(), "0.1");
    EXPECT_EQ(input.attr("type"), "number");
    EXPECT_EQ(input.attr("step"), "0.1");
    EXPECT_EQ(input.attr("min"), "0");
    EXPECT_FALSE(input.attr("placeholder"));
    // The label's words run together in text(), and the field's value of 0.1 is not part of them;
    // that is read through value() above.
    EXPECT_EQ(p.t->find("label.size").text(), "SizeSOL");
    // With no records there is no table element at all, not an empty one with a header.
    EXPECT_TRUE(p.t->find_all("table").empty());
  }
}

TEST(TradePanel, WalletButtonsSendTheirCommands) {
  TradeState missing = loaded_state();
  missing.wallet = WalletView::missing("/w.json");
  Panel p(missing);
  p.click("Create hot wallet");
  // The create button belongs to the missing state and the refresh button to the loaded one, so
  // the state has to change between the two clicks. Both commands wait in the queue and come out
  // in the order of the clicks.
  p.set(loaded_state());
  p.click("Refresh");
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::CreateWallet{}, TradeCmd::Refresh{}}));
}

TEST(TradePanel, LimitsAndAccessLines) {
  struct Case {
    // The limits are written in their shortest form (1, 0.25) and the day's count with three
    // decimals, so 1.23456 shows as 1.235 and 0.0005 as 0.001.
    double max_trade, used, max_daily;
    std::uint16_t slippage;
    const char* rpc;
    const char* limits;
    const char* rpc_shown;
  };
  const Case cases[] = {
      {1, 0, 5, 50, "https://api.mainnet-beta.solana.com",
       "Max 1 SOL per trade \u00b7 live today 0.000 / 5 SOL \u00b7 slippage \u2264 50 bps", "api.mainnet-beta.solana.com"},
      {0.25, 1.23456, 10, 300, "https://rpc.example.com:8899/v1/abc?api-key=secret",
       "Max 0.25 SOL per trade \u00b7 live today 1.235 / 10 SOL \u00b7 slippage \u2264 300 bps", "rpc.example.com:8899"},
      {1, 0.0005, 5, 50, "http://127.0.0.1:8899",
       "Max 1 SOL per trade \u00b7 live today 0.001 / 5 SOL \u00b7 slippage \u2264 50 bps", "127.0.0.1:8899"},
      {1, 0, 5, 50, "rpc.host:443/path", "Max 1 SOL per trade \u00b7 live today 0.000 / 5 SOL \u00b7 slippage \u2264 50 bps",
       "rpc.host:443"},
      {1, 0, 5, 50, "rpc.host?x=1/y", "Max 1 SOL per trade \u00b7 live today 0.000 / 5 SOL \u00b7 slippage \u2264 50 bps",
       "rpc.host"},
      {1, 0, 5, 50, "wss://a.b/c://d", "Max 1 SOL per trade \u00b7 live today 0.000 / 5 SOL \u00b7 slippage \u2264 50 bps",
       "a.b"},
      // A daily.json holding a count no wallet could trade: beyond the limit, and a line that fits.
      {1, 1e10, 5, 50, "rpc.host",
       "Max 1 SOL per trade \u00b7 live today 10000000000.000 / 5 SOL \u00b7 slippage \u2264 50 bps", "rpc.host"},
      {1, 1e300, 5, 50, "rpc.host",
       "Max 1 SOL per trade \u00b7 live today more than 1000000000000 / 5 SOL \u00b7 slippage \u2264 50 bps",
       "rpc.host"},
      // Limits no one writes out in full, in their shortest form rather than in 300 digits.
      {1e-300, 0, 2.5e-8, 50, "rpc.host",
       "Max 1e-300 SOL per trade \u00b7 live today 0.000 / 2.5e-8 SOL \u00b7 slippage \u2264 50 bps", "rpc.host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc);
    TradeState s = loaded_state();
    s.max_trade_sol = c.max_trade;
    s.used_today = c.used;
    s.max_daily_sol = c.max_daily;
    s.max_slippage_bps = c.slippage;
    s.rpc_url = c.rpc;
    Panel p(s);
    auto lines = p.t->find_all("p.muted.small");
    // The limits line comes first and the access line second. The count is asserted before the two
    // are indexed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text(), c.limits);
    EXPECT_EQ(lines[1].text(), std::string("Jupiter keyless \u00b7 30 req/min \u00b7 RPC ") + c.rpc_shown +
                                   " \u00b7 settings /home/u/.config/velmora/trade.toml");
  }
}

TEST(TradePanel, TheDayCountOfAFileThatCannotBeUsedIsNoFigure) {
  // 0.000 would read as a day with nothing traded, where the file may hold 4.5.
  TradeState s = loaded_state();
  s.used_today = 0;
  // The count itself stays 0 here, so the dash has to come from this flag and not from the value.
  s.used_today_known = false;
  s.live_refusal = "live trading is refused until daily.json is fixed or removed";
  Panel p(s);
  auto lines = p.t->find_all("p.muted.small");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text(), "Max 1 SOL per trade \u00b7 live today \u2013 / 5 SOL \u00b7 slippage \u2264 50 bps");
}

TEST(TradePanel, SizeParsing) {
  struct Case {
    const char* text;
    std::optional<double> sent;  // none: the message instead
  };
  // 1e400 is too large for a double and is read as infinity. As a positive size it is still sent,
  // while -1e400 is refused for its sign and 1e-400, too small for a double, is refused like a
  // zero.
  const double inf = std::numeric_limits<double>::infinity();
  // Blanks around the number, one leading plus, a missing leading zero and an exponent are
  // accepted. Zero, negative sizes, nan, a decimal comma, a second sign and text after the number
  // bring the message.
  const Case cases[] = {
      {" 0.25 ", 0.25},  {"\t2\n", 2.0},     {"0.1", 0.1},     {"+0.5", 0.5},  {".5", 0.5},
      {"1e400", inf},    {"1E3", 1000.0},    {"0", {}},        {"-0.1", {}},   {"-1e400", {}},
      {"abc", {}},       {"", {}},           {"   ", {}},      {"nan", {}},    {"0,5", {}},
      {"0.1.2", {}},     {"1e-400", {}},     {"0.1 SOL", {}},  {"+-1", {}},    {"--1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // A new panel for each text, because the message outlives typing and one case would otherwise
    // see the message of the case before.
    Panel p;
    p.t->input("input", c.text);
    p.click("Sell SOL \u2192 USDT");
    auto sent = p.sent();
    auto errors = p.with_text("p.error.small", "Enter a size in SOL, e.g. 0.1");
    if (c.sent) {
      // Exactly one command is required before the first is read, and the comparison below is
      // exact: the size goes out as parsed, with no rounding or clamping to the limit of 1 SOL.
      ASSERT_EQ(sent.size(), 1u);
      auto* swap = std::get_if<TradeCmd::Swap>(&sent[0].value);
      ASSERT_NE(swap, nullptr);
      EXPECT_FALSE(swap->buy);
      EXPECT_EQ(swap->sol, *c.sent);
      EXPECT_FALSE(errors);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(errors);
    }
  }
}

// The message belongs to the last click, not to the text in the field: a refused click sets it,
// typing leaves it, and the next accepted click on a swap button clears it.
TEST(TradePanel, SizeMessageStaysUntilTheNextValidClick) {
  Panel p;
  p.t->input("input", "x");
  p.click("Buy SOL with USDT");
  ASSERT_TRUE(p.with_text("p.error.small", "Enter a size in SOL, e.g. 0.1"));
  p.t->input("input", "0.3");
  EXPECT_TRUE(p.with_text("p.error.small", "Enter a size in SOL, e.g. 0.1")) << "typing keeps the message";
  EXPECT_TRUE(p.sent().empty());
  p.click("Buy SOL with USDT");
  EXPECT_FALSE(p.with_text("p.error.small", "Enter a size in SOL, e.g. 0.1"));
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::Swap{true, 0.3}}));
  // A size above the limit is the trade task's business.
  p.t->input("input", "500");
  p.click("Sell SOL \u2192 USDT");
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::Swap{false, 500}}));
}

TEST(TradePanel, NotesAndMessageSitBetweenControlsAndTable) {
  TradeState s = loaded_state();
  TradeRecord r;
  r.id = 1;
  // One record, so that the table is there to mark the lower end of the space being tested.
  s.records = {r};
  Panel p(s);
  auto tags = [&] {
    std::vector<std::string> out;
    for (const auto& c : p.t->dom().element_children()) out.push_back(c.tag() + "." + c.classes());
    return out;
  };
  EXPECT_EQ(tags(), (std::vector<std::string>{"div.trade-head", "div.wallet-row", "p.muted small", "p.muted small",
                                              "div.trade-controls", "div.trades-scroll"}));
  s.notes = {"max_trade_sol = 20 is above the hard limit; using 10", "balance: rpc: timed out"};
  p.set(s);
  p.t->input("input", "");
  p.click("Sell SOL \u2192 USDT");
  auto kids = p.t->dom().element_children();
  // The six children from before plus the panel's own size message and the two notes. The controls
  // are at index 4 and the table at 8, so 5 to 7 are the messages: the size message first, then
  // the notes in the order of the state.
  ASSERT_EQ(kids.size(), 9u);
  EXPECT_EQ(kids[5].text(), "Enter a size in SOL, e.g. 0.1");
  EXPECT_EQ(kids[6].text(), "max_trade_sol = 20 is above the hard limit; using 10");
  EXPECT_EQ(kids[7].text(), "balance: rpc: timed out");
  for (int i = 5; i < 8; ++i) EXPECT_EQ(kids[i].classes(), "error small");
}

// A note of several lines keeps them: the quoted lines of the file in one fixed-width block
// (their columns line up, a caret under its fault), the others as lines of text.
TEST(TradePanel, ANoteOfSeveralLinesKeepsThemWithTheQuotedFileInAFixedWidthBlock) {
  const std::string toml =
      "/home/u/.config/velmora/trade.toml is invalid, using defaults: TOML parse error at line 2, column 17\n"
      "  |\n"
      "2 | max_daily_sol = \"two\"\n"
      "  |                 ^^^^^\n"
      "invalid type: string \"two\", expected f64";
  struct Case {
    const char* what;
    std::string note;
    std::vector<std::string> outline;  // tag: text of each child of the note
  };
  // Neighbouring quoted lines share one code block, joined by newlines. A br separates two lines
  // of text but does not stand next to the block: the two-digit case gives span, code, span, br,
  // span. There the bar is one column further right, so the gutter can't be taken to have a fixed
  // width.
  const Case cases[] = {
      {"one line", "max_trade_sol = 20 is above the hard limit; using 10", {}},
      {"a reader's error",
       toml,
       {"span: /home/u/.config/velmora/trade.toml is invalid, using defaults: TOML parse error at line 2, column 17",
        "code:   |\n2 | max_daily_sol = \"two\"\n  |                 ^^^^^",
        "span: invalid type: string \"two\", expected f64"}},
      {"a line number of two digits, a description of two lines",
       "bad\n   |\n10 | a = 1x\n   |      ^\nfirst\nsecond",
       {"span: bad", "code:    |\n10 | a = 1x\n   |      ^", "span: first", "br: ", "span: second"}},
      // A bar inside a sentence is no gutter.
      {"lines of text only", "one | two\nthree", {"span: one | two", "br: ", "span: three"}},
      {"an empty line", "a\n\nb", {"span: a", "br: ", "span: ", "br: ", "span: b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TradeState s = loaded_state();
    s.notes = {c.note};
    Panel p(s);
    auto notes = p.t->find_all("p.error.small");
    ASSERT_EQ(notes.size(), 1u);
    // An empty expected outline means a note of one line: plain text directly in the paragraph,
    // without the note-lines class.
    EXPECT_EQ(notes[0].classes(), c.outline.empty() ? "error small" : "error small note-lines");
    std::vector<std::string> outline;
    for (const auto& k : notes[0].element_children()) outline.push_back(k.tag() + ": " + k.text());
    EXPECT_EQ(outline, c.outline);
    if (c.outline.empty()) {
      EXPECT_EQ(notes[0].text(), c.note);
    }
  }
}

// Each wide character of a quoted line stands in a box of its own (two columns, as the caret
// counts it); narrow characters, accented or not, stay in the line's text.
TEST(TradePanel, WideCharactersOfAQuotedLineStandInBoxesOfTheirOwn) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> outline;  // the block's children: a text, or span.wide: its character
  };
  // Narrow characters between two wide ones stay together in one text node, and a line without
  // wide characters remains a single node, accents included. The last text of each case also
  // carries the newline and the caret line.
  const Case cases[] = {
      {"a CJK value", "1 | max_trade_sol = \"\u4e00\u4e8c\u4e09\"",
       {"1 | max_trade_sol = \"", "span.wide:\u4e00", "span.wide:\u4e8c", "span.wide:\u4e09", "\"\n  | ^"}},
      {"fullwidth, Hangul and an emoji among narrow letters", "1 | \uff21\u00e9\uac00x\U0001f600",
       {"1 | ", "span.wide:\uff21", "\u00e9", "span.wide:\uac00", "x", "span.wide:\U0001f600", "\n  | ^"}},
      {"no wide character", "1 | caf\u00e9 = 1", {"1 | caf\u00e9 = 1\n  | ^"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TradeState s = loaded_state();
    // The tested line is put between a line of text and a caret line, which gives the note the
    // shape of a reader's error and so the code block searched for below.
    s.notes = {"bad\n" + c.line + "\n  | ^"};
    Panel p(s);
    std::vector<std::string> outline;
    // Text nodes count here, so this walks children() and not element_children(), which would drop
    // the narrow text between the boxes.
    for (const auto& k : p.t->find("p.note-lines code").children())
      outline.push_back(k.is_text() ? k.text() : k.tag() + "." + k.classes() + ":" + k.text());
    EXPECT_EQ(outline, c.outline);
  }
}

TEST(TradePanel, LiveSwitch) {
  Panel p;
  // Returns what follows the spacer in the controls row. The spacer is looked for after the push,
  // so it is left out itself, and a row without one gives an empty list.
  auto live_controls = [&] {
    std::vector<std::string> out = compact_outline(p.t->find("div.trade-controls"));
    // After the spacer: the live switch.
    std::vector<std::string> tail;
    bool after = false;
    for (auto& s : out) {
      if (after) tail.push_back(s);
      if (s == "span.spacer:") after = true;
    }
    return tail;
  };
  EXPECT_EQ(live_controls(), (std::vector<std::string>{"button.btn.ghost:Enable live trading\u2026"}));
  p.click("Enable live trading\u2026");
  EXPECT_EQ(live_controls(), (std::vector<std::string>{"span.error:Real funds will be swapped.",
                                                       "button.btn.danger:Confirm live", "button.btn.ghost:Cancel"}));
  p.click("Cancel");
  EXPECT_EQ(live_controls(), (std::vector<std::string>{"button.btn.ghost:Enable live trading\u2026"}));
  // Opening the confirmation and cancelling it stay inside the panel; the command goes out with
  // the confirming click.
  EXPECT_TRUE(p.sent().empty());
  p.click("Enable live trading\u2026");
  p.click("Confirm live");
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::SetLive{true}}));
  // The trade task has not answered (or kept dry run): the offer comes back.
  EXPECT_EQ(live_controls(), (std::vector<std::string>{"button.btn.ghost:Enable live trading\u2026"}));

  TradeState live = loaded_state();
  live.live = true;
  // The card turns live through the state it is given, not through the click that asked for it.
  // Going back to dry run then takes a single click, with no confirmation.
  p.set(live);
  EXPECT_EQ(p.t->dom().classes(), "card trade live");
  EXPECT_EQ(p.t->find("span.badge").classes(), "badge live");
  EXPECT_EQ(p.t->find("span.badge").text(), "LIVE");
  EXPECT_EQ(live_controls(), (std::vector<std::string>{"button.btn.ghost:Back to dry run"}));
  p.click("Back to dry run");
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::SetLive{false}}));
}

// Each of the switch's buttons hands the focus on to those that take its place: they are the
// heirs of one group, and nothing else in the card is.
TEST(TradePanel, TheLiveSwitchButtonsAreFocusHeirsOfOneGroup) {
  auto heirs = [](Panel& p) {
    std::vector<std::string> out;
    // Searches every element of the card, not just the controls, so a data-heir attribute anywhere
    // else would show up as an extra entry.
    for (const auto& d : p.t->dom().find_all("*"))
      if (auto g = d.attr("data-heir")) out.push_back(d.text() + ": " + *g);
    return out;
  };
  Panel p;
  EXPECT_EQ(heirs(p), (std::vector<std::string>{"Enable live trading\u2026: live-switch"}));
  p.click("Enable live trading\u2026");
  EXPECT_EQ(heirs(p), (std::vector<std::string>{"Confirm live: live-switch", "Cancel: live-switch"}));
  TradeState live = loaded_state();
  live.live = true;
  // The state turns live while the confirmation is still open, and its two buttons give way to the
  // single one for going back.
  p.set(live);
  EXPECT_EQ(heirs(p), (std::vector<std::string>{"Back to dry run: live-switch"}));
}

// Why live trading is refused stands beside the switch as text. A daily.json that cannot be
// used leaves the switch usable, since the trade task looks at the file again when asked; a
// trade.toml that cannot be used locks it for the run.
TEST(TradePanel, LiveRefusalIsSaidBesideTheSwitch) {
  const std::string daily = "live trading is refused until daily.json is fixed or removed";
  const std::string settings = "live trading is refused until trade.toml is fixed and Velmora restarted";
  auto after_spacer = [](Panel& p) {
    std::vector<std::string> tail;
    bool after = false;
    for (auto& s : compact_outline(p.t->find("div.trade-controls"))) {
      if (after) tail.push_back(s);
      if (s == "span.spacer:") after = true;
    }
    return tail;
  };

  TradeState s = loaded_state();
  // Only the text is set here and live_locked keeps its default, which is why the switch below
  // stays usable.
  s.live_refusal = daily;
  Panel p(s);
  EXPECT_EQ(after_spacer(p), (std::vector<std::string>{"span.error.small.refusal:" + daily,
                                                       "button.btn.ghost:Enable live trading\u2026"}));
  EXPECT_FALSE(p.disabled("Enable live trading\u2026"));
  // The confirmation as always; asking again is how the fixed file is taken.
  p.click("Enable live trading\u2026");
  // While the confirmation is open, the warning about real funds stands in place of the refusal.
  // The refusal returns after the confirming click, as the state still carries it.
  EXPECT_EQ(after_spacer(p), (std::vector<std::string>{"span.error:Real funds will be swapped.",
                                                       "button.btn.danger:Confirm live", "button.btn.ghost:Cancel"}));
  p.click("Confirm live");
  EXPECT_EQ(p.sent(), (std::vector<TradeCmd>{TradeCmd::SetLive{true}}));
  EXPECT_EQ(after_spacer(p), (std::vector<std::string>{"span.error.small.refusal:" + daily,
                                                       "button.btn.ghost:Enable live trading\u2026"}));

  s.live_refusal = settings;
  // This flag, not the wording of the refusal, is what disables the switch.
  s.live_locked = true;
  p.set(s);
  EXPECT_EQ(after_spacer(p), (std::vector<std::string>{"span.error.small.refusal:" + settings,
                                                       "button.btn.ghost:Enable live trading\u2026"}));
  EXPECT_TRUE(p.disabled("Enable live trading\u2026"));
  // Dry runs go on.
  EXPECT_FALSE(p.disabled("Sell SOL \u2192 USDT"));
  EXPECT_FALSE(p.disabled("Buy SOL with USDT"));

  // Once the file is fixed and live taken, nothing of it is left.
  TradeState live = loaded_state();
  live.live = true;
  // Built from loaded_state() and not from s, so the refusal and the lock go away together with
  // the old state.
  p.set(live);
  EXPECT_EQ(after_spacer(p), (std::vector<std::string>{"button.btn.ghost:Back to dry run"}));
}

TEST(TradePanel, BusyDisablesOnlyTheSwapButtons) {
  TradeState s = loaded_state();
  s.busy = true;
  Panel p(s);
  EXPECT_TRUE(p.disabled("Sell SOL \u2192 USDT"));
  EXPECT_TRUE(p.disabled("Buy SOL with USDT"));
  EXPECT_FALSE(p.disabled("Refresh"));
  EXPECT_FALSE(p.disabled("Enable live trading\u2026"));
  auto controls = compact_outline(p.t->find("div.trade-controls"));
  // Stops the test before the entries at 2 and 3 are read from a shorter list.
  ASSERT_GE(controls.size(), 4u);
  EXPECT_EQ(controls[2], "button.btn.buy:Buy SOL with USDT");
  EXPECT_EQ(controls[3], "span.muted:working\u2026");
}

TEST(TradePanel, SeventeenthCommandIsDroppedWhenTheQueueIsFull) {
  velmora_test::LogCapture log;
  TradeState s = loaded_state();
  s.busy = true;  // the trade task takes nothing while its swap runs
  Panel p(s);
  // Nothing takes from the queue, so the first 16 clicks fill it and the 17th finds no room. The
  // commands already waiting are kept and the new one is lost.
  for (int i = 0; i < 17; ++i) p.click("Refresh");
  EXPECT_EQ(p.rx.size(), 16u);
  std::vector<std::string> warns;
  for (const auto& l : log.lines())
    if (l.rfind("WARN velmora::components::trade:", 0) == 0) warns.push_back(l);
  // Comparing the whole list shows that there was one warning for the one lost command and none
  // for the 16 that were queued.
  EXPECT_EQ(warns,
            (std::vector<std::string>{"WARN velmora::components::trade: trade command dropped: no available capacity"}));
}

TEST(TradePanel, CommandToAnEndedTradeTaskIsDropped) {
  velmora_test::LogCapture log;
  Panel p;
  // Assigning an empty receiver drops the old one and with it the receiving end of the queue. The
  // click then fails because the channel is closed, which is logged with another reason than a
  // full queue.
  p.rx = {};  // the trade task ended
  p.click("Sell SOL \u2192 USDT");
  EXPECT_TRUE(log.contains("WARN velmora::components::trade: trade command dropped: channel closed"));
  EXPECT_TRUE(p.t->find_all("p.error").empty()) << "nothing is shown";
}

// A record with a fixed time and a size of 0.1 SOL. The status, mode, fee and signature keep their
// defaults, which the row shows as quoting, dry, a dash and an empty cell.
TradeRecord record(std::uint64_t id, bool buy, std::optional<double> q, std::optional<double> f) {
  TradeRecord r;
  r.id = id;
  r.time = "14:03:27";
  r.buy = buy;
  r.sol = 0.1;
  r.quoted_price = q;
  r.fill_price = f;
  return r;
}

std::vector<std::string> cells(const ui::Dom& tr) {
  std::vector<std::string> out;
  for (const auto& td : tr.element_children()) out.push_back(td.text());
  return out;
}

TEST(TradeRow, Cells) {
  const std::string sig88(88, 'x');
  struct Case {
    const char* what;
    TradeRecord r;
    std::vector<std::string> cells;
  };
  // Takes the record by value, changes the copy and returns it, so that a case with extra fields
  // can still be written as one expression in the table.
  auto with = [](TradeRecord r, auto change) {
    change(r);
    return r;
  };
  // Slippage is (fill - quoted) / quoted in basis points, with the sign turned round for a sell,
  // so a positive figure is a fill worse than the quote. At a quote of 100, a buy filled at 101
  // gives +100.0, a sell at 101 gives -100.0 and a sell at 99 gives +100.0. If either price is
  // missing, the cell is a dash. Prices keep six significant digits, hence 100.000 but 99.0000.
  const Case cases[] = {
      {"buy filled worse", with(record(1, true, 100, 101), [](TradeRecord&) {}),
       {"14:03:27", "Buy SOL", "0.1", "dry", "100.000", "101.000", "+100.0", "\u2013", "quoting\u2026", ""}},
      {"sell filled worse", with(record(2, false, 100, 101), [](TradeRecord&) {}),
       {"14:03:27", "Sell SOL", "0.1", "dry", "100.000", "101.000", "-100.0", "\u2013", "quoting\u2026", ""}},
      {"sell filled better", with(record(3, false, 100, 99), [](TradeRecord&) {}),
       {"14:03:27", "Sell SOL", "0.1", "dry", "100.000", "99.0000", "+100.0", "\u2013", "quoting\u2026", ""}},
      {"equal prices", with(record(4, true, 150, 150), [](TradeRecord&) {}),
       {"14:03:27", "Buy SOL", "0.1", "dry", "150.000", "150.000", "+0.0", "\u2013", "quoting\u2026", ""}},
      {"no fill yet", with(record(5, true, 100, std::nullopt), [](TradeRecord&) {}),
       {"14:03:27", "Buy SOL", "0.1", "dry", "100.000", "\u2013", "\u2013", "\u2013", "quoting\u2026", ""}},
      {"no quote", with(record(6, true, std::nullopt, 101), [](TradeRecord&) {}),
       {"14:03:27", "Buy SOL", "0.1", "dry", "\u2013", "101.000", "\u2013", "\u2013", "quoting\u2026", ""}},
      {"fee of five lamports", with(record(7, false, 120, 120), [](TradeRecord& r) {
         // Fees are written with six fixed decimals and no exponent: this one reads 0.000005, and
         // the 0.00001 of the next case is padded to 0.000010.
         r.fee_sol = 0.000005;
         r.live = true;
         r.sol = 2;
       }),
       {"14:03:27", "Sell SOL", "2", "live", "120.000", "120.000", "+0.0", "0.000005", "quoting\u2026", ""}},
      {"fee of ten lamports", with(record(8, false, 120, 120), [](TradeRecord& r) { r.fee_sol = 0.00001; }),
       {"14:03:27", "Sell SOL", "0.1", "dry", "120.000", "120.000", "+0.0", "0.000010", "quoting\u2026", ""}},
      {"long signature", with(record(9, false, 120, 120), [&](TradeRecord& r) {
         // 16 + 68 + 4 characters make a signature of 88. The cell shows its first and last four
         // around an ellipsis. The two cases after it fix the boundary: twelve characters are
         // shown whole, thirteen are cut.
         r.signature = "5VERv8NMvzbJMEkV" + sig88.substr(0, 68) + "qXyz";
       }),
       {"14:03:27", "Sell SOL", "0.1", "dry", "120.000", "120.000", "+0.0", "\u2013", "quoting\u2026",
        "5VER\u2026qXyz"}},
      {"twelve-character signature", with(record(10, false, 120, 120), [](TradeRecord& r) { r.signature = "abcdefghijkl"; }),
       {"14:03:27", "Sell SOL", "0.1", "dry", "120.000", "120.000", "+0.0", "\u2013", "quoting\u2026", "abcdefghijkl"}},
      {"thirteen-character signature",
       with(record(11, false, 120, 120), [](TradeRecord& r) { r.signature = "abcdefghijklm"; }),
       {"14:03:27", "Sell SOL", "0.1", "dry", "120.000", "120.000", "+0.0", "\u2013", "quoting\u2026", "abcd\u2026jklm"}},
      // A size typed as a huge number, refused by the trade task: a cell of words, not of 301 digits.
      {"a size of 1e300", with(record(12, false, std::nullopt, std::nullopt), [](TradeRecord& r) { r.sol = 1e300; }),
       {"14:03:27", "Sell SOL", "more than 1000000000000", "dry", "\u2013", "\u2013", "\u2013", "\u2013",
        "quoting\u2026", ""}},
      {"a size of 1e-300", with(record(14, false, std::nullopt, std::nullopt), [](TradeRecord& r) { r.sol = 1e-300; }),
       {"14:03:27", "Sell SOL", "1e-300", "dry", "\u2013", "\u2013", "\u2013", "\u2013", "quoting\u2026", ""}},
      {"a size of 999999999999", with(record(13, false, std::nullopt, std::nullopt), [](TradeRecord& r) {
         // One below the 1000000000000 that the words for larger sizes name, so it is still
         // written out in digits.
         r.sol = 999999999999;
       }),
       {"14:03:27", "Sell SOL", "999999999999", "dry", "\u2013", "\u2013", "\u2013", "\u2013", "quoting\u2026", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot t;
    // The row is mounted by itself, without the queue and desktop that Panel provides. The root's
    // element is then the table row, and its children are the ten cells.
    t.mount(ui::component<TradeRow>({c.r}));
    EXPECT_EQ(cells(t.dom()), c.cells);
    auto tds = t.dom().element_children();
    ASSERT_EQ(tds.size(), 10u);
    EXPECT_EQ(tds[0].classes(), "muted");
    // Size, quoted price, fill, slippage and fee: the same five columns whose headings carry the
    // num class in RowsAreKeyedByRecordNumber.
    for (int i : {2, 4, 5, 6, 7}) EXPECT_EQ(tds[static_cast<std::size_t>(i)].classes(), "num");
    // The link exists only for a record with a signature. Since its text may be shortened, the
    // title has to hold the full signature.
    if (c.r.signature) {
      auto a = tds[9].find("a");
      EXPECT_EQ(a.attr("href"), "#");
      EXPECT_EQ(a.attr("title"), *c.r.signature);
    } else {
      EXPECT_TRUE(tds[9].element_children().empty());
    }
  }
}

TEST(TradeRow, StatusTextsAndClasses) {
  struct Case {
    TradeStatus status;
    const char* text;
    const char* cls;
  };
  // A refusal before the swap is a warning and a failure an error, each with its reason after a
  // colon. A simulated swap shares the ok class with a confirmed one, so the words "would succeed"
  // are what tells them apart.
  const Case cases[] = {
      {TradeStatus::quoting(), "quoting\u2026", "status pending"},
      {TradeStatus::simulating(), "simulating\u2026", "status pending"},
      {TradeStatus::confirming(), "confirming\u2026", "status pending"},
      {TradeStatus::simulated(), "would succeed", "status ok"},
      {TradeStatus::confirmed(), "confirmed", "status ok"},
      {TradeStatus::rejected("size 20 SOL is above max_trade_sol 1"), "rejected: size 20 SOL is above max_trade_sol 1",
       "status warn"},
      {TradeStatus::failed("simulation: \"InsufficientFunds\""), "failed: simulation: \"InsufficientFunds\"",
       "status error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TradeRecord r = record(1, false, std::nullopt, std::nullopt);
    r.status = c.status;
    TestRoot t;
    t.mount(ui::component<TradeRow>({r}));
    auto td = t.dom().element_children()[8];
    EXPECT_EQ(td.text(), c.text);
    EXPECT_EQ(td.classes(), c.cls);
    // The title repeats the full text of the cell, reason included.
    EXPECT_EQ(td.attr("title"), c.text);
  }
}

TEST(TradeRow, TransactionLinkOpensTheExplorerWithoutNavigating) {
  const std::string sig =
      "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "desktop opens it" : "desktop fails");
    velmora_test::LogCapture log;
    TradeState s = loaded_state();
    TradeRecord r = record(3, false, 120, 119.9);
    r.live = true;
    r.signature = sig;
    r.status = TradeStatus::confirmed();
    s.records = {r};
    Panel p(s);
    // Can still be set after mounting, because the panel works with a pointer to this desktop.
    p.desktop.ok = ok;
    auto a = p.t->find("a");
    // The link's href is "#", so without preventing the default action a click would also navigate
    // the page.
    EXPECT_TRUE(p.t->root().prevents(a.id(), ui::EventType::Click));
    p.t->click(a);
    std::string explorer = velmora_core::endpoints::endpoints().explorer;
    while (!explorer.empty() && explorer.back() == '/') explorer.pop_back();
    // Trailing slashes are taken off the base first, so that one slash stands before tx. The
    // address is expected in both runs, as the fake desktop records the request even when told to
    // fail.
    EXPECT_EQ(p.desktop.opened, (std::vector<std::string>{explorer + "/tx/" + sig}));
    EXPECT_FALSE(log.contains("velmora::components")) << "a failure is not logged";
    EXPECT_TRUE(p.t->find_all("p.error").empty());
  }
  // A slash or question mark in a signature is percent-encoded, so it can't start a new path
  // segment or a query in the explorer's address.
  EXPECT_EQ(components::explorer_tx_uri("a/b?c"), components::explorer_tx_uri("") + "a%2Fb%3Fc");
}

TEST(TradePanel, RowsAreKeyedByRecordNumber) {
  TradeState s = loaded_state();
  s.records = {record(1, false, 100, std::nullopt)};
  Panel p(s);
  auto body_rows = [&] { return p.t->find("tbody").element_children(); };
  ASSERT_EQ(body_rows().size(), 1u);
  auto old_id = body_rows()[0].id();
  // The new record goes in front of the old one. If rows were matched by position, the existing
  // node would be reused for record 2; matched by id, it moves to the second place with record 1.
  s.records.insert(s.records.begin(), record(2, true, 100, std::nullopt));
  p.set(s);
  auto rows = body_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].element_children()[1].text(), "Buy SOL");
  EXPECT_EQ(rows[1].id(), old_id) << "the older row kept its node";
  auto header = p.t->find("thead").find("tr").element_children();
  std::vector<std::string> labels;
  // A # after a label marks a heading with the num class, so one list checks both the wording and
  // the alignment of the columns.
  for (const auto& th : header) labels.push_back(th.text() + (th.has_class("num") ? "#" : ""));
  EXPECT_EQ(labels, (std::vector<std::string>{"Time", "Side", "Size#", "Mode", "Quoted#", "Fill#", "Slip bps#",
                                              "Fee SOL#", "Status", "Tx"}));
}

}  // namespace
