#pragma once
// The per-user configuration folder and the trade settings file kept in it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::trade::config {

// ---------------------------------------------------------------------------
// Configuration folder
//
// Every file of the application lives in ~/.config/velmora. An older edition used
// ~/.config/ostrell; the first time a process needs the folder, that one is moved to
// the new place when the new one does not exist yet. The application's first call is its
// claim of the folder, made while it holds the folder's name and the older folder's lock
// (platform/instance), so of many starts at once only the one that runs moves it, and never
// while another process uses it. Nothing is created here:
// writers create the folder (with its parents) right before they write into it.
// Log target: velmora_core::trade::config.
// ---------------------------------------------------------------------------

// The user's home folder: $HOME when set and not empty, else the home folder of the
// password database entry of the current user (as desktop libraries do), else empty.
std::filesystem::path home_dir();

// <home>/.config/velmora; the relative path .config/velmora when the home is empty.
std::filesystem::path default_config_dir(const std::filesystem::path& home);
std::filesystem::path default_config_dir();
// <home>/.config/ostrell, the older edition's folder.
std::filesystem::path legacy_config_dir(const std::filesystem::path& home);
std::filesystem::path legacy_config_dir();

// One resolution step, without the once-per-process value: moves old_dir to new_dir
// when new_dir does not exist (stat fails, following links) and old_dir is an existing
// folder. Logs INFO "moved {} to {}" on success and WARN
// "could not move {} to {}: {}; still using it" on failure. Returns the folder to use.
// While new_dir is a symbolic link that leads nowhere (a share not mounted), old_dir is
// neither moved nor used: a WARN says it was left in place, `older_left_for_link` is set and
// new_dir is the folder.
std::filesystem::path resolve_config_dir(const std::filesystem::path& new_dir,
                                         const std::filesystem::path& old_dir,
                                         bool* older_left_for_link = nullptr);
// The same for the two folders of a home folder.
std::filesystem::path resolve_config_dir(const std::filesystem::path& home);

// A folder resolved exactly once: the first call runs the resolution for the home that
// `home` returns (concurrent first callers wait for it), later calls only copy the result.
class ResolvedConfigDir {
 public:
  std::filesystem::path get(const std::function<std::filesystem::path()>& home);
  // The older folder, when the resolution left it in place beside a link that leads
  // nowhere; none before the resolution or otherwise.
  std::optional<std::filesystem::path> older_left_for_link();

 private:
  std::once_flag once_;
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> older_left_;
  std::atomic<bool> resolved_{false};
};

// The process's configuration folder, resolved at the first call from home_dir().
std::filesystem::path config_dir();
// The older folder that the process's resolution left in place beside a link that leads
// nowhere (for the start's note); none otherwise or before config_dir() was called.
std::optional<std::filesystem::path> older_left_for_link();

// A path as text for log lines: its bytes as UTF-8, each invalid sequence replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& p);

// ---------------------------------------------------------------------------
// Trade settings (trade.toml)
//
// Read once at start-up and never written. Loading never fails: whatever is wrong
// with the file gives usable settings plus notes (short texts for the trade view). A file
// that is there but cannot be used gives the defaults with live trading blocked, and its
// note also goes to the log at WARN. No note ever shows the Jupiter API key: lines of the
// file quoted in a reader error have the values of other keys than the public ones masked.
// ---------------------------------------------------------------------------

// The most of trade.toml that is read: eight keys.
inline constexpr std::size_t kSettingsMaxBytes = 1 << 20;

// Limits no file can raise.
inline constexpr double kHardMaxTradeSol = 10.0;
inline constexpr double kHardMaxDailySol = 50.0;
inline constexpr std::uint16_t kHardMaxSlippageBps = 300;
inline constexpr std::uint64_t kHardMaxPriorityFeeLamports = 1'000'000;

// The eight keys of trade.toml in declared order.
std::span<const std::string_view> trade_config_keys();

struct LoadedTradeConfig;

// What loading takes from the process, given explicitly (tests use temporary folders).
struct TradeConfigSources {
  std::filesystem::path settings_path;      // trade.toml
  std::filesystem::path config_dir;         // the resolved configuration folder
  std::filesystem::path legacy_config_dir;  // the older edition's folder
  std::filesystem::path home;               // empty: no home folder
  // The bytes of JUPITER_API_KEY; absent when the variable is unset.
  std::optional<std::string> jupiter_api_key_env;

  // settings_path(), config_dir(), legacy_config_dir(), home_dir(), the environment.
  static TradeConfigSources from_process();
};

struct TradeConfig {
  std::filesystem::path keypair_path;
  std::string rpc_url;
  double max_trade_sol = 1.0;
  double max_daily_sol = 5.0;
  std::uint16_t max_slippage_bps = 50;
  std::uint64_t max_priority_fee_lamports = 100'000;
  std::optional<std::string> jupiter_api_key;
  std::optional<std::uint32_t> jupiter_rpm;
  // Not a key of the file: set when trade.toml is there but could not be used (cannot be
  // read, not UTF-8, invalid), so the defaults serve dry runs only. It says why live trading
  // is refused for the rest of the run.
  std::optional<std::string> live_blocked = std::nullopt;

  // The defaults: wallet <config_dir()>/hot-wallet.json (computed at the call), the
  // endpoint table's Solana RPC address.
  static TradeConfig defaults();
  static TradeConfig defaults(const std::filesystem::path& config_folder);

  // Reads trade.toml and applies, in order: "~" expansion of keypair_path, the move of
  // a wallet path inside the older folder, JUPITER_API_KEY, the permission check, the
  // hard limits, the SOL-limits rule. Notes come in the order they arose.
  static LoadedTradeConfig load();
  static LoadedTradeConfig load(const TradeConfigSources& sources);

  // Lowers every limit above its hard limit to it, with the note
  // "{} = {} is above the hard limit; using {}". A NaN passes.
  void clamp(std::vector<std::string>& notes);

  friend bool operator==(const TradeConfig&, const TradeConfig&) = default;
};

struct LoadedTradeConfig {
  TradeConfig config;
  std::vector<std::string> notes;
};

// <config_dir()>/trade.toml.
std::filesystem::path settings_path();

// The TOML reader: keys of `text` over `defaults` (a missing key keeps its default).
// Unknown keys, tables, wrong kinds and out-of-range integers fail with the reader's
// text: "TOML parse error at line L, column C", the line with a caret under the
// fault, then the description.
Result<TradeConfig> parse_trade_toml(std::string_view text, TradeConfig defaults);

// Columns a character takes in a fixed-width font, by its code point (never the locale's
// tables): two for the East Asian wide and fullwidth ones, none for a combining mark, one for
// any other. The caret under a quoted line counts so, and the window draws the line so.
std::size_t columns_of(char32_t c);

}  // namespace velmora_core::trade::config
