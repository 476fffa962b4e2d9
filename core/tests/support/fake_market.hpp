#pragma once
// Loopback fakes of every market service at once: the five exchange streams (each speaking
// its own frames, pushing the best bid and ask of every symbol a client subscribed to),
// Jupiter (token search and quotes), Gate's listing endpoints and a REST server that
// answers the scanner's sources with 404. Prices follow a step walk (or, with `walk`, a random
// walk) that each exchange sees with a delay of its own, so routes, deviations and lags all
// have something to show.
//
//   velmora_test::FakeMarket market({.quotes_per_second = 500});
//   setenv("VELMORA_ENDPOINTS", market.write_endpoints(folder).c_str(), 1);

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/ws_server.hpp"

namespace velmora_test {

struct FakeMarketOptions {
  // Quotes per second over every exchange and subscribed symbol together.
  double quotes_per_second = 100;
  // Symbols Jupiter's token search knows (SOL is always known, as wrapped SOL).
  std::vector<std::string> solana_tokens = {"SOL"};
  // How long the token search takes to answer.
  std::chrono::milliseconds search_delay{0};
  // Every price stays at its base (no step walk): quotes keep coming, but no figure moves.
  bool flat = false;
  // Base prices of symbols, instead of the defaults (see set_price).
  std::map<std::string, double> base_prices = {};
  // Per exchange (Binance, Bybit, MEXC, Gate, OKX): milliseconds more behind the walk than
  // its own delay; milliseconds added to the timestamps it sends (a clock that is off); and
  // basis points above the walk that it quotes.
  std::array<std::int64_t, 5> extra_delay_ms = {};
  std::array<std::int64_t, 5> clock_offset_ms = {};
  std::array<double, 5> skew_bps = {};
  // Per exchange: basis points by which its skew swings up and down around `skew_bps`, a sine
  // of period `skew_wave`, each symbol at a phase of its own (edges that keep crossing a level).
  std::array<double, 5> skew_wave_bps = {};
  std::chrono::milliseconds skew_wave{1000};
  // Instead of the step walk, every price follows a random walk of its own that moves on
  // every quote (a step every 10 ms, each exchange seeing it with its delay), the same
  // path for the same seed.
  bool walk = false;
  std::uint64_t walk_seed = 1;
};

class FakeMarket {
 public:
  static constexpr std::size_t kExchanges = 5;  // Binance, Bybit, MEXC, Gate, OKX
  static constexpr const char* kSolMint = "So11111111111111111111111111111111111111112";

  explicit FakeMarket(FakeMarketOptions options = {});
  ~FakeMarket();
  FakeMarket(const FakeMarket&) = delete;
  FakeMarket& operator=(const FakeMarket&) = delete;

  // The endpoints table pointing every market address at these fakes, as TOML.
  [[nodiscard]] std::string endpoints_toml() const;
  // Writes endpoints_toml() plus `extra` lines into <folder>/endpoints.toml; its path. A key
  // that `extra` sets replaces the fakes' address of that key.
  std::filesystem::path write_endpoints(const std::filesystem::path& folder, const std::string& extra = {}) const;

  // Stops (true) or resumes pushing quotes on one exchange; its connections stay open.
  void silence(std::size_t exchange, bool silent);
  // Closes every connection of one exchange and refuses new ones (true) or accepts them again.
  void refuse(std::size_t exchange, bool refused);
  // Token searches for `symbol` (upper case) from now on wait at a new gate, which is returned.
  std::shared_ptr<Gate> hold_search(const std::string& symbol);
  // The base price of a symbol (default: 150 for SOL, else 1 + its index among first seen).
  void set_price(const std::string& symbol, double price);
  // How long the token search takes to answer from now on.
  void set_search_delay(std::chrono::milliseconds delay) { search_delay_ms_ = delay.count(); }
  // Symbols the exchange's clients are subscribed to now.
  [[nodiscard]] std::set<std::string> subscribed(std::size_t exchange) const;
  // Quotes sent so far over all exchanges.
  [[nodiscard]] std::size_t quotes_sent() const { return sent_.load(); }

  WsServer& stream(std::size_t exchange) { return *streams_[exchange]; }
  HttpServer& jupiter() { return jupiter_; }
  HttpServer& gate() { return gate_; }
  HttpServer& rest() { return rest_; }

 private:
  struct Peer {
    std::shared_ptr<WsPeer> peer;
    std::set<std::string> symbols;
  };

  void on_text(std::size_t exchange, WsPeer& peer, std::string_view frame);
  void push_loop();
  double mid_at(const std::string& symbol, std::int64_t ms);
  double walk_bps(const std::string& symbol, std::int64_t ms);
  double skew_at(std::size_t exchange, const std::string& symbol, std::int64_t ms) const;
  static std::string frame(std::size_t exchange, const std::string& base, const std::string& bid,
                           const std::string& ask, std::int64_t ts);

  FakeMarketOptions options_;
  std::array<std::unique_ptr<WsServer>, kExchanges> streams_;
  HttpServer jupiter_;
  HttpServer gate_;
  HttpServer rest_;
  mutable std::mutex mu_;
  std::array<std::map<std::size_t, Peer>, kExchanges> peers_;
  std::array<bool, kExchanges> silent_{};
  std::map<std::string, double> prices_;
  std::map<std::string, std::shared_ptr<Gate>> search_gates_;
  // The random walk of each symbol, in bps from its base: the latest steps, by step % size.
  struct Walk {
    std::int64_t last_step = -1;
    std::array<double, 512> bps{};
  };
  std::map<std::string, Walk> walks_;
  std::int64_t walk_start_ms_ = 0;
  std::atomic<std::int64_t> search_delay_ms_{0};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread pusher_;
};

}  // namespace velmora_test
