// The trade card's texts as a person reads them, in the real window at 640 CSS px and text
// scales 1 and 1.5, under a home folder whose path a shell would split and expand: a huge
// limit in its shortest form, a too-large daily.json said with one pair of brackets, the
// chmod commands of the wallet and of trade.toml run as pasted into /bin/sh, and a TOML
// reader's error shown line by line with the caret under its fault.
//
// The scale is the process's: the test main sets GDK_DPI_SCALE from the test's name.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"
#include "trade/wallet.hpp"
#include "trade_fakes.hpp"
#include "window/app_rig.hpp"
#include "window/boxes.hpp"
#include "window/display.hpp"

// Named, so the unity build keeps these apart from the other window tests' helpers.
namespace trade_texts_window {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_test::quoted;

// A home folder with a space, quotes, a "$" and a "*" in its path, for the life of the
// object: HOME points at it.
class AwkwardHome {
 public:
  AwkwardHome() {
    char tmpl[] = "/tmp/velmoraXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    home_ = root_ / "trading desk" / "o'brien's $HOME *";
    config_ = home_ / ".config" / "velmora";
    std::filesystem::create_directories(config_);
    setenv("HOME", home_.c_str(), 1);
  }
  ~AwkwardHome() {
    setenv("HOME", velmora_test::Display::home().c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  AwkwardHome(const AwkwardHome&) = delete;
  AwkwardHome& operator=(const AwkwardHome&) = delete;

  [[nodiscard]] const std::filesystem::path& config() const { return config_; }

 private:
  std::filesystem::path root_, home_, config_;
};

double text_scale() { return gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0; }

bool at_scale(double scale) { return std::abs(text_scale() - scale) < 1e-6; }

// Resizes the window to `css` CSS px at the process's text scale.
bool resize_css(velmora_test::AppRig& app, int css, double scale) {
  const int at = static_cast<int>(std::ceil(css * scale - 1e-6));
  return app.resize(at, 900, static_cast<int>(std::floor(at / scale + 1e-6)));
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A line as a user pastes it into a shell; its exit status.
int run_pasted(const std::string& line) {
  FILE* p = ::popen(line.c_str(), "re");
  if (!p) return -1;
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  return ::pclose(p);
}

// The texts of the card's notes as the page shows them (innerText: line breaks as seen).
constexpr const char* kNotesShown =
    "Array.from(document.querySelectorAll('.card.trade > p.error.small')).map(p=>p.innerText)";

// Whether every note and the wallet row's text lie inside the card's content box, and no
// page or card is wider than the window: "inside", or what is not.
constexpr const char* kFits = R"((function(){
  var c=document.querySelector('.card.trade'),s=getComputedStyle(c),b=c.getBoundingClientRect();
  var l=b.left+parseFloat(s.borderLeftWidth)+parseFloat(s.paddingLeft)-0.5;
  var r=b.right-parseFloat(s.borderRightWidth)-parseFloat(s.paddingRight)+0.5;
  var de=document.documentElement;
  if(de.scrollWidth>de.clientWidth)return 'the page scrolls sideways';
  if(c.scrollWidth>c.clientWidth+1)return 'the card scrolls sideways';
  var es=Array.from(document.querySelectorAll('.card.trade > p.error.small, .card.trade > p.error.small > *, .card.trade .wallet-row > span'));
  for(var i=0;i<es.length;i++){var e=es[i].getBoundingClientRect();
    if(e.width<=0||e.left<l||e.right>r)return es[i].innerText;}
  return 'inside';})())";

std::string command_in(const std::string& text) {
  const auto at = text.rfind("; run: ");
  return at == std::string::npos ? std::string() : text.substr(at + 7);
}

void numbers_and_commands(double scale) {
  if (!at_scale(scale))
    GTEST_SKIP() << "the process runs at text scale " << text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}", scale * 100);
  AwkwardHome home;
  const auto settings = home.config() / "trade.toml";
  const auto daily = home.config() / "daily.json";
  const auto wallet = home.config() / "hot-wallet.json";
  velmora_test::write_text(settings, "max_trade_sol = 1e300\njupiter_api_key = \"k-1\"\n");
  ::chmod(settings.c_str(), 0644);
  // Sparse: 2 MiB that take no space.
  velmora_test::write_text(daily, "");
  std::filesystem::resize_file(daily, std::uintmax_t{2} << 20);
  ASSERT_TRUE(velmora_core::trade::wallet::create(wallet));
  ::chmod(wallet.c_str(), 0644);

