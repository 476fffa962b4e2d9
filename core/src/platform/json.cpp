#include "platform/json.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <simdjson.h>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace velmora_core::json {

static_assert(padding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace od = simdjson::ondemand;

// Deeper documents fail rather than exhaust the stack of a recursive walk.
constexpr std::size_t max_depth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// ---------------------------------------------------------------------------------------------
// A plain validating scan of the whole text, run only after simdjson reported a failure: it
// finds the first syntax fault and its exact place, so the message names it clearly.

struct SyntaxFault {
  std::size_t at;
  const char* message;
};

class Validator {
 public:
  // `lone_surrogates`: whether a \u escape of half a surrogate pair counts as well-formed (the
  // JSON grammar allows it; only a text that is read needs whole code points).
  explicit Validator(std::string_view s, bool lone_surrogates = false) : s_(s), lone_ok_(lone_surrogates) {}

  // The one string that `s` holds, quotes included.
  std::optional<SyntaxFault> string_token() {
    i_ = 0;
    return string();
  }

  std::optional<SyntaxFault> run() {
    enum class State { value, key, after_value };
    State state = State::value;
    std::vector<char> stack;
    for (;;) {
      switch (state) {
        case State::value: {
          ws();
          if (end()) return SyntaxFault{i_, "EOF while parsing a value"};
          char c = s_[i_];
          if (c == '{') {
            ++i_;
            ws();
            if (end()) return SyntaxFault{i_, "EOF while parsing an object"};
            if (s_[i_] == '}') {
              ++i_;
              state = State::after_value;
            } else if (s_[i_] == '"') {
              if (stack.size() >= max_depth) return SyntaxFault{i_ - 1, "recursion limit exceeded"};
              stack.push_back('{');
              state = State::key;
            } else {
              return SyntaxFault{i_, "key must be a string"};
            }
          } else if (c == '[') {
            ++i_;
            ws();
            if (end()) return SyntaxFault{i_, "EOF while parsing a list"};
            if (s_[i_] == ']') {
              ++i_;
              state = State::after_value;
            } else {
              if (stack.size() >= max_depth) return SyntaxFault{i_ - 1, "recursion limit exceeded"};
              stack.push_back('[');
            }
          } else if (c == '"') {
            if (auto f = string()) return f;
            state = State::after_value;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto f = number()) return f;
            state = State::after_value;
          } else if (c == 't' || c == 'f' || c == 'n') {
            if (auto f = literal()) return f;
            state = State::after_value;
          } else {
            return SyntaxFault{i_, "expected value"};
          }
          break;
        }
        case State::key: {
          if (auto f = string()) return f;
          ws();
          if (end()) return SyntaxFault{i_, "EOF while parsing an object"};
          if (s_[i_] != ':') return SyntaxFault{i_, "expected `:`"};
          ++i_;
          state = State::value;
          break;
        }
        case State::after_value: {
          ws();
          if (stack.empty()) {
            if (!end()) return SyntaxFault{i_, "trailing characters"};
            return std::nullopt;
          }
          const bool obj = stack.back() == '{';
          if (end()) return SyntaxFault{i_, obj ? "EOF while parsing an object" : "EOF while parsing a list"};
          char c = s_[i_];
          if (c == ',') {
            ++i_;
            ws();
            if (end()) return SyntaxFault{i_, "EOF while parsing a value"};
            if (s_[i_] == (obj ? '}' : ']')) return SyntaxFault{i_, "trailing comma"};
            if (obj) {
              if (s_[i_] != '"') return SyntaxFault{i_, "key must be a string"};
              state = State::key;
            } else {
              state = State::value;
            }
          } else if (c == (obj ? '}' : ']')) {
            ++i_;
            stack.pop_back();
          } else {
            return SyntaxFault{i_, obj ? "expected `,` or `}`" : "expected `,` or `]`"};
          }
          break;
        }
      }
    }
  }

 private:
  bool end() const { return i_ >= s_.size(); }
  void ws() {
    while (!end() && is_ws(s_[i_])) ++i_;
  }
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }

  std::optional<SyntaxFault> hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (end()) return SyntaxFault{i_, "EOF while parsing a string"};
      char c = s_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return SyntaxFault{i_, "invalid escape"};
      v = v * 16 + d;
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<SyntaxFault> string() {
    ++i_;  // opening quote
    for (;;) {
      if (end()) return SyntaxFault{i_, "EOF while parsing a string"};
      unsigned char c = at(i_);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        const std::size_t esc = i_;
        ++i_;
        if (end()) return SyntaxFault{i_, "EOF while parsing a string"};
        char e = s_[i_++];
        if (e == 'u') {
          unsigned v;
          if (auto f = hex4(v)) return f;
          if (lone_ok_) continue;
          if (v >= 0xDC00 && v <= 0xDFFF) return SyntaxFault{esc, "invalid unicode code point"};
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return SyntaxFault{esc, "invalid unicode code point"};
            i_ += 2;
            unsigned lo;
            if (auto f = hex4(lo)) return f;
            if (lo < 0xDC00 || lo > 0xDFFF) return SyntaxFault{esc, "invalid unicode code point"};
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
          return SyntaxFault{esc, "invalid escape"};
        }
        continue;
      }
      if (c < 0x20) return SyntaxFault{i_, "control character (\\u0000-\\u001F) found while parsing a string"};
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = utf8_len(s_, i_);
      if (n == 0) return SyntaxFault{i_, "invalid UTF-8"};
      i_ += n;
    }
  }

  std::optional<SyntaxFault> number() {
    const std::size_t start = i_;
    auto bad = [&] { return SyntaxFault{end() ? i_ : start, end() ? "EOF while parsing a value" : "invalid number"}; };
    auto digit = [&] { return !end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') ++i_;
    if (!digit()) return bad();
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (!end() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return bad();
      while (digit()) ++i_;
    }
    if (!end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return bad();
      while (digit()) ++i_;
    }
    if (!end() && (std::isalnum(at(i_)) || s_[i_] == '.' || s_[i_] == '_')) return SyntaxFault{start, "invalid number"};
    return std::nullopt;
  }

  std::optional<SyntaxFault> literal() {
    const char* word = s_[i_] == 't' ? "true" : s_[i_] == 'f' ? "false" : "null";
    const std::size_t n = std::strlen(word);
    const std::size_t start = i_;
    for (std::size_t k = 0; k < n; ++k) {
      if (end()) return SyntaxFault{i_, "EOF while parsing a value"};
      if (s_[i_] != word[k]) return SyntaxFault{start, "expected ident"};
      ++i_;
    }
    if (!end() && (std::isalnum(at(i_)) || s_[i_] == '_')) return SyntaxFault{start, "expected ident"};
    return std::nullopt;
  }

  std::string_view s_;
  bool lone_ok_;
  std::size_t i_ = 0;
};

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

