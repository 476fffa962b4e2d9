/*
 * Gives out named spdlog loggers that all write to one shared dist sink, with levels taken from a
 * comma-separated filter. A single registry holds the filter, the standard output sink and the
 * loggers made so far, under one mutex. The first get sets it up from the environment if init has
 * not run; a later init swaps the output sink and relevels existing loggers. A message must pass
 * its logger's level, then that of each sink below the shared one.
 */
#include "platform/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace velmora_core::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::err;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Level names as the line format shows them, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level number, trace 0 to off 6; critical, number 5, also shows as ERROR.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which compiles the pattern; otherwise %L would
  // mean spdlog's one-letter level. The literal Z in the pattern relies on the UTC setting above.
  f->add_flag<LevelFlag>('L');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  return f;
}

struct Registry {
  std::mutex mu;
  bool initialised = false;
  Filter filter;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> out;
  // Kept apart from the sink so that a level set before init, or between two inits, reaches the
  // new sink.
  Level out_level = Level::trace;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

// The caller holds r.mu. Taking out the previous sink first keeps a second init from printing each
// line twice; sinks added through add_sink stay.
void init_locked(Registry& r, const Filter& filter, bool colour) {
  if (r.out) r.root->remove_sink(r.out);
  if (colour) {
    r.out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  } else {
    r.out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  r.out->set_formatter(make_formatter());
  r.out->set_level(r.out_level);
  r.root->add_sink(r.out);
  r.filter = filter;
  r.initialised = true;
  for (auto& [name, lg] : r.loggers) lg->set_level(filter.level_for(name));
}

}  // namespace

// "info, net=debug, db" gives default info, net at debug and db at trace. Blank parts are skipped,
// but one bad part, or nothing but blanks, rejects the whole spec.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lv = parse_level(part)) {
          f.default_level = *lv;
        } else if (valid_target(part)) {
          f.directives.push_back({std::string(part), Level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto lv = parse_level(trim(part.substr(eq + 1)));
        if (!lv || !valid_target(target)) return std::nullopt;
        f.directives.push_back({std::string(target), *lv});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv("VELMORA_LOG");
  if (!v) return Filter{};
  return parse(v).value_or(Filter{});
}

Level Filter::level_for(std::string_view target) const {
  Level lv = default_level;
  std::size_t best = 0;
  for (const auto& d : directives) {
    bool matches = target == d.target ||
                   (target.size() > d.target.size() && target.starts_with(d.target) &&
                    target.substr(d.target.size()).starts_with("::"));
    // The longest matching target wins, and >= lets the later of two equal ones win. With a=warn
    // and a::b=debug, a::b::c gets debug but a::bc gets warn, since a prefix counts only when ::
    // follows it.
    if (matches && d.target.size() >= best) {
      best = d.target.size();
      lv = d.level;
    }
  }
  return lv;
}

void init(const Filter& filter, bool colour) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r, filter, colour);
}

void init_from_env() {
  const char* nc = std::getenv("NO_COLOR");
  init(Filter::from_env(), !(nc && *nc));
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.initialised) {
    const char* nc = std::getenv("NO_COLOR");
    // Calling init here would lock r.mu a second time, and std::mutex is not recursive.
    init_locked(r, Filter::from_env(), !(nc && *nc));
  }
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.root);
  lg->set_level(r.filter.level_for(target));
  lg->flush_on(Level::trace);
  // The registry keeps a shared pointer and never erases an entry, so the returned reference stays
  // valid.
  r.loggers.emplace(std::string(target), lg);
  return *lg;
}

// Needs no registry lock: root is never reassigned, and dist_sink_mt guards its sink list itself.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().root->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().root->remove_sink(sink); }

void set_output_level(Level level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.out_level = level;
  // Other sinks under root keep their own levels.
  if (r.out) r.out->set_level(level);
}

std::unique_ptr<spdlog::formatter> line_formatter() { return make_formatter(); }

}  // namespace velmora_core::log
