#include "trade/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/text.hpp"
#include "platform/endpoints.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "trade/user_file.hpp"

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

std::filesystem::path resolve_config_dir(const std::filesystem::path& new_dir, const std::filesystem::path& old_dir,
                                         bool* older_left_for_link) {
  if (older_left_for_link) *older_left_for_link = false;
  // A plain file named like the old folder is no older edition's folder: moving it
  // would leave a file where the folder must be created.
  if (exists_following_links(new_dir) || !is_folder_following_links(old_dir)) return new_dir;
  // A link that leads nowhere is the user's folder all the same (a share not mounted yet):
  // the older folder's settings and limits must not stand in for it.
  struct stat entry {};
  if (::lstat(new_dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    if (older_left_for_link) *older_left_for_link = true;
    log::get(kTarget).warn("{} is a link that leads nowhere; {}, the older edition's folder, was left in place and is "
                           "not used",
                           path_text(new_dir), path_text(old_dir));
    return new_dir;
  }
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
  std::call_once(once_, [&] {
    const auto h = home();
    bool left = false;
    dir_ = resolve_config_dir(default_config_dir(h), legacy_config_dir(h), &left);
    if (left) older_left_ = legacy_config_dir(h);
    resolved_.store(true, std::memory_order_release);
  });
  return dir_;
}

std::optional<std::filesystem::path> ResolvedConfigDir::older_left_for_link() {
  // Written once, before the flag: a plain read after it.
  if (!resolved_.load(std::memory_order_acquire)) return std::nullopt;
  return older_left_;
}

namespace {
ResolvedConfigDir& process_dir() {
  static ResolvedConfigDir dir;
  return dir;
}
}  // namespace

std::filesystem::path config_dir() { return process_dir().get([] { return home_dir(); }); }

std::optional<std::filesystem::path> older_left_for_link() { return process_dir().older_left_for_link(); }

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


// ---------------------------------------------------------------------------
// Trade settings (trade.toml)
// ---------------------------------------------------------------------------

namespace {

// In declared order, which is also the order of the accepted-key list.
constexpr std::string_view kKeys[] = {
    "keypair_path",
    "rpc_url",
    "max_trade_sol",
    "max_daily_sol",
    "max_slippage_bps",
    "max_priority_fee_lamports",
    "jupiter_api_key",
    "jupiter_rpm",
};
constexpr std::string_view kSecretKey = "jupiter_api_key";

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int step = utf8_step(s, i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Byte offset of code point `n` (from 0) of s, or s.size().
std::size_t offset_of(std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n-- == 0) return i;
  }
  return s.size();
}

}  // namespace

std::size_t columns_of(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kCombining[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
      {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  auto in = [c](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
  };
  if (in(kCombining)) return 0;
  return in(kWide) ? 2 : 1;
}

namespace {

// A line as a fixed-width block draws it: tabs expanded to blanks at stops of eight columns,
// so the line and the caret under it agree wherever they are shown (a log, the window), and
// the column (from 0) where each code point starts, the line's end last.
struct DrawnLine {
  std::string text;
  std::vector<std::size_t> starts;
};
DrawnLine drawn_line(std::string_view line) {
  constexpr std::size_t kTabStop = 8;
  DrawnLine d;
  std::size_t at = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, line.size() - i);
    char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    d.starts.push_back(at);
    if (c == '\t') {
      const std::size_t next = (at / kTabStop + 1) * kTabStop;
      d.text.append(next - at, ' ');
      at = next;
    } else {
      d.text.append(line.substr(i, n));
      at += columns_of(c);
    }
    i += n;
  }
  d.starts.push_back(at);
  return d;
}

// Line `line` (from 1) of the text without its line break; empty past the end.
std::string_view line_at(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  auto l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Every character but blanks as '*', one per code point so a caret stays in place.
void append_masked(std::string& out, std::string& hidden, std::string_view part) {
  hidden.append(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (is_blank(c)) out.push_back(c);
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out.push_back('*');
  }
}

// The key of a line "key = value": its bytes [start, end) and the offset of the first
// '=' outside quotes; absent for a line without one.
struct Assignment {
  std::size_t start, end, eq;
};
// Offset of the first `ch` at or after `from` that stands outside a quoted string; npos when none.
std::size_t find_outside_quotes(std::string_view line, std::size_t from, char ch) {
  char quote = 0;
  for (std::size_t k = from; k < line.size(); ++k) {
    char c = line[k];
    if (quote) {
      if (c == '\\' && quote == '"') ++k;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ch) {
      return k;
    }
  }
  return std::string_view::npos;
}

std::optional<Assignment> assignment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const std::size_t k = find_outside_quotes(line, i, '=');
  if (k == std::string_view::npos) return std::nullopt;
  std::size_t end = k;
  while (end > i && is_blank(line[end - 1])) --end;
  return Assignment{i, end, k};
}

std::string_view unquoted(std::string_view key) {
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    return key.substr(1, key.size() - 2);
  }
  return key;
}

