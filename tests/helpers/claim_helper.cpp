// A start of the application that goes as far as its claim of the configuration folder and
// then holds it, for tests that run many starts as real processes: "held <folder>" on
// standard output once the claim is made, then it waits for its standard input to end.
// When descriptor 3 is open it first waits for that to end too, so that many starts can be
// let go at one instant. A start that is not the holder ends inside the claim, as the
// application does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log.hpp"
#include "startup.hpp"

namespace {

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main() {
  velmora_core::log::init_from_env();
  if (::fcntl(3, F_GETFD) != -1) drain(3);
  const velmora::FolderClaim claim = velmora::claim_config_folder();
  const std::string line = "held " + claim.folder.string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  drain(0);
  return 0;
}
