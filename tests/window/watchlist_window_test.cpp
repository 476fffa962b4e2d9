// The watchlist in the real window while its figures move: rows keep their boxes, whatever
// length their edges have from one moment to the next, so nothing below them moves.

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model.hpp"
#include "support/hung_share.hpp"
#include "support/temp_folder.hpp"
#include "window/app_rig.hpp"
#include "window/display.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each row's box and edge text, whether the edge lies on one line inside its row and left of
// the venue count, and the Add button's top.
constexpr const char* kRowBoxes = R"((function(){
  const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  return { add: document.querySelector('aside form.add button').getBoundingClientRect().top,
    rows: Array.from(document.querySelectorAll('aside .item')).map(li => {
      const edge = li.querySelector('.edge'), count = edge.nextElementSibling, g = document.createRange();
      g.selectNodeContents(edge);
      const t = g.getBoundingClientRect(), r = li.getBoundingClientRect();
      return { box: box(li), edge: edge.textContent, whole: g.getClientRects().length === 1 && t.left >= r.left &&
               t.right <= count.getBoundingClientRect().left && t.top >= r.top && t.bottom <= r.bottom };
    }) };
})())";

// An edge of 100 bps or more; "–" while there is none.
bool long_edge(const std::string& text) { return text.size() > 20; }

// MEXC quotes some 100 bps above the rest, swinging 6 bps either way every 600 ms with a phase
// of its own for each symbol: every row's best edge crosses 100 bps several times a second.
TEST(WatchlistWindow, RowsKeepTheirBoxesWhileEdgesCross100Bps) {
  const std::vector<std::string> symbols = {"SOL", "BTC", "ETH", "JUP", "BONK", "WIF", "PYTH", "RAY", "ORCA", "DOGE", "SUI"};
  velmora_test::start_with_watchlist(symbols);
  velmora_test::AppRig app({.quotes_per_second = 600,
                            .skew_bps = {0, 0, 101.8, 0, 0},
                            .skew_wave_bps = {0, 0, 6, 0, 0},
                            .skew_wave = 600ms});
  ASSERT_TRUE(app.resize(1420, 940));
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('aside .item .edge')).every(e => / bps /.test(e.textContent))",
                          "true", 60s));

  const json first = json::parse(app.js(kRowBoxes));
  ASSERT_EQ(first["rows"].size(), symbols.size());
  for (const json& r : first["rows"]) EXPECT_EQ(r["box"][3], first["rows"][0]["box"][3]) << "rows of one height";
  std::vector<bool> was_long(symbols.size()), seen_long(symbols.size()), seen_short(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) was_long[i] = long_edge(first["rows"][i]["edge"].get<std::string>());
  json first_boxes = json::array();
  for (const json& r : first["rows"]) first_boxes.push_back(r["box"]);
  int samples = 0, flips = 0, moved = 0, broken = 0;
  std::string first_moved, first_broken;
  bool shot = false;
  const auto start = std::chrono::steady_clock::now();
  // Ten seconds at least, and until the edges have crossed often enough to tell.
  while (std::chrono::steady_clock::now() - start < 60s &&
         (std::chrono::steady_clock::now() - start < 10s || flips < 20)) {
    app.pump(40ms);
    const json now = json::parse(app.js(kRowBoxes));
    ++samples;
    bool any_long = false, any_short = false;
    for (std::size_t i = 0; i < symbols.size() && i < now["rows"].size(); ++i) {
      const json& r = now["rows"][i];
      const bool is_long = long_edge(r["edge"].get<std::string>());
      (is_long ? seen_long : seen_short)[i] = true;
      (is_long ? any_long : any_short) = true;
      if (is_long != was_long[i]) ++flips;
      was_long[i] = is_long;
      if (!r["whole"].get<bool>() && broken++ == 0) first_broken = r.dump();
    }
    json boxes = json::array();
    for (const json& r : now["rows"]) boxes.push_back(r["box"]);
    if ((boxes != first_boxes || now["add"] != first["add"]) && moved++ == 0)
      first_moved = fmt::format("{} {} against {} {}", boxes.dump(), now["add"].dump(), first_boxes.dump(),
                                first["add"].dump());
    if (!shot && any_long && any_short) {
      shot = true;
      EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("watchlist-edges-crossing-100bps")));
    }
  }
  // The market did what the test is about: edges above and below 100 bps, over and over.
  int crossing_rows = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) crossing_rows += seen_long[i] && seen_short[i] ? 1 : 0;
  RecordProperty("samples", samples);
  RecordProperty("crossings", flips);
  RecordProperty("rows_crossing", crossing_rows);
  EXPECT_GE(flips, 20) << samples << " samples";
  EXPECT_GE(crossing_rows, 6);
  EXPECT_TRUE(shot);
  // And nothing moved.
  EXPECT_EQ(moved, 0) << "of " << samples << " samples; first: " << first_moved;
  EXPECT_EQ(broken, 0) << first_broken;
}

