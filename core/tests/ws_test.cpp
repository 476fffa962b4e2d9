/*
 * Drives the WebSocket client against a local test server and checks both ends: what the client's
 * coroutines read or fail with, and what the server recorded. The tests of an open connection run
 * twice, over plain TCP and over TLS, through one parameterized fixture. Separate tests cover
 * certificate checks, failed connects, address parsing and the release of a reader when its
 * context is destroyed. In most tests the server's behaviour is set first, then a coroutine runs
 * to its end, and the server's records are compared last.
 */
#include "platform/ws.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
using velmora_core::Result;
using velmora_core::ws::Address;
using velmora_core::ws::ConnectOptions;
using velmora_core::ws::Connection;
using velmora_core::ws::Message;
using velmora_test::run_async;
using velmora_test::WsPeer;
using velmora_test::WsServer;
using Kind = Message::Kind;

// The URL and options are taken by value because the coroutine may suspend: its frame then owns
// them, whatever happens to the caller's arguments. The connection uses the executor of the
// coroutine that awaits this one.
asio::awaitable<Result<std::unique_ptr<Connection>>> connect(std::string url, ConnectOptions options = {}) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await Connection::connect(ex, std::move(url), std::move(options));
}

// Connects and lets the connection go again inside the context it belongs to.
asio::awaitable<Result<void>> try_connect(std::string url, ConnectOptions options = {}) {
  auto conn = co_await connect(std::move(url), std::move(options));
  if (!conn) co_return std::unexpected(conn.error());
  co_return Result<void>{};
}

// The alternate format puts the context in front of the cause, as in "read: connection closed".
// The tests match this text, so they check which stage failed as well as why.
std::string error_text(const velmora_core::Error& e) { return fmt::format("{:#}", e); }

// Every behaviour of an open connection holds over plain TCP and over TLS alike.
class WsConnection : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  ConnectOptions options() const {
    ConnectOptions o;
    // The TLS case with no CA file, further down, is refused, so the TLS variant cannot connect
    // without this.
    if (tls()) o.ca_file = velmora_test::test_ca_file();
    return o;
  }
  // The server is a member, so it exists before the test body installs handlers and goes away
  // after the body has ended. The test parameter is already set when the fixture is constructed.
  WsServer srv{{.tls = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(Transport, WsConnection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(WsConnection, TextAndBinaryRoundTrip) {
  // One received frame brings two replies, which is why the client sends once and reads twice.
  srv.on_text([](WsPeer& p, std::string_view frame) {
    p.send_text("echo:" + std::string(frame));
    // The explicit length of 3 is needed because the first byte is zero: built from the bare
    // literal, the string would be empty.
    p.send_binary(std::string("\x00\x01\xff", 3));
  });
  auto opts = options();
  opts.user_agent = "velmora-test";
  opts.headers = {{"X-Probe", "42"}};
  // The coroutine reaches its captures through the lambda object, which must therefore outlive it.
  // The temporary lives until the end of this full expression, after run_async has returned.
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url("/stream?s=btc"), opts);
    // Coroutine bodies use EXPECT with an explicit co_return because a fatal ASSERT expands to a
    // plain return statement, which a coroutine may not contain.
    EXPECT_TRUE(conn) << (conn ? "" : error_text(conn.error()));
    if (!conn) co_return;
    auto sent = co_await (*conn)->send_text("hello");
    EXPECT_TRUE(sent);
    auto first = co_await (*conn)->read();
    auto second = co_await (*conn)->read();
    // Comparing whole Results means that a failed read simply compares unequal and is never
    // dereferenced. The last member is the close code, 0 for anything but a close.
    EXPECT_EQ(first, (Result<Message>(Message{Kind::Text, "echo:hello", 0})));
    EXPECT_EQ(second, (Result<Message>(Message{Kind::Binary, std::string("\x00\x01\xff", 3), 0})));
  }());
  auto peer = srv.wait_peer(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(peer->target(), "/stream?s=btc");
  EXPECT_EQ(peer->request_header("User-Agent"), "velmora-test");
  EXPECT_EQ(peer->request_header("X-Probe"), "42");
  // The port is part of the Host header because the server does not listen on the scheme's default
  // port. The address table below shows the default being left out.
  EXPECT_EQ(peer->request_header("Host"), fmt::format("127.0.0.1:{}", srv.port()));
}

TEST_P(WsConnection, ServerPingReachesReaderInOrderAndIsAnswered) {
  // The pings sit between two texts, so the expected list fails if they are hidden from the reader
  // or overtake a text.
  srv.on_connect([](WsPeer& p) {
    p.send_text("before");
    p.send_ping("p1");
    p.send_ping("p2");
    p.send_text("after");
  });
  std::vector<Message> got;
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    for (int i = 0; i < 4; ++i) {
      auto m = co_await (*conn)->read();
      EXPECT_TRUE(m) << (m ? "" : error_text(m.error()));
      if (!m) co_return;
      got.push_back(*m);
    }
  }());
  EXPECT_EQ(got, (std::vector<Message>{{Kind::Text, "before", 0},
                                       {Kind::Ping, "p1", 0},
                                       {Kind::Ping, "p2", 0},
                                       {Kind::Text, "after", 0}}));
  auto peer = srv.wait_peer(0);
  ASSERT_TRUE(peer);
  // Having read the pings does not prove that the answers have reached the server, so the test
  // waits for both before comparing them.
  ASSERT_TRUE(peer->wait_for_pongs(2));
  EXPECT_EQ(peer->pongs(), (std::vector<std::string>{"p1", "p2"}));
}

