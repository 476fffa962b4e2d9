#pragma once
// How GoogleTest prints a Result and an Error, so that a failing comparison shows the value
// or the error's whole chain instead of raw bytes. Included into every test file by CMake,
// so that all of them print alike.

#include <expected>
#include <ostream>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest-printers.h>

#include "platform/error.hpp"

namespace velmora_core {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << fmt::format("{:#}", e) << '"'; }

template <typename T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (!r) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

}  // namespace velmora_core
