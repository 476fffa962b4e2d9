#include "notice.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/file_work_wait.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "trade/config.hpp"
#include "version.hpp"

namespace velmora::notice {

namespace files = velmora_core::files;

namespace {
files::FileWorker& store_worker();
bool remembered_id(const std::string& id);
void warn_once(const std::string& text);
std::string shown(const std::filesystem::path& p);
}  // namespace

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
  // Read on the store's worker: a share that stopped answering costs the lookup its bound, and
  // the window's runtime never has a worker inside a call on it.
  auto reading = files::run_within(
      store_worker(), [] { return dismissed_ids(); }, kStoreReadWithin, files::FileWorker::Kind::Read);
  auto dismissed = co_await std::move(reading);
  if (!dismissed) {
    if (auto folder = store_folder())
      warn_once(fmt::format("{} does not answer; the notice is shown, whether or not it was dismissed before",
                            shown(*folder)));
  }
  if (remembered_id(found->id)) co_return std::nullopt;
  if (dismissed && std::find(dismissed->begin(), dismissed->end(), found->id) != dismissed->end())
    co_return std::nullopt;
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

spdlog::logger& logger() { return velmora_core::log::get("velmora::notice"); }

std::string shown(const std::filesystem::path& p) { return velmora_core::lossy_utf8(p.native()); }

// What reading the store found.
struct StoreRead {
  enum class State { Missing, Listed, Invalid, Unreadable };
  State state = State::Missing;
  std::vector<std::string> ids;       // Listed
  std::optional<files::FileStamp> stamp;  // of what was read; none when nothing is there
  std::string why;                    // Invalid, Unreadable: the sentence's end
  std::optional<files::FileBytes> file;  // Invalid: the bytes, for a copy where no link can be made
};

StoreRead read_store(const std::filesystem::path& path) {
  StoreRead out;
  auto text = files::read_file(path, kStoreMaxBytes);
  if (!text) {
    // Missing, or its folder is (a link to nothing counts as missing): a first dismissal.
    if (files::missing(path)) return out;
    out.state = StoreRead::State::Unreadable;
    // "… is too large (3 MiB, at most 1 MiB)" says more than "cannot be read (too large …)".
    out.why = files::is_too_large(text.error()) ? fmt::format("is {:#}", text.error())
                                                 : fmt::format("cannot be read ({:#})", text.error());
    return out;
  }
  out.stamp = text->stamp;
  // The reader refuses text that is not valid UTF-8.
  auto ids = json::read<std::vector<std::string>>(text->bytes);
  if (!ids) {
    out.state = StoreRead::State::Invalid;
    out.why = fmt::format("{:#}", ids.error());
    out.file = std::move(*text);
    return out;
  }
  out.state = StoreRead::State::Listed;
  out.ids = std::move(*ids);
  return out;
}

// What the log last said of the store, for the window; never destroyed (the store's worker
// may say something after main returned).
struct Said {
  std::mutex mu;
  std::optional<std::string> text;
};

Said& said() {
  static auto* s = new Said;
  return *s;
}

// A WARN line of the store, which the window says too.
void warn(const std::string& text) {
  {
    auto& s = said();
    std::lock_guard guard(s.mu);
    s.text = text;
  }
  logger().warn("{}", text);
}

// A WARN line, unless the last one said the same (a store that stays unreadable is said once).
void warn_once(const std::string& text) {
  static std::mutex mu;
  static std::string last;
  {
    std::lock_guard guard(mu);
    if (last == text) return;
    last = text;
  }
  warn(text);
}

// Keeps the file as it is under a second name, so that no save loses it: a hard link (no
// space needed), else a copy of the bytes read.
velmora_core::Result<void> keep_file(const std::filesystem::path& path, const std::filesystem::path& kept,
                                     const files::FileBytes& file) {
  if (files::link_atomic(path, kept)) return {};
  files::WriteOptions options;
  options.mode = file.mode;
  return files::write_file_atomic(kept, file.bytes, options);
}

// The ids this run dismissed, in order: hidden for the run whatever the store does.
struct Remembered {
  std::mutex mu;
  std::vector<std::string> ids;
  std::atomic<std::size_t> pending{0};
};

Remembered& remembered() {
  // Never destroyed: the store's worker may end its last write after main returned.
  static auto* r = new Remembered;
  return *r;
}

bool remembered_id(const std::string& id) {
  auto& r = remembered();
  std::lock_guard guard(r.mu);
  return std::find(r.ids.begin(), r.ids.end(), id) != r.ids.end();
}

files::FileWorker& store_worker() {
  // Never destroyed: its thread is detached and may outlive main, stuck on a share.
  static auto* worker = new files::FileWorker("notice-store");
  return *worker;
}

}  // namespace