// The connection keeps reading ahead, so a ping is answered before anyone calls read().
TEST_P(WsConnection, PingIsAnsweredWhileNobodyReads) {
  srv.on_connect([](WsPeer& p) { p.send_ping("early"); });
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto peer = srv.wait_peer(0);
    EXPECT_TRUE(peer && peer->wait_for_pongs(1));  // blocks this thread; the other one serves the connection
    // The early answer must not use up the ping: it is still queued for the first read.
    auto m = co_await (*conn)->read();
    EXPECT_EQ(m, (Result<Message>(Message{Kind::Ping, "early", 0})));
  }());
}

TEST_P(WsConnection, ServerCloseReachesReaderWithItsCode) {
  // The text goes out just before the close frame, to show that data already sent is delivered
  // ahead of the close.
  srv.on_connect([](WsPeer& p) {
    p.send_text("last");
    p.send_close(4001, "going away");
  });
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto last = co_await (*conn)->read();
    auto close = co_await (*conn)->read();
    // The close itself arrives as a message with its code and reason. Only the read after it
    // fails, so a reader can tell an orderly end from a lost connection.
    auto after = co_await (*conn)->read();
    EXPECT_EQ(last, (Result<Message>(Message{Kind::Text, "last", 0})));
    EXPECT_EQ(close, (Result<Message>(Message{Kind::Close, "going away", 4001})));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(error_text(after.error()), "read: connection closed");
    }
    // Sending after the close fails instead of pretending success.
    auto sent = co_await (*conn)->send_text("late");
    EXPECT_FALSE(sent);
  }());
  auto peer = srv.wait_peer(0);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(peer->close_code(), 4001);  // the client echoes the code in its reply
}

TEST_P(WsConnection, AbruptDropIsAnErrorNotAClose) {
  srv.on_connect([](WsPeer& p) {
    p.send_text("one");
    p.drop();
  });
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto one = co_await (*conn)->read();
    EXPECT_EQ(one, (Result<Message>(Message{Kind::Text, "one", 0})));
    auto lost = co_await (*conn)->read();
    EXPECT_FALSE(lost);
    if (!lost) {
      // Only the prefix is fixed here. No Close message may appear, since the peer sent no close
      // frame before dropping the connection.
      EXPECT_TRUE(error_text(lost.error()).starts_with("read: ")) << error_text(lost.error());
    }
    EXPECT_TRUE((*conn)->stream_ended());
  }());
}

