/*
 * Checks a Solana JSON-RPC client on two levels. The free functions (the envelope writer, the
 * answer reader and the typed readers) get literal JSON text, so odd shapes of input can be tried
 * without a network. The Rpc operations run through with_rpc against a local FakeRpc server, which
 * holds the scripted answers and records the request bodies by method name. A test scripts a
 * method's answer before running the operation, and scripting the same method again replaces the
 * earlier answer. Failures are compared as text through text_of, while account and entry build the
 * nested JSON that the balance and settlement readers walk through.
 */
#include "trade/rpc.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_value.hpp"
#include "support/async.hpp"
#include "support/fake_rpc.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using velmora_core::Result;
using velmora_core::http::Client;
using velmora_core::http::ClientOptions;
using velmora_core::trade::first_signature_status;
using velmora_core::trade::read_settlement;
using velmora_core::trade::read_simulation;
using velmora_core::trade::read_sol_balance;
using velmora_core::trade::read_token_balance;
using velmora_core::trade::Rpc;
using velmora_core::trade::Settlement;
using velmora_core::trade::SignatureStatus;
using velmora_core::trade::Simulation;
using velmora_core::trade::USDT_MINT;
using velmora_test::FakeRpc;
using velmora_test::HttpReply;

constexpr const char* kOwner = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
// Stands for a mint other than USDT_MINT. The settlement cases rely on the two being different,
// because entries with this mint must not count.
constexpr const char* kOtherMint = "So11111111111111111111111111111111111111112";

// Runs `op(rpc)` against `address` with a fresh client on a two-thread runtime.
template <typename T>
Result<T> with_rpc(std::string address, std::function<asio::awaitable<Result<T>>(const Rpc&)> op) {
  // The lambda captures nothing on purpose: by-value parameters are moved into the coroutine frame
  // and live as long as the coroutine, while captures would stay in the closure object and depend
  // on its lifetime.
  return velmora_test::run_async([](std::string a, std::function<asio::awaitable<Result<T>>(const Rpc&)> f,
                                    ClientOptions options) -> asio::awaitable<Result<T>> {
    // Built outside the co_await expression (see platform/coro.hpp).
    auto ex = co_await asio::this_coro::executor;
    // Creating the client is a precondition here, not part of the outcome under test: value() is
    // taken directly, so a failure at this step does not come back as the operation's Result.
    auto client = Client::create(ex, std::move(options)).value();
    // The callbacks return a member call's awaitable without awaiting it, so the Rpc they were
    // given must outlive the call. As a local of this coroutine it stays alive until the co_await
    // below has finished.
    const Rpc rpc(client, std::move(a));
    co_return co_await f(rpc);
  }(std::move(address), std::move(op), ClientOptions{.timeout = 20s}));
}

template <typename T>
std::string text_of(const Result<T>& r) {
  // A success becomes a fixed marker instead of being dereferenced, so a test that expects an
  // error text fails with a readable mismatch when the call unexpectedly succeeds.
  return r ? std::string("(success)") : fmt::format("{:#}", r.error());
}

// json::parse throws on malformed text, so a typo in a test literal stops the test here instead of
// reaching a reader as some other value.
json parsed(const std::string& text) { return json::parse(text); }

// ---------------------------------------------------------------------------------------
// The envelope on the wire

