#pragma once
// Whole-file reads and writes (the writes never leave a torn file behind), and the folder
// helpers they need. Every descriptor is opened close-on-exec.
// Failures carry the operating system's error text alone ("Permission denied"), so callers
// can put their own context in front.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velmora_core::files {

// What tells one file at a path from another, or from the same file changed: its identity
// (device and inode), size, modification time and change time. A file replaced by a save,
// edited, or put in place of the folder it lies in gets another stamp; so does one edited in
// place to the same size with its modification time set back (rsync --inplace -t, touch -r),
// since no tool can set the change time back.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// The stamp of what is at `path` (through links); none when nothing is there or it cannot
// be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct WriteOptions {
  // fsync the new file before it replaces the old one and the folder after, so that after a
  // crash or power loss the path holds the old bytes or the new ones, complete either way.
  bool sync = true;
  // Permission bits of the written file. Absent: those of the regular file it replaces, or
  // 0666 less the umask when there is none.
  std::optional<mode_t> mode = std::nullopt;
  // Create the missing folders above the file first, each with `folder_mode` less the umask:
  // owner-only, since the folders the app makes hold its wallet and limits.
  bool create_folders = false;
  mode_t folder_mode = 0700;
  // Filled with the stamp of the file as written, so a later save can tell whether anyone
  // changed it since.
  FileStamp* written = nullptr;
  // Replace only the file this process last read or wrote: with `only_if_unchanged`, what is
  // at the path (through links) must still have the stamp `last_seen` (none: nothing was
  // there), checked again right before the rename, after the new bytes are written and
  // synced. Otherwise nothing is replaced and the save fails with ErrorKind::Changed: read
  // the file again, merge, and save again.
  bool only_if_unchanged = false;
  std::optional<FileStamp> last_seen = std::nullopt;
  // Called right before that last check (tests: another writer at the worst moment).
  std::function<void()> before_replace = nullptr;
  // Filled when the file was renamed into place but its folder could not be synced (a folder
  // that may not be read): the save happened, and the caller warns that a crash could undo it.
  std::optional<Error>* folder_not_synced = nullptr;
};

// A regular file read whole, with its permission bits and the stamp of what was read.
struct FileBytes {
  std::string bytes;
  mode_t mode = 0;
  FileStamp stamp;
};

// Reads the regular file at `path` whole, opened close-on-exec. Anything but a regular file
// (a folder, a pipe that would block) fails without being read. A file of more than
// `max_bytes` fails as too_large without being read (a sparse file of any size costs
// nothing): every caller names the most its kind of file can need.
Result<FileBytes> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Where read_file_into puts the bytes: a buffer the caller owns, such as one that wipes
// what it held.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // Room for `more` bytes after the content; valid until the next call.
  virtual char* reserve_tail(std::size_t more) = 0;
  // `n` bytes were put into that room.
  virtual void grow(std::size_t n) = 0;
};

// What read_file_into found of the file it opened.
struct FileFacts {
  mode_t mode = 0;
  FileStamp stamp;
};

// read_file's read, its bytes going straight into `sink`. `check`, when given, is shown the
// opened file before a byte is read (a file refused by its permission bits); its failure is
// returned and nothing is read.
Result<FileFacts> read_file_into(const std::filesystem::path& path, std::size_t max_bytes, ReadSink& sink,
                                 const std::function<Result<void>(const FileFacts&)>& check = nullptr);

// The failure of read_file for a file over its size: "too large (<size>, at most <max>)",
// of kind ErrorKind::TooLarge.
Error too_large(std::uintmax_t size, std::size_t max_bytes);
// Whether `e` is that failure.
bool is_too_large(const Error& e);
// Its two sizes as texts, for a sentence of the caller's own: {"200 GiB", "64 KiB"}.
struct TooLargeSizes {
  std::string size, limit;
};
std::optional<TooLargeSizes> too_large_sizes(const Error& e);
// The failure of a save whose file changed since it was last read or written.
bool is_changed(const Error& e);
// A byte count for people: "64 KiB", "200 GiB", "512 bytes".
std::string size_text(std::uintmax_t bytes);

// Writes `bytes` to a new temporary file in the folder of `path` and renames it over `path`.
// On any failure the old file is left as it was and the temporary file is removed; a
// folder that cannot be synced after the rename is no failure (see `folder_not_synced`). Where
// `path` is a symbolic link (or a chain of them), the file it leads to is the one replaced,
// in its own folder, and the links stay; a link that leads nowhere yet gets its file made.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const WriteOptions& options = {});

// The path that symbolic links at `path` lead to, each relative link taken from its own
// folder; `path` itself when it is no link. A missing last target is no failure.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Gives the file that `from` names (through links) the second name `to`, replacing in one
// step whatever `to` named. Nothing is copied, so it needs no space; it fails where the
// file system or its rules refuse hard links, or across file systems (a folder that cannot
// be synced afterwards is no failure).
Result<void> link_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether nothing is at `path`, nor at the folder it would be in (a file that could not be
// read is missing only then). With `follow_links`, a link to nothing counts as missing.
bool missing(const std::filesystem::path& path, bool follow_links = true);

// Whether `name` is the name of a temporary file that write_file_atomic made for a save of
// the file named `saved` (".<saved>.<12 letters or digits>.tmp"): what an interrupted save
// leaves behind.
bool is_save_temp_name(std::string_view name, std::string_view saved);

// Creates `folder` with its missing parents, each new one with `mode` less the umask; folders
// that exist are left alone. A non-folder in the way fails with "File exists".
Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// fsync of a folder, making the entries created or renamed in it durable. A file system that
// cannot sync folders counts as success.
Result<void> sync_folder(const std::filesystem::path& folder);

// Marks every descriptor above stderr close-on-exec: those the process inherited from
// whatever started it are no business of the child processes it starts. Call it first
// thing in main, while the process has one thread.
void mark_inherited_close_on_exec();

// An exclusive advisory lock (flock) on a file that is only ever made, never replaced,
// shared by every process that reaches that file, whatever its namespace; the kernel drops it
// with the process. Close-on-exec.
inline constexpr std::string_view kNotARegularFile = "is not a regular file";

class FileLock {
 public:
  // Creates `path` when missing (0600 less the umask; its folder must exist) and takes its
  // lock, waiting at most `wait`. ErrorKind::Busy when another process held it that long.
  // Opened without blocking and without following a link at the last step: a link, a pipe or
  // anything else but a regular file fails with the message kNotARegularFile.
  static Result<FileLock> take(const std::filesystem::path& path, std::chrono::milliseconds wait);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The operating system's text of an errno value ("No such file or directory").
Error os_error(int err);

}  // namespace velmora_core::files
