#pragma once
// A process of another user that holds an abstract socket name, as a squatter on the name
// that guards a configuration folder would. Needs root.

#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace velmora_test {

// Forks a child that becomes `uid`, binds and listens on the abstract name `name` and waits;
// returns its pid once the name is bound, or -1 when the child could not do so. The caller
// ends it (kill and waitpid).
inline pid_t hold_name_as(uid_t uid, const std::string& name) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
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

}  // namespace velmora_test
