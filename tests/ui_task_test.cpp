// A component's task hands work to the main thread: the work runs once, and what it
// captured is released once, whatever it holds.

#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "ui/component.hpp"
#include "ui/testing.hpp"

namespace {

using namespace velmora::ui;

struct CounterProps {
  std::shared_ptr<int> runs;
  friend bool operator==(const CounterProps&, const CounterProps&) = default;
};

class Counter : public Component<CounterProps> {
 public:
  Node render() override { return h("b").text("x"); }
  void mounted() override {
    auto runs = props().runs;
    spawn([runs](Task t) -> boost::asio::awaitable<void> {
      if (!co_await t.sleep(std::chrono::nanoseconds(0))) co_return;
      // Large enough that std::function keeps it on the heap.
      std::function<void()> work = [runs, pad = std::array<char, 64>{}] { *runs += 1 + pad[0]; };
      co_await t.main(work);
    });
  }
};

TEST(UiTask, MainRunsTheWorkOnceAndReleasesItsCapturesOnce) {
  auto runs = std::make_shared<int>(0);
  velmora::ui::testing::TestRoot t;
  t.mount(component<Counter>({runs}));
  ASSERT_EQ(runs.use_count(), 3);  // ours, the properties, the task's
  t.runtime().settle();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(runs.use_count(), 2) << "the task and its work let go of theirs, once";
}

// A task of the run's store goes on whatever roots come and go, and ends with the store.
TEST(UiTask, ARunsTaskEndsWithItsStoreOnly) {
  velmora::ui::testing::ManualRuntime rt;
  auto runs = std::make_shared<int>(0);
  auto body = [runs](Task t) -> boost::asio::awaitable<void> {
    if (!co_await t.sleep(std::chrono::nanoseconds(0))) co_return;
    std::function<void()> work = [runs] { ++*runs; };
    co_await t.main(work);
  };
  {
    Lasting run;
    {
      velmora::ui::testing::TestRoot page;  // a page mounted and gone meanwhile
      page.mount(component<Counter>({std::make_shared<int>(0)}));
      run.spawn(&rt, body);
    }
    rt.settle();
    EXPECT_EQ(*runs, 1);
  }
  {
    Lasting run;
    run.spawn(&rt, body);
  }
  rt.settle();
  EXPECT_EQ(*runs, 1) << "a task whose store is gone runs nothing";
  EXPECT_EQ(runs.use_count(), 2) << "ours and the body's; the tasks let go of theirs";
}

}  // namespace
