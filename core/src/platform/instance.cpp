#include "platform/instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"

namespace velmora_core::instance {

namespace {

constexpr const char* kTarget = "velmora_core::instance";
// A listening socket's state in the kernel's socket diagnostics (TCP_LISTEN).
constexpr unsigned char kListenState = 10;
constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kPresented = "ok\n";
constexpr std::string_view kStarting = "starting\n";
// Followed by what the closing process waits for, then a line break.
constexpr std::string_view kClosing = "closing";
// The longest answer a later start reads: "closing" with a few folders' paths.
constexpr std::size_t kMaxAnswer = 8192;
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

sockaddr_un socket_address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
int connect_to_name(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un addr = socket_address(name, length);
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
  const sockaddr_un addr = socket_address(present_socket_name(folder), length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One line (up to its newline, at most `limit` bytes) before `deadline`; none on a timeout,
// an error or an overlong line.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline, std::size_t limit) {
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string::npos) return nl + 1 == got.size() ? std::optional(got) : std::nullopt;
    if (got.size() >= limit) return std::nullopt;
  }
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// What /proc says of a process: its user, and whether it is this program run by this user.
Holder holder_of(pid_t pid, std::optional<uid_t> uid = std::nullopt) {
  Holder h;
  h.pid = pid;
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (!uid && ::stat(proc.c_str(), &st) == 0) uid = st.st_uid;
  h.uid = uid;
  if (uid && *uid == ::geteuid()) {
    // A Velmora of this user, whichever build: the same program file, one replaced by an
    // upgrade since it started (" (deleted)"), or another build by the same name.
    const auto program = [](std::optional<std::string> exe) {
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe && exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
      return exe;
    };
    const auto theirs = program(read_link(proc + "/exe"));
    const auto mine = program(read_link("/proc/self/exe"));
    h.ours = theirs && mine &&
             (*theirs == *mine || std::filesystem::path(*theirs).filename() == std::filesystem::path(*mine).filename());
  }
  return h;
}

// A /proc table, through a close-on-exec descriptor; at most a few MiB.
std::string file_text(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > (8u << 20)) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One socket the kernel's socket diagnostics list: its inode, state and bound name (abstract
// names with their leading NUL).
struct BoundSocket {
  unsigned long inode = 0;
  unsigned char state = 0;
  std::string name;
};

// Every Unix socket bound to a name in this network namespace; none when they cannot be asked.
std::optional<std::vector<BoundSocket>> bound_sockets() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_NAME;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<BoundSocket> found;
  std::vector<char> buf(32768);
  bool complete = false;
  while (!complete) {
    pollfd p{fd, POLLIN, 0};
    // The kernel answers at once; a bound guards against the unforeseen.
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      auto rest = static_cast<unsigned int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        if (a->rta_type != UNIX_DIAG_NAME) continue;
        found.push_back(BoundSocket{msg->udiag_ino, msg->udiag_state,
                                    std::string(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a))});
      }
    }
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return found;
}

// The inodes of the sockets bound to an abstract name, a listening one first, from the
// kernel's socket diagnostics, which give each name whole (/proc/net/unix prints names raw,
// so a name with a line break in it can forge a line). None when they cannot be asked.
std::optional<std::vector<unsigned long>> inodes_bound_to(const std::string& name) {
  const auto bound = bound_sockets();
  if (!bound) return std::nullopt;
  // The bound name as the kernel keeps it: a leading NUL, then the bytes.
  std::string want(1, '\0');
  want += name;
  std::vector<unsigned long> listening, other;
  for (const auto& b : *bound)
    if (b.name == want) (b.state == kListenState ? listening : other).push_back(b.inode);
  listening.insert(listening.end(), other.begin(), other.end());
  return listening;
}

