#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora_core::files {

namespace {

// Longest file name most Linux file systems take.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandom = 12;
constexpr std::string_view kTempEnd = ".tmp";

std::unexpected<Error> os_failure(int err) { return std::unexpected<Error>(os_error(err)); }

// ".<name>.<12 random letters>.tmp", the name cut so the whole fits in a folder entry.
std::string temp_name(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string suffix = ".";
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  for (std::size_t i = 0; i < kTempRandom; ++i) suffix += kTempAlphabet[pick(rng)];
  suffix += kTempEnd;
  std::string out = "." + name;
  if (out.size() + suffix.size() > kNameMax) out.resize(kNameMax - suffix.size());
  return out + suffix;
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileStamp stamp_from(const struct stat& st) {
  FileStamp out;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = st.st_size;
  out.modified = st.st_mtim;
  out.changed = st.st_ctim;
  return out;
}

bool same_stamp(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) { return a == b; }

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::string size_text(std::uintmax_t bytes) {
  constexpr std::array<std::string_view, 5> units = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  // Cut, never rounded: a size just past a limit must not read as the limit.
  const double step = value >= 100 ? 1.0 : 0.1;
  const double cut = std::floor(value / step + 1e-9) * step;
  std::string shown = value >= 100 ? fmt::format("{:.0f}", cut) : fmt::format("{:.1f}", cut);
  if (shown.ends_with(".0")) shown.resize(shown.size() - 2);
  const bool exact = std::fabs(cut - value) < 1e-9 * value;
  return fmt::format("{}{} {}", exact ? "" : "more than ", shown, units[unit]);
}

Error too_large(std::uintmax_t size, std::size_t max_bytes) {
  return Error(ErrorKind::TooLarge, fmt::format("too large ({}, at most {})", size_text(size), size_text(max_bytes)));
}

bool is_too_large(const Error& e) { return e.kind() == ErrorKind::TooLarge; }

std::optional<TooLargeSizes> too_large_sizes(const Error& e) {
  constexpr std::string_view kOpen = "too large (", kLimit = ", at most ";
  std::string_view m = e.message();
  if (!is_too_large(e) || !m.starts_with(kOpen) || !m.ends_with(')')) return std::nullopt;
  m = m.substr(kOpen.size(), m.size() - kOpen.size() - 1);
  const auto at = m.find(kLimit);
  if (at == std::string_view::npos) return std::nullopt;
  return TooLargeSizes{std::string(m.substr(0, at)), std::string(m.substr(at + kLimit.size()))};
}

bool is_changed(const Error& e) { return e.kind() == ErrorKind::Changed; }

bool missing(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool is_save_temp_name(std::string_view name, std::string_view saved) {
  const std::size_t expected = 1 + saved.size() + 1 + kTempRandom + kTempEnd.size();
  // Names cut to fit a folder entry are not recognised: none of the app's files is that long.
  if (name.size() != expected || name.front() != '.' || !name.ends_with(kTempEnd)) return false;
  if (name.substr(1, saved.size()) != saved || name[1 + saved.size()] != '.') return false;
  const auto random = name.substr(2 + saved.size(), kTempRandom);
  return random.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

void mark_inherited_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11.
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = e.path().filename().string();
    int fd = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Error os_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

Result<void> create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty() || is_folder(folder)) return {};
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      if (auto made = create_folders(parent, mode); !made) return made;
      if (::mkdir(folder.c_str(), mode) == 0) return {};
      err = errno;
    }
  }
  // Another process may have made it meanwhile.
  if (err == EEXIST && is_folder(folder)) return {};
  return os_failure(err);
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  const auto& dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return os_failure(err);
  return {};
}

