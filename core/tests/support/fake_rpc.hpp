#pragma once
// A Solana JSON-RPC endpoint on 127.0.0.1: an HttpServer answering a POST to any path per the
// "method" of the posted envelope, with a scripted reply per method.
//
//   FakeRpc rpc;
//   rpc.result("getBalance", R"({"context":{"slot":1},"value":1500000000})");
//   ... Rpc(client, rpc.url()) ...
//   EXPECT_EQ(rpc.bodies("getBalance").at(0), R"({"id":1,...})");

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace velmora_test {

class FakeRpc {
 public:
  FakeRpc() {
    // Every path: providers put keys in the path of the address.
    server.on_any([this](const HttpRequestSeen& req) {
      std::string method;
      try {
        auto body = nlohmann::json::parse(req.body);
        if (body.is_object() && body.contains("method") && body["method"].is_string()) method = body["method"];
      } catch (const nlohmann::json::exception&) {
      }
      std::lock_guard lock(mu_);
      if (auto it = replies_.find(method); it != replies_.end()) return it->second;
      return HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
    });
  }

  // Answers `method` with this reply from now on.
  void reply(const std::string& method, HttpReply r) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(r);
  }
  // Answers `method` with {"jsonrpc":"2.0","result":<result_json>,"id":1}.
  void result(const std::string& method, const std::string& result_json) {
    reply(method, HttpReply::json(R"({"jsonrpc":"2.0","result":)" + result_json + R"(,"id":1})"));
  }
  // Answers `method` with a JSON-RPC error member holding <error_json>.
  void error(const std::string& method, const std::string& error_json) {
    reply(method, HttpReply::json(R"({"jsonrpc":"2.0","error":)" + error_json + R"(,"id":1})"));
  }

  // The bodies posted for `method`, in arrival order.
  [[nodiscard]] std::vector<std::string> bodies(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      try {
        auto body = nlohmann::json::parse(r.body);
        if (body.value("method", std::string()) == method) out.push_back(r.body);
      } catch (const nlohmann::json::exception&) {
      }
    }
    return out;
  }

  [[nodiscard]] std::string url() const { return server.url("/"); }

  HttpServer server;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
};

}  // namespace velmora_test
