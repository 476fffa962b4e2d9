#pragma once
// Strict JSON reading into typed records.
//
// A record type is described once by specialising json::Record<T>:
//
//   template <> struct json::Record<GatePair> {
//     static constexpr std::string_view name = "GatePair";
//     static constexpr auto fields = std::tuple{
//         json::field("base", &GatePair::base),
//         json::field("buy_start", &GatePair::buy_start)};
//   };
//
// The member type picks the kind of value a key accepts:
//   std::string                 a string; key required
//   std::optional<X>            null (none) or an X; absent = none
//   bool                        true or false; absent = false; null fails
//   std::int64_t (any signed)   an integer in range, no fraction or exponent; required
//   std::uint8_t..std::uint64_t an integer in range; required
//   double                      any JSON number; required
//   std::vector<std::string>    an array of strings; absent = empty; null fails
//   std::vector<X>              an array of X; required
//   std::map<std::string, X>    an object of free names to X (a name given again replaces the
//                               earlier value); required
//   json::Raw                   any well-formed value, kept as its exact text; required
//   a record type               an object, or the array form of its values; required
// json::field(key, member, json::absent_ok) lets any key be absent (it keeps its default value);
// json::field(..., json::may_end) also lets the array form end before that key.
//
// Reading rules: keys are compared byte for byte after unescaping; undeclared keys are skipped,
// but their values must still be well-formed; a declared key given twice fails; a list fails as a
// whole when one element fails; only whitespace may follow the top-level value; containers nest
// at most 128 deep ("recursion limit exceeded").
//
// Every failure message ends with " at line L column C": L is the 1-based line, C the 1-based
// byte offset within that line of the byte where reading stopped (the first byte of the offending
// token or key, the closing brace for a missing key, one past the last byte at the end of input).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::json {

// A value kept as its exact JSON text (validated), so it can be passed on unchanged.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// `s` as a JSON string literal, quotes included: '"', '\\' and control characters escaped,
// invalid UTF-8 replaced by U+FFFD, so frames can be built from any text.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Specialise for each record type: `name` and `fields` (a tuple of json::field(...)).
template <typename T>
struct Record;

enum FieldFlags : unsigned {
  by_kind = 0,
  absent_ok = 1,  // the key may be absent in object form (the member keeps its default)
  may_end = 2,    // the array form may end before this key (implies absent_ok)
};

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  bool absent_ok;
  bool may_end;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

// Which kinds may be absent without failing the record.
template <typename M>
constexpr bool absent_by_kind =
    is_optional<M>::value || std::is_same_v<M, bool> || std::is_same_v<M, std::vector<std::string>>;
}  // namespace detail

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = by_kind) {
  return {key, member, detail::absent_by_kind<M> || (flags & (absent_ok | may_end)) != 0, (flags & may_end) != 0};
}

namespace detail {

// The reading position inside one document; defined in json.cpp over simdjson On-Demand.
class Cursor;

enum class Form : std::uint8_t { object, array };

// Each operation works on the value at the cursor and returns false after recording a failure.
bool read_string(Cursor& c, std::string& out);
bool read_bool(Cursor& c, bool& out);
bool read_i64(Cursor& c, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view kind);
bool read_u64(Cursor& c, std::uint64_t& out, std::uint64_t max, std::string_view kind);
bool read_f64(Cursor& c, double& out);
bool read_raw(Cursor& c, std::string& out);
// Consumes the value when it is null and sets `null`; leaves any other value in place.
bool take_null(Cursor& c, bool& null);
// Skips the value, checking that it is well-formed.
bool skip(Cursor& c);
// Opens a record: an object or an array, else "invalid type: {}, expected struct {name}".
bool begin_record(Cursor& c, std::string_view name, Form& form);
// Opens a list: an array, else "invalid type: {}, expected a sequence".
bool begin_list(Cursor& c);
// Opens a map: an object, else "invalid type: {}, expected a map".
bool begin_map(Cursor& c);
// Moves to the next member of the open object; `key` is unescaped and valid until the next call.
// `more` is false at the closing brace, which closes the object.
bool next_key(Cursor& c, std::string_view& key, bool& more);
// Moves to the next member whose key is one of keys[0..n), skipping (and checking) the others;
// sets `index`. `more` is false at the closing brace, which closes the object.
bool next_declared(Cursor& c, const std::string_view* keys, std::size_t n, std::size_t& index, bool& more);
// A string or null (none).
bool read_optional_string(Cursor& c, std::optional<std::string>& out);
// Moves to the next element of the open array; `more` is false at the closing bracket.
bool next_element(Cursor& c, bool& more);
// Record failures (return false).
bool fail_missing(Cursor& c, std::string_view key);
bool fail_duplicate(Cursor& c, std::string_view key);
bool fail_length(Cursor& c, std::size_t got, std::string_view name, std::size_t fields);

// The first syntax fault of a JSON text with its position, or none for a well-formed text.
std::optional<Error> syntax_fault(std::string_view text);

// One document being read (a per-thread parser and padded buffer behind it).
class Session {
 public:
  // `readable` is how many bytes may be read from body.data(); when it leaves the parser's
  // padding after the body, the body is read in place, else it is copied once.
  Session(std::string_view body, std::size_t readable);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False when the document failed before any value was read.
  [[nodiscard]] bool ok() const;
  Cursor& cursor() { return *cursor_; }
  // Checks that nothing but whitespace follows the top-level value.
  bool finish();
  // The recorded failure with its position.
  [[nodiscard]] Error error() const;

