/*
 * Pushes made-up quotes to websocket clients and answers token, swap and listing requests with
 * canned JSON. on_text turns a client's frames into a set of symbols per connection, push_loop
 * turns those sets into rounds of quotes, and mid_at gives the price behind both the streams and
 * the Jupiter quotes. Server callbacks, the pushing thread and callers share connections, prices,
 * walks and search gates under mu_, which is released before a quote is sent. An exchange's index,
 * 0 to 4, selects its delay, spread, skew, endpoint key and frame format, so those tables must
 * keep one order.
 */
#include "support/fake_market.hpp"

#include "support/protobuf_wire.hpp"
#include "support/temp_folder.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora_test {

namespace {

// The quote handler takes this mint as input for a buy; any other input mint is treated as a sale.
constexpr const char* kUsdtMint = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";
// How far behind the walk each exchange sees it, in ms: Binance leads, Gate lags most.
constexpr std::array<std::int64_t, FakeMarket::kExchanges> kDelayMs = {0, 25, 45, 70, 30};
// Half of each exchange's spread, in bps.
constexpr std::array<double, FakeMarket::kExchanges> kHalfSpreadBps = {0.6, 0.8, 1.2, 1.5, 0.7};
constexpr std::int64_t kStepMs = 700;
// The random walk: a step every 10 ms of up to 0.26 bps (0.15 bps standard deviation, about
// 0.5 bps per 100 ms, a liquid pair's pace), pulled back toward the base so that it swings
// within some 30 bps of it instead of drifting away.
constexpr std::int64_t kWalkStepMs = 10;
// With this deviation and the pull below, the walk settles to a spread of 0.15 / sqrt(2 * 1e-4),
// about 10.6 bps, so three deviations are some 32 bps.
constexpr double kWalkStepBps = 0.15;
constexpr double kWalkPull = 1e-4;

// Scrambles a number so that neighbouring inputs, such as steps 7 and 8, give unrelated outputs.
// It keeps no state, so the noise of a step follows from its number alone; the unsigned products
// wrap by design.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// FNV-1a: the same value in every build, so a seed gives the same paths everywhere.
std::uint64_t symbol_hash(const std::string& s) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  // The loop variable is unsigned so that bytes above 0x7F are not sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Wall-clock time, because it is also written into frames as their timestamp; push_loop paces
// itself by the steady clock instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Eight decimals limit how small a price can be: at 0.000001 a half spread of 0.6 bps rounds away,
// and bid and ask come out as the same text.
std::string price_text(double p) { return fmt::format("{:.8f}", p); }

// Every "<BASE>USDT", "<BASE>_USDT" or "<BASE>-USDT" in a subscribe frame, upper-cased.
std::set<std::string> symbols_in(std::string_view frame) {
  std::string up(frame);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::set<std::string> out;
  std::size_t pos = 0;
  while ((pos = up.find("USDT", pos)) != std::string::npos) {
    // Steps back over at most one separator, then over letters and digits: in "BTC_USDT" the match
    // is at 4, the end moves to 3 and the start to 0, giving "BTC". A dot or "@" before the base
    // ends it, so channel prefixes stay out.
    std::size_t end = pos;
    if (end > 0 && (up[end - 1] == '_' || up[end - 1] == '-')) --end;
    std::size_t start = end;
    while (start > 0 && std::isalnum(static_cast<unsigned char>(up[start - 1]))) --start;
    // A "USDT" with no base in front of it names no pair and is dropped.
    if (start < end) out.insert(up.substr(start, end - start));
    pos += 4;
  }
  return out;
}

// Returns the first match as it stands in the query, without percent-decoding. A missing parameter
// and one with an empty value both give an empty string.
std::string query_param(const std::string& query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view part(query.data() + pos, (amp == std::string::npos ? query.size() : amp) - pos);
    // The "=" must follow the name directly, so a search for "amount" does not stop at
    // "amountX=5"; the size check comes first so that this index exists.
    if (part.substr(0, name.size()) == name && part.size() > name.size() && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

}  // namespace

// Members are initialised in the order they are declared, and options_ comes first, so the prices
// and the search delay can be read from it here.
FakeMarket::FakeMarket(FakeMarketOptions options)
    : options_(std::move(options)),
      prices_(options_.base_prices),
      walk_start_ms_(now_ms()),
      search_delay_ms_(options_.search_delay.count()) {
  for (std::size_t v = 0; v < kExchanges; ++v) {
    streams_[v] = std::make_unique<WsServer>();
    streams_[v]->on_connect([this, v](WsPeer& p) {
      // push_loop sends after releasing mu_, so it needs shared ownership, not the reference
      // passed in. A null result is tolerated: push_loop and refuse skip it, and on_text asks
      // again.
      auto shared = streams_[v]->wait_peer(p.index(), std::chrono::milliseconds(0));
      std::lock_guard l(mu_);
      peers_[v][p.index()] = Peer{std::move(shared), {}};
    });
    streams_[v]->on_text([this, v](WsPeer& p, std::string_view frame) { on_text(v, p, frame); });
  }

  jupiter_.on("/tokens/v2/search", [this](const HttpRequestSeen& r) {
    std::string query = query_param(r.query, "query");
    for (auto& c : query) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    nlohmann::json items = nlohmann::json::array();
    if (std::find(options_.solana_tokens.begin(), options_.solana_tokens.end(), query) !=
        options_.solana_tokens.end()) {
      const bool sol = query == "SOL";
      // The symbol is embedded in the mint so that the quote handler below can recover it; the two
      // must keep the same "Mint" prefix and "1" filler.
      items.push_back({{"id", sol ? std::string(kSolMint) : "Mint" + query + "1111111111111111111111111111"},
                       {"symbol", query},
                       {"name", sol ? std::string("Wrapped SOL") : query + " token"},
                       {"decimals", sol ? 9 : 6},
                       {"isVerified", true},
                       {"liquidity", 5.0e8}});
    }
    auto reply = HttpReply::json(items.dump());
    reply.delay = std::chrono::milliseconds(search_delay_ms_.load());
    std::lock_guard l(mu_);
    // Gates are not removed from the map, so every later search for this symbol is held as well.
    // The lookup uses the upper-cased query.
    if (auto it = search_gates_.find(query); it != search_gates_.end()) reply.held(it->second);
    return reply;
  });
  jupiter_.on("/swap/v1/quote", [this](const HttpRequestSeen& r) {
    const std::string in = query_param(r.query, "inputMint");
    const std::string out = query_param(r.query, "outputMint");
    const std::string amount_text = query_param(r.query, "amount");
    // from_chars leaves this untouched when it fails, so a missing or unreadable amount is quoted
    // as 0.
    double amount = 0;
    std::from_chars(amount_text.data(), amount_text.data() + amount_text.size(), amount);
    const bool buying = in == kUsdtMint;
    const std::string mint = buying ? out : in;
    const bool sol = mint == kSolMint;
    // The factor from whole tokens to smallest units, not the number of digits.
    const double decimals = sol ? 1e9 : 1e6;
    std::string symbol = "SOL";
    // "MintBONK111..." has its first "1" at 8, so 4 characters from position 4 give "BONK". This
    // relies on the symbol itself having no "1". A mint of another shape keeps the SOL price.
    if (!sol && mint.rfind("Mint", 0) == 0) symbol = mint.substr(4, mint.find('1', 4) - 4);
    const double mid = mid_at(symbol, now_ms());
    const double half = mid * 1.5e-4;
    // Both directions work against the taker by 1.5 bps. At a mid of 150 the half spread is
    // 0.0225: 100 USDT buys about 0.66657 SOL at 150.0225, and 1 SOL sells for 149.9775 USDT.
    double result = buying ? amount / 1e6 / (mid + half) * decimals : amount / decimals * (mid - half) * 1e6;
    // Amounts are whole smallest units written as text, rounded down. The threshold factor 0.995
    // corresponds to the 50 bps of slippage stated in the same reply.
    nlohmann::json body = {{"inputMint", in},
                           {"inAmount", amount_text},
                           {"outputMint", out},
                           {"outAmount", fmt::format("{:.0f}", std::floor(result))},
                           {"otherAmountThreshold", fmt::format("{:.0f}", std::floor(result * 0.995))},
                           {"swapMode", "ExactIn"},
                           {"slippageBps", 50},
                           {"priceImpactPct", "0"},
                           {"routePlan", nlohmann::json::array()}};
    return HttpReply::json(body.dump());
  });

  // Gate lists every coin and trades its USDT pair.
  gate_.on_any([](const HttpRequestSeen& r) {
    const std::string& path = r.path;
    auto slash = path.find_last_of('/');
    // Without a slash, npos + 1 wraps to 0 and the whole path is taken.
    std::string last = path.substr(slash + 1);
    if (path.find("/spot/currency_pairs/") != std::string::npos)
      return HttpReply::json(
          nlohmann::json{{"id", last}, {"trade_status", "tradable"}, {"buy_start", 0}}.dump());
    if (path.find("/spot/currencies/") != std::string::npos)
      return HttpReply::json(
          nlohmann::json{{"currency", last}, {"delisted", false}, {"deposit_disabled", false}}.dump());
    return HttpReply::json(R"({"label":"NOT_FOUND"})", 404);
  });
  rest_.on_any([](const HttpRequestSeen&) { return HttpReply::json(R"({"msg":"not here"})", 404); });

  // Started last, because the thread reads the streams and maps at once.
  pusher_ = std::thread([this] { push_loop(); });
}

FakeMarket::~FakeMarket() {
  // The thread must end before the members it uses are destroyed. It checks the flag before each
  // quote, and the rate is at least one per second, so its pacing sleep delays this by about a
  // second at most.
  stop_ = true;
  if (pusher_.joinable()) pusher_.join();
}

std::string FakeMarket::endpoints_toml() const {
  // Listed by exchange index; a swapped pair would send clients to a server speaking another
  // exchange's frames.
  static constexpr std::array<const char*, kExchanges> keys = {"binance_ws", "bybit_ws", "mexc_ws", "gate_ws",
                                                                 "okx_ws"};
  std::string out;
  for (std::size_t v = 0; v < kExchanges; ++v) out += fmt::format("{} = \"{}\"\n", keys[v], streams_[v]->url("/ws"));
  out += fmt::format("jupiter_keyed = \"{}\"\njupiter_keyless = \"{}\"\n", jupiter_.base_url(), jupiter_.base_url());
  out += fmt::format("gate_listing = \"{}/api/v4\"\n", gate_.base_url());
  for (const char* k : {"binance_spot_rest", "binance_futures_rest", "binance_web_rest", "gate_rest", "mexc_rest",
                        "bybit_rest", "okx_rest", "solana_rpc"})
    out += fmt::format("{} = \"{}\"\n", k, rest_.base_url());
  return out;
}

std::filesystem::path FakeMarket::write_endpoints(const std::filesystem::path& folder, const std::string& extra) const {
  // A key that `extra` sets replaces the fakes' line: TOML refuses a key twice.
  auto key_of = [](std::string_view line) {
    auto eq = line.find('=');
    // A line without "=" gets an empty key, which is never put in the replaced set, so such lines
    // replace nothing.
    std::string_view k = line.substr(0, eq == std::string_view::npos ? 0 : eq);
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    return std::string(k);
  };
  std::set<std::string> replaced;
  for (std::size_t at = 0; at < extra.size();) {
    std::size_t end = std::min(extra.find('\n', at), extra.size());
    if (auto k = key_of(std::string_view(extra).substr(at, end - at)); !k.empty()) replaced.insert(std::move(k));
    at = end + 1;
  }
  std::string table;
  const std::string base = endpoints_toml();
  for (std::size_t at = 0; at < base.size();) {
    std::size_t end = std::min(base.find('\n', at), base.size());
    std::string_view line = std::string_view(base).substr(at, end - at);
    if (!replaced.count(key_of(line))) (table += line) += '\n';
    at = end + 1;
  }
  std::filesystem::create_directories(folder);
  auto path = folder / "endpoints.toml";
  // `extra` goes last, so a table header in it cannot pull the fakes' keys into its own table.
  write_text(path, table + extra);
  return path;
}

void FakeMarket::silence(std::size_t exchange, bool silent) {
  std::lock_guard l(mu_);
  // Read when push_loop collects a round, so quotes already collected in the current round still
  // go out.
  silent_[exchange] = silent;
}

void FakeMarket::refuse(std::size_t exchange, bool refused) {
  // The mode changes before the connections are dropped; otherwise a client that reconnects at
  // once could be accepted again.
  streams_[exchange]->set_mode(refused ? WsServer::Mode::Reject : WsServer::Mode::Accept);
  if (!refused) return;
  std::lock_guard l(mu_);
  for (auto& [i, p] : peers_[exchange])
    if (p.peer) p.peer->drop();
  // Subscriptions go with the connections, so after a refusal ends clients have to connect and
  // subscribe anew.
  peers_[exchange].clear();
}

std::shared_ptr<Gate> FakeMarket::hold_search(const std::string& symbol) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard l(mu_);
  search_gates_[symbol] = gate;
  return gate;
}

void FakeMarket::set_price(const std::string& symbol, double price) {
  std::lock_guard l(mu_);
  // The base is not delayed: every exchange jumps to the new price with its next quote, and only
  // the walk around it reaches them at different times.
  prices_[symbol] = price;
}

std::set<std::string> FakeMarket::subscribed(std::size_t exchange) const {
  std::lock_guard l(mu_);
  std::set<std::string> out;
  for (const auto& [i, p] : peers_[exchange]) out.insert(p.symbols.begin(), p.symbols.end());
  return out;
}

void FakeMarket::on_text(std::size_t exchange, WsPeer& peer, std::string_view frame) {
  std::string lower(frame);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only a frame that is nothing but this word is answered. A JSON ping falls through and, naming
  // no pair, changes no subscription.
  if (lower == "ping") {
    peer.send_text("pong");
    return;
  }
  // Any frame without "unsub" that names a pair counts as a subscription.
  const bool unsubscribe = lower.find("unsub") != std::string::npos;
  auto symbols = symbols_in(frame);
  std::lock_guard l(mu_);
  // Creates the entry if it is not there, so a subscription is kept even when no connection was
  // recorded for this index.
  auto& p = peers_[exchange][peer.index()];
  if (!p.peer) p.peer = streams_[exchange]->wait_peer(peer.index(), std::chrono::milliseconds(0));
  for (const auto& s : symbols) {
    if (unsubscribe)
      p.symbols.erase(s);
    else
      p.symbols.insert(s);
  }
}

// Called from the pushing thread and from Jupiter's handler, so prices and walks are touched only
// under the lock. With both `flat` and `walk` set, `flat` wins.
double FakeMarket::mid_at(const std::string& symbol, std::int64_t ms) {
  double base;
  double walked = 0;
  {
    std::lock_guard l(mu_);
    auto it = prices_.find(symbol);
    if (it == prices_.end())
      it = prices_.emplace(symbol, symbol == "SOL" ? 150.0 : 1.0 + static_cast<double>(prices_.size())).first;
    base = it->second;
    if (options_.walk && !options_.flat) walked = walk_bps(symbol, ms);
  }
  if (options_.flat) return base;
  if (options_.walk) return base * (1.0 + walked / 10000.0);
  // A step walk: every 700 ms the price moves by 4 to 12 bps up or down, the same for
  // every exchange at the same instant, so a later exchange follows an earlier one.
  const std::int64_t step = ms / kStepMs;
  // Derived from the step and symbol alone, with nothing stored, so an exchange that lags gets
  // exactly the value a leading one had. std::hash may differ between standard libraries, so
  // unlike the seeded walk these prices are not the same in every build.
  std::uint64_t h = static_cast<std::uint64_t>(step) * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(symbol);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  const double bps = (4.0 + static_cast<double>(h % 9)) * ((h >> 8) % 2 ? 1.0 : -1.0);
  // Bounded: the walk swings around the base instead of drifting away.
  const double swing = std::sin(static_cast<double>(step) * 0.37) * 20.0 + bps;
  // The sine gives up to 20 bps and the hash up to 12, so a base of 100 stays between 99.68 and
  // 100.32.
  return base * (1.0 + swing / 10000.0);
}

// Called with mu_ held. The walk is advanced step by step up to `ms`, so its path depends
// only on the seed and the symbol; a time older than the kept steps gets the oldest kept.
double FakeMarket::walk_bps(const std::string& symbol, std::int64_t ms) {
  // Delayed exchanges ask for times before the start in the first moments; those get step 0.
  const std::int64_t step = std::max<std::int64_t>(0, (ms - walk_start_ms_) / kWalkStepMs);
  auto& w = walks_[symbol];
  const auto kept = static_cast<std::int64_t>(w.bps.size());
  const std::uint64_t stream = mix(options_.walk_seed ^ mix(symbol_hash(symbol)));
  // Steps are never skipped, since each builds on the one before. A symbol first asked for an hour
  // after the start runs through 360,000 of them here.
  while (w.last_step < step) {
    const double prev = w.last_step < 0 ? 0.0 : w.bps[static_cast<std::size_t>(w.last_step % kept)];
    ++w.last_step;
    // Uniform on [-sqrt(3), sqrt(3)): unit variance.
    const double u = static_cast<double>(mix(stream ^ mix(static_cast<std::uint64_t>(w.last_step))) >> 11) * 0x1p-53;
    w.bps[static_cast<std::size_t>(w.last_step % kept)] =
        prev * (1.0 - kWalkPull) + (2.0 * u - 1.0) * std::sqrt(3.0) * kWalkStepBps;
  }
  // 512 steps of 10 ms keep 5.12 s. With the last step at 1000 the oldest kept is 489, so a
  // request for step 300 reads 489; without this bound the slot would hold a newer step's value.
  const std::int64_t at = std::max(step, w.last_step - kept + 1);
  return w.bps[static_cast<std::size_t>(at % kept)];
}

double FakeMarket::skew_at(std::size_t exchange, const std::string& symbol, std::int64_t ms) const {
  const double wave = options_.skew_wave_bps[exchange];
  if (wave == 0) return options_.skew_bps[exchange];
  // At least 1, because the period is a divisor below.
  const auto period = std::max<std::int64_t>(1, options_.skew_wave.count());
  const double phase = static_cast<double>(symbol_hash(symbol) % 1000) / 1000.0;
  // With a period of 1000 ms, 250 ms into it and phase 0, this is a quarter turn: the sine is 1
  // and the skew is at its highest.
  const double turns = static_cast<double>(ms % period) / static_cast<double>(period) + phase;
  return options_.skew_bps[exchange] + wave * std::sin(2.0 * std::numbers::pi * turns);
}

void FakeMarket::push_loop() {
  auto next = std::chrono::steady_clock::now();
  std::size_t turn = 0;
  while (!stop_) {
    // One quote per (exchange, symbol) subscription per round; rounds paced to the rate.
    struct Job {
      std::size_t exchange;
      std::shared_ptr<WsPeer> peer;
      std::string symbol;
    };
    // Copied under the lock so that sleeping and sending happen without it; the shared pointers
    // keep a peer alive even if refuse clears the map meanwhile.
    std::vector<Job> jobs;
    {
      std::lock_guard l(mu_);
      for (std::size_t v = 0; v < kExchanges; ++v) {
        if (silent_[v]) continue;
        for (auto& [i, p] : peers_[v])
          if (p.peer)
            for (const auto& s : p.symbols) jobs.push_back({v, p.peer, s});
      }
    }
    if (jobs.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Idle time is not owed: without this reset the first subscriber would get a burst of
      // overdue quotes.
      next = std::chrono::steady_clock::now();
      continue;
    }
    // The rate is shared: at 500 quotes per second the gap is 2 ms, and ten subscriptions get 50
    // each.
    const auto gap = std::chrono::duration<double>(1.0 / std::max(options_.quotes_per_second, 1.0));
    for (const auto& j : jobs) {
      if (stop_) return;
      // Added to the previous due time, not to now, so time spent sending does not lower the rate.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
      std::this_thread::sleep_until(next);
      const std::int64_t now = now_ms();
      // The delay applies to the walk but not to the skew. With 70 ms of its own and 30 extra,
      // exchange 3 at 10000 quotes the walk of 9900, stamped 10000 plus its clock offset.
      const double mid = mid_at(j.symbol, now - kDelayMs[j.exchange] - options_.extra_delay_ms[j.exchange]) *
                         (1.0 + skew_at(j.exchange, j.symbol, now) / 10000.0);
      const double half = mid * kHalfSpreadBps[j.exchange] / 10000.0;
      std::string f = frame(j.exchange, j.symbol, price_text(mid - half), price_text(mid + half),
                            now + options_.clock_offset_ms[j.exchange]);
      // Exchange 2 speaks protobuf, whose bytes need not be valid text, so it goes out as a binary
      // frame.
      if (j.exchange == 2)
        j.peer->send_binary(std::move(f));
      else
        j.peer->send_text(std::move(f));
      ++sent_;
    }
    // Fell far behind (a busy machine): start again from now rather than burst.
    if (std::chrono::steady_clock::now() - next > std::chrono::seconds(1)) next = std::chrono::steady_clock::now();
    ++turn;
  }
}

std::string FakeMarket::frame(std::size_t exchange, const std::string& base, const std::string& bid,
                              const std::string& ask, std::int64_t ts) {
  // Cases 0 and 2 carry no timestamp, so a clock offset has no effect on those exchanges. In the
  // fmt strings doubled braces stand for single ones.
  switch (exchange) {
    case 0: return R"({"u":1,"s":")" + base + R"(USDT","b":")" + bid + R"(","B":"1","a":")" + ask + R"(","A":"1"})";
    case 1:
      return fmt::format(
          R"({{"topic":"orderbook.1.{0}USDT","type":"snapshot","ts":{3},"data":{{"s":"{0}USDT","b":[["{1}","1"]],"a":[["{2}","1"]],"u":1,"seq":1}},"cts":{3}}})",
          base, bid, ask, ts);
    case 2:
      // The prices sit in a nested message, field 315, as text fields: bid, its size, ask, its
      // size.
      return pb_len(1, "spot@public.aggre.bookTicker.v3.api.pb@100ms@" + base + "USDT") +
             pb_len(3, base + "USDT") + pb_len(315, pb_len(1, bid) + pb_len(2, "1") + pb_len(3, ask) + pb_len(4, "1"));
    case 3:
      return fmt::format(
          R"({{"time":{4},"time_ms":{3},"channel":"spot.book_ticker","event":"update","result":{{"t":{3},"u":1,"s":"{0}_USDT","b":"{1}","B":"1","a":"{2}","A":"1"}}}})",
          base, bid, ask, ts, ts / 1000);
    default:
      return fmt::format(
          R"({{"arg":{{"channel":"bbo-tbt","instId":"{0}-USDT"}},"data":[{{"asks":[["{2}","1","0","1"]],"bids":[["{1}","1","0","1"]],"ts":"{3}","seqId":1}}]}})",
          base, bid, ask, ts);
  }
}

}  // namespace velmora_test
