#pragma once
// Rendering components without a browser: a runtime whose main-thread work waits in a
// queue until pumped, and a root that records its batches and fires events by selector.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ui/component.hpp"
#include "ui/root.hpp"

namespace velmora::ui::testing {

class ManualRuntime : public Runtime {
 public:
  boost::asio::io_context& io() override { return io_; }
  void post_main(std::function<void()> fn) override { main_.push_back(std::move(fn)); }
  // Runs the main-thread work queued so far and what it queues in turn; the count run.
  std::size_t pump();
  // Runs the runtime's ready handlers and the main-thread work until both are idle.
  void settle();

 private:
  boost::asio::io_context io_;
  std::deque<std::function<void()>> main_;
};

class TestRoot {
 public:
  explicit TestRoot(Contexts contexts = {});
  // Mounts `top` and runs its first frame.
  void mount(Node top);
  // Runs a frame now; true when it sent a batch.
  bool frame();
  // The shown top element; throws when nothing is shown.
  [[nodiscard]] Dom dom() const;
  [[nodiscard]] Dom find(std::string_view selector) const { return dom().find(selector); }
  [[nodiscard]] std::vector<Dom> find_all(std::string_view selector) const;

  // Fire an event at the first element matching `selector` (or at `d`), then run a frame.
  void click(std::string_view selector);
  void click(const Dom& d);
  void input(std::string_view selector, std::string_view value);
  void submit(std::string_view selector);

  [[nodiscard]] const std::vector<std::string>& batches() const { return batches_; }
  void clear_batches() { batches_.clear(); }
  [[nodiscard]] std::uint64_t renders() const { return root_->renders(); }
  [[nodiscard]] bool frame_requested() const { return requested_; }
  ManualRuntime& runtime() { return *rt_; }
  Root& root() { return *root_; }

 private:
  std::unique_ptr<ManualRuntime> rt_;
  std::unique_ptr<Root> root_;
  std::vector<std::string> batches_;
  bool requested_ = false;
};

}  // namespace velmora::ui::testing
