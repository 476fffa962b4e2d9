/*
 * Keeps MEXC listing dates in a JSON store and reads a listing day out of a candle answer. Text
 * becomes a DateMap through dates_from, and dates_json turns it back. A save writes only over the
 * store it last saw, and merges and tries again when another writer got there first. DatesFile
 * runs the same load and save as jobs on its own worker, so its coroutines wait for a bounded
 * time; the jobs share State, whose stamp and dates carry over from one job to the next.
 */
#include "scanner/dates.hpp"

#include <atomic>
#include <expected>
#include <utility>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/numbers.hpp"
#include "platform/file_work_wait.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "scanner/sources.hpp"
#include "trade/config.hpp"

namespace velmora_core::scanner {

std::filesystem::path dates_path(const std::filesystem::path& dir) { return dir / kDatesFile; }
std::filesystem::path dates_path() { return dates_path(trade::config::config_dir()); }

namespace {

// The dates of the store's text, or why there are none.
std::expected<DateMap, std::string> dates_from(std::string_view text) {
  // Bytes that are not valid UTF-8 are replaced by lossy_utf8, so any difference means the text
  // was damaged.
  if (lossy_utf8(text) != text) return std::unexpected(std::string("it is not UTF-8"));
  auto v = json::parse(text);
  if (!v) return std::unexpected(fmt::format("it does not parse ({:#})", v.error()));
  if (!v->is_object()) return std::unexpected(std::string("it is not a JSON object"));
  DateMap out;
  out.reserve(v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& value = it.value();
    if (value.is_null()) {
      out.emplace(it.key(), std::nullopt);
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
      // Negative integers come through here. The unsigned branch below checks the range first:
      // 9223372036854775807 is kept, while 9223372036854775808 rejects the whole store.
      out.emplace(it.key(), value.get<std::int64_t>());
    } else if (value.is_number_unsigned() &&
               value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.emplace(it.key(), static_cast<std::int64_t>(value.get<std::uint64_t>()));
    } else {
      return std::unexpected(fmt::format("the value of {} is not a date in seconds or null", debug_quoted(it.key())));
    }
  }
  return out;
}

}  // namespace

DateMap load_dates(const std::filesystem::path& file, std::optional<files::FileStamp>* seen) {
  std::string why;
  if (auto text = files::read_file(file, kDatesMaxBytes)) {
    // Set before the text is judged, so a store that is dropped below can still be replaced by the
    // next save.
    if (seen) *seen = text->stamp;
    auto dates = dates_from(text->bytes);
    if (dates) return std::move(*dates);
    why = std::move(dates.error());
  } else {
    if (seen) *seen = files::stamp_of(file);
    // A missing store is a first start.
    if (files::missing(file)) return {};
    // "it is too large (200 GiB, at most 16 MiB)": never read, so a sparse file of any size costs nothing.
    why = files::is_too_large(text.error()) ? fmt::format("it is {:#}", text.error())
                                            : fmt::format("it cannot be read ({:#})", text.error());
  }
  // Only a cache: the dates are looked up again.
  log::get(kLogTarget).warn("scanner: dropped the MEXC listing dates in {}: {}; looking them up again",
                            lossy_utf8(file.native()), why);
  return {};
}

std::string dates_json(const DateMap& dates) {
  std::string out = "{";
  bool first = true;
  for (const auto& [symbol, date] : dates) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, symbol);
    out += ':';
    out += date ? std::to_string(*date) : std::string("null");
  }
  out += '}';
  return out;
}

// Each refused try refreshes both `dates` and `seen`, so the next one writes the merged map
// against the newer stamp. After the last try `written` still holds the error to log.
bool save_dates(const std::filesystem::path& file, DateMap& dates, std::optional<files::FileStamp>& seen,
                bool warn) {
  // Another scanner's pass (a second copy of the app, a sync tool) may write the store too.
  constexpr int kTries = 8;
  Result<void> written;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    files::FileStamp stamp;
    files::WriteOptions options;
    options.create_folders = true;
    options.written = &stamp;
    options.only_if_unchanged = true;
    options.last_seen = seen;
    written = files::write_file_atomic(file, dates_json(dates), options);
    if (written) {
      seen = stamp;
      return true;
    }
    // Only a changed store is worth another try; any other failure ends the loop at once.
    if (!files::is_changed(written.error())) break;
    // Its dates, with this map's own on top; a store that cannot be used gives none.
    std::optional<files::FileStamp> now;
    if (auto text = files::read_file(file, kDatesMaxBytes)) {
      now = text->stamp;
      if (auto theirs = dates_from(text->bytes)) {
        // try_emplace leaves existing keys alone: {A: 5} merged with a stored {A: 7, B: null}
        // gives {A: 5, B: null}. A null of this map's own also wins over a stored date.
        for (auto& [symbol, date] : *theirs) dates.try_emplace(symbol, date);
      }
    } else {
      now = files::stamp_of(file);
    }
    seen = now;
  }
  if (warn) log::get(kLogTarget).warn("scanner: could not save MEXC listing dates: {:#}", written.error());
  return false;
}

struct DatesFile::State {
  std::filesystem::path file;
  // Touched by the worker's jobs alone: the store as last read or written.
  std::optional<files::FileStamp> seen;
  DateMap stored;
  // A save is posted and has not ended.
  std::atomic<bool> saving{false};
};

