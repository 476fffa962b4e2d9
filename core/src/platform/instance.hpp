#pragma once
// One running instance per configuration folder. The first start holds an advisory lock on
// the folder itself (flock on its descriptor, close-on-exec so no child process keeps it);
// the kernel drops it with the process, so a crash or a kill never blocks the next start.
// The holder owns every file in the folder: it clears the temporary files that a save cut
// short left behind, and it listens on a local socket for later starts, which ask it to
// bring its window to the front and then end.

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

// The local socket through which later starts reach the holder: an abstract Unix socket
// (nothing on disk to go stale) named after the user and the folder. Both ends check that
// the peer runs as the same user.
class PresentListener {
 public:
  // Starts listening; an error when the name is taken (by someone else: the holder is the
  // only one of ours that binds it) or sockets fail.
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
// same user answered.
bool ask_to_present(const std::filesystem::path& folder);

// The socket's name without its leading NUL (tests).
std::string present_socket_name(const std::filesystem::path& folder);

}  // namespace velmora_core::instance
