/*
 * Keeps a tree of mounted nodes in step with what components render and turns each difference into
 * page operations. mount() builds the tree and sends the first batch; afterwards mark_dirty()
 * leaves flags up the parent chain and asks for a frame, and frame() follows them down,
 * re-rendering and diffing only what is marked. One Writer collects the operations of a pass, and
 * flush() hands them to the sink before mounted() runs. Events come back by node id through
 * dispatch(), which finds its target in the same id map that create() fills and destroy() clears.
 */
#include "ui/root.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "ui/batch.hpp"

namespace velmora::ui {

// Collects the topmost page nodes this one contributes to its element, in order, without going
// inside elements. A fragment of text 4, an empty node and a component that rendered a fragment of
// 5 and 6 gives 4, 5, 6.
void MNode::dom_ids(std::vector<std::uint32_t>& out) const {
  switch (kind) {
    case Node::Kind::Empty: return;
    case Node::Kind::Element:
    case Node::Kind::Text: out.push_back(id); return;
    case Node::Kind::Component:
      // Null until the first render is done; such a component contributes no ids.
      if (rendered) rendered->dom_ids(out);
      return;
    case Node::Kind::Fragment:
      for (const auto& c : children)
        if (c) c->dom_ids(out);
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Root

struct Root::Writer {
  Batch batch;
};

// Renders nothing until mount(). Either callback may be empty: flush() and mark_dirty() test them
// before calling.
Root::Root(Runtime* runtime, Contexts contexts, std::function<void(std::string)> sink,
           std::function<void()> request_frame)
    : runtime_(runtime),
      contexts_(std::move(contexts)),
      sink_(std::move(sink)),
      request_frame_(std::move(request_frame)) {}

// Ends tasks and drops subscriptions while the root's members still exist; no operation is sent to
// the page.
Root::~Root() {
  if (top_) unmount_components(*top_);
}

void Root::mount(Node top) {
  Writer w;
  in_frame_ = true;
  // With no owner, a top component has a null parent_, so its context lookup goes from its own
  // values straight to the launch contexts.
  top_ = create(top, nullptr, nullptr, w);
  body_order_ = top_->dom_ids();
  for (auto id : body_order_) w.batch.insert(0, id, 0);
  in_frame_ = false;
  flush(w);
}

bool Root::frame() {
  // Cleared first, so that a redraw from here on can ask for another frame.
  frame_requested_ = false;
  if (!top_) return false;
  Writer w;
  in_frame_ = true;
  refresh(*top_, w);
  // The top itself may have changed what it shows.
  auto want = top_->dom_ids();
  // The top's nodes have no holding element, so place_children() can't order them. Appending every
  // id again in turn leaves the body in the wanted order.
  if (want != body_order_) {
    for (auto id : want) w.batch.insert(0, id, 0);
    body_order_ = std::move(want);
  }
  // Lowered before flush(), so a redraw() from mounted() takes the ordinary request path in
  // mark_dirty().
  in_frame_ = false;
  bool any = !w.batch.empty();
  flush(w);
  return any;
}

void Root::flush(Writer& w) {
  last_ops_ = w.batch.size();
  if (!w.batch.empty() && sink_) sink_(w.batch.take());
  // Runs from a local list, after the sink has received the batch holding the new nodes.
  auto mounted = std::move(newly_mounted_);
  newly_mounted_.clear();
  for (auto* c : mounted) c->mounted();
}

void Root::mark_dirty(MNode* m) {
  if (!m || m->dirty) return;
  m->dirty = true;
  for (MNode* p = m->parent; p; p = p->parent) {
    if (p->dirty_below) break;
    p->dirty_below = true;
  }
  // Outside a pass, marks on several components before the next frame share one request.
  if (!frame_requested_ && !in_frame_) {
    frame_requested_ = true;
    if (request_frame_) request_frame_();
  } else if (in_frame_) {
    // Set while rendering (a handler in render, or mounted()): one more frame.
    frame_requested_ = false;
    if (request_frame_) {
      frame_requested_ = true;
      request_frame_();
    }
  }
}

// Components and fragments have no page node, so they are skipped. Null means that the body holds
// the content.
MNode* Root::element_parent(MNode* m) const {
  MNode* p = m->parent;
  while (p && (p->kind == Node::Kind::Component || p->kind == Node::Kind::Fragment)) p = p->parent;
  return p;
}

// Builds the mounted subtree for v. Nodes live on the heap, so the raw pointers in parent, by_id_
// and node_ stay valid when their unique_ptr moves between vectors.
std::unique_ptr<MNode> Root::create(const Node& v, MNode* parent, ComponentBase* owner, Writer& w) {
  auto m = std::make_unique<MNode>();
  m->kind = v.kind();
  m->key = v.key_value();
  m->parent = parent;
  switch (v.kind()) {
    case Node::Kind::Empty: break;
    case Node::Kind::Fragment:
      // Its element parent places the children.
      for (const auto& c : v.kids()) m->children.push_back(create(c, m.get(), owner, w));
      break;
    case Node::Kind::Text:
      m->id = next_id_++;
      m->text = v.text_value();
      by_id_[m->id] = m.get();
      w.batch.text(m->id, m->text);
      break;
    case Node::Kind::Element: {
      m->id = next_id_++;
      by_id_[m->id] = m.get();
      m->tag = v.tag();
      w.batch.element(m->id, m->tag);
      m->classes = v.classes();
      if (!m->classes.empty()) w.batch.classes(m->id, m->classes);
      m->attrs = v.attrs();
      for (const auto& [k, val] : m->attrs) w.batch.attr(m->id, k, val);
      m->value = v.input_value();
      if (m->value) w.batch.value(m->id, *m->value, 0);
      for (std::size_t t = 0; t < kEventTypes; ++t) {
        m->handlers[t] = v.handler(static_cast<EventType>(t));
        if (m->handlers[t]) w.batch.handler(m->id, t, handler_flags(*m->handlers[t]));
      }
      for (const auto& c : v.kids()) m->children.push_back(create(c, m.get(), owner, w));
      // Children exist by now but are not yet attached; with dom_order still empty, each gets an
      // insert.
      place_children(*m, w);
      break;
    }
    case Node::Kind::Component: {
      const auto& spec = *v.component();
      m->type = spec.type;
      m->props = spec.props;
      m->instance = spec.make();
      // Properties and the links below must be set before rendering: props() dereferences the
      // assigned pointer, and context() climbs parent_.
      spec.assign(*m->instance, spec.props);
      m->instance->root_ = this;
      m->instance->node_ = m.get();
      m->instance->parent_ = owner;
      render_component(*m, w);
      // Queued after its own subtree was rendered, so within a new subtree mounted() reaches
      // children before their parent.
      newly_mounted_.push_back(m->instance.get());
      break;
    }
  }
  return m;
}

// Renders the instance and reconciles the result with what it showed before. standalone means that
// no caller up to the holding element compares ids, so the component must have its nodes re-placed
// itself.
void Root::render_component(MNode& m, Writer& w, bool standalone) {
  ComponentBase* c = m.instance.get();
  // Readers are registered anew by each render, so a signal read last time but not this time no
  // longer triggers one.
  c->drop_subscriptions();
  ComponentBase* before = current_component();
  set_current_component(c);
  Node out;
  try {
    out = c->render();
  } catch (...) {
    // Restored on this path too; otherwise later Signal::get() calls would subscribe a component
    // that is not rendering.
    set_current_component(before);
    throw;
  }
  set_current_component(before);
  ++renders_;
  m.dirty = false;
  m.dirty_below = false;
  // Same kind, and same tag or component type, keeps the mounted node with its state. A div
  // replaced by a form is destroyed and built anew.
  if (m.rendered && m.rendered->kind == out.kind() &&
      (out.kind() != Node::Kind::Element || m.rendered->tag == out.tag()) &&
      (out.kind() != Node::Kind::Component || m.rendered->type == out.component()->type)) {
    auto old_ids = m.dom_ids();
    update(*m.rendered, out, c, w);
    if (standalone && m.dom_ids() != old_ids) after_dom_change(m, w);
  } else {
    auto old_ids = m.dom_ids();
    if (m.rendered) destroy(*m.rendered, w, true);
    m.rendered = create(out, &m, c, w);
    if (standalone && m.dom_ids() != old_ids) after_dom_change(m, w);
  }
}

// A component's contribution to the page changed outside a reconcile of its parent:
// re-place the children of the element that holds it.
void Root::after_dom_change(MNode& m, Writer& w) {
  MNode* p = element_parent(&m);
  if (p) {
    place_children(*p, w);
  } else if (&m == top_.get()) {
    // The top: frame() places it in the body.
  }
}

// Requires that m and v match in kind, and in tag or component type; callers check this. The page
// id is kept, and only differences are written.
void Root::update(MNode& m, const Node& v, ComponentBase* owner, Writer& w) {
  // Matched siblings already share the key, but a component's rendered root is matched without it
  // and may bring another.
  m.key = v.key_value();
  switch (m.kind) {
    case Node::Kind::Empty: break;
    case Node::Kind::Fragment: update_children(m, v.kids(), owner, w); break;
    case Node::Kind::Text:
      if (m.text != v.text_value()) {
        m.text = v.text_value();
        w.batch.set_text(m.id, m.text);
      }
      break;
    case Node::Kind::Element: {
      if (m.classes != v.classes()) {
        m.classes = v.classes();
        w.batch.classes(m.id, m.classes);
      }
      // From title=a, data-heir=g to title=b this writes title=b and removes data-heir. A mere
      // change of order writes nothing.
      if (m.attrs != v.attrs()) {
        for (const auto& [k, val] : v.attrs()) {
          auto it = std::find_if(m.attrs.begin(), m.attrs.end(), [&](const auto& a) { return a.first == k; });
          if (it == m.attrs.end() || it->second != val) w.batch.attr(m.id, k, val);
        }
        for (const auto& [k, val] : m.attrs) {
          auto it = std::find_if(v.attrs().begin(), v.attrs().end(), [&](const auto& a) { return a.first == k; });
          if (it == v.attrs().end()) w.batch.remove_attr(m.id, k);
        }
        m.attrs = v.attrs();
      }
      // m.value may come from dispatch() rather than the last render. If "ab" was rendered and the
      // user typed "abc" as input 3, rendering "abc" sends nothing, while rendering "ab" sends it
      // with 3.
      if (v.input_value() && m.value != v.input_value()) w.batch.value(m.id, *v.input_value(), m.input_seq);
      m.value = v.input_value();
      for (std::size_t t = 0; t < kEventTypes; ++t) {
        const auto& nh = v.handler(static_cast<EventType>(t));
        int old_flags = m.handlers[t] ? handler_flags(*m.handlers[t]) : 0;
        int new_flags = nh ? handler_flags(*nh) : 0;
        // Only flags reach the page, 0 standing for no handler. A new closure with the same flags
        // costs no operation but is still stored, so its fresh captures are used.
        if (old_flags != new_flags) w.batch.handler(m.id, t, new_flags);
        m.handlers[t] = nh;
      }
      update_children(m, v.kids(), owner, w);
      break;
    }
    case Node::Kind::Component: {
      const auto& spec = *v.component();
      bool same = spec.props_equal(m.props.get(), spec.props.get());
      if (!same) {
        m.props = spec.props;
        spec.assign(*m.instance, spec.props);
      }
      if (!same || m.dirty) {
        render_component(m, w);
      } else if (m.dirty_below) {
        // Equal properties skip this render, yet marked descendants still need theirs. False,
        // because the caller compares this component's ids itself.
        refresh(m, w, false);
      }
      break;
    }
  }
}

namespace {

bool compatible(const MNode& m, const Node& v) {
  if (m.kind != v.kind()) return false;
  if (m.kind == Node::Kind::Element) return m.tag == v.tag();
  // The type is the address of a static inside component<C>(), so it is equal only for the same C.
  if (m.kind == Node::Kind::Component) return m.type == v.component()->type;
  return true;
}

// Keys of unkeyed children are their position among unkeyed siblings.
std::string child_key(const std::string& key, std::size_t unkeyed_index) {
  // The prefixes keep the two sorts apart: key "3" becomes "k3", the fourth unkeyed child "#3".
  if (!key.empty()) return "k" + key;
  return "#" + std::to_string(unkeyed_index);
}

}  // namespace

// Reconciles in place when the children line up, else matches them by key. Old a, b, c against new
// c, a, d reuses c and a, creates d and destroys b.
void Root::update_children(MNode& m, const std::vector<Node>& vs, ComponentBase* owner, Writer& w) {
  // Fast path: same length, same keys and kinds position by position.
  bool aligned = m.children.size() == vs.size();
  for (std::size_t i = 0; aligned && i < vs.size(); ++i)
    aligned = m.children[i]->key == vs[i].key_value() && compatible(*m.children[i], vs[i]);
  if (aligned) {
    bool moved = false;
    std::vector<std::uint32_t> before, after;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      // A child component or fragment can change its topmost nodes although the list itself lines
      // up, so ids are compared around each update.
      before.clear();
      m.children[i]->dom_ids(before);
      update(*m.children[i], vs[i], owner, w);
      after.clear();
      m.children[i]->dom_ids(after);
      if (after != before) moved = true;
    }
    if (moved) place_children(m, w);
    return;
  }

  std::unordered_map<std::string, std::unique_ptr<MNode>> old;
  {
    std::size_t unkeyed = 0;
    for (auto& c : m.children) {
      // Only unkeyed children advance the count, so a keyed one coming or going doesn't shift
      // their matches.
      std::string k = child_key(c->key, c->key.empty() ? unkeyed++ : 0);
      if (old.count(k)) {
        destroy(*c, w, true);  // a repeated key: the later one is new
        continue;
      }
      old.emplace(std::move(k), std::move(c));
    }
  }
  std::vector<std::unique_ptr<MNode>> next;
  next.reserve(vs.size());
  std::size_t unkeyed = 0;
  for (const auto& v : vs) {
    std::string k = child_key(v.key_value(), v.key_value().empty() ? unkeyed++ : 0);
    auto it = old.find(k);
    if (it != old.end() && compatible(*it->second, v)) {
      auto c = std::move(it->second);
      // Taken out so that the cleanup below spares it, and so that a second new child with the
      // same key is created instead.
      old.erase(it);
      update(*c, v, owner, w);
      next.push_back(std::move(c));
    } else {
      next.push_back(create(v, &m, owner, w));
    }
  }
  // What is left had no counterpart, or one of another kind, tag or type.
  for (auto& [k, c] : old) destroy(*c, w, true);
  m.children = std::move(next);
  place_children(m, w);
}

// Brings the page's children of `element` into the order of its mounted children, moving
// as few as possible: the longest run already in order stays.
void Root::place_children(MNode& node, Writer& w) {
  // A fragment's children belong to the element that holds it.
  MNode* holder = &node;
  if (node.kind != Node::Kind::Element) holder = element_parent(&node);
  // Content held by the body alone is ordered by frame().
  if (!holder) return;
  MNode& element = *holder;
  std::vector<std::uint32_t> want;
  want.reserve(element.children.size());
  for (const auto& c : element.children) {
    // Children being rebuilt: the element places them when it is done.
    if (!c) return;
    c->dom_ids(want);
  }
  if (want == element.dom_order) return;

  // Example: dom_order 5, 6, 7, 8 and want 8, 5, 6, 9 give old positions 3, 0, 1 and -1 for the
  // new node. The run 5, 6 stays, 9 is inserted at the end and 8 before 5.
  std::unordered_map<std::uint32_t, std::size_t> old_pos;
  for (std::size_t i = 0; i < element.dom_order.size(); ++i) old_pos[element.dom_order[i]] = i;
  // Longest increasing subsequence of old positions among nodes still there.
  std::vector<long> seq(want.size(), -1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto it = old_pos.find(want[i]);
    if (it != old_pos.end()) seq[i] = static_cast<long>(it->second);
  }
  // tails[k] is the index ending the run of length k + 1 with the lowest old position so far; prev
  // links each index to the one before it in its run, SIZE_MAX ending the chain.
  std::vector<std::size_t> tails, prev(want.size(), SIZE_MAX);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (seq[i] < 0) continue;
    // The comparator ignores its second argument and tests against seq[i]; old positions rise
    // along tails, which the binary search needs.
    auto pos = std::lower_bound(tails.begin(), tails.end(), i,
                                [&](std::size_t a, std::size_t) { return seq[a] < seq[i]; });
    if (pos != tails.begin()) prev[i] = *(pos - 1);
    if (pos == tails.end())
      tails.push_back(i);
    else
      *pos = i;
  }
  std::vector<bool> stays(want.size(), false);
  if (!tails.empty())
    for (std::size_t i = tails.back(); i != SIZE_MAX; i = prev[i]) stays[i] = true;
  std::uint32_t before = 0;
  // Goes backwards so that the sibling named by before already stands in its final place; 0 means
  // there is none after it.
  for (std::size_t i = want.size(); i-- > 0;) {
    if (!stays[i]) w.batch.insert(element.id, want[i], before);
    before = want[i];
  }
  element.dom_order = std::move(want);
}

// Walks only branches flagged dirty_below until it meets dirty components, which re-render.
void Root::refresh(MNode& m, Writer& w, bool standalone) {
  if (m.kind == Node::Kind::Component) {
    auto old_ids = m.dom_ids();
    if (m.dirty) {
      render_component(m, w, standalone);
      return;
    }
    if (!m.dirty_below) return;
    // Cleared before descending, so a mark made below during the walk can set it again.
    m.dirty_below = false;
    if (m.rendered) refresh(*m.rendered, w, standalone);
    // A nested component may have re-placed the same element already; place_children() then finds
    // the order equal and writes nothing.
    if (standalone && m.dom_ids() != old_ids) after_dom_change(m, w);
    return;
  }
  if ((m.kind != Node::Kind::Element && m.kind != Node::Kind::Fragment) || !m.dirty_below) return;
  m.dirty_below = false;
  // dom_ids() stops at an element, so no comparison further up would see a change inside it.
  // Components below one therefore always place themselves.
  for (auto& c : m.children) refresh(*c, w, standalone || m.kind == Node::Kind::Element);
}

void Root::unmount_components(MNode& m) {
  if (m.kind == Node::Kind::Component) {
    // Descendants go first, so a component outlives those whose parent_ points to it.
    if (m.rendered) unmount_components(*m.rendered);
    if (m.instance) {
      m.instance->end_tasks();
      m.instance->drop_subscriptions();
      m.instance.reset();
    }
    return;
  }
  for (auto& c : m.children) unmount_components(*c);
}

// Leaves the mounted nodes themselves to their owner. Unmounting resets instances but keeps
// rendered, which dom_ids() and forget still walk.
void Root::destroy(MNode& m, Writer& w, bool remove_from_page) {
  unmount_components(m);
  if (remove_from_page)
    for (auto id : m.dom_ids()) w.batch.remove(id);
  // Drops every id of the subtree, so an event arriving late for a removed node finds no target.
  std::function<void(MNode&)> forget = [&](MNode& n) {
    if (n.id) by_id_.erase(n.id);
    for (auto& c : n.children) forget(*c);
    if (n.rendered) forget(*n.rendered);
  };
  forget(m);
}

void Root::dispatch(std::uint32_t id, EventType type, const EventData& data) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  if (type == EventType::Input && it->second->kind == Node::Kind::Element) {
    // The field holds what the user typed: a render that keeps it sends nothing, and a
    // value the application chooses now is applied only if no newer input came meanwhile.
    it->second->value = data.value;
    it->second->input_seq = data.seq;
  }
  // The handlers along the path, collected first: a handler may change the tree.
  std::vector<std::function<void(const EventData&)>> calls;
  // Bubbles through the mounted parents, innermost handler first. The functions are copied, so
  // they survive even if a handler destroys its node.
  for (MNode* n = it->second; n; n = n->parent) {
    if (n->kind != Node::Kind::Element) continue;
    const auto& h = n->handlers[static_cast<std::size_t>(type)];
    if (!h) continue;
    calls.push_back(h->fn);
    if (h->stop_propagation) break;
  }
  for (auto& f : calls)
    if (f) f(data);
}

// Follows the same path as dispatch() without calling anything. Prevent is tested before stop: a
// handler with both gives true, while a stop alone hides a prevent further up.
bool Root::prevents(std::uint32_t id, EventType type) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  for (const MNode* n = it->second; n; n = n->parent) {
    if (n->kind != Node::Kind::Element) continue;
    const auto& h = n->handlers[static_cast<std::size_t>(type)];
    if (!h) continue;
    if (h->prevent_default) return true;
    if (h->stop_propagation) break;
  }
  return false;
}

// The pointer is borrowed and lasts until the node is destroyed; null for an unknown id.
const MNode* Root::find_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

}  // namespace velmora::ui
