// Two starts of the application with one configuration folder: the second brings the first
// window to the front and ends with its line, starting nothing; a first start killed with
// SIGKILL blocks no later one, and a start clears the leftovers of interrupted saves; a
// window whose folder stops answering stays responsive; a start that cannot run shows why in
// a dialog. The real program, started as a user starts it, against the loopback market.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include "notice.hpp"
#include "platform/instance.hpp"
#include "startup.hpp"
#include "support/fake_market.hpp"
#include "support/http_server.hpp"
#include "support/hung_share.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"
#include "ui/window.hpp"
#include "window/app_rig.hpp"
#include "window/display.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace instance = velmora_core::instance;

// One run of the program, its standard output and error in files of the test output folder.
class AppProcess {
 public:
  // `changed`: "NAME=value" set in its environment, "NAME" taken out of it.
  AppProcess(const std::string& name, const std::filesystem::path& endpoints,
             const std::vector<std::string>& changed = {}) {
    const auto logs = velmora_test::Display::output_dir() / "logs";
    std::filesystem::create_directories(logs);
    out_ = logs / ("instance-" + name + ".out");
    err_ = logs / ("instance-" + name + ".err");
    std::vector<std::string> env;
    const auto is_changed = [&](std::string_view v) {
      for (const auto& c : changed) {
        const auto key = c.substr(0, c.find('=')) + "=";
        if (v.starts_with(key)) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("VELMORA_ENDPOINTS=") && !v.starts_with("VELMORA_LOG=") && !v.starts_with("NO_COLOR=") &&
          !is_changed(v))
        env.emplace_back(v);
    }
    for (const auto& c : changed)
      if (c.find('=') != std::string::npos) env.push_back(c);
    env.push_back("VELMORA_ENDPOINTS=" + endpoints.string());
    env.push_back("VELMORA_LOG=info");
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A group of its own, so that its WebKit processes end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string exe = VELMORA_APP_BINARY;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AppProcess() { kill_hard(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it has ended (its status kept).
  bool ended() {
    if (pid_ <= 0 || ended_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool wait_end(std::chrono::milliseconds limit) {
    return velmora::ui::run_until([&] { return ended(); }, limit);
  }
  [[nodiscard]] int status() const { return status_; }
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    if (!ended_) waitpid(pid_, &status_, 0);
    ended_ = true;
    pid_ = -1;
  }
  [[nodiscard]] std::string out() const { return velmora_test::read_text(out_); }
  [[nodiscard]] std::string err() const { return velmora_test::read_text(err_); }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Whether the holder's socket for later starts is there: from the start on, before the
// window.
bool listening(const std::filesystem::path& folder) {
  const std::string name = "@" + instance::present_socket_name(folder);
  std::istringstream table(velmora_test::read_text("/proc/net/unix"));
  for (std::string line; std::getline(table, line);)
    if (line.ends_with(" " + name)) return true;
  return false;
}

// Whether the holder's window is up: it answers a request to come to the front (which it
// logs, once per request).
bool window_up(const std::filesystem::path& folder) {
  return instance::ask_to_present(folder).kind == instance::PresentAnswer::Kind::Presented;
}

// A start that found the folder held: it ended at once, with status 0 and its one line.
void expect_ended_as_a_second_start(AppProcess& start, const std::filesystem::path& folder) {
  ASSERT_TRUE(start.started());
  ASSERT_TRUE(start.wait_end(60s)) << "the second start did not end";
  ASSERT_TRUE(WIFEXITED(start.status())) << start.status();
  EXPECT_EQ(WEXITSTATUS(start.status()), 0);
  EXPECT_EQ(start.err(), "Velmora is already running for " + folder.string() + "; brought its window to the front\n");
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(SecondStart, EndsWithItsLineWhileTheFirstRunsOnAndAKilledFirstBlocksNoStart) {
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home);
  const auto folder = home / ".config" / "velmora";
  std::filesystem::create_directories(folder);
  const std::string watchlist = "[\n  {\n    \"symbol\": \"BTC\"\n  }\n]";
  velmora_test::write_text(folder / "watchlist.json", watchlist);
  const std::vector<std::string> leftovers = {".watchlist.json.abcdefghij12.tmp", ".daily.json.0123456789ab.tmp",
                                              ".mexc_listing_dates.json.zzzzzzzzzzzz.tmp"};
  for (const auto& name : leftovers) velmora_test::write_text(folder / name, "{\"cut\":");
  auto leftovers_gone = [&] {
    for (const auto& name : leftovers)
      if (std::filesystem::exists(folder / name)) return false;
    return true;
  };

  AppProcess first("first", endpoints);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || first.ended(); }, 60s))
      << "the first start never opened its window\n" << first.err();
  ASSERT_FALSE(first.ended()) << first.err();
  EXPECT_TRUE(listening(folder));
  EXPECT_TRUE(instance::held_elsewhere(folder));
  EXPECT_TRUE(leftovers_gone());

  AppProcess second("second", endpoints);
  expect_ended_as_a_second_start(second, folder);
  if (HasFatalFailure()) return;
  // It started nothing: no Jupiter gate, no market, scanner or trade task.
  EXPECT_EQ(second.out().find("Jupiter:"), std::string::npos) << second.out();

  EXPECT_FALSE(first.ended()) << "the first start ended too";
  // Once for the test's own request, once for the second start's.
  EXPECT_TRUE(velmora::ui::run_until(
      [&] { return count(first.out(), "another start for " + folder.string() + " brought this window to the front") == 2; },
      60s))
      << first.out();
  EXPECT_EQ(velmora_test::read_text(folder / "watchlist.json"), watchlist);

  // A kill -9 leaves nothing that blocks the next start, which runs and holds the folder.
  first.kill_hard();
  for (const auto& name : leftovers) velmora_test::write_text(folder / name, "{\"cut\":");
  AppProcess third("third", endpoints);
  ASSERT_TRUE(third.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || third.ended(); }, 60s))
      << "the start after a kill never opened its window\n" << third.err();
  EXPECT_FALSE(third.ended()) << third.err();
  EXPECT_EQ(third.err().find("already running"), std::string::npos) << third.err();
  EXPECT_TRUE(instance::held_elsewhere(folder));
  EXPECT_TRUE(leftovers_gone());
  EXPECT_NE(third.out().find("Jupiter:"), std::string::npos) << third.out();
  EXPECT_EQ(velmora_test::read_text(folder / "watchlist.json"), watchlist);
}

