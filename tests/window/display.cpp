#include "window/display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/window.hpp"
#include "window/a11y.hpp"

namespace velmora_test {

namespace {

std::filesystem::path g_home;
pid_t g_xvfb = 0;

void stop_xvfb() {
  a11y::stop_bus();
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
    g_xvfb = 0;
  }
  std::error_code ec;
  if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "window tests: %s\n", why.c_str());
  std::exit(2);
}

// In a child after fork: stdin, stdout and stderr from and to /dev/null, and no other
// descriptor but `keep` (moved to 3; -1 for none). A child holding the test's output pipe
// would keep ctest waiting for the end of the output after the test is gone.
void child_stdio_and_fds(int keep) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  int first_closed = 3;
  if (keep >= 0) {
    if (keep != 3 && dup2(keep, 3) < 0) _exit(127);
    fcntl(3, F_SETFD, 0);
    first_closed = 4;
  }
  if (close_range(static_cast<unsigned>(first_closed), ~0U, 0) != 0)
    for (int fd = first_closed; fd < 65536; ++fd) close(fd);
}

// The test's children end with it, however it ends (a crash, or SIGKILL at ctest's time-out):
// the test process leads a process group of its own, which it and its children share, and a
// small watcher process kills that group once the test process is gone. The watcher learns
// that from the end of a pipe whose write end only the test process holds (close-on-exec, so
// no child started later inherits it).
void watch_for_the_end() {
  // A process that leads its group already was made one by a shell or a runner; the group
  // may hold more than this test (a pipeline), so it is left alone.
  if (getpgrp() == getpid()) return;
  if (setpgid(0, 0) != 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  const pid_t group = getpgrp();
  pid_t watcher = fork();
  if (watcher < 0) fail("cannot start the watcher");
  if (watcher == 0) {
    child_stdio_and_fds(fds[0]);
    char c;
    while (read(3, &c, 1) < 0 && errno == EINTR) {
    }
    kill(-group, SIGKILL);
    _exit(0);
  }
  close(fds[0]);
  // fds[1] stays open (close-on-exec) for the life of the process.
}

void start_xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  // "-r": no auto-repeat. A test types through real key events, and under load the release
  // of a key can come later than the repeat delay: the key would be typed twice.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                                   "-noreset", "-r"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  g_xvfb = fork();
  if (g_xvfb < 0) fail("cannot start Xvfb");
  if (g_xvfb == 0) {
    // Also ends with the test when the group's watcher is not there.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    child_stdio_and_fds(fds[1]);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) fail("Xvfb gave no display number");
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

}  // namespace

void Display::start(bool a11y_bus) {
  char tmpl[] = "/tmp/velmora-window-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  g_home = tmpl;
  for (const char* sub : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(g_home / sub);
  std::filesystem::permissions(g_home / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", g_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_home / "runtime").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("WAYLAND_DISPLAY");
  watch_for_the_end();
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) start_xvfb();
  std::atexit(stop_xvfb);
  std::string why;
  if (a11y_bus && !a11y::start_bus(g_home / "runtime", why)) fail("no accessibility bus: " + why);
  if (!velmora::ui::init_display(why)) fail(why);
}

const std::filesystem::path& Display::home() { return g_home; }

std::filesystem::path Display::output_dir() {
  const char* o = std::getenv("VELMORA_TEST_OUTPUT");
  std::filesystem::path p = o && *o ? std::filesystem::path(o) : std::filesystem::path(VELMORA_TEST_OUTPUT_DIR);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace velmora_test