TEST(RpcEnvelope, EachOperationPostsItsCompactSortedEnvelopeToTheAddress) {
  // These are the smallest answers that let the six calls succeed; the test is about what was
  // sent, not about what was read. An empty account list is a balance of 0, and a null transaction
  // is a successful answer with no settlement in it.
  FakeRpc fake;
  fake.result("sendTransaction", R"("5sig")");
  fake.result("getBalance", R"({"value":1})");
  fake.result("getTokenAccountsByOwner", R"({"value":[]})");
  fake.result("simulateTransaction", R"({"value":{"err":null,"logs":[]}})");
  fake.result("getTransaction", "null");
  fake.result("getSignatureStatuses", R"({"value":[null]})");
  // The lambdas below capture this string by reference. That works because with_rpc blocks and
  // returns a finished Result, so the string outlives the operation.
  const std::string mint(USDT_MINT);

  ASSERT_TRUE(with_rpc<std::string>(fake.url(), [](const Rpc& r) { return r.send("AQID+/=="); }));
  ASSERT_TRUE(with_rpc<double>(fake.url(), [](const Rpc& r) { return r.sol_balance(kOwner); }));
  ASSERT_TRUE(with_rpc<double>(fake.url(), [&](const Rpc& r) { return r.token_balance(kOwner, mint); }));
  ASSERT_TRUE(with_rpc<Simulation>(fake.url(), [](const Rpc& r) { return r.simulate("AQID"); }));
  ASSERT_TRUE(with_rpc<std::optional<Settlement>>(fake.url(),
                                                  [&](const Rpc& r) { return r.settlement("5sig", kOwner, mint); }));
  ASSERT_TRUE(with_rpc<json>(fake.url(), [](const Rpc& r) {
    // The outer array is the positional parameter list and the inner one is its first parameter, a
    // list of signatures, which is why the wire text shows [["5sig"]].
    return r.call<json>("getSignatureStatuses", json::array({json::array({"5sig"})}));
  }));

  const std::string owner(kOwner);
  // Comparing with a one-element vector checks two things: the exact bytes of the body, and that
  // the method was posted once, with no repeat. The +, / and = of the base64 text must arrive
  // unescaped.
  EXPECT_EQ(fake.bodies("sendTransaction"),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"sendTransaction","params":["AQID+/==",)"
                                     R"({"encoding":"base64","maxRetries":0,"skipPreflight":true}]})"});
  EXPECT_EQ(fake.bodies("getBalance"),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"getBalance","params":[")" + owner +
                                     R"(",{"commitment":"confirmed"}]})"});
  EXPECT_EQ(
      fake.bodies("getTokenAccountsByOwner"),
      std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"getTokenAccountsByOwner","params":[")" + owner +
                               R"(",{"mint":")" + mint + R"("},{"commitment":"confirmed","encoding":"jsonParsed"}]})"});
  // Simulation asks for the "processed" commitment, whereas the balance and transaction reads ask
  // for "confirmed". A shared options object would break one of these expectations.
  EXPECT_EQ(fake.bodies("simulateTransaction"),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"simulateTransaction","params":["AQID",)"
                                     R"({"commitment":"processed","encoding":"base64","sigVerify":true}]})"});
  EXPECT_EQ(fake.bodies("getTransaction"),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"getTransaction","params":["5sig",)"
                                     R"({"commitment":"confirmed","encoding":"jsonParsed",)"
                                     R"("maxSupportedTransactionVersion":0}]})"});
  EXPECT_EQ(
      fake.bodies("getSignatureStatuses"),
      std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"getSignatureStatuses","params":[["5sig"]]})"});

  // This covers the requests of all six calls. The content type is matched as a substring so that
  // a charset suffix is accepted, and a missing header becomes an empty string that fails the
  // match.
  for (const auto& req : fake.server.requests()) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/");
    EXPECT_THAT(req.header("Content-Type").value_or(""), HasSubstr("application/json"));
  }
}

TEST(RpcEnvelope, ParamObjectsAreWrittenInByteOrderOfTheirKeys) {
  // Upper-case letters have smaller byte values than lower-case ones, so "Alpha" comes before
  // "alpha" and "zeta" is last; the nested object follows the same rule, giving B, a, b. nlohmann
  // reads a braced list of pairs that start with a string as an object.
  json params = json::array({json{{"zeta", 1}, {"Alpha", 2}, {"alpha", json{{"b", 1}, {"B", 2}, {"a", 3}}}}});
  EXPECT_EQ(velmora_core::trade::envelope("x", params),
            R"({"id":1,"jsonrpc":"2.0","method":"x","params":[{"Alpha":2,"alpha":{"B":2,"a":3,"b":1},"zeta":1}]})");
  // Text that needs escaping stays valid JSON.
  EXPECT_EQ(velmora_core::trade::envelope("m\"\n", json::array({"a\\b"})),
            R"({"id":1,"jsonrpc":"2.0","method":"m\"\n","params":["a\\b"]})");
}

