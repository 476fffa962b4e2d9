#pragma once
// The hot wallet file: one Ed25519 keypair as the text "[b0,b1,...,b63]" (the 32-byte secret
// key, then its public key), private to its owner. The secret bytes never appear in an error
// text, and every buffer that held them is wiped.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "trade/transaction.hpp"

namespace velmora_core::trade::wallet {

// Longest text create writes: 64 numbers of up to 3 digits, 63 commas, 2 brackets.
inline constexpr std::size_t kMaxFileSize = 257;

// The most of a wallet file that is read: its text may be spread out with white space, but
// no wallet needs more.
inline constexpr std::size_t kReadMaxBytes = 64 << 10;

// Makes a new keypair and stores it at `path`: missing folders above it are made with
// permission bits 700, the file is created exclusively (an existing file fails with
// "File exists" and is left untouched) with exactly 600, written whole and synced with its
// folder. When the permission bits cannot be set the new file is removed. The errors carry
// the operating system's text.
Result<Keypair> create(const std::filesystem::path& path);

// The keypair in the file at `path`; none when nothing exists there. Errors are texts for
// the user: the system's error text; "cannot check who can read {}: {}";
// "{} is readable by other users (mode {}); run: chmod 600 {}" for a file with any group or
// other permission bit (then not read), its command's path quoted for a shell where needed;
// "{} is too large ({size}, at most 64 KiB)" for a file over kReadMaxBytes and
// "{} is not a regular file" for a pipe or a device (then not read); or a text of parse().
Result<std::optional<Keypair>> load(const std::filesystem::path& path);

// Reads the file's text: white space around it, "[" and "]", 64 elements split at ",", each
// trimmed and read as a decimal byte (leading "+" and zeros allowed). Errors:
// "Input must be a JSON array", "Expected 64 elements, found {}",
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "signature error" (halves that do not match).
Result<Keypair> parse(std::string_view text);

}  // namespace velmora_core::trade::wallet