TEST(SecondStart, AFolderReplacedUnderTheRunningAppIsSaidThereAndLetsNoSecondStartRun) {
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home);
  const auto folder = home / ".config" / "velmora";
  const auto old = home / ".config" / "velmora.old";
  std::filesystem::create_directories(folder);
  const std::string watchlist = "[\n  {\n    \"symbol\": \"BTC\"\n  }\n]";
  velmora_test::write_text(folder / "watchlist.json", watchlist);

  AppProcess first("replaced-first", endpoints);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || first.ended(); }, 60s))
      << "the first start never opened its window\n" << first.err();

  // Restored from a backup under the running app.
  std::filesystem::rename(folder, old);
  std::filesystem::copy(old, folder, std::filesystem::copy_options::recursive);
  const std::string said = velmora::folder_replaced_note(folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return first.out().find("WARN velmora: " + said) != std::string::npos; },
                                     60s))
      << first.out();
  EXPECT_EQ(count(first.out(), said), 1u) << "said once, not at every check";

  AppProcess second("replaced-second", endpoints);
  expect_ended_as_a_second_start(second, folder);
  if (HasFatalFailure()) return;
  EXPECT_EQ(second.out().find("Jupiter:"), std::string::npos) << second.out();
  EXPECT_FALSE(first.ended());
  EXPECT_FALSE(instance::held_elsewhere(folder)) << "a second start locked the new folder";
  EXPECT_EQ(velmora_test::read_text(folder / "watchlist.json"), watchlist);
  EXPECT_EQ(velmora_test::read_text(old / "watchlist.json"), watchlist);
}

