#pragma once
// Leveled log lines on standard output, one logger per target (the module path):
//   2026-05-01T14:03:07.250123Z  WARN velmora_core::feeds: OKX feed error: no data for 15s
// The filter comes from VELMORA_LOG ("info" when unset or invalid), e.g.
// "warn,velmora_core::feeds=debug"; a directive applies to its target and every
// target below it ("a::b" covers "a::b::c"), the longest match winning.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace velmora_core::log {

using Level = spdlog::level::level_enum;

struct Directive {
  std::string target;  // empty for the default level
  Level level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
  Level default_level = Level::info;
  std::vector<Directive> directives;  // targeted ones only

  // Parses "level", "target=level", "target" (= trace), separated by commas.
  // Any malformed part makes the whole spec invalid.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter VELMORA_LOG asks for, "info" when it is unset or invalid.
  static Filter from_env();
  [[nodiscard]] Level level_for(std::string_view target) const;
};

// Installs the sink and the filter (idempotent; later calls replace the filter).
void init(const Filter& filter, bool colour);
// init() from VELMORA_LOG and NO_COLOR; runs on the first get() when nobody called it.
void init_from_env();

// The logger of one target, created on first use and kept for the process.
spdlog::logger& get(std::string_view target);

// Extra sinks (tests capture lines through one).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Standard output shows only the lines at `level` or above; the extra sinks still get every
// line the filter lets through (a test keeps its whole log in a file, warnings on screen).
void set_output_level(Level level);
// The line format of standard output, for a sink that writes the same lines elsewhere.
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace velmora_core::log
