#include "ui/testing.hpp"

#include <stdexcept>

namespace velmora::ui::testing {

std::size_t ManualRuntime::pump() {
  std::size_t n = 0;
  while (!main_.empty()) {
    auto fn = std::move(main_.front());
    main_.pop_front();
    fn();
    ++n;
  }
  return n;
}

void ManualRuntime::settle() {
  for (;;) {
    io_.restart();
    std::size_t ran = io_.poll();
    ran += pump();
    if (ran == 0) return;
  }
}

TestRoot::TestRoot(Contexts contexts) : rt_(std::make_unique<ManualRuntime>()) {
  root_ = std::make_unique<Root>(
      rt_.get(), std::move(contexts), [this](std::string b) { batches_.push_back(std::move(b)); },
      [this] { requested_ = true; });
}

void TestRoot::mount(Node top) { root_->mount(std::move(top)); }

bool TestRoot::frame() {
  requested_ = false;
  return root_->frame();
}

Dom TestRoot::dom() const {
  auto d = root_->dom();
  if (!d) throw std::logic_error("nothing is shown");
  return *d;
}

std::vector<Dom> TestRoot::find_all(std::string_view selector) const {
  auto d = dom();
  auto all = d.find_all(selector);
  if (selector.find(' ') == std::string_view::npos && d.matches(selector)) all.insert(all.begin(), d);
  return all;
}

void TestRoot::click(std::string_view selector) { click(find(selector)); }

void TestRoot::click(const Dom& d) {
  root_->dispatch(d.id(), EventType::Click, {});
  frame();
}

void TestRoot::input(std::string_view selector, std::string_view value) {
  root_->dispatch(find(selector).id(), EventType::Input, EventData{std::string(value)});
  frame();
}

void TestRoot::submit(std::string_view selector) {
  root_->dispatch(find(selector).id(), EventType::Submit, {});
  frame();
}

}  // namespace velmora::ui::testing
