/*
 * Builds one frame's operations as JSON text in a single string. Each operation opens its own
 * array through start() and closes it itself, and take() adds the outer bracket and resets the
 * batch for the next frame.
 */
#include "ui/batch.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"

namespace velmora::ui {

void append_json_string(std::string& out, std::string_view s) { velmora_core::json::append_quoted(out, s); }

void Batch::start(std::string_view code) {
  // The first operation also opens the outer array: remove(7) then insert(1, 2, 0) gives
  // [["d",7],["i",1,2,0]]. A caller must follow with a value and the closing bracket.
  out_ += count_ == 0 ? "[[\"" : ",[\"";
  out_ += code;
  out_ += "\",";
  ++count_;
}

void Batch::op(std::string_view code, std::uint32_t id, std::string_view s) {
  start(code);
  fmt::format_to(std::back_inserter(out_), "{},", id);
  append_json_string(out_, s);
  out_ += ']';
}

void Batch::attr(std::uint32_t id, std::string_view name, std::string_view value) {
  start("a");
  fmt::format_to(std::back_inserter(out_), "{},", id);
  append_json_string(out_, name);
  out_ += ',';
  append_json_string(out_, value);
  out_ += ']';
}

void Batch::value(std::uint32_t id, std::string_view v, std::uint32_t seq) {
  start("v");
  fmt::format_to(std::back_inserter(out_), "{},", id);
  append_json_string(out_, v);
  fmt::format_to(std::back_inserter(out_), ",{}]", seq);
}

void Batch::handler(std::uint32_t id, std::size_t type, int flags) {
  start("h");
  fmt::format_to(std::back_inserter(out_), "{},{},{}]", id, type, flags);
}

void Batch::insert(std::uint32_t parent, std::uint32_t id, std::uint32_t before) {
  start("i");
  fmt::format_to(std::back_inserter(out_), "{},{},{}]", parent, id, before);
}

void Batch::remove(std::uint32_t id) {
  start("d");
  fmt::format_to(std::back_inserter(out_), "{}]", id);
}

std::string Batch::take() {
  // With nothing queued, out_ lacks even its opening bracket, hence the literal.
  std::string s = count_ == 0 ? std::string("[]") : std::move(out_) + "]";
  // A moved-from string has unspecified contents, so it is cleared explicitly.
  out_.clear();
  count_ = 0;
  return s;
}

}  // namespace velmora::ui
