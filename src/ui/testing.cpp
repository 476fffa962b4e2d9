/*
 * Reads the mounted tree as the page would show it and drives a Root without a browser. Views look
 * through components and flatten fragments, so a test sees the elements and texts of the page
 * rather than the nodes that made them. A TestRoot keeps the batches its Root writes, and its
 * click, input and submit dispatch events by page id and then run one frame. Work posted to the
 * main thread waits in ManualRuntime until pump or settle runs it. Views point straight into the
 * mounted tree, so one must not be used after a frame has removed its node.
 */
#include "ui/testing.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/jupiter.hpp"

namespace velmora::ui {

namespace {

// Compares whole words split at spaces, so "btn" is not found in "btn-wide". After trailing spaces
// the last round starts at the end of the list, where substr still gives an empty view and does
// not throw.
bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// The element, text or fragment a child stands for, through components.
const MNode* shown(const MNode* n) {
  while (n && n->kind == Node::Kind::Component) n = n->rendered.get();
  // An empty node and a component that rendered nothing both become null, so callers need one
  // test.
  if (!n || n->kind == Node::Kind::Empty) return nullptr;
  return n;
}

// The elements and texts a node shows in its parent element, fragments flattened.
void shown_all(const MNode* n, std::vector<Dom>& out) {
  // One child can add several entries: a component that renders a fragment of three texts adds
  // three.
  const MNode* s = shown(n);
  if (!s) return;
  if (s->kind == Node::Kind::Fragment) {
    for (const auto& c : s->children) shown_all(c.get(), out);
    return;
  }
  out.emplace_back(s);
}

void collect_text(const MNode* n, std::string& out) {
  if (!n) return;
  if (n->kind == Node::Kind::Text) {
    out += n->text;
    return;
  }
  // What a component shows hangs on `rendered`, not on `children`, so it needs its own branch.
  if (n->kind == Node::Kind::Component) {
    collect_text(n->rendered.get(), out);
    return;
  }
  for (const auto& c : n->children) collect_text(c.get(), out);
}

// Quotes are escaped too because html() also uses this for attribute values inside double quotes.
void escape_html(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

bool Dom::has_class(std::string_view c) const { return has_word(n_->classes, c); }

// Searches `attrs` alone; the class list and the field's value are separate members with accessors
// of their own.
std::optional<std::string> Dom::attr(std::string_view name) const {
  for (const auto& [k, v] : n_->attrs)
    if (k == name) return v;
  return std::nullopt;
}

std::string Dom::text() const {
  std::string out;
  collect_text(n_, out);
  return out;
}

std::vector<Dom> Dom::children() const {
  std::vector<Dom> out;
  for (const auto& c : n_->children) shown_all(c.get(), out);
  return out;
}

std::vector<Dom> Dom::element_children() const {
  std::vector<Dom> out;
  for (const auto& c : children())
    if (!c.is_text()) out.push_back(c);
  return out;
}

bool Dom::matches(std::string_view selector) const {
  // A fragment can be the root of a view but has no tag or classes of its own, so not even "*"
  // matches it.
  if (is_text() || n_->kind == Node::Kind::Fragment) return false;
  if (selector == "*") return true;
  // "button.primary.wide" has its first dot at 6, so the tag is "button". Without a dot the whole
  // selector is the tag and the loop is skipped; with a leading dot the tag is empty and fits
  // every element.
  std::size_t dot = selector.find('.');
  std::string_view tag = selector.substr(0, dot);
  if (!tag.empty() && tag != n_->tag) return false;
  while (dot != std::string_view::npos) {
    std::size_t next = selector.find('.', dot + 1);
    // Continuing the example: the next dot is at 14, so 7 characters from 7 give "primary"; then
    // no dot follows and the rest from 15 gives "wide". Every class must be present.
    std::string_view cls = selector.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
    if (!has_word(n_->classes, cls)) return false;
    dot = next;
  }
  return true;
}

std::vector<Dom> Dom::find_all(std::string_view selector) const {
  // "a b": every b below an a.
  if (auto space = selector.find(' '); space != std::string_view::npos) {
    std::vector<Dom> out;
    // With nested outer matches the same inner node is reached once from each, so nodes already
    // taken are skipped by address. The inner search gets the rest of the selector, which lets "a
    // b c" work by recursion.
    std::vector<const MNode*> seen;
    for (const auto& outer : find_all(selector.substr(0, space)))
      for (const auto& inner : outer.find_all(selector.substr(space + 1)))
        if (std::find(seen.begin(), seen.end(), inner.node()) == seen.end()) {
          seen.push_back(inner.node());
          out.push_back(inner);
        }
    return out;
  }
  std::vector<Dom> out;
  // Tests each child before going below it, which gives document order. The starting node itself
  // is not tested.
  std::function<void(const Dom&)> walk = [&](const Dom& d) {
    for (const auto& c : d.children()) {
      if (c.matches(selector)) out.push_back(c);
      walk(c);
    }
  };
  walk(*this);
  return out;
}

Dom Dom::find(std::string_view selector) const {
  // A selector without a space may match this node itself. One with a space is searched from the
  // children down, so this node does not count as the outer one.
  if (selector.find(' ') == std::string_view::npos && matches(selector)) return *this;
  auto all = find_all(selector);
  if (all.empty()) throw std::out_of_range(fmt::format("no element matches \"{}\"", selector));
  return all.front();
}

std::string Dom::html() const {
  std::string out;
  if (is_text()) {
    escape_html(out, n_->text);
    return out;
  }
  if (n_->kind == Node::Kind::Fragment) {
    for (const auto& c : children()) out += c.html();
    return out;
  }
  out += '<';
  out += n_->tag;
  if (!n_->classes.empty()) {
    out += " class=\"";
    escape_html(out, n_->classes);
    out += '"';
  }
  for (const auto& [k, v] : n_->attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escape_html(out, v);
    out += '"';
  }
  if (n_->value) {
    out += " value=\"";
    escape_html(out, *n_->value);
    out += '"';
  }
  out += '>';
  // children() has already looked through components and fragments, so neither leaves a trace in
  // the markup. Each element gets a closing tag, inputs too.
  for (const auto& c : children()) out += c.html();
  out += "</";
  out += n_->tag;
  out += '>';
  return out;
}

std::optional<Dom> shown_top(const Root& root) {
  const MNode* s = shown(root.top());
  if (!s) return std::nullopt;
  return Dom(s);
}

}  // namespace velmora::ui

namespace velmora::ui::testing {


std::size_t ManualRuntime::pump() {
  std::size_t n = 0;
  while (!main_.empty()) {
    // Taken off the queue before it runs, because the function may post more work to the same
    // queue.
    auto fn = std::move(main_.front());
    main_.pop_front();
    fn();
    ++n;
  }
  return n;
}

void ManualRuntime::settle() {
  for (;;) {
    // An io_context that ran out of work is stopped, and poll() would then return 0 at once;
    // restart() lets it run handlers again. Handlers and main-thread work can each queue the
    // other, so the loop ends only after a round that ran neither. Timers not yet due are not
    // waited for.
    io_.restart();
    std::size_t ran = io_.poll();
    ran += pump();
    if (ran == 0) return;
  }
}

TestRoot::TestRoot(Contexts contexts) : rt_(std::make_unique<ManualRuntime>()) {
  // The root gets a plain pointer to the runtime; `rt_` is declared before `root_` and so is
  // destroyed after it.
  root_ = std::make_unique<Root>(
      rt_.get(), std::move(contexts), [this](std::string b) { batches_.push_back(std::move(b)); },
      [this] { requested_ = true; });
}

void TestRoot::mount(Node top) { root_->mount(std::move(top)); }

bool TestRoot::frame() {
  // Cleared before the frame, so that a request made while rendering still shows in
  // frame_requested().
  requested_ = false;
  return root_->frame();
}

Dom TestRoot::dom() const {
  auto d = shown_top(*root_);
  if (!d) throw std::logic_error("nothing is shown");
  return *d;
}

std::vector<Dom> TestRoot::find_all(std::string_view selector) const {
  auto d = dom();
  auto all = d.find_all(selector);
  // Dom::find_all leaves out its starting node, so a matching top is put in front, where document
  // order has it.
  if (selector.find(' ') == std::string_view::npos && d.matches(selector)) all.insert(all.begin(), d);
  return all;
}

void TestRoot::click(std::string_view selector) { click(find(selector)); }

void TestRoot::click(const Dom& d) {
  root_->dispatch(d.id(), EventType::Click, {});
  frame();
}

void TestRoot::input(std::string_view selector, std::string_view value) {
  // Counted per field as the page counts them.
  const auto id = find(selector).id();
  // A new id starts at 0 in the map, so a field's first event carries 1.
  root_->dispatch(id, EventType::Input, EventData{std::string(value), ++input_seq_[id]});
  frame();
}

void TestRoot::submit(std::string_view selector) {
  const Dom form = find(selector);
  // As the page does: a handler with `clear` on the way empties the form's text fields once the
  // submit is forwarded, each with an input event.
  bool clear = false;
  for (const MNode* n = form.node(); n; n = n->parent) {
    if (n->kind != Node::Kind::Element) continue;
    const auto& h = n->handlers[static_cast<std::size_t>(EventType::Submit)];
    if (!h) continue;
    // Read before the stop test, so the handler that stops propagation still has its own flag
    // counted.
    clear = clear || h->clear_fields;
    if (h->stop_propagation) break;
  }
  std::vector<std::uint32_t> emptied;
  if (clear)
    for (const auto& f : form.find_all("input")) {
      // An input without a type counts as a text field. Fields with no value, or with nothing left
      // after trim_key, get no event.
      const auto type = f.attr("type");
      if ((!type || *type == "text") && f.value() &&
          !velmora_core::jupiter::trim_key(*f.value()).empty())
        emptied.push_back(f.id());
    }
  // The submit goes first, so its handlers run before the input events that report the fields as
  // empty.
  root_->dispatch(form.id(), EventType::Submit, {});
  for (auto id : emptied) root_->dispatch(id, EventType::Input, EventData{"", ++input_seq_[id]});
  frame();
}

}  // namespace velmora::ui::testing
