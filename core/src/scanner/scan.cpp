#include "scanner/scan.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/time.hpp"

namespace velmora_core::scanner {

namespace asio = boost::asio;

Scanner::Scanner(std::shared_ptr<http::Client> c, Options o, channel::WatchSender<ScanSnapshot> sender)
    : client(std::move(c)), options(std::move(o)), tx(std::move(sender)) {
  dates_file = options.config_dir.empty() ? dates_path() : dates_path(options.config_dir);
  dates_store = std::make_unique<DatesFile>(dates_file, options.timing.file_bound);
}

asio::awaitable<void> Scanner::take_stored_dates() {
  auto taking = dates_store->loaded();  // see platform/coro.hpp
  auto stored = co_await std::move(taking);
  if (!stored) co_return;
  for (auto& [symbol, date] : *stored) dates.try_emplace(symbol, date);
}

asio::awaitable<void> Scanner::save_found_dates(bool& failed) {
  auto saving = dates_store->save(dates, !failed);  // see platform/coro.hpp
  const bool saved = co_await std::move(saving);
  if (!saved) failed = true;
}

std::int64_t Scanner::now() const { return options.now ? options.now() : unix_now(); }

void Scanner::publish() {
  tx.send(snapshot);
  if (options.on_publish) options.on_publish(snapshot);
}

void Scanner::progress(std::optional<std::string> text) {
  snapshot.progress = std::move(text);
  publish();
}

void Scanner::log_changes(std::string message) {
  log::get(kLogTarget).info("scanner: {}", message);
  events.push_front(Event::now(EventKind::Listing, std::move(message)));
}

asio::awaitable<void> Scanner::scan() {
  progress(std::string(kScanning));
  auto errors = co_await sources.update(*client, options.bases);
  // Until the rebuild the window shows the last rebuild's listings, which hold no data of a
  // source that first answered after them.
  snapshot.errors = errors;
  for (auto& e : snapshot.errors) e.earlier_data = e.earlier_data && built_from[e.source];
  if (sources.binance_spot.empty()) {
    progress(std::string(kWaitingForBinance));
    co_return;
  }
  co_await date_mexc();
  snapshot.last_scan = fmt_local(now(), "%H:%M:%S");
  snapshot.progress.reset();
  snapshot.errors = std::move(errors);
  rebuild(true);
}

void Scanner::rebuild(bool fresh) {
  if (sources.binance_spot.empty()) return;
  auto listings = build(sources, dates, now());
  built_from = sources.answered;

  if (fresh) {
    if (!announced) {
      log_changes(fmt::format("First scan: {} tokens listed on Gate or MEXC in the last {} days are not on Binance spot",
                              listings.size(), kWindowDays));
    } else {
      for (const auto& l : listings) {
        if (!announced->contains(l.symbol)) {
          std::string venues;
          for (const auto& v : l.venues) {
            if (!venues.empty()) venues += ", ";
            venues += name(v.exchange);
          }
          const char* when = l.listed_at > now() ? "opens" : "listed";
          log_changes(fmt::format("{} ({}): new on {}, {} {}, {} vol, score {}", l.symbol, l.name, venues, when,
                                  l.age, fmt_usd(l.volume_24h), l.score));
        }
        auto prev = previous.find(l.symbol);
        if (prev != previous.end()) {
          if (l.on_binance_futures && !prev->second.on_binance_futures)
            log_changes(fmt::format("{}: now on Binance futures", l.symbol));
          if (l.on_binance_alpha && !prev->second.on_binance_alpha)
            log_changes(fmt::format("{}: now on Binance Alpha", l.symbol));
        }
      }
      // Alphabetical, so the log reads the same on every run.
      std::vector<std::string> moved;
      for (const auto& [symbol, l] : previous) {
        if (sources.binance_spot.contains(symbol)) moved.push_back(symbol);
      }
      std::sort(moved.begin(), moved.end());
      for (const auto& symbol : moved) log_changes(fmt::format("{}: now listed on Binance spot", symbol));
    }
    if (events.size() > kMaxEvents) events.resize(kMaxEvents);
  }

  for (auto& l : listings) {
    if (announced && !announced->contains(l.symbol)) {
      l.new_since_start = true;
    } else {
      auto prev = previous.find(l.symbol);
      l.new_since_start = prev != previous.end() && prev->second.new_since_start;
    }
  }

  previous.clear();
  for (const auto& l : listings) previous.emplace(l.symbol, l);
  if (fresh) {
    if (!announced) announced.emplace();
    for (const auto& l : listings) announced->insert(l.symbol);
  }
  snapshot.listings = std::move(listings);
  snapshot.events.assign(events.begin(), events.end());
  publish();
}

namespace {

struct DayResult {
  std::string symbol;
  DayAnswer answer;
  PaceClock::time_point started;
};

// Owns what the lookup refers to while it runs.
asio::awaitable<DayAnswer> look_up(std::shared_ptr<http::Client> client, std::string base, std::string symbol) {
  auto answer = co_await mexc_listing_lookup(*client, base, symbol);
  co_return answer;
}

}  // namespace

asio::awaitable<void> Scanner::date_mexc() {
  co_await take_stored_dates();
  std::deque<std::string> pending;
  std::unordered_set<std::string_view> queued;  // a symbol listed twice is looked up once
  for (const MexcSymbol* s : sources.mexc_candidates()) {
    if (!dates.contains(s->symbol) && queued.insert(s->symbol).second) pending.push_back(s->symbol);
  }
  if (pending.empty()) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto [results_tx, results_rx] = channel::make_queue<DayResult>(kDateLookupsInFlight);
  const std::size_t total = pending.size();
  std::size_t done = 0;
  std::size_t in_flight = 0;
  bool stopped = false;  // MEXC keeps refusing: what is left waits for the next full scan
  DatePacer pacer(options.timing.dates);
  channel::Timer slot;   // when the next lookup may start
  auto& log = log::get(kLogTarget);
  // Only what came back is in the map, so a save at any point records no market that was
  // not looked up. Written on the store's worker; a folder that does not answer costs a save
  // its bound once, and the saves after it are not waited for while it is out.
  std::size_t unsaved = 0;   // entries added since the last save
  bool save_failed = false;  // one WARN line per pass, however many saves fail

  while (in_flight > 0 || (!stopped && !pending.empty())) {
    slot.cancel();
    if (!stopped && !pending.empty() && in_flight < kDateLookupsInFlight) {
      const auto now = PaceClock::now();
      const auto at = pacer.next_start(now);
      if (at <= now) {
        pacer.started(now);
        // The outcome goes back from a completion handler rather than a try block around
        // the co_await, which g++ 12 miscompiles for results that own memory.
        std::string symbol = std::move(pending.front());
        asio::co_spawn(ex, look_up(client, options.bases.mexc, symbol),
                       [out = results_tx, symbol, now](std::exception_ptr e, DayAnswer answer) mutable {
                         if (e) answer = {};  // a lookup that threw counts as failed
                         // Never full: it has room for every lookup in flight.
                         (void)out.try_send(DayResult{std::move(symbol), std::move(answer), now});
                       });
        pending.pop_front();
        ++in_flight;
        continue;
      }
      slot.expires_at(at);
    }
    const std::size_t which = co_await channel::select(results_rx, slot);
    if (which == 1) continue;  // a lookup may start
    auto result = results_rx.try_receive();
    if (!result) continue;
    --in_flight;

    const auto& answer = result->answer;
    bool stop = false;
    if (answer.kind == DayAnswer::Kind::RateLimited && !stopped) {
      const auto now = PaceClock::now();
      std::optional<std::int64_t> asked;
      if (answer.retry_after) asked = retry_after_seconds(*answer.retry_after, this->now());
      if (pacer.refused(result->started, now, asked)) {
        log.debug("scanner: MEXC rate limit, listing-date lookups paused for {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(pacer.paused_until() - now).count());
        pending.push_front(std::move(result->symbol));  // goes again once the pause ends
        if (unsaved > 0) {  // the pass waits anyway
          unsaved = 0;
          co_await save_found_dates(save_failed);
        }
        continue;
      }
      stop = true;
    } else if (answer.kind == DayAnswer::Kind::Banned && !stopped) {
      stop = true;
    }
    if (stop) {
      // Also when the refused lookup was the last one: it is left for the next scan too.
      log.warn("scanner: MEXC refuses listing-date lookups; {} left for the next scan", pending.size() + 1);
      pending.clear();
      stopped = true;
    }

    ++done;
    if (answer.day) {
      pacer.found();
      dates.emplace(std::move(result->symbol), *answer.day);
      if (++unsaved == kDateSaveEvery) {
        unsaved = 0;
        co_await save_found_dates(save_failed);
      }
    }
    if (done % kDateProgressEvery == 0) progress(fmt::format("Finding MEXC listing dates: {}/{}", done, total));
  }
  co_await save_found_dates(save_failed);
}

// Not a coroutine of its own: g++ 12 frees a bad pointer of a temporary in a co_await
// expression when the suspended frame is destroyed (as at the runtime's shutdown).
asio::awaitable<void> run(channel::WatchSender<ScanSnapshot> tx) { return run(std::move(tx), Options{}); }

asio::awaitable<void> run(channel::WatchSender<ScanSnapshot> tx, Options options) {
  auto ex = co_await asio::this_coro::executor;
  auto client = http::Client::create(ex, client_options(options.timing.request_timeout));
  if (!client) {
    log::get(kLogTarget).warn("http client: {:#}", client.error());
    co_return;
  }
  const Timing timing = options.timing;
  Scanner scanner(std::move(*client), std::move(options), std::move(tx));

  channel::Interval full(timing.full_scan, channel::MissedTick::Delay);
  channel::Interval light(timing.light, channel::MissedTick::Skip);
  for (;;) {
    std::size_t which = co_await channel::select(full, light);
    if (which == 0) {
      full.take();
      co_await scanner.scan();
    } else {
      light.take();
      scanner.rebuild(false);
    }
    if (!scanner.has_receivers()) break;
  }
}

}  // namespace velmora_core::scanner
