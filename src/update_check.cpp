/*
 * Waits, fetches the version manifest and turns it into an update offer when its version beats the
 * running one. The coroutine check() drives everything: the timer runs first, then the opt-out
 * test, then one request whose body is parsed as JSON. The manifest's version goes through
 * is_newer, and only a newer one reaches platform_url for its link. Failures handled here end in
 * an empty result, so a caller can't tell them from being up to date.
 */
#include "update_check.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/text.hpp"
#include "version.hpp"

namespace velmora::update_check {

namespace asio = boost::asio;
namespace http = velmora_core::http;

namespace {

using Triple = std::array<std::uint32_t, 3>;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digit test rejects signs, blanks and empty text; from_chars then reports overflow, so
// 4294967296 gives none instead of wrapping.
std::optional<std::uint32_t> u32(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<Triple> parse_version(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  std::array<std::string_view, 3> pieces;
  // Cuts at the first three dots: "1.2.3-rc.1" gives "1", "2" and "3-rc", and the rest is dropped.
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if (dot == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      pieces[i] = s;
    } else {
      pieces[i] = s.substr(0, dot);
      s.remove_prefix(dot + 1);
    }
  }
  Triple out;
  for (std::size_t i = 0; i < 2; ++i) {
    std::string_view p = pieces[i];
    if (p.starts_with('+')) p.remove_prefix(1);
    auto v = u32(p);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  // With no suffix, find_first_of returns npos and substr keeps the whole piece. "3-rc" becomes
  // "3", so a pre-release compares equal to its release.
  std::string_view patch = pieces[2].substr(0, pieces[2].find_first_of("-+"));
  auto v = u32(patch);
  if (!v) return std::nullopt;
  out[2] = *v;
  return out;
}

}  // namespace

maker::Options default_options() { return maker::defaults(std::chrono::seconds(3)); }

bool is_newer(std::string_view latest, std::string_view current) {
  auto a = parse_version(latest);
  auto b = parse_version(current);
  // Arrays compare element by element as numbers, so 0.10.0 beats 0.9.9, which a text comparison
  // would get wrong.
  return a && b && *a > *b;
}

std::string platform_url(const Platforms& platforms, std::string_view base) {
  if (!platforms.linux.empty()) {
    // The map is sorted by artifact name, so the smallest name wins, whatever the manifest's
    // order.
    const Artifact& chosen = platforms.linux.begin()->second;
    if (!chosen.url.empty()) return chosen.url + "?src=updater";
  }
  return maker::address(base, kAppsPagePath);
}

std::string platform_url(const Platforms& platforms) { return platform_url(platforms, default_options().base); }

asio::awaitable<std::optional<UpdateInfo>> check() { return check(default_options()); }

asio::awaitable<std::optional<UpdateInfo>> check(maker::Options options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wait(ex, options.delay);
  // as_tuple delivers a cancelled wait as an error code rather than an exception; the next line
  // then ends the check before any request.
  auto [waited] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited || maker::checks_disabled(options.env)) co_return std::nullopt;

  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.user_agent = fmt::format("velmora/{} (updater)", kVersion);
  client_options.ca_file = options.ca_file;
  auto client = http::Client::create(ex, std::move(client_options));
  if (!client) co_return std::nullopt;
  auto answer = co_await (*client)->send(http::Request::get(maker::address(options.base, kManifestPath)));

  // The status is not examined: a refused request's body is read like any other.
  std::string body;
  if (answer) body = std::move(answer->body);
  else if (answer.error().status()) body = answer.error().body();
  else co_return std::nullopt;

  auto manifest = velmora_core::json::read<LatestJson>(velmora_core::lossy_utf8(body));
  if (!manifest || !is_newer(manifest->version, kVersion)) co_return std::nullopt;
  co_return UpdateInfo{manifest->version, platform_url(manifest->platforms, options.base)};
}

}  // namespace velmora::update_check
