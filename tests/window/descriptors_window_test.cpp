// What the app process shares with WebKit's child processes: no socket and no file of its
// own, before and after a feed reconnects (a connection the app closed must really close);
// and the window tests' own children (Xvfb, WebKit's processes) end with their test.

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"
#include "ui/window.hpp"
#include "window/app_rig.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBinance = 0;

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string name;
};

std::optional<Process> process(pid_t pid) {
  const std::string stat = velmora_test::read_text(fmt::format("/proc/{}/stat", pid));
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  Process p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.parent;
  return p;
}

std::vector<Process> children_of(pid_t parent) {
  std::vector<Process> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto p = process(std::stoi(name));
    if (p && p->parent == parent) out.push_back(*p);
  }
  return out;
}

std::vector<Process> webkit_children() {
  std::vector<Process> out;
  for (auto& p : children_of(getpid()))
    if (p.name.starts_with("WebKit")) out.push_back(p);
  return out;
}

struct OpenFile {
  int fd = -1;
  std::string target;  // "socket:[123]", "/path/of/file", "anon_inode:[eventfd]", ...
  struct stat st {};
};

std::vector<OpenFile> open_files(pid_t pid) {
  std::vector<OpenFile> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    OpenFile f;
    f.fd = std::stoi(e.path().filename().string());
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec) continue;  // closed meanwhile
    f.target = target.string();
    if (::stat(e.path().c_str(), &f.st) != 0) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// Files that the processes share by design or that are no file of the app's: WebKit's shared
// memory (memfd, /dev/shm), devices, event and timer descriptors.
bool counts(const OpenFile& f) {
  if (f.target.starts_with("socket:[")) return true;
  if (!S_ISREG(f.st.st_mode)) return false;
  return !f.target.starts_with("/memfd:") && !f.target.starts_with("/dev/") && !f.target.starts_with("anon_inode:");
}

// Whether two descriptors of two processes are the same open file (inherited or passed),
// rather than the same file opened by each; kcmp(2), or the inode where the kernel has none.
bool same_open_file(pid_t a, const OpenFile& fa, pid_t b, const OpenFile& fb) {
  if (fa.st.st_dev != fb.st.st_dev || fa.st.st_ino != fb.st.st_ino) return false;
  long r = syscall(SYS_kcmp, a, b, KCMP_FILE, fa.fd, fb.fd);
  return r != 0 ? r < 0 : true;
}

// Every descriptor of a WebKit child process that is one of the app process's sockets or
// files, described for a failure message.
std::vector<std::string> shared_with_webkit(const std::vector<Process>& webkit) {
  const pid_t self = getpid();
  std::vector<OpenFile> mine;
  for (auto& f : open_files(self))
    if (counts(f)) mine.push_back(std::move(f));
  std::vector<std::string> shared;
  for (const auto& child : webkit) {
    for (const auto& theirs : open_files(child.pid)) {
      if (!counts(theirs)) continue;
      for (const auto& f : mine) {
        if (same_open_file(self, f, child.pid, theirs)) {
          shared.push_back(fmt::format("{} ({}) fd {} = app fd {}: {}", child.name, child.pid, theirs.fd, f.fd, f.target));
          break;
        }
      }
    }
  }
  return shared;
}

