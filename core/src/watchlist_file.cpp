#include "watchlist_file.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "market.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace velmora_core::market {

std::filesystem::path kept_watchlist_path(const std::filesystem::path& path) {
  auto kept = path;
  kept += ".bad";
  return kept;
}

namespace {

spdlog::logger& logger() { return log::get("velmora_core::market"); }

// The longest text of one entry in a note, and the most entries named.
constexpr std::size_t kEntryShown = 24;
constexpr std::size_t kEntriesNamed = 5;
// The longest error text of a file in a note; the rest of a longer one is cut from its middle.
constexpr std::size_t kErrorShown = 200;

// Bytes of `s` from its start up to `max` bytes, not cutting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An entry's symbol for a note: quoted on one line, a long one cut with its length.
std::string shown_entry(std::string_view symbol) {
  if (symbol.size() <= kEntryShown) return debug_quoted(symbol);
  std::string out = debug_quoted(std::string(utf8_prefix(symbol, kEntryShown - 8)) + "\u2026");
  return fmt::format("{} ({} characters)", out, code_points(symbol));
}

// "a, b, c and 4 more"
std::string named_entries(const std::vector<std::string>& shown) {
  std::string out;
  const std::size_t named = std::min(shown.size(), kEntriesNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += shown[i];
  }
  if (shown.size() > named) out += fmt::format(" and {} more", shown.size() - named);
  return out;
}

std::string shown_error(const Error& e) {
  std::string text = fmt::format("{:#}", e);
  if (text.size() <= kErrorShown) return text;
  // The end holds where in the file reading stopped.
  const std::string_view head = utf8_prefix(text, kErrorShown * 2 / 3);
  std::string_view tail = std::string_view(text).substr(text.size() - kErrorShown / 3);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return fmt::format("{}\u2026{}", head, tail);
}

// A path as text, bytes that are not UTF-8 replaced.
std::string shown_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// The file's entries read by the Add field's rules: each symbol normalised, once (the first
// entry wins), refused ones left out. `changes` says what differs from the file, if anything.
std::vector<Asset> normalized_entries(std::vector<Asset> entries, std::vector<std::string>& changes) {
  std::vector<Asset> out;
  std::vector<std::string> refused, repeated, rewritten;
  std::set<std::string> seen;
  for (auto& entry : entries) {
    auto symbol = normalize_symbol(entry.symbol);
    if (!symbol) {
      refused.push_back(shown_entry(entry.symbol));
      continue;
    }
    if (!seen.insert(*symbol).second) {
      repeated.push_back(shown_entry(entry.symbol));
      continue;
    }
    if (*symbol != entry.symbol) rewritten.push_back(fmt::format("{} as {}", shown_entry(entry.symbol), *symbol));
    entry.symbol = std::move(*symbol);
    out.push_back(std::move(entry));
  }
  auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  if (!refused.empty())
    changes.push_back(fmt::format("left out {} the Add field refuses: {}",
                                  count(refused.size(), "entry", "entries"), named_entries(refused)));
  if (!repeated.empty())
    changes.push_back(fmt::format("left out {}: {}", count(repeated.size(), "repeated entry", "repeated entries"),
                                  named_entries(repeated)));
  if (!rewritten.empty()) changes.push_back(fmt::format("read {}", named_entries(rewritten)));
  return out;
}

// Keeps the file as it is under a second name, so no save can lose it: a hard link (no
// space needed, the file stays in place until a save replaces it), else a copy of the bytes
// read. The error of the copy when neither could be made.
Result<void> keep_file(const std::filesystem::path& path, const std::filesystem::path& kept,
                       files::FileBytes& file) {
  if (files::link_atomic(path, kept)) {
    // A second name changes the file's change time, not what it holds: the stamp follows, so
    // the next save does not take its own keeping for an edit.
    if (auto now = files::stamp_of(path); now && now->device == file.stamp.device &&
                                          now->inode == file.stamp.inode && now->size == file.stamp.size &&
                                          now->modified.tv_sec == file.stamp.modified.tv_sec &&
                                          now->modified.tv_nsec == file.stamp.modified.tv_nsec)
      file.stamp = *now;
    return {};
  }
  files::WriteOptions options;
  options.mode = file.mode;
  return files::write_file_atomic(kept, file.bytes, options);
}

}  // namespace