  velmora_test::FakeSolana solana;
  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  const std::string wallet_error = "document.querySelector('.card.trade .wallet-row .error')?.innerText ?? null";
  // A shell takes the path in single quotes, its quote as '\''.
  const std::string quoted_wallet =
      "'" + home.config().parent_path().parent_path().parent_path().string() +
      "/o'\\''brien'\\''s $HOME */.config/velmora/hot-wallet.json'";
  const std::string shown_wallet =
      wallet.string() + " is readable by other users (mode 644); run: chmod 600 " + quoted_wallet;
  ASSERT_TRUE(app.wait_js(wallet_error, quoted(shown_wallet), 90s)) << app.js(wallet_error);
  const std::string quoted_settings =
      "'" + home.config().parent_path().parent_path().parent_path().string() +
      "/o'\\''brien'\\''s $HOME */.config/velmora/trade.toml'";
  const json notes = {
      settings.string() + " holds your Jupiter API key and other users can read it (mode 644); run: chmod 600 " +
          quoted_settings,
      "max_trade_sol = 1e300 is above the hard limit; using 10",
      daily.string() + " cannot be used (it is 2 MiB, over its 64 KiB limit); live trading is refused until it is "
                       "fixed or removed",
  };
  ASSERT_TRUE(app.wait_js(kNotesShown, notes.dump(), 60s)) << app.js(kNotesShown);
  EXPECT_EQ(app.js("Array.from(document.querySelectorAll('.card.trade p.small')).some(p=>p.innerText.startsWith("
                   "'Max 10 SOL per trade'))"),
            "true");

  ASSERT_TRUE(resize_css(app, 640, scale));
  EXPECT_EQ(app.js(kNotesShown), notes.dump());
  EXPECT_EQ(app.js(kFits), quoted("inside"));
  app.js("document.querySelector('.card.trade').scrollIntoView({block:'end'}), 0");
  auto shot = app.screenshot("trade-texts-numbers-and-commands-scale" + tag + "-640");
  EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;

  // Each command, as read off the window and pasted into a shell, makes its file private.
  const std::string from_wallet = command_in(json::parse(app.js(wallet_error)).get<std::string>());
  const std::string from_settings = command_in(json::parse(app.js(kNotesShown))[0].get<std::string>());
  EXPECT_EQ(from_wallet, "chmod 600 " + quoted_wallet);
  EXPECT_EQ(from_settings, "chmod 600 " + quoted_settings);
  EXPECT_EQ(run_pasted(from_wallet), 0) << from_wallet;
  EXPECT_EQ(run_pasted(from_settings), 0) << from_settings;
  EXPECT_EQ(mode_of(wallet), 0600u);
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(std::filesystem::file_size(daily), std::uintmax_t{2} << 20);
}

// Where the caret and the character of the fault it points at are drawn in the note's
// fixed-width block: their left edges, the text under the carets, and the block's fit.
constexpr const char* kCaret = R"((function(){
  var n=document.querySelector('.card.trade > p.note-lines'); if(!n)return null;
  var code=n.querySelector('code'); var t=code.firstChild; var s=t.data;
  var head=n.firstElementChild.innerText.match(/line (\d+), column (\d+)$/);
  var lines=s.split('\n'), start=0, src=-1, car=-1, at=[];
  for(var i=0;i<lines.length;i++){at.push(start);start+=lines[i].length+1;
    if(lines[i].startsWith(head[1]+' | '))src=i; else if(src>=0&&car<0&&lines[i].indexOf('^')>=0)car=i;}
  var fault=at[src]+(head[1]+' | ').length+Number(head[2])-1;
  var first=at[car]+lines[car].indexOf('^'), width=lines[car].lastIndexOf('^')-lines[car].indexOf('^')+1;
  var box=function(a,b){var r=document.createRange();r.setStart(t,a);r.setEnd(t,b);return r.getBoundingClientRect();};
  var f=box(fault,fault+1), c=box(first,first+1), k=code.getBoundingClientRect(), p=n.getBoundingClientRect();
  return {fault_x:f.left, caret_x:c.left, caret_below:c.top>f.top, under:s.substr(fault,width),
          font:getComputedStyle(code).fontFamily, whole:code.scrollWidth<=code.clientWidth,
          inside:k.left>=p.left-0.5&&k.right<=p.right+0.5, seen:f.left>=k.left&&f.right<=k.right};})())";

