// The claim of the configuration folder with real processes and real folders: many starts
// at one instant on an older edition's folder, a folder replaced under a running start, a
// folder that cannot be locked, the name taken by another user, and the leftovers of saves
// through links. Each start is the test helper, which claims the folder as the application
// does and then holds it.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/instance.hpp"
#include "support/name_squatter.hpp"
#include "support/temp_folder.hpp"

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

// One start: the helper with HOME set, its standard input the `hold` pipe (it holds the
// folder until that ends), descriptor 3 the `go` pipe when given, and its output in files.
// As `user` when given (the test runs as root).
class Start {
 public:
  Start(const fs::path& home, const fs::path& logs, int index, int hold, int go = -1,
        std::optional<uid_t> user = std::nullopt)
      : out_(logs / ("start-" + std::to_string(index) + ".out")),
        err_(logs / ("start-" + std::to_string(index) + ".err")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("VELMORA_LOG=") && !v.starts_with("NO_COLOR="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("VELMORA_LOG=info");
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = VELMORA_CLAIM_HELPER;
    char* argv[] = {exe.data(), nullptr};
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      if (::dup2(hold, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
      if (go >= 0 && ::dup2(go, 3) < 0) ::_exit(121);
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

// Until `done` or a minute has gone by (a cap for a stalled machine, no measure of speed).
template <typename F>
bool wait_for(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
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
  std::unique_ptr<Start> start(int go = -1, std::optional<uid_t> user = std::nullopt) {
    return std::make_unique<Start>(home, logs, next++, hold.read, go, user);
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
  [[nodiscard]] std::string busy_line() const { return "Velmora is already running for " + folder.string() + "\n"; }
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

}  // namespace
