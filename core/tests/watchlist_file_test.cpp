// watchlist.json as the coordinator keeps it, with real files: another writer at the worst
// moment of a save, a folder that may not be read, and what the window says of the file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market.hpp"
#include "model.hpp"
#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "watchlist_file.hpp"

namespace {

namespace market = velmora_core::market;
namespace files = velmora_core::files;
using velmora_core::Asset;
using velmora_core::JupToken;

const JupToken kWrappedSol{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};

std::vector<Asset> plain(std::initializer_list<const char*> symbols) {
  std::vector<Asset> out;
  for (const char* s : symbols) out.push_back(Asset{s, std::nullopt});
  return out;
}

std::vector<Asset> saved_in(const std::filesystem::path& file) {
  auto assets = velmora_core::read_watchlist(velmora_test::read_text(file));
  return assets ? *assets : std::vector<Asset>{};
}

std::string merged_note(const std::filesystem::path& file) {
  return file.string() + " changed on disk; merged with this window's changes";
}

// The window's side of a session: the list it shows, its adds and removes, and its saves.
struct Window {
  explicit Window(const std::filesystem::path& file) : watchlist(file) {
    list = watchlist.load(market::load_watchlist(file));
  }
  market::WatchlistFile::Saved add(const char* symbol) {
    list.push_back(Asset{symbol, std::nullopt});
    watchlist.added(list.back());
    return save();
  }
  market::WatchlistFile::Saved save() {
    auto saved = watchlist.save(list);
    if (saved.merged) list = *saved.merged;
    return saved;
  }
  market::WatchlistFile watchlist;
  std::vector<Asset> list;
};

// A folder of the configuration's own, which the user the tests drop to owns.
std::filesystem::path owned_folder(const velmora_test::TempFolder& tmp) {
  const auto folder = tmp.path() / "config";
  std::filesystem::create_directories(folder);
  if (::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
  return folder;
}

// Another writer (a hand edit, a sync tool) that changes the file right before the save
// replaces it: whatever it wrote is in the file the save leaves, with the window's add.
TEST(WatchlistFile, AWriterRightBeforeTheReplaceLosesNothing) {
  struct Case {
    const char* what;
    std::optional<std::vector<Asset>> at_start;  // none: no file
    std::vector<Asset> by_hand;                  // what the other writer leaves
    bool renamed;                                // it replaces the file rather than writing in it
    std::vector<Asset> saved;                    // the file after the window adds ETH
  };
  const Case cases[] = {
      {"a symbol added by hand", plain({"SOL", "BTC"}), plain({"SOL", "BTC", "DOGE"}), false,
       plain({"SOL", "BTC", "DOGE", "ETH"})},
      {"a symbol removed by a sync tool", plain({"SOL", "BTC", "JUP"}), plain({"SOL", "JUP"}), true,
       plain({"SOL", "JUP", "ETH"})},
      {"a file made where none was", std::nullopt, plain({"BTC"}), false,
       {{"BTC", std::nullopt}, {"SOL", kWrappedSol}, {"ETH", std::nullopt}}},
      {"a file made where none was, by a rename", std::nullopt, plain({"BTC", "SOL"}), true,
       {{"BTC", std::nullopt}, {"SOL", kWrappedSol}, {"ETH", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::TempFolder tmp;
    const auto file = tmp.path() / "watchlist.json";
    if (c.at_start) velmora_test::write_text(file, velmora_core::write_watchlist(*c.at_start));
    velmora_test::LogCapture logs;
    Window window(file);
    int writes = 0;
    window.watchlist.set_before_replace([&] {
      if (writes++ > 0) return;
      const std::string text = velmora_core::write_watchlist(c.by_hand);
      if (c.renamed) {
        ASSERT_TRUE(files::write_file_atomic(file, text));
      } else {
        velmora_test::write_text(file, text);
      }
    });
    const auto saved = window.add("ETH");
    EXPECT_FALSE(saved.failure) << *saved.failure;
    EXPECT_EQ(saved.merged, c.saved);
    EXPECT_EQ(window.list, c.saved);
    EXPECT_EQ(saved_in(file), c.saved);
    EXPECT_EQ(window.watchlist.notes(), std::vector<std::string>{merged_note(file)});
    EXPECT_EQ(velmora_test::names_in(tmp.path()), std::vector<std::string>{"watchlist.json"});
    // The stamp of what the retry wrote is taken: the next save merges nothing more.
    const auto again = window.add("WIF");
    EXPECT_FALSE(again.failure);
    EXPECT_FALSE(again.merged);
    auto with_wif = c.saved;
    with_wif.push_back(Asset{"WIF", std::nullopt});
    EXPECT_EQ(saved_in(file), with_wif);
    EXPECT_EQ(logs.messages("INFO velmora_core::market: " + merged_note(file)).size(), 1u);
    EXPECT_TRUE(logs.messages("WARN velmora_core::market: ").empty());
  }
}

// A file that changes at every try is never written over: the save gives up, says so, keeps
// the window's change in memory, and the next save puts it on top of what the file holds.
TEST(WatchlistFile, AFileThatKeepsChangingIsNeverWrittenOverAndGetsTheChangeLater) {
  velmora_test::TempFolder tmp;
  const auto file = tmp.path() / "watchlist.json";
  velmora_test::write_text(file, velmora_core::write_watchlist(plain({"SOL"})));
  velmora_test::LogCapture logs;
  Window window(file);
  std::vector<Asset> theirs = plain({"SOL"});
  int writes = 0;
  window.watchlist.set_before_replace([&] {
    theirs.push_back(Asset{"X" + std::to_string(++writes), std::nullopt});
    velmora_test::write_text(file, velmora_core::write_watchlist(theirs));
  });
  const auto saved = window.add("ETH");
  const std::string failure = "could not save the watchlist: " + file.string() + " changed on disk at each of " +
                              std::to_string(market::kWatchlistSaveTries) +
                              " tries; this window's changes are kept in memory";
  EXPECT_EQ(saved.failure, failure);
  EXPECT_EQ(writes, market::kWatchlistSaveTries);
  EXPECT_EQ(saved_in(file), theirs);
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{failure});

  window.watchlist.set_before_replace(nullptr);
  const auto later = window.save();
  EXPECT_FALSE(later.failure);
  auto want = theirs;
  want.push_back(Asset{"ETH", std::nullopt});
  EXPECT_EQ(saved_in(file), want);
  EXPECT_EQ(window.list, want);
  EXPECT_EQ(velmora_test::names_in(tmp.path()), std::vector<std::string>{"watchlist.json"});
}

// A configuration folder of mode 0300 (write and search, not read): the file is renamed into
// place, so the save stands, with one warning that the folder could not be synced, said in
// the window too; the stamp of what was written is taken, so the next add merges nothing.
TEST(WatchlistFile, AFolderThatMayNotBeReadStillSaves) {
  velmora_test::TempFolder tmp;
  const auto folder = owned_folder(tmp);
  const auto file = folder / "watchlist.json";
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const std::string not_synced = file.string() +
                                 " is saved, but its folder cannot be synced to disk (Permission denied): a power cut "
                                 "right after a save may undo it";
  velmora_test::LogCapture logs;
  std::optional<Window> window;
  market::WatchlistFile::Saved first, second;
  std::vector<std::string> notes_first, notes_second;
  const bool ran = velmora_test::as_unprivileged([&] {
    window.emplace(file);
    first = window->add("ETH");
    notes_first = window->watchlist.notes();
    second = window->add("DOGE");
    notes_second = window->watchlist.notes();
  });
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_FALSE(first.failure) << *first.failure;
  EXPECT_FALSE(first.merged);
  EXPECT_EQ(notes_first, std::vector<std::string>{not_synced});
  EXPECT_FALSE(second.failure) << *second.failure;
  EXPECT_FALSE(second.merged);
  EXPECT_EQ(notes_second, std::vector<std::string>{not_synced}) << "no \"changed on disk\"";
  EXPECT_EQ(saved_in(file), (std::vector<Asset>{{"SOL", kWrappedSol}, {"ETH", std::nullopt}, {"DOGE", std::nullopt}}));
  EXPECT_EQ(logs.messages("WARN velmora_core::market: "), std::vector<std::string>{not_synced});
  EXPECT_TRUE(logs.messages("INFO velmora_core::market: ").empty());

  // The folder readable again: the next save syncs it, and the note goes.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::vector<std::string> notes_third;
  market::WatchlistFile::Saved third;
  ASSERT_TRUE(velmora_test::as_unprivileged([&] {
    third = window->add("WIF");
    notes_third = window->watchlist.notes();
  }));
  EXPECT_FALSE(third.failure);
  EXPECT_TRUE(notes_third.empty());
  EXPECT_EQ(velmora_test::names_in(folder), std::vector<std::string>{"watchlist.json"});
}

// In such a folder a file whose entries had to change is kept by a second name, as anywhere:
// the name made is no failure for want of a folder sync.
TEST(WatchlistFile, AFolderThatMayNotBeReadStillKeepsAFileBySecondName) {
  velmora_test::TempFolder tmp;
  const auto folder = owned_folder(tmp);
  const auto file = folder / "watchlist.json";
  const std::string lower = R"([{"symbol":"btc","jupiter":null}])";
  std::optional<market::LoadedWatchlist> loaded;
  const bool ran = velmora_test::as_unprivileged([&] {
    velmora_test::write_text(file, lower);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    loaded = market::read_watchlist_file(file);
  });
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->assets, plain({"BTC"}));
  EXPECT_EQ(loaded->note, file.string() + ": read \"btc\" as BTC; the file as it was is kept as " + file.string() +
                              ".bad");
  EXPECT_FALSE(loaded->hold);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(file.c_str(), &a), 0);
  ASSERT_EQ(::stat(market::kept_watchlist_path(file).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "a second name, not a copy";
  EXPECT_EQ(velmora_test::read_text(market::kept_watchlist_path(file)), lower);
}

// How often `part` occurs in all of `texts`.
std::size_t times_said(const std::vector<std::string>& texts, const std::string& part) {
  std::size_t n = 0;
  for (const auto& t : texts)
    for (std::size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
  return n;
}

// What the window says of the file (its notes, and the status of the save) at the start, after
// an add, and after the event that changes the file and the add that follows it: each fact
// once, in the tense true of the file then. Run as an ordinary user, so permissions hold.
TEST(WatchlistFile, EachFactIsSaidOnceAcrossTheEventsThatChangeIt) {
  using Path = const std::filesystem::path&;
  const std::string btc = velmora_core::write_watchlist(plain({"BTC"}));
  const std::string cut = R"([{"symbol":"BTC","jupiter":null},)";
  const std::string invalid = " (EOF while parsing a value at line 1 column 34); the file as it was is kept as <P>.bad";
  const std::string not_synced =
      "<P> is saved, but its folder cannot be synced to disk (Permission denied): a power cut right after a save may "
      "undo it";
  struct Case {
    const char* what;
    std::function<void(Path)> before_start;
    std::vector<std::string> at_start;  // <P>: the file
    std::vector<std::string> after_add;
    std::string fault;  // said at most once in all the window shows
    std::function<void(Path)> event;
    std::vector<std::string> after;  // after the event and an add
  };
  const Case cases[] = {
      {"a file that cannot be read, then can",
       [&](Path p) {
         velmora_test::write_text(p, btc);
         ::chmod(p.c_str(), 0);
       },
       {"<P> cannot be read (Permission denied); changes are kept in memory and saved once it can be read"},
       {"<P> cannot be read (Permission denied); changes are kept in memory and saved once it can be read"},
       "(Permission denied)",
       [](Path p) { ::chmod(p.c_str(), 0600); },
       {"<P> could not be read earlier (Permission denied); once it could be read, it was merged with this window's "
        "changes"}},
      {"a file too large, then cut down",
       [](Path p) {
         velmora_test::write_text(p, "");
         std::filesystem::resize_file(p, std::uintmax_t{200} << 30);
       },
       {"<P> is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB"},
       {"<P> is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB"},
       "at most 1 MiB",
       [&](Path p) { velmora_test::write_text(p, btc); },
       {"<P> was too large (200 GiB, at most 1 MiB) earlier; once it could be read, it was merged with this window's "
        "changes"}},
      {"a file too large, then too large still",
       [](Path p) {
         velmora_test::write_text(p, "");
         std::filesystem::resize_file(p, std::uintmax_t{200} << 30);
       },
       {"<P> is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB"},
       {"<P> is too large (200 GiB); changes are kept in memory and saved once it is at most 1 MiB"},
       "at most 1 MiB",
       [](Path p) { std::filesystem::resize_file(p, std::uintmax_t{2} << 20); },
       {"<P> is too large (2 MiB); changes are kept in memory and saved once it is at most 1 MiB"}},
      {"an invalid file kept as .bad, then replaced by the save",
       [&](Path p) { velmora_test::write_text(p, cut); },
       {"<P> is not a valid watchlist" + invalid},
       {"<P> was not a valid watchlist" + invalid},
       "(EOF while parsing",
       [](Path) {},
       {"<P> was not a valid watchlist" + invalid}},
      {"a valid file changed by hand and merged",
       [&](Path p) { velmora_test::write_text(p, btc); },
       {},
       {},
       "changed on disk",
       [](Path p) { velmora_test::write_text(p, velmora_core::write_watchlist(plain({"BTC", "ETH", "SUI"}))); },
       {"<P> changed on disk; merged with this window's changes"}},
      {"a folder that may not be read, then may",
       [&](Path p) {
         velmora_test::write_text(p, btc);
         ::chmod(p.parent_path().c_str(), 0300);
       },
       {},
       {not_synced},
       "(Permission denied)",
       [](Path p) { ::chmod(p.parent_path().c_str(), 0700); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_test::TempFolder tmp;
    const auto file = owned_folder(tmp) / "watchlist.json";
    auto fill = [&](std::vector<std::string> lines) {
      for (auto& line : lines)
        for (std::size_t at; (at = line.find("<P>")) != std::string::npos;) line.replace(at, 3, file.string());
      return lines;
    };
    auto shown = [](const Window& w, const market::WatchlistFile::Saved& s) {
      auto out = w.watchlist.notes();
      if (s.failure) out.push_back(*s.failure);
      return out;
    };
    velmora_test::LogCapture logs;
    const bool ran = velmora_test::as_unprivileged([&] {
      c.before_start(file);
      Window window(file);
      const market::WatchlistFile::Saved none;
      EXPECT_EQ(shown(window, none), fill(c.at_start)) << "at the start";
      const auto added = window.add("ETH");
      EXPECT_FALSE(added.failure) << *added.failure;
      EXPECT_EQ(shown(window, added), fill(c.after_add)) << "after an add";
      EXPECT_LE(times_said(shown(window, added), c.fault), 1u) << "after an add";
      EXPECT_LE(times_said(shown(window, added), file.string() + " "), 1u) << "after an add";
      c.event(file);
      const auto later = window.add("WIF");
      EXPECT_FALSE(later.failure) << *later.failure;
      EXPECT_EQ(shown(window, later), fill(c.after)) << "after the event";
      EXPECT_LE(times_said(shown(window, later), file.string() + " "), 1u) << "after the event";
      // Another save changes none of it.
      const auto again = window.add("JUP");
      EXPECT_EQ(shown(window, again), fill(c.after)) << "after another add";
    });
    if (!ran) GTEST_SKIP() << "cannot drop file permissions";
    // What the log says of the file, the window says too.
    for (const auto& line : logs.messages("WARN velmora_core::market: ")) {
      bool shown_too = false;
      for (const auto* notes : {&c.at_start, &c.after_add, &c.after})
        for (const auto& note : fill(*notes)) shown_too = shown_too || note == line;
      EXPECT_TRUE(shown_too) << line;
    }
  }
}

}  // namespace