// The close runs while the reader waits: the reader ends with "connection closed".
TEST_P(WsConnection, ClientCloseCompletesTheHandshake) {
  std::string reader_end;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    Connection& c = **conn;
    auto reader = [&]() -> asio::awaitable<void> {
      // Messages that arrive before the end are skipped, so the result does not depend on whether
      // a close message is delivered before the error.
      for (;;) {
        auto m = co_await c.read();
        if (!m) {
          reader_end = error_text(m.error());
          co_return;
        }
      }
    };
    auto closer = [&]() -> asio::awaitable<void> {
      auto closed = co_await c.close(1000, "bye");
      EXPECT_TRUE(closed) << (closed ? "" : error_text(closed.error()));
    };
    // The && operator completes only when both coroutines have finished, which keeps conn, and so
    // the reference c, valid for as long as either of them uses it.
    co_await (reader() && closer());
  }());
  EXPECT_EQ(reader_end, "read: connection closed");
  auto peer = srv.wait_peer(0);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(peer->close_code(), 1000);
}

// One reader coroutine and two writer coroutines work on one connection at once, on a
// two-thread context: every frame arrives, each writer's frames in its own order.
TEST_P(WsConnection, ConcurrentReaderAndWriters) {
  constexpr int kPerWriter = 150;
  srv.on_text([](WsPeer& p, std::string_view frame) { p.send_text("r:" + std::string(frame)); });
  std::vector<std::string> replies;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    Connection& c = **conn;
    auto reader = [&]() -> asio::awaitable<void> {
      // The reader stops by count, at 2 * 150 = 300 text replies, because nobody closes the
      // connection. Only this coroutine touches replies while they run, so the vector needs no
      // lock although the context has two threads.
      while (replies.size() < 2 * kPerWriter) {
        auto m = co_await c.read();
        if (!m) {
          ADD_FAILURE() << error_text(m.error());
          co_return;
        }
        if (m->kind == Kind::Text) replies.push_back(m->data);
      }
    };
    // The tag is passed by value so that each of the two writer coroutines keeps its own copy in
    // its frame.
    auto writer = [&](std::string tag) -> asio::awaitable<void> {
      for (int i = 0; i < kPerWriter; ++i) {
        auto sent = co_await c.send_text(fmt::format("{}{}", tag, i));
        if (!sent) {
          ADD_FAILURE() << error_text(sent.error());
          co_return;
        }
      }
    };
    co_await (reader() && writer("a") && writer("b"));
  }());
  ASSERT_EQ(replies.size(), 2u * kPerWriter);
  auto peer = srv.wait_peer(0);
  ASSERT_TRUE(peer);
  auto texts = peer->texts();
  ASSERT_EQ(texts.size(), 2u * kPerWriter);
  // The two writers may interleave freely, so each one's frames are filtered out before the order
  // is checked. If the server saw a0, b0, a1, the list for "a" is a0, a1.
  for (std::string tag : {"a", "b"}) {
    std::vector<std::string> mine;
    for (const auto& t : texts)
      if (t.starts_with(tag)) mine.push_back(t);
    ASSERT_EQ(mine.size(), std::size_t{kPerWriter});
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(mine[i], fmt::format("{}{}", tag, i));
  }
}

TEST_P(WsConnection, DestroyedConnectionFailsItsPendingRead) {
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(srv.url(), options());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // The read is created while the connection exists but awaited only after reset(), so it must
    // not depend on the destroyed object to report its failure.
    auto pending = (*conn)->read();
    conn->reset();
    auto m = co_await std::move(pending);
    EXPECT_FALSE(m);
  }());
}