std::vector<std::string> dismissed_ids() {
  auto path = dismissed_path();
  if (!path) return {};
  return read_store(*path).ids;
}

std::optional<std::filesystem::path> store_folder() {
  auto path = dismissed_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

Stored dismiss(std::string_view id) { return dismiss(id, nullptr); }

Stored dismiss(std::string_view id, const std::function<void()>& before_replace) {
  auto path = dismissed_path();
  if (!path) return Stored::NoStore;
  const std::string for_run = "; the notices dismissed now stay hidden for this run only";
  auto kept_path = *path;
  kept_path += ".bad";
  std::vector<std::string> ours;  // what this dismissal wrote last time round
  // Another copy of the app may dismiss a notice meanwhile: its ids are read again and kept.
  constexpr int kTries = 8;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto read = read_store(*path);
    std::vector<std::string> ids;
    switch (read.state) {
      case StoreRead::State::Unreadable:
        // Never written over: what it holds (the ids of the maker's other products) stays.
        warn_once(fmt::format("{} {}{}, and the file is left as it is", shown(*path), read.why, for_run));
        return Stored::Unreadable;
      case StoreRead::State::Invalid:
        if (auto kept = keep_file(*path, kept_path, *read.file); !kept) {
          warn_once(fmt::format("{} is not a list of notice ids ({}) and could not be kept as {} ({:#}){}, and the "
                                "file is left as it is",
                                shown(*path), read.why, shown(kept_path), kept.error(), for_run));
          return Stored::NotKept;
        }
        // The second name changed the file's change time: what is replaced is still what was read.
        read.stamp = files::stamp_of(*path);
        warn(fmt::format("{} is not a list of notice ids ({}); the file as it was is kept as {}, and a new list is "
                         "written",
                         shown(*path), read.why, shown(kept_path)));
        break;
      case StoreRead::State::Listed:
        ids = std::move(read.ids);
        break;
      case StoreRead::State::Missing:
        break;
    }
    if (attempt == 1 && std::find(ids.begin(), ids.end(), id) != ids.end()) return Stored::AlreadyThere;
    // Theirs in their order, then ours that they lack.
    if (ours.empty()) ours = ids;
    for (auto& mine : ours)
      if (std::find(ids.begin(), ids.end(), mine) == ids.end()) ids.push_back(mine);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
    ours = ids;
    files::WriteOptions write;
    write.create_folders = true;
    // The system's default permissions for the maker's folder, as other products make it.
    write.folder_mode = 0777;
    write.only_if_unchanged = true;
    write.last_seen = read.stamp;
    write.before_replace = before_replace;
    auto written = files::write_file_atomic(*path, compact_list(ids), write);
    if (written) return Stored::Written;
    if (!files::is_changed(written.error())) {
      warn(fmt::format("could not save {} ({:#}){}", shown(*path), written.error(), for_run));
      return Stored::Failed;
    }
  }
  warn(fmt::format("could not save {}: another program kept changing it{}", shown(*path), for_run));
  return Stored::Failed;
}

void dismiss_later(std::string id) {
  auto& r = remembered();
  {
    std::lock_guard guard(r.mu);
    if (std::find(r.ids.begin(), r.ids.end(), id) == r.ids.end()) r.ids.push_back(id);
  }
  r.pending.fetch_add(1);
  store_worker().post(
      [id = std::move(id)] {
        struct Done {
          ~Done() { remembered().pending.fetch_sub(1); }
        } done;
        (void)dismiss(id);
      },
      files::FileWorker::Kind::Write);
}

std::optional<std::string> store_note() {
  auto& s = said();
  std::lock_guard guard(s.mu);
  return s.text;
}

void forget_store_note() {
  auto& s = said();
  std::lock_guard guard(s.mu);
  s.text.reset();
}

std::size_t dismissals_pending() { return remembered().pending.load(); }

}  // namespace velmora::notice
