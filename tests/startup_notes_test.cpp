// The words for a configuration folder that cannot be locked, on a real folder of mode
// 0300 whose path has a space and a quote: what failed, and a command that, pasted into a
// shell by the folder's owner, mends it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/instance.hpp"
#include "startup.hpp"
#include "support/temp_folder.hpp"

namespace startup_notes {

namespace fs = std::filesystem;
namespace instance = velmora_core::instance;

constexpr uid_t kNobody = 65534;

// Runs `command` with /bin/sh as the user "nobody" when the test runs as root (as itself
// otherwise); its exit status, -1 when it could not run.
int run_in_shell(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderNotes, AFolderThatCannotBeLockedSaysWhatToRunAndTheCommandMendsIt) {
  velmora_test::TempFolder temp;
  const fs::path parent = temp.path() / "trading desk's $HOME `x`";
  const fs::path folder = parent / "velmora";
  fs::create_directories(folder);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(parent.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(folder, fs::perms(0300));

  // The lock, as the folder's owner takes it at start.
  std::string why;
  ASSERT_TRUE(velmora_test::as_unprivileged([&] {
    instance::FolderLock lock;
    auto taken = instance::FolderLock::acquire(folder, lock);
    ASSERT_FALSE(taken);
    why = fmt::format("{:#}", taken.error());
  }));
  EXPECT_EQ(why, "Permission denied");

  const std::string note = velmora::folder_unlocked_note(folder, why);
  const std::string path = folder.string();
  EXPECT_EQ(note, "Velmora could not lock its folder " + path +
                      ": Permission denied. A second Velmora started through this path is still kept out, but one "
                      "that reaches the folder by another path (a link or another mount) would run beside this one on "
                      "the same files. Make the folder readable by you or, if it lives on a network share, mount that "
                      "share (with file locking), then restart Velmora; to make it readable, run: chmod u+rwx '" +
                      temp.path().string() + "/trading desk'\\''s $HOME `x`/velmora'");

  // The command is the note's end, pasted as it is.
  const std::string marker = "run: ";
  const auto at = note.rfind(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string command = note.substr(at + marker.size());
  ASSERT_EQ(run_in_shell(command), 0) << command;
  EXPECT_EQ(velmora_test::mode_of(folder) & 0700, 0700u);
  ASSERT_TRUE(velmora_test::as_unprivileged([&] {
    instance::FolderLock lock;
    auto taken = instance::FolderLock::acquire(folder, lock);
    ASSERT_TRUE(taken) << taken.error().full();
    EXPECT_EQ(*taken, instance::FolderLock::Outcome::Held);
  }));
  // Nothing else was touched: the folder's mode otherwise as it was.
  EXPECT_EQ(velmora_test::mode_of(folder), 0700u);
}

}  // namespace startup_notes
