#include "trade/mod.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "trade/wallet.hpp"

namespace velmora_core::trade {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoRecord = "record exists while its swap runs";

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when malformed.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  std::size_t len = 0;
  if (lead < 0x80) len = 1;
  else if ((lead & 0xE0) == 0xC0) len = 2;
  else if ((lead & 0xF0) == 0xE0) len = 3;
  else if ((lead & 0xF8) == 0xF0) len = 4;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// `s` as a double-quoted string: quotes and backslashes escaped, control characters as
// \n, \r, \t, \0 or \u{hex}, malformed UTF-8 as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_at(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

spdlog::logger& logger() { return log::get(kLogTarget); }

}  // namespace

std::string_view TradeStatus::name() const {
  switch (kind_) {
    case Kind::Quoting: return "Quoting";
    case Kind::Simulating: return "Simulating";
    case Kind::Confirming: return "Confirming";
    case Kind::Simulated: return "Simulated";
    case Kind::Confirmed: return "Confirmed";
    case Kind::Rejected: return "Rejected";
    case Kind::Failed: return "Failed";
  }
  return "Quoting";
}

std::string TradeStatus::debug() const {
  std::string out(name());
  if (kind_ == Kind::Rejected || kind_ == Kind::Failed) {
    out += '(';
    append_debug_quoted(out, reason_);
    out += ')';
  }
  return out;
}

ExecutorFiles ExecutorFiles::from_process() { return {daily_path(), config::settings_path()}; }

Executor::Executor(config::TradeConfig config_, std::shared_ptr<JupiterApi> jupiter_,
                   std::shared_ptr<http::Client> client_, DailyUsage daily_, std::filesystem::path daily_file_,
                   TradeState state_, channel::WatchSender<TradeState> tx_)
    : config(std::move(config_)),
      jupiter(std::move(jupiter_)),
      client(std::move(client_)),
      rpc(client, config.rpc_url),
      daily(std::move(daily_)),
      daily_file(std::move(daily_file_)),
      state(std::move(state_)),
      tx(std::move(tx_)) {}

Result<Executor> Executor::create(asio::any_io_executor ex, config::TradeConfig config, std::vector<std::string> notes,
                                  std::shared_ptr<JupiterApi> jupiter, channel::WatchSender<TradeState> tx,
                                  ExecutorFiles files) {
  auto client = http::Client::create(std::move(ex), http::ClientOptions{.timeout = kRequestTimeout, .user_agent = ""});
  if (!client) return fail(std::move(client.error()).context("http client"));

  DailyUsage daily = DailyUsage::load(files.daily);
  TradeState first;
  first.wallet = WalletView::missing(config::path_text(config.keypair_path));
  first.rpc_url = config.rpc_url;
  first.jupiter_label = jupiter->describe();
  first.settings_path_text = config::path_text(files.settings);
  first.notes = std::move(notes);
  first.used_today = daily.used_today();
  first.max_trade_sol = config.max_trade_sol;
  first.max_daily_sol = config.max_daily_sol;
  first.max_slippage_bps = config.max_slippage_bps;

  Executor out(std::move(config), std::move(jupiter), std::move(*client), std::move(daily), std::move(files.daily),
               std::move(first), std::move(tx));
  out.load_wallet();
  out.publish();
  return out;
}

void Executor::publish() { tx.send(state); }

TradeRecord& Executor::record_mut(std::uint64_t id) {
  auto it = std::ranges::find(state.records, id, &TradeRecord::id);
  if (it == state.records.end()) throw std::logic_error(std::string(kNoRecord));
  return *it;
}

void Executor::set_status(std::uint64_t id, TradeStatus status) {
  TradeRecord& record = record_mut(id);
  if (status.is_outcome()) logger().info("trade #{}: {}", id, status.debug());
  record.status = std::move(status);
  publish();
}

void Executor::load_wallet() {
  auto loaded = wallet::load(config.keypair_path);
  if (!loaded) {
    state.wallet = WalletView::error(fmt::format("{:#}", loaded.error()));
  } else if (!*loaded) {
    state.wallet = WalletView::missing(config::path_text(config.keypair_path));
  } else {
    state.wallet = WalletView::loaded((*loaded)->public_key_base58());
    keypair = std::move(**loaded);
  }
}

asio::awaitable<void> Executor::refresh_balances() {
  if (!keypair) co_return;
  const std::string owner = keypair->public_key_base58();

  // Both reads are in flight at once; the strand only orders their completions. The
  // operations are named locals: g++ 12 mishandles temporaries across a co_await.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::string mint(USDT_MINT);
  auto sol_read = asio::co_spawn(strand, rpc.sol_balance(owner), asio::deferred);
  auto usdt_read = asio::co_spawn(strand, rpc.token_balance(owner, std::move(mint)), asio::deferred);
  auto both = asio::experimental::make_parallel_group(std::move(sol_read), std::move(usdt_read));
  auto [order, sol_failure, sol, usdt_failure, usdt] =
      co_await std::move(both).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (sol_failure) std::rethrow_exception(sol_failure);
  if (usdt_failure) std::rethrow_exception(usdt_failure);

  std::erase_if(state.notes, [](const std::string& n) { return n.starts_with("balance:"); });
  if (sol && usdt) {
    state.sol_balance = *sol;
    state.usdt_balance = *usdt;
  } else {
    state.notes.push_back(fmt::format("balance: {:#}", !sol ? sol.error() : usdt.error()));
  }
  publish();
}

}  // namespace velmora_core::trade
