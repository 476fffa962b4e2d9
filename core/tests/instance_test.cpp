// One running instance per configuration folder: the lock held by another process, dropped
// with it however it ends (a kill -9 too, and with a child process of its own still
// running), the leftovers of interrupted saves, and the socket through which a later start
// reaches the holder.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace {

namespace instance = velmora_core::instance;
using namespace std::chrono_literals;
using LockOutcome = instance::FolderLock::Outcome;
using velmora_test::TempFolder;

// A process that takes the folder's lock, optionally starts `sleep` as a child of its own
// (as the app starts WebKit's processes), says "1" on a pipe and waits to be killed.
struct LockHolder {
  pid_t pid = -1;
  pid_t child = -1;  // the holder's own child, when it started one

  static LockHolder start(const std::filesystem::path& folder, bool with_child) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    LockHolder h;
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(pipe_fds[0]);
      instance::FolderLock lock;
      auto taken = instance::FolderLock::acquire(folder, lock);
      if (!taken || *taken != LockOutcome::Held) ::_exit(2);
      pid_t child = 0;
      if (with_child) {
        char sleep_cmd[] = "sleep";
        char forever[] = "600";
        char* argv[] = {sleep_cmd, forever, nullptr};
        if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(3);
      }
      ::write(pipe_fds[1], &child, sizeof child);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60'000) == 1) {
      pid_t child = 0;
      if (::read(pipe_fds[0], &child, sizeof child) == sizeof child) h.child = child > 0 ? child : -1;
      else h.pid = -1;
    }
    ::close(pipe_fds[0]);
    return h;
  }

  void kill_hard() const {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void end_child() const {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

TEST(InstanceLock, ASecondProcessFindsTheFolderBusyUntilTheFirstIsKilled) {
  for (const bool with_child : {false, true}) {
    SCOPED_TRACE(with_child ? "the holder has a child process of its own" : "a lone holder");
    TempFolder temp;
    const auto folder = temp.path() / "config" / "velmora";
    LockHolder first = LockHolder::start(folder, with_child);
    ASSERT_GT(first.pid, 0);
    if (with_child) {
      ASSERT_GT(first.child, 0);
    }

    instance::FolderLock second;
    auto taken = instance::FolderLock::acquire(folder, second);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, LockOutcome::Busy);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(instance::held_elsewhere(folder));

    // A kill leaves nothing behind that blocks the next start: the kernel drops the lock,
    // and the holder's child never had the folder's descriptor (close-on-exec).
    first.kill_hard();
    auto after = instance::FolderLock::acquire(folder, second);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(*after, LockOutcome::Held);
    EXPECT_TRUE(second.held());
    first.end_child();
  }
}

TEST(InstanceLock, ReleasedWithItsHolderAndMadeFolderWhenMissing) {
  TempFolder temp;
  const auto folder = temp.path() / "a" / "b";
  {
    instance::FolderLock lock;
    auto taken = instance::FolderLock::acquire(folder, lock);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, LockOutcome::Held);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Another descriptor of this very process is another start as far as the lock goes.
    EXPECT_TRUE(instance::held_elsewhere(folder));
  }
  EXPECT_FALSE(instance::held_elsewhere(folder));
  // A file where the folder should be cannot be locked: an error, not "busy".
  velmora_test::write_text(temp.path() / "file", "x");
  instance::FolderLock lock;
  EXPECT_FALSE(instance::FolderLock::acquire(temp.path() / "file", lock).has_value());
}