Result<FileFacts> read_file_into(const std::filesystem::path& path, std::size_t max_bytes, ReadSink& sink,
                                 const std::function<Result<void>(const FileFacts&)>& check) {
  // Non-blocking, so opening a pipe does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
  auto fail = [&](int err) {
    ::close(fd);
    return os_failure(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  FileFacts facts;
  facts.mode = st.st_mode & 07777;
  // Taken before the read: a file written meanwhile differs from it, so no change goes unseen.
  facts.stamp = stamp_from(st);
  // What was opened is what is checked: the path may name another file since it was looked at.
  if (check) {
    if (auto ok = check(facts); !ok) {
      ::close(fd);
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(too_large(static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0)), max_bytes));
  }
  // Straight into the caller's buffer, never through one of ours: a secret leaves no copy.
  // One byte past the size it had, to see it grow.
  std::size_t total = 0;
  std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    const std::size_t room = std::min(chunk, max_bytes + 1 - total);
    char* tail = sink.reserve_tail(room);
    const ssize_t n = ::read(fd, tail, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    sink.grow(static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same size.
    if (total > max_bytes) {
      ::close(fd);
      return std::unexpected(too_large(total, max_bytes));
    }
    chunk = 65536;
  }
  ::close(fd);
  return facts;
}

namespace {

class StringSink final : public ReadSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  char* reserve_tail(std::size_t more) override {
    out_.resize(size_ + more);
    return out_.data() + size_;
  }
  void grow(std::size_t n) override { size_ += n; }
  void finish() { out_.resize(size_); }

 private:
  std::string& out_;
  std::size_t size_ = 0;
};

}  // namespace

Result<FileBytes> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  FileBytes out;
  StringSink sink(out.bytes);
  auto facts = read_file_into(path, max_bytes, sink);
  if (!facts) return std::unexpected(std::move(facts.error()));
  sink.finish();
  out.mode = facts->mode;
  out.stamp = facts->stamp;
  return out;
}

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  // As many links as the kernel follows in one path.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing there yet (a dangling link's target): that is the file to create.
      if (errno == ENOENT) return at;
      return os_failure(errno);
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
      if (n < 0) return os_failure(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    const std::filesystem::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return os_failure(ELOOP);
}

Result<void> link_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat a {}, b {};
  if (::stat(from.c_str(), &a) != 0) return os_failure(errno);
  // Already the same file: rename would succeed and leave the temporary name behind.
  if (::lstat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return {};
  const auto folder = to.parent_path();
  const std::string name = to.filename().string();
  if (name.empty() || name == "." || name == "..") return os_failure(EISDIR);
  std::filesystem::path temp;
  bool linked = false;
  for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
    temp = folder / temp_name(name);
    linked = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) return os_failure(errno);
  }
  if (!linked) return os_failure(EEXIST);
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_failure(err);
  }
  // The name is in place: a folder that cannot be synced (one that may not be read) does not
  // undo it.
  (void)sync_folder(folder);
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& link_path, std::string_view bytes,
                               const WriteOptions& options) {
  if (options.create_folders) {
    if (auto made = create_folders(link_path.parent_path(), options.folder_mode); !made) return made;
  }
  // Through symbolic links: their target is replaced, the links stay.
  auto resolved = resolve_links(link_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  const auto folder = path.parent_path();
  if (options.create_folders && path != link_path) {
    if (auto made = create_folders(folder, options.folder_mode); !made) return made;
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return os_failure(EISDIR);

  // A fresh name every try: O_EXCL never opens or truncates someone else's file.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / temp_name(name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return os_failure(errno);
  }
  if (fd < 0) return os_failure(EEXIST);

  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return os_failure(err);
  };

  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  if (mode && ::fchmod(fd, *mode) != 0) return abandon(errno);

  int err = 0;
  if (!write_all(fd, bytes, err)) return abandon(err);
  if (options.sync && ::fsync(fd) != 0) return abandon(errno);
  // The rename changes the new file's change time: its stamp is taken through this second
  // descriptor once it is in place, so it is the stamp of this file whoever renames next.
  int kept = options.written ? ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (options.written && kept < 0) return abandon(errno);
  // close reports delayed write errors on some file systems (NFS).
  int rc = ::close(fd);
  fd = kept;
  if (rc != 0 && errno != EINTR) return abandon(errno);

  if (options.before_replace) options.before_replace();
  // The last moment before the replace: anything written since the caller's read is kept.
  if (options.only_if_unchanged && !same_stamp(stamp_of(path), options.last_seen)) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(Error(ErrorKind::Changed, "changed on disk since it was read"));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) *options.written = stamp_from(st);
    ::close(fd);
    fd = -1;
  }
  if (options.sync) {
    // The file is in place: a folder that cannot be synced (one that may not be read) does
    // not undo the save.
    if (auto synced = sync_folder(folder); !synced && options.folder_not_synced)
      *options.folder_not_synced = std::move(synced.error());
  }
  return {};
}

Result<FileLock> FileLock::take(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // Never blocks in open (a named pipe put there) and never follows a link at the last step:
  // what is locked is the regular file at that name, or nothing.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  // One this user may only read still locks.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0 && errno == ELOOP) return std::unexpected(Error(std::string(kNotARegularFile)));
  if (fd < 0) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(std::string(kNotARegularFile)));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      if (err == EWOULDBLOCK)
        return std::unexpected(Error(ErrorKind::Busy, "held by another process"));
      return os_failure(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FileLock out;
  out.fd_ = fd;
  return out;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace velmora_core::files
