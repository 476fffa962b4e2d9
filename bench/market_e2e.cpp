// The market coordinator end to end on loopback: five fake exchange streams, a fake
// Jupiter and a fake Gate, market::run on the market-data runtime placed as the thread
// places it (the market side on one worker, the lookups and Gate checks on the other), ten
// symbols added through the command queue, and quotes pushed by the fakes.
//
//   MarketE2E/MaxRate     every exchange pushes the selected symbol's top as fast as its
//                         socket takes it; quotes/s handled (the engine's per-venue rates
//                         summed) while the snapshot keeps its 50 ms rhythm
//   MarketE2E/Steady500   500 quotes/s spread over the ten symbols and five exchanges, the
//                         five exchanges' frames sent together every 10 ms. Of the two
//                         runtime threads: CPU per quote and in % of one core, system calls
//                         and context switches per quote (figures that do not depend on the
//                         machine's speed), and idle CPU and wake-ups before the quotes
//                         start. Memory during the phase: rss_mb is the whole process's
//                         resident set, most of it the pages of the shared libraries this
//                         program links (GTK, WebKit and their dependencies, for the window
//                         benchmarks), fakes included; heap_mb is what the allocator hands
//                         out, fakes included. Run it in a process of its own (make bench
//                         does), so that no earlier benchmark has grown the heap:
//                           velmora_bench --benchmark_filter=MarketE2E/Steady500
//   MarketE2E/Steady500Spread  the same rate with one frame every 2 ms, as the whole-app
//                         measurement's market sends them: a wake-up per quote instead of
//                         one per five
//   MarketSnapshot        one 50 ms snapshot of ten assets with the selected one fully quoted
//   MarketRoute           the coordinator's own work for one quote (find the asset, engine)
//
// Only 127.0.0.1 is contacted. The resident memory counts the whole process, fakes
// included. System calls are counted with the raw_syscalls:sys_enter tracepoint, which
// needs tracefs (/sys/kernel/tracing) and the right to trace the own threads; without it
// the syscall figures read -1.

#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "market.hpp"
#include "market_data.hpp"
#include "support/http_server.hpp"
#include "support/protobuf_wire.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace market = velmora_core::market;
using namespace std::chrono_literals;
using velmora_core::MarketSnapshot;

constexpr int kSymbols = 10;

std::string symbol_name(int i) { return std::string("TK") + static_cast<char>('A' + i); }

using velmora_test::pb_len;

// The top of `base` in the frame form of exchange `venue` (Venue order).
std::string frame(std::size_t venue, const std::string& base, const std::string& bid, const std::string& ask) {
  switch (venue) {
    case 0: return R"({"s":")" + base + R"(USDT","b":")" + bid + R"(","a":")" + ask + R"("})";
    case 1:
      return R"({"topic":"orderbook.1.)" + base + R"(USDT","type":"snapshot","ts":1,"data":{"s":")" + base +
             R"(USDT","b":[[")" + bid + R"(","1"]],"a":[[")" + ask + R"(","1"]],"u":1,"seq":1}})";
    case 2:
      return pb_len(1, "spot@public.aggre.bookTicker.v3.api.pb@10ms@" + base + "USDT") + pb_len(3, base + "USDT") +
             pb_len(315, pb_len(1, bid) + pb_len(3, ask));
    case 3:
      return R"({"time":1,"time_ms":1,"channel":"spot.book_ticker","event":"update","result":{"t":1,"u":1,"s":")" +
             base + R"(_USDT","b":")" + bid + R"(","B":"1","a":")" + ask + R"(","A":"1"}})";
    default:
      return R"({"arg":{"channel":"bbo-tbt","instId":")" + base + R"(-USDT"},"data":[{"asks":[[")" + ask +
             R"(","1","0","1"]],"bids":[[")" + bid + R"(","1","0","1"]],"ts":"1"}]})";
  }
}