LoadedWatchlist read_watchlist_file(const std::filesystem::path& path) {
  LoadedWatchlist out;
  out.assets = default_watchlist();
  auto file = files::read_file(path, kWatchlistMaxBytes);
  if (!file) {
    // Missing, or its folder is (a link to nothing counts as missing): a first start.
    if (files::missing(path)) return out;
    const std::string shown = shown_path(path);
    const Error& e = file.error();
    // "… is too large (200 GiB, at most 1 MiB)" says more than "cannot be read (too large …)".
    const bool too_large = files::is_too_large(e);
    const std::string why =
        too_large ? fmt::format("{} is {:#}", shown, e) : fmt::format("{} cannot be read ({:#})", shown, e);
    if (too_large) {
      // The limit is said once, where it tells when the save comes.
      const auto sizes = files::too_large_sizes(e);
      out.note = fmt::format("{} is too large{}; changes are kept in memory and saved once it is at most {}", shown,
                             sizes ? fmt::format(" ({})", sizes->size) : std::string(),
                             files::size_text(kWatchlistMaxBytes));
    } else {
      out.note = why + "; changes are kept in memory and saved once it can be read";
    }
    out.past_note = too_large ? fmt::format("{} was {:#} earlier", shown, e)
                              : fmt::format("{} could not be read earlier ({:#})", shown, e);
    out.hold = why;
    out.unreadable = true;
    return out;
  }
  const auto kept_path = kept_watchlist_path(path);
  auto entries = read_watchlist(file->bytes);
  std::string what;
  std::string was;
  if (!entries) {
    const std::string error = shown_error(entries.error());
    what = fmt::format("{} is not a valid watchlist ({})", shown_path(path), error);
    was = fmt::format("{} was not a valid watchlist ({})", shown_path(path), error);
  } else {
    std::vector<std::string> changes;
    out.assets = normalized_entries(std::move(*entries), changes);
    out.from_file = true;
    if (changes.empty()) {
      out.stamp = file->stamp;
      return out;
    }
    // Said of what was read: as true after a save as before.
    what = fmt::format("{}: {}", shown_path(path), fmt::join(changes, "; "));
    was = what;
  }
  const auto kept = keep_file(path, kept_path, *file);
  out.stamp = file->stamp;
  if (!kept) {
    const std::string why = fmt::format("could not be kept as {} ({:#})", shown_path(kept_path), kept.error());
    out.note = fmt::format("{}; the file {}, so nothing is saved over it", what, why);
    out.hold = fmt::format("{} {}", shown_path(path), why);
  } else {
    out.note = fmt::format("{}; the file as it was is kept as {}", what, shown_path(kept_path));
    out.past_note = fmt::format("{}; the file as it was is kept as {}", was, shown_path(kept_path));
  }
  return out;
}

LoadedWatchlist load_watchlist(const std::filesystem::path& path) {
  auto loaded = read_watchlist_file(path);
  if (loaded.note) logger().warn("{}", *loaded.note);
  return loaded;
}

std::vector<Asset> apply_edits(std::vector<Asset> entries, std::span<const WatchlistEdit> edits) {
  for (const auto& edit : edits) {
    const std::string& symbol = edit.asset.symbol;
    if (!edit.added) {
      std::erase_if(entries, [&](const Asset& a) { return a.symbol == symbol; });
      continue;
    }
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Asset& a) { return a.symbol == symbol; });
    // Added in the file too: it keeps the file's place, with the token this window looked up.
    if (it != entries.end()) *it = edit.asset;
    else entries.push_back(edit.asset);
  }
  return entries;
}

// ---------------------------------------------------------------------------------------
// WatchlistFile

WatchlistFile::WatchlistFile(std::filesystem::path path) : path_(std::move(path)) {}

std::vector<Asset> WatchlistFile::load(LoadedWatchlist loaded) {
  if (loaded.from_file) {
    entries_ = loaded.assets;
  } else {
    // Not the file's: this window's own, to go on top of whatever the file turns out to hold
    // (a share mounted after the start, a file that can be read later).
    for (const auto& asset : loaded.assets) edits_.push_back(WatchlistEdit{true, asset});
  }
  stamp_ = loaded.stamp;
  unreadable_ = loaded.unreadable;
  note_ = std::move(loaded.note);
  note_past_ = std::move(loaded.past_note);
  note_current_ = note_.has_value();
  hold_ = std::move(loaded.hold);
  return std::move(loaded.assets);
}

void WatchlistFile::added(const Asset& asset) { edits_.push_back(WatchlistEdit{true, asset}); }

void WatchlistFile::removed(std::string_view symbol) {
  edits_.push_back(WatchlistEdit{false, Asset{std::string(symbol), std::nullopt}});
}

std::vector<std::string> WatchlistFile::notes() const {
  std::vector<std::string> out;
  if (note_) out.push_back(*note_);
  if (merged_note_) out.push_back(*merged_note_);
  if (folder_note_) out.push_back(*folder_note_);
  return out;
}

bool WatchlistFile::changed() const {
  auto now = files::stamp_of(path_);
  // Nothing there, or something that cannot be examined.
  if (!now) return stamp_.has_value() || !files::missing(path_);
  return now != stamp_;
}

