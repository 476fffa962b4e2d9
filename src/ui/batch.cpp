#include "ui/batch.hpp"

#include <fmt/format.h>

namespace velmora::ui {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{:04x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void Batch::start(std::string_view code) {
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
  std::string s = count_ == 0 ? std::string("[]") : std::move(out_) + "]";
  out_.clear();
  count_ = 0;
  return s;
}

}  // namespace velmora::ui
