#include "window/display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/window.hpp"

extern char** environ;

namespace velmora_test {

namespace {

std::filesystem::path g_home;
pid_t g_xvfb = 0;

void stop_xvfb() {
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

void start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                                   "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&g_xvfb, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) fail("cannot start Xvfb");
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) fail("Xvfb gave no display number");
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

}  // namespace

void Display::start() {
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
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) start_xvfb();
  std::atexit(stop_xvfb);
  std::string why;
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