unsigned hex4_at(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + hex_value(s[i + k]);
  return v;
}

// The text between the quotes of a string that passed the strict Validator, escapes resolved.
void append_unescaped(std::string& out, std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, esc - i));
    const char e = raw[esc + 1];
    i = esc + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = hex4_at(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(raw, i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out += e;  // '"', '\\' and '/'
    }
  }
}

// Lexically valid JSON number (used for integers beyond 64 bits, which simdjson refuses).
bool lexical_number(std::string_view t) {
  Validator v(t);
  return !v.run().has_value() && !t.empty() && (t[0] == '-' || (t[0] >= '0' && t[0] <= '9'));
}

// Whether a number text that std::from_chars found out of range is too large (else too small):
// the decimal exponent of its first significant digit is positive.
bool too_large(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  const auto digit = [&] { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  long long magnitude = 0;
  bool significant = false;
  for (; digit(); ++i) {
    significant = significant || t[i] != '0';
    if (significant) ++magnitude;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; digit(); ++i) {
      if (significant) continue;
      if (t[i] != '0') significant = true;
      else --magnitude;
    }
  }
  long long exponent = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; digit(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000'000'000LL);
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// A lexically valid JSON number as the nearest double, whatever the process locale: an infinity
// when it is too large for one, a zero of its sign when too small.
double number_value(std::string_view t) {
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = t[0] == '-';
    d = too_large(t) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -d : d;
  }
  return d;
}