// Offset of a comment's '#' after `from`, outside strings; the line's size when none.
std::size_t comment_start(std::string_view line, std::size_t from) {
  const std::size_t k = find_outside_quotes(line, from, '#');
  return k == std::string_view::npos ? line.size() : k;
}

// A line of the file as an error may show it. Only the values of the public keys are
// shown; any other value (the API key, or a key under a misspelled name), any line that
// is no assignment (a pasted key, the inside of a multi-line value), comments and, for
// a syntax fault, the text from the fault on are masked. `hidden` receives the masked
// text.
std::string shown_line(std::string_view line, std::optional<std::size_t> syntax_fault_column,
                       std::string& hidden) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::string out(line.substr(0, i));
  if (i == line.size()) return out;
  std::size_t cut = syntax_fault_column ? offset_of(line, *syntax_fault_column - 1) : line.size();
  if (line[i] == '[') {
    auto close = line.find(']', i);
    if (close == std::string_view::npos) close = line.size() - 1;
    while (close + 1 < line.size() && line[close + 1] == ']') ++close;
    cut = std::clamp(cut, i, close + 1);
  } else if (auto a = assignment(line)) {
    auto key = unquoted(line.substr(a->start, a->end - a->start));
    bool shown = key != kSecretKey && std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
    cut = std::clamp(cut, i, shown ? comment_start(line, a->eq + 1) : a->eq + 1);
  } else {
    cut = i;
  }
  out.append(line.substr(i, cut - i));
  append_masked(out, hidden, line.substr(cut));
  return out;
}

// Quoted fragments of a description that repeat masked text are masked as well (a
// single character, as in "saw 'x'", tells nothing).
std::string scrub(std::string_view description, std::string_view hidden) {
  if (hidden.empty()) return std::string(description);
  std::string out;
  std::size_t pos = 0;
  while (pos < description.size()) {
    auto open = description.find('\'', pos);
    auto close = open == std::string_view::npos ? open : description.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    auto inner = description.substr(open + 1, close - open - 1);
    out.append(description.substr(pos, open + 1 - pos));
    if (code_points(inner) > 1 && hidden.find(inner) != std::string_view::npos) out.append(code_points(inner), '*');
    else out.append(inner);
    out.push_back('\'');
    pos = close + 1;
  }
  out.append(description.substr(pos));
  return out;
}

// "TOML parse error at line L, column C", the line with carets under the fault
// (`width` code points, kept within the line, at least one), then the description.
std::string reader_text(std::string_view text, toml::source_position at, std::size_t width,
                        std::string_view description, bool syntax) {
  std::size_t line_no = at.line ? at.line : 1;
  std::size_t column = at.column ? at.column : 1;
  std::string hidden;
  const DrawnLine line =
      drawn_line(shown_line(line_at(text, line_no), syntax ? std::optional(column) : std::nullopt, hidden));
  // The caret starts where the fault's first character is drawn and spans the columns of
  // the characters it covers (past the line's end: one column per code point).
  const std::size_t count = line.starts.size() - 1;
  const std::size_t first = column - 1;
  const std::size_t rest = count > first ? count - first : 0;
  width = std::max<std::size_t>(1, std::min(width, rest));
  const std::size_t from = first < count ? line.starts[first] : line.starts[count] + (first - count);
  const std::size_t span = first < count ? std::max<std::size_t>(1, line.starts[first + width] - from) : 1;
  std::string gutter(fmt::formatted_size("{}", line_no) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line_no, column, gutter,
                     line_no, line.text, gutter, std::string(from + 1, ' '), std::string(span, '^'),
                     scrub(description, hidden));
}