// What a command prints (xdotool's window ids), trimmed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "re")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The first X window whose title is exactly `title`, or 0.
unsigned long window_titled(const std::string& title) {
  const auto ids = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  return ids.empty() ? 0 : std::stoul(ids.substr(0, ids.find('\n')));
}

// A PNG of the screen (other processes' windows on it), for people to look at.
bool snapshot_screen(const std::filesystem::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const bool ok = pb && gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  if (pb) g_object_unref(pb);
  return ok;
}

// The screen's pixels, to tell whether a window on it still changes.
std::string screen_pixels() {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return {};
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pb)), gdk_pixbuf_get_byte_length(pb));
  g_object_unref(pb);
  return bytes;
}

// The scheduler states of a process's threads ("R", "S", "D", ...) by thread id.
std::vector<std::pair<pid_t, char>> thread_states(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto stat = velmora_test::read_text(t.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    out.emplace_back(std::stoi(t.path().filename().string()), stat[close + 2]);
  }
  return out;
}

TEST(SecondStart, TheWindowStaysResponsiveWhileItsFolderHangs) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home);
  const auto folder = home / ".config" / "velmora";
  // The folder is a link into a share.
  velmora_test::TempFolder place;
  const auto share = place.path() / "share";
  std::filesystem::create_directories(share / "velmora");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directory_symlink(share / "velmora", folder);
  velmora_test::write_text(share / "velmora" / "watchlist.json", "[\n  {\n    \"symbol\": \"BTC\"\n  }\n]");

  AppProcess first("hung-first", endpoints);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || first.ended(); }, 60s))
      << "the first start never opened its window\n" << first.err();

  {
    // The share's server stops answering.
    velmora_test::HungShare hung(share);
    ASSERT_TRUE(hung.mounted()) << hung.why();
    const std::string said = velmora::folder_unreachable_note(folder);
    EXPECT_TRUE(velmora::ui::run_until([&] { return first.out().find("WARN velmora: " + said) != std::string::npos; },
                                       60s))
        << first.out();
    // The folder's check waits in the kernel, the window's thread does not.
    bool some_waits = false;
    for (auto [tid, state] : thread_states(first.pid()))
      if (state == 'D') some_waits = true;
    EXPECT_TRUE(some_waits) << "nothing waits on the share: the test shows nothing";
    for (int look = 0; look < 20; ++look) {
      for (auto [tid, state] : thread_states(first.pid()))
        if (tid == first.pid()) {
          EXPECT_NE(state, 'D') << "the window's thread waits on the share";
        }
      velmora::ui::run_until([] { return false; }, 50ms);
    }

    // The page still updates (the market's quotes and their ages change all the time).
    const std::string before = screen_pixels();
    EXPECT_TRUE(velmora::ui::run_until([&] { return screen_pixels() != before; }, 60s)) << "the page stands still";

    // A later start is answered, and the window comes to the front: its loop runs.
    AppProcess second("hung-second", endpoints);
    expect_ended_as_a_second_start(second, folder);
    EXPECT_TRUE(velmora::ui::run_until(
        [&] { return count(first.out(), "another start for " + folder.string() + " brought this window to the front") == 2; },
        60s))
        << first.out();
    EXPECT_EQ(count(first.out(), said), 1u) << "said once, not at every check";
    // A picture of the window with the note, for people to look at.
    (void)snapshot_screen(velmora_test::Display::output_dir() / "folder-hangs.png");
    hung.release();
  }
  EXPECT_TRUE(velmora::ui::run_until(
      [&] { return first.out().find("INFO velmora: " + folder.string() + " answers again") != std::string::npos; }, 60s))
      << first.out();
  EXPECT_FALSE(first.ended());
  first.kill_hard();
  std::filesystem::remove(folder);
}

