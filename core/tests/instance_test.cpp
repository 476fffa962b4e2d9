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

#include <sys/file.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace {

namespace instance = velmora_core::instance;
using namespace std::chrono_literals;
using LockOutcome = instance::FolderLock::Outcome;
using PresentKind = instance::PresentAnswer::Kind;
using velmora_test::TempFolder;

using velmora_test::wait_for;

// A client of the folder's name from this process: a connected socket, or -1.
int connect_client(const std::filesystem::path& folder, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = instance::present_socket_name(folder);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a client reads until the server hangs up (bounded).
std::string read_to_end(int fd) {
  std::string got;
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return got + "<no end>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A process that takes the folder's lock, optionally starts `sleep` as a child of its own
// (as the app starts WebKit's processes), says "1" on a pipe and waits to be killed.
struct LockHolder {
  pid_t pid = -1;
  pid_t child = -1;  // the holder's own child, when it started one

  static LockHolder start(const std::filesystem::path& folder, bool with_child,
                          std::optional<uid_t> user = std::nullopt) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    LockHolder h;
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(pipe_fds[0]);
      if (user && (::setresgid(*user, *user, *user) != 0 || ::setresuid(*user, *user, *user) != 0)) ::_exit(4);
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
    // It holds the wallet, and others could take its lock if they could open it.
    EXPECT_EQ(velmora_test::mode_of(folder), 0700u);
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

  EXPECT_EQ(instance::ask_to_present(folder).kind, PresentKind::Free) << "nobody listens yet";
  auto listener = instance::PresentListener::open(folder);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // The name is the holder's alone.
  EXPECT_FALSE(instance::PresentListener::open(folder).has_value());

  std::atomic<int> presented{0};
  instance::PresentServer server(std::move(*listener), [&] { ++presented; });
  // Before the window is up: a start of ours, nothing to bring to the front.
  const auto early = instance::ask_to_present(folder);
  EXPECT_EQ(early.kind, PresentKind::Starting);
  EXPECT_EQ(early.holder.pid, ::getpid());
  EXPECT_TRUE(early.holder.ours);
  EXPECT_EQ(presented.load(), 0);
  server.window_up();
  EXPECT_EQ(instance::ask_to_present(folder).kind, PresentKind::Presented);
  EXPECT_EQ(presented.load(), 1);

  // Another folder's start does not reach this one.
  EXPECT_EQ(instance::ask_to_present(other).kind, PresentKind::Free);
  EXPECT_EQ(presented.load(), 1);
  EXPECT_EQ(server.answered(), 2u);
}

TEST(InstancePresent, AConnectionThatSaysNothingOrSomethingElseIsNotARequest) {
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::atomic<int> presented{0};
  instance::PresentServer server(std::move(*listener), [&] { ++presented; });
  server.window_up();
  // Connects and hangs up without a word; says another word; says too much.
  for (const std::string said : {"", "prevent\n", "present\npresent\n"}) {
    SCOPED_TRACE(said);
    const int fd = connect_client(temp.path());
    ASSERT_GE(fd, 0);
    if (!said.empty()) {
      ASSERT_EQ(::send(fd, said.data(), said.size(), MSG_NOSIGNAL), static_cast<ssize_t>(said.size()));
    }
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(presented.load(), 0);
  EXPECT_EQ(instance::ask_to_present(temp.path()).kind, PresentKind::Presented);
  EXPECT_EQ(presented.load(), 1);
}

TEST(InstancePresent, AClientThatDribblesItsRequestDelaysNoOtherStart) {
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  instance::PresentServer server(std::move(*listener), [] {});
  // A byte every 0.45 s, as a client that holds the server would send it.
  const int slow = connect_client(temp.path());
  ASSERT_GE(slow, 0);
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    const std::string request = "present\n";
    for (char c : request) {
      if (done.load()) break;
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 45 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  // Later starts meanwhile, each waiting at most its second for the answer.
  for (int start = 0; start < 3; ++start) EXPECT_EQ(instance::ask_to_present(temp.path()).kind, PresentKind::Starting) << start;
  // The dribbler had one deadline for its whole request: it is hung up on, unanswered.
  EXPECT_EQ(read_to_end(slow), "");
  done.store(true);
  dribbler.join();
  ::close(slow);
  EXPECT_EQ(server.answered(), 3u);
}

// Every descriptor the process may open is taken (copies of `fd`), under a limit lowered to at
// most 512; given back, with the limit, when it goes.
class UsedUpDescriptors {
 public:
  explicit UsedUpDescriptors(int fd) {
    ::getrlimit(RLIMIT_NOFILE, &limit_);
    rlimit low = limit_;
    low.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int copy; (copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;) copies_.push_back(copy);
  }
  ~UsedUpDescriptors() {
    for (int copy : copies_) ::close(copy);
    ::setrlimit(RLIMIT_NOFILE, &limit_);
  }
  UsedUpDescriptors(const UsedUpDescriptors&) = delete;
  UsedUpDescriptors& operator=(const UsedUpDescriptors&) = delete;

 private:
  rlimit limit_{};
  std::vector<int> copies_;
};

// With the descriptors used up the server cannot make its wake-up: it does not start,
// rather than start one that its end would leave waiting for a client.
TEST(InstancePresent, AServerWithoutItsWakeUpFailsToStartAndLetsTheNameGo) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe of their own, which used-up descriptors deny.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto used_up = std::make_unique<UsedUpDescriptors>(listener->fd());
  std::string why;
  try {
    instance::PresentServer server(std::move(*listener), [] {});
  } catch (const std::system_error& e) {
    why = e.what();
  }
  used_up.reset();
  EXPECT_EQ(why, "cannot make the server's wake-up: Too many open files");
  // The name went with the listener: a start can take it.
  auto again = instance::PresentListener::open(temp.path());
  EXPECT_TRUE(again.has_value());
}

TEST(InstancePresent, AFailingAcceptBacksOffAndTheWaitingStartIsAnsweredOnceItCan) {
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  instance::PresentServer server(std::move(*listener), [] {});
  // The client's socket is made first: with the descriptors used up, only the server's
  // accept lacks one.
  const int client_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client_fd, 0);
  auto used_up = std::make_unique<UsedUpDescriptors>(client_fd);
  const int client = connect_client(temp.path(), client_fd);
  const char request[] = "present\n";
  const bool sent = client >= 0 && ::send(client, request, 8, MSG_NOSIGNAL) == 8;
  const bool failed = wait_for([&] { return server.accept_failures() >= 3; });
  const auto turns = server.turns();
  std::this_thread::sleep_for(300ms);
  const auto turns_later = server.turns();
  used_up.reset();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(failed) << "the accept never failed";
  // A spinning loop turns hundreds of thousands of times meanwhile.
  EXPECT_LT(turns_later - turns, 20u) << "the loop spins on a listener it cannot accept from";
  EXPECT_EQ(read_to_end(client), "starting\n");
  ::close(client);
}

}  // namespace

namespace {

// A process that claims the folder's name (and, with `lock`, the folder's lock), says so on
// a pipe and waits to be killed.
pid_t start_name_holder(const std::filesystem::path& folder, bool lock) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    instance::PresentListener name;
    auto named = instance::PresentListener::claim(folder, name);
    if (!named || *named != instance::PresentListener::Outcome::Held) ::_exit(2);
    instance::FolderLock folder_lock;
    if (lock) {
      auto taken = instance::FolderLock::acquire(folder, folder_lock);
      if (!taken || *taken != LockOutcome::Held) ::_exit(3);
    }
    char one = '1';
    (void)::write(pipe_fds[1], &one, 1);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  pollfd p{pipe_fds[0], POLLIN, 0};
  char got = 0;
  const bool ready = ::poll(&p, 1, 60'000) == 1 && ::read(pipe_fds[0], &got, 1) == 1;
  ::close(pipe_fds[0]);
  if (!ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(InstanceGuard, TheNameIsThePathAsConfiguredSoALinkedFolderKeepsItWhenItsShareAppears) {
  TempFolder temp;
  const auto link = temp.path() / "velmora";
  const auto share = temp.path() / "share";
  std::filesystem::create_directory_symlink(share / "velmora", link);
  const std::string before = instance::present_socket_name(link);
  // Mounted later: the link now leads to a folder; the name is the one taken at start.
  std::filesystem::create_directories(share / "velmora");
  EXPECT_EQ(instance::present_socket_name(link), before);
  // Spellings of one path are one name; a relative one is taken from the working folder.
  EXPECT_EQ(instance::present_socket_name(temp.path() / "x" / ".." / "velmora"), before);
  EXPECT_EQ(instance::present_socket_name(temp.path() / "velmora" / ""), before);
  EXPECT_EQ(instance::present_socket_name(temp.path() / "velmora"), before);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  EXPECT_EQ(instance::present_socket_name("velmora"), before);
  std::filesystem::current_path(cwd);
}

TEST(InstanceGuard, TheNameHoldsAFolderReplacedUnderItsHolderAndIsFreeWithTheHolderGone) {
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const pid_t holder = start_name_holder(folder, true);
  ASSERT_GT(holder, 0);

  // Restored from a backup: a new folder at the path, its inode free.
  std::filesystem::rename(folder, temp.path() / "velmora.old");
  std::filesystem::create_directories(folder);
  {
    instance::FolderLock lock;
    auto taken = instance::FolderLock::acquire(folder, lock);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, LockOutcome::Held) << "the lock alone lets the second start run";
  }
  instance::PresentListener name;
  auto named = instance::PresentListener::claim(folder, name);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(*named, instance::PresentListener::Outcome::Busy);
  EXPECT_LT(name.fd(), 0);

  // A kill frees the name at once.
  end_process(holder);
  named = instance::PresentListener::claim(folder, name);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(*named, instance::PresentListener::Outcome::Held);
  EXPECT_GE(name.fd(), 0);
  // Held by this process now: another claim of it finds it taken.
  instance::PresentListener again;
  EXPECT_EQ(instance::PresentListener::claim(folder, again).value_or(instance::PresentListener::Outcome::Held),
            instance::PresentListener::Outcome::Busy);
}

// The inode of the one socket a process holds, from its descriptors; 0 when none.
static unsigned long socket_inode_of(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char buf[64];
    const ssize_t n = ::readlink(e.path().c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string link(buf, static_cast<std::size_t>(n));
    if (link.starts_with("socket:[")) return std::stoul(link.substr(8));
  }
  return 0;
}

// /proc/net/unix prints abstract names raw: a second name carrying a line break and a forged
// line lists an innocent process's socket as the listening holder of ours. The holder is
// named only as the kernel's socket diagnostics tell it, never from such a line.
TEST(InstanceGuard, AForgedLineInAnotherNameNeverNamesAnInnocentProcess) {
  TempFolder temp;
  const std::string name = instance::present_socket_name(temp.path());
  const pid_t innocent = velmora_test::hold_name_as(::geteuid(), "velmora-innocent-" + std::to_string(::getpid()));
  ASSERT_GT(innocent, 0);
  const unsigned long inode = socket_inode_of(innocent);
  ASSERT_NE(inode, 0u);
  const std::string forged =
      "x\n0000000000000000: 00000002 00000000 00010000 0001 01 " + std::to_string(inode) + " @" + name;
  const pid_t forger = velmora_test::hold_name_as(::geteuid(), forged);
  ASSERT_GT(forger, 0);
  const pid_t holder = velmora_test::hold_name_as(::geteuid(), name, false);
  ASSERT_GT(holder, 0);
  EXPECT_NE(velmora_test::read_text("/proc/net/unix").find("\n0000000000000000: 00000002 00000000 00010000 0001 01 " +
                                                          std::to_string(inode) + " @" + name),
            std::string::npos)
      << "the forged line is not there: the test shows nothing";

  const auto found = instance::name_holder(temp.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid.value_or(-1), holder);
  const auto answer = instance::ask_to_present(temp.path(), 200ms);
  EXPECT_EQ(answer.kind, instance::PresentAnswer::Kind::NoAnswer);
  EXPECT_EQ(answer.holder.pid.value_or(-1), holder);
  EXPECT_EQ(answer.holder.described().find("pid " + std::to_string(innocent)), std::string::npos);

  // The holder gone, only the forged line names the folder: nobody is named, and the name
  // is free.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(instance::name_holder(temp.path()).has_value());
  for (pid_t p : {forger, innocent}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(InstanceGuard, ANameHeldByAnotherUsersProcessIsTheirsNotFreeNorOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the name as another user";
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const std::string name = instance::present_socket_name(folder);
  const pid_t squatter = velmora_test::hold_name_as(65534, name);
  ASSERT_GT(squatter, 0);

  instance::PresentListener listener;
  uid_t holder = 0;
  auto named = instance::PresentListener::claim(folder, listener, &holder);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(*named, instance::PresentListener::Outcome::OtherUser);
  EXPECT_EQ(holder, 65534u);
  // Nor does a request to present reach it.
  const auto answer = instance::ask_to_present(folder);
  EXPECT_EQ(answer.kind, PresentKind::OtherUser);
  EXPECT_EQ(answer.holder.uid, 65534u);
  EXPECT_EQ(answer.holder.pid, squatter);
  end_process(squatter);
}

TEST(InstanceLock, ReplacedTellsAFolderSwappedOrMovedAwayFromItsPath) {
  TempFolder temp;
  const auto share = temp.path() / "share";
  const auto other = temp.path() / "other";
  std::filesystem::create_directories(share);
  std::filesystem::create_directories(other);
  struct Case {
    const char* what;
    std::filesystem::path folder;  // as configured
  };
  const Case cases[] = {{"a folder", temp.path() / "velmora"}, {"a link to a folder", temp.path() / "linked"}};
  std::filesystem::create_directory_symlink(share, temp.path() / "linked");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    instance::FolderLock lock;
    ASSERT_EQ(instance::FolderLock::acquire(c.folder, lock).value_or(LockOutcome::Busy), LockOutcome::Held);
    EXPECT_FALSE(lock.replaced());
    const auto aside = temp.path() / "aside";
    std::filesystem::rename(c.folder, aside);
    EXPECT_TRUE(lock.replaced()) << "moved away";
    if (std::filesystem::is_symlink(aside)) {
      // The link made again, to another folder.
      std::filesystem::create_directory_symlink(other, c.folder);
    } else {
      std::filesystem::create_directories(c.folder);
    }
    EXPECT_TRUE(lock.replaced()) << "another folder at the path";
    std::filesystem::remove(c.folder);
    std::filesystem::rename(aside, c.folder);
    EXPECT_FALSE(lock.replaced()) << "back again";
  }
  instance::FolderLock none;
  EXPECT_FALSE(none.replaced());
}

TEST(InstanceLock, LeftoversBesideTheTargetsOfLinkedFilesAreRemovedAndNothingElse) {
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const auto share = temp.path() / "share";
  const auto deeper = share / "deeper";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(deeper);
  velmora_test::write_text(share / "list.json", "[]");
  velmora_test::write_text(share / "dates.json", "{}");
  // watchlist.json and its kept copy lead to one file; daily.json through a relative chain
  // of two links to a file not made yet; mexc_listing_dates.json is a plain file.
  std::filesystem::create_symlink(share / "list.json", folder / "watchlist.json");
  std::filesystem::create_symlink(share / "list.json", folder / "watchlist.json.bad");
  std::filesystem::create_symlink("../share/hop", folder / "daily.json");
  std::filesystem::create_symlink("deeper/count.json", share / "hop");
  velmora_test::write_text(folder / "mexc_listing_dates.json", "{}");

  const std::set<std::filesystem::path> leftovers = {share / ".list.json.abcdefghij12.tmp",
                                                     share / ".list.json.0123456789ab.tmp",
                                                     deeper / ".count.json.zzzzzzzzzzzz.tmp"};
  const std::set<std::filesystem::path> kept = {
      share / "list.json",
      share / ".watchlist.json.abcdefghij12.tmp",  // the link's name, not the target's
      share / ".list.json.ABCDEFGHIJKL.tmp",       // not a name our saves make
      share / ".dates.json.abcdefghij12.tmp",      // no file of ours leads there
      share / ".count.json.abcdefghij12.tmp",      // beside the middle link, not the target
  };
  for (const auto& p : leftovers) velmora_test::write_text(p, "[");
  for (const auto& p : kept) velmora_test::write_text(p, "[]");
  // A link and a folder of the right form stay, and what the link leads to.
  velmora_test::write_text(temp.path() / "outside", "keep");
  std::filesystem::create_symlink(temp.path() / "outside", share / ".list.json.linklinklink.tmp");
  std::filesystem::create_directory(share / ".list.json.folderfolder.tmp");

  // Paths as the links give them ("velmora/../share/..."), one spelling for the comparison.
  std::set<std::filesystem::path> removed;
  for (const auto& p : instance::remove_leftover_temp_files_of_links(folder))
    removed.insert(std::filesystem::canonical(p.parent_path()) / p.filename());
  std::set<std::filesystem::path> expected;
  for (const auto& p : leftovers) expected.insert(std::filesystem::canonical(p.parent_path()) / p.filename());
  EXPECT_EQ(removed, expected);
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_symlink(share / ".list.json.linklinklink.tmp"));
  EXPECT_EQ(velmora_test::read_text(temp.path() / "outside"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(share / ".list.json.folderfolder.tmp"));
  // The folder's own leftovers are the other function's.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "watchlist.json"));
}

TEST(InstanceGuard, AHolderThatAcceptsNothingYetLeavesLaterStartsBusyNeverWaiting) {
  // The holder's window is not up: nobody takes the connections waiting in its backlog.
  TempFolder temp;
  auto listener = instance::PresentListener::open(temp.path());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  for (int start = 0; start < 100; ++start) {
    instance::PresentListener name;
    auto named = instance::PresentListener::claim(temp.path(), name);
    ASSERT_TRUE(named.has_value()) << named.error().message();
    EXPECT_EQ(*named, instance::PresentListener::Outcome::Busy) << start;
  }
  // The backlog is full by now: a request finds no room, tries again for a moment and says
  // who holds the name.
  const auto answer = instance::ask_to_present(temp.path());
  EXPECT_EQ(answer.kind, PresentKind::NoAnswer);
  EXPECT_EQ(answer.holder.pid, ::getpid());
  EXPECT_EQ(answer.holder.uid, ::geteuid());
}

TEST(InstanceGuard, ANameBoundWithoutListeningIsNeitherFreeNorAStartOfOurs) {
  TempFolder temp;
  const std::string name = instance::present_socket_name(temp.path());
  const pid_t squatter = velmora_test::hold_name_as(::geteuid(), name, false);
  ASSERT_GT(squatter, 0);

  instance::PresentListener listener;
  auto named = instance::PresentListener::claim(temp.path(), listener);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(*named, instance::PresentListener::Outcome::Busy);
  const auto answer = instance::ask_to_present(temp.path());
  EXPECT_EQ(answer.kind, PresentKind::NoAnswer);
  EXPECT_EQ(answer.holder.pid, squatter);
  EXPECT_TRUE(answer.holder.described().starts_with(" (pid " + std::to_string(squatter) + ", user "))
      << answer.holder.described();
  end_process(squatter);
  EXPECT_EQ(instance::ask_to_present(temp.path()).kind, PresentKind::Free);
}

TEST(InstanceLock, TheHolderOfALockIsToldWithItsUser) {
  struct Case {
    const char* what;
    std::optional<uid_t> user;
    bool ours;  // this program, this user
  };
  const Case cases[] = {{"this user, this program", std::nullopt, true}, {"another user", 65534, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user && ::geteuid() != 0) GTEST_SKIP() << "needs root to hold the lock as another user";
    TempFolder temp;
    const auto folder = temp.path() / "velmora";
    // Made by an older start, open to others.
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    EXPECT_FALSE(instance::lock_holder(folder).has_value()) << "nobody holds it yet";
    LockHolder h = LockHolder::start(folder, false, c.user);
    ASSERT_GT(h.pid, 0);
    const auto holder = instance::lock_holder(folder);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, h.pid);
    EXPECT_EQ(holder->uid, c.user.value_or(::geteuid()));
    EXPECT_EQ(holder->ours, c.ours);
    if (c.user) {
      EXPECT_EQ(holder->described(), " (pid " + std::to_string(h.pid) + ", user nobody)");
    }
    h.kill_hard();
  }
}

TEST(InstanceLock, AFolderThatCannotBeListedIsSaidAndNothingIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to list as another user";
  TempFolder temp;
  const auto folder = temp.path() / "velmora";
  const auto share = temp.path() / "share";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(share);
  velmora_test::write_text(folder / ".daily.json.abcdefghij12.tmp", "{");
  std::filesystem::create_symlink(share / "list.json", folder / "watchlist.json");
  velmora_test::write_text(share / "list.json", "[]");
  velmora_test::write_text(share / ".list.json.abcdefghij12.tmp", "[");
  // Passable, not listable, by the user that lists them.
  std::filesystem::permissions(folder, std::filesystem::perms(0711));
  std::filesystem::permissions(share, std::filesystem::perms(0711));
  velmora_test::LogCapture log;
  std::vector<std::string> removed;
  std::vector<std::filesystem::path> removed_beside;
  ASSERT_TRUE(velmora_test::as_unprivileged([&] {
    removed = instance::remove_leftover_temp_files(folder);
    removed_beside = instance::remove_leftover_temp_files_of_links(folder);
  }));
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(removed_beside.empty());
  const auto warned = log.messages("WARN velmora_core::instance: ");
  ASSERT_EQ(warned.size(), 2u) << log.text();
  EXPECT_EQ(warned[0], "could not list " + folder.string() +
                           ": Permission denied; temporary files that interrupted saves left there stay");
  EXPECT_EQ(warned[1], "could not list " + share.string() +
                           ": Permission denied; temporary files that interrupted saves left there stay");
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(share, std::filesystem::perms(0755));
  EXPECT_TRUE(std::filesystem::exists(folder / ".daily.json.abcdefghij12.tmp"));
}
