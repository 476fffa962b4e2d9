#pragma once
// One running instance per configuration folder, guarded twice over, both by names the
// kernel drops with the process (a crash or a kill never blocks the next start):
//  - by the folder's path: an abstract Unix socket named after the user and the path as
//    configured, bound before anything else at start. A folder replaced under a running
//    start (restored from a backup, re-created by a sync tool) or one that cannot be locked
//    (a link to a share not mounted yet) still has its path taken. Later starts find the
//    name taken and ask its holder, through it, to bring its window to the front;
//  - by the folder itself: an advisory lock on its descriptor (flock, close-on-exec so no
//    child process keeps it), so another spelling of the same folder (a linked home) is
//    also seen.
// The holder owns every file in the folder: it clears the temporary files that a save cut
// short left behind, here and beside the targets of the folder's linked files.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::instance {

class FolderLock {
 public:
  enum class Outcome { Held, Busy };

  // Creates the folder when missing (with its parents, 0777 less the umask) and takes its
  // lock without waiting. Busy: another process holds it. An error: the
  // folder cannot be made or opened, or the file system refuses locks.
  static Result<Outcome> acquire(const std::filesystem::path& folder, FolderLock& into);

  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Whether the folder's path now leads somewhere else than the locked folder: to another
  // folder (replaced) or to nothing (moved away). False when held() is not, or when the path
  // cannot be asked about (no permission): only a change seen for certain counts.
  [[nodiscard]] bool replaced() const;

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

// Whether some process holds the folder's lock (tests and diagnostics; takes and drops it
// at once when free).
bool held_elsewhere(const std::filesystem::path& folder);

// Removes the temporary files of the saves of the folder's own files (".watchlist.json.
// <12 letters>.tmp" and the like) that an interrupted save left behind; the names removed.
// Call only while holding the folder's lock: a running save's file has the same form.
std::vector<std::string> remove_leftover_temp_files(const std::filesystem::path& folder);

// The same beside the targets of the folder's saved files that are symbolic links (a save
// through a link puts its temporary file beside the file it replaces, under that file's
// name): the paths removed. Only regular files go, never a link nor what it leads to.
std::vector<std::filesystem::path> remove_leftover_temp_files_of_links(const std::filesystem::path& folder);

// The guard by path, and the socket through which later starts reach the holder: an
// abstract Unix socket (nothing on disk to go stale) named after the user and the folder's
// path as configured, made absolute and lexically normal but with no link resolved: a
// folder that is a link to a share mounted later, or re-pointed, keeps its name, which
// resolving it would change between two starts. Another spelling of the same folder is
// the folder lock's to see. Both ends check that the peer runs as the same user.
//
// Any local user can bind any abstract name. A name of ours held by another user's process
// is therefore not taken as free, nor as a start of ours: the start says whose it is and
// does not run (fail closed: two starts never run; the other user can only keep this one
// from starting, which an administrator can see and end).
//
// Shutdown order: the holder keeps it to the end of the process (the kernel drops the name
// with it); a main-loop watch on fd() is removed before it goes.
class PresentListener {
 public:
  enum class Outcome {
    Held,       // bound and listening: this start is the holder
    Busy,       // a process of this user holds it, or one that cannot be asked
    OtherUser,  // a process of another user holds it (its user id in `holder`)
  };

  // Binds and listens without waiting. An error only when sockets fail.
  static Result<Outcome> claim(const std::filesystem::path& folder, PresentListener& into,
                               uid_t* holder = nullptr);
  // Starts listening; an error when the name is taken or sockets fail.
  static Result<PresentListener> open(const std::filesystem::path& folder);

  PresentListener() = default;
  ~PresentListener();
  PresentListener(PresentListener&& other) noexcept;
  PresentListener& operator=(PresentListener&& other) noexcept;
  PresentListener(const PresentListener&) = delete;
  PresentListener& operator=(const PresentListener&) = delete;

  // The listening descriptor (non-blocking), for the main loop to watch.
  [[nodiscard]] int fd() const { return fd_; }
  // Takes one waiting connection; true when it came from the same user and asked to present.
  bool accept_request();

 private:
  int fd_ = -1;
};

// Asks the folder's holder to bring its window to the front; false when no holder of the
// same user answered within a moment (one whose window is not up yet does not). Never waits
// for room in a full backlog.
bool ask_to_present(const std::filesystem::path& folder);

// The socket's name without its leading NUL (tests): from the user id and the path as
// configured (absolute, lexically normal, without a trailing separator).
std::string present_socket_name(const std::filesystem::path& folder);

}  // namespace velmora_core::instance