// Where the notice banner's "×" is drawn in a window of the app, relative to the window: measured
// in a window of this process, made as the app makes its own (same size, same page), with the
// notice of `maker` shown.
std::pair<int, int> notice_dismiss_at(const std::string& maker_endpoints) {
  // Kept, hidden, to the end of the process: WebKit is built without type information, and a
  // JavaScript VM destroyed while the test goes on would run its shared_ptr release through
  // this program's sanitizer-checked copy, which cannot tell its type.
  auto& rig = *new velmora_test::AppRig({}, maker_endpoints);
  const std::string button = "document.querySelector('main.app > .banner.notice .banner-dismiss')";
  EXPECT_TRUE(rig.wait_js("!!" + button, "true", 60s)) << "no notice in the measuring window";
  const auto x = rig.js("(function(){var r=" + button + ".getBoundingClientRect();return Math.round(r.left+r.width/2);})()");
  const auto y = rig.js("(function(){var r=" + button + ".getBoundingClientRect();return Math.round(r.top+r.height/2);})()");
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(rig.window().view()), rig.window().gtk_window(), 0, 0, &vx, &vy);
  gtk_widget_hide(rig.window().gtk_window());
  try {
    return {vx + std::stoi(x), vy + std::stoi(y)};
  } catch (...) {
    return {-1, -1};
  }
}

// The maker's server with one product notice; the manifest and the general notice answer 404.
struct NoticeServer {
  NoticeServer() {
    server.on(std::string(velmora::notice::kProductNoticePath), [](const velmora_test::HttpRequestSeen&) {
      return velmora_test::HttpReply::json(R"({"id":"n2","text":"{app} has news"})");
    });
  }
  [[nodiscard]] std::string endpoints() const { return "maker = \"" + server.base_url() + "\"\n"; }
  [[nodiscard]] std::size_t asked() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == velmora::notice::kProductNoticePath;
    return n;
  }
  velmora_test::HttpServer server;
};

// Clicks at `at` in the app's window, then closes it as a user does (Close Window, Ctrl+W).
void dismiss_and_close(unsigned long window, std::pair<int, int> at) {
  const auto id = std::to_string(window);
  (void)output_of("xdotool mousemove --window " + id + " " + std::to_string(at.first) + " " +
                  std::to_string(at.second) + " click 1 2>&1");
  (void)output_of("xdotool windowfocus --sync " + id + " key ctrl+w 2>&1");
}

const std::string kAppTitle = "Velmora 0.1.3";

