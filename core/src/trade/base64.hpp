#pragma once
// Standard base64 (RFC 4648, alphabet with "+" and "/", "=" padded), strict both ways.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::trade {

// Padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::span<const uint8_t> bytes);

// Accepts exactly the texts that base64_encode produces: length a multiple of 4, only
// alphabet characters, "=" only as one or two final characters, and no bits set after
// the last encoded byte. No white space, no URL-safe alphabet. The reason of a failure:
// "invalid base64 length N", "invalid base64 character C at position N",
// "invalid base64 padding at position N" or "invalid base64: stray bits in the last
// character".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora_core::trade
