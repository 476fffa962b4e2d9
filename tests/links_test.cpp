/*
 * Checks which link texts velmora::is_web_link accepts, from a table of links and expected
 * answers.
 */
#include "links.hpp"

#include <gtest/gtest.h>

TEST(Links, OnlyAbsoluteWebAddressesAreOpened) {
  struct Case {
    const char* link;
    bool opened;
  };
  const Case cases[] = {
      {"http://maker.example/apps", true},
      {"https://maker.example/download?file=a&src=updater", true},
      {"HTTPS://MAKER.EXAMPLE/", true},
      {"https://maker.example:8443/a#part", true},
      {"https://[::1]/x", true},
      {"file:///etc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velmora-handler://open", false},
      {"mailto:someone@example.com", false},
      {"ftp://maker.example/a", false},
      {"//maker.example/a", false},
      {"/en/apps", false},
      {"maker.example/apps", false},
      {"", false},
      {"https:", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https:maker.example", false},
      {"  https://maker.example/", false},
      {"https://maker.example/ ", false},
      {"https://maker.example/\n", false},
  };
  // The quotes make such blanks visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(velmora::is_web_link(c.link), c.opened) << '"' << c.link << '"';
}