std::string float_for_message(double d) {
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt_float_short(d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}


}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

class Cursor {
 public:
  Cursor() { stack.reserve(16); }

  od::parser parser;
  std::unique_ptr<char[]> own;
  std::size_t own_size = 0;
  const char* base = nullptr;
  std::size_t len = 0;
  od::document doc;
  bool at_root = true;  // the value at the cursor is the document itself
  // The value at the cursor lives in one of these, built in place (copying simdjson's small
  // iterator objects through the stack stalls on store forwarding).
  simdjson::simdjson_result<od::field> field_slot;
  simdjson::simdjson_result<od::value> element_slot;
  od::value* cur_ptr = nullptr;
  struct Frame {
    od::object_iterator obj;
    od::array_iterator arr;
    bool is_object;
    bool started;
  };
  std::vector<Frame> stack;
  const char* key_at = nullptr;
  std::string key_text;  // the last key read, when it had to be unescaped
  bool failed = false;
  bool busy = false;
  std::string message;
  std::size_t fault_at = 0;

  template <typename F>
  decltype(auto) visit(F&& f) {
    return at_root ? f(doc) : f(*cur_ptr);
  }

  std::size_t offset(const char* p) const {
    if (p < base) return 0;
    return std::min(static_cast<std::size_t>(p - base), len);
  }

  // Where the value at the cursor starts.
  std::size_t value_at() {
    auto tok = visit([](auto& v) -> simdjson::simdjson_result<std::string_view> { return v.raw_json_token(); });
    if (tok.error()) return next_at();
    return offset(tok.value_unsafe().data());
  }

  // Where the next token starts (the end of the text when none is left).
  std::size_t next_at() {
    auto loc = doc.current_location();
    if (loc.error()) return len;
    return offset(loc.value_unsafe());
  }

  bool fail_at(std::size_t at, std::string msg) {
    if (!failed) {
      failed = true;
      message = std::move(msg);
      fault_at = at;
    }
    return false;
  }

  // simdjson stopped: find the first syntax fault of the text for a clear message.
  bool syntax(simdjson::error_code code) {
    if (auto f = Validator(std::string_view(base, len), true).run()) return fail_at(f->at, f->message);
    if (code == simdjson::DEPTH_ERROR) return fail_at(next_at(), "recursion limit exceeded");
    return fail_at(next_at(), simdjson::error_message(code));
  }

  simdjson::simdjson_result<od::json_type> type() {
    return visit([](auto& v) -> simdjson::simdjson_result<od::json_type> { return v.type(); });
  }

  // A description of the value at the cursor, as in "invalid type: {}, expected ...".
  // Empty after a syntax failure.
  std::optional<std::string> describe() {
    auto t = type();
    if (t.error()) return syntax(t.error()), std::nullopt;
    switch (t.value_unsafe()) {
      case od::json_type::object: return "map";
      case od::json_type::array: return "sequence";
      case od::json_type::string: {
        std::string text;
        if (!take_string(text)) return std::nullopt;
        std::string out = "string ";
        append_quoted(out, text);
        return out;
      }
      case od::json_type::number: {
        auto n = number();
        if (!n) return std::nullopt;
        if (n->kind == Num::floating) return "floating point `" + float_for_message(n->d) + "`";
        if (n->kind == Num::signed_int) return fmt::format("integer `{}`", n->i);
        return fmt::format("integer `{}`", n->u);
      }
      case od::json_type::boolean: {
        auto b = get_bool();
        if (b.error()) return syntax(b.error()), std::nullopt;
        return b.value_unsafe() ? "boolean `true`" : "boolean `false`";
      }
      case od::json_type::null: {
        auto n = visit([](auto& v) -> simdjson::simdjson_result<bool> { return v.is_null(); });
        if (n.error() || !n.value_unsafe()) return syntax(n.error() ? n.error() : simdjson::N_ATOM_ERROR), std::nullopt;
        return "null";
      }
    }
    return "value";
  }

