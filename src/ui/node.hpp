#pragma once
// Virtual nodes: what a component renders. A tree of elements (tag, classes, attributes,
// an input's value, event handlers, keyed children), text nodes and child components.
// The renderer diffs one tree against the last and sends the page only the differences.
// Text always ends up as a text node: nothing rendered here is ever parsed as markup.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::ui {

enum class EventType : std::uint8_t { Click = 0, Input = 1, Submit = 2 };
inline constexpr std::size_t kEventTypes = 3;

// What a handler is called with: the field's value for an input event, else empty, and
// for an input event the count of the field's input events so far (the page's own).
struct EventData {
  std::string value;
  std::uint32_t seq = 0;
};

struct Handler {
  std::function<void(const EventData&)> fn;
  bool prevent_default = false;
  bool stop_propagation = false;
  bool clear_fields = false;
};

// Options of a handler: `ui::prevent`, `ui::stop`, `ui::clear`, combined with `|`.
enum class On : std::uint8_t { Plain = 0, Prevent = 1, Stop = 2, Clear = 4 };
constexpr On operator|(On a, On b) { return static_cast<On>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b)); }
inline constexpr On prevent = On::Prevent;
inline constexpr On stop = On::Stop;
// A form's submit: the page empties the form's text fields as it forwards the submit, before
// a key typed next can reach them, and reports each as an input event; a field holding only
// white space is left as it is. The handler still reads what the field held.
inline constexpr On clear = On::Clear;

class ComponentBase;

// A child component as rendered by its parent: its type, a maker and its properties.
struct ComponentSpec {
  const void* type = nullptr;
  std::unique_ptr<ComponentBase> (*make)() = nullptr;
  std::shared_ptr<const void> props;
  bool (*props_equal)(const void*, const void*) = nullptr;
  void (*assign)(ComponentBase&, std::shared_ptr<const void>) = nullptr;
};

class Node {
 public:
  enum class Kind : std::uint8_t { Empty, Element, Text, Component, Fragment };

  Node() = default;  // renders nothing

  static Node element(std::string_view tag) {
    Node n;
    n.kind_ = Kind::Element;
    n.tag_ = tag;
    return n;
  }
  static Node text_node(std::string_view text) {
    Node n;
    n.kind_ = Kind::Text;
    n.text_ = text;
    return n;
  }
  // Children placed into the parent element without an element of their own.
  static Node fragment() {
    Node n;
    n.kind_ = Kind::Fragment;
    return n;
  }
  static Node of_component(std::shared_ptr<ComponentSpec> spec) {
    Node n;
    n.kind_ = Kind::Component;
    n.component_ = std::move(spec);
    return n;
  }

  // Builders, for lvalues and for temporaries in a chain.
#define VELMORA_UI_BUILDER(sig, body) \
  Node& sig& {                        \
    body;                             \
    return *this;                     \
  }                                   \
  Node&& sig&& {                      \
    body;                             \
    return std::move(*this);          \
  }

  // Adds space-separated class names.
  VELMORA_UI_BUILDER(cls(std::string_view names), add_classes(names))
  // Adds `name` when `on`.
  VELMORA_UI_BUILDER(cls_if(std::string_view name, bool on), if (on) add_classes(name))
  VELMORA_UI_BUILDER(attr(std::string_view name, std::string_view value), set_attr(name, value))
  // A boolean attribute such as "disabled": present with an empty value when `on`.
  VELMORA_UI_BUILDER(flag(std::string_view name, bool on), if (on) set_attr(name, ""))
  VELMORA_UI_BUILDER(title(std::string_view value), set_attr("title", value))
  // The accessible name. With a title beside it, the name stays what the element shows and
  // the title becomes its description; a title alone would be taken as the name.
  VELMORA_UI_BUILDER(label(std::string_view value), set_attr("aria-label", value))
  // Text shown with a title that describes it: the text stays the name, the title is its
  // description.
  VELMORA_UI_BUILDER(described(std::string_view shown, std::string_view description),
                     set_attr("title", description);
                     set_attr("aria-label", shown); children_.push_back(text_node(shown)))
  // An element that takes the focus when the focused element of its `group` leaves the page:
  // the nearest one after the place of the removed element, else the nearest before it (a
  // control replaced by others, the next banner's button). It must be focusable (a control,
  // or a "tabindex" of -1).
  VELMORA_UI_BUILDER(focus_heir(std::string_view group), set_attr("data-heir", group))
  // The value property of an input; the page sets it only when the field holds another.
  VELMORA_UI_BUILDER(value(std::string_view v), value_ = std::string(v))
  VELMORA_UI_BUILDER(key(std::string_view k), key_ = k)
  // A child that renders nothing keeps its place among its siblings: an unkeyed sibling after
  // it is matched by position, and a place shifted by a child that comes and goes would make
  // that sibling a new element (a field that had the focus would lose it and its keys).
  VELMORA_UI_BUILDER(child(Node n), children_.push_back(std::move(n)))
  VELMORA_UI_BUILDER(children(std::vector<Node> ns), for (auto& n : ns) children_.push_back(std::move(n)))
  // Appends a text node.
  VELMORA_UI_BUILDER(text(std::string_view t), children_.push_back(text_node(t)))
  VELMORA_UI_BUILDER(on_click(std::function<void()> fn, On options = On::Plain),
                     set_handler(EventType::Click, [f = std::move(fn)](const EventData&) { f(); }, options))
  VELMORA_UI_BUILDER(on_input(std::function<void(const std::string&)> fn, On options = On::Plain),
                     set_handler(EventType::Input, [f = std::move(fn)](const EventData& e) { f(e.value); },
                                 options))
  VELMORA_UI_BUILDER(on_submit(std::function<void()> fn, On options = On::Prevent),
                     set_handler(EventType::Submit, [f = std::move(fn)](const EventData&) { f(); }, options))
#undef VELMORA_UI_BUILDER

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& tag() const { return tag_; }
  [[nodiscard]] const std::string& text_value() const { return text_; }
  [[nodiscard]] const std::string& classes() const { return classes_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& attrs() const { return attrs_; }
  [[nodiscard]] const std::optional<std::string>& input_value() const { return value_; }
  [[nodiscard]] const std::string& key_value() const { return key_; }
  [[nodiscard]] const std::vector<Node>& kids() const { return children_; }
  [[nodiscard]] std::vector<Node>& kids() { return children_; }
  [[nodiscard]] const std::optional<Handler>& handler(EventType t) const {
    return handlers_[static_cast<std::size_t>(t)];
  }
  [[nodiscard]] std::optional<Handler>& handler(EventType t) { return handlers_[static_cast<std::size_t>(t)]; }
  [[nodiscard]] const std::shared_ptr<ComponentSpec>& component() const { return component_; }

 private:
  void add_classes(std::string_view names);
  void set_attr(std::string_view name, std::string_view value);
  void set_handler(EventType t, std::function<void(const EventData&)> fn, On options);

  Kind kind_ = Kind::Empty;
  std::string tag_;
  std::string text_;
  std::string classes_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::optional<std::string> value_;
  std::string key_;
  std::array<std::optional<Handler>, kEventTypes> handlers_;
  std::vector<Node> children_;
  std::shared_ptr<ComponentSpec> component_;
};

// `h("div").cls("card").child(h("h2").text("Nothing followed"))`
inline Node h(std::string_view tag) { return Node::element(tag); }
inline Node text(std::string_view t) { return Node::text_node(t); }
inline Node fragment() { return Node::fragment(); }

}  // namespace velmora::ui