// ---------------------------------------------------------------------------------------
// The answer: error member, result kinds, transport

struct ErrorCase {
  const char* answer;  // the whole body
  const char* text;    // the error's full text
};

TEST(RpcAnswer, ErrorMemberFailsWithTheMethodNameAndItsMessageOrCompactValue) {
  // The presence of the error member decides, even when it is null or stands beside a result, and
  // whichever comes first. Its message is used only if it is a string: with 42 as message the
  // whole error value is printed instead, compact and with sorted keys, so {"message":42,"code":7}
  // becomes {"code":7,"message":42}.
  const std::vector<ErrorCase> cases = {
      {R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid param: WrongSize"},"id":1})",
       "getBalance: Invalid param: WrongSize"},
      {R"({"error":{"code":-32000,"data":{"z":1,"a":[1, 2]}},"id":1})",
       R"(getBalance: {"code":-32000,"data":{"a":[1,2],"z":1}})"},
      {R"({"error":{"message":42,"code":7}})", R"(getBalance: {"code":7,"message":42})"},
      {R"({"error":"plain text"})", R"(getBalance: "plain text")"},
      {R"({"error":null,"result":{"value":5}})", "getBalance: null"},
      {R"({"result":{"value":5},"error":{"message":"both present"}})", "getBalance: both present"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(velmora_core::trade::read_answer<json>("getBalance", c.answer)), c.text) << c.answer;
  }
}

TEST(RpcAnswer, ResultIsReadAsTheKindTheCallerWants) {
  using velmora_core::trade::read_answer;
  // Any JSON value, null when the member is absent or the body is not an object.
  EXPECT_EQ(read_answer<json>("m", R"({"result":{"b":[1,"x"],"a":null}})").value(),
            parsed(R"({"a":null,"b":[1,"x"]})"));
  // A missing result is passed on as null instead of failing. The typed readers accept that null
  // too: read_sol_balance answers "no value", read_settlement an empty optional.
  EXPECT_EQ(read_answer<json>("m", R"({"jsonrpc":"2.0","id":7})").value(), json(nullptr));
  EXPECT_EQ(read_answer<json>("m", R"([1,2])").value(), json(nullptr));
  // Text.
  EXPECT_EQ(read_answer<std::string>("m", R"({"result":"4uQe\u00e9"})").value(), "4uQe\xC3\xA9");
  // Unsigned 64-bit numbers, up to the largest.
  EXPECT_EQ(read_answer<std::uint64_t>("m", R"({"result":0})").value(), 0u);
  // This value has no exact double, so the check would fail if the number took a detour through
  // floating point.
  EXPECT_EQ(read_answer<std::uint64_t>("m", R"({"result":18446744073709551615})").value(), UINT64_MAX);

  struct Bad {
    const char* body;
    bool text;  // read as text, else as u64
    const char* expected;
  };
  // Text and numbers are not converted into each other, and a missing result fails the same way as
  // a null one. The parser decides what counts as an integer: 1e3 is a whole number but is stored
  // as floating point, and 18446744073709551616 is one above the largest 64-bit value, so it falls
  // back to floating point as well.
  const std::vector<Bad> bad = {
      {R"({"jsonrpc":"2.0","id":1})", true, "invalid type: null"},
      {R"({"result":null})", true, "invalid type: null"},
      {R"({"result":12})", true, "invalid type"},
      {R"({"result":{"sig":"x"}})", true, "invalid type"},
      {R"({"id":1})", false, "invalid type: null"},
      {R"({"result":-1})", false, "-1"},
      {R"({"result":1.5})", false, "floating point"},
      {R"({"result":1e3})", false, "floating point"},
      {R"({"result":18446744073709551616})", false, "floating point"},
      {R"({"result":"12"})", false, "invalid type"},
  };
  for (const auto& b : bad) {
    std::string err = b.text ? text_of(read_answer<std::string>("sendTransaction", b.body))
                             : text_of(read_answer<std::uint64_t>("getBlockHeight", b.body));
    EXPECT_THAT(err, HasSubstr(b.expected)) << b.body;
    EXPECT_THAT(err, Not(HasSubstr("(success)"))) << b.body;
  }
}