  // The boolean at the cursor. simdjson 3.0.1 refuses a top-level true followed by three blanks
  // or more (false by two): it copies the token with its trailing blanks into a six-byte buffer.
  // The session has already checked the top-level word (and where it ends), so its first byte
  // says which it is.
  simdjson::simdjson_result<bool> get_bool() {
    if (at_root) [[unlikely]] {
      const std::size_t at = value_at();
      return at < len && base[at] == 't';
    }
    return cur_ptr->get_bool();
  }

  bool type_fail(std::string_view expected) {
    const std::size_t at = value_at();
    auto d = describe();
    if (!d) return false;
    return fail_at(at, fmt::format("invalid type: {}, expected {}", *d, expected));
  }

  struct Num {
    enum Kind { signed_int, unsigned_int, floating } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
  };

  // The number at the cursor (its kind checked by the caller), consumed.
  std::optional<Num> number(bool skipping = false) {
    auto tok = visit([](auto& v) -> simdjson::simdjson_result<std::string_view> { return v.raw_json_token(); });
    std::string_view t;
    if (!tok.error()) {
      t = tok.value_unsafe();
      while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
      // simdjson does not always step past a number it read: remember where a top-level one ends.
      if (at_root) root_end = offset(t.data() + t.size());
    }
    auto n = visit([](auto& v) -> simdjson::simdjson_result<od::number> { return v.get_number(); });
    if (!n.error()) {
      od::number num = n.value_unsafe();
      switch (num.get_number_type()) {
        case od::number_type::signed_integer: return Num{Num::signed_int, num.get_int64(), 0, 0};
        case od::number_type::unsigned_integer: return Num{Num::unsigned_int, 0, num.get_uint64(), 0};
        default:
          // simdjson 3.0.1 reads 0 where it falls back to its slow path (more than 19 digits,
          // or a rare close call): floats are read from their text.
          return Num{Num::floating, 0, 0, tok.error() ? num.get_double() : number_value(t)};
      }
    }
    // An integer beyond 64 bits is valid JSON; it reads as a float, as a JSON reader would. So
    // does a float beyond a double's range, which simdjson refuses too.
    if (!tok.error() && n.error() != simdjson::TRAILING_CONTENT && lexical_number(t)) {
      const double d = number_value(t);
      // A skipped value only has to be well-formed.
      if (std::isinf(d) && !skipping) return fail_at(offset(t.data()), "number out of range"), std::nullopt;
      return Num{Num::floating, 0, 0, d};
    }
    return syntax(n.error()), std::nullopt;
  }
  // The end of a top-level number.
  std::optional<std::size_t> root_end;

  bool number_at(std::optional<Num>& out, std::string_view expected) {
    auto t = type();
    if (t.error()) return syntax(t.error());
    if (t.value_unsafe() != od::json_type::number) return type_fail(expected);
    const std::size_t at = value_at();
    out = number();
    number_start = at;
    return out.has_value();
  }
  std::size_t number_start = 0;

  // The string value at the cursor, consumed (a value left in place would be taken for a key
  // when the iterator steps over it): its text between the quotes, escapes unresolved. Its UTF-8
  // and control characters were checked by the parser's first pass; its escapes are not.
  std::optional<std::string_view> take_raw_string() {
    // The token runs from the opening quote to the next token: the closing quote ends it but
    // for blanks.
    auto tok = visit([](auto& v) -> simdjson::simdjson_result<std::string_view> { return v.raw_json_token(); });
    auto r = visit([](auto& v) -> simdjson::simdjson_result<od::raw_json_string> { return v.get_raw_json_string(); });
    if (tok.error() || r.error()) return syntax(tok.error() ? tok.error() : r.error()), std::nullopt;
    std::string_view t = tok.value_unsafe();
    while (t.size() > 1 && t.back() != '"') t.remove_suffix(1);
    if (t.size() < 2) return syntax(simdjson::STRING_ERROR), std::nullopt;
    return t.substr(1, t.size() - 2);
  }