// Code points a region covers on its first line (the rest of the line when it goes on).
std::size_t width_of(const toml::source_region& r) {
  if (r.end.line > r.begin.line) return std::numeric_limits<std::size_t>::max();
  if (r.end.line != r.begin.line || r.end.column <= r.begin.column) return 1;
  return r.end.column - r.begin.column;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}


// What a value is, as the kind errors name it; `with_value` false names the kind only.
std::string unexpected(const toml::node& node, bool with_value) {
  switch (node.type()) {
    case toml::node_type::string:
      return with_value ? "string " + debug_quoted(*node.value_exact<std::string>()) : "string";
    case toml::node_type::integer:
      return with_value ? fmt::format("integer `{}`", *node.value_exact<std::int64_t>()) : "integer";
    case toml::node_type::floating_point: {
      if (!with_value) return "floating point";
      double v = *node.value_exact<double>();
      std::string t = fmt_float_short(v);
      if (std::isfinite(v) && t.find_first_of(".e") == std::string::npos) t += ".0";
      return fmt::format("floating point `{}`", t);
    }
    case toml::node_type::boolean:
      return with_value ? fmt::format("boolean `{}`", *node.value_exact<bool>()) : "boolean";
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, and dates and times, which the reader takes as records
  }
}

struct Fault {
  toml::source_position at;
  std::size_t width;
  std::string description;
  bool syntax = false;  // text the reader could not read, from `at` on
};

using Field = std::expected<void, Fault>;

Fault invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return {node.source().begin, width_of(node.source()),
          fmt::format("invalid type: {}, expected {}", unexpected(node, key != kSecretKey), expected)};
}

Field read_string(const toml::node& node, std::string_view key, std::string_view expected, std::string& out) {
  auto v = node.value_exact<std::string>();
  if (!v) return std::unexpected(invalid_type(node, key, expected));
  out = std::move(*v);
  return {};
}

Field read_float(const toml::node& node, std::string_view key, double& out) {
  if (auto f = node.value_exact<double>()) {
    out = *f;
  } else if (auto i = node.value_exact<std::int64_t>()) {
    out = static_cast<double>(*i);
  } else {
    return std::unexpected(invalid_type(node, key, "f64"));
  }
  return {};
}

template <typename T>
Field read_unsigned(const toml::node& node, std::string_view key, std::string_view expected, T& out) {
  auto i = node.value_exact<std::int64_t>();
  if (!i) return std::unexpected(invalid_type(node, key, expected));
  if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) {
    return std::unexpected(Fault{node.source().begin, width_of(node.source()),
                                 fmt::format("invalid value: integer `{}`, expected {}", *i, expected)});
  }
  out = static_cast<T>(*i);
  return {};
}

Field read_field(std::string_view key, const toml::node& node, TradeConfig& c) {
  if (key == "keypair_path") {
    std::string s;
    auto r = read_string(node, key, "path string", s);
    if (r) c.keypair_path = std::move(s);
    return r;
  }
  if (key == "rpc_url") return read_string(node, key, "a string", c.rpc_url);
  if (key == "max_trade_sol") return read_float(node, key, c.max_trade_sol);
  if (key == "max_daily_sol") return read_float(node, key, c.max_daily_sol);
  if (key == "max_slippage_bps") return read_unsigned(node, key, "u16", c.max_slippage_bps);
  if (key == "max_priority_fee_lamports") return read_unsigned(node, key, "u64", c.max_priority_fee_lamports);
  if (key == "jupiter_api_key") {
    std::string s;
    auto r = read_string(node, key, "a string", s);
    if (r) c.jupiter_api_key = std::move(s);
    return r;
  }
  std::uint32_t rpm = 0;
  auto r = read_unsigned(node, key, "u32", rpm);
  if (r) c.jupiter_rpm = rpm;
  return r;
}

