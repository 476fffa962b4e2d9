// The component layer without a browser: keyed lists, skipped renders, removal of
// components with their tasks and state, handler dispatch, and the batches it writes.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/batch.hpp"
#include "ui/component.hpp"
#include "ui/root.hpp"
#include "ui/testing.hpp"

namespace {

using namespace velmora::ui;
using velmora::ui::testing::TestRoot;

// A list of rows keyed by name; each row counts its renders and keeps a local counter.
struct RowProps {
  std::string name;
  friend bool operator==(const RowProps&, const RowProps&) = default;
};

int g_row_renders = 0;

class Row : public Component<RowProps> {
 public:
  Node render() override {
    ++g_row_renders;
    return h("li").cls("row").text(props().name).child(
        h("button").cls("bump").text(std::to_string(clicks_)).on_click([this] {
          ++clicks_;
          redraw();
        }));
  }

 private:
  int clicks_ = 0;
};

struct ListProps {
  std::vector<std::string> names;
  friend bool operator==(const ListProps&, const ListProps&) = default;
};

class List : public Component<ListProps> {
 public:
  Node render() override {
    std::vector<Node> rows;
    for (const auto& n : props().names) rows.push_back(component<Row>({n}).key(n));
    return h("ul").children(std::move(rows));
  }
};

// The page ids of the rows' elements, in shown order.
std::vector<std::uint32_t> row_ids(const TestRoot& t) {
  std::vector<std::uint32_t> out;
  for (const auto& d : t.find_all("li")) out.push_back(d.id());
  return out;
}

std::vector<std::string> row_texts(const TestRoot& t) {
  std::vector<std::string> out;
  for (const auto& d : t.find_all("li")) out.push_back(d.text());
  return out;
}

// A holder whose list can be replaced between frames.
struct HolderProps {
  friend bool operator==(const HolderProps&, const HolderProps&) = default;
};
Signal<std::vector<std::string>>* g_names = nullptr;

class Holder : public Component<NoProps> {
 public:
  Node render() override { return component<List>({names_.get()}); }
  Signal<std::vector<std::string>> names_{std::vector<std::string>{"a", "b", "c", "d"}};
  Holder() { g_names = &names_; }
};

struct KeyedCase {
  const char* what;
  std::vector<std::string> next;
};

TEST(UiLayer, KeyedListsKeepTheNodesOfRowsThatStay) {
  const KeyedCase cases[] = {
      {"insert in the middle", {"a", "b", "x", "c", "d"}},
      {"insert at the front", {"x", "a", "b", "c", "d"}},
      {"remove one", {"a", "c", "d"}},
      {"move last to first", {"d", "a", "b", "c"}},
      {"reverse", {"d", "c", "b", "a"}},
      {"swap two", {"a", "c", "b", "d"}},
      {"remove all", {}},
      {"replace all", {"p", "q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot t;
    t.mount(component<Holder>({}));
    auto before = row_ids(t);
    std::map<std::string, std::uint32_t> id_of;
    for (std::size_t i = 0; i < before.size(); ++i) id_of[std::string(1, static_cast<char>('a' + i))] = before[i];
    g_row_renders = 0;
    g_names->set(c.next);
    t.frame();
    EXPECT_EQ(row_texts(t).size(), c.next.size());
    auto after = row_ids(t);
    for (std::size_t i = 0; i < c.next.size(); ++i) {
      EXPECT_EQ(t.find_all("li")[i].text().substr(0, c.next[i].size()), c.next[i]);
      if (id_of.count(c.next[i])) {
        EXPECT_EQ(after[i], id_of[c.next[i]]) << c.next[i] << " kept its node";
      }
    }
    // Rows whose properties stayed equal are not rendered again.
    int fresh = 0;
    for (const auto& n : c.next) fresh += id_of.count(n) ? 0 : 1;
    EXPECT_EQ(g_row_renders, fresh);
  }
}

TEST(UiLayer, MovesOnlyWhatIsOutOfOrder) {
  TestRoot t;
  t.mount(component<Holder>({}));
  t.clear_batches();
  g_names->set({"d", "a", "b", "c"});
  t.frame();
  ASSERT_EQ(t.batches().size(), 1u);
  // One insert of "d" before "a"; nothing created, nothing removed.
  auto b = t.batches()[0];
  EXPECT_EQ(std::count(b.begin(), b.end(), '['), 2) << b;
  EXPECT_NE(b.find("[\"i\","), std::string::npos) << b;
}

TEST(UiLayer, EqualPropertiesRenderNothingAndSendNoBatch) {
  TestRoot t;
  t.mount(component<Holder>({}));
  auto renders = t.renders();
  t.clear_batches();
  g_names->set({"a", "b", "c", "d"});  // equal value, set again
  t.frame();
  // The holder renders again (its signal was set), the list's properties are equal.
  EXPECT_EQ(t.renders(), renders + 1);
  EXPECT_TRUE(t.batches().empty());
}

TEST(UiLayer, LocalStateStartsAgainWhenShownAgain) {
  TestRoot t;
  t.mount(component<Holder>({}));
  t.click(t.find_all("button.bump")[1]);
  t.click(t.find_all("button.bump")[1]);
  EXPECT_EQ(t.find_all("li")[1].text(), "b2");
  g_names->set({"a", "c", "d"});
  t.frame();
  g_names->set({"a", "b", "c", "d"});
  t.frame();
  EXPECT_EQ(t.find_all("li")[1].text(), "b0");
  EXPECT_EQ(t.find_all("li")[0].text(), "a0");
}

// A component with a ticking task that writes into a shared counter on the main thread.
struct TickerProps {
  std::shared_ptr<int> ticks;
  friend bool operator==(const TickerProps&, const TickerProps&) = default;
};

class Ticker : public Component<TickerProps> {
 public:
  Node render() override { return h("span").text("tick"); }
  void mounted() override {
    auto ticks = props().ticks;
    spawn([ticks](Task task) -> boost::asio::awaitable<void> {
      for (;;) {
        if (!co_await task.sleep(std::chrono::hours(1))) co_return;
        if (!co_await task.main([ticks] { ++*ticks; })) co_return;
      }
    });
  }
};

Signal<bool>* g_show = nullptr;

class Shower : public Component<TickerProps> {
 public:
  Shower() { g_show = &show_; }
  Node render() override {
    auto n = h("div");
    if (show_.get()) n.child(component<Ticker>({props().ticks}));
    return n;
  }
  Signal<bool> show_{true};
};

TEST(UiLayer, ARemovedComponentsTasksEnd) {
  auto ticks = std::make_shared<int>(0);
  TestRoot t;
  t.mount(component<Shower>({ticks}));
  t.runtime().settle();
  // The task holds the counter while it sleeps.
  EXPECT_EQ(ticks.use_count(), 4);  // ours, the two props copies, the task's
  g_show->set(false);
  t.frame();
  t.runtime().settle();
  // Its sleep was cancelled and the coroutine ended, dropping its copy.
  EXPECT_EQ(ticks.use_count(), 2);
  EXPECT_EQ(*ticks, 0);
  EXPECT_TRUE(t.find_all("span").empty());
}

// Clicks bubble from the target upwards until a handler stops them.
struct BubbleProps {
  std::shared_ptr<std::vector<std::string>> log;
  friend bool operator==(const BubbleProps&, const BubbleProps&) = default;
};

class Bubble : public Component<BubbleProps> {
 public:
  Node render() override {
    auto log = props().log;
    return h("div")
        .cls("outer")
        .on_click([log] { log->push_back("outer"); })
        .child(h("div")
                   .cls("middle")
                   .on_click([log] { log->push_back("middle"); })
                   .child(h("button").cls("plain").text("plain"))
                   .child(h("button").cls("stopper").text("x").on_click([log] { log->push_back("stopper"); },
                                                                         stop | prevent)));
  }
};

TEST(UiLayer, HandlersDispatchToTheirNodeAndHonourStopPropagation) {
  struct Case {
    const char* target;
    std::vector<std::string> calls;
    bool prevented;
  };
  const Case cases[] = {
      {"button.plain", {"middle", "outer"}, false},
      {"button.stopper", {"stopper"}, true},
      {"div.middle", {"middle", "outer"}, false},
      {"div.outer", {"outer"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto log = std::make_shared<std::vector<std::string>>();
    TestRoot t;
    t.mount(component<Bubble>({log}));
    auto target = t.find(c.target);
    EXPECT_EQ(t.root().prevents(target.id(), EventType::Click), c.prevented);
    t.click(target);
    EXPECT_EQ(*log, c.calls);
  }
}

struct NameProps {
  std::string name;
  friend bool operator==(const NameProps&, const NameProps&) = default;
};
struct Name : Component<NameProps> {
  Node render() override { return h("span").cls("name").text(props().name); }
};

TEST(UiLayer, OutsideTextIsWrittenAsATextOperation) {
  TestRoot t;
  t.mount(component<Name>({"<img src=x onerror=alert(1)>\"\\\n\xe2\x80\xa8\xff"}));
  ASSERT_EQ(t.batches().size(), 1u);
  EXPECT_EQ(t.batches()[0],
            "[[\"e\",1,\"span\"],[\"c\",1,\"name\"],[\"t\",2,\"<img src=x onerror=alert(1)>\\\"\\\\\\n\xe2\x80\xa8\xef\xbf\xbd\"],"
            R"(["i",1,2,0],["i",0,1,0]])");
  EXPECT_EQ(t.find("span").text(), "<img src=x onerror=alert(1)>\"\\\n\xe2\x80\xa8\xff");
}

struct Field : Component<NoProps> {
  Node render() override {
    return h("form")
        .on_submit([this] {
          text_.clear();
          redraw();
        })
        .child(h("input").value(text_).on_input([this](const std::string& v) {
          text_ = v;
          redraw();
        }));
  }
  std::string text_;
};

TEST(UiLayer, InputValueIsSentOnlyWhenTheApplicationChoosesAnother) {
  TestRoot t;
  t.mount(component<Field>({}));
  t.clear_batches();
  // The field already holds what the user typed: writing it back could only undo a newer
  // keystroke, so nothing is sent.
  t.input("input", "b");
  t.input("input", "bt");
  EXPECT_TRUE(t.batches().empty());
  // The field cleared by the application: sent with the count of input events it saw, so
  // the page applies it only when the user typed nothing since.
  const auto id = t.find("input").id();
  t.submit("form");
  ASSERT_EQ(t.batches().size(), 1u);
  EXPECT_EQ(t.batches()[0], "[[\"v\"," + std::to_string(id) + ",\"\",2]]");
  EXPECT_TRUE(t.root().prevents(t.find("form").id(), EventType::Submit));
}

struct UpperField : Component<NoProps> {
  Node render() override {
    return h("input").value(text_).on_input([this](const std::string& v) {
      text_.clear();
      for (char c : v) text_ += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      redraw();
    });
  }
  std::string text_;
};

TEST(UiLayer, AValueTheHandlerChangesGoesBackWithTheInputCount) {
  TestRoot t;
  t.mount(component<UpperField>({}));
  t.clear_batches();
  const auto id = std::to_string(t.find("input").id());
  t.input("input", "u");
  t.input("input", "Us");
  ASSERT_EQ(t.batches().size(), 2u);
  EXPECT_EQ(t.batches()[0], "[[\"v\"," + id + ",\"U\",1]]");
  EXPECT_EQ(t.batches()[1], "[[\"v\"," + id + ",\"US\",2]]");
}

}  // namespace

namespace {

// A component that shows several siblings without an element of its own.
Signal<int>* g_parts = nullptr;

class Parts : public Component<NoProps> {
 public:
  Parts() { g_parts = &count_; }
  Node render() override {
    auto f = fragment();
    for (int i = 0; i < count_.get(); ++i) f.child(h("p").key(std::to_string(i)).text("p" + std::to_string(i)));
    return f;
  }
  Signal<int> count_{2};
};

class Around : public Component<NoProps> {
 public:
  Node render() override {
    return h("main").child(h("h1").text("top")).child(component<Parts>({})).child(h("footer").text("end"));
  }
};

std::vector<std::string> child_tags(const Dom& d) {
  std::vector<std::string> out;
  for (const auto& c : d.element_children()) out.push_back(c.tag() + ":" + c.text());
  return out;
}

TEST(UiLayer, AFragmentPlacesItsChildrenInTheHoldingElement) {
  TestRoot t;
  t.mount(component<Around>({}));
  using V = std::vector<std::string>;
  EXPECT_EQ(child_tags(t.dom()), (V{"h1:top", "p:p0", "p:p1", "footer:end"}));
  auto footer = t.find("footer").id();
  for (int n : {3, 0, 1}) {
    SCOPED_TRACE(n);
    g_parts->set(n);
    t.frame();
    V want{"h1:top"};
    for (int i = 0; i < n; ++i) want.push_back("p:p" + std::to_string(i));
    want.push_back("footer:end");
    EXPECT_EQ(child_tags(t.dom()), want);
    EXPECT_EQ(t.find("footer").id(), footer);
  }
  // The last batch inserts p0 before the footer: a fragment's children go where it stands.
  const auto& last = t.batches().back();
  EXPECT_NE(last.find(fmt::format(",{}]", footer)), std::string::npos) << last;
}

// A column like the watchlist's: a note that comes and goes before an unkeyed form, and one
// after it. Bit 0 shows the note before, bit 1 the one after.
Signal<int>* g_notes = nullptr;

class NoteAndFormColumn : public Component<NoProps> {
 public:
  NoteAndFormColumn() { g_notes = &notes_; }
  Node render() override {
    Node before, after;
    if (notes_.get() & 1) before = h("p").text("before");
    if (notes_.get() & 2) after = h("p").text("after");
    return h("aside")
        .child(h("h3").text("list"))
        .child(std::move(before))
        .child(h("form").child(h("input").value("").on_input([](const std::string&) {})))
        .child(std::move(after))
        .child(h("p").text("footer"));
  }
  Signal<int> notes_{0};
};

TEST(UiLayer, ChildrenThatComeAndGoLeaveTheirUnkeyedSiblingsInPlace) {
  TestRoot t;
  t.mount(component<NoteAndFormColumn>({}));
  const auto form = t.find("form").id();
  const auto input = t.find("input").id();
  const auto footer = t.find_all("p").back().id();
  using V = std::vector<std::string>;
  for (int notes : {1, 0, 2, 3, 1, 2, 0}) {
    SCOPED_TRACE(notes);
    t.clear_batches();
    g_notes->set(notes);
    t.frame();
    V want{"h3:list"};
    if (notes & 1) want.push_back("p:before");
    want.push_back("form:");
    if (notes & 2) want.push_back("p:after");
    want.push_back("p:footer");
    EXPECT_EQ(child_tags(t.dom()), want);
    // The same form, field and footer: the page moves nothing of them and creates none again.
    EXPECT_EQ(t.find("form").id(), form);
    EXPECT_EQ(t.find("input").id(), input);
    EXPECT_EQ(t.find_all("p").back().id(), footer);
    ASSERT_EQ(t.batches().size(), 1u);
    const auto& b = t.batches()[0];
    for (auto id : {form, input, footer}) {
      EXPECT_EQ(b.find(fmt::format("\"i\",{},{},", t.dom().id(), id)), std::string::npos) << b;
      EXPECT_EQ(b.find(fmt::format("\"d\",{}]", id)), std::string::npos) << b;
    }
    EXPECT_EQ(b.find("\"input\""), std::string::npos) << b;
    EXPECT_EQ(b.find("\"form\""), std::string::npos) << b;
  }
}

}  // namespace