  // Checks the escapes of a raw string text (see take_raw_string); `text`: also resolves them
  // into *text, refusing half a surrogate pair.
  bool check_escapes(std::string_view raw, std::string* text) {
    if (std::memchr(raw.data(), '\\', raw.size()) != nullptr) [[unlikely]]
      return check_escaped(raw, text);
    if (text) text->assign(raw);
    return true;
  }

  bool check_escaped(std::string_view raw, std::string* text) {
    const std::string_view token(raw.data() - 1, raw.size() + 2);
    if (auto f = Validator(token, text == nullptr).string_token()) return fail_at(offset(token.data()) + f->at, f->message);
    if (text) {
      text->clear();
      append_unescaped(*text, raw);
    }
    return true;
  }

  // The string value at the cursor as text, consumed.
  bool take_string(std::string& out) {
    auto raw = take_raw_string();
    return raw && check_escapes(*raw, &out);
  }

  void reset() {
    stack.clear();
    at_root = true;
    failed = false;
    message.clear();
    fault_at = 0;
    key_at = nullptr;
    root_end.reset();
  }
};

namespace {
thread_local Cursor tls_cursor;
}

bool read_string(Cursor& c, std::string& out) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() != od::json_type::string) return c.type_fail("a string");
  return c.take_string(out);
}

bool read_bool(Cursor& c, bool& out) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() != od::json_type::boolean) return c.type_fail("a boolean");
  auto b = c.get_bool();
  if (b.error()) return c.syntax(b.error());
  out = b.value_unsafe();
  return true;
}

bool read_i64(Cursor& c, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view kind) {
  std::optional<Cursor::Num> n;
  if (!c.number_at(n, kind)) return false;
  if (n->kind == Cursor::Num::floating)
    return c.fail_at(c.number_start, fmt::format("invalid type: floating point `{}`, expected {}", float_for_message(n->d), kind));
  if (n->kind == Cursor::Num::unsigned_int)
    return c.fail_at(c.number_start, fmt::format("invalid value: integer `{}`, expected {}", n->u, kind));
  if (n->i < min || n->i > max)
    return c.fail_at(c.number_start, fmt::format("invalid value: integer `{}`, expected {}", n->i, kind));
  out = n->i;
  return true;
}

bool read_u64(Cursor& c, std::uint64_t& out, std::uint64_t max, std::string_view kind) {
  std::optional<Cursor::Num> n;
  if (!c.number_at(n, kind)) return false;
  if (n->kind == Cursor::Num::floating)
    return c.fail_at(c.number_start, fmt::format("invalid type: floating point `{}`, expected {}", float_for_message(n->d), kind));
  if (n->kind == Cursor::Num::signed_int) {
    if (n->i < 0) return c.fail_at(c.number_start, fmt::format("invalid value: integer `{}`, expected {}", n->i, kind));
    n->u = static_cast<std::uint64_t>(n->i);
  }
  if (n->u > max) return c.fail_at(c.number_start, fmt::format("invalid value: integer `{}`, expected {}", n->u, kind));
  out = n->u;
  return true;
}

bool read_f64(Cursor& c, double& out) {
  std::optional<Cursor::Num> n;
  if (!c.number_at(n, "f64")) return false;
  switch (n->kind) {
    case Cursor::Num::signed_int: out = static_cast<double>(n->i); break;
    case Cursor::Num::unsigned_int: out = static_cast<double>(n->u); break;
    case Cursor::Num::floating: out = n->d; break;
  }
  return true;
}

