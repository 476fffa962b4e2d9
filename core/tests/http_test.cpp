/*
 * Checks the HTTP client by sending real requests to in-process servers and comparing both ends:
 * the Result the caller gets and the requests the server recorded. A typical test registers
 * handlers, calls fetch or fetch_in_turn, which block until the coroutine has finished, and then
 * reads both records. Tests about shutdown, concurrency and cancellation drive their own context
 * or coroutine instead, because they depend on who still owns the client and when the context
 * stops. A few tests need no server and check only how URLs are built or how failure texts are
 * worded. The log tests share a fixture that raises the log level and restores it afterwards.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using velmora_core::Result;
using velmora_core::http::Client;
using velmora_core::http::ClientOptions;
using velmora_core::http::Request;
using velmora_core::http::Response;
using velmora_test::HttpReply;
using velmora_test::HttpRequestSeen;
using velmora_test::HttpServer;

// Sends one request with a fresh client on a two-thread context.
Result<Response> fetch(Request request, ClientOptions options = {}) {
  // The request and options go in as parameters, not captures: a coroutine moves its parameters
  // into its own frame, so they last as long as it does, whatever becomes of the lambda object.
  return velmora_test::run_async([](Request r, ClientOptions o) -> asio::awaitable<Result<Response>> {
    auto client = Client::create(co_await asio::this_coro::executor, std::move(o));
    // A failed creation comes back through the same Result as a failed request, so a test sees a
    // bad option as a failed fetch and not as an exception.
    if (!client) co_return std::unexpected(client.error());
    co_return co_await (*client)->send(std::move(r));
  }(std::move(request), std::move(options)));
}

// Sends the requests one after the other on one client.
std::vector<Result<Response>> fetch_in_turn(std::vector<Request> requests, ClientOptions options = {}) {
  // The client lives in the coroutine for the whole list, so a connection kept open by one request
  // can serve the next. Calling fetch several times could not show that, since it makes a new
  // client each time.
  return velmora_test::run_async(
      [](std::vector<Request> rs, ClientOptions o) -> asio::awaitable<std::vector<Result<Response>>> {
        // Unlike fetch, this throws if the client cannot be created; there is no single Result
        // here to carry the error.
        auto client = Client::create(co_await asio::this_coro::executor, std::move(o)).value();
        std::vector<Result<Response>> out;
        // Awaiting inside the loop means a request starts only after the one before it has ended,
        // and out[i] is the answer to rs[i]. A failure is stored like a success and does not stop
        // the loop.
        for (auto& r : rs) out.push_back(co_await client->send(std::move(r)));
        co_return out;
      }(std::move(requests), std::move(options)));
}

// Accepts both outcomes so that it can be streamed after any assertion on a result. For an error,
// the alternate format joins the whole chain, such as "request to <url> failed: cancelled", where
// message() alone gives just the first part.
std::string error_text(const Result<Response>& r) {
  if (r) return "(success, status " + std::to_string(r->status) + ")";
  return fmt::format("{:#}", r.error());
}

TEST(HttpClient, GetReturnsStatusAndRawBodyAndSendsTheUserAgent) {
  HttpServer srv;
  // The length is given because the text holds a NUL: without it the string would stop after "a".
  // The 10 bytes also include two that are not valid UTF-8 and a line break, so a body treated as
  // text would not compare equal.
  const std::string bytes("a\0b\xff\xfe\r\nend", 10);
  srv.on("/data", [&](const HttpRequestSeen&) { return HttpReply{200, bytes}; });
  srv.on("/created", [](const HttpRequestSeen&) { return HttpReply{201, "made"}; });

  auto r = fetch(Request::get(srv.url("/data")), {.user_agent = "velmora-test/1.0"});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bytes);

  // Sent with default options, so the second recorded request shows the default user agent,
  // checked below as "velmora".
  auto created = fetch(Request::get(srv.url("/created")));
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "made");

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/data");
  EXPECT_EQ(seen[0].header("User-Agent"), "velmora-test/1.0");
  EXPECT_EQ(seen[1].header("User-Agent"), "velmora");
}

// An empty option means the header is left out altogether, not sent with an empty value: the
// lookup must give nullopt, which differs from an empty string.
TEST(HttpClient, EmptyUserAgentSendsNoUserAgentHeader) {
  HttpServer srv;
  srv.on("/x", [](const HttpRequestSeen&) { return HttpReply{200}; });
  auto r = fetch(Request::get(srv.url("/x")), {.user_agent = ""});
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("User-Agent"), std::nullopt);
}

TEST(HttpClient, CompressedAnswersAreDecodedAndExtraHeadersSent) {
  HttpServer srv;
  // gzip of {"price":"101.25"}
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x28\xca\x4c\x4e\x55\xb2\x52\x32\x34\x30\xd4\x33\x32\x55"
      "\xaa\x05\x00\x7d\xee\xb5\x55\x12\x00\x00\x00",
      38);
  // The handler sends the compressed bytes and labels them gzip; the body check below compares
  // plain JSON, so it passes only if the client decoded them.
  srv.on("/gz", [&](const HttpRequestSeen&) { return HttpReply::json(gz).with_header("Content-Encoding", "gzip"); });
  auto r = fetch(Request::get(srv.url("/gz")).header("X-Plain", "one two").header("Accept", "text/csv"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body, R"({"price":"101.25"})");
  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.header("X-Plain"), "one two");
  EXPECT_EQ(seen.header("Accept"), "text/csv");
  // The test never sets this header. The client must offer gzip by itself, or a server would have
  // no reason to compress.
  EXPECT_THAT(seen.header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
}

// One query value as the caller gives it, and the exact text it must become in the request target.
struct EncodingCase {
  std::string value;
  std::string encoded;
};

// Encoding works on bytes, not characters: "é" is two bytes in UTF-8 and becomes %C3%A9, "€" is
// three and becomes %E2%82%AC. A space must be %20 and a plus sign %2B, so that neither can be
// read as the other.
TEST(HttpClient, QueryValuesArePercentEncodedAndRoundTrip) {
  const std::vector<EncodingCase> cases = {
      {"plain-._~AZaz09", "plain-._~AZaz09"},
      {"a&b=c", "a%26b%3Dc"},
      {"1+1", "1%2B1"},
      {"x#y", "x%23y"},
      {"/path?q", "%2Fpath%3Fq"},
      {"two words", "two%20words"},
      {"100%", "100%25"},
      {"é€", "%C3%A9%E2%82%AC"},
      {"", ""},
  };
  HttpServer srv;
  auto req = Request::get(srv.url("/q"));
  std::string expected = "/q";
  char sep = '?';
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // param changes the request in place, so the returned value can be ignored here while other
    // tests chain it.
    req.param("k" + std::to_string(i), cases[i].value);
    // The brackets matter: sep + "k" alone would add a char to a pointer instead of joining text.
    // For i = 1 this appends "&k1=a%26b%3Dc"; only the first pair gets the question mark.
    expected += sep + ("k" + std::to_string(i)) + "=" + cases[i].encoded;
    sep = '&';
  }
  // Keys go through the same encoding as values; otherwise the "=" and "&" in this one would split
  // it into other parameters.
  req.param("key with&=", "v");
  expected += "&key%20with%26%3D=v";

  EXPECT_EQ(req.full_url(), srv.base_url() + expected);
  auto r = fetch(req);
  // No handler is set for /q, so the result in r is not checked. What counts is the target the
  // server recorded.
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].target, expected);
}

TEST(HttpClient, FullUrlKeepsAnExistingQueryAndNoQueryMeansNoQuestionMark) {
  EXPECT_EQ(Request::get("http://h/p").full_url(), "http://h/p");
  // The address already has a question mark, so the new pair must be joined with "&". The existing
  // part is left as it was written.
  EXPECT_EQ(Request::get("http://h/p?a=1").param("b", "2 3").full_url(), "http://h/p?a=1&b=2%203");
  EXPECT_EQ(Request::get("http://h/p").param("s", "SOLUSDT").param("limit", "5").full_url(),
            "http://h/p?s=SOLUSDT&limit=5");
}

// A status the server answers with, its body, and the reason phrase the error message should show.
// An empty reason means that the message has the number alone.
struct StatusCase {
  int status;
  std::string body;
  std::string reason;
};

TEST(HttpClient, StatusesFrom400To599FailKeepingStatusAndBody) {
  const std::vector<StatusCase> cases = {
      {429, R"({"code":-1003,"msg":"Too many requests"})", "Too Many Requests"},
      {404, "no such route", "Not Found"},
      {500, "boom", "Internal Server Error"},
      {400, "", "Bad Request"},
      {599, "odd", ""},
  };
  HttpServer srv;
  // The handler holds cases by reference. That works because cases is declared before srv and is
  // therefore destroyed after it.
  srv.on_any([&](const HttpRequestSeen& req) {
    for (const auto& c : cases) {
      // Compares the path and not the target, because the requests below carry a query that would
      // break the match.
      if (req.path == "/s" + std::to_string(c.status)) return HttpReply{c.status, c.body};
    }
    // A request that matches no case gets a success, which then trips the ASSERT_FALSE below
    // instead of passing as some other error.
    return HttpReply{200, "?"};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string url = srv.url("/s" + std::to_string(c.status));
    auto r = fetch(Request::get(url).param("symbol", "SOL USDT"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().body(), c.body);
    std::string shown = url + "?symbol=SOL%20USDT";
    // The message names the full address with its encoded query. For 404 it starts "HTTP status
    // 404 Not Found for url (", while 599 has no reason phrase and gives "HTTP status 599 for url
    // (" with no doubled space.
    EXPECT_EQ(r.error().message(), c.reason.empty()
                                       ? fmt::format("HTTP status {} for url ({})", c.status, shown)
                                       : fmt::format("HTTP status {} {} for url ({})", c.status, c.reason, shown));
    // The status travels through added context.
    EXPECT_EQ(r.error().context("Jupiter").status(), c.status);
  }
}

TEST(HttpClient, SuccessAndRedirectStatusesBelow400AreNotErrors) {
  HttpServer srv;
  srv.on("/empty", [](const HttpRequestSeen&) { return HttpReply{204}; });
  // The Location is relative and carries a query, so the client has to resolve it against the
  // first address and keep "?x=1" when it follows.
  srv.on("/moved", [](const HttpRequestSeen&) { return HttpReply{301}.with_header("Location", "/here?x=1"); });
  srv.on("/here", [](const HttpRequestSeen&) { return HttpReply{200, "arrived"}; });
  auto empty = fetch(Request::get(srv.url("/empty")));
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");

  auto moved = fetch(Request::get(srv.url("/moved")));
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "arrived");
  EXPECT_EQ(srv.requests().back().target, "/here?x=1");
}

// The handler redirects /n to /n+1 without end. The client fetches /0 to /5, and the answer from
// /5 asks for a sixth redirect, which is refused. The error therefore names /5, the last address
// reached, and not /0 where the caller started.
TEST(HttpClient, RedirectsStopAfterFive) {
  HttpServer srv;
  srv.on_any([](const HttpRequestSeen& req) {
    int n = std::stoi(req.path.substr(1));
    return HttpReply{302}.with_header("Location", "/" + std::to_string(n + 1));
  });
  auto r = fetch(Request::get(srv.url("/0")));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r), "request to " + srv.base_url() + "/5 failed: more than 5 redirects");
  EXPECT_EQ(srv.requests().size(), 6u);  // the first request and five redirects
}

// The /result handler echoes method and body, so one string shows both effects: "GET:" means the
// method changed and the body was dropped, while the 307 must repeat the POST with its JSON
// intact.
TEST(HttpClient, PostRedirectedWith303BecomesGetAnd307KeepsTheBody) {
  HttpServer srv;
  srv.on("/see", [](const HttpRequestSeen&) { return HttpReply{303}.with_header("Location", "/result"); });
  srv.on("/temp", [](const HttpRequestSeen&) { return HttpReply{307}.with_header("Location", "/result"); });
  srv.on("/result", [](const HttpRequestSeen& req) { return HttpReply{200, req.method + ":" + req.body}; });
  auto see = fetch(Request::post(srv.url("/see")).json(R"({"a":1})"));
  ASSERT_TRUE(see) << error_text(see);
  EXPECT_EQ(see->body, "GET:");
  auto temp = fetch(Request::post(srv.url("/temp")).json(R"({"a":1})"));
  ASSERT_TRUE(temp) << error_text(temp);
  EXPECT_EQ(temp->body, R"(POST:{"a":1})");
}

TEST(HttpClient, SensitiveHeadersDoNotFollowARedirectToAnotherOrigin) {
  HttpServer first;
  // A second server differs from the first by its port, which is enough to make it another origin.
  HttpServer other;
  first.on("/same", [](const HttpRequestSeen&) { return HttpReply{302}.with_header("Location", "/landing"); });
  first.on("/away", [&](const HttpRequestSeen&) {
    return HttpReply{302}.with_header("Location", other.url("/landing"));
  });
  auto req = [](std::string url) {
    // The third argument marks a header as sensitive. The plain header beside it shows that only
    // the marked one is withheld.
    return Request::get(std::move(url)).header("x-api-key", "k-123", true).header("x-plain", "p");
  };
  (void)fetch(req(first.url("/same")));  // /landing answers 404, which does not matter here
  ASSERT_EQ(first.requests().size(), 2u);
  // Entry 1 is the follow-up to /landing on the same server, where the key must still be sent.
  EXPECT_EQ(first.requests()[1].header("x-api-key"), "k-123");

  (void)fetch(req(first.url("/away")));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("x-api-key"), std::nullopt);
  EXPECT_EQ(other.requests()[0].header("x-plain"), "p");
}

TEST(HttpClient, PostSendsTheJsonBodyWithItsContentType) {
  HttpServer srv;
  srv.on("/rpc", [](const HttpRequestSeen& req) { return HttpReply::json(R"({"result":)" + req.body + "}"); });
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["é & ="]})";
  auto r = fetch(Request::post(srv.url("/rpc")).json(body));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body, R"({"result":)" + body + "}");
  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The length must count bytes: "é" in the body takes two, and size() counts it that way too.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
  // The body must go out at once, without first asking the server for permission to continue.
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST(HttpClient, TimesOutOnABodyThatTricklesPastTheClientTimeOut) {
  HttpServer srv;
  // 200 pieces of 5 bytes, 100 ms apart: about 20 s in all.
  srv.on("/slow", [](const HttpRequestSeen&) { return HttpReply{200, std::string(1000, 'x')}.trickled(5, 100ms); });
  std::string url = srv.url("/slow");

  // Bytes keep arriving every 100 ms, so a limit on idle time would never trip. The time-out has
  // to cover the transfer as a whole.
  auto by_client = fetch(Request::get(url), {.timeout = 300ms});
  ASSERT_FALSE(by_client);
  EXPECT_THAT(error_text(by_client), testing::StartsWith("request to " + url + " failed: Operation timed out after "));
  // message() gives only the outer part of the error; the time-out detail sits one level below it
  // and shows up in error_text. No status is reported, since this is a failed transfer and not an
  // error answer.
  EXPECT_EQ(by_client.error().message(), "request to " + url + " failed");
  EXPECT_EQ(by_client.error().status(), std::nullopt);

  // The request's own time-out overrides the client's.
  auto by_request = fetch(Request::get(url).with_timeout(300ms), {.timeout = 60s});
  ASSERT_FALSE(by_request);
  EXPECT_THAT(error_text(by_request), testing::StartsWith("request to " + url + " failed: Operation timed out after "));
}

TEST(HttpClient, ADelayedAnswerWithinTheTimeOutSucceeds) {
  HttpServer srv;
  srv.on("/late", [](const HttpRequestSeen&) { return HttpReply{200, "ok"}.delayed(200ms); });
  auto r = fetch(Request::get(srv.url("/late")), {.timeout = 20s});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpClient, ADroppedConnectionIsAnError) {
  HttpServer srv;
  srv.on("/drop", [](const HttpRequestSeen&) { return HttpReply::close_without_answer(); });
  std::string url = srv.url("/drop");
  auto r = fetch(Request::get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r), "request to " + url + " failed: Empty reply from server");
}

TEST(HttpClient, NothingListeningIsAnError) {
  // The address outlives the server: it is taken inside the block, and leaving the block destroys
  // the server, so the later request finds its port closed.
  std::string url;
  {
    HttpServer gone;
    url = gone.url("/x");
  }
  auto r = fetch(Request::get(url));
  ASSERT_FALSE(r);
  const std::string text = error_text(r);
  EXPECT_THAT(text, testing::StartsWith("request to " + url + " failed: Failed to connect to 127.0.0.1 port "));
  // The library's text for the code ends its own detail: said once.
  std::size_t said = 0;
  // Counts the matches by searching again from one past the last hit, until find gives npos.
  for (auto at = text.find("Couldn't connect to server"); at != std::string::npos;
       at = text.find("Couldn't connect to server", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << text;
}

// What the transfer library says of a failure, in one wording: its detail for the transfer
// when it wrote one, else the text of the failure's code.
TEST(HttpClient, TransferFailuresSayOneWording) {
  // Each case holds the text for the failure's code, the detail of the transfer, and the chain
  // expected from both. A detail that is empty or only white space gives way to the code's text,
  // and a trailing line break or ": " is cut off.
  const struct {
    const char* text;
    const char* detail;
    std::vector<std::string> chain;
  } cases[] = {
      {"Couldn't connect to server", "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"}},
      {"Couldn't connect to server", "Couldn't connect to server", {"Couldn't connect to server"}},
      {"Couldn't connect to server", "Couldn't connect to server\n", {"Couldn't connect to server"}},
      {"Couldn't connect to server", "", {"Couldn't connect to server"}},
      {"Couldn't connect to server", " \r\n", {"Couldn't connect to server"}},
      {"", "Empty reply from server", {"Empty reply from server"}},
      {"Couldn't connect to server", "Couldn't connect to server: ", {"Couldn't connect to server"}},
      {"Timeout was reached", "Operation timed out after 300 milliseconds with 0 bytes received",
       {"Operation timed out after 300 milliseconds with 0 bytes received"}},
      {"Server returned nothing (no headers, no data)", "Empty reply from server", {"Empty reply from server"}},
      {"Couldn't resolve host name", "Could not resolve host: nowhere.test", {"Could not resolve host: nowhere.test"}},
      {"SSL peer certificate or SSH remote key was not OK", "SSL certificate problem: self-signed certificate",
       {"SSL certificate problem: self-signed certificate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.detail);
    // Comparing the whole chain, not just its text, also shows that the two inputs end up as one
    // entry and not as a cause under a heading.
    EXPECT_EQ(velmora_core::http::transfer_failure(c.text, c.detail).chain(), c.chain);
  }
}

// A TCP port on loopback that takes connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  // The address is zeroed, so the port is 0 and bind lets the system pick a free one; getsockname
  // then reads back which it was. The checks run in the order socket, bind, listen, getsockname,
  // and the first failure throws.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    // The port comes back in network byte order and must be converted before it can be printed in
    // an address.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  // The object owns its descriptor and closes it on destruction, so a copy would close the same
  // number twice, possibly after it had been given to something else.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Real failures of the transfer library, each made on this machine: every one reads in one
// wording, never the code's text beside the detail that says the same cause.
TEST(HttpClient, RealTransferFailuresReadInOneWording) {
  HttpServer plain;
  plain.on("/drop", [](const HttpRequestSeen&) { return HttpReply::close_without_answer(); });
  HttpServer tls({.tls = true});
  tls.on("/x", [](const HttpRequestSeen&) { return HttpReply{200, "over tls"}; });
  SilentPort silent;
  std::string closed;
  {
    HttpServer gone;
    closed = gone.url("/x");
  }
  // Each case provokes one kind of failure. The 300 ms is only for the port that never answers;
  // the others get 20 s, so that their own cause ends them before the time-out can.
  const struct {
    const char* what;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string starts;      // the one wording, as it begins
    const char* code_text;   // the library's text for the failure's code
  } cases[] = {
      {"nothing listens", closed, 20s, "Failed to connect to 127.0.0.1 port ", "Couldn't connect to server"},
      {"no answer in time", silent.url("/x"), 300ms, "Operation timed out after ", "Timeout was reached"},
      {"closed without an answer", plain.url("/drop"), 20s, "Empty reply from server",
       "Server returned nothing (no headers, no data)"},
      // Served with the test certificate, which the system's authorities do not know.
      {"certificate not trusted", tls.url("/x"), 20s, "SSL certificate problem: ",
       "SSL peer certificate or SSH remote key was not OK"},
      // The library writes no detail for it: its code's text alone.
      {"malformed address", "http://127.0.0.1:99999/x", 20s, "URL using bad/illegal format or missing URL",
       "URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(Request::get(c.url).with_timeout(c.timeout));
    ASSERT_FALSE(r);
    const auto& chain = r.error().chain();
    // Two entries are expected: the request that failed, then its cause. A third would mean that
    // the code's text and the detail were both kept.
    ASSERT_EQ(chain.size(), 2u) << error_text(r);
    EXPECT_EQ(chain[0], "request to " + c.url + " failed");
    EXPECT_THAT(chain[1], testing::StartsWith(c.starts));
    // The code's text, if the detail says it at all, comes once and not as a heading.
    EXPECT_FALSE(chain[1].starts_with(std::string(c.code_text) + ": ")) << chain[1];
    const auto first = chain[1].find(c.code_text);
    // The first and last positions are equal when the text occurs once, and also when it is
    // absent, as both are then npos. Only a repeat makes them differ.
    EXPECT_EQ(first, chain[1].rfind(c.code_text)) << chain[1];
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreFetched) {
  auto r = fetch(Request::get("file:///etc/passwd"));
  ASSERT_FALSE(r);
  // Checks just the outer part of the error, leaving the wording of the cause open.
  EXPECT_THAT(error_text(r), HasSubstr("request to file:///etc/passwd failed"));
}

TEST(HttpClient, AnswersLargerThanTheLimitFail) {
  HttpServer srv;
  srv.on("/big", [](const HttpRequestSeen&) { return HttpReply{200, std::string(100'000, 'b')}; });
  std::string url = srv.url("/big");
  auto r = fetch(Request::get(url), {.max_body_bytes = 10'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r), "request to " + url + " failed: response body larger than 10000 bytes");
  // The limit is inclusive: a body of exactly 100,000 bytes passes a limit of 100,000.
  auto fits = fetch(Request::get(url), {.max_body_bytes = 100'000});
  ASSERT_TRUE(fits) << error_text(fits);
}

// Sensitive values must stay out of every log line and error text, on every path.
class SensitiveHeader : public testing::Test {
 protected:
  // Raises the client's own log target to trace, where headers are logged, and keeps everything
  // else at warn. At a higher level the secret would be missing from the log for the wrong reason.
  void SetUp() override {
    velmora_core::log::init(*velmora_core::log::Filter::parse("warn,velmora_core::http=trace"), false);
  }
  // Goes back to the environment's log settings so that trace output does not carry over into
  // tests that run later in the same process.
  void TearDown() override { velmora_core::log::init_from_env(); }

  // Builds a request with one sensitive header and one plain one. The plain value must appear in
  // the log, which proves that headers were logged when the secret is found absent.
  static Request keyed(std::string url) {
    return Request::get(std::move(url)).header("x-api-key", kSecret, true).header("x-plain", "visible-value");
  }
  static constexpr const char* kSecret = "s3cr3t-KEY-0451";
  // The test framework builds a new fixture object for each test, so the server starts with no
  // recorded requests.
  HttpServer srv;
};

TEST_F(SensitiveHeader, ReachesTheServerButNoLogLine) {
  srv.on("/ok", [](const HttpRequestSeen&) { return HttpReply{200, "fine"}; });
  velmora_test::LogCapture logs;
  auto r = fetch(keyed(srv.url("/ok")));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(srv.requests().at(0).header("x-api-key"), kSecret);
  // Headers are logged at trace level, so the check below is not vacuous.
  EXPECT_TRUE(logs.contains("visible-value")) << logs.text();
  EXPECT_TRUE(logs.contains("x-api-key")) << logs.text();
  EXPECT_FALSE(logs.contains(kSecret)) << logs.text();
}

TEST_F(SensitiveHeader, StaysOutOfLogsAndErrorsWhenRequestsFail) {
  srv.on("/denied", [](const HttpRequestSeen&) { return HttpReply{401, "bad key"}; });
  srv.on("/drop", [](const HttpRequestSeen&) { return HttpReply::close_without_answer(); });
  srv.on("/slow", [](const HttpRequestSeen&) { return HttpReply{200, std::string(100, 'x')}.trickled(1, 100ms); });
  velmora_test::LogCapture logs;
  // A braced list is evaluated from left to right and fetch blocks, so the five requests run one
  // by one and the indexes below match this order. The last two hold a line break and a NUL in a
  // header value, and must be refused before anything is sent.
  std::vector<Result<Response>> results = {
      fetch(keyed(srv.url("/denied"))),
      fetch(keyed(srv.url("/drop"))),
      fetch(keyed(srv.url("/slow")).with_timeout(300ms)),
      fetch(keyed(srv.url("/bad")).header("x-injected", "a\r\nHost: evil", true)),
      fetch(keyed(srv.url("/bad")).header("x-injected", std::string("a\0b", 3))),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_THAT(error_text(r), Not(HasSubstr(kSecret)));
    // The body is the server's answer and is kept in the error apart from its text, so it is
    // checked separately.
    EXPECT_THAT(r.error().body(), Not(HasSubstr(kSecret)));
  }
  EXPECT_EQ(results[0].error().status(), 401);
  // Both refused headers have the same name, but this one was marked sensitive, so the error hides
  // even the name. The next, unmarked one may be named.
  EXPECT_EQ(error_text(results[3]), "request to " + srv.base_url() + "/bad failed: invalid header \"(hidden)\"");
  EXPECT_EQ(error_text(results[4]), "request to " + srv.base_url() + "/bad failed: invalid header \"x-injected\"");
  EXPECT_EQ(srv.requests().size(), 3u);  // the invalid headers never went out
  EXPECT_TRUE(logs.contains("visible-value")) << logs.text();
  EXPECT_FALSE(logs.contains(kSecret)) << logs.text();
  // "evil" is part of the refused sensitive value, so a header that never goes out must stay out
  // of the log as well.
  EXPECT_FALSE(logs.contains("evil")) << logs.text();
}

TEST(HttpClient, AContextEndingWithARequestInFlightFreesTheWaitingCaller) {
  HttpServer server;
  server.on("/slow", [](const HttpRequestSeen&) { return HttpReply(200, "late").delayed(30s); });
  // The weak pointers are declared outside the block so that they can tell, after the context is
  // destroyed, whether anything still owns the objects.
  std::weak_ptr<int> caller_state;
  std::weak_ptr<Client> client_seen;
  {
    asio::io_context context;
    // This pointer is moved into the coroutine's frame, which makes the frame its only owner. It
    // can expire only if the suspended frame is destroyed.
    auto state = std::make_shared<int>(1);
    caller_state = state;
    auto client = Client::create(context.get_executor(), {}).value();
    client_seen = client;
    // The caller keeps the client in its suspended frame, as every user does.
    asio::co_spawn(
        context,
        [](std::shared_ptr<Client> c, std::shared_ptr<int> s, std::string url) -> asio::awaitable<void> {
          (void)co_await c->send(Request::get(url));
          (void)s;
        }(std::move(client), std::move(state), server.url("/slow")),
        asio::detached);
    // Runs the context in slices of 10 ms until the server has seen the request, for at most 500
    // slices or about 5 s. Leaving the block earlier would destroy the context before anything was
    // in flight.
    for (int i = 0; server.requests().empty() && i < 500; ++i) context.run_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
  }
  // The context is gone: the request is dropped unanswered and nothing keeps the other alive.
  EXPECT_TRUE(caller_state.expired());
  // The frame owns the client, and the client's pending request is what would resume the frame. If
  // that formed a ring of owners, neither pointer would expire.
  EXPECT_TRUE(client_seen.expired());
}

TEST(HttpClient, SequentialRequestsToOneHostReuseTheConnection) {
  HttpServer srv;
  srv.on_any([](const HttpRequestSeen& req) { return HttpReply{200, req.target}; });
  auto results = fetch_in_turn({Request::get(srv.url("/a")), Request::get(srv.url("/b")),
                                Request::post(srv.url("/c")).json("{}")});
  for (const auto& r : results) ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(results[1]->body, "/b");
  // Three requests, one of them a POST, over one accepted connection: a change of method must not
  // open a new one.
  EXPECT_EQ(srv.connections_accepted(), 1u);
  for (const auto& seen : srv.requests()) EXPECT_EQ(seen.connection, 1u);
}

// Each answer ends its connection, so descriptor numbers are reused over and over.
TEST(HttpClient, ConnectionsClosedByTheServerAreReplaced) {
  HttpServer srv;
  // The body echoes the target, and each request has its own path, so an answer delivered to the
  // wrong request would show.
  srv.on_any([](const HttpRequestSeen& req) { return HttpReply{200, req.target}.with_header("Connection", "close"); });
  std::vector<Request> requests;
  for (int i = 0; i < 20; ++i) requests.push_back(Request::get(srv.url("/n" + std::to_string(i))));
  auto results = fetch_in_turn(std::move(requests));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(results[static_cast<std::size_t>(i)]) << error_text(results[static_cast<std::size_t>(i)]);
    EXPECT_EQ(results[static_cast<std::size_t>(i)]->body, "/n" + std::to_string(i));
  }
  // Each answer announces that the connection closes, so 20 requests need 20 connections. Fewer
  // would mean that the client tried to use a finished one.
  EXPECT_EQ(srv.connections_accepted(), 20u);
}

TEST(HttpClient, TlsVerifiesAgainstTheAddedAuthority) {
  HttpServer srv({.tls = true});
  srv.on("/secure", [](const HttpRequestSeen&) { return HttpReply{200, "over tls"}; });
  ASSERT_THAT(srv.base_url(), testing::StartsWith("https://"));

  auto trusted = fetch_in_turn({Request::get(srv.url("/secure")), Request::get(srv.url("/secure"))},
                               {.ca_file = velmora_test::test_ca_file()});
  for (const auto& r : trusted) {
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->body, "over tls");
  }
  // Read before the later fetches, which use new clients and so open connections of their own. One
  // connection for two requests shows that reuse works over TLS too.
  EXPECT_EQ(srv.connections_accepted(), 1u);

  // The same server under its host name, which the certificate names too.
  std::string by_name = "https://localhost:" + std::to_string(srv.port()) + "/secure";
  auto named = fetch(Request::get(by_name), {.ca_file = velmora_test::test_ca_file()});
  ASSERT_TRUE(named) << error_text(named);

  // No authority file is given, so the test certificate cannot be verified and the request must
  // fail.
  auto refused = fetch(Request::get(srv.url("/secure")));
  ASSERT_FALSE(refused);
  EXPECT_THAT(error_text(refused),
              testing::StartsWith("request to " + srv.base_url() + "/secure failed: SSL certificate problem: "));
  EXPECT_THAT(error_text(refused), HasSubstr("certificate"));
  EXPECT_EQ(srv.requests().size(), 3u);  // the refused request never reached the server
}

TEST(HttpClient, AMissingAuthorityFileFailsCreation) {
  asio::io_context io;
  // The file is checked when the client is made, so a wrong path shows up here and not at the
  // first TLS request. The context never needs to run.
  auto c = Client::create(io.get_executor(), {.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(c);
  EXPECT_EQ(fmt::format("{:#}", c.error()), "cannot read the CA file /nonexistent/ca.pem");
}

// Several requests in flight at once on one client, on a two-thread context;
// the client is dropped right after they start, which must not end them.
TEST(HttpClient, ConcurrentRequestsOnOneClientEachGetTheirOwnAnswer) {
  HttpServer srv;
  srv.on("/echo", [](const HttpRequestSeen& req) {
    // Answers arrive out of order: later ids wait less.
    int id = std::stoi(req.query.substr(3));
    // The query "id=7" gives 7 after the first three characters are cut. That answer waits 20 *
    // (10 - 7) = 60 ms, while id 0 waits 200 ms and id 9 only 20 ms.
    return HttpReply{200, "answer " + req.query}.delayed(std::chrono::milliseconds(20 * (10 - id)));
  });
  constexpr int kCount = 10;
  // Filled with errors up front, so a request whose handler never ran, or ended with an exception,
  // fails the check below. The vector is declared before the context because the handlers write to
  // it.
  std::vector<Result<Response>> results(kCount, std::unexpected(velmora_core::Error("not run")));
  {
    asio::io_context io;
    auto client = Client::create(io.get_executor(), {}).value();
    for (int i = 0; i < kCount; ++i) {
      // The handlers can run on either thread. They need no lock, since each writes only its own
      // element and the vector is never resized.
      asio::co_spawn(io, client->send(Request::get(srv.url("/echo")).param("id", std::to_string(i))),
                     [&results, i](std::exception_ptr e, Result<Response> r) {
                       if (!e) results[static_cast<std::size_t>(i)] = std::move(r);
                     });
    }
    // From here the pending sends must themselves keep alive whatever they use of the client, as
    // the test holds no other pointer to it.
    client.reset();
    std::thread second([&] { io.run(); });
    // run returns once no work is left, so after both threads are done, every handler has run and
    // the results can be read without a lock.
    io.run();
    second.join();
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[static_cast<std::size_t>(i)]) << error_text(results[static_cast<std::size_t>(i)]);
    EXPECT_EQ(results[static_cast<std::size_t>(i)]->body, "answer id=" + std::to_string(i));
  }
  EXPECT_EQ(srv.requests().size(), static_cast<std::size_t>(kCount));
}

// Races a request that hangs against a short timer, then sends another.
asio::awaitable<std::pair<Result<Response>, Result<Response>>> race_then_send(std::string hang_url, std::string ok_url) {
  // The client, the request and the timer share one strand, so their handlers never run at the
  // same time even when several threads run the context.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto client = Client::create(strand, {}).value();
  asio::steady_timer timer(strand, 300ms);
  // The first operation to finish cancels the other, but the group completes only when both have
  // ended. With a server that waits 30 s, the timer wins after 300 ms, and first then holds the
  // result of the cancelled request.
  auto [order, ex, first, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, client->send(Request::get(hang_url)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A cancelled request is expected to end with an error in its Result. An exception out of the
  // coroutine is something else and is passed on to the test.
  if (ex) std::rethrow_exception(ex);
  // Uses the same client on purpose, to show that the cancelled transfer left it able to work.
  auto second = co_await client->send(Request::get(ok_url));
  co_return std::pair{std::move(first), std::move(second)};
}

TEST(HttpClient, ACancelledRequestEndsWithAnErrorAndTheClientGoesOn) {
  HttpServer srv;
  srv.on("/hang", [](const HttpRequestSeen&) { return HttpReply{200, "late"}.delayed(30s); });
  srv.on("/ok", [](const HttpRequestSeen&) { return HttpReply{200, "fine"}; });
  std::string hang = srv.url("/hang");
  auto [cancelled, after] = velmora_test::run_async(race_then_send(hang, srv.url("/ok")));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(error_text(cancelled), "request to " + hang + " failed: cancelled");
  ASSERT_TRUE(after) << error_text(after);
  EXPECT_EQ(after->body, "fine");
}

// A context shut down while a request is in flight frees the transfer with it.
TEST(HttpClient, StoppingTheContextMidRequestDoesNotCrash) {
  HttpServer srv;
  // Held by pointer so that the test can destroy the context at a chosen moment, before the final
  // checks.
  auto io = std::make_unique<asio::io_context>();
  srv.on("/hang", [&](const HttpRequestSeen&) {
    // Stopping from inside the handler guarantees that the request has reached the server and is
    // still unanswered at that point.
    io->stop();
    return HttpReply{200, "late"}.delayed(30s);
  });
  bool completed = false;
  {
    auto client = Client::create(io->get_executor(), {}).value();
    asio::co_spawn(*io, client->send(Request::get(srv.url("/hang"))),
                   [&](std::exception_ptr, Result<Response>) { completed = true; });
    std::thread second([&] { io->run(); });
    // stop makes run return on both threads although the request is still pending. That leftover
    // work is what the destruction below has to clean up.
    io->run();
    second.join();
    client.reset();
  }
  // Destroying the context discards the pending operations without calling their handlers, so
  // completed must still be false afterwards.
  io.reset();
  EXPECT_FALSE(completed);
  EXPECT_EQ(srv.requests().size(), 1u);
}

}  // namespace
