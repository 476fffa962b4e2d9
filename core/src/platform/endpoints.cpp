/*
 * Builds the process's table of outside addresses from the compiled-in defaults and an optional
 * TOML file. The first call of endpoints() runs from_env(), which passes the file's path to
 * load_file(); that one reads and logs, while parse() does the checking and touches neither disk
 * nor log. parse() starts from a default table and writes accepted values through the member
 * pointers in kFields, so a rejected entry simply keeps its default. A later change of the
 * variable or the file is not seen by endpoints().
 */
#include "platform/endpoints.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/files.hpp"
#include "platform/log.hpp"

namespace velmora_core::endpoints {
namespace {

constexpr std::string_view kTarget = "velmora_core::endpoints";

// Columns are the file's key, the member it sets, whether it takes ws(s):// and whether plain http
// is limited to loopback hosts (false when left out). A member without a row here cannot be
// overridden: its key would be reported as unknown.
constexpr Field kFields[] = {
    {"binance_ws", &Endpoints::binance_ws, true},
    {"bybit_ws", &Endpoints::bybit_ws, true},
    {"mexc_ws", &Endpoints::mexc_ws, true},
    {"gate_ws", &Endpoints::gate_ws, true},
    {"okx_ws", &Endpoints::okx_ws, true},
    {"jupiter_keyed", &Endpoints::jupiter_keyed, false},
    {"jupiter_keyless", &Endpoints::jupiter_keyless, false},
    {"gate_listing", &Endpoints::gate_listing, false},
    {"binance_spot_rest", &Endpoints::binance_spot_rest, false},
    {"binance_futures_rest", &Endpoints::binance_futures_rest, false},
    {"binance_web_rest", &Endpoints::binance_web_rest, false},
    {"gate_rest", &Endpoints::gate_rest, false},
    {"mexc_rest", &Endpoints::mexc_rest, false},
    {"bybit_rest", &Endpoints::bybit_rest, false},
    {"okx_rest", &Endpoints::okx_rest, false},
    {"solana_rpc", &Endpoints::solana_rpc, false},
    {"explorer", &Endpoints::explorer, false},
    {"maker", &Endpoints::maker, false, true},
};

// An absolute address of the key's kind with a host, without user info (it would
// show in log lines) and without query or fragment (callers append paths and queries).
bool valid_address(std::string_view value, bool websocket) {
  auto u = boost::urls::parse_absolute_uri(value);
  if (!u) return false;
  auto id = u->scheme_id();
  bool kind = websocket ? (id == boost::urls::scheme::ws || id == boost::urls::scheme::wss)
                        : (id == boost::urls::scheme::http || id == boost::urls::scheme::https);
  // Boost.URL reads "http://127.0.0.1.example" as host 127.0.0.1 and path ".example".
  auto path = u->encoded_path();
  return kind && u->has_authority() && !u->encoded_host().empty() && !u->has_query() && !u->has_userinfo() &&
         (path.empty() || path.front() == '/');
}

// A key or message with its place in the file, kept until the walk over the table is done and the
// lists can be sorted.
struct Positioned {
  toml::source_position at;
  std::string text;
};

}  // namespace

std::string maker_default() { return VELMORA_MAKER_URL; }

// Judges the host by its text alone, with no name lookup. An address that does not parse counts as
// not loopback, which leaves the stricter https rule in force.
bool loopback_host(std::string_view address) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u || !u->has_authority() || !(u->encoded_path().empty() || u->encoded_path().front() == '/')) return false;
  auto kind = u->host_type();
  if (kind == boost::urls::host_type::ipv4) return u->host_ipv4_address().to_bytes()[0] == 127;
  if (kind == boost::urls::host_type::ipv6) return u->host_ipv6_address().is_loopback();
  std::string host = u->host();
  // Host names ignore case, so "LocalHost" must match too; only ASCII letters are changed,
  // whatever the locale.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return host == "localhost";
}

std::span<const Field> fields() { return kFields; }