bool take_null(Cursor& c, bool& null) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  null = false;
  if (t.value_unsafe() != od::json_type::null) return true;
  auto n = c.visit([](auto& v) -> simdjson::simdjson_result<bool> { return v.is_null(); });
  if (n.error() || !n.value_unsafe()) return c.syntax(n.error() ? n.error() : simdjson::N_ATOM_ERROR);
  null = true;
  return true;
}

bool skip(Cursor& c) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  switch (t.value_unsafe()) {
    case od::json_type::object: {
      Form form;
      if (!begin_record(c, "", form)) return false;
      for (;;) {
        std::string_view key;
        bool more;
        if (!next_key(c, key, more)) return false;
        if (!more) return true;
        if (!skip(c)) return false;
      }
    }
    case od::json_type::array: {
      if (!begin_list(c)) return false;
      for (;;) {
        bool more;
        if (!next_element(c, more)) return false;
        if (!more) return true;
        if (!skip(c)) return false;
      }
    }
    case od::json_type::string: {
      // Only well-formed: half a surrogate pair passes, as nothing reads the text.
      auto raw = c.take_raw_string();
      return raw && c.check_escapes(*raw, nullptr);
    }
    case od::json_type::number: return c.number(true).has_value();
    case od::json_type::boolean: {
      auto b = c.get_bool();
      if (b.error()) return c.syntax(b.error());
      return true;
    }
    case od::json_type::null: {
      bool null;
      if (!take_null(c, null)) return false;
      if (!null) return c.syntax(simdjson::N_ATOM_ERROR);
      return true;
    }
  }
  return c.syntax(simdjson::TAPE_ERROR);
}

bool read_raw(Cursor& c, std::string& out) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  const std::size_t start = c.value_at();
  const auto kind = t.value_unsafe();
  auto tok = c.visit([](auto& v) -> simdjson::simdjson_result<std::string_view> { return v.raw_json_token(); });
  if (!skip(c)) return false;
  // A scalar is its one token; a container ends before the token that follows it.
  std::size_t end = c.next_at();
  if (kind != od::json_type::object && kind != od::json_type::array && !tok.error())
    end = c.offset(tok.value_unsafe().data() + tok.value_unsafe().size());
  while (end > start && is_ws(c.base[end - 1])) --end;
  out.assign(c.base + start, end - start);
  return true;
}

bool begin_record(Cursor& c, std::string_view name, Form& form) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() == od::json_type::object) {
    if (c.stack.size() >= max_depth) return c.fail_at(c.value_at(), "recursion limit exceeded");
    auto o = c.visit([](auto& v) -> simdjson::simdjson_result<od::object> { return v.get_object(); });
    if (o.error()) return c.syntax(o.error());
    auto it = o.value_unsafe().begin();
    if (it.error()) return c.syntax(it.error());
    c.stack.push_back({it.value_unsafe(), {}, true, false});
    form = Form::object;
    return true;
  }
  if (t.value_unsafe() == od::json_type::array) {
    if (!begin_list(c)) return false;
    form = Form::array;
    return true;
  }
  return c.type_fail(fmt::format("struct {}", name));
}

bool begin_list(Cursor& c) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() != od::json_type::array) return c.type_fail("a sequence");
  if (c.stack.size() >= max_depth) return c.fail_at(c.value_at(), "recursion limit exceeded");
  auto a = c.visit([](auto& v) -> simdjson::simdjson_result<od::array> { return v.get_array(); });
  if (a.error()) return c.syntax(a.error());
  auto it = a.value_unsafe().begin();
  if (it.error()) return c.syntax(it.error());
  c.stack.push_back({{}, it.value_unsafe(), false, false});
  return true;
}

