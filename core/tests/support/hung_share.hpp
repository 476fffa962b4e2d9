#pragma once
// A share whose server stopped answering: a FUSE file system mounted over a folder whose
// server never reads its requests, so every access to a path through it waits in the
// kernel. Releasing it unmounts it and then aborts the connection (each waiting call returns
// with ENOTCONN; later ones reach the folder beneath). Needs root and /dev/fuse.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora_test {

class HungShare {
 public:
  // Why it cannot be had here, or empty.
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root to mount a file system";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return "";
  }

  // Mounts over `where` (an existing folder); check mounted().
  explicit HungShare(const std::filesystem::path& where) : where_(where) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("velmora-hung-share", where_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("mount: ") + std::strerror(errno);
  }
  ~HungShare() { release(); }
  HungShare(const HungShare&) = delete;
  HungShare& operator=(const HungShare&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }

  // The server goes for good, the mount stays (a dead sshfs): every call on it, waiting or
  // new, fails with ENOTCONN until release().
  void fail() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The mount goes, then every call waiting on it returns: a call made after that finds the
  // folder beneath, as one made after a share's server came back finds the share.
  void release() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path where_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace velmora_test