// The window closed while the notice store's folder does not answer and a dismissal waits on it:
// the window goes at once, the process stays and tells a later start the truth (closing, not
// "brought its window to the front"), and once the share is gone it ends with the dismissal on
// disk beside the other products' ids.
TEST(SecondStart, ClosingWhileTheNoticeStoreHangsTellsLaterStartsAndEndsOnceItAnswers) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  unsetenv("DISABLE_UPDATE_CHECK");
  velmora_test::FakeMarket market;
  NoticeServer maker;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home, maker.endpoints());
  const auto folder = home / ".config" / "velmora";
  const auto brennick = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "brennick";
  std::filesystem::create_directories(brennick);
  const auto store = brennick / "dismissed-notices.json";
  velmora_test::write_text(store, R"(["other-app-7"])");
  const auto at = notice_dismiss_at(maker.endpoints());
  ASSERT_GT(at.first, 0);
  // The measuring window read the store: it holds the id no more than before.
  ASSERT_EQ(velmora_test::read_text(store), R"(["other-app-7"])");

  // The share's server stops answering before the app looks at the store.
  std::optional<velmora_test::HungShare> hung(std::in_place, brennick);
  ASSERT_TRUE(hung->mounted()) << hung->why();
  AppProcess first("closing-first", endpoints);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || first.ended(); }, 60s))
      << "the first start never opened its window\n" << first.err();
  // The lookup's read of the store waits on the share; past its bound the notice shows.
  const std::string unanswered = "WARN velmora::notice: " + brennick.string() + " does not answer";
  ASSERT_TRUE(velmora::ui::run_until([&] { return first.out().find(unanswered) != std::string::npos; }, 60s))
      << first.out();
  velmora::ui::run_until([] { return false; }, 1500ms);
  (void)snapshot_screen(velmora_test::Display::output_dir() / "closing-notice-shown.png");
  const unsigned long window = window_titled(kAppTitle);
  ASSERT_NE(window, 0u);
  dismiss_and_close(window, at);

  // The window goes at once; the process waits for the dismissal.
  EXPECT_TRUE(velmora::ui::run_until([&] { return window_titled(kAppTitle) == 0; }, 60s)) << "the window stays";
  EXPECT_FALSE(first.ended()) << first.err();
  const auto answer = instance::ask_to_present(folder);
  EXPECT_EQ(answer.kind, instance::PresentAnswer::Kind::Closing);
  EXPECT_EQ(answer.waiting_on, std::vector<std::string>{brennick.string()});

  // A later start says so, in its dialog too, and ends with 1.
  AppProcess later("closing-later", endpoints);
  ASSERT_TRUE(later.started());
  unsigned long dialog = 0;
  EXPECT_TRUE(velmora::ui::run_until([&] { return (dialog = window_titled("Velmora")) != 0 || later.ended(); }, 60s));
  const std::string line = velmora::closing_line(folder, {brennick.string()});
  EXPECT_EQ(line, "Velmora is closing for " + folder.string() + " and ends once " + brennick.string() +
                      " answers again");
  if (dialog != 0) {
    velmora::ui::run_until([] { return false; }, 500ms);
    EXPECT_TRUE(snapshot_screen(velmora_test::Display::output_dir() / "closing-later-dialog.png"));
    (void)output_of("xdotool windowfocus --sync " + std::to_string(dialog) + " key Escape 2>&1");
  }
  ASSERT_TRUE(later.wait_end(60s)) << "the later start did not end";
  ASSERT_TRUE(WIFEXITED(later.status())) << later.status();
  EXPECT_EQ(WEXITSTATUS(later.status()), 1);
  EXPECT_EQ(later.err(), line + "\n");
  EXPECT_EQ(later.out().find("Jupiter:"), std::string::npos) << "it started";
  EXPECT_FALSE(first.ended());

  // The share goes: the dismissal is written to the folder beneath it, and the process ends.
  hung.reset();
  ASSERT_TRUE(first.wait_end(60s)) << "the closing process did not end";
  ASSERT_TRUE(WIFEXITED(first.status())) << first.status();
  EXPECT_EQ(WEXITSTATUS(first.status()), 0);
  EXPECT_EQ(velmora_test::read_text(store), R"(["other-app-7","n2"])");
  EXPECT_NE(first.out().find("INFO velmora: " + line), std::string::npos) << first.out();
}

// A dismissal clicked right before Close Window is written before the process ends.
TEST(SecondStart, ADismissalJustBeforeClosingIsWrittenBeforeTheProcessEnds) {
  unsetenv("DISABLE_UPDATE_CHECK");
  velmora_test::FakeMarket market;
  NoticeServer maker;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home, maker.endpoints());
  const auto folder = home / ".config" / "velmora";
  const auto store = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "brennick" / "dismissed-notices.json";
  std::filesystem::create_directories(store.parent_path());
  velmora_test::write_text(store, R"(["other-app-7"])");
  const auto at = notice_dismiss_at(maker.endpoints());
  ASSERT_GT(at.first, 0);

  const std::size_t asked_before = maker.asked();
  AppProcess first("dismiss-close", endpoints);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(velmora::ui::run_until([&] { return window_up(folder) || first.ended(); }, 60s))
      << "the first start never opened its window\n" << first.err();
  ASSERT_TRUE(velmora::ui::run_until([&] { return maker.asked() > asked_before; }, 60s));
  velmora::ui::run_until([] { return false; }, 1500ms);
  const unsigned long window = window_titled(kAppTitle);
  ASSERT_NE(window, 0u);
  dismiss_and_close(window, at);
  ASSERT_TRUE(first.wait_end(60s)) << "the process did not end";
  ASSERT_TRUE(WIFEXITED(first.status())) << first.status();
  EXPECT_EQ(WEXITSTATUS(first.status()), 0);
  EXPECT_EQ(velmora_test::read_text(store), R"(["other-app-7","n2"])");
}