bool begin_map(Cursor& c) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() != od::json_type::object) return c.type_fail("a map");
  if (c.stack.size() >= max_depth) return c.fail_at(c.value_at(), "recursion limit exceeded");
  auto o = c.visit([](auto& v) -> simdjson::simdjson_result<od::object> { return v.get_object(); });
  if (o.error()) return c.syntax(o.error());
  auto it = o.value_unsafe().begin();
  if (it.error()) return c.syntax(it.error());
  c.stack.push_back({it.value_unsafe(), {}, true, false});
  return true;
}

bool next_declared(Cursor& c, const std::string_view* keys, std::size_t n, std::size_t& index, bool& more) {
  for (;;) {
    std::string_view key;
    if (!next_key(c, key, more)) return false;
    if (!more) return true;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), key.size()) == 0) {
        index = i;
        return true;
      }
    }
    if (!skip(c)) return false;
  }
}

bool read_optional_string(Cursor& c, std::optional<std::string>& out) {
  auto t = c.type();
  if (t.error()) return c.syntax(t.error());
  if (t.value_unsafe() == od::json_type::null) {
    auto n = c.visit([](auto& v) -> simdjson::simdjson_result<bool> { return v.is_null(); });
    if (n.error() || !n.value_unsafe()) return c.syntax(n.error() ? n.error() : simdjson::N_ATOM_ERROR);
    out.reset();
    return true;
  }
  if (t.value_unsafe() != od::json_type::string) return c.type_fail("a string");
  auto raw = c.take_raw_string();
  if (!raw) return false;
  if (std::memchr(raw->data(), '\\', raw->size()) == nullptr) [[likely]] {
    out.emplace(*raw);
    return true;
  }
  return c.check_escaped(*raw, &out.emplace());
}

bool next_key(Cursor& c, std::string_view& key, bool& more) {
  Cursor::Frame& f = c.stack.back();
  if (f.started) ++f.obj;
  f.started = true;
  if (!(f.obj != f.obj)) {
    c.stack.pop_back();
    more = false;
    return true;
  }
  std::destroy_at(&c.field_slot);
  std::construct_at(&c.field_slot, *f.obj);
  if (c.field_slot.error()) return c.syntax(c.field_slot.error());
  od::field& fld = c.field_slot.value_unsafe();
  const char* raw = fld.key().raw();
  c.key_at = raw - 1;
  // The key ends at the last quote before the colon that precedes the value's token.
  const char* q = fld.value().raw_json_token().data() - 1;
  while (is_ws(*q)) --q;
  --q;
  while (is_ws(*q)) --q;
  key = std::string_view(raw, static_cast<std::size_t>(q - raw));
  // Keys without escapes are compared in place; others are checked and unescaped. Half a
  // surrogate pair is well-formed but names no declared key: such a key stays escaped.
  if (std::memchr(key.data(), '\\', key.size()) != nullptr) {
    const std::string_view token(raw - 1, key.size() + 2);
    if (auto fault = Validator(token, true).string_token())
      return c.fail_at(c.offset(token.data()) + fault->at, fault->message);
    if (!Validator(token).string_token()) {
      c.key_text.clear();
      append_unescaped(c.key_text, key);
      key = c.key_text;
    }
  }
  c.cur_ptr = &fld.value();
  c.at_root = false;
  more = true;
  return true;
}

bool next_element(Cursor& c, bool& more) {
  Cursor::Frame& f = c.stack.back();
  if (f.started) ++f.arr;
  f.started = true;
  if (!(f.arr != f.arr)) {
    c.stack.pop_back();
    more = false;
    return true;
  }
  std::destroy_at(&c.element_slot);
  std::construct_at(&c.element_slot, *f.arr);
  if (c.element_slot.error()) return c.syntax(c.element_slot.error());
  c.cur_ptr = &c.element_slot.value_unsafe();
  c.at_root = false;
  more = true;
  return true;
}

namespace {
// The closing bracket just read: the last non-blank byte before the next token.
std::size_t closing_at(Cursor& c) {
  std::size_t at = c.next_at();
  while (at > 0 && is_ws(c.base[at - 1])) --at;
  return at > 0 ? at - 1 : 0;
}
}  // namespace

