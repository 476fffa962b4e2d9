#include "trade/user_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmora_core::trade {

UserText read_user_text(const std::filesystem::path& path, std::size_t max_bytes) {
  UserText out;
  auto file = files::read_file(path, max_bytes);
  if (!file) {
    // A link to nothing is there: a safety limit behind it must not read as absent.
    if (files::missing(path, false)) return out;
    if (files::is_too_large(file.error())) {
      out.kind = UserText::Kind::TooLarge;
      out.reason = file.error().message();
      out.sizes = files::too_large_sizes(file.error());
      return out;
    }
    out.kind = UserText::Kind::Unreadable;
    // The reader refuses pipes and devices with a bare "Invalid argument".
    struct stat target {};
    const bool odd = ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
    out.reason = odd ? "not a regular file" : file.error().message();
    return out;
  }
  out.stamp = file->stamp;
  const std::size_t good = utf8_valid_prefix(file->bytes);
  if (good != file->bytes.size()) {
    out.kind = UserText::Kind::NotUtf8;
    const auto line = 1 + std::count(file->bytes.begin(), file->bytes.begin() + static_cast<std::ptrdiff_t>(good), '\n');
    out.reason = fmt::format("not valid UTF-8 at line {}", line);
    return out;
  }
  out.kind = UserText::Kind::Text;
  out.text = std::move(file->bytes);
  return out;
}

}  // namespace velmora_core::trade
