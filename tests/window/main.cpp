#include <gtest/gtest.h>

#include "window/display.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (!testing::GTEST_FLAG(list_tests)) velmora_test::Display::start();
  return RUN_ALL_TESTS();
}
