#pragma once
// The once-per-run update check: fetch the maker's version manifest, compare its version
// with ours and, when it is newer, hand back what the update banner shows. Silent on every
// failure: no log line, no result.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "maker.hpp"
#include "platform/json.hpp"

namespace velmora::update_check {

struct Artifact {
  std::string url;
  std::string sha256;  // must be present; not used
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// Free artifact names to artifacts, per operating system; only `linux` is used, the other
// two must be present.
struct Platforms {
  std::map<std::string, Artifact> macos;
  std::map<std::string, Artifact> windows;
  std::map<std::string, Artifact> linux;
  friend bool operator==(const Platforms&, const Platforms&) = default;
};

// The manifest latest.json.
struct LatestJson {
  std::string version;
  std::string tag;  // must be present; not used
  Platforms platforms;
  friend bool operator==(const LatestJson&, const LatestJson&) = default;
};

struct UpdateInfo {
  std::string version;  // as the manifest writes it, a leading "v" included
  std::string url;      // the download link
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

inline constexpr std::string_view kManifestPath = "/downloads/velmora/latest/latest.json";
inline constexpr std::string_view kAppsPagePath = "/en/apps";

// The production setting: the endpoints table's `maker` host, a wait of 3 s.
maker::Options default_options();

// Waits, reads DISABLE_UPDATE_CHECK, then makes at most one request for the manifest (on a
// client of its own) and yields the update when the manifest is valid and names a newer
// version than ours. The answer's status is not examined.
boost::asio::awaitable<std::optional<UpdateInfo>> check();
boost::asio::awaitable<std::optional<UpdateInfo>> check(maker::Options options);

// True when both texts parse and latest's (major, minor, patch) is greater than current's.
// A text parses after any number of leading "v": at least three "."-separated pieces;
// major and minor are u32 with an optional single "+"; patch is the third piece up to its
// first "-" or "+", u32 digits only; further pieces and suffixes are ignored.
bool is_newer(std::string_view latest, std::string_view current);

// The download link: the url of the first `linux` artifact followed by "?src=updater", or
// the apps page of `base` when there is none or its url is empty.
std::string platform_url(const Platforms& platforms, std::string_view base);
// The same on the endpoints table's `maker` host.
std::string platform_url(const Platforms& platforms);

}  // namespace velmora::update_check

template <>
struct velmora_core::json::Record<velmora::update_check::Artifact> {
  using T = velmora::update_check::Artifact;
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = std::tuple{json::field("url", &T::url), json::field("sha256", &T::sha256)};
};
template <>
struct velmora_core::json::Record<velmora::update_check::Platforms> {
  using T = velmora::update_check::Platforms;
  static constexpr std::string_view name = "Platforms";
  static constexpr auto fields = std::tuple{json::field("macos", &T::macos), json::field("windows", &T::windows),
                                            json::field("linux", &T::linux)};
};
template <>
struct velmora_core::json::Record<velmora::update_check::LatestJson> {
  using T = velmora::update_check::LatestJson;
  static constexpr std::string_view name = "LatestJson";
  static constexpr auto fields = std::tuple{json::field("version", &T::version), json::field("tag", &T::tag),
                                            json::field("platforms", &T::platforms)};
};