std::string expected_keys() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kKeys[i]);
  }
  return out;
}

// toml++'s text for a repeated key becomes the reader's usual "duplicate key", placed
// at the repeated key as the line writes it.
Fault parse_fault(std::string_view text, const toml::parse_error& e) {
  Fault f{e.source().begin, 1, std::string(e.description()), true};
  constexpr std::string_view kRedefine = "Error while parsing key-value pair: cannot redefine existing ";
  std::string_view d = f.description;
  if (!d.starts_with(kRedefine) || d.find("' as ") != std::string_view::npos) return f;
  auto line = line_at(text, f.at.line);
  auto a = assignment(line);
  if (!a || a->end == a->start) return f;
  auto key = line.substr(a->start, a->end - a->start);
  f.at.column = static_cast<toml::source_index>(code_points(line.substr(0, a->start)) + 1);
  f.width = code_points(key);
  f.description = fmt::format("duplicate key `{}`", unquoted(key));
  f.syntax = false;
  return f;
}

// The components that decide what a path names: no empty ones and no "." but a
// leading one, so "a//b/./c/" compares equal to "a/b/c".
std::vector<std::filesystem::path> parts(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// The rest of `p` below `base`, compared component by component; absent when `p`
// does not lie inside `base` (or equal it).
std::optional<std::filesystem::path> below(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pp = parts(p), bp = parts(base);
  if (bp.size() > pp.size() || !std::equal(bp.begin(), bp.end(), pp.begin())) return std::nullopt;
  std::filesystem::path rest;
  for (std::size_t i = bp.size(); i < pp.size(); ++i) rest /= pp[i];
  return rest;
}

std::filesystem::path expand_home(const std::filesystem::path& p, const std::filesystem::path& home) {
  auto ps = parts(p);
  if (ps.empty() || ps.front() != "~") return p;
  std::filesystem::path out = home;
  for (std::size_t i = 1; i < ps.size(); ++i) out /= ps[i];
  return out;
}

bool found(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

template <typename T>
std::string number_text(T v) {
  if constexpr (std::is_floating_point_v<T>) return fmt_float_short(v);
  else return fmt::format("{}", v);
}

// One hard limit: a value above it (never a NaN) becomes the limit, with a note.
template <typename T>
void cap(std::string_view key, T& value, std::vector<std::string>& notes, T limit) {
  if (value > limit) {
    notes.push_back(
        fmt::format("{} = {} is above the hard limit; using {}", key, number_text(value), number_text(limit)));
    value = limit;
  }
}

}  // namespace

std::span<const std::string_view> trade_config_keys() { return kKeys; }

TradeConfigSources TradeConfigSources::from_process() {
  TradeConfigSources s;
  s.settings_path = config::settings_path();
  s.config_dir = config::config_dir();
  s.legacy_config_dir = config::legacy_config_dir();
  s.home = home_dir();
  if (const char* k = std::getenv("JUPITER_API_KEY")) s.jupiter_api_key_env = k;
  return s;
}

TradeConfig TradeConfig::defaults() { return defaults(config_dir()); }

TradeConfig TradeConfig::defaults(const std::filesystem::path& config_folder) {
  TradeConfig c;
  c.keypair_path = config_folder / "hot-wallet.json";
  c.rpc_url = endpoints::endpoints().solana_rpc;
  return c;
}

std::filesystem::path settings_path() { return config_dir() / "trade.toml"; }

Result<TradeConfig> parse_trade_toml(std::string_view text, TradeConfig defaults) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    auto f = parse_fault(text, e);
    return fail(Error(reader_text(text, f.at, f.width, f.description, f.syntax)));
  }
  // Tables iterate in key order; the first fault in the file is the one reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return before(a.first->source().begin, b.first->source().begin); });
  for (auto [key, node] : entries) {
    auto known = std::find(std::begin(kKeys), std::end(kKeys), key->str());
    if (known == std::end(kKeys)) {
      return fail(Error(reader_text(text, key->source().begin, width_of(key->source()),
                                    fmt::format("unknown field `{}`, expected {}", key->str(), expected_keys()), false)));
    }
    if (auto r = read_field(*known, *node, defaults); !r) {
      return fail(Error(reader_text(text, r.error().at, r.error().width, r.error().description, false)));
    }
  }
  return defaults;
}

