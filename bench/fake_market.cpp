// The loopback market of the whole-app measurement (bench/app_perf.sh): the five exchange
// streams, Jupiter and Gate, at a steady 500 quotes per second over every subscribed
// symbol and exchange together. Prints the endpoints file's path on the first line and the
// symbols to watch on the second, then runs until it is stopped (SIGTERM or SIGINT).
// Usage: velmora_fake_market [quotes per second]

#include <signal.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fake_market.hpp"

int main(int argc, char** argv) {
  double rate = 500;
  if (argc > 2) return 2;
  if (argc == 2) {
    std::string_view a = argv[1];
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), rate);
    if (ec != std::errc() || p != a.data() + a.size() || !(rate > 0)) {
      std::fputs("usage: velmora_fake_market [quotes per second]\n", stderr);
      return 2;
    }
  }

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
    velmora_test::FakeMarket market({.quotes_per_second = rate, .solana_tokens = {"SOL"}});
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
