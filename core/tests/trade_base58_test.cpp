/*
 * Tests base58_encode and base58_decode with fixed pairs of bytes and text, with round trips of
 * generated bytes, and with texts the decoder must refuse. The decoder's result converts to bool
 * and holds either the bytes or an error, whose full() text is compared exactly.
 */
#include "trade/base58.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora_core::trade::base58_decode;
using velmora_core::trade::base58_encode;

// Takes two digits per byte, so "61" gives 97. Comparing i + 1 with the size makes empty input
// give no bytes and ignores an odd last digit.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  const char* hex;
  const char* text;
};

// Bitcoin's reference vectors, plus Solana addresses whose bytes are well known.
const Vector kVectors[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
    {"000001", "112"},
    // The system program: 32 zero bytes.
    {"0000000000000000000000000000000000000000000000000000000000000000", "11111111111111111111111111111111"},
    // The wrapped-SOL mint.
    {"069b8857feab8184fb687f634618c035dac439dc1aeb3b5598a0f00000000001", "So11111111111111111111111111111111111111112"},
    // The USDT mint.
    {"ce010e60afedb22717bd63192f54145a3f965a33bb82d2c7029eb2ce1e208264", "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB"},
};

// For example 0x61 is 97 = 1 * 58 + 39, and the digits 1 and 39 are '2' and 'g'. Leading zero
// bytes each become a '1', so 000001 gives "112".
TEST(Base58, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    const auto bytes = from_hex(v.hex);
    EXPECT_EQ(base58_encode(bytes), v.text);
    auto decoded = base58_decode(v.text);
    ASSERT_TRUE(decoded) << decoded.error().full();
    EXPECT_EQ(*decoded, bytes);
  }
}

// Leading zeros add nothing to the number, so they survive only if both directions count them
// separately. The fixed seed repeats the same bytes on every run.
TEST(Base58, RoundTripsRandomBytesWithLeadingZeros) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 80; ++len) {
    for (size_t zeros : {size_t{0}, size_t{1}, size_t{3}}) {
      std::vector<uint8_t> bytes(len);
      // When len is not above zeros the input is all zero bytes, which covers texts made only of
      // '1'.
      for (size_t i = 0; i < len; ++i) bytes[i] = i < zeros ? 0 : static_cast<uint8_t>(rng());
      const auto text = base58_encode(bytes);
      auto back = base58_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, bytes) << text;
    }
  }
}

// The expected errors give the zero-based position of the first bad character, quoted if visible
// and otherwise, as for a space, as a two-digit hex byte. A multi-byte UTF-8 character is reported
// by its first byte.
TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  struct Case {
    // A std::string rather than a C string, so that the case with a zero byte keeps all three of
    // its characters.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"0", "invalid base58 character '0' at position 0"},
      {"1O", "invalid base58 character 'O' at position 1"},
      {"abI", "invalid base58 character 'I' at position 2"},
      {"l", "invalid base58 character 'l' at position 0"},
      {"ab+", "invalid base58 character '+' at position 2"},
      {"2g ", "invalid base58 character byte 0x20 at position 2"},
      {"2g\n", "invalid base58 character byte 0x0a at position 2"},
      {"\xc3\xa9", "invalid base58 character byte 0xc3 at position 0"},
      {std::string("2g\0", 3), "invalid base58 character byte 0x00 at position 2"},
  };
  for (const auto& c : cases) {
    auto r = base58_decode(c.text);
    // Stops the test if the text was accepted, since error() below needs a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full(), c.error);
  }
}

}  // namespace