// The inodes that /proc/net/unix lists for an abstract name, a listening one first. Only
// for whether the name is bound at all, never for who holds it: a forged line can add one.
std::vector<unsigned long> inodes_of_name(const std::string& name) {
  if (auto bound = inodes_bound_to(name)) return *bound;
  std::vector<unsigned long> listening, other;
  std::istringstream table(file_text("/proc/net/unix"));
  const std::string path = "@" + name;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, path_field;
    unsigned long inode = 0;
    if (!(fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path_field)) continue;
    if (path_field != path) continue;
    unsigned long flag_bits = 0;
    std::from_chars(flags.data(), flags.data() + flags.size(), flag_bits, 16);
    ((flag_bits & 0x10000UL) != 0 ? listening : other).push_back(inode);
  }
  listening.insert(listening.end(), other.begin(), other.end());
  return listening;
}

// The process with a descriptor on socket `inode`, among those whose descriptors we may read.
std::optional<pid_t> process_with_socket(unsigned long inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* procs = ::opendir("/proc");
  if (!procs) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    dirent* e = ::readdir(procs);
    if (!e) break;
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (read_link(fd_dir + "/" + f->d_name) == want) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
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
  if (auto made = files::create_folders(folder, 0700); !made) return std::unexpected(made.error());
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

FolderLock FolderLock::adopt(int locked_fd, const std::filesystem::path& folder) {
  FolderLock out;
  out.fd_ = locked_fd;
  out.folder_ = folder;
  return out;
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

bool FolderLock::replaced() const { return fd_ >= 0 && leads_elsewhere(fd_, folder_); }

bool leads_elsewhere(int locked_fd, const std::filesystem::path& folder) {
  struct stat locked {}, now {};
  if (::fstat(locked_fd, &locked) != 0) return false;
  if (::stat(folder.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !same_identity(locked, now);
}

PathCheck check_path(int locked_fd, const std::filesystem::path& folder) {
  PathCheck out;
  struct stat locked {}, now {};
  if (::fstat(locked_fd, &locked) != 0) {
    out.kind = PathCheck::Kind::Unreachable;
    out.error = errno;
    return out;
  }
  if (::stat(folder.c_str(), &now) == 0) {
    out.kind = same_identity(locked, now) ? PathCheck::Kind::Same : PathCheck::Kind::Replaced;
    return out;
  }
  const int err = errno;
  if (err != ENOENT && err != ENOTDIR) {
    out.kind = PathCheck::Kind::Unreachable;
    out.error = err;
    return out;
  }
  out.kind = PathCheck::Kind::Gone;
  // The kernel keeps the name of an open folder up to date across renames.
  if (auto at = read_link(fmt::format("/proc/self/fd/{}", locked_fd))) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (at->ends_with(kDeleted)) {
      out.removed = true;
    } else if (!at->empty() && at->front() == '/' && std::filesystem::path(*at) != folder) {
      out.now_at = std::filesystem::path(*at);
    }
  }
  return out;
}

std::string Holder::described() const {
  std::string user;
  if (uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
      user = fmt::format("user {}", found->pw_name);
    else
      user = fmt::format("uid {}", *uid);
  }
  if (pid && !user.empty()) return fmt::format(" (pid {}, {})", *pid, user);
  if (pid) return fmt::format(" (pid {})", *pid);
  if (!user.empty()) return fmt::format(" ({})", user);
  return "";
}

std::optional<Holder> lock_holder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  const std::string where = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::istringstream table(file_text("/proc/locks"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid_text, dev_ino;
    if (!(fields >> id >> kind)) continue;
    // "->" marks a process waiting for the lock, not its holder.
    if (kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid_text >> dev_ino) || dev_ino != where) continue;
    pid_t pid = 0;
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc() || pid <= 0)
      return Holder{};
    return holder_of(pid);
  }
  return std::nullopt;
}

std::optional<Holder> name_holder(const std::filesystem::path& folder) { return holder_of_name(present_socket_name(folder)); }

std::optional<Holder> holder_of_name(const std::string& name) {
  // Named only when it can be told for sure.
  const auto bound = inodes_bound_to(name);
  if (!bound) return std::nullopt;
  for (unsigned long inode : *bound)
    if (auto pid = process_with_socket(inode)) return holder_of(*pid);
  return std::nullopt;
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

namespace {

// A folder missing is nothing to clear; one that cannot be listed is said and skipped.
void warn_unlisted(const std::filesystem::path& folder, const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return;
  log::get(kTarget).warn("could not list {}: {}; temporary files that interrupted saves left there stay",
                         folder.string(), ec.message());
}

}  // namespace

std::vector<std::string> remove_leftover_temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_temp_of_a_save(name)) continue;
    // Only regular files: never follow a link out of the folder.
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec) || entry.is_symlink(kind_ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  if (ec) warn_unlisted(folder, ec);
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
    std::filesystem::directory_iterator it(beside, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      if (!files::is_save_temp_name(entry.path().filename().string(), name)) continue;
      struct stat kind {};
      if (::lstat(entry.path().c_str(), &kind) != 0 || !S_ISREG(kind.st_mode)) continue;
      if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path());
    }
    if (ec) warn_unlisted(beside, ec);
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
    const int fd = connect_to_name(present_socket_name(folder));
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