TEST(RpcAnswer, BodyThatIsNotJsonFailsWithTheDecodeError) {
  // The four bodies are empty, not JSON at all, a complete object followed by more text, and a
  // cut-off literal. The third shows that the body must be one JSON value and nothing else.
  for (const char* body : {"", "<html>Bad Gateway</html>", R"({"result":1} trailing)", R"({"result":tru})"}) {
    auto r = velmora_core::trade::read_answer<json>("getBalance", body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "error decoding response body") << body;
    // message() is the short outer text, while full() also carries the parser's position. The
    // bodies have no line breaks, so the line is 1; the column differs and is left open.
    EXPECT_THAT(r.error().full(), HasSubstr(" at line 1 column ")) << body;
  }
}

TEST(RpcTransport, HttpStatusFailsTheOneOperationWithTheClientsStatusError) {
  FakeRpc fake;
  fake.reply("getBalance", HttpReply::json(R"({"error":{"message":"busy"}})", 500));
  fake.reply("getTokenAccountsByOwner", HttpReply(429, "Too many requests"));
  // A 200 status passes the status check, so this reply gets as far as JSON decoding and fails
  // there, unlike the two above.
  fake.reply("sendTransaction", HttpReply(200, "<html>gateway</html>"));

  auto sol = with_rpc<double>(fake.url(), [](const Rpc& r) { return r.sol_balance(kOwner); });
  ASSERT_FALSE(sol);
  EXPECT_EQ(sol.error().status(), 500);
  EXPECT_THAT(sol.error().full(), HasSubstr("HTTP status 500"));
  // The status wins over a JSON-RPC error in the body.
  EXPECT_THAT(sol.error().full(), Not(HasSubstr("busy")));

  auto usdt =
      with_rpc<double>(fake.url(), [](const Rpc& r) { return r.token_balance(kOwner, std::string(USDT_MINT)); });
  ASSERT_FALSE(usdt);
  EXPECT_EQ(usdt.error().status(), 429);
  EXPECT_THAT(usdt.error().full(), HasSubstr("HTTP status 429"));

  auto sent = with_rpc<std::string>(fake.url(), [](const Rpc& r) { return r.send("AQID"); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "error decoding response body");

  // The endpoint recovers: the next operation goes through normally.
  fake.result("getBalance", R"({"context":{"slot":9},"value":2000000000})");
  // The new script has replaced the 500 reply. 2000000000 lamports divided by 1e9 give 2.0, which
  // a double holds exactly.
  auto again = with_rpc<double>(fake.url(), [](const Rpc& r) { return r.sol_balance(kOwner); });
  ASSERT_TRUE(again) << text_of(again);
  EXPECT_EQ(*again, 2.0);
}

TEST(RpcTransport, JsonRpcErrorsNameTheMethodOfEachOperation) {
  FakeRpc fake;
  for (const char* m :
       {"sendTransaction", "getBalance", "getTokenAccountsByOwner", "simulateTransaction", "getTransaction"})
    fake.error(m, R"({"code":-32002,"message":"Transaction simulation failed: Blockhash not found"})");
  // The five methods share one error, so only the prefix tells the results apart. The message
  // contains ": " itself and must come through whole, and the code -32002 does not appear in the
  // text.
  const std::string tail = ": Transaction simulation failed: Blockhash not found";
  EXPECT_EQ(text_of(with_rpc<std::string>(fake.url(), [](const Rpc& r) { return r.send("AQID"); })),
            "sendTransaction" + tail);
  EXPECT_EQ(text_of(with_rpc<double>(fake.url(), [](const Rpc& r) { return r.sol_balance(kOwner); })),
            "getBalance" + tail);
  EXPECT_EQ(text_of(with_rpc<double>(fake.url(), [](const Rpc& r) { return r.token_balance(kOwner, kOtherMint); })),
            "getTokenAccountsByOwner" + tail);
  EXPECT_EQ(text_of(with_rpc<Simulation>(fake.url(), [](const Rpc& r) { return r.simulate("AQID"); })),
            "simulateTransaction" + tail);
  EXPECT_EQ(text_of(with_rpc<std::optional<Settlement>>(
                fake.url(), [](const Rpc& r) { return r.settlement("5sig", kOwner, kOtherMint); })),
            "getTransaction" + tail);
}

TEST(RpcTransport, UnusableAddressFailsEveryOperationWithoutARequest) {
  // The addresses are empty, not a URL, of another scheme, without a scheme, and without a host.
  // The Rpc constructor accepts them all, and the error arrives through the Result of the
  // operation.
  for (const char* address : {"", "not a url", "ftp://127.0.0.1/", "127.0.0.1:8899", "http:///nohost"}) {
    auto r = with_rpc<double>(address, [](const Rpc& rpc) { return rpc.sol_balance(kOwner); });
    ASSERT_FALSE(r) << address;
    EXPECT_THAT(r.error().full(), HasSubstr("invalid RPC address")) << address;
  }
}

TEST(RpcTransport, ErrorTextsNameTheEndpointWithoutItsPathOrQuery) {
  // Providers put their access key in the path or the query of the address.
  FakeRpc fake;
  fake.reply("getBalance", HttpReply(503, "maintenance"));
  // The same marker sits in both the path and the query, so a single negative check covers the two
  // places. The scheme, host and port are still expected in the text, as the base_url check shows.
  const std::string keyed = fake.server.url("/v2/pathSECRET?api-key=querySECRET");
  auto status = with_rpc<double>(keyed, [](const Rpc& r) { return r.sol_balance(kOwner); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().status(), 503);
  EXPECT_EQ(status.error().body(), "maintenance");
  EXPECT_THAT(status.error().full(), HasSubstr("HTTP status 503"));
  EXPECT_THAT(status.error().full(), HasSubstr(fake.server.base_url()));
  EXPECT_THAT(status.error().full(), Not(HasSubstr("SECRET")));

  // A port where nothing listens: the transport error, equally without the key.
  std::string closed;
  {
    // The server lives only in this block: its URL is copied out, then its destructor gives up the
    // port. The address stays well formed, so the failure comes from connecting and not from
    // address checking.
    velmora_test::HttpServer gone;
    closed = gone.url("/pathSECRET?api-key=querySECRET");
  }
  auto refused = with_rpc<double>(closed, [](const Rpc& r) { return r.sol_balance(kOwner); });
  ASSERT_FALSE(refused);
  // No HTTP response arrived, so there is no status to report. This is how a caller can tell a
  // transport failure from the 503 above.
  EXPECT_FALSE(refused.error().status());
  EXPECT_THAT(refused.error().full(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(refused.error().full(), HasSubstr("127.0.0.1"));
}

// ---------------------------------------------------------------------------------------
// Typed results

TEST(RpcBalances, SolBalanceIsTheLamportCountInSol) {
  // One SOL is 1e9 lamports, so 1500000000 reads as 1.5 and a single lamport as 1e-9. The largest
  // count has more digits than a double can hold, so both sides of that comparison are rounded.
  EXPECT_EQ(read_sol_balance(parsed(R"({"context":{"slot":1},"value":0})")).value(), 0.0);
  EXPECT_EQ(read_sol_balance(parsed(R"({"value":1500000000})")).value(), 1.5);
  EXPECT_EQ(read_sol_balance(parsed(R"({"value":1})")).value(), 1e-9);
  EXPECT_EQ(read_sol_balance(parsed(R"({"value":18446744073709551615})")).value(), 18446744073.709551615);
  // Only an unsigned integer under "value" is accepted; 1e9 is refused because it is parsed as
  // floating point. These inputs give an error instead of 0, so an unreadable balance cannot be
  // mistaken for an empty wallet.
  for (const char* result : {"null", "{}", R"({"value":null})", R"({"value":-1})", R"({"value":1.5})",
                             R"({"value":"1000"})", R"({"value":1e9})", R"([1000])", "1000"}) {
    auto r = read_sol_balance(parsed(result));
    ASSERT_FALSE(r) << result;
    EXPECT_EQ(r.error().full(), "getBalance: no value") << result;
  }
}

TEST(RpcBalances, SolBalanceOverTheWire) {
  FakeRpc fake;
  fake.result("getBalance", R"({"context":{"apiVersion":"2.0.1","slot":300},"value":2500000000})");
  auto r = with_rpc<double>(fake.url(), [](const Rpc& rpc) { return rpc.sol_balance(kOwner); });
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(*r, 2.5);
  // No result member at all: the value is missing, not a type error.
  fake.reply("getBalance", HttpReply::json(R"({"jsonrpc":"2.0","id":1})"));
  EXPECT_EQ(text_of(with_rpc<double>(fake.url(), [](const Rpc& rpc) { return rpc.sol_balance(kOwner); })),
            "getBalance: no value");
}

// One token account as the node writes it with jsonParsed.
std::string account(const std::string& ui_amount) {
  // ui_amount is inserted as raw JSON, so the caller picks its type: 12.5 is a number, null is
  // null, and a quoted "3" is a string. The neighbouring amount and uiAmountString are fixed
  // decoys that would spoil the sums if they were read instead.
  return R"({"pubkey":"Acc","account":{"data":{"parsed":{"info":{"mint":"M","owner":"O","tokenAmount":{"amount":"1",)"
         R"("decimals":6,"uiAmount":)" +
         ui_amount + R"(,"uiAmountString":"x"}},"type":"account"},"program":"spl-token"},"lamports":2039280}})";
}

TEST(RpcBalances, TokenBalanceAddsEveryAccountWithANumericAmount) {
  // The accounts that count are 12.5 + 7 - 0.5 = 19.0. The null, the quoted "3", the account whose
  // data is a plain string, the empty object and the bare 5 are skipped without failing the whole
  // read.
  const std::string many = R"({"context":{"slot":1},"value":[)" + account("12.5") + "," + account("null") + "," +
                           account("7") + "," + account(R"("3")") + "," + account("-0.5") +
                           R"(,{"account":{"data":"AAAA"}},{},5]})";
  EXPECT_EQ(read_token_balance(parsed(many)).value(), 19.0);
  EXPECT_EQ(read_token_balance(parsed(R"({"value":[]})")).value(), 0.0);
  EXPECT_EQ(read_token_balance(parsed(R"({"value":[)" + account("null") + "]}")).value(), 0.0);
  // A list without usable amounts is a balance of 0, as above, but a value that is missing or not
  // an array is an error. In the last input the result itself is an array, so it has no value
  // member.
  for (const char* result : {"null", "{}", R"({"value":null})", R"({"value":{}})", R"({"value":"[]"})", "[]"}) {
    auto r = read_token_balance(parsed(result));
    ASSERT_FALSE(r) << result;
    EXPECT_EQ(r.error().full(), "getTokenAccountsByOwner: no value") << result;
  }
}

TEST(RpcBalances, TokenBalanceOverTheWire) {
  FakeRpc fake;
  fake.result("getTokenAccountsByOwner",
              R"({"context":{"slot":1},"value":[)" + account("100.25") + "," + account("0.75") + "]}");
  auto r =
      with_rpc<double>(fake.url(), [](const Rpc& rpc) { return rpc.token_balance(kOwner, std::string(USDT_MINT)); });
  ASSERT_TRUE(r) << text_of(r);
  // 100.25 and 0.75 are exact in binary, so the sum can be compared with plain equality.
  EXPECT_EQ(*r, 101.0);
}

TEST(RpcSimulation, ErrorValueAndStringLogLinesInOrder) {
  // read_simulation returns a plain Simulation and not a Result. Log entries that are not strings,
  // here 7 and null, are dropped, and the remaining lines keep their order.
  auto failed = read_simulation(parsed(
      R"({"context":{"slot":1},"value":{"err":{"InstructionError":[2,{"Custom":6001}]},"logs":["Program A invoke [1]",7,null,"Program A failed"],"unitsConsumed":100}})"));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(velmora_core::json::compact(*failed.err), R"({"InstructionError":[2,{"Custom":6001}]})");
  EXPECT_EQ(failed.logs, (std::vector<std::string>{"Program A invoke [1]", "Program A failed"}));

  // A string error value is an error too.
  EXPECT_EQ(read_simulation(parsed(R"({"value":{"err":"AccountNotFound"}})")).err, json("AccountNotFound"));

  // A missing or null err leaves the field empty, and so does a missing or null value around it.
  // Logs that are not an array, as in the second input, give an empty list.
  const std::vector<const char*> passed = {R"({"value":{"err":null,"logs":["ok"]}})", R"({"value":{"logs":"ok"}})",
                                           R"({"context":{}})", "null", R"({"value":null})"};
  for (const char* result : passed) {
    auto s = read_simulation(parsed(result));
    EXPECT_FALSE(s.err) << result;
  }
  EXPECT_EQ(read_simulation(parsed(passed[0])).logs, std::vector<std::string>{"ok"});
  EXPECT_TRUE(read_simulation(parsed(passed[1])).logs.empty());
}

TEST(RpcSimulation, OverTheWire) {
  FakeRpc fake;
  fake.result("simulateTransaction", R"({"context":{"slot":1},"value":{"err":"BlockhashNotFound","logs":[]}})");
  auto r = with_rpc<Simulation>(fake.url(), [](const Rpc& rpc) { return rpc.simulate("AQID"); });
  // The call succeeds although the simulated transaction failed: the node's verdict is data in
  // r->err, while a JSON-RPC error member would make the Result itself fail.
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->err, json("BlockhashNotFound"));
  EXPECT_TRUE(r->logs.empty());
}

// One token balance entry of a transaction's meta.
std::string entry(const std::string& owner, const std::string& mint, const std::string& ui_amount) {
  // As in account, ui_amount goes in as raw JSON and the other amount fields are fixed at "1", so
  // a reader that used them would give different totals.
  return R"({"accountIndex":3,"mint":")" + mint + R"(","owner":")" + owner +
         R"(","programId":"Tokenkeg","uiTokenAmount":{"amount":"1","decimals":6,"uiAmount":)" + ui_amount +
         R"(,"uiAmountString":"1"}})";
}

TEST(RpcSettlement, OwnersChangeInTheMintAndTheFee) {
  const std::string owner = kOwner;
  const std::string usdt(USDT_MINT);
  // An empty expected value means that there is no transaction yet. It differs from
  // Settlement{0.0, 0.0}, which means that a transaction was found but had nothing to count.
  struct Case {
    std::string name;
    std::string result;
    std::optional<Settlement> expected;
  };
  // The change is the owner's sum in this mint after the transaction minus the sum before it:
  // 25.75 - 10.5 = 15.25, and 80 - 100 = -20. An owner absent from the first list starts from 0,
  // so 42.5 counts in full. In the mixed case only null and 3 match both owner and mint, giving
  // 3.0. The fee is in lamports, so 5000 / 1e9 = 0.000005; a fee that is not an unsigned integer
  // counts as 0.
  const std::vector<Case> cases = {
      {"not there yet", "null", std::nullopt},
      {"sold SOL for USDT",
       R"({"slot":5,"meta":{"fee":5000,"err":null,"preTokenBalances":[)" + entry(owner, usdt, "10.5") +
           R"(],"postTokenBalances":[)" + entry(owner, usdt, "25.75") + "]}}",
       Settlement{15.25, 0.000005}},
      {"bought SOL with USDT",
       R"({"meta":{"fee":10000,"preTokenBalances":[)" + entry(owner, usdt, "100") + R"(],"postTokenBalances":[)" +
           entry(owner, usdt, "80") + "]}}",
       Settlement{-20.0, 0.00001}},
      {"first purchase: only in postTokenBalances",
       R"({"meta":{"fee":5000,"preTokenBalances":[],"postTokenBalances":[)" + entry(owner, usdt, "42.5") + "]}}",
       Settlement{42.5, 0.000005}},
      {"no meta", R"({"slot":5,"transaction":{}})", Settlement{0.0, 0.0}},
      {"meta null", R"({"meta":null})", Settlement{0.0, 0.0}},
      {"other owner or other mint ignored; null amount adds nothing",
       R"({"meta":{"fee":0,"preTokenBalances":[)" + entry("SomeoneElse", usdt, "5") + "," +
           entry(owner, kOtherMint, "9") + R"(],"postTokenBalances":[)" + entry(owner, usdt, "null") + "," +
           entry(owner, kOtherMint, "1") + "," + entry("SomeoneElse", usdt, "50") + "," + entry(owner, usdt, "3") +
           "]}}",
       Settlement{3.0, 0.0}},
      {"lists that are not arrays", R"({"meta":{"fee":5000,"preTokenBalances":{},"postTokenBalances":"x"}})",
       Settlement{0.0, 0.000005}},
      {"negative fee", R"({"meta":{"fee":-5000}})", Settlement{0.0, 0.0}},
      {"fractional fee", R"({"meta":{"fee":5000.5}})", Settlement{0.0, 0.0}},
      {"fee as text", R"({"meta":{"fee":"5000"}})", Settlement{0.0, 0.0}},
      {"fee null", R"({"meta":{"fee":null}})", Settlement{0.0, 0.0}},
  };
  for (const auto& c : cases) {
    // The doubles are compared for exact equality. The token amounts are exact in binary, but the
    // fees are not, so a different way of scaling them could change the last bit and fail here.
    EXPECT_EQ(read_settlement(parsed(c.result), owner, usdt), c.expected) << c.name;
  }
  // Owner and mint compare byte for byte.
  EXPECT_EQ(read_settlement(parsed(R"({"meta":{"postTokenBalances":[)" + entry(owner, usdt, "1") + "]}}"), owner,
                            std::string(USDT_MINT).substr(0, 43)),
            (Settlement{0.0, 0.0}));
}

TEST(RpcSettlement, OverTheWire) {
  FakeRpc fake;
  fake.result("getTransaction", "null");
  auto pending = with_rpc<std::optional<Settlement>>(
      fake.url(), [](const Rpc& r) { return r.settlement("5sig", kOwner, std::string(USDT_MINT)); });
  // There are two layers to check: the Result says that the call worked, and the optional inside
  // it says whether the transaction was found. A caller waiting for settlement has to tell these
  // apart.
  ASSERT_TRUE(pending) << text_of(pending);
  EXPECT_FALSE(*pending);

  fake.result("getTransaction", R"({"meta":{"fee":5000,"preTokenBalances":[],"postTokenBalances":[)" +
                                    entry(kOwner, std::string(USDT_MINT), "17.5") + "]}}");
  auto settled = with_rpc<std::optional<Settlement>>(
      fake.url(), [](const Rpc& r) { return r.settlement("5sig", kOwner, std::string(USDT_MINT)); });
  ASSERT_TRUE(settled) << text_of(settled);
  EXPECT_EQ(*settled, (Settlement{17.5, 0.000005}));
}

TEST(RpcSignatureStatus, FirstEntryOfTheAnswer) {
  // An empty list, a null entry, a null value and a null result all mean that no status is known.
  // None of them is an error, unlike in the balance readers.
  EXPECT_EQ(first_signature_status(parsed(R"({"value":[]})")), std::nullopt);
  EXPECT_EQ(first_signature_status(parsed(R"({"value":[null]})")), std::nullopt);
  EXPECT_EQ(first_signature_status(parsed(R"({"value":null})")), std::nullopt);
  EXPECT_EQ(first_signature_status(parsed("null")), std::nullopt);
  // Only the first entry is read, so the null after it has no effect. The null err becomes an
  // empty optional, which leaves "finalized" as the only information.
  EXPECT_EQ(first_signature_status(parsed(
                R"({"value":[{"slot":1,"confirmations":null,"err":null,"confirmationStatus":"finalized"},null]})")),
            (SignatureStatus{std::nullopt, "finalized"}));
  // The two fields are read independently: a confirmationStatus that is not a string is left
  // empty, and the err value beside it is still kept as JSON.
  EXPECT_EQ(
      first_signature_status(parsed(R"({"value":[{"err":{"InstructionError":[0,"Custom"]},"confirmationStatus":7}]})")),
      (SignatureStatus{parsed(R"({"InstructionError":[0,"Custom"]})"), std::nullopt}));
}

}  // namespace