struct TlsCase {
  const char* name;
  const char* host;           // in the URL
  const char* verify_host;    // nullptr: the URL's host
  bool load_test_ca;
  const char* error;          // nullptr: accepted; else the end of the error text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TlsCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class WsTls : public ::testing::TestWithParam<TlsCase> {};

// The first two rows pass, so the test certificate covers both the loopback address and
// "localhost". The case names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Verification, WsTls,
    ::testing::Values(TlsCase{"IpWithTestCa", "127.0.0.1", nullptr, true, nullptr},
                      TlsCase{"NameWithTestCa", "localhost", nullptr, true, nullptr},
                      TlsCase{"SystemStoreLacksTestCa", "127.0.0.1", nullptr, false,
                              "TLS handshake: certificate verify failed: unable to get local issuer certificate"},
                      TlsCase{"WrongName", "127.0.0.1", "wrong.example", true,
                              "TLS handshake: certificate verify failed: hostname mismatch"},
                      TlsCase{"WrongIp", "127.0.0.1", "127.0.0.2", true,
                              "TLS handshake: certificate verify failed: IP address mismatch"}),
    [](const auto& info) { return info.param.name; });

TEST_P(WsTls, VerifiesTheChainAndTheName) {
  const TlsCase& c = GetParam();
  WsServer srv({.tls = true});
  ConnectOptions o;
  if (c.load_test_ca) o.ca_file = velmora_test::test_ca_file();
  // This changes only the name that is checked, while the TCP connection still goes to the host in
  // the URL. A DNS name gives "hostname mismatch" and an IP address gives "IP address mismatch".
  if (c.verify_host) o.verify_host = c.verify_host;
  std::string url = fmt::format("wss://{}:{}/ws", c.host, srv.port());
  auto r = run_async(try_connect(url, o));
  if (!c.error) {
    EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), fmt::format("connect {}: {}", url, c.error));
}

TEST(WsConnect, AContextEndingWithAReadPendingFreesTheWaitingReader) {
  WsServer srv{{.tls = false}};
  std::weak_ptr<int> reader_state;
  std::atomic<bool> reading{false};
  {
    asio::io_context context;
    // The only strong reference moves into the coroutine's parameters, so the weak pointer expires
    // exactly when the frame is destroyed. A connection and a pending read that kept each other
    // alive would show up as a pointer that never expires.
    auto state = std::make_shared<int>(1);
    reader_state = state;
    // The reader keeps the connection in its suspended frame while it waits for a frame that
    // never comes.
    asio::co_spawn(
        context,
        [](std::string url, std::shared_ptr<int> s, std::atomic<bool>& flag) -> asio::awaitable<void> {
          // The lambda captures nothing and gets everything as parameters, because the lambda
          // object is gone before the coroutine runs. Parameters are moved into the frame, whereas
          // captures would dangle.
          ConnectOptions options;
          auto conn = co_await connect(std::move(url), std::move(options));
          if (!conn) co_return;
          flag = true;
          (void)co_await (*conn)->read();
          (void)s;
        }(srv.url("/quiet"), std::move(state), reading),
        asio::detached);
    // This thread alone runs the context, for at most 500 rounds of 10 ms, about 5 s.
    for (int i = 0; !reading && i < 500; ++i) context.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reading);
    // The flag is set just before the read begins, so a little more running time lets the
    // coroutine suspend inside it. The context then dies at the closing brace with the read still
    // pending.
    context.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reader_state.expired());
}

