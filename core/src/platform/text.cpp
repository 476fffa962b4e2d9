/*
 * Checks, escapes and writes UTF-8 byte by byte. One strict decoder drives the debug quoting, the
 * valid-prefix scan and the shell quoting; each walks the text by the length it returns and deals
 * with a 0 in its own way. The lossy conversion has its own scanner, because it must know how far
 * a broken sequence was still good.
 */
#include "platform/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmora_core {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when malformed.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  // `i` must be inside `s`, as the lead byte is read before the length check; `cp` means something
  // only when the result is not 0.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  std::size_t len = 0;
  if (lead < 0x80) len = 1;
  else if ((lead & 0xE0) == 0xC0) len = 2;
  else if ((lead & 0xF0) == 0xE0) len = 3;
  else if ((lead & 0xF8) == 0xF0) len = 4;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  // For E2 82 AC the lead leaves 2, then cp becomes 0x82 and last 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses surrogates and overlong forms, such as C0 80 for U+0000, whose value is below the
  // minimum for its length.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_at(s, i, cp);
    if (len == 0) {
      // One mark per byte: a cut-off E2 82 gives two here but one in lossy_utf8().
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      // E0 80 could only begin an overlong form, so the 80 is not taken as part of the sequence.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    // A byte that cannot lead leaves len at 0 and counts as one bad byte.
    std::size_t good = 1;
    if (len > 0) {
      while (good < len && i + good < n) {
        const unsigned char c = at(i + good);
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not skipped: E2 41 gives U+FFFD and then "A".
    i += good;
  }
  return out;
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_at(bytes, i, cp);
    // Stops too at a sequence cut off by the end: "a" followed by E2 82 gives 1.
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::string shell_word(std::string_view path) {
  // Without the quotes an empty path would vanish from the command line.
  if (path.empty()) return "''";
  std::string prefix = path.front() == '-' ? "./" : "";
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
  };
  bool all_plain = true;
  for (unsigned char c : path) all_plain = all_plain && plain(c);
  // No shell splits or expands these anywhere in an argument ("~" and a zsh "=" would).
  if (all_plain) return prefix + std::string(path);

  std::string out = prefix;
  bool open = false;  // inside single quotes
  // Writes a quote mark only when the state changes, so "it's" becomes 'it'\''s'.
  auto quote = [&](bool want) {
    if (open != want) out += '\'';
    open = want;
  };
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_at(path, i, cp);
    // A line break is excluded because command substitution strips trailing newlines, so one
    // written by printf would be lost.
    if (len == 0 || (cp < 0x20 && cp != '\n') || cp == 0x7F) {
      quote(false);
      out += fmt::format("\"$(printf '\\{:03o}')\"", static_cast<unsigned char>(path[i]));
      ++i;
      continue;
    }
    if (cp == '\'') {
      quote(false);
      out += "\\'";
    } else {
      quote(true);
      out.append(path.substr(i, len));
    }
    i += len;
  }
  quote(false);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives 0xE0 | 2, then 0x80 | 2, then 0x80 | 0x2C, that is E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace velmora_core
