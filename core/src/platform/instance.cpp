#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace velmora_core::instance {

namespace {

constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kAnswer = "ok\n";
// How long one side waits for the other's few bytes; the listener runs on the window's
// main loop, so it must never wait long.
constexpr int kExchangeMs = 500;
// Later starts that can wait to be accepted while the holder's window is not up yet; one
// more finds the name taken all the same.
constexpr int kBacklog = 32;

// The folder's own files that are saved through files::write_file_atomic.
constexpr std::array<std::string_view, 4> kSavedNames = {"watchlist.json", "watchlist.json.bad",
                                                         "mexc_listing_dates.json", "daily.json"};

std::unexpected<Error> os_failure(int err) { return std::unexpected<Error>(files::os_error(err)); }

bool is_temp_of_a_save(std::string_view name) {
  for (auto saved : kSavedNames)
    if (files::is_save_temp_name(name, saved)) return true;
  return false;
}

// FNV-1a, 64 bits: a stable name for the folder, whatever the process.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

sockaddr_un socket_address(const std::filesystem::path& folder, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = present_socket_name(folder);
  // Abstract: a leading NUL, then the name, no terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

std::optional<uid_t> peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool same_user(int fd) { return peer_user(fd) == ::geteuid(); }

// A connection to the folder's name without waiting (a full backlog is a refusal, never a
// wait); -1 with errno set when there is none.
int connect_to_name(const std::filesystem::path& folder) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un addr = socket_address(folder, length);
  int rc = 0;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The folder's name bound and listened on (non-blocking); -1 with errno set when not.
int bind_name(const std::filesystem::path& folder) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un addr = socket_address(folder, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to `want.size()` bytes within the exchange time; whether they are `want`.
bool read_exactly(int fd, std::string_view want) {
  std::string got;
  while (got.size() < want.size()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kExchangeMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[16];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - got.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == want;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<FolderLock::Outcome> FolderLock::acquire(const std::filesystem::path& folder, FolderLock& into) {
  if (auto made = files::create_folders(folder); !made) return std::unexpected(made.error());
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::Busy;
    return os_failure(err);
  }
  into = FolderLock();
  into.fd_ = fd;
  into.folder_ = folder;
  return Outcome::Held;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), folder_(std::move(other.folder_)) {
  other.fd_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    folder_ = std::move(other.folder_);
    other.fd_ = -1;
  }
  return *this;
}

bool FolderLock::replaced() const {
  if (fd_ < 0) return false;
  struct stat locked {}, now {};
  if (::fstat(fd_, &locked) != 0) return false;
  if (::stat(folder_.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !same_identity(locked, now);
}

bool held_elsewhere(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const bool busy = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

std::vector<std::string> remove_leftover_temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_temp_of_a_save(name)) continue;
    // Only regular files: never follow a link out of the folder.
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec) || entry.is_symlink(kind_ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::vector<std::filesystem::path> remove_leftover_temp_files_of_links(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> removed;
  // Two links to one file are one folder and one name to clear.
  std::set<std::pair<std::string, std::string>> cleared;
  for (auto saved : kSavedNames) {
    const auto link = folder / saved;
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // The file that a save through the link replaces, as write_file_atomic finds it.
    auto target = files::resolve_links(link);
    if (!target) continue;
    const auto beside = target->parent_path();
    const std::string name = target->filename().string();
    if (name.empty() || !cleared.emplace(beside.string(), name).second) continue;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(beside, ec)) {
      if (!files::is_save_temp_name(entry.path().filename().string(), name)) continue;
      struct stat kind {};
      if (::lstat(entry.path().c_str(), &kind) != 0 || !S_ISREG(kind.st_mode)) continue;
      if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path());
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------

std::string present_socket_name(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  auto normal = absolute.lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
  return fmt::format("velmora-{}-{:016x}", ::geteuid(), fnv1a(normal.string()));
}

Result<PresentListener> PresentListener::open(const std::filesystem::path& folder) {
  const int fd = bind_name(folder);
  if (fd < 0) return os_failure(errno);
  PresentListener out;
  out.fd_ = fd;
  return out;
}

Result<PresentListener::Outcome> PresentListener::claim(const std::filesystem::path& folder, PresentListener& into,
                                                        uid_t* holder) {
  // A holder that ends between our bind and our connect frees the name: try again.
  for (int tries = 0; tries < 3; ++tries) {
    const int bound = bind_name(folder);
    if (bound >= 0) {
      into = PresentListener();
      into.fd_ = bound;
      return Outcome::Held;
    }
    if (errno != EADDRINUSE) return os_failure(errno);
    const int fd = connect_to_name(folder);
    if (fd < 0) {
      // Gone meanwhile: free again. A full backlog, or bound and not listening: taken.
      if (errno == ECONNREFUSED) continue;
      return Outcome::Busy;
    }
    const auto user = peer_user(fd);
    ::close(fd);
    if (user && *user != ::geteuid()) {
      if (holder) *holder = *user;
      return Outcome::OtherUser;
    }
    return Outcome::Busy;
  }
  return Outcome::Busy;
}

PresentListener::~PresentListener() {
  if (fd_ >= 0) ::close(fd_);
}

PresentListener::PresentListener(PresentListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PresentListener& PresentListener::operator=(PresentListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool PresentListener::accept_request() {
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) return false;
  const bool ok = same_user(conn) && read_exactly(conn, kRequest) && send_all(conn, kAnswer);
  ::close(conn);
  return ok;
}

bool ask_to_present(const std::filesystem::path& folder) {
  const int fd = connect_to_name(folder);
  if (fd < 0) return false;
  const bool ok = same_user(fd) && send_all(fd, kRequest) && read_exactly(fd, kAnswer);
  ::close(fd);
  return ok;
}

}  // namespace velmora_core::instance
