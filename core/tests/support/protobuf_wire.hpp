#pragma once
// Protobuf wire-format pieces for fakes that speak MEXC's binary frames.

#include <cstdint>
#include <string>

namespace velmora_test {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field.
inline std::string pb_len(std::uint64_t field, const std::string& bytes) {
  return varint((field << 3) | 2) + varint(bytes.size()) + bytes;
}

}  // namespace velmora_test