double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's resident memory now.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes the allocator has handed out and not taken back, in MB.
double heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Voluntary plus involuntary context switches of one thread of this process.
long context_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.starts_with(key)) {
        long v = 0;
        const std::string_view rest = std::string_view(line).substr(std::string_view(key).size());
        const auto at = rest.find_first_not_of(" \t");
        if (at != std::string_view::npos) std::from_chars(rest.data() + at, rest.data() + rest.size(), v);
        total += v;
      }
    }
  }
  return total;
}

// Counts the system calls one thread enters; -1 when the tracepoint cannot be opened.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t tid) {
    long id = -1;
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream f(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
      if (f >> id) break;
      id = -1;
    }
    if (id < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  [[nodiscard]] long read() const {
    std::uint64_t v = 0;
    if (fd_ < 0 || ::read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return static_cast<long>(v);
  }

 private:
  int fd_ = -1;
};

// CPU, system calls and context switches of the runtime threads, summed.
struct Usage {
  double cpu_s = 0;
  long syscalls = 0;
  long switches = 0;

  Usage operator-(const Usage& o) const {
    return {cpu_s - o.cpu_s, syscalls < 0 || o.syscalls < 0 ? -1 : syscalls - o.syscalls, switches - o.switches};
  }
};

// The fakes and the coordinator with its ten symbols added.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    std::ofstream(folder_ / "watchlist.json") << "[]";
    jupiter_.on_any([](const velmora_test::HttpRequestSeen&) { return velmora_test::HttpReply::json("[]"); });
    gate_.on_any([](const velmora_test::HttpRequestSeen&) {
      return velmora_test::HttpReply::json(R"({"label":"INVALID_CURRENCY"})", 400);
    });
    for (auto& s : streams_)
      s.on_connect([this, &s](velmora_test::WsPeer& p) {
        std::lock_guard l(mu_);
        peers_[static_cast<std::size_t>(&s - streams_.data())] = p.index();
      });

    market::Options o;
    o.config_dir = folder_;
    o.gate_base = gate_.url("/api/v4");
    for (std::size_t i = 0; i < 5; ++i) o.feed_urls[i] = streams_[i].url("/ws");
    o.poller_timing.period = std::chrono::hours(1);
    auto api = velmora_core::JupiterApi::create(std::string("k"), 60, jupiter_.base_url(), jupiter_.base_url());
    auto [cmd_tx, cmd_rx] = velmora_core::channel::make_queue<market::MarketCmd>(market::kCommandCapacity);
    auto [snap_tx, snap_rx] = velmora_core::channel::make_watch(MarketSnapshot::make_default());
    commands_ = std::move(cmd_tx);
    snapshots_ = std::move(snap_rx);
    // The market-data thread's placement: the market side and the work side, one thread each.
    o.work_executor = rt_->work().get_executor();
    done_ = asio::co_spawn(rt_->market(), market::run({}, api, std::move(cmd_rx), std::move(snap_tx), o),
                           asio::use_future);
    asio::io_context* contexts[2] = {&rt_->market(), &rt_->work()};
    std::promise<std::pair<clockid_t, pid_t>> ids[2];
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([&p = ids[i], io = contexts[i]] {
        clockid_t id{};
        pthread_setname_np(pthread_self(), "market-data");
        pthread_getcpuclockid(pthread_self(), &id);
        p.set_value({id, static_cast<pid_t>(::syscall(SYS_gettid))});
        io->run();
      });
    for (auto& p : ids) {
      auto [clock, tid] = p.get_future().get();
      cpu_ids_.push_back(clock);
      tids_.push_back(tid);
      syscalls_.push_back(std::make_unique<SyscallCounter>(tid));
    }

    // Each add waits for the previous one: a second add while one is in flight is refused.
    for (int i = 0; i < kSymbols; ++i) {
      (void)commands_.try_send(market::MarketCmd::add(symbol_name(i)));
      wait_for([&](const MarketSnapshot& s) { return s.assets.size() == static_cast<std::size_t>(i) + 1 && !s.adding; });
    }
    // Every exchange subscribed to the last one.
    for (auto& s : streams_) {
      auto peer = s.wait_peer(peer_index(&s), 30s);
      if (peer) peer->wait_for_texts(1, 30s);
    }
    std::this_thread::sleep_for(500ms);  // let the remaining subscriptions go out
  }

  ~Rig() {
    commands_ = {};
    done_.wait_for(30s);
    rt_->stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::size_t peer_index(const velmora_test::WsServer* s) {
    std::lock_guard l(mu_);
    return peers_[static_cast<std::size_t>(s - streams_.data())];
  }
  std::shared_ptr<velmora_test::WsPeer> peer(std::size_t venue) {
    return streams_[venue].wait_peer(peer_index(&streams_[venue]), 30s);
  }

  template <typename P>
  std::optional<MarketSnapshot> wait_for(P pred) {
    auto task = [&]() -> asio::awaitable<std::optional<MarketSnapshot>> {
      auto deadline = velmora_core::channel::Timer::after(60s);
      for (;;) {
        auto s = snapshots_.get_and_update();
        if (pred(s)) co_return s;
        if (co_await velmora_core::channel::select(snapshots_, deadline) == 1) co_return std::nullopt;
      }
    };
    return asio::co_spawn(rt_->market(), task(), asio::use_future).get();
  }

  // Watches the snapshots for `window`: count, largest gap, and the mean of `value`.
  template <typename F>
  std::tuple<std::size_t, double, double> observe(std::chrono::milliseconds window, F value) {
    auto task = [&]() -> asio::awaitable<std::tuple<std::size_t, double, double>> {
      auto end = velmora_core::channel::Timer::after(window);
      std::size_t n = 0;
      double sum = 0, max_gap = 0;
      auto last = std::chrono::steady_clock::now();
      snapshots_.mark_seen();
      for (;;) {
        if (co_await velmora_core::channel::select(snapshots_, end) == 1) break;
        auto now = std::chrono::steady_clock::now();
        max_gap = std::max(max_gap, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        auto s = snapshots_.get_and_update();
        ++n;
        sum += value(s);
      }
      co_return std::tuple{n, max_gap, n ? sum / static_cast<double>(n) : 0.0};
    };
    return asio::co_spawn(rt_->market(), task(), asio::use_future).get();
  }

  double runtime_cpu_seconds() const {
    double total = 0;
    for (auto id : cpu_ids_) total += thread_cpu_seconds(id);
    return total;
  }

  Usage usage() const {
    Usage u{runtime_cpu_seconds(), 0, 0};
    for (const auto& c : syscalls_) {
      const long n = c->read();
      u.syscalls = n < 0 || u.syscalls < 0 ? -1 : u.syscalls + n;
    }
    for (auto tid : tids_) u.switches += context_switches(tid);
    return u;
  }

 private:
  std::filesystem::path folder_;
  velmora_test::HttpServer jupiter_;
  velmora_test::HttpServer gate_;
  std::array<velmora_test::WsServer, 5> streams_;
  std::mutex mu_;
  std::array<std::size_t, 5> peers_{};
  std::unique_ptr<velmora_core::market_data::Runtime> rt_ = std::move(*velmora_core::market_data::Runtime::create());
  velmora_core::channel::QueueSender<market::MarketCmd> commands_;
  velmora_core::channel::WatchReceiver<MarketSnapshot> snapshots_;
  std::future<velmora_core::Result<void>> done_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> cpu_ids_;
  std::vector<pid_t> tids_;
  std::vector<std::unique_ptr<SyscallCounter>> syscalls_;
};

double rate_sum(const MarketSnapshot& s) {
  double sum = 0;
  for (std::size_t v = 0; v < 5; ++v) sum += s.snapshot.venues[v].rate;
  return sum;
}

void BM_MarketE2E_MaxRate(benchmark::State& state) {
  Rig rig;
  const std::string selected = symbol_name(kSymbols - 1);  // the last added is selected
  for (auto _ : state) {
    for (std::size_t v = 0; v < 5; ++v)
      if (auto p = rig.peer(v)) p->push_burst(frame(v, selected, "100.01", "100.02"), 400'000);
    std::this_thread::sleep_for(1500ms);  // past the first whole second of the burst
    const double cpu0 = rig.runtime_cpu_seconds();
    auto [count, max_gap, rate] = rig.observe(3000ms, rate_sum);
    // Both runtime threads busy (200 %) means the runtime, not the fakes, sets the pace.
    state.counters["runtime_cpu_pct"] = (rig.runtime_cpu_seconds() - cpu0) / 3.0 * 100.0;
    state.counters["quotes_per_s"] = rate;
    state.counters["snapshots_per_s"] = static_cast<double>(count) / 3.0;
    state.counters["max_snapshot_gap_ms"] = max_gap;
  }
}
BENCHMARK(BM_MarketE2E_MaxRate)->Name("MarketE2E/MaxRate")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `spread`: one frame every 2 ms rather than the five exchanges' frames together every 10 ms.
void steady500(benchmark::State& state, bool spread) {
  Rig rig;
  std::vector<std::shared_ptr<velmora_test::WsPeer>> peers;
  for (std::size_t v = 0; v < 5; ++v) peers.push_back(rig.peer(v));
  for (auto _ : state) {
    // The cost of doing nothing: snapshots every 50 ms and the feeds' waits, no quotes.
    const Usage idle0 = rig.usage();
    std::this_thread::sleep_for(3s);
    const Usage idle = rig.usage() - idle0;
    state.counters["idle_cpu_pct_of_core"] = idle.cpu_s / 3.0 * 100.0;
    state.counters["idle_switches_per_s"] = static_cast<double>(idle.switches) / 3.0;
    state.counters["idle_syscalls_per_s"] = idle.syscalls < 0 ? -1.0 : static_cast<double>(idle.syscalls) / 3.0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    // 100 ticks a second, one frame per exchange each: 500 quotes/s over the ten symbols.
    std::thread pusher([&] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t k = 0; !stop; ++k) {
        const std::string base = symbol_name(static_cast<int>(k % kSymbols));
        // Prices that change but open no edge (the sell bid never exceeds the buy ask), so
        // no opportunity lines are logged: a quiet market, as most of the time.
        const bool up = (k / kSymbols) % 2 == 1;
        const std::string bid = up ? "100.51" : "100.50";
        const std::string ask = up ? "100.52" : "100.51";
        for (std::size_t v = 0; v < 5; ++v) {
          if (!peers[v]) continue;
          if (v == 2) peers[v]->send_binary(frame(v, base, bid, ask));  // MEXC speaks protobuf
          else peers[v]->send_text(frame(v, base, bid, ask));
          ++sent;
          if (spread) {
            next += 2ms;
            std::this_thread::sleep_until(next);
          }
        }
        if (!spread) {
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
      }
    });
    std::this_thread::sleep_for(1s);
    const Usage u0 = rig.usage();
    const auto sent0 = sent.load();
    const auto t0 = std::chrono::steady_clock::now();
    double rss_sum = 0, heap_sum = 0;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      rss_sum += rss_mb();
      heap_sum += heap_mb();
    }
    const Usage u = rig.usage() - u0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto quotes = static_cast<double>(sent.load() - sent0);
    stop = true;
    pusher.join();
    state.counters["quotes_per_s"] = quotes / wall;
    state.counters["cpu_us_per_quote"] = u.cpu_s / quotes * 1e6;
    state.counters["cpu_pct_of_core"] = u.cpu_s / wall * 100.0;
    state.counters["syscalls_per_quote"] = u.syscalls < 0 ? -1.0 : static_cast<double>(u.syscalls) / quotes;
    state.counters["switches_per_quote"] = static_cast<double>(u.switches) / quotes;
    state.counters["rss_mb"] = rss_sum / 10.0;
    state.counters["heap_mb"] = heap_sum / 10.0;
  }
}
void BM_MarketE2E_Steady500(benchmark::State& state) { steady500(state, false); }
void BM_MarketE2E_Steady500Spread(benchmark::State& state) { steady500(state, true); }
BENCHMARK(BM_MarketE2E_Steady500)->Name("MarketE2E/Steady500")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarketE2E_Steady500Spread)
    ->Name("MarketE2E/Steady500Spread")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One snapshot of ten assets, the selected one quoted on the five exchanges.
