/*
 * Turns each trade operation into one JSON-RPC POST and its answer into a small typed value. An
 * operation builds its params with a helper and passes them to call; post wraps them in the
 * envelope and awaits the HTTP client, and read_answer decodes the body, looks for an error and
 * converts the result. Pure readers then pick balances, simulation outcomes or settlements out of
 * that JSON without any I/O. Failures travel up as Result errors, the client's own with the
 * address cut down to its origin. The operations are const and share just the client and the
 * address text, so they need no order among themselves.
 */
#include "trade/rpc.hpp"

#include <initializer_list>
#include <utility>

#include <boost/url/parse.hpp>

#include "platform/json.hpp"
#include "platform/json_value.hpp"

namespace velmora_core::trade {

using nlohmann::json;
namespace vj = velmora_core::json;

namespace {

// The member `key` of an object, or nullptr.
const json* member(const json& v, std::string_view key) {
  // Anything that is not an object counts as lacking the member, so lookups can be chained through
  // nulls, arrays or strings without type tests. The pointer leads into `v` and is good only while
  // `v` lives unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value at the end of a path of members, or nullptr when a step is missing.
const json* at_path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* cur = &v;
  for (auto k : keys) {
    // Each step narrows `cur` to a child; an empty path would give `v` itself.
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// A non-negative JSON integer (nlohmann keeps "-0" as a signed zero).
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  // Takes a pointer so that the outcome of member() can be passed straight in, missing or not.
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Integers stored as signed land here: 0 or 7 passes, -1 does not. A float such as 5.0 is no
  // integer and gives none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool is_string_equal(const json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

// The address's scheme, host and port, or why it cannot be used.
Result<std::string> origin_of(std::string_view address) {
  // The parsed URL is a view into `address`, so the origin is formatted into a string of its own.
  auto u = boost::urls::parse_uri(address);
  if (!u) return fail("invalid RPC address: {}", u.error().message());
  // scheme_id ignores case, so "HTTPS" is accepted too, while the origin keeps the spelling of the
  // address.
  auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return fail("invalid RPC address: the scheme must be http or https");
  if (u->encoded_host().empty()) return fail("invalid RPC address: no host");
  return fmt::format("{}://{}", std::string_view(u->scheme()), std::string_view(u->encoded_host_and_port()));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, and the loop below would never end.
  if (from.empty() || from == to) return;
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again without end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The client's error with the full address replaced by its origin in every message.
Error redact(const Error& e, std::string_view address, std::string_view origin) {
  if (address == origin) return e;
  std::vector<std::string> chain = e.chain();
  for (auto& m : chain) replace_all(m, address, origin);
  if (chain.empty()) return e;
  Error out(chain.back());
  // The chain is rebuilt from its last message outwards: for {a, b, c} the error starts as c, then
  // gets b and finally a as context, which restores the order.
  for (std::size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  // The new error is made from texts alone, so status and body have to be carried over separately.
  if (e.status()) out.with_status(*e.status(), e.body());
  return out;
}

template <RpcResult T>
Result<T> result_as(json result) {
  // Any JSON value is accepted here, even the null of an absent result. Its meaning is left to the
  // reader: read_settlement takes null as "not there yet", read_sol_balance as an error.
  if constexpr (std::same_as<T, json>) {
    return result;
  } else {
    if constexpr (std::same_as<T, std::string>) {
      if (result.is_string()) return result.get<std::string>();
    } else {
      if (auto n = non_negative_integer(&result)) return *n;
    }
    // The strict reader gives the type error (and reads any value the checks above missed).
    return vj::read<T>(vj::compact(result));
  }
}

// Sum of uiTokenAmount.uiAmount over the entries of a balance list that belong to owner and mint.
double owned_amount(const json* meta, std::string_view list, std::string_view owner, std::string_view mint) {
  double sum = 0.0;
  const json* entries = meta ? member(*meta, list) : nullptr;
  // A missing list counts as a balance of 0, which lets read_settlement subtract without special
  // cases.
  if (!entries || !entries->is_array()) return sum;
  for (const auto& e : *entries) {
    if (!is_string_equal(member(e, "owner"), owner) || !is_string_equal(member(e, "mint"), mint)) continue;
    const json* amount = at_path(e, {"uiTokenAmount", "uiAmount"});
    // An entry whose uiAmount is null or missing adds nothing; several matching entries add up.
    if (amount && amount->is_number()) sum += amount->get<double>();
  }
  return sum;
}

}  // namespace

namespace {

// The params of each method, built outside the coroutines (see platform/coro.hpp).
json send_params(std::string transaction) {
  // The encoding must match the base64 text run_swap makes. Preflight can be skipped because
  // run_swap has simulated the same transaction just before, and with maxRetries 0 resending is
  // left to Executor::confirm.
  json options = {{"encoding", "base64"}, {"maxRetries", 0}, {"skipPreflight", true}};
  return json::array({std::move(transaction), std::move(options)});
}

json balance_params(std::string owner) {
  // The same level at which confirm counts a transaction as landed, so a balance read after a swap
  // can reflect it.
  json options = {{"commitment", "confirmed"}};
  return json::array({std::move(owner), std::move(options)});
}

json token_accounts_params(std::string owner, std::string mint) {
  json filter = {{"mint", std::move(mint)}};
  // read_token_balance walks into data.parsed, which the node fills in only for jsonParsed.
  json options = {{"commitment", "confirmed"}, {"encoding", "jsonParsed"}};
  return json::array({std::move(owner), std::move(filter), std::move(options)});
}

json simulate_params(std::string transaction) {
  // sigVerify makes the node check the signatures, so the transaction must be signed before it is
  // simulated.
  json options = {{"commitment", "processed"}, {"encoding", "base64"}, {"sigVerify", true}};
  return json::array({std::move(transaction), std::move(options)});
}

json transaction_params(std::string signature) {
  // Without maxSupportedTransactionVersion the node answers a version 0 transaction with an error
  // instead of its data.
  json options = {{"commitment", "confirmed"}, {"encoding", "jsonParsed"}, {"maxSupportedTransactionVersion", 0}};
  return json::array({std::move(signature), std::move(options)});
}

}  // namespace

std::string envelope(std::string_view method, const json& params) {
  json body = json::object();
  // A constant id is enough: each body holds a single call, and read_answer does not look at the
  // id.
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = params;
  return vj::compact(body);
}

template <RpcResult T>
Result<T> read_answer(std::string_view method, std::string_view body) {
  auto doc = vj::parse(body);
  if (!doc) return fail(std::move(doc.error()).context("error decoding response body"));
  // The error is looked for before the result, so an answer with both fails.
  // {"error":{"message":"busy"}} to getBalance reads "getBalance: busy".
  if (const json* err = member(*doc, "error")) {
    const json* message = member(*err, "message");
    if (message && message->is_string()) return fail("{}: {}", method, message->get_ref<const std::string&>());
    return fail("{}: {}", method, vj::compact(*err));
  }
  // Stays null when the document is no object or has no result; a json call then succeeds with
  // null, while the other types go to the strict reader.
  json result = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("result"); it != doc->end()) result = std::move(*it);
  }
  return result_as<T>(std::move(result));
}

// The template's body is visible only in this file, so other files can link to just these types. A
// type added to RpcResult needs a line here and one beside Rpc::call.
template Result<json> read_answer<json>(std::string_view, std::string_view);
template Result<std::string> read_answer<std::string>(std::string_view, std::string_view);
template Result<std::uint64_t> read_answer<std::uint64_t>(std::string_view, std::string_view);

std::optional<SignatureStatus> first_signature_status(const json& result) {
  const json* value = member(result, "value");
  // None means the node knows nothing of the signature, which confirm needs before it may report
  // expiry; a known but unconfirmed transaction gives a status instead.
  if (!value || !value->is_array() || value->empty() || (*value)[0].is_null()) return std::nullopt;
  const json& entry = (*value)[0];
  SignatureStatus out;
  if (const json* err = member(entry, "err"); err && !err->is_null()) out.err = *err;
  if (const json* cs = member(entry, "confirmationStatus"); cs && cs->is_string())
    out.confirmation_status = cs->get<std::string>();
  return out;
}

Result<double> read_sol_balance(const json& result) {
  // 1,500,000,000 lamports give 1.5 SOL. A missing, negative or fractional count is an error
  // rather than a balance of 0.
  if (auto lamports = non_negative_integer(member(result, "value")))
    return static_cast<double>(*lamports) / kLamportsPerSol;
  return fail("getBalance: no value");
}

Result<double> read_token_balance(const json& result) {
  const json* value = member(result, "value");
  if (!value || !value->is_array()) return fail("getTokenAccountsByOwner: no value");
  double sum = 0.0;
  // An owner can hold several accounts of one mint: 2.5 and 1 give 3.5, and an empty list gives 0.
  for (const auto& account : *value) {
    const json* amount = at_path(account, {"account", "data", "parsed", "info", "tokenAmount", "uiAmount"});
    if (amount && amount->is_number()) sum += amount->get<double>();
  }
  return sum;
}

Simulation read_simulation(const json& result) {
  Simulation out;
  const json* value = member(result, "value");
  if (!value) return out;
  // A null err is how the node reports success, so it must not be stored: run_swap fails the trade
  // on any value here.
  if (const json* err = member(*value, "err"); err && !err->is_null()) out.err = *err;
  if (const json* logs = member(*value, "logs"); logs && logs->is_array()) {
    for (const auto& line : *logs) {
      if (line.is_string()) out.logs.push_back(line.get<std::string>());
    }
  }
  return out;
}

std::optional<Settlement> read_settlement(const json& result, std::string_view owner, std::string_view mint) {
  // Null is the answer for a transaction the node does not have yet; settle pauses and asks again.
  if (result.is_null()) return std::nullopt;
  const json* meta = member(result, "meta");
  Settlement out;
  // A token account the swap itself opened is missing from the pre list and counts as 0 there. 100
  // before and 80 after gives -20; settle flips the sign for a buy.
  out.change =
      owned_amount(meta, "postTokenBalances", owner, mint) - owned_amount(meta, "preTokenBalances", owner, mint);
  // Without a usable fee, fee_sol stays 0; 5,000 lamports become 0.000005 SOL.
  if (auto fee = non_negative_integer(meta ? member(*meta, "fee") : nullptr))
    out.fee_sol = static_cast<double>(*fee) / kLamportsPerSol;
  return out;
}

Rpc::Rpc(std::shared_ptr<http::Client> client, std::string address)
    : client_(std::move(client)), address_(std::move(address)) {}

// The coroutines below keep every argument in a named local (see platform/coro.hpp).

boost::asio::awaitable<Result<std::string>> Rpc::post(std::string method, json params) const {
  // Runs first so that an unusable address fails before any request, and because redact needs the
  // origin if sending fails.
  auto origin = origin_of(address_);
  if (!origin) co_return fail(std::move(origin.error()));
  http::Request request = http::Request::post(address_).json(envelope(method, params));
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return fail(redact(answer.error(), address_, *origin));
  co_return std::move(answer->body);
}

template <RpcResult T>
boost::asio::awaitable<Result<T>> Rpc::call(std::string method, json params) const {
  // `method` is copied, not moved, since read_answer still needs it to name the call in errors.
  auto body = co_await post(method, std::move(params));
  if (!body) co_return fail(std::move(body.error()));
  co_return read_answer<T>(method, *body);
}

template boost::asio::awaitable<Result<json>> Rpc::call<json>(std::string, json) const;
template boost::asio::awaitable<Result<std::string>> Rpc::call<std::string>(std::string, json) const;
template boost::asio::awaitable<Result<std::uint64_t>> Rpc::call<std::uint64_t>(std::string, json) const;

boost::asio::awaitable<Result<std::string>> Rpc::send(std::string transaction) const {
  std::string method = "sendTransaction";
  json params = send_params(std::move(transaction));
  co_return co_await call<std::string>(std::move(method), std::move(params));
}

boost::asio::awaitable<Result<double>> Rpc::sol_balance(std::string owner) const {
  std::string method = "getBalance";
  json params = balance_params(std::move(owner));
  auto result = co_await call<json>(std::move(method), std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  co_return read_sol_balance(*result);
}

boost::asio::awaitable<Result<double>> Rpc::token_balance(std::string owner, std::string mint) const {
  std::string method = "getTokenAccountsByOwner";
  json params = token_accounts_params(std::move(owner), std::move(mint));
  auto result = co_await call<json>(std::move(method), std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  co_return read_token_balance(*result);
}

boost::asio::awaitable<Result<Simulation>> Rpc::simulate(std::string transaction) const {
  std::string method = "simulateTransaction";
  json params = simulate_params(std::move(transaction));
  auto result = co_await call<json>(std::move(method), std::move(params));
  // Only a failed call is an error here; a transaction that fails in simulation comes back as a
  // value with `err` set.
  if (!result) co_return fail(std::move(result.error()));
  co_return read_simulation(*result);
}

boost::asio::awaitable<Result<std::optional<Settlement>>> Rpc::settlement(std::string signature, std::string owner,
                                                                          std::string mint) const {
  std::string method = "getTransaction";
  json params = transaction_params(std::move(signature));
  auto result = co_await call<json>(std::move(method), std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  // `owner` and `mint` are by-value parameters kept in the coroutine frame, so the views passed
  // here are still valid after the await.
  co_return read_settlement(*result, owner, mint);
}

}  // namespace velmora_core::trade
