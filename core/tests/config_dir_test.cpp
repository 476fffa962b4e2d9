/*
 * Checks how the trading configuration folder is chosen: which paths come from a home folder, when
 * the older folder is moved to the new name, and which folder is returned when a move can't be
 * made. The resolution tests build a real folder tree under a temporary home, start a log capture,
 * call the resolver, then compare the returned path, the files on disk and the filtered log lines.
 * Setup comes before the capture and the call, because resolving can itself move folders. The last
 * tests cover the cached result, shared between threads and across the process.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "trade/config.hpp"

namespace fs = std::filesystem;
namespace cfg = velmora_core::trade::config;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-config-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the string must be writable and
    // path_ can be set only after the call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which would be
    // fatal inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // resolver or read_file looks at it. An existing file is overwritten.
  std::ofstream(p) << text;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the lines that carry the config module's name between the level and the message, so
// logging from other modules can't upset the line counts.
std::vector<std::string> config_lines(const velmora_test::LogCapture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    if (l.find(" velmora_core::trade::config: ") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Gives each test its own empty home. new_dir() and old_dir() only compute paths; a test creates
// the folders it needs.
class ConfigDir : public ::testing::Test {
 protected:
  TempDir home;
  fs::path new_dir() const { return home.path() / ".config" / "velmora"; }
  fs::path old_dir() const { return home.path() / ".config" / "ostrell"; }
};

}  // namespace

TEST(ConfigDirPaths, JoinHomeWithConfigFolder) {
  EXPECT_EQ(cfg::default_config_dir("/home/ana"), fs::path("/home/ana/.config/velmora"));
  EXPECT_EQ(cfg::legacy_config_dir("/home/ana"), fs::path("/home/ana/.config/ostrell"));
  // No home known: relative to the working directory.
  EXPECT_EQ(cfg::default_config_dir(fs::path()), fs::path(".config/velmora"));
  EXPECT_TRUE(cfg::default_config_dir(fs::path()).is_relative());
  EXPECT_EQ(cfg::legacy_config_dir(fs::path()), fs::path(".config/ostrell"));
}

TEST(ConfigDirPaths, HomeComesFromEnvironmentThenPasswordDatabase) {
  velmora_test::ScopedEnv guard("HOME");
  ::setenv("HOME", "/srv/trader", 1);
  EXPECT_EQ(cfg::home_dir(), fs::path("/srv/trader"));
  EXPECT_EQ(cfg::default_config_dir(), fs::path("/srv/trader/.config/velmora"));
  EXPECT_EQ(cfg::legacy_config_dir(), fs::path("/srv/trader/.config/ostrell"));

  const passwd* pw = ::getpwuid(::getuid());
  // Copied into a path at once, because getpwuid may reuse its storage on a later call. No entry,
  // or one without a folder, gives an empty path.
  fs::path expected = pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset: both cases must fall back to the password database.
  EXPECT_EQ(cfg::home_dir(), expected);
  ::unsetenv("HOME");
  EXPECT_EQ(cfg::home_dir(), expected);
}

TEST_F(ConfigDir, NeitherFolderExists) {
  velmora_test::LogCapture cap;
  EXPECT_EQ(cfg::resolve_config_dir(home.path()), new_dir());
  EXPECT_FALSE(fs::exists(new_dir()));
  EXPECT_FALSE(fs::exists(old_dir()));
  // Even the parent must not appear, so resolving with nothing to move leaves the disk as it was.
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  EXPECT_TRUE(config_lines(cap).empty());
}

TEST_F(ConfigDir, BothExistNewIsUsedOldUntouched) {
  write_file(new_dir() / "watchlist.json", "[]");
  // The two folders hold different files, so a merge would show up as trade.toml in the new
  // folder.
  write_file(old_dir() / "trade.toml", "old = true\n");
  velmora_test::LogCapture cap;
  EXPECT_EQ(cfg::resolve_config_dir(home.path()), new_dir());
  EXPECT_EQ(read_file(old_dir() / "trade.toml"), "old = true\n");
  EXPECT_FALSE(fs::exists(new_dir() / "trade.toml"));
  EXPECT_TRUE(config_lines(cap).empty());
}

TEST_F(ConfigDir, OnlyOldIsMovedWithItsContents) {
  write_file(old_dir() / "trade.toml", "max_trade_sol = 1\n");
  write_file(old_dir() / "sub" / "daily.json", "{}");
  velmora_test::LogCapture cap;
  EXPECT_EQ(cfg::resolve_config_dir(home.path()), new_dir());
  EXPECT_FALSE(fs::exists(old_dir()));
  EXPECT_EQ(read_file(new_dir() / "trade.toml"), "max_trade_sol = 1\n");
  EXPECT_EQ(read_file(new_dir() / "sub" / "daily.json"), "{}");
  auto lines = config_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO velmora_core::trade::config: moved " + old_dir().string() + " to " + new_dir().string());
}

TEST_F(ConfigDir, AFolderLinkThatLeadsNowhereKeepsTheOlderFolderInPlaceAndUnused) {
  // A link to a share not mounted stands where the new folder is: stat fails through it,
  // but the older folder's limits and wallet must not stand in for the share's.
  write_file(old_dir() / "hot-wallet.json", "[1,2,3]");
  write_file(old_dir() / "trade.toml", "max_daily_sol = 5\n");
  struct Case {
    const char* what;
    fs::path target;
  };
  // stat fails differently for each target: ENOENT for the missing folder, ENOTDIR for the path
  // through a file, ELOOP for the link to itself. All three must be treated as a link that leads
  // nowhere.
  const Case cases[] = {
      {"a link to a missing folder", home.path() / "share" / "velmora"},
      {"a link through a file", home.path() / "a-file" / "velmora"},
      {"a link to itself", new_dir()},
  };
  write_file(home.path() / "a-file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself and not its target. On the first pass nothing is there, which is not
    // an error; later passes need the name free for create_symlink.
    fs::remove(new_dir());
    fs::create_symlink(c.target, new_dir());
    velmora_test::LogCapture cap;
    bool left = false;
    EXPECT_EQ(cfg::resolve_config_dir(new_dir(), old_dir(), &left), new_dir());
    EXPECT_TRUE(left);
    EXPECT_EQ(read_file(old_dir() / "hot-wallet.json"), "[1,2,3]");
    EXPECT_EQ(read_file(old_dir() / "trade.toml"), "max_daily_sol = 5\n");
    EXPECT_TRUE(fs::is_symlink(new_dir()));
    EXPECT_EQ(fs::read_symlink(new_dir()), c.target);
    // The resolver must not create the link's missing target, or an unmounted share would be
    // hidden by an empty local folder.
    EXPECT_FALSE(fs::exists(home.path() / "share"));
    auto lines = config_lines(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN velmora_core::trade::config: " + new_dir().string() + " is a link that leads nowhere; " +
                            old_dir().string() + ", the older edition's folder, was left in place and is not used");
  }
  // The process's value says so too, for the start's note; a link that leads to a folder
  // is the folder, with nothing left to say.
  cfg::ResolvedConfigDir dangling;
  EXPECT_FALSE(dangling.older_left_for_link().has_value()) << "before the resolution";
  // The loop's last link, the one to itself, is still in place, so this resolution meets a
  // dangling link.
  EXPECT_EQ(dangling.get([&] { return home.path(); }), new_dir());
  EXPECT_EQ(dangling.older_left_for_link().value_or(fs::path()), old_dir());
  fs::create_directories(home.path() / "share" / "velmora");
  fs::remove(new_dir());
  fs::create_symlink(home.path() / "share" / "velmora", new_dir());
  // A fresh object is needed, since one that has resolved keeps its first answer.
  cfg::ResolvedConfigDir leading;
  velmora_test::LogCapture cap;
  EXPECT_EQ(leading.get([&] { return home.path(); }), new_dir());
  EXPECT_FALSE(leading.older_left_for_link().has_value());
  EXPECT_TRUE(config_lines(cap).empty());
  EXPECT_TRUE(fs::exists(old_dir() / "hot-wallet.json"));
}

TEST_F(ConfigDir, RenameFailureWhenNewParentIsAFile) {
  fs::path old_folder = home.path() / "old";
  write_file(old_folder / "daily.json", "{}");
  write_file(home.path() / "blocker", "not a folder");
  // A path below a regular file can't be created whatever the user's rights, so the move fails
  // even when the tests run as root.
  fs::path new_folder = home.path() / "blocker" / "velmora";
  velmora_test::LogCapture cap;
  EXPECT_EQ(cfg::resolve_config_dir(new_folder, old_folder), old_folder);
  EXPECT_TRUE(fs::exists(old_folder / "daily.json"));
  auto lines = config_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN velmora_core::trade::config: could not move " + old_folder.string() + " to " +
                          new_folder.string() + ": Not a directory; still using it");
}

TEST_F(ConfigDir, RenameFailureAcrossFileSystems) {
  // The usual real failure: the old folder lies on another file system.
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  std::string tmpl = "/dev/shm/velmora-old-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path old_folder = tmpl;
  struct stat a {}, b {};
  ::stat(old_folder.c_str(), &a);
  ::stat(home.path().c_str(), &b);
  // rename works only within one file system. With equal device numbers the move would succeed and
  // the case could not be tested.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(old_folder);
    GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
  }
  write_file(old_folder / "trade.toml", "x = 1\n");
  // With the parent present, a missing folder can't be what makes the move fail; the device
  // boundary is.
  fs::create_directories(new_dir().parent_path());
  velmora_test::LogCapture cap;
  auto dir = cfg::resolve_config_dir(new_dir(), old_folder);
  // Recorded before the cleanup. The old folder lies outside the fixture's home, so it is removed
  // here, ahead of the ASSERT that could leave the test early.
  bool kept = fs::exists(old_folder / "trade.toml");
  fs::remove_all(old_folder);
  EXPECT_EQ(dir, old_folder);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(new_dir()));
  auto lines = config_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN velmora_core::trade::config: could not move " + old_folder.string() + " to " +
                          new_dir().string() + ": Invalid cross-device link; still using it");
}

TEST_F(ConfigDir, OldPlainFileIsNotMoved) {
  write_file(old_dir(), "stray file");
  velmora_test::LogCapture cap;
  EXPECT_EQ(cfg::resolve_config_dir(home.path()), new_dir());
  EXPECT_EQ(read_file(old_dir()), "stray file");
  EXPECT_FALSE(fs::exists(new_dir()));
  EXPECT_TRUE(config_lines(cap).empty());
}

TEST_F(ConfigDir, NoHomeUsesWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(home.path());
  write_file(home.path() / ".config" / "ostrell" / "watchlist.json", "[]");
  velmora_test::LogCapture cap;
  auto dir = cfg::resolve_config_dir(fs::path());
  // The working directory belongs to the whole process, so it is restored before the checks. Those
  // use absolute paths, while the returned path and the log line stay relative.
  fs::current_path(before);
  EXPECT_EQ(dir, fs::path(".config/velmora"));
  EXPECT_TRUE(fs::exists(new_dir() / "watchlist.json"));
  auto lines = config_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO velmora_core::trade::config: moved .config/ostrell to .config/velmora");
}

TEST_F(ConfigDir, InvalidUtf8InPathsIsReplacedInLogLine) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xffder" would
  // read d and e as part of the number. The byte FF never occurs in valid UTF-8.
  fs::path odd_home = home.path() / "tr\xff" "der";
  write_file(cfg::legacy_config_dir(odd_home) / "trade.toml", "");
  velmora_test::LogCapture cap;
  // Replacement affects only the logged text; the returned path keeps the raw byte.
  EXPECT_EQ(cfg::resolve_config_dir(odd_home), cfg::default_config_dir(odd_home));
  auto lines = config_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  std::string shown = home.path().string() + "/tr\xEF\xBF\xBD" "der/.config/";
  EXPECT_EQ(lines[0], "INFO velmora_core::trade::config: moved " + shown + "ostrell to " + shown + "velmora");
}

TEST(ConfigDirPathText, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // One replacement stands for the longest valid beginning of a sequence, otherwise for a single
  // byte. E2 82 is a good start cut short, so it gives one. After ED the next byte may be at most
  // 9F, so ED A0 80 breaks at once and gives three.
  const Case cases[] = {
      {"/home/ana/.config", "/home/ana/.config"},
      {"/home/Jos\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/home/Jos\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82", "a" + r},                    // truncated at the end: one replacement
      {"a\xE2\x82" "b", "a" + r + "b"},          // truncated in the middle
      {"\xC0\xAF", r + r},                       // overlong form: never valid
      {"\xED\xA0\x80", r + r + r},               // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\x80\x80", r + r},                       // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::path_text(fs::path(c.bytes)), c.text) << c.bytes;
}

TEST_F(ConfigDir, ConcurrentFirstCallsResolveOnce) {
  write_file(old_dir() / "watchlist.json", "[\"SOL\"]");
  cfg::ResolvedConfigDir cell;
  std::atomic<int> home_asked{0};
  auto home_fn = [&] {
    home_asked.fetch_add(1);
    return home.path();
  };
  velmora_test::LogCapture cap;
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first calls to get() overlap.
  std::latch start(kThreads);
  std::vector<fs::path> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The vector is sized beforehand and each thread writes its own element, so no lock is
      // needed; the joins come before the reads.
      seen[i] = cell.get(home_fn);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, new_dir());
  EXPECT_EQ(home_asked.load(), 1);
  EXPECT_EQ(config_lines(cap).size(), 1u);

  // Later calls only copy the result: an old folder that reappears stays where it is.
  write_file(old_dir() / "trade.toml", "");
  // Only the old folder exists again, the very state that triggers a move, so a second resolution
  // would show on disk, in the log and in home_asked.
  fs::remove_all(new_dir());
  EXPECT_EQ(cell.get(home_fn), new_dir());
  EXPECT_TRUE(fs::exists(old_dir() / "trade.toml"));
  EXPECT_FALSE(fs::exists(new_dir()));
  EXPECT_EQ(home_asked.load(), 1);
  EXPECT_EQ(config_lines(cap).size(), 1u);
}

TEST(ConfigDirProcess, ResolvedOnceForTheProcess) {
  TempDir home;
  velmora_test::ScopedEnv guard("HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  auto first = velmora_core::trade::config::config_dir();
  ::setenv("HOME", "/nonexistent-elsewhere", 1);
  // Compared with the first result and not with a path under home, so the test holds even if
  // config_dir() was already called in this process.
  EXPECT_EQ(velmora_core::trade::config::config_dir(), first);
}