void BM_MarketSnapshot(benchmark::State& state) {
  auto api = velmora_core::JupiterApi::create(std::string("k"), 60, "http://127.0.0.1:9", "http://127.0.0.1:9");
  auto [symbols_tx, symbols_rx] = velmora_core::channel::make_watch<market::SymbolList>({});
  auto [tokens_tx, tokens_rx] = velmora_core::channel::make_watch<market::TokenList>({});
  market::Market m({}, api, std::move(symbols_tx), std::move(tokens_tx), "/nonexistent/watchlist.json", {},
                   velmora_core::listings::Settings{"http://127.0.0.1:9", [] { return std::int64_t{0}; }});
  for (int i = 0; i < kSymbols; ++i) m.track(velmora_core::Asset{symbol_name(i), std::nullopt});
  m.set_selected(m.tracked().front().symbol);
  for (velmora_core::Venue v : velmora_core::Venue::ALL)
    m.route(velmora_core::MarketEvent::status(v, velmora_core::ConnState::Live));
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < kSymbols; ++i)
    for (std::size_t v = 0; v < 5; ++v)
      m.route(velmora_core::MarketEvent::quote(
          m.tracked()[static_cast<std::size_t>(i)].symbol,
          velmora_core::Quote{1.5, now, 100.0 + static_cast<double>(v) * 0.1, 100.05 + static_cast<double>(v) * 0.1,
                              *velmora_core::Venue::from_index(v)}));
  for (auto _ : state) {
    auto s = m.snapshot(now);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MarketSnapshot)->Name("MarketSnapshot")->Unit(benchmark::kMicrosecond);

