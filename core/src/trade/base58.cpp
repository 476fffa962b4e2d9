/*
 * Converts between bytes and base-58 text by multiply-and-add over a number kept least significant
 * digit first. Leading zeros add nothing to that number, so both directions count them apart and
 * put them back in front. The work grows with the square of the length.
 */
#include "trade/base58.hpp"

#include <array>

namespace velmora_core::trade {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> make_digits() {
  std::array<int8_t, 256> d{};
  d.fill(-1);
  // Characters left at -1 are outside the alphabet; the largest digit, 57, fits int8_t.
  for (size_t i = 0; i < kAlphabet.size(); ++i) d[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return d;
}
constexpr std::array<int8_t, 256> kDigits = make_digits();

// A character for an error text: printable ASCII quoted, anything else as its byte value.
std::string describe(unsigned char c) {
  if (c > 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first; log(256)/log(58) < 1.38.
  std::vector<uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    for (auto& d : digits) {
      // Multiplies the number by 256 and adds the byte. For bytes 1, 0 the digit 1 becomes 256: 24
      // stays, 4 carries, and the text is "5R".
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    // The carry can reach 255, which needs two digits, hence a loop.
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<std::vector<uint8_t>> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Bytes of the value, least significant first; log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int8_t digit = kDigits[c];
    // The position counts bytes from the start of the whole text, leading ones included.
    if (digit < 0) return fail("invalid base58 character {} at position {}", describe(c), i);
    uint32_t carry = static_cast<uint32_t>(digit);
    for (auto& b : bytes) {
      // The reverse step: "5R" gives 4, then 4 * 58 + 24 = 256, stored as 0 with 1 carried.
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace velmora_core::trade
