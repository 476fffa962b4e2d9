#pragma once
// A temporary folder per test, and a way to run file operations with the permissions of an
// ordinary user even when the tests run as root.

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"

namespace velmora_test {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Searchable by others, so an unprivileged user can reach what a test puts inside.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempFolder() {
    // Folders a test made read-only or unsearchable must be opened again to be removed.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Plain file writes and reads, through close-on-exec descriptors like the application's own:
// the window tests' WebKit processes start while the test runs.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Empty when the file cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  auto r = velmora_core::files::read_file(p, std::size_t{1} << 30);
  return r ? std::move(r->bytes) : std::string();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs fn with the file permissions of the user "nobody" (uid 65534) when the process runs as
// root, so that permission bits are enforced; as any other user fn runs as is. The file
// system ids are per thread on Linux, so root runs fn on a thread of its own. Returns false
// when the ids could not be changed.
template <typename F>
bool as_unprivileged(F&& fn) {
  if (::geteuid() != 0) {
    fn();
    return true;
  }
  bool changed = false;
  std::thread t([&] {
    ::setfsgid(65534);
    ::setfsuid(65534);
    changed = ::setfsuid(static_cast<uid_t>(-1)) == 65534;
    if (changed) fn();
    ::setfsuid(0);
    ::setfsgid(0);
  });
  t.join();
  return changed;
}

}  // namespace velmora_test
