#include "trade/base64.hpp"

#include <optional>

#include <sodium.h>

#include "trade/sodium.hpp"

namespace velmora_core::trade {

namespace {

// The value of an alphabet character, or -1.
int digit_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe(unsigned char c) {
  if (c > 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

// The reason a text is not strict base64, or nothing; the decoder itself checks the
// same rules, this pass only names what is wrong.
std::optional<Error> reason(std::string_view text) {
  if (text.size() % 4 != 0) return Error(fmt::format("invalid base64 length {}", text.size()));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_end = text.size() - pad;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (i < data_end) return Error(fmt::format("invalid base64 padding at position {}", i));
      continue;
    }
    if (digit_of(c) < 0) return Error(fmt::format("invalid base64 character {} at position {}", describe(c), i));
  }
  if (pad > 0) {
    // The last data character carries 4 (two "=") or 2 (one "=") bits past the last byte.
    const int last = digit_of(static_cast<unsigned char>(text[data_end - 1]));
    const int stray_mask = pad == 2 ? 0x0f : 0x03;
    if ((last & stray_mask) != 0) return Error("invalid base64: stray bits in the last character");
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the size counts the terminating NUL
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (auto why = reason(text)) return fail(std::move(*why));
  if (text.empty()) return std::vector<uint8_t>{};
  if (!sodium_ready()) return fail("the key library could not be initialised");
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t len = 0;
  // A null end pointer makes the decoder require the whole text, padding included.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("invalid base64");
  out.resize(len);
  return out;
}

}  // namespace velmora_core::trade