TEST(SecondStart, AStartThatCannotRunShowsWhyInADialog) {
  velmora_test::FakeMarket market;
  const auto& home = velmora_test::Display::home();
  const auto endpoints = market.write_endpoints(home);
  const auto folder = home / ".config" / "velmora";
  // Another process binds the folder's name and never listens.
  const std::string name = instance::present_socket_name(folder);
  const pid_t squatter = velmora_test::hold_name_as(::geteuid(), name, false);
  ASSERT_GT(squatter, 0);

  AppProcess start("dialog", endpoints);
  ASSERT_TRUE(start.started());
  unsigned long dialog = 0;
  EXPECT_TRUE(velmora::ui::run_until([&] { return (dialog = window_titled("Velmora")) != 0 || start.ended(); }, 60s));
  ASSERT_NE(dialog, 0u) << "no dialog\n" << start.err();
  const auto line = start.err();
  EXPECT_NE(line.find("Velmora cannot start for " + folder.string() + ": another process (pid " +
                      std::to_string(squatter)),
            std::string::npos)
      << line;
  velmora::ui::run_until([] { return false; }, 500ms);
  EXPECT_TRUE(snapshot_screen(velmora_test::Display::output_dir() / "cannot-start-dialog.png"));
  // Closed as a user closes it.
  (void)output_of("xdotool windowfocus --sync " + std::to_string(dialog) + " key Escape 2>&1");
  EXPECT_TRUE(start.wait_end(60s)) << "the dialog did not close";
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(start.status())) << start.status();
  EXPECT_EQ(WEXITSTATUS(start.status()), 1);
  EXPECT_EQ(start.out().find("Jupiter:"), std::string::npos) << "it started";
}

// ~/.config on a share whose server stopped answering before the first start, as a user
// whose desktop keeps its settings there meets it: the start says so in its dialog and on
// standard error within its bound, and ends with 1 once the dialog is closed.
TEST(SecondStart, AFirstStartWhoseConfigHangsSaysSoInADialog) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  velmora_test::FakeMarket market;
  velmora_test::TempFolder place;
  const auto home = place.path() / "home";
  std::filesystem::create_directories(home / ".config");
  const auto endpoints = market.write_endpoints(place.path());
  const auto folder = home / ".config" / "velmora";
  unsigned long dialog = 0;
  std::string line;
  int status = 0;
  {
    velmora_test::HungShare hung(home / ".config");
    ASSERT_TRUE(hung.mounted()) << hung.why();
    AppProcess start("config-hangs", endpoints, {"HOME=" + home.string(), "XDG_CONFIG_HOME"});
    ASSERT_TRUE(start.started());
    EXPECT_TRUE(velmora::ui::run_until([&] { return (dialog = window_titled("Velmora")) != 0 || start.ended(); }, 60s));
    line = start.err();
    if (dialog != 0) {
      velmora::ui::run_until([] { return false; }, 500ms);
      EXPECT_TRUE(snapshot_screen(velmora_test::Display::output_dir() / "config-hangs-dialog.png"));
      (void)output_of("xdotool windowfocus --sync " + std::to_string(dialog) + " key Escape 2>&1");
    }
    EXPECT_TRUE(start.wait_end(60s)) << "the start did not end";
    status = start.status();
    hung.release();
  }
  ASSERT_NE(dialog, 0u) << "no dialog\n" << line;
  EXPECT_EQ(line, "Velmora cannot start: " + folder.string() +
                      " does not answer (a share whose server stopped?); start it again once it answers\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
