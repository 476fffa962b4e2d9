#pragma once
// A default handler of the test's own for web links (and plain files), registered in the
// temporary XDG folders the way a desktop registers a browser: a .desktop entry whose
// command appends its argument to a file, named the default in mimeapps.list. What the
// window hands to the desktop's default handler ends up in that file.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_test {

class UriCatcher {
 public:
  // Writes the handler; must run before the window first asks the desktop for a handler.
  UriCatcher();

  // The addresses the handler was started with, in the order they arrived.
  [[nodiscard]] std::vector<std::string> uris() const;
  // Runs the main loop until at least `n` addresses arrived; false after the limit.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  std::filesystem::path log_;
};

}  // namespace velmora_test
