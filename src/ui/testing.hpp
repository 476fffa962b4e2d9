#pragma once
// Rendering components without a browser: a read-only view of what a root shows, a runtime
// whose main-thread work waits in a queue until pumped, and a root that records its batches
// and fires events by selector.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ui/component.hpp"
#include "ui/root.hpp"

namespace velmora::ui {

// A read-only view of a shown element or text, for tests.
class Dom {
 public:
  explicit Dom(const MNode* n) : n_(n) {}
  [[nodiscard]] bool is_text() const { return n_->kind == Node::Kind::Text; }
  [[nodiscard]] std::uint32_t id() const { return n_->id; }
  [[nodiscard]] const std::string& tag() const { return n_->tag; }
  [[nodiscard]] const std::string& classes() const { return n_->classes; }
  [[nodiscard]] bool has_class(std::string_view c) const;
  [[nodiscard]] std::optional<std::string> attr(std::string_view name) const;
  [[nodiscard]] const std::optional<std::string>& value() const { return n_->value; }
  // The concatenated text of every text node below, in order.
  [[nodiscard]] std::string text() const;
  // Element and text children as the page shows them.
  [[nodiscard]] std::vector<Dom> children() const;
  [[nodiscard]] std::vector<Dom> element_children() const;
  // Every element below (depth first) matching "tag", ".class", "tag.class.other" or "*",
  // or "outer inner" for an inner one below an outer one.
  [[nodiscard]] std::vector<Dom> find_all(std::string_view selector) const;
  // The first match; throws std::out_of_range when there is none.
  [[nodiscard]] Dom find(std::string_view selector) const;
  [[nodiscard]] bool matches(std::string_view selector) const;
  // The markup the page shows, with texts escaped (for comparisons in tests).
  [[nodiscard]] std::string html() const;
  [[nodiscard]] const MNode* node() const { return n_; }

 private:
  const MNode* n_;
};

// What `root` shows: the top's element (none while it renders nothing).
std::optional<Dom> shown_top(const Root& root);

}  // namespace velmora::ui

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
  std::unordered_map<std::uint32_t, std::uint32_t> input_seq_;
  bool requested_ = false;
};

}  // namespace velmora::ui::testing
