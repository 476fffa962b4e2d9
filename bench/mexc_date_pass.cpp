// The MEXC listing-date pass of a first start (1 457 markets to look up) at the real pace
// and pauses, against a loopback MEXC that refuses like the real one:
//   window:    429 above 500 requests in any 10 s
//   every100:  429 with Retry-After: 1 to every 100th request
// Prints the pass's time, the 429s sent and the dates found, then how long one write of
// the whole store takes. Takes minutes: run by hand, e.g.
// `build/bench/velmora_mexc_date_pass window`.
//   --cut S:  stops the runtime S seconds into the pass, as closing the window does, and
//             prints the dates then in the store; then runs the next start's pass from
//             that store to its end and prints its requests.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "platform/numbers.hpp"
#include "scanner/scan.hpp"
#include "support/fake_mexc_klines.hpp"

namespace asio = boost::asio;
namespace channel = velmora_core::channel;
namespace http = velmora_core::http;
using namespace velmora_core::scanner;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMarkets = 1457;

struct Pass {
  double seconds = 0;
  bool cut = false;          // the runtime was stopped before the pass ended
  std::size_t dates = 0;     // in the scanner's map at the end; 0 when cut
  std::size_t requests = 0;  // that reached the fake
  std::size_t refusals = 0;  // 429s the fake sent
};

// One pass with the real timings on a one-thread runtime, as the scanner's worker runs
// it; with `cut`, the runtime is stopped that long into the pass.
Pass run_pass(const velmora_test::KlinesLimits& limits, const std::filesystem::path& dir,
              std::optional<std::chrono::seconds> cut) {
  velmora_test::FakeMexcKlines mexc(limits);
  Sources sources = velmora_test::mexc_markets(kMarkets);
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto client = http::Client::create(co_await asio::this_coro::executor, client_options()).value();
    auto [tx, rx] = channel::make_watch(ScanSnapshot{});
    Options o;
    o.bases = RestBases::all(mexc.base());
    o.config_dir = dir;
    Scanner scanner(client, o, std::move(tx));
    scanner.sources = std::move(sources);
    co_await scanner.date_mexc();
    co_return scanner.dates.size();
  };

  Pass out;
  {
    asio::io_context io(1);
    std::promise<std::size_t> ended;
    auto found = ended.get_future();
    asio::co_spawn(io, body(), [&](std::exception_ptr e, std::size_t n) {
      ended.set_value(e ? 0 : n);
      io.stop();
    });
    const auto start = Clock::now();
    std::thread worker([&] { io.run(); });
    if (cut && found.wait_for(*cut) != std::future_status::ready) {
      io.stop();
      out.cut = true;
    }
    worker.join();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out.cut) out.dates = found.get();
  }  // a cut pass goes with the runtime
  out.requests = mexc.seen().size();
  out.refusals = mexc.refusals();
  return out;
}

// How long one write of the whole store of `n` dates takes, in the folder the pass used.
void time_writes(const std::filesystem::path& dir, std::size_t n) {
  DateMap map;
  for (std::size_t i = 0; i < n; ++i) {
    map.emplace(velmora_test::mexc_market(static_cast<int>(i)),
                velmora_test::FakeMexcKlines::listed_at(velmora_test::mexc_market(static_cast<int>(i))));
  }
  const auto file = dates_path(dir / "writes");
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    save_dates(file, map);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("store of {} dates ({} bytes): one write median {:.2f} ms, max {:.2f} ms\n", n, dates_json(map).size(),
             ms[ms.size() / 2], ms.back());
}

int usage() {
  std::fprintf(stderr, "usage: velmora_mexc_date_pass window|every100 [--cut SECONDS]\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view scenario = argv[1];
  velmora_test::KlinesLimits limits;
  if (scenario == "window") {
    limits.window_max = 500;
    limits.window = std::chrono::seconds(10);
  } else if (scenario == "every100") {
    limits.refuse_every = 100;
    limits.retry_after = "1";
  } else {
    return usage();
  }
  std::optional<std::chrono::seconds> cut;
  if (argc == 4 && std::string_view(argv[2]) == "--cut") {
    auto s = velmora_core::parse_u64_plus(argv[3]);
    if (!s || *s == 0) return usage();
    cut = std::chrono::seconds(*s);
  } else if (argc != 2) {
    return usage();
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmora-date-pass-{}", ::getpid());
  std::filesystem::remove_all(dir);

  int status = 0;
  if (!cut) {
    auto p = run_pass(limits, dir, std::nullopt);
    fmt::print("{}: {} markets, {} dates found, {} requests, {} answered 429, pass {:.2f} s\n", scenario, kMarkets,
               p.dates, p.requests, p.refusals, p.seconds);
    status = p.dates == static_cast<std::size_t>(kMarkets) ? 0 : 1;
  } else {
    auto first = run_pass(limits, dir, cut);
    const auto stored = load_dates(dates_path(dir)).size();
    fmt::print("{}: {} markets, runtime stopped {:.2f} s into the pass{}: {} requests, {} answered 429, "
               "{} dates in the store\n",
               scenario, kMarkets, first.seconds, first.cut ? "" : " (it had ended)", first.requests, first.refusals,
               stored);
    auto next = run_pass(limits, dir, std::nullopt);
    fmt::print("{}: next start from that store: {} markets missing, {} requests, {} answered 429, "
               "{} dates found in all, pass {:.2f} s\n",
               scenario, kMarkets - stored, next.requests, next.refusals, next.dates, next.seconds);
    status = next.dates == static_cast<std::size_t>(kMarkets) ? 0 : 1;
  }
  time_writes(dir, kMarkets);
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
