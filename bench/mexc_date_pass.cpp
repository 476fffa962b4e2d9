// The MEXC listing-date pass of a first start (1 457 markets to look up) at the real pace
// and pauses, against a loopback MEXC that refuses like the real one:
//   window:    429 above 500 requests in any 10 s
//   every100:  429 with Retry-After: 1 to every 100th request
// Prints the pass's time, the 429s sent and the dates found. Takes minutes: run by hand,
// e.g. `build/bench/velmora_mexc_date_pass window`.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "scanner/scan.hpp"
#include "support/async.hpp"
#include "support/fake_mexc_klines.hpp"

namespace asio = boost::asio;
namespace channel = velmora_core::channel;
namespace http = velmora_core::http;
using namespace velmora_core::scanner;

namespace {

constexpr int kMarkets = 1457;

int run(std::string_view scenario) {
  velmora_test::KlinesLimits limits;
  if (scenario == "window") {
    limits.window_max = 500;
    limits.window = std::chrono::seconds(10);
  } else if (scenario == "every100") {
    limits.refuse_every = 100;
    limits.retry_after = "1";
  } else {
    std::fprintf(stderr, "usage: velmora_mexc_date_pass window|every100\n");
    return 2;
  }
  velmora_test::FakeMexcKlines mexc(limits);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmora-date-pass-{}", ::getpid());

  Sources sources = velmora_test::mexc_markets(kMarkets);

  const auto start = std::chrono::steady_clock::now();
  auto found = velmora_test::run_async([&]() -> asio::awaitable<std::size_t> {
    auto client = http::Client::create(co_await asio::this_coro::executor, client_options()).value();
    auto [tx, rx] = channel::make_watch(ScanSnapshot{});
    Options o;
    o.bases = RestBases::all(mexc.base());
    o.config_dir = dir;  // real timings: the defaults
    Scanner scanner(client, o, std::move(tx));
    scanner.sources = std::move(sources);
    co_await scanner.date_mexc();
    co_return scanner.dates.size();
  }());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(dir);

  fmt::print("{}: {} markets, {} dates found, {} requests, {} answered 429, pass {:.2f} s\n", scenario, kMarkets,
             found, mexc.seen().size(), mexc.refusals(), seconds);
  return found == static_cast<std::size_t>(kMarkets) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc > 1 ? argv[1] : ""); }
