#include "notice.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "trade/config.hpp"
#include "version.hpp"

namespace velmora::notice {

namespace asio = boost::asio;
namespace http = velmora_core::http;
namespace json = velmora_core::json;

namespace {

bool meant_for_us(const Notice& n) {
  return !n.apps || std::find(n.apps->begin(), n.apps->end(), kProductId) != n.apps->end();
}

std::optional<std::filesystem::path> local_data_folder() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && std::filesystem::path(x).is_absolute()) return x;
  auto home = velmora_core::trade::config::home_dir();
  if (home.empty()) return std::nullopt;
  return home / ".local" / "share";
}

std::string compact_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace

maker::Options default_options() { return maker::defaults(std::chrono::seconds(4)); }

asio::awaitable<std::optional<Notice>> get(std::string url) { return get(std::move(url), default_options()); }

asio::awaitable<std::optional<Notice>> get(std::string url, maker::Options options) {
  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.user_agent = fmt::format("velmora/{} (notice)", kVersion);
  client_options.ca_file = options.ca_file;
  auto client = http::Client::create(co_await asio::this_coro::executor, std::move(client_options));
  if (!client) co_return std::nullopt;
  // A status from 400 to 599 arrives as a failure, like a broken connection.
  auto answer = co_await (*client)->send(http::Request::get(std::move(url)));
  if (!answer) co_return std::nullopt;
  auto read = json::read<Notice>(velmora_core::lossy_utf8(answer->body));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

asio::awaitable<std::optional<Notice>> lookup() { return lookup(default_options()); }

asio::awaitable<std::optional<Notice>> lookup(maker::Options options) {
  asio::steady_timer wait(co_await asio::this_coro::executor, options.delay);
  auto [waited] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited || maker::checks_disabled(options.env)) co_return std::nullopt;

  auto found = co_await get(maker::address(options.base, kProductNoticePath), options);
  // Only a product notice that yields nothing leads to the general one; one that is
  // filtered out below does not.
  if (!found) found = co_await get(maker::address(options.base, kGeneralNoticePath), options);
  if (!found || !meant_for_us(*found)) co_return std::nullopt;
  auto dismissed = dismissed_ids();
  if (std::find(dismissed.begin(), dismissed.end(), found->id) != dismissed.end()) co_return std::nullopt;
  found->text = with_product_name(found->text);
  co_return found;
}

std::string with_product_name(std::string_view text) {
  static constexpr std::string_view kPlaceholder = "{app}";
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(kProductName);
    text.remove_prefix(at + kPlaceholder.size());
  }
  out.append(text);
  return out;
}

std::optional<std::filesystem::path> dismissed_path() {
  auto folder = local_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "brennick" / "dismissed-notices.json";
}

namespace {

// The dismissed ids in the file, and the stamp of what is there (none: nothing).
std::vector<std::string> read_ids(const std::filesystem::path& path,
                                  std::optional<velmora_core::files::FileStamp>& seen) {
  // A list of dismissed notice ids stays far below this.
  constexpr std::size_t kMaxBytes = 1 << 20;
  auto text = velmora_core::files::read_file(path, kMaxBytes);
  if (!text) {
    seen = velmora_core::files::stamp_of(path);
    return {};
  }
  seen = text->stamp;
  // The reader refuses text that is not valid UTF-8.
  auto ids = json::read<std::vector<std::string>>(text->bytes);
  if (!ids) return {};
  return std::move(*ids);
}

}  // namespace

std::vector<std::string> dismissed_ids() {
  auto path = dismissed_path();
  if (!path) return {};
  std::optional<velmora_core::files::FileStamp> seen;
  return read_ids(*path, seen);
}

void dismiss(std::string_view id) { dismiss(id, nullptr); }

void dismiss(std::string_view id, const std::function<void()>& before_replace) {
  auto path = dismissed_path();
  if (!path) return;
  std::optional<velmora_core::files::FileStamp> seen;
  auto ids = read_ids(*path, seen);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.emplace_back(id);
  // Another copy of the app may dismiss a notice meanwhile: its ids are read again and kept.
  constexpr int kTries = 8;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    velmora_core::files::WriteOptions write;
    write.create_folders = true;
    write.only_if_unchanged = true;
    write.last_seen = seen;
    write.before_replace = before_replace;
    auto written = velmora_core::files::write_file_atomic(*path, compact_list(ids), write);
    if (written || !velmora_core::files::is_changed(written.error())) return;
    // Theirs in their order, then ours that they lack.
    auto theirs = read_ids(*path, seen);
    for (auto& mine : ids)
      if (std::find(theirs.begin(), theirs.end(), mine) == theirs.end()) theirs.push_back(std::move(mine));
    ids = std::move(theirs);
  }
}

}  // namespace velmora::notice
