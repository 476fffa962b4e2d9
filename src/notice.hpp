#pragma once
// The maker's notices: one short message per run, the product's own notice or else the
// general one, shown until the user dismisses it. Dismissed ids are kept in
// <local data folder>/brennick/dismissed-notices.json. Silent on every failure.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "maker.hpp"
#include "platform/json.hpp"

namespace velmora::notice {

struct Notice {
  std::string id;
  std::string text;                                // "{app}" in it stands for the product's name
  std::optional<std::string> url;                  // absent: no link button
  std::optional<std::string> link_text;            // absent: the button reads "Open"
  std::optional<std::vector<std::string>> apps;    // absent: meant for every product
  friend bool operator==(const Notice&, const Notice&) = default;
};

inline constexpr std::string_view kProductId = "velmora";
inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kProductNoticePath = "/downloads/velmora/notice.json";
inline constexpr std::string_view kGeneralNoticePath = "/downloads/notice.json";

// The production setting: the endpoints table's `maker` host, a wait of 4 s.
maker::Options default_options();

// One request for the notice at `url`, on a client of its own (only `timeout` and
// `ca_file` of the options are used). No notice on a failed request, a status from 400 to
// 599 or a body that is not a valid notice.
boost::asio::awaitable<std::optional<Notice>> get(std::string url);
boost::asio::awaitable<std::optional<Notice>> get(std::string url, maker::Options options);

// The whole lookup: waits, reads DISABLE_UPDATE_CHECK, asks for the product notice and,
// only when that yields none, for the general one; then drops a notice whose `apps` lack
// this product or whose id was dismissed, and puts the product's name for "{app}".
boost::asio::awaitable<std::optional<Notice>> lookup();
boost::asio::awaitable<std::optional<Notice>> lookup(maker::Options options);

// Every "{app}" replaced by the product's name, left to right.
std::string with_product_name(std::string_view text);

// <local data folder>/brennick/dismissed-notices.json; the local data folder is
// $XDG_DATA_HOME when it is absolute, else <home>/.local/share. Absent without either.
std::optional<std::filesystem::path> dismissed_path();

// The stored ids in file order; empty when the store is missing or is not a JSON array of
// strings.
std::vector<std::string> dismissed_ids();

// Adds `id` to the store unless it is there already (the file is then not touched). The
// store is replaced as a whole through a synced temporary file, so a crash leaves the old
// list or the new one, and only while it is still the file read: ids another copy of the
// app added meanwhile are read again and kept. A failure is ignored.
void dismiss(std::string_view id);
// The same, `before_replace` called right before each replace (tests: another writer then).
void dismiss(std::string_view id, const std::function<void()>& before_replace);

}  // namespace velmora::notice

template <>
struct velmora_core::json::Record<velmora::notice::Notice> {
  using T = velmora::notice::Notice;
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields =
      std::tuple{json::field("id", &T::id), json::field("text", &T::text), json::field("url", &T::url),
                 json::field("link_text", &T::link_text), json::field("apps", &T::apps)};
};
