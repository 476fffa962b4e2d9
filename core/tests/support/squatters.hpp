#pragma once
// A process that holds an abstract socket name, as a squatter on the name that guards a
// configuration folder would (as another user: needs root); and one that holds a file lock.

#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace velmora_test {

// Forks a child that becomes `uid` (unless it is ours), binds the abstract name `name`,
// listens on it unless told not to, and waits; returns its pid once the name is bound, or -1
// when the child could not do so. The caller ends it (kill and waitpid).
inline pid_t hold_name_as(uid_t uid, const std::string& name, bool listen = true) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || (listen && ::listen(fd, 4) != 0))
      ::_exit(2);
    char one = '1';
    (void)::write(ready[1], &one, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool bound = child > 0 && ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  return bound ? child : -1;
}

// Forks a child that takes the lock of `path` (files::FileLock) and waits; its pid once it
// holds the lock, or -1. The caller ends it (kill and waitpid).
inline pid_t hold_file_lock(const std::filesystem::path& path) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = velmora_core::files::FileLock::take(path, std::chrono::milliseconds(0));
    const char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool held = child > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
  ::close(ready[0]);
  if (!held && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return held ? child : -1;
}

}  // namespace velmora_test
