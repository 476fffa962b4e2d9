#include "scanner/scan.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/time.hpp"

namespace velmora_core::scanner {

namespace asio = boost::asio;

Scanner::Scanner(std::shared_ptr<http::Client> c, Options o, channel::WatchSender<ScanSnapshot> sender)
    : client(std::move(c)), options(std::move(o)), tx(std::move(sender)) {
  dates_file = options.config_dir.empty() ? dates_path() : dates_path(options.config_dir);
  dates = load_dates(dates_file);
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
  snapshot.errors = co_await sources.update(*client, options.bases);
  if (sources.binance_spot.empty()) {
    progress(std::string(kWaitingForBinance));
    co_return;
  }
  co_await date_mexc();
  snapshot.last_scan = fmt_local(now(), "%H:%M:%S");
  snapshot.progress.reset();
  rebuild(true);
}

void Scanner::rebuild(bool fresh) {
  if (sources.binance_spot.empty()) return;
  auto listings = build(sources, dates, now());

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

using DayResult = std::pair<std::string, ListingDay>;

asio::awaitable<void> look_up(std::shared_ptr<http::Client> client, std::string base, std::string symbol,
                              channel::QueueSender<DayResult> out) {
  ListingDay day;
  try {
    day = co_await mexc_listing_day(*client, base, symbol);
  } catch (...) {
    day.reset();  // a lookup that threw counts as failed
  }
  (void)co_await out.send(DayResult{std::move(symbol), std::move(day)});
}

}  // namespace

asio::awaitable<void> Scanner::date_mexc() {
  std::vector<std::string> work;
  std::unordered_set<std::string_view> queued;  // a symbol listed twice is looked up once
  for (const MexcSymbol* s : sources.mexc_candidates()) {
    if (!dates.contains(s->symbol) && queued.insert(s->symbol).second) work.push_back(s->symbol);
  }
  if (work.empty()) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto [results_tx, results_rx] = channel::make_queue<DayResult>(kDateLookupsInFlight);
  const std::size_t total = work.size();
  std::size_t started = 0;
  auto start_next = [&] {
    asio::co_spawn(ex, look_up(client, options.bases.mexc, work[started], results_tx), asio::detached);
    ++started;
  };
  while (started < total && started < kDateLookupsInFlight) start_next();

  for (std::size_t done = 0; done < total;) {
    auto result = co_await results_rx.receive();
    if (!result) break;  // cannot happen while this pass holds a sender
    ++done;
    if (result->second) dates.emplace(std::move(result->first), *result->second);
    if (started < total) start_next();
    if (done % kDateProgressEvery == 0) progress(fmt::format("Finding MEXC listing dates: {}/{}", done, total));
  }
  save_dates(dates_file, dates);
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