// ---------------------------------------------------------------------------------------

PresentServer::PresentServer(PresentListener listener, std::function<void()> on_present, Timing timing)
    : listener_(std::move(listener)), on_present_(std::move(on_present)), timing_(timing) {
  // Without its wake-up the destructor could not stop the thread short of the next client.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the server's wake-up");
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (...) {
    ::close(wake_fd_);
    throw;
  }
}

void PresentServer::window_up() {
  auto expected = Stage::Starting;
  stage_.compare_exchange_strong(expected, Stage::Up);
}

void PresentServer::closing(const std::vector<std::string>& waiting_on) {
  // "closing", then each folder after a tab, on one line: a path's own tabs and line breaks
  // are not the answer's separators.
  std::string line(kClosing);
  for (const auto& folder : waiting_on) {
    std::string one = "\t";
    for (char c : folder) one += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (line.size() + one.size() + 1 > kMaxAnswer) break;
    line += one;
  }
  line += '\n';
  {
    std::lock_guard guard(closing_mu_);
    closing_answer_ = std::move(line);
  }
  stage_.store(Stage::Closing);
}

PresentServer::~PresentServer() {
  stop_.store(true);
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PresentServer::serve() {
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd;
    Clock::time_point deadline;
    std::string got;
  };
  std::deque<Client> clients;
  std::chrono::milliseconds backoff{0};
  Clock::time_point resume{};
  std::vector<pollfd> fds;
  auto drop = [](Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  };

  while (!stop_.load()) {
    auto now = Clock::now();
    const bool accepting = listener_.fd() >= 0 && now >= resume;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    if (accepting) fds.push_back({listener_.fd(), POLLIN, 0});
    const std::size_t first_client = fds.size();
    std::optional<Clock::time_point> next;
    if (!accepting && listener_.fd() >= 0) next = resume;
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      if (!next || c.deadline < *next) next = c.deadline;
    }
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    turns_.fetch_add(1);
    if (ready < 0 && errno != EINTR) {
      // Nothing to wait on but time: rest as after a failed accept.
      backoff = std::clamp(backoff * 2, timing_.first_backoff, timing_.max_backoff);
      resume = Clock::now() + backoff;
      pollfd wake{wake_fd_, POLLIN, 0};
      (void)::poll(&wake, 1, static_cast<int>(backoff.count()));
      continue;
    }
    if (ready < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_fd_, &count, sizeof count);
      continue;
    }
    now = Clock::now();

    // Each client with something to read: at most the request's few bytes.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = clients[i];
      if (fds[first_client + i].revents == 0) continue;
      char buf[16];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(c);
        continue;
      }
      c.got.append(buf, static_cast<std::size_t>(n));
      if (!kRequest.starts_with(c.got)) {
        drop(c);
        continue;
      }
      if (c.got.size() < kRequest.size()) continue;
      const Stage stage = stage_.load();
      std::string answer(stage == Stage::Up ? kPresented : kStarting);
      if (stage == Stage::Closing) {
        std::lock_guard guard(closing_mu_);
        answer = closing_answer_;
      }
      // Posted before the answer goes: a start told "ok" finds it done.
      answered_.fetch_add(1);
      if (stage == Stage::Up && on_present_) on_present_();
      // A few bytes into an empty socket buffer: never waits.
      (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      drop(c);
    }

    // New clients, as many as are waiting.
    if (accepting && (fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
          // Out of descriptors or memory: the listener stays ready, so wait before the next
          // try instead of turning round at once.
          accept_failures_.fetch_add(1);
          backoff = std::clamp(backoff * 2, timing_.first_backoff, timing_.max_backoff);
          resume = now + backoff;
          break;
        }
        backoff = std::chrono::milliseconds(0);
        if (!same_user(conn)) {
          ::close(conn);
          continue;
        }
        // A flood of silent clients pushes out the oldest rather than the newest.
        while (clients.size() >= kMaxClients) {
          drop(clients.front());
          clients.pop_front();
        }
        clients.push_back(Client{conn, now + timing_.client_deadline, {}});
      }
    }

    // One deadline for the whole request, however slowly its bytes come.
    for (auto& c : clients)
      if (c.fd >= 0 && c.deadline <= now) drop(c);
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (auto& c : clients) drop(c);
}