bool fail_missing(Cursor& c, std::string_view key) {
  return c.fail_at(closing_at(c), fmt::format("missing field `{}`", key));
}

bool fail_duplicate(Cursor& c, std::string_view key) {
  return c.fail_at(c.offset(c.key_at), fmt::format("duplicate field `{}`", key));
}

bool fail_length(Cursor& c, std::size_t got, std::string_view name, std::size_t fields) {
  return c.fail_at(closing_at(c), fmt::format("invalid length {}, expected struct {} with {} element{}", got, name,
                                              fields, fields == 1 ? "" : "s"));
}

Session::Session(std::string_view body, std::size_t readable) {
  // The per-thread cursor, or a fresh one when a read is nested inside another on this thread.
  owned_ = tls_cursor.busy;
  cursor_ = owned_ ? new Cursor() : &tls_cursor;
  Cursor& c = *cursor_;
  c.busy = true;
  c.reset();
  if (readable >= body.size() + simdjson::SIMDJSON_PADDING) {
    c.base = body.data();
  } else {
    const std::size_t need = body.size() + simdjson::SIMDJSON_PADDING;
    if (c.own_size < need) {
      c.own_size = std::max(need, c.own_size * 2);
      c.own = std::make_unique<char[]>(c.own_size);
    }
    std::memcpy(c.own.get(), body.data(), body.size());
    std::memset(c.own.get() + body.size(), ' ', simdjson::SIMDJSON_PADDING);
    c.base = c.own.get();
  }
  c.len = body.size();
  auto d = c.parser.iterate(c.base, c.len, c.len + simdjson::SIMDJSON_PADDING);
  if (d.error()) {
    c.syntax(d.error());
    return;
  }
  c.doc = std::move(d.value_unsafe());
  // simdjson 3.0.1 checks the wrong byte after a top-level null or false ("nullx" passes):
  // a top-level literal must be its whole word. It also loses a string that follows a top-level
  // null without a blank when it starts with a structural character (null"}" reads as a whole
  // document), so the value ends with its word, whatever follows.
  std::size_t i = 0;
  while (i < c.len && is_ws(c.base[i])) ++i;
  if (i < c.len && (c.base[i] == 't' || c.base[i] == 'f' || c.base[i] == 'n')) {
    std::size_t end = i;
    while (end < c.len && !is_ws(c.base[end]) && std::string_view("{}[],:\"").find(c.base[end]) == std::string_view::npos)
      ++end;
    const std::string_view word(c.base + i, end - i);
    if (word != "true" && word != "false" && word != "null") c.syntax(simdjson::N_ATOM_ERROR);
    else c.root_end = end;
  }
}

Session::~Session() {
  Cursor& c = *cursor_;
  // A rare huge body should not pin its buffers to the thread for good.
  constexpr std::size_t keep = std::size_t{16} << 20;
  if (!owned_ && c.len > keep) {
    c.own.reset();
    c.own_size = 0;
    c.doc = od::document();
    c.parser = od::parser();
  }
  c.busy = false;
  if (owned_) delete cursor_;
}

bool Session::ok() const { return !cursor_->failed; }

bool Session::finish() {
  Cursor& c = *cursor_;
  std::size_t at = c.root_end ? *c.root_end : c.next_at();
  while (at < c.len && is_ws(c.base[at])) ++at;
  if (at < c.len) return c.fail_at(at, "trailing characters");
  return true;
}

namespace {
Error positioned(std::string_view message, std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, at - line_start + 1));
}
}  // namespace

Error Session::error() const {
  const Cursor& c = *cursor_;
  return positioned(c.message, std::string_view(c.base, c.len), c.fault_at);
}

std::optional<Error> syntax_fault(std::string_view text) {
  auto f = Validator(text).run();
  if (!f) return std::nullopt;
  return positioned(f->message, text, f->at);
}

}  // namespace detail
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

}  // namespace velmora_core::json
