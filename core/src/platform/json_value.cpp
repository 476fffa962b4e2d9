/*
 * Turns JSON text into nlohmann values and writes such values back as text. Both parse functions
 * run one template, which checks the syntax first and builds the value only when that check finds
 * no fault. The four output functions share one recursive writer that appends to a single string
 * and differs between them only in its indent. Strings go through append_quoted and floats through
 * float_text, so the library's own dump and its formatting play no part.
 */
#include "platform/json_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velmora_core::json {

namespace {


// An indent of 0 selects the compact form; depth is the nesting level of v and matters only for
// padding pretty lines. Both nlohmann value types share one value_t, so the same switch serves
// either.
template <typename J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += float_text(v.template get<double>()); break;
    case nlohmann::json::value_t::string: append_quoted(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: {
      // Written as its array of bytes.
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(byte);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // Elements sit one level deeper than v, and the closing bracket returns to v's own depth:
        // with indent 2 at depth 1, elements get four blanks and the bracket two.
        if (indent) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        append_quoted(out, it.key());
        out += indent ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
  }
}

template <typename J>
Result<J> parse_as(std::string_view body) {
  // Checking first yields a fault with its line and column, where the library's parser would throw
  // its own message.
  if (auto fault = detail::syntax_fault(body)) return fail(std::move(*fault));
  try {
    return J::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // Only what the syntax check lets through, such as numbers beyond a double's range.
    return fail("{}", e.what());
  }
}

}  // namespace

Result<nlohmann::json> parse(std::string_view body) { return parse_as<nlohmann::json>(body); }
Result<nlohmann::ordered_json> parse_ordered(std::string_view body) { return parse_as<nlohmann::ordered_json>(body); }

std::string compact(const nlohmann::json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}
std::string compact(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}
std::string pretty(const nlohmann::json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}
std::string pretty(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

std::string float_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest digits d1..dn and exponent k with v = 0.d1..dn × 10^k.
  char buf[64];
  // 1234.5 becomes 1.2345e+03 here: digits 12345, exp10 3 and point 4, which puts the decimal
  // point after the fourth digit.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 1e15 has point 16 and is written out with fifteen zeros and .0; 1e16 has point 17 and keeps
  // its exponent.
  if (point > 0 && point <= 16) {
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.00012 has exp10 -4 and point -3, so three zeros precede 12. 1e-6 has point -5 and takes
    // the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace velmora_core::json
