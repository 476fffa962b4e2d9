#pragma once
// Base58 with the Bitcoin alphabet, as Solana writes addresses, keys and signatures.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::trade {

// Each leading zero byte becomes a leading '1'.
std::string base58_encode(std::span<const uint8_t> bytes);

// The inverse of base58_encode; each leading '1' becomes a zero byte. A character
// outside the alphabet fails with "invalid base58 character ... at position N".
Result<std::vector<uint8_t>> base58_decode(std::string_view text);

}  // namespace velmora_core::trade
