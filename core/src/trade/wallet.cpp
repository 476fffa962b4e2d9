#include "trade/wallet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sodium.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "trade/config.hpp"

namespace velmora_core::trade::wallet {

namespace {

constexpr std::size_t kElements = 64;

std::unexpected<Error> os_failure(int err) { return std::unexpected<Error>(files::os_error(err)); }

// Wipes a buffer when it goes out of scope.
template <typename T, std::size_t N>
struct Wiped {
  std::array<T, N> data{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(data.data(), sizeof(T) * N); }
};

// A growing byte buffer that wipes every block it gives up, for the file's text.
class SecretBuffer final : public files::ReadSink {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() override { release(); }

  // Room for `more` bytes after the content.
  char* reserve_tail(std::size_t more) override {
    if (capacity_ - size_ < more) {
      std::size_t cap = std::max(capacity_ * 2, size_ + more);
      auto grown = std::make_unique<char[]>(cap);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      release();
      data_ = std::move(grown);
      capacity_ = cap;
    }
    return data_.get() + size_;
  }
  void grow(std::size_t n) override { size_ += n; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  void release() {
    if (data_) sodium_memzero(data_.get(), capacity_);
    data_.reset();
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at the front of s and its length, or length 0 when s does not begin with
// a well-formed one.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len || !valid_utf8(s.substr(0, len))) return {0, 0};
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return {cp, len};
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
  for (;;) {
    auto [cp, len] = decode(s);
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  for (;;) {
    bool trimmed = false;
    // The last code point begins at most 4 bytes from the end.
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      auto [cp, len] = decode(s.substr(s.size() - back));
      if (len == back && is_white_space(cp)) {
        s.remove_suffix(back);
        trimmed = true;
      }
      break;
    }
    if (!trimmed) break;
  }
  return s;
}

// A decimal byte value: optional leading "+", digits, leading zeros allowed. A character that
// is no digit is reported before an overflow that only a later digit would cause.
Result<std::uint8_t> parse_byte(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  unsigned value = 0;
  for (char c : s) {
    const unsigned scaled = value * 10;
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (scaled > 255 || scaled + static_cast<unsigned>(c - '0') > 255)
      return fail("number too large to fit in target type");
    value = scaled + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint8_t>(value);
}

// The file the process reaches at `path`: a relative path taken from the working folder, so
// the advice's command works wherever it is pasted.
std::filesystem::path resolved(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

std::string readable_by_others(const std::filesystem::path& path, mode_t mode) {
  const std::filesystem::path file = resolved(path);
  return fmt::format("{} is readable by other users (mode {:o}); run: chmod 600 {}", config::path_text(file),
                     mode & 0777, shell_word(file.native()));
}

}  // namespace

Result<Keypair> parse(std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return fail("Input must be a JSON array");
  text = text.substr(1, text.size() - 2);

  std::size_t elements = 1;
  for (char c : text) elements += c == ',' ? 1 : 0;
  if (elements != kElements) return fail("Expected {} elements, found {}", kElements, elements);

  Wiped<std::uint8_t, kElements> bytes;
  std::size_t i = 0;
  for (;;) {
    const auto comma = text.find(',');
    auto byte = parse_byte(trim(text.substr(0, comma)));
    if (!byte) return std::unexpected(std::move(byte.error()));
    bytes.data[i++] = *byte;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Keypair::from_bytes(bytes.data);
}

Result<Keypair> create(const std::filesystem::path& path) {
  // The key comes first, so a key library that cannot work leaves no empty wallet file behind.
  auto keypair = Keypair::generate();
  if (!keypair) return keypair;

  Wiped<char, kMaxFileSize> text;
  std::size_t len = 0;
  text.data[len++] = '[';
  const auto secret = keypair->secret_bytes();
  for (std::size_t k = 0; k < secret.size(); ++k) {
    if (k > 0) text.data[len++] = ',';
    auto res = std::to_chars(text.data.data() + len, text.data.data() + text.data.size(), secret[k]);
    len = static_cast<std::size_t>(res.ptr - text.data.data());
  }
  if (len >= text.data.size()) return fail("wallet text too long");  // cannot happen: 64 bytes take at most 256
  text.data[len++] = ']';

  const auto folder = path.parent_path();
  struct stat folder_st {};
  const bool new_folder = !folder.empty() && ::stat(folder.c_str(), &folder_st) != 0;
  if (auto made = files::create_folders(folder, 0700); !made) return std::unexpected(std::move(made.error()));

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  // The umask may have taken bits away; the owner must be able to read the file back.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return os_failure(err);
  }

  std::string_view rest(text.data.data(), len);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return os_failure(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  // Without this the new folder entry, and with it the key, can vanish in a power loss.
  if (auto synced = files::sync_folder(folder); !synced) return std::unexpected(std::move(synced.error()));
  if (new_folder) {
    if (auto synced = files::sync_folder(folder.parent_path()); !synced)
      return std::unexpected(std::move(synced.error()));
  }
  return keypair;
}

Result<std::optional<Keypair>> load(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Keypair>{};
    return os_failure(errno);
  }
  if (::stat(path.c_str(), &st) != 0)
    return fail("cannot check who can read {}: {}", config::path_text(path), files::os_error(errno).message());
  if ((st.st_mode & 077) != 0) return fail(Error(readable_by_others(path, st.st_mode)));

  SecretBuffer text;
  // A file of any size (a sparse one costs its owner nothing) is refused before a byte is
  // read or a buffer of its size is asked for; so is one that is no regular file (a named
  // pipe must not hang the trade task).
  auto read = files::read_file_into(path, kReadMaxBytes, text, [&](const files::FileFacts& opened) -> Result<void> {
    // The file may have been swapped since the check: test what was opened.
    if ((opened.mode & 077) != 0) return fail(Error(readable_by_others(path, opened.mode)));
    return {};
  });
  if (!read) {
    if (files::is_too_large(read.error())) return fail("{} is {}", config::path_text(path), read.error().message());
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode) && !S_ISDIR(now.st_mode))
      return fail("{} is not a regular file", config::path_text(path));
    return std::unexpected(std::move(read.error()));
  }

  if (!valid_utf8(text.view())) return fail("stream did not contain valid UTF-8");
  auto keypair = parse(text.view());
  if (!keypair) return std::unexpected(std::move(keypair.error()));
  return std::optional<Keypair>(std::move(*keypair));
}

}  // namespace velmora_core::trade::wallet
