#pragma once
// Loopback fakes of the two services a swap talks to, shared by the swap and trade task
// tests: the Jupiter swap API (a quote, then a real unsigned version 0 transaction naming the
// wallet as its one signer) and a Solana JSON-RPC endpoint that verifies the Ed25519
// signature of every transaction it is given, as a node does.

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "trade/base58.hpp"
#include "trade/base64.hpp"
#include "trade/rpc.hpp"
#include "trade/transaction.hpp"

namespace velmora_test {

// A version 0 transaction paying from `wallet`: one zeroed placeholder signature, the wallet
// and one read-only program as accounts, one instruction, no address tables.
inline std::vector<std::uint8_t> unsigned_v0_transaction(const velmora_core::trade::PublicKey& wallet) {
  std::vector<std::uint8_t> tx{1};
  tx.insert(tx.end(), 64, 0);
  tx.push_back(0x80);                            // version 0
  tx.insert(tx.end(), {1, 0, 1});                // one signer, the program read-only
  tx.push_back(2);                               // two accounts
  tx.insert(tx.end(), wallet.begin(), wallet.end());
  tx.insert(tx.end(), 32, 0x06);                 // the program
  tx.insert(tx.end(), 32, 0x11);                 // recent blockhash
  tx.insert(tx.end(), {1, 1, 1, 0, 3, 7, 8, 9});  // program 1, account 0, data 07 08 09
  tx.push_back(0);                               // no address table lookups
  return tx;
}

// A quote answer in the shape Jupiter documents, for a swap of `amount` base units in
// `swap_mode` ("ExactIn": `amount` is paid in, "ExactOut": it is received) whose other side is
// `other` base units.
inline nlohmann::json documented_quote(const std::string& input_mint, const std::string& output_mint,
                                       const std::string& amount, const std::string& swap_mode, int slippage_bps,
                                       const std::string& other) {
  const bool exact_in = swap_mode == "ExactIn";
  const std::string& in = exact_in ? amount : other;
  const std::string& out = exact_in ? other : amount;
  nlohmann::json swap_info = {{"ammKey", "X"}, {"inputMint", input_mint}, {"outputMint", output_mint},
                              {"inAmount", in}, {"outAmount", out}};
  return {{"inputMint", input_mint},
          {"inAmount", in},
          {"outputMint", output_mint},
          {"outAmount", out},
          {"otherAmountThreshold", other},
          {"swapMode", swap_mode},
          {"slippageBps", slippage_bps},
          {"priceImpactPct", "0"},
          {"routePlan", nlohmann::json::array({{{"percent", 100}, {"swapInfo", swap_info}}})}};
}

// The Jupiter swap API on 127.0.0.1. The quote and build answers can be replaced at any time.
class FakeSwapApi {
 public:
  using QuoteEdit = std::function<void(nlohmann::json& quote)>;

  FakeSwapApi() {
    server.on("/swap/v1/quote", [this](const HttpRequestSeen& req) {
      std::lock_guard l(mu_);
      if (!quote_other_) return quote_;
      nlohmann::json answer = answer_for(req.query, *quote_other_);
      if (quote_edit_) quote_edit_(answer);
      return HttpReply::json(answer.dump());
    });
    server.on("/swap/v1/swap", [this](const HttpRequestSeen&) { return build_answer(); });
  }
  // Answers every quote request with this reply.
  void quote(HttpReply r) {
    std::lock_guard l(mu_);
    quote_ = std::move(r);
    quote_other_.reset();
  }
  // Answers every quote request for what it asks, as Jupiter does, with `other` base units on
  // the other side (the USDT of a SOL/USDT swap); `edit` then changes the answer.
  void quote_answers(std::string other, QuoteEdit edit = {}) {
    std::lock_guard l(mu_);
    quote_other_ = std::move(other);
    quote_edit_ = std::move(edit);
  }
  void build(HttpReply r) {
    std::lock_guard l(mu_);
    build_ = std::move(r);
  }
  // The build answer for an unsigned transaction of `wallet`.
  void build_for(const velmora_core::trade::PublicKey& wallet, std::uint64_t last_valid_block_height) {
    nlohmann::json answer = {{"swapTransaction", velmora_core::trade::base64_encode(unsigned_v0_transaction(wallet))},
                             {"lastValidBlockHeight", last_valid_block_height},
                             {"prioritizationFeeLamports", 5000}};
    build(HttpReply::json(answer.dump()));
  }
  // Build answers from now on wait at a new gate, which is returned.
  std::shared_ptr<Gate> hold_builds() {
    std::lock_guard l(mu_);
    build_gate_ = std::make_shared<Gate>();
    return build_gate_;
  }
  // The build answer as it stands (held at the build gate, if any), for a test that serves it
  // from another server.
  HttpReply build_answer() {
    std::lock_guard l(mu_);
    HttpReply r = build_;
    if (build_gate_) r.held(build_gate_);
    return r;
  }
  [[nodiscard]] std::vector<HttpRequestSeen> requests(const std::string& path) const {
    std::vector<HttpRequestSeen> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  HttpServer server;

 private:
  static nlohmann::json answer_for(const std::string& query, const std::string& other) {
    std::map<std::string, std::string> params;
    std::size_t at = 0;
    while (at <= query.size()) {
      std::size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(at, end - at);
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) params[pair.substr(0, eq)] = pair.substr(eq + 1);
      at = end + 1;
    }
    int slippage = 0;
    const std::string& bps = params["slippageBps"];
    std::from_chars(bps.data(), bps.data() + bps.size(), slippage);
    return documented_quote(params["inputMint"], params["outputMint"], params["amount"], params["swapMode"], slippage,
                            other);
  }