Loaded parse(std::string_view toml_text, std::string_view source) {
  Loaded out;
  toml::table table;
  try {
    // A syntax error anywhere, a repeated key included, throws before any entry is looked at, so
    // out.endpoints still holds only defaults.
    table = toml::parse(toml_text, std::string(source));
  } catch (const toml::parse_error& e) {
    out.invalid = true;
    out.problems.push_back(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                       e.source().begin.column));
    return out;
  }
  // Tables iterate in key order; report in the order of the file.
  std::vector<Positioned> taken, problems;
  // Only top-level keys are looked up: a [section] arrives as a single key whose value is a table,
  // and is reported as unknown or not a string.
  for (auto&& [key, node] : table) {
    auto at = key.source().begin;
    auto field = std::find_if(std::begin(kFields), std::end(kFields), [&](const Field& f) { return f.key == key.str(); });
    if (field == std::end(kFields)) {
      problems.push_back({at, fmt::format("unknown key `{}` (line {})", key.str(), at.line)});
      continue;
    }
    // Exact means no conversion: `okx_ws = 5` gives none here.
    auto value = node.value_exact<std::string>();
    if (!value) {
      problems.push_back({at, fmt::format("`{}` is not a string (line {})", key.str(), at.line)});
      continue;
    }
    if (!valid_address(*value, field->websocket)) {
      problems.push_back({at, fmt::format("`{}` is not an absolute {} address: \"{}\" (line {})", key.str(),
                                          field->websocket ? "ws:// or wss://" : "http:// or https://", *value,
                                          at.line)});
      continue;
    }
    if (field->https_off_loopback && !loopback_host(*value) &&
        boost::urls::parse_absolute_uri(*value)->scheme_id() != boost::urls::scheme::https) {
      problems.push_back({at, fmt::format("`{}` must be an https:// address unless its host is a loopback one: "
                                          "\"{}\" (line {})",
                                          key.str(), *value, at.line)});
      continue;
    }
    // Moved only after the last check, since the messages above still quote the value.
    out.endpoints.*(field->member) = std::move(*value);
    taken.push_back({at, std::string(key.str())});
  }
  auto by_position = [](const Positioned& a, const Positioned& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  };
  std::sort(taken.begin(), taken.end(), by_position);
  std::sort(problems.begin(), problems.end(), by_position);
  for (auto& t : taken) out.overridden.push_back(std::move(t.text));
  for (auto& p : problems) out.problems.push_back(std::move(p.text));
  return out;
}

Endpoints load_file(const std::filesystem::path& path) {
  auto& lg = log::get(kTarget);
  // An endpoint table is a few lines.
  constexpr std::size_t kMaxBytes = 1 << 20;
  // A file over the limit comes back as an error and ends in the same warning as an unreadable
  // one.
  auto text = files::read_file(path, kMaxBytes);
  if (!text) {
    lg.warn("could not read endpoints file {}: {}; using the default addresses", path.string(), text.error().message());
    return {};
  }
  auto loaded = parse(text->bytes, path.string());
  if (loaded.invalid) {
    // front() is there: parse() adds its one problem whenever it sets `invalid`.
    lg.warn("endpoints file {} is invalid, using the default addresses: {}", path.string(), loaded.problems.front());
    return {};
  }
  if (!loaded.problems.empty()) {
    lg.warn("endpoints file {} has entries that were ignored: {}", path.string(), fmt::join(loaded.problems, "; "));
  }
  if (!loaded.overridden.empty()) {
    lg.info("endpoints file {} overrides {}", path.string(), fmt::join(loaded.overridden, ", "));
  }
  return loaded.endpoints;
}

Endpoints from_env() {
  const char* p = std::getenv("VELMORA_ENDPOINTS");
  if (!p || !*p) return {};
  return load_file(p);
}

const Endpoints& endpoints() {
  // Initialised once even when several threads call first; the others wait for the file to be
  // read.
  static const Endpoints table = from_env();
  return table;
}

}  // namespace velmora_core::endpoints
