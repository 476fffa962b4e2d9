/*
 * Registers a script as the default link handler and reads back what it was given. The constructor
 * writes the script, a desktop entry that runs it and the defaults list that selects it. After
 * that the script, in a process of its own, appends to the log, which uris() rereads on each call
 * and wait_for() polls.
 */
#include "window/uri_catcher.hpp"

#include <cstdlib>
#include <sstream>

#include "support/temp_folder.hpp"
#include "ui/window.hpp"
#include "window/display.hpp"

namespace velmora_test {

namespace {

// A variable set to nothing counts as unset, so the path never becomes relative to the working
// directory.
std::filesystem::path xdg(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::filesystem::path(v) : fallback;
}

}  // namespace

UriCatcher::UriCatcher() {
  const auto& home = Display::home();
  log_ = home / "opened-uris.txt";
  const auto script = home / "velmora-test-browser.sh";
  // One line per start; the file is written whole by one printf.
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
  // Exec names the script itself, not a shell, so it needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  const auto apps = xdg("XDG_DATA_HOME", home / "data") / "applications";
  std::filesystem::create_directories(apps);
  // %u passes one address per start, which the script sees as $1.
  write_text(apps / "velmora-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Velmora test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/file;text/plain;\n"
                 "NoDisplay=true\n");

  const auto config = xdg("XDG_CONFIG_HOME", home / "config");
  std::filesystem::create_directories(config);
  // Files too: a link to a local file that is wrongly opened shows up here as well.
  write_text(config / "mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/https=velmora-test-browser.desktop\n"
             "x-scheme-handler/http=velmora-test-browser.desktop\n"
             "x-scheme-handler/file=velmora-test-browser.desktop\n"
             "text/plain=velmora-test-browser.desktop\n");
}

std::vector<std::string> UriCatcher::uris() const {
  std::vector<std::string> out;
  std::istringstream f(read_text(log_));
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool UriCatcher::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  // More than n also ends the wait: three lines satisfy n = 2.
  return velmora::ui::run_until([&] { return uris().size() >= n; }, limit);
}

}  // namespace velmora_test