 private:
  Cursor* cursor_;
  bool owned_;
};

template <typename T>
struct has_record : std::false_type {};
template <typename T>
  requires requires { Record<T>::fields; }
struct has_record<T> : std::true_type {};

template <typename T>
bool read_value(Cursor& c, T& out);

template <typename T>
bool read_record(Cursor& c, T& out) {
  using R = Record<T>;
  constexpr auto& fields = R::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  static_assert(n > 0 && n <= 64, "a record declares 1 to 64 keys");
  Form form;
  if (!begin_record(c, R::name, form)) return false;

  if (form == Form::array) {
    std::size_t got = 0;
    bool ok = true;
    bool ended = false;
    auto step = [&](const auto& f) {
      if (!ok || ended) return;
      bool more;
      if (!next_element(c, more)) {
        ok = false;
      } else if (!more) {
        ended = true;
      } else {
        ok = read_value(c, out.*f.member);
        if (ok) ++got;
      }
    };
    std::apply([&](const auto&... f) { (step(f), ...); }, fields);
    if (!ok) return false;
    if (ended) {
      // Every key after the last value must allow the array form to end before it.
      bool all_may_end = true;
      std::size_t i = 0;
      std::apply([&](const auto&... f) { ((all_may_end = all_may_end && (i++ < got || f.may_end)), ...); },
                 fields);
      if (!all_may_end) return fail_length(c, got, R::name, n);
      return true;
    }
    bool more;
    if (!next_element(c, more)) return false;
    if (!more) return true;
    // More values than keys: count them all for the message.
    std::size_t total = n;
    while (more) {
      ++total;
      if (!skip(c) || !next_element(c, more)) return false;
    }
    return fail_length(c, total, R::name, n);
  }

  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, R::fields);
  std::uint64_t seen = 0;
  for (;;) {
    std::size_t index;
    bool more;
    if (!next_declared(c, keys.data(), n, index, more)) return false;
    if (!more) break;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return fail_duplicate(c, keys[index]);
    seen |= bit;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (ok = read_value(c, out.*std::get<I>(fields).member), true) : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  // The first required key that did not occur, in declared order.
  std::string_view missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((missing = (missing.empty() && !f.absent_ok && !(seen & (std::uint64_t{1} << i))) ? f.key : missing, ++i),
         ...);
      },
      fields);
  if (!missing.empty()) return fail_missing(c, missing);
  return true;
}

template <typename T>
bool read_value(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(c, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(c, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(c, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return read_raw(c, out.text);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(sizeof(T) >= 1);
    std::int64_t v;
    constexpr std::string_view kind = sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    if (!read_i64(c, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kind)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v;
    constexpr std::string_view kind = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    if (!read_u64(c, v, std::numeric_limits<T>::max(), kind)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return read_optional_string(c, out);
  } else if constexpr (is_optional<T>::value) {
    bool null;
    if (!take_null(c, null)) return false;
    if (null) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_value(c, *out);
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    if (!begin_list(c)) return false;
    for (;;) {
      bool more;
      if (!next_element(c, more)) return false;
      if (!more) return true;
      out.emplace_back();
      if (!read_value(c, out.back())) return false;
    }
  } else if constexpr (is_string_map<T>::value) {
    out.clear();
    if (!begin_map(c)) return false;
    for (;;) {
      std::string_view key;
      bool more;
      if (!next_key(c, key, more)) return false;
      if (!more) return true;
      // The key view ends with the next key read, which the value may do.
      std::string name(key);
      typename T::mapped_type value{};
      if (!read_value(c, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
  } else if constexpr (has_record<T>::value) {
    return read_record(c, out);
  } else {
    static_assert(has_record<T>::value, "no JSON reading for this type: specialise json::Record");
    return false;
  }
}

}  // namespace detail

// Reads a whole body (one JSON value of type T, whitespace around it) into T.
template <typename T>
Result<T> read(std::string_view body) {
  detail::Session s(body, body.size());
  T out{};
  if (!s.ok() || !detail::read_value(s.cursor(), out) || !s.finish()) return std::unexpected(s.error());
  return out;
}

// Same, without a copy when `readable` (e.g. the capacity of the buffer holding the body) leaves
// json::padding bytes after the body.
inline constexpr std::size_t padding = 64;
template <typename T>
Result<T> read_in_place(std::string_view body, std::size_t readable) {
  detail::Session s(body, readable);
  T out{};
  if (!s.ok() || !detail::read_value(s.cursor(), out) || !s.finish()) return std::unexpected(s.error());
  return out;
}

}  // namespace velmora_core::json
