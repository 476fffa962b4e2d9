/*
 * Holds the base64 codec to one strict form: the decoder takes a text only if the encoder would
 * write that same text for some bytes. Tables give known pairs and the full reason for each
 * refusal, an exhaustive pass over the short padded forms counts what gets through, and
 * pseudo-random bytes of many lengths go there and back. Success is tested before the decoded
 * bytes are read.
 */
#include "trade/base64.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora_core::trade::base64_decode;
using velmora_core::trade::base64_encode;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, AcceptsStandardPaddedTexts) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // RFC 4648 section 10.
      {"", {}},
      {"Zg==", bytes_of("f")},
      {"Zm8=", bytes_of("fo")},
      {"Zm9v", bytes_of("foo")},
      {"Zm9vYg==", bytes_of("foob")},
      {"Zm9vYmE=", bytes_of("fooba")},
      {"Zm9vYmFy", bytes_of("foobar")},
      {"QQ==", {0x41}},
      {"+/+/", {0xfb, 0xff, 0xbf}},
      {"////", {0xff, 0xff, 0xff}},
      {"AAAA", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().full();
    EXPECT_EQ(*r, c.bytes) << c.text;
    EXPECT_EQ(base64_encode(c.bytes), c.text);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  struct Case {
    // A std::string with its own length, because one text ends in a zero byte that a C string
    // would cut off.
    std::string text;
    const char* reason;
  };
  // The reasons show the order of the checks: "Zm9v\r\nZm9v" has 10 characters, not a multiple of
  // 4, and is refused for its length before the carriage return matters. Positions count from 0. A
  // printable character is quoted, while a space, a control byte or a byte above 0x7f appears in
  // hex.
  const Case cases[] = {
      {"Zg", "invalid base64 length 2"},                 // padding missing
      {"Zm8", "invalid base64 length 3"},                // padding missing
      {"Zg=", "invalid base64 length 3"},                // half the padding
      {"Zm9vYg=", "invalid base64 length 7"},
      {"Zm9vY", "invalid base64 length 5"},
      {"Zm9v====", "invalid base64 padding at position 4"},  // extra padding
      {"Zm8==", "invalid base64 length 5"},                  // extra padding
      {"Z===", "invalid base64 padding at position 1"},
      {"====", "invalid base64 padding at position 0"},
      {"Zg=A", "invalid base64 padding at position 2"},      // "=" in the middle
      {"Zm=v", "invalid base64 padding at position 2"},
      {"Zg==Zm8=", "invalid base64 padding at position 2"},  // padded pieces joined
      {"QR==", "invalid base64: stray bits in the last character"},
      {"Zh==", "invalid base64: stray bits in the last character"},
      {"Zm9=", "invalid base64: stray bits in the last character"},
      {"Zm8\n", "invalid base64 character byte 0x0a at position 3"},  // white space
      {"Zm 8", "invalid base64 character byte 0x20 at position 2"},
      {" Zm9v   ", "invalid base64 character byte 0x20 at position 0"},
      {"Zm9v\r\nZm9v", "invalid base64 length 10"},
      {"-_-_", "invalid base64 character '-' at position 0"},  // URL-safe alphabet
      {"Zm9_", "invalid base64 character '_' at position 3"},
      {"Zm9.", "invalid base64 character '.' at position 3"},
      {"Zm9\xc3", "invalid base64 character byte 0xc3 at position 3"},
      {std::string("Zm9\0", 4), "invalid base64 character byte 0x00 at position 3"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full(), c.reason) << c.text;
  }
}

// The accepted texts are exactly the encodings: of the 64*64 texts "XY==" only the 256
// encodings of one byte pass, of the 64^3 texts "XYZ=" only the 65536 of two bytes.
TEST(Base64, AcceptsExactlyTheImageOfTheEncoder) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two characters carry 12 bits and one byte uses 8, so the second must end in four zero bits: 64
  // * 4 = 256. "QQ==" ends in 0000 and gives 0x41; "QR==" ends in 0001 and is refused.
  size_t accepted_two = 0;
  for (char a : alphabet)
    for (char b : alphabet) {
      const std::string text{a, b, '=', '='};
      if (auto r = base64_decode(text)) {
        ++accepted_two;
        ASSERT_EQ(r->size(), 1u);
        ASSERT_EQ(base64_encode(*r), text);
      }
    }
  EXPECT_EQ(accepted_two, 256u);

  // Here 18 bits carry 16, so the third character must end in two zero bits: 64 * 64 * 16 = 65536.
  size_t accepted_three = 0;
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) {
        const std::string text{a, b, c, '='};
        if (auto r = base64_decode(text)) {
          ++accepted_three;
          ASSERT_EQ(r->size(), 2u);
          ASSERT_EQ(base64_encode(*r), text);
        }
      }
  EXPECT_EQ(accepted_three, 65536u);
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(11);
  // Each length up to 40, then steps of 97. As 97 leaves 1 when divided by 3, the long lengths
  // also meet all three paddings.
  for (size_t len = 0; len <= 1300; len += (len < 40 ? 1 : 97)) {
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const auto text = base64_encode(bytes);
    // Whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << len << ": " << back.error().full();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