TEST(InstanceLock, LeftoversOfInterruptedSavesAreRemovedAndNothingElse) {
  TempFolder temp;
  const auto& folder = temp.path();
  const std::set<std::string> leftovers = {
      ".watchlist.json.abcdefghij12.tmp", ".watchlist.json.bad.0123456789ab.tmp",
      ".mexc_listing_dates.json.zzzzzzzzzzzz.tmp", ".daily.json.q1w2e3r4t5y6.tmp"};
  const std::set<std::string> kept = {
      "watchlist.json",                    // the user's file
      "watchlist.json.bad",                // the kept copy of an invalid one
      ".watchlist.json.ABCDEFGHIJKL.tmp",  // not a name our saves make
      ".watchlist.json.abc.tmp",
      ".daily.json.q1w2e3r4t5y6.tmp.x",
      ".trade.toml.abcdefghij12.tmp",      // the app never writes trade.toml
      ".notes.txt.abcdefghij12.tmp",       // someone else's
  };
  for (const auto& name : leftovers) velmora_test::write_text(folder / name, "{");
  for (const auto& name : kept) velmora_test::write_text(folder / name, "[]");
  // A link of that form is not followed, and a folder is not removed.
  const auto outside = temp.path() / ".." / (temp.path().filename().string() + "-outside");
  velmora_test::write_text(outside, "keep");
  std::filesystem::create_symlink(outside, folder / ".daily.json.linklinklink.tmp");
  std::filesystem::create_directory(folder / ".watchlist.json.folderfolder.tmp");

  auto removed = instance::remove_leftover_temp_files(folder);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), leftovers);
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(folder / ".daily.json.linklinklink.tmp"));
  EXPECT_EQ(velmora_test::read_text(outside), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".watchlist.json.folderfolder.tmp"));
  std::filesystem::remove(outside);
}

TEST(InstanceLock, TheTemporaryNamesOfARealSaveAreRecognised) {
  // A save whose rename fails leaves no file; one cut short between its write and its rename
  // leaves the temporary file that start-up removes. Its name is taken from a save that
  // cannot complete (the target is a folder that is not empty).
  TempFolder temp;
  const auto target = temp.path() / "daily.json";
  std::filesystem::create_directories(target / "x");
  EXPECT_FALSE(velmora_core::files::write_file_atomic(target, "{}").has_value());
  EXPECT_TRUE(velmora_core::files::is_save_temp_name(".daily.json.a1b2c3d4e5f6.tmp", "daily.json"));
  EXPECT_FALSE(velmora_core::files::is_save_temp_name(".daily.json.a1b2c3d4e5f6.tmp", "watchlist.json"));
  EXPECT_FALSE(velmora_core::files::is_save_temp_name(".daily.json.a1b2c3d4e5f.tmp", "daily.json"));
  EXPECT_FALSE(velmora_core::files::is_save_temp_name("daily.json.a1b2c3d4e5f6.tmp", "daily.json"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the failed save left its temporary file";
}

TEST(InstancePresent, ALaterStartReachesTheHolderOfItsFolderOnly) {
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const auto other = temp.path() / "other";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(other);
  EXPECT_NE(instance::present_socket_name(folder), instance::present_socket_name(other));
  // The same folder by another spelling is the same holder.
  EXPECT_EQ(instance::present_socket_name(folder), instance::present_socket_name(temp.path() / "." / "velmora"));

  EXPECT_FALSE(instance::ask_to_present(folder)) << "nobody listens yet";
  auto listener = instance::PresentListener::open(folder);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // The name is the holder's alone.
  EXPECT_FALSE(instance::PresentListener::open(folder).has_value());

  // The later start is another process, as in the application.
  const pid_t asker = ::fork();
  if (asker == 0) ::_exit(instance::ask_to_present(folder) ? 0 : 1);
  pollfd p{listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  EXPECT_TRUE(listener->accept_request());
  int status = 0;
  ::waitpid(asker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the asker got no answer";

  // Another folder's start does not reach this one; nothing is waiting afterwards.
  EXPECT_FALSE(instance::ask_to_present(other));
  EXPECT_FALSE(listener->accept_request());
}

TEST(InstancePresent, AConnectionThatSaysNothingIsNotARequest) {
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const pid_t quiet = ::fork();
  if (quiet == 0) {
    // Connects and hangs up without a word.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = instance::present_socket_name(temp.path());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(quiet, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pollfd p{listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  EXPECT_FALSE(listener->accept_request());
}

}  // namespace
