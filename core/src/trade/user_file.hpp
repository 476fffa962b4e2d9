#pragma once
// Reading the user's files that hold the trade task's safety limits (trade.toml, daily.json):
// a file that is not there is told apart from one that is there but cannot be used, which
// must never be taken as missing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace velmora_core::trade {

struct UserText {
  enum class Kind { Missing, Text, Unreadable, NotUtf8, TooLarge };
  Kind kind = Kind::Missing;
  std::string text;    // Text: the whole file
  // Unreadable: the system's error or "not a regular file"; NotUtf8: "not valid UTF-8 at line N";
  // TooLarge: "too large (200 GiB, at most 64 KiB)".
  std::string reason;
  // TooLarge: the file's size and the most that is read, as texts ("200 GiB", "64 KiB").
  std::optional<files::TooLargeSizes> sizes;
  // Text and NotUtf8: the stamp of what was read.
  std::optional<files::FileStamp> stamp;
};

// The whole regular file at `path` as UTF-8 text. Missing only when nothing at all is at the
// path (a dangling link is there, and unreadable). A file over `max_bytes` is not read.
UserText read_user_text(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velmora_core::trade