PresentAnswer ask_to_present(const std::filesystem::path& folder, std::chrono::milliseconds within) {
  return ask_name_to_present(present_socket_name(folder), within);
}

std::optional<std::string> guard_name_of(pid_t pid) {
  const auto bound = bound_sockets();
  if (!bound) return std::nullopt;
  // The names of this user's guards: "velmora-<uid>-<16 hex digits>", abstract.
  const std::string prefix = std::string(1, '\0') + fmt::format("velmora-{}-", ::geteuid());
  std::set<unsigned long> candidates;
  for (const auto& b : *bound)
    if (b.state == kListenState && b.name.starts_with(prefix) && b.name.size() == prefix.size() + 16)
      candidates.insert(b.inode);
  if (candidates.empty()) return std::nullopt;
  // Which of them the process holds, by its descriptors.
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(fd_dir.c_str());
  if (!fds) return std::nullopt;
  std::optional<unsigned long> held;
  while (dirent* f = ::readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    const auto link = read_link(fd_dir + "/" + f->d_name);
    if (!link || !link->starts_with("socket:[") || !link->ends_with("]")) continue;
    unsigned long inode = 0;
    const char* first = link->data() + 8;
    const char* last = link->data() + link->size() - 1;
    if (std::from_chars(first, last, inode).ptr != last || !candidates.contains(inode)) continue;
    held = inode;
    break;
  }
  ::closedir(fds);
  if (!held) return std::nullopt;
  for (const auto& b : *bound)
    if (b.inode == *held) return b.name.substr(1);
  return std::nullopt;
}

PresentAnswer ask_name_to_present(const std::string& name, std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + within;
  PresentAnswer out;
  int fd = -1;
  for (;;) {
    fd = connect_to_name(name);
    if (fd >= 0) break;
    const int err = errno;
    const bool named = !inodes_of_name(name).empty();
    if (err == ECONNREFUSED && !named) return out;  // free
    // A full backlog, or a name bound and not listened on yet: again, for a moment.
    if ((err == EAGAIN || err == ECONNREFUSED) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    out.kind = PresentAnswer::Kind::NoAnswer;
    if (auto h = holder_of_name(name)) out.holder = *h;
    return out;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
    out.holder = holder_of(cred.pid, cred.uid);
  if (out.holder.uid && *out.holder.uid != ::geteuid()) {
    ::close(fd);
    out.kind = PresentAnswer::Kind::OtherUser;
    return out;
  }
  out.kind = PresentAnswer::Kind::NoAnswer;
  if (send_all(fd, kRequest)) {
    const auto line = read_line(fd, Clock::now() + within, kMaxAnswer);
    if (line == kPresented) {
      out.kind = PresentAnswer::Kind::Presented;
    } else if (line == kStarting) {
      out.kind = PresentAnswer::Kind::Starting;
    } else if (line && line->starts_with(kClosing) &&
               (line->size() == kClosing.size() + 1 || (*line)[kClosing.size()] == '\t')) {
      out.kind = PresentAnswer::Kind::Closing;
      std::string_view rest = std::string_view(*line).substr(kClosing.size());
      rest.remove_suffix(1);  // the line break
      while (!rest.empty()) {
        rest.remove_prefix(1);  // the tab
        const auto end = std::min(rest.find('\t'), rest.size());
        out.waiting_on.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace velmora_core::instance
