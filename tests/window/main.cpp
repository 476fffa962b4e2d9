#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "window/display.hpp"

int main(int argc, char** argv) {
  // ctest's own log file, for one, is no business of WebKit's processes.
  velmora_core::files::mark_inherited_close_on_exec();
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (!testing::GTEST_FLAG(list_tests)) velmora_test::Display::start();
  return RUN_ALL_TESTS();
}
