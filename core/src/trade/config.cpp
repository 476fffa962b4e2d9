#include "trade/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/log.hpp"

namespace velmora_core::trade::config {
namespace {

constexpr std::string_view kTarget = "velmora_core::trade::config";

// Length of the well-formed UTF-8 sequence at s[i], or minus the length of the
// maximal ill-formed prefix there (each such prefix becomes one U+FFFD).
int utf8_step(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char c = at(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return need + 1;
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::filesystem::path passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return {};
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return passwd_home();
}

std::filesystem::path default_config_dir(const std::filesystem::path& home) { return home / ".config" / "velmora"; }
std::filesystem::path default_config_dir() { return default_config_dir(home_dir()); }
std::filesystem::path legacy_config_dir(const std::filesystem::path& home) { return home / ".config" / "ostrell"; }
std::filesystem::path legacy_config_dir() { return legacy_config_dir(home_dir()); }

std::filesystem::path resolve_config_dir(const std::filesystem::path& new_dir, const std::filesystem::path& old_dir) {
  // A plain file named like the old folder is no older edition's folder: moving it
  // would leave a file where the folder must be created.
  if (exists_following_links(new_dir) || !is_folder_following_links(old_dir)) return new_dir;
  if (::rename(old_dir.c_str(), new_dir.c_str()) == 0) {
    log::get(kTarget).info("moved {} to {}", path_text(old_dir), path_text(new_dir));
    return new_dir;
  }
  int err = errno;
  auto reason = std::error_code(err, std::generic_category()).message();
  log::get(kTarget).warn("could not move {} to {}: {}; still using it", path_text(old_dir), path_text(new_dir),
                         reason);
  return old_dir;
}

std::filesystem::path resolve_config_dir(const std::filesystem::path& home) {
  return resolve_config_dir(default_config_dir(home), legacy_config_dir(home));
}

std::filesystem::path ResolvedConfigDir::get(const std::function<std::filesystem::path()>& home) {
  std::call_once(once_, [&] { dir_ = resolve_config_dir(home()); });
  return dir_;
}

std::filesystem::path config_dir() {
  static ResolvedConfigDir process_dir;
  return process_dir.get([] { return home_dir(); });
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int step = utf8_step(s, i);
    if (step > 0) {
      out.append(s, i, static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

}  // namespace velmora_core::trade::config