void TradeConfig::clamp(std::vector<std::string>& notes) {
  cap("max_trade_sol", max_trade_sol, notes, kHardMaxTradeSol);
  cap("max_daily_sol", max_daily_sol, notes, kHardMaxDailySol);
  cap("max_slippage_bps", max_slippage_bps, notes, kHardMaxSlippageBps);
  cap("max_priority_fee_lamports", max_priority_fee_lamports, notes, kHardMaxPriorityFeeLamports);
}

LoadedTradeConfig TradeConfig::load() { return load(TradeConfigSources::from_process()); }

LoadedTradeConfig TradeConfig::load(const TradeConfigSources& src) {
  LoadedTradeConfig out;
  auto& notes = out.notes;
  auto shown_settings = path_text(src.settings_path);

  TradeConfig c = defaults(src.config_dir);
  // A file that is there but cannot be used never counts as missing: its limits may be
  // tighter than the defaults, so these serve dry runs only.
  std::optional<std::string> problem;
  auto file = read_user_text(src.settings_path, kSettingsMaxBytes);
  switch (file.kind) {
    case UserText::Kind::Missing: break;
    case UserText::Kind::Unreadable:
      problem = fmt::format("{} cannot be read, using defaults: {}", shown_settings, file.reason);
      break;
    case UserText::Kind::NotUtf8:
      problem = fmt::format("{} is invalid, using defaults: {}", shown_settings, file.reason);
      break;
    case UserText::Kind::TooLarge:
      problem = fmt::format("{} is {}, using defaults; it was not read", shown_settings, file.reason);
      break;
    case UserText::Kind::Text: {
      auto parsed = parse_trade_toml(file.text, c);
      if (parsed) c = std::move(*parsed);
      else problem = fmt::format("{} is invalid, using defaults: {:#}", shown_settings, parsed.error());
      break;
    }
  }
  if (problem) {
    log::get(kTarget).warn("{}", *problem);
    notes.push_back(std::move(*problem));
    c.live_blocked = fmt::format("live trading is refused until {} is fixed and Velmora restarted",
                                 path_text(src.settings_path.filename()));
  }

  c.keypair_path = expand_home(c.keypair_path, src.home);

  if (auto rest = below(c.keypair_path, src.legacy_config_dir); rest && !found(c.keypair_path)) {
    c.keypair_path = rest->empty() ? src.config_dir : src.config_dir / *rest;
    notes.push_back(fmt::format("keypair_path points into the old ~/.config/ostrell folder; using {} (update trade.toml)",
                                path_text(c.keypair_path)));
  }

  if (src.jupiter_api_key_env && valid_utf8(*src.jupiter_api_key_env)) c.jupiter_api_key = *src.jupiter_api_key_env;

  if (c.jupiter_api_key) {
    struct stat st {};
    if (::stat(src.settings_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      notes.push_back(fmt::format("{} holds your Jupiter API key and other users can read it (mode {:o}); run: chmod 600 {}",
                                  shown_settings, st.st_mode & 0777, shell_word(src.settings_path.native())));
    }
  }

  c.clamp(notes);

  if (c.max_trade_sol < 0 || std::isnan(c.max_trade_sol) || c.max_daily_sol < 0 || std::isnan(c.max_daily_sol)) {
    c.max_trade_sol = 0;
    c.max_daily_sol = 0;
    notes.push_back("negative or invalid SOL limits; trading disabled");
  }

  out.config = std::move(c);
  return out;
}

}  // namespace velmora_core::trade::config
