#include "trade/daily.hpp"

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "trade/config.hpp"
#include "trade/user_file.hpp"

namespace velmora_core::json {
template <>
struct Record<trade::DailyUsage> {
  static constexpr std::string_view name = "DailyUsage";
  static constexpr auto fields =
      std::tuple{json::field("date", &trade::DailyUsage::date), json::field("sol", &trade::DailyUsage::sol)};
};
}  // namespace velmora_core::json

namespace velmora_core::trade {

std::string local_date(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return fmt_local(static_cast<std::int64_t>(secs), "%Y-%m-%d");
}

std::string today() { return local_date(std::chrono::system_clock::now()); }

std::filesystem::path daily_path(const std::filesystem::path& config_folder) { return config_folder / "daily.json"; }

std::filesystem::path daily_path() { return daily_path(config::config_dir()); }

DailyUsage DailyUsage::load(const std::filesystem::path& file) {
  DailyUsage out;
  auto text = read_user_text(file, kDailyMaxBytes);
  switch (text.kind) {
    case UserText::Kind::Missing: return out;
    case UserText::Kind::Unreadable: out.problem = "cannot be read: " + text.reason; return out;
    case UserText::Kind::NotUtf8: out.problem = text.reason; return out;
    case UserText::Kind::Text: break;
  }
  auto record = json::read<DailyUsage>(text.text);
  if (!record) {
    out.problem = fmt::format("not a valid record: {}", record.error().message());
  } else if (!std::isfinite(record->sol)) {
    // Either would lift the daily limit instead of holding it.
    out.problem = "not a valid record: sol is not a finite number";
  } else if (record->sol < 0) {
    out.problem = "not a valid record: sol is negative";
  } else {
    out = std::move(*record);
  }
  return out;
}

DailyUsage DailyUsage::load() { return load(daily_path()); }

double DailyUsage::used_on(std::string_view today) const { return date == today ? sol : 0.0; }

double DailyUsage::used_today() const { return used_on(today()); }

Result<void> DailyUsage::add(double amount, std::string_view today, const std::filesystem::path& file) {
  // What the file holds is unknown: writing this count over it could lose the day's real one.
  if (problem) return fail("{} cannot be used ({}); it is not written over", config::path_text(file), *problem);
  const double base = used_on(today);
  const double total = base + amount;
  // NaN or a negative amount would let later swaps pass the daily check.
  if (!std::isfinite(amount) || amount < 0 || !std::isfinite(total))
    return fail("cannot count {} SOL for the day", fmt_float(amount));
  date = std::string(today);
  sol = total;
  return files::write_file_atomic(file, to_json(), {.sync = true, .mode = std::nullopt, .create_folders = true});
}

Result<void> DailyUsage::add(double amount) { return add(amount, today(), daily_path()); }

std::string DailyUsage::to_json() const {
  return "{\"date\":" + json::quote(date) + ",\"sol\":" + json::float_text(sol) + "}";
}

}  // namespace velmora_core::trade