// The coordinator's own work for one quote: find the asset (the last of ten) and hand the
// quote to its engine, which recomputes the routes.
void BM_MarketRoute(benchmark::State& state) {
  auto api = velmora_core::JupiterApi::create(std::string("k"), 60, "http://127.0.0.1:9", "http://127.0.0.1:9");
  auto [symbols_tx, symbols_rx] = velmora_core::channel::make_watch<market::SymbolList>({});
  auto [tokens_tx, tokens_rx] = velmora_core::channel::make_watch<market::TokenList>({});
  market::Market m({}, api, std::move(symbols_tx), std::move(tokens_tx), "/nonexistent/watchlist.json", {},
                   velmora_core::listings::Settings{"http://127.0.0.1:9", [] { return std::int64_t{0}; }});
  for (int i = 0; i < kSymbols; ++i) m.track(velmora_core::Asset{symbol_name(i), std::nullopt});
  for (velmora_core::Venue v : velmora_core::Venue::ALL)
    m.route(velmora_core::MarketEvent::status(v, velmora_core::ConnState::Live));
  // A separate text, as the feeds' own symbol list holds: found by comparing text.
  auto symbol = std::make_shared<const std::string>(symbol_name(kSymbols - 1));
  std::size_t k = 0;
  for (auto _ : state) {
    const double bid = (k / 5) % 2 ? 100.51 : 100.50;
    m.route(velmora_core::MarketEvent::quote(
        symbol, velmora_core::Quote{std::nullopt, std::chrono::steady_clock::now(), bid, bid + 0.01,
                                    *velmora_core::Venue::from_index(k % 5)}));
    ++k;
  }
}
BENCHMARK(BM_MarketRoute)->Name("MarketRoute")->Unit(benchmark::kNanosecond);

}  // namespace
