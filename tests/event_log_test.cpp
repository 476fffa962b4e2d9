// The event log: its title, the empty line, the classes by kind and the keys counted
// from the oldest line.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component_host.hpp"
#include "components/event_log.hpp"
#include "model.hpp"
#include "ui/testing.hpp"

namespace {

using velmora::components::EventLog;
using velmora::components::EventLogProps;
using velmora::ui::testing::TestRoot;
using velmora_core::Event;
using velmora_core::EventKind;
using velmora_test::outline;

std::vector<Event> events(std::size_t n) {
  std::vector<Event> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"14:03:27.512", "line " + std::to_string(n - i), EventKind::Stale});
  return out;
}

// The list element stays in the card even with no lines, which outline shows as "ul: " with
// nothing after the colon. Once there is a line, the muted paragraph goes.
TEST(EventLog, EmptyUnderTheDefaultOrAGivenTitle) {
  {
    TestRoot t;
    t.mount(velmora::ui::component<EventLog>({.events = {}}));
    EXPECT_EQ(t.dom().classes(), "card events");
    EXPECT_EQ(outline(t.dom()), (std::vector<std::string>{"h3: Events", "p.muted: Nothing yet.", "ul: "}));
  }
  {
    TestRoot t;
    t.mount(velmora::ui::component<EventLog>({.title = "Detections", .events = events(1)}));
    EXPECT_EQ(outline(t.dom()), (std::vector<std::string>{"h3: Detections", "ul: 14:03:27.512line 1"}));
  }
}

TEST(EventLog, LineClassesByKindWithTimeAndMessageUnchanged) {
  struct Case {
    EventKind kind;
    const char* cls;
  };
  const Case cases[] = {
      {EventKind::Opportunity, "ev opp"},
      {EventKind::Stale, "ev stale"},
      {EventKind::Connection, "ev conn"},
      {EventKind::Listing, "ev listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    TestRoot t;
    // The message holds markup characters on purpose: it must come back as the same text and must
    // not turn into elements of its own.
    t.mount(velmora::ui::component<EventLog>({.events = {{"09:00:01.005", "<b>OKX</b> & co", c.kind}}}));
    auto li = t.find("li");
    EXPECT_EQ(li.classes(), c.cls);
    auto spans = li.element_children();
    // An assertion that ends the test here, since the lines below index both spans.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].classes(), "ev-time");
    EXPECT_EQ(spans[0].text(), "09:00:01.005");
    EXPECT_EQ(spans[1].classes(), "");
    EXPECT_EQ(spans[1].text(), "<b>OKX</b> & co");
  }
}

// A line wraps between words, never between a number and its unit or its percent.
TEST(EventLog, FiguresOfALineStayWhole) {
  TestRoot t;
  t.mount(velmora::ui::component<EventLog>(
      {.events = {{"09:00:01.005", "Buy Gate / sell OKX: +21.37 bps (+0.2137 %) gross, +1.37 bps (+0.0137 %) net", EventKind::Opportunity},
                  {"09:00:00.100", "TINY: Gate does not list the coin; checking every 60 s", EventKind::Listing}}}));
  auto lines = t.find_all("li");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> figures;
  for (const auto& line : lines) {
    // Child 0 is the time and child 1 the message, so only figures inside the message are
    // collected.
    auto message = line.element_children()[1];
    for (const auto& f : message.find_all("span.fig")) figures.push_back(f.text());
  }
  EXPECT_EQ(figures, (std::vector<std::string>{"+21.37 bps (+0.2137 %)", "+1.37 bps (+0.0137 %)", "60 s"}));
  EXPECT_EQ(lines[1].element_children()[1].text(), "TINY: Gate does not list the coin; checking every 60 s");
  // Read aloud the boxes would run together ("gross,+1.37"): each line is named by its time
  // and its message with the blanks they show.
  EXPECT_EQ(lines[0].attr("aria-label"),
            "09:00:01.005 Buy Gate / sell OKX: +21.37 bps (+0.2137 %) gross, +1.37 bps (+0.0137 %) net");
  EXPECT_EQ(lines[1].attr("aria-label"), "09:00:00.100 TINY: Gate does not list the coin; checking every 60 s");
}

TEST(EventLog, LinesAreKeyedFromTheOldest) {
  TestRoot t;
  t.mount(velmora::ui::component<EventLog>({.events = events(200)}));
  auto lines = t.find_all("li");
  ASSERT_EQ(lines.size(), 200u);
  // A key is the number of lines minus the line's index: 200 - 0 at the top, 200 - 1 below it, 200
  // - 199 at the end.
  EXPECT_EQ(lines.front().node()->key, "200");
  EXPECT_EQ(lines[1].node()->key, "199");
  EXPECT_EQ(lines.back().node()->key, "1");
}

TEST(EventLog, ANewLineAtTheTopKeepsTheNodesOfTheOthers) {
  velmora::ui::Signal<EventLogProps> shown(EventLogProps{.events = events(3)});
  TestRoot t;
  t.mount(velmora::ui::component<velmora_test::Host<EventLog>>({shown}));
  // The ids are copied out before the update, to be compared with those of the tree after the next
  // frame.
  std::vector<std::uint32_t> before;
  for (const auto& li : t.find_all("li")) before.push_back(li.id());
  shown.set(EventLogProps{.events = events(4)});
  t.frame();
  auto after = t.find_all("li");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].text(), "14:03:27.512line 4");
  EXPECT_EQ(after[0].node()->key, "4");
  // The old lines have moved down by one, hence i + 1 against i.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i + 1].id(), before[i]);
}

}  // namespace