// The paragraphs after the add form, and whether each lies within the column, which does
// not scroll sideways.
constexpr const char* kColumnNotes = R"((function(){
  const aside = document.querySelector('aside.watchlist'), a = aside.getBoundingClientRect();
  return { wide: aside.scrollWidth <= aside.clientWidth,
    notes: Array.from(aside.querySelectorAll('form.add ~ p')).map(p => {
      const r = p.getBoundingClientRect();
      return { cls: p.className, text: p.textContent, inside: r.left >= a.left && r.right <= a.right && r.width > 0 };
    }) };
})())";

// A watchlist file that cannot be read (a folder in its place): the column says so, and an add
// under the note says it no second time; long paths wrap inside the column at any width.
TEST(WatchlistWindow, AFileThatCannotBeReadIsSaidInTheColumn) {
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  std::filesystem::create_directories(folder / "watchlist.json");
  velmora_test::AppRig app;
  const std::string file = (folder / "watchlist.json").string();
  const std::string note = file + " cannot be read (Is a directory); changes are kept in memory and saved once it "
                                  "can be read";
  ASSERT_TRUE(app.resize(1420, 940));
  ASSERT_TRUE(app.wait_js("document.querySelector('aside form.add ~ p.error') ? "
                          "document.querySelector('aside form.add ~ p.error').textContent : null",
                          velmora_test::quoted(note)));
  ASSERT_TRUE(app.type("aside form.add input", "eth"));
  ASSERT_TRUE(app.click("aside form.add button"));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('aside .item').length", "2"));
  for (int width : {1420, 640}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(app.resize(width, 940));
    const json shown = json::parse(app.js(kColumnNotes));
    EXPECT_TRUE(shown["wide"].get<bool>()) << shown.dump();
    ASSERT_EQ(shown["notes"].size(), 2u) << shown.dump();
    EXPECT_EQ(shown["notes"][0]["cls"], "error small");
    EXPECT_EQ(shown["notes"][0]["text"], note);
    EXPECT_EQ(shown["notes"][1]["cls"], "muted small");
    for (const json& n : shown["notes"]) EXPECT_TRUE(n["inside"].get<bool>()) << n.dump();
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("watchlist-unreadable-file-" + std::to_string(width))));
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "watchlist.json"));
}

double screen_text_scale() { return gdk_screen_get_resolution(gdk_screen_get_default()) / 96.0; }

// A sparse watchlist.json of 200 GiB at 640 CSS px and text scale 1.5: the column says it is
// too large and what makes saving possible; an add under the note shows its row, and the
// path and the fault are still said once. The file is never written over.
TEST(WatchlistWindow, ATooLargeFileAndAnAddUnderItAreSaidOnceAtTextScale150) {
  if (std::abs(screen_text_scale() - 1.5) > 1e-6)
    GTEST_SKIP() << "the process runs at text scale " << screen_text_scale()
                 << ": GDK_DPI_SCALE is set from the test's name before GTK starts, so run this test alone";
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  std::filesystem::create_directories(folder);
  const auto path = folder / "watchlist.json";
  velmora_test::write_text(path, "");
  const std::uintmax_t huge = std::uintmax_t{200} << 30;
  std::filesystem::resize_file(path, huge);
  const std::string file = path.string();
  const std::string note =
      file + " is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB";
  velmora_test::AppRig app;
  ASSERT_TRUE(app.resize(960, 900, 640));
  ASSERT_TRUE(app.wait_js("document.querySelector('aside form.add ~ p.error')?.textContent ?? null",
                          velmora_test::quoted(note)));
  ASSERT_TRUE(app.type("aside form.add input", "eth"));
  ASSERT_TRUE(app.click("aside form.add button"));
  const std::string rows = "Array.from(document.querySelectorAll('aside .item strong')).map(e => e.textContent).join()";
  ASSERT_TRUE(app.wait_js(rows, velmora_test::quoted("SOL,ETH")));
  // What an add puts in the column would be there by the next frames.
  app.pump(500ms);
  const json shown = json::parse(app.js(kColumnNotes));
  // Within one CSS pixel: at a scale of 1.5 the column's fractional width is rounded.
  EXPECT_EQ(app.js("(function(){ const a = document.querySelector('aside.watchlist'); "
                   "return a.scrollWidth <= a.clientWidth + 1; })()"),
            "true");
  ASSERT_EQ(shown["notes"].size(), 2u) << shown.dump();
  EXPECT_EQ(shown["notes"][0]["cls"], "error small");
  EXPECT_EQ(shown["notes"][0]["text"], note);
  EXPECT_EQ(shown["notes"][1]["cls"], "muted small");
  for (const json& n : shown["notes"]) EXPECT_TRUE(n["inside"].get<bool>()) << n.dump();
  const std::string column = json::parse(app.js("document.querySelector('aside.watchlist').textContent")).get<std::string>();
  std::size_t said = 0;
  for (std::size_t at = column.find(file + " "); at != std::string::npos; at = column.find(file + " ", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << column;
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("watchlist-too-large-file-640-scale150")));
  EXPECT_EQ(std::filesystem::file_size(path), huge);
}