bool WatchlistFile::read_again(std::vector<Asset>& list) {
  auto again = read_watchlist_file(path_);
  const bool was_unreadable = unreadable_;
  unreadable_ = again.unreadable;
  hold_ = std::move(again.hold);
  auto take_note = [&] {
    if (again.note && again.note != note_) logger().warn("{}", *again.note);
    note_ = std::move(again.note);
    note_past_ = std::move(again.past_note);
    note_current_ = note_.has_value();
  };
  if (hold_) {
    take_note();
    return false;
  }
  // On another file system than the file last read or written (a share mounted over its
  // folder since): nothing this window saved is in it, so the whole list goes on top.
  if (again.from_file && stamp_ && again.stamp && again.stamp->device != stamp_->device) {
    std::vector<WatchlistEdit> edits;
    for (const auto& asset : list) edits.push_back(WatchlistEdit{true, asset});
    for (auto& edit : edits_) {
      const bool listed = std::any_of(list.begin(), list.end(),
                                      [&](const Asset& a) { return a.symbol == edit.asset.symbol; });
      if (!edit.added && !listed) edits.push_back(std::move(edit));
    }
    edits_ = std::move(edits);
  }
  stamp_ = again.stamp;
  bool merged = false;
  if (again.from_file) {
    merged = again.assets != entries_;
    entries_ = again.assets;
    list = apply_edits(std::move(again.assets), edits_);
  } else {
    // Gone, or not a valid list (kept): nothing of it to merge.
    entries_.clear();
  }
  if (again.note) {
    take_note();
  } else if (note_current_) {
    // The note said what the file was; it is not so any more.
    if (was_unreadable && again.from_file && note_past_) {
      note_ = *note_past_ + "; once it could be read, it was merged with this window's changes";
      logger().info("{}", *note_);
      merged = false;
    } else {
      // Nothing lost where no past form is given: the file was never written over.
      note_ = was_unreadable ? std::nullopt : std::move(note_past_);
    }
    note_past_.reset();
    note_current_ = false;
  }
  if (merged) {
    merged_note_ = fmt::format("{} changed on disk; merged with this window's changes", shown_path(path_));
    logger().info("{}", *merged_note_);
  }
  return true;
}

void WatchlistFile::saved_as(files::FileStamp stamp, std::vector<Asset> entries,
                             std::optional<Error> folder_not_synced) {
  save_error_.reset();
  stamp_ = stamp;
  entries_ = std::move(entries);
  edits_.clear();
  // What the note said of the file as it was is past now.
  if (note_current_) {
    note_ = std::move(note_past_);
    note_past_.reset();
    note_current_ = false;
  }
  if (!folder_not_synced) {
    folder_note_.reset();
    return;
  }
  // The file is in place and read back as written; only a power cut could undo it.
  std::string text = fmt::format("{} is saved, but its folder cannot be synced to disk ({:#}): a power cut right "
                                 "after a save may undo it",
                                 shown_path(path_), *folder_not_synced);
  if (text != folder_note_) logger().warn("{}", text);
  folder_note_ = std::move(text);
}

WatchlistFile::Saved WatchlistFile::save(const std::vector<Asset>& list) {
  Saved out;
  std::vector<Asset> assets = list;
  // Never over a file that could not be read, nor over one not kept yet, nor over one that
  // changed since it was read or written: it is read again and merged first.
  bool read = hold_ || changed();
  for (int attempt = 1;; ++attempt) {
    if (read) {
      const bool may_save = read_again(assets);
      if (assets != list) out.merged = assets;
      // The note says why not.
      if (!may_save) return out;
    }
    files::FileStamp stamp;
    std::optional<Error> not_synced;
    files::WriteOptions options;
    options.create_folders = true;
    options.written = &stamp;
    options.only_if_unchanged = true;
    options.last_seen = stamp_;
    options.before_replace = before_replace_;
    options.folder_not_synced = &not_synced;
    auto written = files::write_file_atomic(path_, write_watchlist(assets), options);
    if (written) {
      saved_as(stamp, std::move(assets), std::move(not_synced));
      return out;
    }
    const bool changed_meanwhile = files::is_changed(written.error());
    if (changed_meanwhile && attempt < kWatchlistSaveTries) {
      read = true;
      continue;
    }
    std::string text = changed_meanwhile
                           ? fmt::format("could not save the watchlist: {} changed on disk at each of {} tries; "
                                         "this window's changes are kept in memory",
                                         shown_path(path_), kWatchlistSaveTries)
                           : fmt::format("could not save the watchlist: {:#}", written.error());
    // Once per failure, not at every retry of it.
    if (text != save_error_) logger().warn("{}", text);
    save_error_ = text;
    out.failure = std::move(text);
    return out;
  }
}

}  // namespace velmora_core::market
