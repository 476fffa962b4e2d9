#pragma once
// Text helpers shared by messages and log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_core {

// `s` as a double-quoted string: quotes and backslashes escaped, control characters as
// \n, \r, \t, \0 or \u{hex}, malformed UTF-8 as U+FFFD. Keeps a quoted remote text on
// one line.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Appends the code point `cp` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Bytes as text: every ill-formed UTF-8 sequence (its maximal subpart) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8: bytes.size() when
// all of it is.
std::size_t utf8_valid_prefix(std::string_view bytes);

// A path as one word of a POSIX shell command that a user can paste and run: unchanged when
// no shell would split or expand it, else in single quotes (a ' as '\''). A path that begins
// with "-" gets "./" in front, so no command takes it for an option; one that begins with
// "~" is quoted, so it names that file and not a home folder. Bytes that are not UTF-8, and
// control characters other than a line break, are written "$(printf '\ooo')", so that the
// text stays readable and the shell still gets the path's own bytes. (A line break stays
// inside the quotes as it is.)
std::string shell_word(std::string_view path);

}  // namespace velmora_core