// The watchlist edited by hand while the app runs (BTC removed, DOGE added): the next add in
// the window merges the two, the column says so once, inside the column at any width, and the
// file holds both changes.
TEST(WatchlistWindow, AFileEditedByHandIsMergedAndSaidInTheColumn) {
  velmora_test::start_with_watchlist({"SOL", "BTC"});
  const auto file = velmora_test::Display::home() / ".config" / "velmora" / "watchlist.json";
  velmora_test::AppRig app;
  ASSERT_TRUE(app.resize(1420, 940));
  const std::string rows = "Array.from(document.querySelectorAll('aside .item strong')).map(e => e.textContent).join()";
  ASSERT_TRUE(app.wait_js(rows, velmora_test::quoted("SOL,BTC")));
  const std::string by_hand = R"([{"symbol":"SOL","jupiter":null},{"symbol":"DOGE","jupiter":null}])";
  velmora_test::write_text(file, by_hand);
  ASSERT_TRUE(app.type("aside form.add input", "eth"));
  ASSERT_TRUE(app.click("aside form.add button"));
  ASSERT_TRUE(app.wait_js(rows, velmora_test::quoted("SOL,DOGE,ETH")));
  const std::string note = file.string() + " changed on disk; merged with this window's changes";
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('aside form.add ~ p.error').length", "1"));
  for (int width : {1420, 640}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(app.resize(width, 940));
    const json shown = json::parse(app.js(kColumnNotes));
    EXPECT_TRUE(shown["wide"].get<bool>()) << shown.dump();
    ASSERT_EQ(shown["notes"].size(), 2u) << shown.dump();
    EXPECT_EQ(shown["notes"][0]["cls"], "error small");
    EXPECT_EQ(shown["notes"][0]["text"], note);
    for (const json& n : shown["notes"]) EXPECT_TRUE(n["inside"].get<bool>()) << n.dump();
    EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("watchlist-merged-file-" + std::to_string(width))));
  }
  const auto assets = velmora_core::read_watchlist(velmora_test::read_text(file));
  ASSERT_TRUE(assets);
  std::vector<std::string> saved;
  for (const auto& a : *assets) saved.push_back(a.symbol);
  EXPECT_EQ(saved, (std::vector<std::string>{"SOL", "DOGE", "ETH"}));
}

// The configuration folder on a share that stops answering during an add: the row is there,
// the column says the folder does not answer, and the cards go on moving (the prices' thread
// is not held) and read live.
TEST(WatchlistWindow, AnAddWhileTheFolderDoesNotAnswerKeepsThePricesMovingAndIsSaid) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  velmora_test::start_with_watchlist({"SOL"});
  const auto folder = velmora_test::Display::home() / ".config" / "velmora";
  velmora_test::AppRig app({.quotes_per_second = 600});
  // 640 CSS px at any text scale.
  ASSERT_TRUE(app.resize(static_cast<int>(640 * screen_text_scale()), 900, 640));
  const std::string rows = "Array.from(document.querySelectorAll('aside .item strong')).map(e => e.textContent).join()";
  ASSERT_TRUE(app.wait_js(rows, velmora_test::quoted("SOL")));
  velmora_test::HungShare share(folder);
  ASSERT_TRUE(share.mounted()) << share.why();
  ASSERT_TRUE(app.type("aside form.add input", "eth"));
  ASSERT_TRUE(app.click("aside form.add button"));
  ASSERT_TRUE(app.wait_js(rows, velmora_test::quoted("SOL,ETH")));
  const std::string said =
      folder.string() + " does not answer; the watchlist is kept in memory and saved once it answers";
  ASSERT_TRUE(app.wait_js("document.querySelector('aside.watchlist').textContent.includes(" +
                              velmora_test::quoted(said) + ")",
                          "true"));
  const std::string cards = "document.querySelector('section.venues').textContent";
  const std::string before = app.js(cards);
  // Figures that move: the market thread quotes on while the save waits in the kernel.
  bool moved = false;
  for (int look = 0; look < 50 && !moved; ++look) {
    app.pump(200ms);
    moved = app.js(cards) != before;
  }
  EXPECT_TRUE(moved) << before;
  EXPECT_EQ(app.js("document.querySelectorAll('section.venues .card.venue.stale').length"), "0");
  EXPECT_TRUE(velmora_test::looks_drawn(app.screenshot("watchlist-folder-not-answering-640")));
  share.release();
}

}  // namespace
