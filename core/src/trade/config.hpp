#pragma once
// The per-user configuration folder (and, later, the trade settings file kept in it).

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace velmora_core::trade::config {

// ---------------------------------------------------------------------------
// Configuration folder
//
// Every file of the application lives in ~/.config/velmora. An older edition used
// ~/.config/ostrell; the first time a process needs the folder, that one is moved to
// the new place when the new one does not exist yet. Nothing is created here:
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
std::filesystem::path resolve_config_dir(const std::filesystem::path& new_dir,
                                         const std::filesystem::path& old_dir);
// The same for the two folders of a home folder.
std::filesystem::path resolve_config_dir(const std::filesystem::path& home);

// A folder resolved exactly once: the first call runs the resolution for the home that
// `home` returns (concurrent first callers wait for it), later calls only copy the result.
class ResolvedConfigDir {
 public:
  std::filesystem::path get(const std::function<std::filesystem::path()>& home);

 private:
  std::once_flag once_;
  std::filesystem::path dir_;
};

// The process's configuration folder, resolved at the first call from home_dir().
std::filesystem::path config_dir();

// A path as text for log lines: its bytes as UTF-8, each invalid sequence replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& p);

// ---------------------------------------------------------------------------
// Trade settings (trade.toml)
// ---------------------------------------------------------------------------

}  // namespace velmora_core::trade::config