DatesFile::DatesFile(std::filesystem::path file, std::chrono::milliseconds bound)
    : state_(std::make_shared<State>()),
      worker_(std::make_shared<files::FileWorker>("listing-dates")),
      bound_(bound) {
  // Set before the first job is posted and not changed afterwards, so path() and the jobs can both
  // read it.
  state_->file = std::move(file);
  auto [tx, rx] = channel::make_queue<DateMap>(1);
  read_ = std::move(rx);
  worker_->post(
      [state = state_, out = std::make_shared<channel::QueueSender<DateMap>>(std::move(tx))] {
        state->stored = load_dates(state->file, &state->seen);
        (void)out->try_send(DateMap(state->stored));
      },
      files::FileWorker::Kind::Read);
}

const std::filesystem::path& DatesFile::path() const { return state_->file; }

// said_ limits this to one line per silence; loaded() and save() clear it when an answer arrives.
void DatesFile::not_answering() {
  if (said_) return;
  said_ = true;
  log::get(kLogTarget).warn("scanner: {} does not answer; the MEXC listing dates are kept in memory and saved once it "
                            "answers",
                            lossy_utf8(state_->file.parent_path().native()));
}

boost::asio::awaitable<std::optional<DateMap>> DatesFile::loaded() {
  if (read_taken_) co_return std::nullopt;
  // The bound is spent once. After a timeout the later calls only poll the queue, and the first
  // one to find the map hands it over.
  if (!read_waited_) {
    read_waited_ = true;
    auto deadline = channel::Timer::after(bound_);
    auto picked = channel::select(read_, deadline);  // see platform/coro.hpp
    const std::size_t which = co_await std::move(picked);
    if (which != 0) not_answering();
  }
  auto map = read_.try_receive();
  if (!map) co_return std::nullopt;
  read_taken_ = true;
  said_ = false;
  co_return std::move(*map);
}

boost::asio::awaitable<bool> DatesFile::save(DateMap& dates, bool warn) {
  // The flag is cleared by the job and not by the waiting coroutine, so a save that outlasted its
  // bound still blocks the next one until it ends.
  if (state_->saving.load()) {
    not_answering();
    co_return false;
  }
  state_->saving = true;
  // The job owns a copy of the map, so it can run on after this coroutine has given up.
  auto job = [state = state_, mine = dates, warn]() mutable {
    // Ended however it ends, a failed allocation included: the next save may go.
    struct Ended {
      State& state;
      ~Ended() { state.saving = false; }
    } ended{*state};
    // What the store held when last read or written, under this map's own.
    for (const auto& [symbol, date] : state->stored) mine.try_emplace(symbol, date);
    const bool ok = save_dates(state->file, mine, state->seen, warn);
    // Kept even when the write failed, so the next save carries these dates again. The copy must
    // come before `mine` is moved out.
    state->stored = mine;
    return std::pair{ok, std::move(mine)};
  };
  auto waited = files::run_within(*worker_, std::move(job), bound_, files::FileWorker::Kind::Write);
  auto answer = co_await std::move(waited);
  // No answer in time leaves `dates` untouched; the job may still finish and write the store.
  if (!answer) {
    not_answering();
    co_return false;
  }
  said_ = false;
  // Replaces the whole map with the copy taken above plus the merged dates, so an entry added to
  // `dates` during the wait would be lost.
  dates = std::move(answer->second);
  co_return answer->first;
}

bool save_dates(const std::filesystem::path& file, const DateMap& dates, bool warn) {
  // The stamp is taken now, so what the file holds at this moment is overwritten, not merged; only
  // a change after this line leads to a merge, and that goes into the copy.
  auto seen = files::stamp_of(file);
  DateMap copy = dates;
  return save_dates(file, copy, seen, warn);
}

// The outer optional says whether the lookup worked, the inner one whether there is a date. The
// first row is taken as the oldest candle and its first cell as the open time in milliseconds.
ListingDay listing_day_from(std::string_view body) {
  auto rows = json::read<std::vector<std::vector<json::Raw>>>(body);
  if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
  auto open_ms = parse_i64(rows->front().front().text);
  if (!open_ms) return std::nullopt;
  // A full answer may have cut off older candles, so its first row proves no listing day: 60 rows
  // give null, 59 give a date.
  if (rows->size() >= static_cast<std::size_t>(kCandleLimit)) return std::optional<std::int64_t>{};
  // Milliseconds to seconds: 1700000000000 becomes 1700000000.
  return std::optional<std::int64_t>{*open_ms / 1000};
}

// The limit must stay the constant listing_day_from compares with, or a full answer would not be
// recognised.
http::Request klines_request(const std::string& mexc_base, const std::string& symbol) {
  return http::Request::get(mexc_base + "/api/v3/klines")
      .param("symbol", symbol)
      .param("interval", "1d")
      .param("limit", std::to_string(kCandleLimit));
}

DayAnswer day_answer(const Result<http::Response>& response) {
  // The default is Answered with an empty day, which stands for a failed lookup; other failing
  // statuses below give the same.
  if (!response) return {};
  if (response->status == 429 || response->status == 418) {
    return {response->status == 429 ? DayAnswer::Kind::RateLimited : DayAnswer::Kind::Banned, std::nullopt,
            response->retry_after};
  }
  if (response->status >= 400 && response->status <= 599) return {};
  return {DayAnswer::Kind::Answered, listing_day_from(response->body), std::nullopt};
}

}  // namespace velmora_core::scanner
