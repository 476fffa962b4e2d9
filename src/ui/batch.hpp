#pragma once
// One frame's operations for the page script, written as a JSON array (see root.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/node.hpp"

namespace velmora::ui {

// 1 handled, 2 prevent default, 4 stop propagation, 8 empty the form's text fields.
inline int handler_flags(const Handler& h) {
  return 1 | (h.prevent_default ? 2 : 0) | (h.stop_propagation ? 4 : 0) | (h.clear_fields ? 8 : 0);
}

// Appends `s` as a JSON string (also a JavaScript string literal): quotes, backslashes and
// control characters escaped, malformed UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

class Batch {
 public:
  void element(std::uint32_t id, std::string_view tag) { op("e", id, tag); }
  void text(std::uint32_t id, std::string_view t) { op("t", id, t); }
  void set_text(std::uint32_t id, std::string_view t) { op("s", id, t); }
  void classes(std::uint32_t id, std::string_view c) { op("c", id, c); }
  void attr(std::uint32_t id, std::string_view name, std::string_view value);
  void remove_attr(std::uint32_t id, std::string_view name) { op("r", id, name); }
  void value(std::uint32_t id, std::string_view v, std::uint32_t seq);
  void handler(std::uint32_t id, std::size_t type, int flags);
  void insert(std::uint32_t parent, std::uint32_t id, std::uint32_t before);
  void remove(std::uint32_t id);

  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::size_t size() const { return count_; }
  // The array; the batch is empty afterwards.
  std::string take();

 private:
  void start(std::string_view code);
  void op(std::string_view code, std::uint32_t id, std::string_view s);
  std::string out_;
  std::size_t count_ = 0;
};

}  // namespace velmora::ui
