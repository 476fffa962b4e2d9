#pragma once
// One more kind for the strict reader (platform/json.hpp):
//
//   json::First<X>   an array of X's of which only the first is kept (none for []); every
//                    element is still read, so one that is not an X fails the array as a
//                    whole; required unless the field says json::absent_ok
//
// It keeps the frames of the streams that send whole books while only the best level matters
// free of a vector per side. Include this header before reading any record that uses it.

#include <cstddef>
#include <optional>

#include "platform/json.hpp"

namespace velmora_core::json {

template <typename T>
struct First {
  std::optional<T> value;  // the first element
  std::size_t count = 0;   // how many elements the array held

  friend bool operator==(const First&, const First&) = default;
};

namespace detail {

// Found by argument-dependent lookup from the reader's own read_value calls.
template <typename T>
bool read_value(Cursor& c, First<T>& out) {
  out.value.reset();
  out.count = 0;
  if (!begin_list(c)) return false;
  std::optional<T> rest;  // the later elements, read one over the other
  for (;;) {
    bool more;
    if (!next_element(c, more)) return false;
    if (!more) return true;
    T& into = out.count == 0 ? out.value.emplace() : rest ? *rest : rest.emplace();
    ++out.count;
    if (!read_value(c, into)) return false;
  }
}

}  // namespace detail
}  // namespace velmora_core::json
