#pragma once
// The maker's notices: one short message per run, the product's own notice or else the
// general one, shown until the user dismisses it. Dismissed ids are kept in
// <local data folder>/brennick/dismissed-notices.json. Silent on every failure of the lookup.
//
// The store's folder may be on a share that stops answering: its reads and writes run on the
// store's own FileWorker (a detached thread), never on the window's thread nor on its
// runtime's workers, so closing the window never joins a thread stuck on it. The lookup waits
// for its read with a bound; a dismissal is not waited for at all, and the process's end waits
// for it alone (files::pending_writes), telling later starts meanwhile that it is closing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "maker.hpp"
#include "platform/file_work.hpp"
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

// The largest store read; a list of dismissed notice ids stays far below it.
inline constexpr std::size_t kStoreMaxBytes = 1 << 20;

// The stored ids in file order; empty when the store is missing or is not a JSON array of
// strings. Reads the file on the calling thread: the window's and its runtime's threads use
// `dismiss_later` and the lookup, which read it on the store's worker.
std::vector<std::string> dismissed_ids();

// What a dismissal did to the store.
enum class Stored {
  Written,       // the list with the id is in the file
  AlreadyThere,  // the file held the id: not touched
  NoStore,       // no local data folder: kept for the run only
  Unreadable,    // the file cannot be read (or is too large): left as it is, kept for the run only
  NotKept,       // the file is not a list of ids and could not be kept by a second name: left as it is
  Failed,        // the folder or the file could not be written
};

// Adds `id` to the store unless it is there already (the file is then not touched). A store
// that exists but cannot be read is never written over; one that reads but is not a JSON
// list of strings is first kept as "dismissed-notices.json.bad" (said in the log), then the
// new list is written. The store is replaced as a whole through a synced temporary file, so a
// crash leaves the old list or the new one, and only while it is still the file read: ids
// another copy of the app added meanwhile are read again and kept. Runs on the calling
// thread; every problem is a WARN line (target velmora::notice), an unreadable store's once.
Stored dismiss(std::string_view id);
// The same, `before_replace` called right before each replace (tests: another writer then).
Stored dismiss(std::string_view id, const std::function<void()>& before_replace);

// The window's dismissal: the id is kept in memory for the run at once (the lookup leaves it
// out from then on), and written by `dismiss` on the store's worker, a write the process's
// end waits for. Never waits; any thread.
void dismiss_later(std::string id);
// The text of the store's last WARN line (unreadable, kept by a second name, not saved, not
// answering); none while there was none. The window says it too. Any thread.
std::optional<std::string> store_note();
// Forgets it (tests that start from a run without one).
void forget_store_note();
// Dismissals queued or being written.
std::size_t dismissals_pending();
// The folder of the store (its path's parent); none without a local data folder.
std::optional<std::filesystem::path> store_folder();

// How long the lookup waits for the store's worker to read the dismissed ids; past it the
// notice shows unless this run dismissed it (a share that does not answer hides nothing).
inline constexpr std::chrono::milliseconds kStoreReadWithin{2000};

}  // namespace velmora::notice

template <>
struct velmora_core::json::Record<velmora::notice::Notice> {
  using T = velmora::notice::Notice;
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields =
      std::tuple{json::field("id", &T::id), json::field("text", &T::text), json::field("url", &T::url),
                 json::field("link_text", &T::link_text), json::field("apps", &T::apps)};
};