// ESTABLISHED TCP connections (both ends, any process) whose remote end is 127.0.0.1:port.
std::size_t established_to(std::uint16_t port) {
  std::istringstream lines(velmora_test::read_text("/proc/net/tcp"));
  std::string line;
  std::getline(lines, line);  // the heading
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (remote.substr(0, colon) == "0100007F" && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "\n  " + s;
  return out;
}

TEST(Descriptors, WebKitProcessesHoldNoSocketOrFileOfTheApp) {
  velmora_test::AppRig app({.quotes_per_second = 200});
  ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", R"("SOL")"));
  // Every exchange stream and the Jupiter poller's connection are up.
  ASSERT_TRUE(app.wait_js("Array.from(document.querySelectorAll('.venue .px.bid')).every(e => e.textContent !== '\u2013')",
                          "true", 90s));

  std::vector<Process> webkit;
  ASSERT_TRUE(velmora::ui::run_until(
      [&] {
        webkit = webkit_children();
        bool web = false, network = false;
        for (const auto& p : webkit) {
          web = web || p.name.starts_with("WebKitWebProces");
          network = network || p.name.starts_with("WebKitNetworkP");
        }
        return web && network;
      },
      60s));
  EXPECT_EQ(shared_with_webkit(webkit), std::vector<std::string>{}) << joined(shared_with_webkit(webkit));

  // Binance goes quiet: past the read deadline the feed closes its connection and dials anew.
  auto& binance = app.market().stream(kBinance);
  ASSERT_EQ(binance.connection_count(), 1u);
  app.market().silence(kBinance, true);
  ASSERT_TRUE(velmora::ui::run_until([&] { return binance.connection_count() >= 2; }, 90s));
  app.market().silence(kBinance, false);
  // The connection the app closed is closed: the fake sees its end, and no ESTABLISHED TCP
  // connection to the port is left but the new one (seen from the client's side).
  EXPECT_TRUE(velmora::ui::run_until([&] { return binance.open_connection_count() == 1; }, 60s))
      << binance.open_connection_count() << " connections open";
  EXPECT_TRUE(velmora::ui::run_until([&] { return established_to(binance.port()) == 1; }, 60s))
      << established_to(binance.port()) << " established connections to the fake's port";
  ASSERT_TRUE(app.wait_js("(function(){var c=Array.from(document.querySelectorAll('.venue')).find(e => "
                          "e.querySelector('h2').textContent === 'Binance');return c.querySelector('.status').textContent;})()",
                          R"("live")", 60s));
  EXPECT_EQ(shared_with_webkit(webkit_children()), std::vector<std::string>{})
      << joined(shared_with_webkit(webkit_children()));
}

// --- the rig's children end with the test process ---

constexpr const char* kEndWith = "VELMORA_TEST_END_WITH";

// Run in a process of its own by the test below: starts the app, tells which children it
// has, and then ends as a crash or a kill would end it.
class EndAbruptly : public testing::Test {
 public:
  void TestBody() override {
    velmora_test::AppRig app;
    ASSERT_TRUE(app.wait_js("document.querySelector('nav.tabs .tab').textContent", R"("SOL")"));
    ASSERT_TRUE(velmora::ui::run_until([] { return webkit_children().size() >= 2; }, 60s));
    std::string line = "children:";
    for (const auto& p : children_of(getpid())) line += fmt::format(" {}={}", p.pid, p.name);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    const std::string how = std::getenv(kEndWith);
    signal(SIGSEGV, SIG_DFL);
    raise(how == "kill" ? SIGKILL : SIGSEGV);
  }
};

const bool kHelperRegistered = [] {
  if (std::getenv(kEndWith))
    testing::RegisterTest("DescriptorsHelper", "EndAbruptly", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new EndAbruptly; });
  return true;
}();

struct Ended {
  bool output_ended = false;  // every holder of its stdout and stderr is gone
  int status = 0;
  std::map<pid_t, std::string> children;
};

// Runs the helper above as ctest runs a test (stdout and stderr a pipe read to its end) in a
// display of its own; waits for the end of its output for at most `limit`.
Ended run_helper(const std::string& how, std::chrono::seconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  env.push_back(std::string(kEndWith) + "=" + how);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DescriptorsHelper.EndAbruptly";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  Ended r;
  if (spawned != 0) {
    close(out[0]);
    return r;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.output_ended = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  waitpid(pid, &r.status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("children:")) continue;
    std::istringstream items(line.substr(9));
    for (std::string item; items >> item;) {
      auto eq = item.find('=');
      r.children[std::stoi(item.substr(0, eq))] = item.substr(eq + 1);
    }
  }
  if (!r.output_ended) {
    // Whatever the helper left running goes, so this test leaves nothing behind either.
    kill(-pid, SIGKILL);
    for (const auto& [child, name] : r.children) kill(child, SIGKILL);
  }
  if (r.children.empty()) std::fprintf(stderr, "helper output:\n%s\n", text.c_str());
  return r;
}

bool gone(pid_t pid) {
  auto p = process(pid);
  return !p || p->state == 'Z' || p->state == 'X';
}

TEST(RigChildren, EndWithTheirTestProcess) {
  struct Case {
    const char* how;
    int signal;
  };
  for (const Case c : {Case{"segv", SIGSEGV}, Case{"kill", SIGKILL}}) {
    SCOPED_TRACE(c.how);
    // Far below ctest's time-out: output that stays open until then reads as a hang.
    Ended ended = run_helper(c.how, 100s);
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << "status " << ended.status;
    EXPECT_EQ(WTERMSIG(ended.status), c.signal);
    EXPECT_TRUE(ended.output_ended) << "a child of the ended test still holds its output";
    bool xvfb = false, web = false;
    for (const auto& [pid, name] : ended.children) {
      xvfb = xvfb || name == "Xvfb";
      web = web || name.starts_with("WebKitWebProces");
    }
    EXPECT_TRUE(xvfb && web) << ended.children.size() << " children seen";
    for (const auto& [pid, name] : ended.children) {
      EXPECT_TRUE(velmora::ui::run_until([pid = pid] { return gone(pid); }, 60s)) << name << " " << pid << " still runs";
    }
  }
}

}  // namespace
