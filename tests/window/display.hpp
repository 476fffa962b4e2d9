#pragma once
// What every window test process needs: a virtual X server of its own when there is no
// display, and HOME and the XDG folders in a temporary folder (WebKit, Mesa and dconf
// write there), all set before GTK starts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora_test {

class Display {
 public:
  // Starts Xvfb when DISPLAY is unset, points HOME and XDG_* into a new temporary folder
  // and initialises GTK. With `a11y_bus`, first a private accessibility bus for the app and
  // its web process to speak on (window/a11y.hpp). Aborts the process when that fails.
  static void start(bool a11y_bus = false);
  static const std::filesystem::path& home();
  // Where screenshots go: $VELMORA_TEST_OUTPUT or <build>/test-output.
  static std::filesystem::path output_dir();
};

}  // namespace velmora_test
