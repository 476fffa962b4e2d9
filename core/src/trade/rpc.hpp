#pragma once
// The trade task's client for one Solana JSON-RPC 2.0 endpoint. Each operation is exactly one
// POST of the envelope {"id":1,"jsonrpc":"2.0","method":...,"params":...} (compact, keys in
// byte order); nothing is retried, cached or logged here.
//
// Errors: a JSON-RPC error member fails with "{method}: {message}" (the error value as
// compact JSON when it has no string message); transport, status, decode and type failures
// carry the HTTPS client's and the JSON reader's texts. The address is named in error texts by
// its origin only (scheme, host, port), so a key in its path or query never reaches a log line.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace velmora_core::trade {

// The USDT mint on Solana.
inline constexpr std::string_view USDT_MINT = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";

inline constexpr double kLamportsPerSol = 1'000'000'000.0;

// What simulateTransaction reported.
struct Simulation {
  std::optional<nlohmann::json> err;  // the simulation's error value; none when it passed
  std::vector<std::string> logs;      // the string elements of its log, in order
  friend bool operator==(const Simulation&, const Simulation&) = default;
};

// The owner's change in one token and the network fee of a settled transaction.
struct Settlement {
  double change = 0;  // post minus pre balance, in whole tokens
  double fee_sol = 0;
  friend bool operator==(const Settlement&, const Settlement&) = default;
};

// One entry of a getSignatureStatuses answer.
struct SignatureStatus {
  std::optional<nlohmann::json> err;               // "err" when present and not null
  std::optional<std::string> confirmation_status;  // "confirmationStatus" when a string
  friend bool operator==(const SignatureStatus&, const SignatureStatus&) = default;
};

// The first entry of a getSignatureStatuses result; none when result.value is not a
// non-empty array or its first element is null.
std::optional<SignatureStatus> first_signature_status(const nlohmann::json& result);

// The result types Rpc::call can read.
template <typename T>
concept RpcResult = std::same_as<T, nlohmann::json> || std::same_as<T, std::string> || std::same_as<T, std::uint64_t>;

// The request body of one call: {"id":1,"jsonrpc":"2.0","method":method,"params":params}.
std::string envelope(std::string_view method, const nlohmann::json& params);

// Reads one answer body as Rpc::call does (decode, error member, result as T).
template <RpcResult T>
Result<T> read_answer(std::string_view method, std::string_view body);

class Rpc {
 public:
  // `address` is kept as text and checked at every request.
  Rpc(std::shared_ptr<http::Client> client, std::string address);

  // One call; the answer's `result` (null when absent) read as T: any JSON value, a string,
  // or a non-negative integer that fits 64 bits.
  template <RpcResult T>
  boost::asio::awaitable<Result<T>> call(std::string method, nlohmann::json params) const;

  // sendTransaction of a signed transaction (standard base64) without preflight and without
  // the node's rebroadcasting; the signature.
  boost::asio::awaitable<Result<std::string>> send(std::string transaction) const;
  // getBalance in SOL; "getBalance: no value" without a usable lamport count.
  boost::asio::awaitable<Result<double>> sol_balance(std::string owner) const;
  // The sum of the owner's token accounts of the mint, in whole tokens (0 without accounts);
  // "getTokenAccountsByOwner: no value" when the result holds no account list.
  boost::asio::awaitable<Result<double>> token_balance(std::string owner, std::string mint) const;
  // simulateTransaction of a signed transaction, signatures verified.
  boost::asio::awaitable<Result<Simulation>> simulate(std::string transaction) const;
  // getTransaction; none while the node does not have the transaction yet.
  boost::asio::awaitable<Result<std::optional<Settlement>>> settlement(std::string signature, std::string owner,
                                                                       std::string mint) const;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& client() const { return client_; }

 private:
  // POSTs the envelope; the body of a successful answer.
  boost::asio::awaitable<Result<std::string>> post(std::string method, nlohmann::json params) const;

  std::shared_ptr<http::Client> client_;
  std::string address_;
};

// The pure readers behind the typed operations, on the call's result value.
Result<double> read_sol_balance(const nlohmann::json& result);
Result<double> read_token_balance(const nlohmann::json& result);
Simulation read_simulation(const nlohmann::json& result);
std::optional<Settlement> read_settlement(const nlohmann::json& result, std::string_view owner, std::string_view mint);

}  // namespace velmora_core::trade
