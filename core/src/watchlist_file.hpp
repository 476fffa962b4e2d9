#pragma once
// watchlist.json as the market coordinator keeps it: what was read and its stamp, the
// window's adds and removes since the last save, what the window says of the file, and the
// saves, which replace only the file last read or written and merge with anything else first.
// Log target: velmora_core::market.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "platform/files.hpp"

namespace velmora_core::market {

// Where a watchlist file that is not valid, or whose entries had to change, is kept:
// <path>.bad.
std::filesystem::path kept_watchlist_path(const std::filesystem::path& path);

// The most of watchlist.json that is read: thousands of entries. A larger file is too large
// and takes the path of one that cannot be read.
inline constexpr std::size_t kWatchlistMaxBytes = 1 << 20;

// What the watchlist file gave.
struct LoadedWatchlist {
  // The file's entries as the Add field reads them (upper case, each symbol once, refused
  // ones left out), or the default list.
  std::vector<Asset> assets;
  // The assets are the file's: it was read and is a valid watchlist.
  bool from_file = false;
  // What the window and the log say of the file; none when it is missing or as it should be.
  std::optional<std::string> note;
  // What the note becomes once it is no longer true of the file (a save replaced it, or it
  // can be read again); none: the note is dropped then, nothing being lost.
  std::optional<std::string> past_note;
  // Why no save may replace the file: it exists but cannot be read, or what it holds could
  // not be kept first. None: saves go ahead. The note says it too.
  std::optional<std::string> hold;
  // The file exists but could not be read at all.
  bool unreadable = false;
  // The stamp of what was read; none when nothing could be read.
  std::optional<files::FileStamp> stamp;

  friend bool operator==(const LoadedWatchlist&, const LoadedWatchlist&) = default;
};

// Reads the file and, before any save can change it, keeps a file that is not a valid
// watchlist, or whose entries had to change, as kept_watchlist_path (a second name for it,
// else a copy; an older one replaced). Missing: the default list, no note. Logs nothing.
LoadedWatchlist read_watchlist_file(const std::filesystem::path& path);
// read_watchlist_file, with one WARN line saying the note.
LoadedWatchlist load_watchlist(const std::filesystem::path& path);

// One add or remove of the window's, kept until a save has written it, so that a file that
// changed meanwhile gets it on top of what it holds.
struct WatchlistEdit {
  bool added = false;
  Asset asset;  // a remove needs only the symbol
  friend bool operator==(const WatchlistEdit&, const WatchlistEdit&) = default;
};

// The file's entries with the edits applied in turn: an add appends its asset, or takes the
// place of the file's entry of that symbol; a remove drops every entry of the symbol.
std::vector<Asset> apply_edits(std::vector<Asset> entries, std::span<const WatchlistEdit> edits);

// How often one save reads a file that keeps changing under it again before it gives up.
inline constexpr int kWatchlistSaveTries = 8;

class WatchlistFile {
 public:
  explicit WatchlistFile(std::filesystem::path path);

  // Takes what the start read; gives the assets to track.
  std::vector<Asset> load(LoadedWatchlist loaded);
  // The window's own changes, for the next save to put on top of the file.
  void added(const Asset& asset);
  void removed(std::string_view symbol);

  struct Saved {
    // The list as saved when it differs from the one given: the file changed, and its own
    // adds and removes were merged.
    std::optional<std::vector<Asset>> merged;
    // For the window's status: why the list is not on disk. None when it is saved, and when
    // a note already says why not.
    std::optional<std::string> failure;
  };
  // Writes `list`, the window's list now. A file that changed since it was last read or
  // written (checked again right before the replace) is read again and merged first; one
  // that cannot be read, or could not be kept, is never written over.
  Saved save(const std::vector<Asset>& list);

  // What the window says of the file, each fact once.
  [[nodiscard]] std::vector<std::string> notes() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Tests: called right before each replace, where another writer does the most harm.
  void set_before_replace(std::function<void()> hook) { before_replace_ = std::move(hook); }

 private:
  // Whether the file may have changed since it was last read or written.
  [[nodiscard]] bool changed() const;
  // The file read again into `list`: the window's edits since the last save on top of what
  // it holds now. False while no save may replace it.
  bool read_again(std::vector<Asset>& list);
  void saved_as(files::FileStamp stamp, std::vector<Asset> entries, std::optional<Error> folder_not_synced);

  std::filesystem::path path_;
  // What the window says of the file; `note_current_` while it says what the file is now, so
  // the next read replaces it, and `note_past_` is what it becomes then.
  std::optional<std::string> note_;
  std::optional<std::string> note_past_;
  bool note_current_ = false;
  bool unreadable_ = false;
  // Said once the file was found changed on disk and merged.
  std::optional<std::string> merged_note_;
  // Said while the last save was renamed into place but its folder could not be synced.
  std::optional<std::string> folder_note_;
  // Why saves wait (LoadedWatchlist::hold).
  std::optional<std::string> hold_;
  // The stamp of the file as last read or written (none: nothing was there), and its entries.
  std::optional<files::FileStamp> stamp_;
  std::vector<Asset> entries_;
  // The window's adds and removes since the last save that went through.
  std::vector<WatchlistEdit> edits_;
  // The last save's failure, so that a failure is logged once, not at every retry.
  std::optional<std::string> save_error_;
  std::function<void()> before_replace_;
};

}  // namespace velmora_core::market
