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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::instance {

class FolderLock {
 public:
  enum class Outcome { Held, Busy };

  // Creates the folder when missing (with its parents, owner-only: it holds the wallet; other
  // users could otherwise open it and take its lock) and takes its
  // lock without waiting. Busy: another process holds it. An error: the
  // folder cannot be made or opened, or the file system refuses locks.
  static Result<Outcome> acquire(const std::filesystem::path& folder, FolderLock& into);

  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes over a descriptor of a folder already locked by this process (the older edition's
  // folder, locked before it was moved: the lock goes with the folder's inode).
  static FolderLock adopt(int locked_fd, const std::filesystem::path& folder);

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Whether the folder's path now leads somewhere else than the locked folder: to another
  // folder (replaced) or to nothing (moved away). False when held() is not, or when the path
  // cannot be asked about (no permission): only a change seen for certain counts.
  [[nodiscard]] bool replaced() const;

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

// Whether `folder` now leads elsewhere than the folder open on `locked_fd` (see replaced()).
// Both calls may wait on the disk: not for the window's thread.
bool leads_elsewhere(int locked_fd, const std::filesystem::path& folder);

// What a look at the folder's path found, against the folder open on a locked descriptor.
struct PathCheck {
  enum class Kind {
    Same,         // the path leads to the locked folder
    Replaced,     // it leads to another folder
    Gone,         // nothing is at the path (moved away or removed)
    Unreachable,  // the look failed otherwise (a share that failed, no permission): `error`
  };
  Kind kind = Kind::Same;
  int error = 0;
  // Gone: where the locked folder is now, as this process's descriptor names it; none when
  // that cannot be told. `removed`: the kernel says it was deleted.
  std::optional<std::filesystem::path> now_at;
  bool removed = false;
};
// May wait on the disk: not for the window's thread.
PathCheck check_path(int locked_fd, const std::filesystem::path& folder);

// Whether some process holds the folder's lock (tests and diagnostics; takes and drops it
// at once when free).
bool held_elsewhere(const std::filesystem::path& folder);

// A process that holds a lock or a name, as far as /proc tells (another user's descriptors
// cannot be read unless we are root).
struct Holder {
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;
  // A start of ours: this user, and a Velmora: the same program file as this process (or
  // one replaced since it started), or another build by the same file name.
  bool ours = false;

  // " (pid 42, user alice)", " (user alice)" or "" when nothing is known.
  [[nodiscard]] std::string described() const;
};

// The holder of the flock on `folder` (from /proc/locks, by device and inode); none when the
// folder cannot be asked about or no such lock is listed.
std::optional<Holder> lock_holder(const std::filesystem::path& folder);
// The process that holds the folder's guard name (the socket's inode from the kernel's socket
// diagnostics, which give names whole, then the descriptors of the processes we may read);
// none when that cannot be told for sure.
std::optional<Holder> name_holder(const std::filesystem::path& folder);
// The same for a guard name itself (present_socket_name's form).
std::optional<Holder> holder_of_name(const std::string& name);
// The guard name (present_socket_name's form) on which process `pid` of this user listens, as
// the kernel's socket diagnostics give it whole and the process's descriptors show it held;
// none when that cannot be told (another network namespace, descriptors we may not read).
// A start that reaches a folder only through its lock asks the holder through it.
std::optional<std::string> guard_name_of(pid_t pid);

// Removes the temporary files of the saves of the folder's own files (".watchlist.json.
// <12 letters>.tmp" and the like) that an interrupted save left behind; the names removed.
// Call only while holding the folder's lock: a running save's file has the same form.
// A folder that cannot be listed (or stops being listable half-way, as a flaky share does)
// is one WARN line and no error: the start goes on. Log target: velmora_core::instance.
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
// with it), served by a PresentServer that owns it.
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

  // The listening descriptor (non-blocking).
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Answers later starts on a thread of its own, so that nothing they do (a client that sends
// its request a byte at a time, or never, a flood of connections, descriptors running out)
// holds the window's thread. Every client is polled at once with one deadline for its
// whole request; a valid request of the same user is answered at once: "starting" until
// window_up(), then "ok" and `on_present` is called (on the server's thread: it must only
// post to the window's loop), and from closing() on "closing" with what the process still
// waits for (no window any more: nothing is brought to the front). A failing accept backs
// off rather than spinning.
// Shutdown order: the destructor stops and joins the thread, which never waits on anything
// but its own poll; `on_present` is not called after it returns. The application keeps its
// server to the very end of the process (it ends with _exit), so a later start is told the
// truth while the closing process waits for its last saves.
class PresentServer {
 public:
  struct Timing {
    std::chrono::milliseconds client_deadline{1000};  // for a client's whole request
    std::chrono::milliseconds first_backoff{50};
    std::chrono::milliseconds max_backoff{500};
  };
  static constexpr std::size_t kMaxClients = 32;

  // Throws std::system_error when its wake-up or its thread cannot be had (descriptors or
  // threads running out); the listener goes with it.
  PresentServer(PresentListener listener, std::function<void()> on_present, Timing timing);
  PresentServer(PresentListener listener, std::function<void()> on_present)
      : PresentServer(std::move(listener), std::move(on_present), Timing{}) {}
  ~PresentServer();
  PresentServer(const PresentServer&) = delete;
  PresentServer& operator=(const PresentServer&) = delete;

  // From now on requests are answered "ok" and bring the window to the front.
  void window_up();
  // From now on requests are answered "closing": the window is gone and the process ends once
  // its last saves are done. `waiting_on` names the folders they wait for, as texts (empty:
  // none is known); it can be said again as that changes. Any thread.
  void closing(const std::vector<std::string>& waiting_on);

  // For tests: turns of the thread's loop, accepts that failed, requests answered.
  [[nodiscard]] std::uint64_t turns() const { return turns_.load(); }
  [[nodiscard]] std::uint64_t accept_failures() const { return accept_failures_.load(); }
  [[nodiscard]] std::uint64_t answered() const { return answered_.load(); }

 private:
  void serve();

  PresentListener listener_;
  std::function<void()> on_present_;
  Timing timing_;
  int wake_fd_ = -1;
  enum class Stage : unsigned char { Starting, Up, Closing };
  std::atomic<Stage> stage_{Stage::Starting};
  std::mutex closing_mu_;
  std::string closing_answer_;  // the whole "closing …" line; under closing_mu_
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> turns_{0};
  std::atomic<std::uint64_t> accept_failures_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

// What a later start learns from the folder's holder.
struct PresentAnswer {
  enum class Kind {
    Presented,  // a start of ours, window up: brought to the front
    Starting,   // a start of ours, window not up yet
    Closing,    // a start of ours whose window is gone, waiting for its last saves
    OtherUser,  // the name is held by another user's process
    NoAnswer,   // bound but not listening, backlog full, or no valid answer in time
    Free,       // nobody holds the name
  };
  Kind kind = Kind::Free;
  Holder holder;  // what is known of the name's holder
  // Closing: the folders its last saves wait for, as it names them (empty: none known).
  std::vector<std::string> waiting_on;

  [[nodiscard]] bool ours() const {
    return kind == Kind::Presented || kind == Kind::Starting || kind == Kind::Closing;
  }
};

// Asks the folder's holder to bring its window to the front. A full backlog is tried again
// for a moment; the answer is waited for at most `within`.
PresentAnswer ask_to_present(const std::filesystem::path& folder,
                             std::chrono::milliseconds within = std::chrono::milliseconds(1000));

// The same through the guard name itself (present_socket_name's form).
PresentAnswer ask_name_to_present(const std::string& name,
                                  std::chrono::milliseconds within = std::chrono::milliseconds(1000));

// The socket's name without its leading NUL (tests): from the user id and the path as
// configured (absolute, lexically normal, without a trailing separator).
std::string present_socket_name(const std::filesystem::path& folder);

}  // namespace velmora_core::instance