  std::mutex mu_;
  HttpReply quote_{404};
  std::optional<std::string> quote_other_;
  QuoteEdit quote_edit_;
  HttpReply build_{404};
  std::shared_ptr<Gate> build_gate_;
};

// One call the fake endpoint received.
struct RpcCall {
  std::string method;
  nlohmann::json params;
};

// A Solana JSON-RPC endpoint on 127.0.0.1 answering per method through a handler. Every
// transaction given to simulateTransaction or sendTransaction must carry exactly one
// signature that verifies over its message bytes with the fee payer's key; otherwise the
// call fails as a node fails it. sendTransaction answers the base58 signature it verified.
class FakeSolana {
 public:
  using Handler = std::function<HttpReply(const nlohmann::json& params)>;

  FakeSolana() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    server.on_any([this](const HttpRequestSeen& req) { return answer(req); });
  }

  void on(const std::string& method, Handler h) {
    std::lock_guard l(mu_);
    handlers_[method] = std::move(h);
  }
  // Answers of `method` wait this long first.
  void reply_delay(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delays_[method] = d;
  }
  // Answers of `method` from now on wait at a new gate, which is returned.
  std::shared_ptr<Gate> hold(const std::string& method) {
    std::lock_guard l(mu_);
    auto gate = std::make_shared<Gate>();
    gates_[method] = gate;
    return gate;
  }
  void result(const std::string& method, const std::string& result_json) {
    on(method, [result_json](const nlohmann::json&) { return result_reply(result_json); });
  }
  void error(const std::string& method, const std::string& message) {
    on(method, [message](const nlohmann::json&) { return error_reply(message); });
  }

  static HttpReply result_reply(const std::string& result_json) {
    return HttpReply::json(R"({"jsonrpc":"2.0","result":)" + result_json + R"(,"id":1})");
  }
  static HttpReply error_reply(const std::string& message) {
    nlohmann::json e = {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32002}, {"message", message}}}};
    return HttpReply::json(e.dump());
  }

  [[nodiscard]] std::vector<RpcCall> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.method);
    return out;
  }
  [[nodiscard]] std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (auto& c : calls()) n += c.method == method;
    return n;
  }
  // Transactions whose signature verified, and those refused.
  [[nodiscard]] int verified() const {
    std::lock_guard l(mu_);
    return verified_;
  }
  [[nodiscard]] int refused() const {
    std::lock_guard l(mu_);
    return refused_;
  }

  [[nodiscard]] std::string url() const { return server.url("/"); }

  HttpServer server;

 private:
  // The base58 signature when the transaction verifies; empty otherwise.
  static std::string verify(const nlohmann::json& params) {
    namespace trade = velmora_core::trade;
    if (!params.is_array() || params.empty() || !params[0].is_string()) return {};
    auto bytes = trade::base64_decode(params[0].get<std::string>());
    if (!bytes) return {};
    auto tx = trade::Transaction::parse(*bytes);
    if (!tx || tx->signatures().size() != 1 || tx->message().account_keys.empty()) return {};
    const auto& sig = tx->signatures()[0];
    const auto& payer = tx->message().account_keys[0];
    auto msg = tx->message_bytes();
    if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), payer.data()) != 0) return {};
    return trade::base58_encode(sig);
  }

  HttpReply answer(const HttpRequestSeen& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::string method = body.is_object() ? body.value("method", std::string()) : std::string();
    nlohmann::json params = body.is_object() && body.contains("params") ? body["params"] : nlohmann::json();
    Handler h;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard l(mu_);
      calls_.push_back({method, params});
      if (auto it = handlers_.find(method); it != handlers_.end()) h = it->second;
      if (auto it = delays_.find(method); it != delays_.end()) delay = it->second;
      if (auto it = gates_.find(method); it != gates_.end()) gate = it->second;
    }
    HttpReply reply = respond(method, params, std::move(h));
    reply.delay = delay;
    reply.gate = std::move(gate);
    return reply;
  }

  HttpReply respond(const std::string& method, const nlohmann::json& params, Handler h) {
    std::string signature;
    if (method == "simulateTransaction" || method == "sendTransaction") {
      signature = verify(params);
      std::lock_guard l(mu_);
      (signature.empty() ? refused_ : verified_)++;
      if (signature.empty()) return error_reply("Transaction signature verification failure");
    }
    if (h) return h(params);
    if (method == "sendTransaction") return result_reply(nlohmann::json(signature).dump());
    return error_reply("Method not found");
  }

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::vector<RpcCall> calls_;
  int verified_ = 0;
  int refused_ = 0;
};

}  // namespace velmora_test
