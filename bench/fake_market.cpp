// The loopback market of the whole-app measurement (bench/app_perf.sh): the five exchange
// streams, Jupiter and Gate, at a steady 500 quotes per second over every subscribed
// symbol and exchange together. Prints the endpoints file's path on the first line and the
// symbols to watch on the second, then runs until it is stopped (SIGTERM or SIGINT).
// Usage: velmora_fake_market [quotes per second] [--flat | --walk[=SEED]]
//   --flat: every price stays put (quotes keep coming, no figure of the view moves).
//   --walk: every price follows a random walk of its own and moves on every quote, instead
//           of a step every 700 ms; SEED (default 1) chooses the paths.

#include <signal.h>
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fake_market.hpp"

int main(int argc, char** argv) {
  double rate = 500;
  bool flat = false;
  bool walk = false;
  std::uint64_t seed = 1;
  bool have_rate = false;
  auto usage = [] {
    std::fputs("usage: velmora_fake_market [quotes per second] [--flat | --walk[=SEED]]\n", stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--flat") {
      flat = true;
      continue;
    }
    if (a == "--walk" || a.starts_with("--walk=")) {
      walk = true;
      if (a.size() > 6) {
        const std::string_view s = a.substr(7);
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seed);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return usage();
      }
      continue;
    }
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), rate);
    if (have_rate || ec != std::errc() || p != a.data() + a.size() || !(rate > 0)) return usage();
    have_rate = true;
  }
  if (flat && walk) return usage();

  // Waited for below, never delivered.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char tmpl[] = "/tmp/velmora-fake-market-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = tmpl;
  int code = 0;
  {
    // Ten symbols; SOL first, the one Jupiter quotes, so its view has all six venues.
    velmora_test::FakeMarket market(
        {.quotes_per_second = rate, .solana_tokens = {"SOL"}, .flat = flat, .walk = walk, .walk_seed = seed});
    const auto path = market.write_endpoints(folder);
    std::printf("%s\nSOL BTC ETH XRP DOGE ADA AVAX LINK DOT SUI\n", path.c_str());
    std::fflush(stdout);
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) code = 1;
    std::fprintf(stderr, "velmora_fake_market: %zu quotes sent\n", market.quotes_sent());
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return code;
}
