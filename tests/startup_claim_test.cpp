// The claim of the configuration folder with real processes and real folders: many starts
// at one instant on an older edition's folder, a folder replaced under a running start, a
// folder that cannot be locked, the name or the lock taken by another process, an older
// folder in use, later starts answered while a client dribbles or the folder hangs, and the
// leftovers of saves through links. Each start is the test helper, which claims the folder
// as the application does and then holds it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/file.h>

#include <atomic>

#include <glib.h>

#include "components/app.hpp"
#include "platform/instance.hpp"
#include "startup.hpp"
#include "support/async.hpp"
#include "support/hung_share.hpp"
#include "support/log_capture.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"
#include "ui/window.hpp"

extern char** environ;

namespace {

namespace instance = velmora_core::instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora_test::read_text;
using velmora_test::TempFolder;
using velmora_test::write_text;

constexpr uid_t kNobody = 65534;

// A pipe whose ends are close-on-exec; a child gets an end only through dup2.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// One start: the helper at `exe` with HOME set, its standard input the `hold` pipe (it holds
// the folder until that ends), descriptor 3 the `go` pipe when given, and its output in
// files. As `user` when given (the test runs as root). No display: a start that cannot run
// would show its reason in a dialog.
class Start {
 public:
  Start(const fs::path& exe_path, const fs::path& home, const fs::path& logs, int index, int hold, int go = -1,
        std::optional<uid_t> user = std::nullopt, const std::vector<std::string>& extra_env = {},
        bool own_network = false)
      : out_(logs / ("start-" + std::to_string(index) + ".out")),
        err_(logs / ("start-" + std::to_string(index) + ".err")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("VELMORA_LOG=") && !v.starts_with("NO_COLOR=") &&
          !v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("VELMORA_LOG=info");
    env.push_back("NO_COLOR=1");
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = exe_path.string();
    char* argv[] = {exe.data(), nullptr};
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      if (::dup2(hold, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
      if (go >= 0 && ::dup2(go, 3) < 0) ::_exit(121);
      // A network namespace of its own: no abstract name of the others reaches it.
      if (own_network && ::unshare(CLONE_NEWNET) != 0) ::_exit(124);
      if (user) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
            ::setresuid(*user, *user, *user) != 0)
          ::_exit(122);
      }
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(123);
    }
    ::close(out);
    ::close(err);
  }
  ~Start() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  bool ended() {
    if (pid_ <= 0 || ended_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // The exit code of an ended start, or -1.
  [[nodiscard]] int code() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  [[nodiscard]] bool holds() const { return read_text(out_).find("held ") != std::string::npos; }
  [[nodiscard]] std::string out() const { return read_text(out_); }
  [[nodiscard]] std::string err() const { return read_text(err_); }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  fs::path out_;
  fs::path err_;
};

using velmora_test::wait_for;

// Where a symbolic link (a /proc one too) points, or empty.
std::string read_link_text(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Home {
  TempFolder temp;
  fs::path home = temp.path() / "home";
  fs::path logs = temp.path() / "logs";
  fs::path folder = home / ".config" / "velmora";
  fs::path older = home / ".config" / "ostrell";
  Pipe hold;
  int next = 0;

  Home() {
    fs::create_directories(home / ".config");
    fs::create_directories(logs);
  }
  std::unique_ptr<Start> start(int go = -1, std::optional<uid_t> user = std::nullopt,
                               const std::vector<std::string>& extra_env = {}) {
    return std::make_unique<Start>(user ? helper_for_others() : fs::path(VELMORA_CLAIM_HELPER), home, logs, next++,
                                   hold.read, go, user, extra_env);
  }
  // The helper where another user can run it: a copy in this test's own folder (the build's
  // folder may lie where only its owner can go).
  fs::path helper_for_others() {
    const auto bin = temp.path() / "bin";
    const auto copy = bin / "velmora_claim_helper";
    if (!fs::exists(copy)) {
      fs::create_directories(bin);
      fs::copy_file(VELMORA_CLAIM_HELPER, copy);
      fs::permissions(bin, fs::perms(0755));
      fs::permissions(copy, fs::perms(0755));
    }
    return copy;
  }
  // A start that holds the folder, once it does.
  std::unique_ptr<Start> holder(std::optional<uid_t> user = std::nullopt) {
    auto s = start(-1, user);
    EXPECT_TRUE(wait_for([&] { return s->holds() || s->ended(); })) << "the first start never held the folder";
    EXPECT_TRUE(s->holds()) << s->err() << s->out();
    return s;
  }
  // A later start, until it ends.
  std::unique_ptr<Start> later(std::optional<uid_t> user = std::nullopt) {
    auto s = start(-1, user);
    EXPECT_TRUE(wait_for([&] { return s->ended(); })) << "the later start did not end";
    return s;
  }
  [[nodiscard]] std::string busy_line() const {
    return "Velmora is already running for " + folder.string() + "; brought its window to the front\n";
  }
};

TEST(FolderClaim, ThirtyStartsAtOneInstantOnAnOlderEditionsFolderRunOneAndMoveItOnce) {
  constexpr int kStarts = 30;
  // A few rounds: the race was lost one time in thirty.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Home h;
    fs::create_directories(h.older);
    const std::string watchlist = "[\n  {\n    \"symbol\": \"BTC\"\n  }\n]";
    write_text(h.older / "watchlist.json", watchlist);
    write_text(h.older / "daily.json", "{\"date\":\"2026-01-01\",\"sol\":1.5}");

    Pipe go;
    std::vector<std::unique_ptr<Start>> starts;
    for (int i = 0; i < kStarts; ++i) starts.push_back(h.start(go.read));
    for (auto& s : starts) ASSERT_TRUE(s->started());
    go.close_write();  // every start is let go at this instant
    go.close_read();

    ASSERT_TRUE(wait_for([&] {
      int ended = 0, holding = 0;
      for (auto& s : starts) {
        if (s->ended()) ++ended;
        else if (s->holds()) ++holding;
      }
      return ended + holding == kStarts && holding <= 1 && ended >= kStarts - 1;
    }));
    int holding = 0, moved = 0;
    for (auto& s : starts) {
      if (s->out().find("moved " + h.older.string() + " to " + h.folder.string()) != std::string::npos) ++moved;
      if (!s->ended()) {
        ++holding;
        EXPECT_EQ(s->out().substr(s->out().find("held ")), "held " + h.folder.string() + "\n");
        continue;
      }
      EXPECT_EQ(s->code(), 0);
      EXPECT_EQ(s->err(), h.busy_line());
      EXPECT_EQ(s->out(), "") << "a later start resolved or moved the folder";
    }
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(moved, 1);
    // Moved once, with everything in it; nothing made beside it.
    EXPECT_FALSE(fs::exists(h.older));
    EXPECT_EQ(read_text(h.folder / "watchlist.json"), watchlist);
    EXPECT_EQ(read_text(h.folder / "daily.json"), "{\"date\":\"2026-01-01\",\"sol\":1.5}");
    EXPECT_EQ(velmora_test::names_in(h.home / ".config"), std::vector<std::string>{"velmora"});
  }
}

TEST(FolderClaim, AFolderReplacedUnderARunningStartLetsNoSecondStartRun) {
  Home h;
  fs::create_directories(h.folder);
  write_text(h.folder / "daily.json", "{\"date\":\"2026-01-01\",\"sol\":2}");
  auto first = h.holder();

  // Restored from a backup under the running start.
  fs::rename(h.folder, h.home / ".config" / "velmora.old");
  fs::copy(h.home / ".config" / "velmora.old", h.folder, fs::copy_options::recursive);
  // The new folder's inode is free: the lock alone would have let a second start run.
  EXPECT_FALSE(instance::held_elsewhere(h.folder));

  auto second = h.later();
  EXPECT_EQ(second->code(), 0);
  EXPECT_EQ(second->err(), h.busy_line());
  EXPECT_FALSE(second->holds());
  EXPECT_FALSE(first->ended());
  EXPECT_FALSE(instance::held_elsewhere(h.folder)) << "the second start took the new folder";
  EXPECT_EQ(read_text(h.folder / "daily.json"), "{\"date\":\"2026-01-01\",\"sol\":2}");
  EXPECT_EQ(read_text(h.home / ".config" / "velmora.old" / "daily.json"), "{\"date\":\"2026-01-01\",\"sol\":2}");
}

TEST(FolderClaim, AFolderThatCannotBeLockedStillLetsOneStartRun) {
  struct Case {
    const char* what;
    std::optional<uid_t> user;  // the starts' user
    const char* why;            // in the holder's WARN line
  };
  const Case cases[] = {
      {"a link to a share not mounted yet", std::nullopt, "File exists"},
      {"a folder of mode 0300", kNobody, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the starts as another user";
    Home h;
    if (c.user) {
      fs::create_directories(h.folder);
      for (const auto& p : {h.home, h.home / ".config", h.folder, h.logs})
        ASSERT_EQ(::chown(p.c_str(), *c.user, *c.user), 0);
      fs::permissions(h.folder, fs::perms(0300));
    } else {
      fs::create_directory_symlink(h.temp.path() / "share" / "velmora", h.folder);
    }
    auto first = h.holder(c.user);
    EXPECT_NE(first->out().find("WARN velmora: Velmora could not lock its folder " + h.folder.string() + ": "), std::string::npos)
        << first->out();
    EXPECT_NE(first->out().find(c.why), std::string::npos) << first->out();

    auto second = h.later(c.user);
    EXPECT_EQ(second->code(), 0);
    EXPECT_EQ(second->err(), h.busy_line());
    EXPECT_FALSE(second->holds());
    EXPECT_FALSE(first->ended());
    if (!c.user) {
      EXPECT_TRUE(fs::is_symlink(h.folder));
      EXPECT_FALSE(fs::exists(h.temp.path() / "share")) << "a start made the share's folder";
    }
  }
}

TEST(FolderClaim, ANameTakenByAnotherUserIsNeitherFreeNorAStartOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the name as another user";
  Home h;
  // Another user binds the name that guards this user's folder.
  const std::string name = instance::present_socket_name(h.folder);
  const pid_t squatter = velmora_test::hold_name_as(kNobody, name);
  ASSERT_GT(squatter, 0);

  auto start = h.later();
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  EXPECT_EQ(start->code(), 1);
  EXPECT_EQ(start->err(), "Velmora cannot start for " + h.folder.string() +
                              ": a process of another user (uid 65534) holds the name that guards this folder; an "
                              "administrator can end it\n");
  EXPECT_FALSE(fs::exists(h.folder)) << "the start went on";

  // Once it is gone, a start runs.
  auto after = h.holder();
  EXPECT_FALSE(after->ended());
}

TEST(FolderClaim, TheHolderRemovesWhatSavesThroughLinksLeftBesideTheirTargets) {
  Home h;
  const auto share = h.temp.path() / "share";
  fs::create_directories(share);
  fs::create_directories(h.folder);
  write_text(share / "list.json", "[]");
  fs::create_symlink(share / "list.json", h.folder / "watchlist.json");
  // A save cut short through the link: its temporary file beside the target, by its name.
  write_text(share / ".list.json.abcdefghij12.tmp", "[");
  write_text(share / ".watchlist.json.abcdefghij12.tmp", "kept: not the target's name");
  write_text(share / "notes.txt", "kept");

  auto first = h.holder();
  EXPECT_FALSE(fs::exists(share / ".list.json.abcdefghij12.tmp"));
  EXPECT_NE(first->out().find("removed " + (share / ".list.json.abcdefghij12.tmp").string()), std::string::npos)
      << first->out();
  EXPECT_EQ(read_text(share / "list.json"), "[]");
  EXPECT_TRUE(fs::exists(share / ".watchlist.json.abcdefghij12.tmp"));
  EXPECT_TRUE(fs::exists(share / "notes.txt"));

  // A later start removes nothing: the holder's saves may be running.
  write_text(share / ".list.json.0123456789ab.tmp", "[");
  auto second = h.later();
  EXPECT_EQ(second->err(), h.busy_line());
  EXPECT_TRUE(fs::exists(share / ".list.json.0123456789ab.tmp"));
}

// A process (of `user`, when given) that takes something with `take` and holds it until it
// is killed: its pid once it holds it, or -1.
template <typename F>
pid_t hold_in_child(std::optional<uid_t> user, F take) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                 ::setresuid(*user, *user, *user) != 0))
      ::_exit(1);
    if (!take()) ::_exit(2);
    (void)::write(ready[1], "1", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char got = 0;
  const bool held = pid > 0 && ::poll(&p, 1, 60'000) == 1 && ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!held && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return held ? pid : -1;
}

void end_holder(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

sockaddr_un name_address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Binds the name; with `backlog_full` also listens and fills its backlog itself.
bool squat(const std::string& name, bool backlog_full) {
  socklen_t length = 0;
  const sockaddr_un addr = name_address(name, length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return false;
  if (!backlog_full) return true;
  if (::listen(fd, 0) != 0) return false;
  for (int i = 0; i < 64; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return errno == EAGAIN;
  }
  return false;
}

bool lock_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

TEST(FolderClaim, ANameOrALockHeldByAnotherProcessEndsTheStartSayingWhoHoldsIt) {
  struct Case {
    const char* what;
    std::optional<uid_t> holder_user;  // the holder's user, when not this one
    bool lock;                          // the folder's lock, else the name
    bool backlog_full;
  };
  const Case cases[] = {
      {"the name bound without listening", std::nullopt, false, false},
      {"the name's backlog full", std::nullopt, false, true},
      {"the folder's lock held by another program of this user", std::nullopt, true, false},
      {"the folder's lock held by another user", kNobody, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.holder_user && ::geteuid() != 0) GTEST_SKIP() << "needs root to hold the lock as another user";
    Home h;
    if (c.lock) {
      // Made by an older start, open to others.
      fs::create_directories(h.folder);
      fs::permissions(h.folder, fs::perms(0755));
    }
    const std::string name = instance::present_socket_name(h.folder);
    const auto folder = h.folder;
    const pid_t holder = hold_in_child(c.holder_user, [&] { return c.lock ? lock_folder(folder) : squat(name, c.backlog_full); });
    ASSERT_GT(holder, 0);
    auto start = h.later();
    end_holder(holder);
    const std::string who =
        " (pid " + std::to_string(holder) + ", user " + user_name(c.holder_user.value_or(::geteuid())) + ")";
    EXPECT_EQ(start->code(), 1);
    EXPECT_EQ(start->err(), c.lock ? "Velmora cannot start for " + h.folder.string() + ": another process" + who +
                                         " holds the lock on this folder\n"
                                   : "Velmora cannot start for " + h.folder.string() + ": another process" + who +
                                         " holds the name that guards this folder and does not answer as Velmora "
                                         "does\n");
    EXPECT_FALSE(start->holds());
    if (!c.lock) {
      EXPECT_FALSE(fs::exists(h.folder)) << "the start went on";
    }
    // Once it is gone, a start runs.
    auto after = h.holder();
    EXPECT_FALSE(after->ended());
  }
}

TEST(FolderClaim, TheSameFolderByAnotherPathHeldByAStartOfOursIsAlreadyRunning) {
  Home h;
  fs::create_directories(h.folder);
  auto first = h.holder();
  // Another spelling of the folder: its name is another, its lock the same.
  const auto other_home = h.temp.path() / "linked-home";
  fs::create_directories(other_home / ".config");
  fs::create_directory_symlink(h.folder, other_home / ".config" / "velmora");
  Start second(VELMORA_CLAIM_HELPER, other_home, h.logs, h.next++, h.hold.read);
  ASSERT_TRUE(wait_for([&] { return second.ended(); }));
  EXPECT_EQ(second.code(), 0);
  EXPECT_EQ(second.err(), "Velmora is already running for " + (other_home / ".config" / "velmora").string() +
                              " (pid " + std::to_string(first->pid()) + ", user " + user_name(::geteuid()) +
                              "); brought its window to the front\n");
  EXPECT_FALSE(first->ended());
}

// A start that reaches the folder only through its lock (a linked home) while the holder
// closes, is still starting, or cannot be asked (another network namespace): told what is so,
// never that a window is there.
TEST(FolderClaim, AStartThatReachesTheFolderOnlyByItsLockIsToldWhatItsHolderIsDoing) {
  enum class Holding { Closing, Starting, OutOfReach };
  struct Case {
    const char* what;
    Holding holding;
  };
  const Case cases[] = {
      {"the holder is closing", Holding::Closing},
      {"the holder is still starting", Holding::Starting},
      {"the holder's name is out of reach", Holding::OutOfReach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.holding == Holding::OutOfReach && ::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    Home h;
    fs::create_directories(h.folder);
    std::vector<std::string> env;
    if (c.holding == Holding::Starting) env.push_back("VELMORA_CLAIM_HELPER_STARTING=1");
    Start first(VELMORA_CLAIM_HELPER, h.home, h.logs, h.next++, h.hold.read, -1, std::nullopt, env,
                c.holding == Holding::OutOfReach);
    ASSERT_TRUE(wait_for([&] { return first.holds() || first.ended(); }));
    ASSERT_TRUE(first.holds()) << first.err();
    if (c.holding == Holding::Closing) {
      const std::string command = "closing /mnt/share/brennick\n";
      ASSERT_EQ(::write(h.hold.write, command.data(), command.size()), static_cast<ssize_t>(command.size()));
      ASSERT_TRUE(wait_for([&] { return first.out().find("closing\n") != std::string::npos; }));
    }
    const auto other_home = h.temp.path() / "linked-home";
    const auto other = other_home / ".config" / "velmora";
    fs::create_directories(other_home / ".config");
    fs::create_directory_symlink(h.folder, other);
    Start second(VELMORA_CLAIM_HELPER, other_home, h.logs, h.next++, h.hold.read);
    ASSERT_TRUE(wait_for([&] { return second.ended(); }));
    EXPECT_FALSE(second.holds());
    EXPECT_FALSE(first.ended());
    instance::Holder holder;
    holder.pid = first.pid();
    holder.uid = ::geteuid();
    switch (c.holding) {
      case Holding::Closing:
        EXPECT_EQ(second.code(), 1);
        EXPECT_EQ(second.err(), velmora::closing_line(other, {"/mnt/share/brennick"}) + "\n");
        break;
      case Holding::Starting:
        EXPECT_EQ(second.code(), 1);
        EXPECT_EQ(second.err(), velmora::still_starting_line(other, holder) + "\n");
        break;
      case Holding::OutOfReach:
        EXPECT_EQ(second.code(), 0);
        EXPECT_EQ(second.err(), "Velmora of yours (pid " + std::to_string(first.pid()) + ", user " +
                                    user_name(::geteuid()) + ") holds " + other.string() +
                                    "; its window could not be brought to the front from here (that Velmora reached "
                                    "the folder by another path, or runs in another network namespace)\n");
        EXPECT_EQ(second.err(), velmora::lock_holder_line(other, holder) + "\n");
        break;
    }
  }
}

// A Velmora of this user holds the lock, whichever build it runs: one at another path, and
// one whose program file an upgrade replaced by a rename while it ran. The later start
// reaches the folder by a linked home, so only the lock tells it.
TEST(FolderClaim, AVelmoraOfThisUserOfAnyBuildHoldingTheLockIsAlreadyRunning) {
  struct Case {
    const char* what;
    bool upgraded;
  };
  for (const Case c : {Case{"another build at another path", false}, Case{"its program replaced by an upgrade", true}}) {
    SCOPED_TRACE(c.what);
    Home h;
    fs::create_directories(h.folder);
    const auto bin = h.temp.path() / "opt" / "velmora";
    fs::create_directories(bin);
    const auto program = bin / fs::path(VELMORA_CLAIM_HELPER).filename();
    fs::copy_file(VELMORA_CLAIM_HELPER, program);
    fs::permissions(program, fs::perms(0755));
    Start first(program, h.home, h.logs, h.next++, h.hold.read);
    ASSERT_TRUE(wait_for([&] { return first.holds() || first.ended(); }));
    ASSERT_TRUE(first.holds()) << first.err();
    if (c.upgraded) {
      const auto fresh = bin / "velmora.new";
      fs::copy_file(VELMORA_CLAIM_HELPER, fresh);
      fs::permissions(fresh, fs::perms(0755));
      fs::rename(fresh, program);
      ASSERT_TRUE(read_link_text("/proc/" + std::to_string(first.pid()) + "/exe").ends_with(" (deleted)"));
    }
    const auto other_home = h.temp.path() / "linked-home";
    fs::create_directories(other_home / ".config");
    fs::create_directory_symlink(h.folder, other_home / ".config" / "velmora");
    Start second(c.upgraded ? program : fs::path(VELMORA_CLAIM_HELPER), other_home, h.logs, h.next++, h.hold.read);
    ASSERT_TRUE(wait_for([&] { return second.ended(); }));
    EXPECT_EQ(second.code(), 0);
    EXPECT_TRUE(second.err().starts_with("Velmora is already running for " +
                                         (other_home / ".config" / "velmora").string() + " (pid " +
                                         std::to_string(first.pid()) + ", user "))
        << second.err();
    EXPECT_FALSE(second.holds());
    EXPECT_FALSE(first.ended());
  }
}

// A link of the folder to a share not mounted, the older edition's folder beside it: the
// older one is neither moved nor used, and the start says so with the link's own note.
TEST(FolderClaim, AFolderLinkThatLeadsNowhereLeavesTheOlderFolderInPlaceAndSaysSo) {
  Home h;
  fs::create_directories(h.older);
  write_text(h.older / "trade.toml", "max_daily_sol = 5\n");
  write_text(h.older / "daily.json", "{\"date\":\"2026-12-18\",\"sol\":0.0}");
  const auto share = h.temp.path() / "share";
  fs::create_directories(share);
  fs::create_directory_symlink(share / "velmora", h.folder);
  auto first = h.holder();
  EXPECT_NE(first->out().find("held " + h.folder.string() + "\n"), std::string::npos) << first->out();
  EXPECT_NE(first->out().find("WARN velmora_core::trade::config: " + h.folder.string() +
                              " is a link that leads nowhere; " + h.older.string() +
                              ", the older edition's folder, was left in place and is not used"),
            std::string::npos)
      << first->out();
  const auto note = velmora::folder_unlocked_note(h.folder, "File exists") + " " +
                    velmora::older_left_note(h.older, h.folder);
  EXPECT_NE(first->out().find("WARN velmora: " + note + "\n"), std::string::npos) << first->out();
  EXPECT_EQ(velmora::older_left_note(h.older, h.folder),
            h.older.string() + ", the older edition's folder, was left in place and is not used, since " +
                h.folder.string() + " is a link that led nowhere when Velmora started; mount what the link leads to, "
                "or remove the link to have the older folder moved there, then restart Velmora.");
  EXPECT_EQ(first->out().find("INFO velmora_core::trade::config: moved"), std::string::npos) << first->out();
  EXPECT_EQ(read_text(h.older / "trade.toml"), "max_daily_sol = 5\n");
  EXPECT_TRUE(fs::is_symlink(h.folder));
  EXPECT_FALSE(fs::exists(share / "velmora"));
  EXPECT_FALSE(instance::held_elsewhere(h.older)) << "the older folder was taken";
}

// ~/.config on a share whose server stopped answering before the first start: the start
// says so within its bound and ends with 1, its worker left in the kernel; the name is free
// again, so a later start is told the same, and once the share answers a start runs.
TEST(FolderClaim, AFirstStartWhoseConfigHangsSaysSoAndEnds) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Home h;
  const std::string line = velmora::folder_hangs_line(h.folder) + "\n";
  EXPECT_EQ(line, "Velmora cannot start: " + h.folder.string() +
                      " does not answer (a share whose server stopped?); start it again once it answers\n");
  {
    velmora_test::HungShare hung(h.home / ".config");
    ASSERT_TRUE(hung.mounted()) << hung.why();
    auto first = h.later();
    EXPECT_EQ(first->code(), 1);
    EXPECT_EQ(first->err(), line);
    EXPECT_FALSE(first->holds());
    auto later = h.later();
    EXPECT_EQ(later->code(), 1);
    EXPECT_EQ(later->err(), line);
    hung.release();
  }
  auto after = h.holder();
  EXPECT_FALSE(after->ended());
}

TEST(FolderClaim, AnOlderEditionsFolderInUseIsLeftInPlaceAndTheStartEnds) {
  Home h;
  fs::create_directories(h.older);
  const std::string watchlist = "[\n  {\n    \"symbol\": \"ETH\"\n  }\n]";
  write_text(h.older / "watchlist.json", watchlist);
  const auto older = h.older;
  const pid_t user_of_it = hold_in_child(std::nullopt, [&] { return lock_folder(older); });
  ASSERT_GT(user_of_it, 0);

  auto start = h.later();
  EXPECT_EQ(start->code(), 1);
  EXPECT_EQ(start->err(), "Velmora cannot start for " + h.folder.string() + ": another process (pid " +
                              std::to_string(user_of_it) + ", user " + user_name(::geteuid()) + ") holds " +
                              h.older.string() + ", the older edition's folder, so it was left in place\n");
  EXPECT_EQ(read_text(h.older / "watchlist.json"), watchlist);
  EXPECT_FALSE(fs::exists(h.folder));
  EXPECT_EQ(start->out().find("moved"), std::string::npos) << start->out();

  // Once it is free, a start moves it and holds it: the lock taken before the move is the
  // moved folder's.
  end_holder(user_of_it);
  auto after = h.holder();
  EXPECT_NE(after->out().find("moved " + h.older.string() + " to " + h.folder.string()), std::string::npos)
      << after->out();
  EXPECT_FALSE(fs::exists(h.older));
  EXPECT_EQ(read_text(h.folder / "watchlist.json"), watchlist);
  EXPECT_TRUE(instance::held_elsewhere(h.folder));
  auto second = h.later();
  EXPECT_EQ(second->code(), 0);
  EXPECT_EQ(second->err(), h.busy_line());
}

TEST(FolderClaim, AFolderThatCannotBeListedIsSaidAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the start as another user";
  Home h;
  const auto share = h.temp.path() / "share";
  fs::create_directories(h.folder);
  fs::create_directories(share);
  write_text(share / "list.json", "[]");
  write_text(share / ".list.json.abcdefghij12.tmp", "[");
  fs::create_symlink(share / "list.json", h.folder / "watchlist.json");
  for (const auto& p : {h.home, h.home / ".config", h.folder, h.logs}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  // The start's user may pass through the share but not list it.
  fs::permissions(share, fs::perms(0711));
  auto first = h.holder(kNobody);
  EXPECT_NE(first->out().find("WARN velmora_core::instance: could not list " + share.string() +
                              ": Permission denied; temporary files that interrupted saves left there stay"),
            std::string::npos)
      << first->out();
  EXPECT_FALSE(first->ended());
  fs::permissions(share, fs::perms(0755));
  EXPECT_TRUE(fs::exists(share / ".list.json.abcdefghij12.tmp"));
}

TEST(FolderClaim, ALaterStartIsAnsweredWhileAnotherClientDribbles) {
  Home h;
  auto first = h.holder();
  socklen_t length = 0;
  const sockaddr_un addr = name_address(instance::present_socket_name(h.folder), length);
  const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&addr), length), 0);
  std::atomic<bool> done{false};
  // Its request a byte every 0.45 s.
  std::thread dribbler([&] {
    for (char c : std::string("present\n")) {
      if (done.load() || ::send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 45 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  // Each waits at most a second for its answer.
  for (int i = 0; i < 3; ++i) {
    auto later = h.later();
    EXPECT_EQ(later->code(), 0) << i;
    EXPECT_EQ(later->err(), h.busy_line()) << i;
  }
  done.store(true);
  dribbler.join();
  ::close(slow);
  EXPECT_FALSE(first->ended());
}

TEST(FolderClaim, ALaterStartIsAnsweredWhileTheFolderHangs) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Home h;
  const auto share = h.temp.path() / "share";
  fs::create_directories(share / "velmora");
  fs::create_directory_symlink(share / "velmora", h.folder);
  auto first = h.holder();
  // The share's server stops answering: every look at the folder's path now waits.
  velmora_test::HungShare hung(share);
  ASSERT_TRUE(hung.mounted()) << hung.why();
  auto later = h.later();
  hung.release();
  EXPECT_EQ(later->code(), 0);
  EXPECT_EQ(later->err(), h.busy_line());
  EXPECT_FALSE(first->ended());
}

// The folder moved away under the watch, put back, replaced by another, then removed: each
// said as what it is, with where it went while its descriptor tells.
TEST(FolderWatching, AFolderMovedAwayOrRemovedIsSaidWithWhereItWentAndWhatSavesAndARestartDo) {
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const auto away = temp.path() / "velmora.away";
  fs::create_directories(folder);
  instance::FolderLock lock;
  ASSERT_EQ(instance::FolderLock::acquire(folder, lock).value_or(instance::FolderLock::Outcome::Busy),
            instance::FolderLock::Outcome::Held);
  velmora_test::LogCapture log;
  velmora::components::FolderNote note;
  velmora::FolderWatch watch(lock, note, 1);
  const auto shown = [&] { return note.replaced.get().value_or("<none>"); };

  fs::rename(folder, away);
  const std::string moved = folder.string() + " was moved to " + away.string() +
                            " while Velmora runs: the next save (a watchlist change, a live swap's count) makes a "
                            "new, empty " + folder.string() + " that holds only that file, and a restart starts with "
                            "that new folder, without your trade.toml and wallet, unless you move it back first: mv " +
                            away.string() + " " + folder.string();
  EXPECT_EQ(velmora::folder_gone_note(folder, away, false), moved);
  EXPECT_TRUE(velmora::ui::run_until([&] { return shown() == moved; }, 60s)) << shown();
  EXPECT_TRUE(log.contains("WARN velmora: " + moved)) << log.text();

  fs::rename(away, folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return !note.replaced.get().has_value(); }, 60s)) << shown();
  EXPECT_TRUE(log.contains("INFO velmora: " + folder.string() + " is again the folder Velmora started with"));

  // Another folder at the path: the replaced folder's words.
  fs::rename(folder, away);
  fs::create_directories(folder);
  EXPECT_TRUE(velmora::ui::run_until([&] { return shown() == velmora::folder_replaced_note(folder); }, 60s)) << shown();

  fs::remove_all(folder);
  fs::remove_all(away);
  const std::string removed = folder.string() +
                              " was removed while Velmora runs: the next save (a watchlist change, a live swap's "
                              "count) makes a new, empty " + folder.string() + " that holds only that file, and a "
                              "restart starts with that new folder, without your trade.toml and wallet.";
  EXPECT_TRUE(velmora::ui::run_until([&] { return shown() == removed; }, 60s)) << shown();
  EXPECT_FALSE(note.unreachable.get().has_value());
  EXPECT_EQ(log.messages("INFO velmora: " + folder.string() + " answers again").size(), 0u) << log.text();
}

// A share that stops answering, then fails outright (its server gone, the mount left): the
// failure is said with its error and stays until the folder answers as itself.
TEST(FolderWatching, AShareThatFailsOutrightIsSaidAsSuchUntilTheFolderAnswersAsItself) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempFolder temp;
  const auto share = temp.path() / "share";
  const auto folder = temp.path() / "velmora";
  fs::create_directories(share / "velmora");
  fs::create_directory_symlink(share / "velmora", folder);
  instance::FolderLock lock;
  ASSERT_EQ(instance::FolderLock::acquire(folder, lock).value_or(instance::FolderLock::Outcome::Busy),
            instance::FolderLock::Outcome::Held);
  velmora_test::LogCapture log;
  velmora::components::FolderNote note;
  const auto shown = [&] { return note.unreachable.get().value_or("<none>"); };
  const std::string failed = velmora::folder_cannot_be_reached_note(folder, ENOTCONN);
  EXPECT_EQ(failed, folder.string() + " cannot be reached (Transport endpoint is not connected); saves there fail "
                                      "until it can");
  {
    velmora::FolderWatch watch(lock, note, 1);
    velmora_test::HungShare hung(share);
    ASSERT_TRUE(hung.mounted()) << hung.why();
    EXPECT_TRUE(velmora::ui::run_until([&] { return shown() == velmora::folder_unreachable_note(folder); }, 60s));
    hung.fail();
    EXPECT_TRUE(velmora::ui::run_until([&] { return shown() == failed; }, 60s)) << shown();
    EXPECT_TRUE(log.contains("WARN velmora: " + failed)) << log.text();
    // Checks go on failing: the note stays, said once, and nothing says it answers.
    velmora::ui::run_until([] { return false; }, 3500ms);
    EXPECT_EQ(shown(), failed);
    EXPECT_EQ(log.messages("WARN velmora: " + failed).size(), 1u) << log.text();
    EXPECT_FALSE(log.contains("INFO velmora: " + folder.string() + " answers again")) << log.text();
    EXPECT_FALSE(note.replaced.get().has_value());
    // The share goes and the folder answers as itself.
    hung.release();
    EXPECT_TRUE(velmora::ui::run_until([&] { return !note.unreachable.get().has_value(); }, 60s)) << shown();
    EXPECT_TRUE(log.contains("INFO velmora: " + folder.string() + " answers again")) << log.text();
  }
}

// A holder whose window is gone and whose last saves wait on a share: a later start is told so
// (after asking again for a moment), with a line that names what it waits for, and ends with 1;
// a holder that closes and ends meanwhile lets the later start run.
TEST(FolderClaim, ALaterStartIsToldTheTruthWhileTheHolderIsClosing) {
  struct Case {
    const char* what;
    std::string command;                   // what the holder is told
    std::vector<std::string> waiting_on;   // what its answer names
  };
  const Case cases[] = {
      {"a share named", "closing /mnt/share/brennick\n", {"/mnt/share/brennick"}},
      {"nothing named", "closing\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    auto first = h.holder();
    ASSERT_EQ(::write(h.hold.write, c.command.data(), c.command.size()), static_cast<ssize_t>(c.command.size()));
    ASSERT_TRUE(wait_for([&] { return first->out().find("closing\n") != std::string::npos; }));
    const auto answer = instance::ask_to_present(h.folder);
    EXPECT_EQ(answer.kind, instance::PresentAnswer::Kind::Closing);
    EXPECT_EQ(answer.waiting_on, c.waiting_on);
    auto later = h.later();
    EXPECT_EQ(later->code(), 1);
    EXPECT_EQ(later->err(), velmora::closing_line(h.folder, c.waiting_on) + "\n");
    EXPECT_FALSE(later->holds());
    EXPECT_FALSE(first->ended());
  }
  EXPECT_EQ(velmora::closing_line("/home/u/.config/velmora", {"/mnt/share/brennick"}),
            "Velmora is closing for /home/u/.config/velmora and ends once /mnt/share/brennick answers again");
  EXPECT_EQ(velmora::closing_line("/h/velmora", {"/a", "/b"}),
            "Velmora is closing for /h/velmora and ends once /a and /b answer again");

  // Its saves are done while the later start asks again: the later start runs.
  Home h;
  auto first = h.holder();
  const std::string closing = "closing /mnt/share\n";
  ASSERT_EQ(::write(h.hold.write, closing.data(), closing.size()), static_cast<ssize_t>(closing.size()));
  ASSERT_TRUE(wait_for([&] { return first->out().find("closing\n") != std::string::npos; }));
  auto later = h.start();
  // A moment for the later start to find it closing (a slower one finds it gone: the same end).
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(later->ended()) << later->err();
  // The holder ends (its standard input closed, as every start's is).
  h.hold.close_write();
  EXPECT_TRUE(wait_for([&] { return first->ended(); }));
  EXPECT_TRUE(wait_for([&] { return later->ended(); }));
  EXPECT_TRUE(later->holds()) << later->err();
  EXPECT_EQ(later->code(), 0) << later->err();
}

// A holder still starting (its window not up): a later start asks again for a while and then
// says what is so: the window came, the holder ended and this start runs, or it is still
// starting. Never that a window is there when none is.
TEST(FolderClaim, ALaterStartWhileTheHolderIsStartingIsToldWhatBecameOfIt) {
  enum class Then { WindowUp, Ends, StaysStarting };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {
      {"its window comes", Then::WindowUp},
      {"it ends", Then::Ends},
      {"it stays starting", Then::StaysStarting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    auto first = h.start(-1, std::nullopt, {"VELMORA_CLAIM_HELPER_STARTING=1"});
    ASSERT_TRUE(wait_for([&] { return first->holds() || first->ended(); }));
    ASSERT_TRUE(first->holds()) << first->err();
    EXPECT_EQ(instance::ask_to_present(h.folder).kind, instance::PresentAnswer::Kind::Starting);
    auto later = h.start();
    // A moment for the later start to find it starting (a slower one finds it as it is then:
    // the same end).
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(later->ended()) << later->err();
    if (c.then == Then::WindowUp) {
      ASSERT_EQ(::write(h.hold.write, "up\n", 3), 3);
    }
    if (c.then == Then::Ends) {
      h.hold.close_write();
      EXPECT_TRUE(wait_for([&] { return first->ended(); }));
      EXPECT_TRUE(wait_for([&] { return later->holds() || later->ended(); }));
      EXPECT_TRUE(later->holds()) << later->err();
      EXPECT_TRUE(wait_for([&] { return later->ended(); }));
      EXPECT_EQ(later->code(), 0) << later->err();
      EXPECT_EQ(later->err(), "");
      continue;
    }
    EXPECT_TRUE(wait_for([&] { return later->ended(); }));
    EXPECT_FALSE(later->holds());
    EXPECT_FALSE(first->ended());
    if (c.then == Then::WindowUp) {
      EXPECT_EQ(later->code(), 0);
      EXPECT_EQ(later->err(), h.busy_line());
    } else {
      instance::Holder holder;
      holder.pid = first->pid();
      holder.uid = ::geteuid();
      EXPECT_EQ(later->code(), 1);
      EXPECT_EQ(later->err(), velmora::still_starting_line(h.folder, holder) + "\n");
      EXPECT_EQ(later->err(), "Velmora is still starting for " + h.folder.string() + " (pid " +
                                  std::to_string(first->pid()) + ", user " + user_name(::geteuid()) +
                                  ") and has not opened its window yet; start it again in a moment, or end that "
                                  "process if no window comes\n");
    }
  }
}

// ~/.config on a share whose server stopped answering: a later start that comes while the
// first is still inside its claim is not told that Velmora runs; once the first gives up, it
// finds the folder not answering itself.
TEST(FolderClaim, ALaterStartWhileTheFirstsFolderHangsIsNotToldThatItRuns) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Home h;
  const std::string line = velmora::folder_hangs_line(h.folder) + "\n";
  {
    velmora_test::HungShare hung(h.home / ".config");
    ASSERT_TRUE(hung.mounted()) << hung.why();
    auto first = h.start();
    ASSERT_TRUE(wait_for([&] {
      return first->ended() || instance::ask_to_present(h.folder).kind == instance::PresentAnswer::Kind::Starting;
    }));
    ASSERT_FALSE(first->ended()) << first->err();
    auto later = h.start();
    EXPECT_TRUE(wait_for([&] { return first->ended(); }));
    EXPECT_EQ(first->code(), 1);
    EXPECT_EQ(first->err(), line);
    EXPECT_TRUE(wait_for([&] { return later->ended(); }));
    EXPECT_EQ(later->code(), 1);
    EXPECT_EQ(later->err(), line);
    EXPECT_FALSE(later->holds());
    hung.release();
  }
  auto after = h.holder();
  EXPECT_FALSE(after->ended());
}

TEST(FolderWatching, AFolderWhosePathHangsIsSaidOnceWhileTheLoopRunsOn) {
  if (const auto why = velmora_test::HungShare::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempFolder temp;
  const auto share = temp.path() / "share";
  const auto folder = temp.path() / "velmora";
  fs::create_directories(share / "velmora");
  fs::create_directory_symlink(share / "velmora", folder);
  instance::FolderLock lock;
  ASSERT_EQ(instance::FolderLock::acquire(folder, lock).value_or(instance::FolderLock::Outcome::Busy),
            instance::FolderLock::Outcome::Held);
  velmora_test::LogCapture log;
  velmora::components::FolderNote note;
  int turns = 0;
  const guint counter = g_timeout_add(
      10, [](gpointer n) -> gboolean { return ++*static_cast<int*>(n), G_SOURCE_CONTINUE; }, &turns);
  {
    velmora::FolderWatch watch(lock, note, 1);
    velmora_test::HungShare hung(share);
    ASSERT_TRUE(hung.mounted()) << hung.why();
    const std::string said = velmora::folder_unreachable_note(folder);
    EXPECT_TRUE(velmora::ui::run_until([&] { return note.unreachable.get().has_value(); }, 60s));
    EXPECT_EQ(note.unreachable.get().value_or(""), said);
    // The loop goes on turning, and the watch's later ticks say nothing more.
    const int before = turns;
    EXPECT_TRUE(velmora::ui::run_until([&] { return turns >= before + 250; }, 60s)) << "the main loop stopped";
    EXPECT_EQ(log.messages("WARN velmora: ").size(), 1u) << log.text();
    EXPECT_FALSE(note.replaced.get().has_value());
    // The share answers again (its connection gone): the note goes.
    hung.release();
    EXPECT_TRUE(velmora::ui::run_until([&] { return !note.unreachable.get().has_value(); }, 60s));
    EXPECT_TRUE(log.contains("INFO velmora: " + folder.string() + " answers again")) << log.text();
    EXPECT_FALSE(note.replaced.get().has_value());
  }
  g_source_remove(counter);
}

}  // namespace