// A trade.toml whose second line gives the value `value` after `blanks` blanks: the note, line
// for line, with the caret under the value. `fits`: whether the quoted line fits the card.
void reader_error_lines(double scale, std::size_t blanks, bool fits) {
  if (!at_scale(scale))
    GTEST_SKIP() << "the process runs at text scale " << text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const std::string tag = fmt::format("{:.0f}{}", scale * 100, fits ? "" : "-long");
  AwkwardHome home;
  const auto settings = home.config() / "trade.toml";
  const std::string line = "max_daily_sol =" + std::string(blanks, ' ') + "\"two\"";
  velmora_test::write_text(settings, "max_trade_sol = 0.5\n" + line + "\n");

  velmora_test::FakeSolana solana;
  velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
  const std::size_t column = 16 + blanks;
  const std::string note = settings.string() +
                           fmt::format(" is invalid, using defaults: TOML parse error at line 2, column {}\n", column) +
                           "  |\n"
                           "2 | " + line + "\n"
                           "  |" + std::string(column, ' ') + "^^^^^\n"
                           "invalid type: string \"two\", expected f64";
  ASSERT_TRUE(app.wait_js(kNotesShown, json::array({note}).dump(), 90s)) << app.js(kNotesShown);

  for (const int width : {640, 760}) {
    SCOPED_TRACE(fmt::format("{} CSS px at scale {}", width, scale));
    ASSERT_TRUE(resize_css(app, width, scale));
    // Line for line as the reader wrote it, the caret under the value it names.
    EXPECT_EQ(app.js(kNotesShown), json::array({note}).dump());
    const json caret = json::parse(app.js(kCaret));
    ASSERT_TRUE(caret.is_object()) << caret;
    EXPECT_NEAR(caret["caret_x"].get<double>(), caret["fault_x"].get<double>(), 0.5) << caret;
    EXPECT_EQ(caret["caret_below"], true) << caret;
    EXPECT_EQ(caret["under"], "\"two\"") << caret;
    EXPECT_NE(caret["font"].get<std::string>().find("Mono"), std::string::npos) << caret;
    // A line longer than the card scrolls sideways inside it, its columns kept.
    EXPECT_EQ(caret["whole"], fits) << caret;
    EXPECT_EQ(caret["inside"], true) << caret;
    EXPECT_EQ(app.js(kFits), quoted("inside"));
    if (!fits) {
      // Scrolled to its end, the fault and its caret come into view together.
      app.js("(function(){var c=document.querySelector('.card.trade > p.note-lines code');c.scrollLeft=c.scrollWidth;})(), 0");
      const json scrolled = json::parse(app.js(kCaret));
      EXPECT_EQ(scrolled["seen"], true) << scrolled;
      EXPECT_NEAR(scrolled["caret_x"].get<double>(), scrolled["fault_x"].get<double>(), 0.5) << scrolled;
    }
    app.js("document.querySelector('.card.trade > p.note-lines').scrollIntoView({block:'center'}), 0");
    auto shot = app.screenshot(fmt::format("trade-texts-reader-error-scale{}-{}", tag, width));
    EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
  }
}

// Where the carets and the fault `f` (the text they point at, found in the quoted line) are
// drawn: the left and right edges of each. The block's text may lie in several nodes (a wide
// character in a box of its own): an edge inside such a box is the box's.
constexpr const char* kCaretSpan = R"((function(f){
  var n=document.querySelector('.card.trade > p.note-lines'); if(!n)return null;
  var code=n.querySelector('code'); var s=code.textContent, texts=[];
  var w=document.createTreeWalker(code,NodeFilter.SHOW_TEXT);
  for(var x=w.nextNode(),o=0;x;o+=x.data.length,x=w.nextNode())texts.push({node:x,at:o});
  var place=function(r,i,end){
    for(var k=texts.length-1;k>=0;k--){var e=texts[k];if(e.at>i||(end&&e.at===i&&k>0))continue;
      var box=e.node.parentNode.classList.contains('wide')?e.node.parentNode:null;
      if(end){if(box)r.setEndAfter(box);else r.setEnd(e.node,i-e.at);}
      else{if(box)r.setStartBefore(box);else r.setStart(e.node,i-e.at);}return;}};
  var lines=s.split('\n'), start=0, src=-1, car=-1, at=[];
  for(var i=0;i<lines.length;i++){at.push(start);start+=lines[i].length+1;
    if(/^[0-9]+ \| /.test(lines[i]))src=i; else if(src>=0&&car<0&&lines[i].indexOf('^')>=0)car=i;}
  if(src<0||car<0)return null;
  var fault=at[src]+lines[src].indexOf(f,lines[src].indexOf(' | ')+3);
  var first=at[car]+lines[car].indexOf('^'), last=at[car]+lines[car].lastIndexOf('^')+1;
  var box=function(a,b){var r=document.createRange();place(r,a,false);place(r,b,true);return r.getBoundingClientRect();};
  var q=box(fault,fault+f.length), c=box(first,last);
  return {fault_left:q.left, fault_right:q.right, caret_left:c.left, caret_right:c.right, line:lines[src], carets:lines[car],
          boxes:code.querySelectorAll('.wide').length};}))";