TEST(WsConnect, FailuresNameTheAddress) {
  WsServer srv;
  ConnectOptions quick;
  // The short limit keeps the silent cases quick, as they can end only by timing out.
  quick.handshake_timeout = std::chrono::milliseconds(300);

  srv.set_mode(WsServer::Mode::Reject);
  auto rejected = run_async(try_connect(srv.url("/x"), quick));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(error_text(rejected.error()).starts_with(fmt::format("connect {}: WebSocket handshake: ", srv.url("/x"))));
  EXPECT_TRUE(error_text(rejected.error()).ends_with("(HTTP 403)")) << error_text(rejected.error());

  // No HTTP answer came, so the error names no status.
  srv.set_mode(WsServer::Mode::CloseTcp);
  auto closed = run_async(try_connect(srv.url(), quick));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(error_text(closed.error()).starts_with(fmt::format("connect {}: WebSocket handshake: ", srv.url())));
  EXPECT_EQ(error_text(closed.error()).find("HTTP"), std::string::npos) << error_text(closed.error());

  // A peer that accepts TCP and then says nothing cannot hold the attempt forever.
  srv.set_mode(WsServer::Mode::Silent);
  auto silent = run_async(try_connect(srv.url(), quick));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(error_text(silent.error()).starts_with(fmt::format("connect {}: WebSocket handshake: ", srv.url())));
  // Three attempts made exactly three connections, so a failed connect is not retried behind the
  // caller's back.
  EXPECT_EQ(srv.connection_count(), 3u);

  // With TLS the silent peer stalls an earlier stage, so the error must name the TLS handshake
  // instead of the WebSocket one.
  WsServer tls_srv({.tls = true});
  tls_srv.set_mode(WsServer::Mode::Silent);
  ConnectOptions quick_tls = quick;
  quick_tls.ca_file = velmora_test::test_ca_file();
  auto tls_silent = run_async(try_connect(tls_srv.url(), quick_tls));
  ASSERT_FALSE(tls_silent);
  EXPECT_EQ(error_text(tls_silent.error()), fmt::format("connect {}: TLS handshake: timed out", tls_srv.url()));
}

TEST(WsConnect, RefusedPort) {
  std::uint16_t port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number with no listener behind it.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  std::string url = fmt::format("ws://127.0.0.1:{}/", port);
  auto r = run_async(try_connect(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), fmt::format("connect {}: TCP connect to 127.0.0.1:{}: Connection refused", url, port));
}

// The defaults let a row for a refused URL give only the text and false; the other fields are not
// looked at in that case.
struct AddressCase {
  const char* url;
  bool ok;
  bool tls = false;
  const char* host = "";
  std::uint16_t port = 0;
  const char* host_header = "";
  const char* target = "";
};

TEST(WsAddress, Parse) {
  // A missing port becomes 443 for wss and 80 for ws, and the Host header omits the default even
  // when the URL spells it out. An IPv6 host loses its brackets in host but keeps them in the
  // header. An empty path becomes "/", and 99999 exceeds the largest port, 65535.
  const AddressCase cases[] = {
      {"wss://stream.example.com:9443/ws?streams=a/b", true, true, "stream.example.com", 9443,
       "stream.example.com:9443", "/ws?streams=a/b"},
      {"wss://ws.example.com/v5/public/spot", true, true, "ws.example.com", 443, "ws.example.com",
       "/v5/public/spot"},
      {"ws://127.0.0.1", true, false, "127.0.0.1", 80, "127.0.0.1", "/"},
      {"ws://127.0.0.1:80/", true, false, "127.0.0.1", 80, "127.0.0.1", "/"},
      {"wss://[::1]:8443/x", true, true, "::1", 8443, "[::1]:8443", "/x"},
      {"https://example.com/", false},
      {"wss:///path", false},
      {"wss://host:99999/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = Address::parse(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : error_text(a.error()));
    if (!c.ok) {
      EXPECT_TRUE(error_text(a.error()).starts_with(std::string("invalid address ") + c.url));
      continue;
    }
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->host_header, c.host_header);
    EXPECT_EQ(a->target, c.target);
  }
  // The parser's error must also pass through connect, which puts its own prefix in front.
  auto bad = run_async(try_connect("https://example.com/"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(error_text(bad.error()).starts_with("connect https://example.com/: invalid address"));
}

}  // namespace
