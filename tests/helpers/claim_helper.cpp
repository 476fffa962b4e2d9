// A start of the application that goes as far as its claim of the configuration folder and
// then holds it, for tests that run many starts as real processes: "held <folder>" on
// standard output once the claim is made, then it waits for its standard input to end.
// When descriptor 3 is open it first waits for that to end too, so that many starts can be
// let go at one instant. A start that is not the holder ends inside the claim, as the
// application does. Once it holds the folder it answers later starts as an application whose
// window is up, or, with VELMORA_CLAIM_HELPER_STARTING set, as one still starting until a line
// "up" on its standard input. A line "closing <folder>" makes the holder answer later starts
// as a closing application does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  velmora::FolderClaim claim = velmora::claim_config_folder();
  const std::string line = "held " + claim.folder.string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (claim.name && !std::getenv("VELMORA_CLAIM_HELPER_STARTING")) claim.name->window_up();
  // "closing <folder>" on a line of its own: the holder closes as the application does once its
  // window is gone, its saves waiting on that folder ("closing" alone: on nothing named).
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    for (auto nl = got.find('\n'); nl != std::string::npos; nl = got.find('\n')) {
      const std::string command = got.substr(0, nl);
      got.erase(0, nl + 1);
      if (!claim.name) continue;
      if (command == "up") {
        claim.name->window_up();
        std::fwrite("up\n", 1, 3, stdout);
        std::fflush(stdout);
        continue;
      }
      if (command.rfind("closing", 0) != 0) continue;
      std::vector<std::string> waiting;
      if (command.size() > 8) waiting.push_back(command.substr(8));
      claim.name->closing(waiting);
      std::fwrite("closing\n", 1, 8, stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}