// A trade.toml whose quoted line holds a tab or East Asian wide characters: the carets start
// where the fault is drawn and end where it ends, at 640 and 760 CSS px.
void caret_spans_the_fault(double scale, std::size_t which) {
  if (!at_scale(scale))
    GTEST_SKIP() << "the process runs at text scale " << text_scale() << ", not " << scale
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const struct {
    const char* tag;
    std::string line;
    std::string fault;  // as the quoted line shows it
    int boxes;          // its wide characters
  } cases[] = {
      {"tab", "max_daily_sol =\t\"two\"", "\"two\"", 0},
      {"tab-indent", "\tmax_daily_sol = \"two\"", "\"two\"", 0},
      {"cjk-value", "max_trade_sol = \"\u4e00\u4e8c\u4e09\"", "\"\u4e00\u4e8c\u4e09\"", 3},
      // What follows a syntax fault is shown as "*".
      {"cjk-before-a-syntax-fault", "max_trade_sol = \"\u4e00\u4e8c\u4e09\" x", "*", 3},
  };
  {
    // One app per test process: each case runs as a test of its own.
    const auto& c = cases[which];
    SCOPED_TRACE(c.tag);
    AwkwardHome home;
    velmora_test::write_text(home.config() / "trade.toml", "max_slippage_bps = 50\n" + c.line + "\n");
    velmora_test::FakeSolana solana;
    velmora_test::AppRig app({}, "solana_rpc = \"" + solana.url() + "\"\n");
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.card.trade > p.note-lines code')", "true", 90s))
        << app.js(kNotesShown);
    for (const int width : {640, 760}) {
      SCOPED_TRACE(fmt::format("{} CSS px at scale {}", width, scale));
      ASSERT_TRUE(resize_css(app, width, scale));
      const json caret = json::parse(app.js(std::string(kCaretSpan) + "(" + velmora_test::js_string(c.fault) + ")"));
      ASSERT_TRUE(caret.is_object()) << app.js(kNotesShown);
      EXPECT_NEAR(caret["caret_left"].get<double>(), caret["fault_left"].get<double>(), 0.5) << caret;
      EXPECT_NEAR(caret["caret_right"].get<double>(), caret["fault_right"].get<double>(), 0.5) << caret;
      EXPECT_EQ(caret["boxes"], c.boxes) << caret;
      EXPECT_EQ(app.js(kFits), quoted("inside"));
      app.js("document.querySelector('.card.trade > p.note-lines').scrollIntoView({block:'center'}), 0");
      auto shot = app.screenshot(fmt::format("trade-texts-caret-{}-scale{:.0f}-{}", c.tag, scale * 100, width));
      EXPECT_TRUE(velmora_test::looks_drawn(shot)) << shot;
    }
  }
}

TEST(TradeTextsWindow, NumbersAndPastableCommandsAtTextScale100) { numbers_and_commands(1.0); }
TEST(TradeTextsWindow, NumbersAndPastableCommandsAtTextScale150) { numbers_and_commands(1.5); }
TEST(TradeTextsWindow, ReaderErrorLinesWithTheCaretUnderTheFaultAtTextScale100) { reader_error_lines(1.0, 1, true); }
TEST(TradeTextsWindow, ReaderErrorLinesWithTheCaretUnderTheFaultAtTextScale150) { reader_error_lines(1.5, 1, true); }
TEST(TradeTextsWindow, ALongQuotedLineScrollsInsideTheCardAtTextScale150) { reader_error_lines(1.5, 90, false); }
TEST(TradeTextsWindow, CaretSpansTheValueAfterATabAtTextScale100) { caret_spans_the_fault(1.0, 0); }
TEST(TradeTextsWindow, CaretSpansTheValueAfterATabAtTextScale150) { caret_spans_the_fault(1.5, 0); }
TEST(TradeTextsWindow, CaretSpansTheValueAfterATabIndentAtTextScale100) { caret_spans_the_fault(1.0, 1); }
TEST(TradeTextsWindow, CaretSpansTheValueAfterATabIndentAtTextScale150) { caret_spans_the_fault(1.5, 1); }
TEST(TradeTextsWindow, CaretSpansAWideCharactersValueAtTextScale100) { caret_spans_the_fault(1.0, 2); }
TEST(TradeTextsWindow, CaretSpansAWideCharactersValueAtTextScale150) { caret_spans_the_fault(1.5, 2); }
TEST(TradeTextsWindow, CaretUnderASyntaxFaultAfterWideCharactersAtTextScale100) { caret_spans_the_fault(1.0, 3); }
TEST(TradeTextsWindow, CaretUnderASyntaxFaultAfterWideCharactersAtTextScale150) { caret_spans_the_fault(1.5, 3); }

}  // namespace
}  // namespace trade_texts_window
