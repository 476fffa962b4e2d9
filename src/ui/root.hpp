#pragma once
// The renderer: keeps the tree last sent to the page (the mounted tree), re-renders the
// dirty components of a frame, diffs and writes the differences as one batch of
// operations for the page script. The same tree answers questions about what is shown, so
// components are tested without a browser (ui/testing.hpp).
//
// A batch is a JSON array of operations, each an array:
//   ["e", id, tag]             create an element        ["t", id, text]  create a text node
//   ["s", id, text]            set a text node's text   ["c", id, classes]  set the class list
//   ["a", id, name, value]     set an attribute         ["r", id, name]  remove an attribute
//   ["v", id, value, seq]      set an input's value where the field holds another, unless
//                              the field had more input events than `seq`
//   ["h", id, type, flags]     handler flags of one event type (1 handled, 2 prevent, 4 stop,
//                              8 empty the form's text fields on submit)
//   ["i", parent, id, before]  insert or move before `before` (0: at the end; parent 0: body)
//   ["d", id]                  remove a node and forget it and its descendants

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/component.hpp"
#include "ui/node.hpp"

namespace velmora::ui {

// One node of the mounted tree. Elements and texts have a page id; a component holds its
// instance and what it rendered.
struct MNode {
  Node::Kind kind = Node::Kind::Empty;
  std::uint32_t id = 0;
  std::string key;
  MNode* parent = nullptr;  // the logical parent (element or component)
  // Element
  std::string tag;
  std::string classes;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::string> value;  // what the field holds, as far as the layer knows
  std::uint32_t input_seq = 0;       // the field's input events seen
  std::array<std::optional<Handler>, kEventTypes> handlers;
  std::vector<std::unique_ptr<MNode>> children;
  std::vector<std::uint32_t> dom_order;  // the page ids of the children as last placed
  // Text
  std::string text;
  // Component
  const void* type = nullptr;
  std::shared_ptr<const void> props;
  std::unique_ptr<ComponentBase> instance;
  bool dirty = false;
  bool dirty_below = false;
  std::unique_ptr<MNode> rendered;

  // The page ids this node contributes to its element parent, in order.
  void dom_ids(std::vector<std::uint32_t>& out) const;
  [[nodiscard]] std::vector<std::uint32_t> dom_ids() const {
    std::vector<std::uint32_t> out;
    dom_ids(out);
    return out;
  }
};

class Root {
 public:
  // `sink` receives each batch; `request_frame` asks the host to call frame() soon (it is
  // called once per needed frame).
  Root(Runtime* runtime, Contexts contexts, std::function<void(std::string)> sink,
       std::function<void()> request_frame);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Renders `top` into the page body (first batch).
  void mount(Node top);
  // Re-renders what is dirty and sends one batch when anything changed; true when it did.
  bool frame();
  // An event of the page on node `id` (the nearest node with an id at the event's target):
  // calls the handlers from there upwards until one stops propagation.
  void dispatch(std::uint32_t id, EventType type, const EventData& data);
  // Whether the page would call preventDefault for that event.
  [[nodiscard]] bool prevents(std::uint32_t id, EventType type) const;

  // The mounted top (none before mount).
  [[nodiscard]] const MNode* top() const { return top_.get(); }
  [[nodiscard]] const MNode* find_id(std::uint32_t id) const;
  // The instance of the top component (tests), nullptr when the top is not a component.
  [[nodiscard]] ComponentBase* top_component() const { return top_ ? top_->instance.get() : nullptr; }
  [[nodiscard]] const Contexts& contexts() const { return contexts_; }
  [[nodiscard]] Runtime* runtime() const { return runtime_; }
  // Renders of components since construction (tests and benchmarks).
  [[nodiscard]] std::uint64_t renders() const { return renders_; }
  [[nodiscard]] std::size_t last_batch_ops() const { return last_ops_; }

  void mark_dirty(MNode* component);

 private:
  struct Writer;
  std::unique_ptr<MNode> create(const Node& v, MNode* parent, ComponentBase* owner, Writer& w);
  void update(MNode& m, const Node& v, ComponentBase* owner, Writer& w);
  void update_children(MNode& m, const std::vector<Node>& vs, ComponentBase* owner, Writer& w);
  void render_component(MNode& m, Writer& w, bool standalone = false);
  void refresh(MNode& m, Writer& w, bool standalone = true);
  void place_children(MNode& element, Writer& w);
  void after_dom_change(MNode& m, Writer& w);
  void destroy(MNode& m, Writer& w, bool remove_from_page);
  void unmount_components(MNode& m);
  [[nodiscard]] MNode* element_parent(MNode* m) const;
  void flush(Writer& w);

  Runtime* runtime_;
  Contexts contexts_;
  std::function<void(std::string)> sink_;
  std::function<void()> request_frame_;
  std::unique_ptr<MNode> top_;
  std::vector<std::uint32_t> body_order_;
  std::uint32_t next_id_ = 1;
  bool frame_requested_ = false;
  bool in_frame_ = false;
  std::uint64_t renders_ = 0;
  std::size_t last_ops_ = 0;
  std::vector<ComponentBase*> newly_mounted_;
  std::unordered_map<std::uint32_t, MNode*> by_id_;
};

}  // namespace velmora::ui
