// Descriptors are close-on-exec while they are open (WebKit starts child processes at any
// time), and the socket helpers connect and accept as Asio's own calls would.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/sockets.hpp"
#include "platform/ws.hpp"
#include "support/async.hpp"
#include "support/certs.hpp"
#include "support/http_server.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace sockets = velmora_core::sockets;
using tcp = asio::ip::tcp;
using velmora_test::run_async;

std::set<int> open_fds() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) out.insert(std::stoi(e.path().filename()));
  return out;
}

// The descriptors opened since `before` that a child process would inherit, with what they are.
std::map<int, std::string> inheritable_since(const std::set<int>& before) {
  std::map<int, std::string> out;
  for (int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    std::error_code ec;
    out[fd] = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  return out;
}

std::string describe(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, what] : fds) out += " " + std::to_string(fd) + "=" + what;
  return out;
}

// HTTP and HTTPS transfers (curl's connections stay pooled while the client lives, its
// wake-up pair for as long), WebSocket connections plain and over TLS, and the fakes'
// listening and accepted sockets: none of them may be inherited.
TEST(Descriptors, ConnectionsOfBothSidesAreCloseOnExec) {
  const auto before = open_fds();
  velmora_test::HttpServer http_srv;
  velmora_test::HttpServer https_srv({.tls = true});
  velmora_test::WsServer ws_srv;
  velmora_test::WsServer wss_srv({.tls = true});
  for (auto* s : {&http_srv, &https_srv}) s->on_any([](const velmora_test::HttpRequestSeen&) {
    return velmora_test::HttpReply::json("{}");
  });

  velmora_core::http::ClientOptions client_options;
  client_options.ca_file = velmora_test::test_ca_file();
  velmora_core::ws::ConnectOptions ws_options;
  velmora_core::ws::ConnectOptions wss_options;
  wss_options.ca_file = velmora_test::test_ca_file();
  std::map<int, std::string> leaked;
  // Arguments are named before each co_await (see platform/coro.hpp).
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = velmora_core::http::Client::create(ex, client_options).value();
    auto plain_request = velmora_core::http::Request::get(http_srv.base_url() + "/a");
    auto plain = co_await client->send(std::move(plain_request));
    EXPECT_TRUE(plain) << plain.error().full();
    auto tls_request = velmora_core::http::Request::get(https_srv.base_url() + "/b");
    auto tls = co_await client->send(std::move(tls_request));
    EXPECT_TRUE(tls) << tls.error().full();
    auto ws_url = ws_srv.url("/ws");
    auto ws = co_await velmora_core::ws::Connection::connect(ex, ws_url, ws_options);
    EXPECT_TRUE(ws) << ws.error().full();
    auto wss_url = wss_srv.url("/ws");
    auto wss = co_await velmora_core::ws::Connection::connect(ex, wss_url, wss_options);
    EXPECT_TRUE(wss) << wss.error().full();
    EXPECT_TRUE(ws_srv.wait_for_connections(1) && wss_srv.wait_for_connections(1));
    // Everything is open at once here.
    leaked = inheritable_since(before);
  }());
  EXPECT_TRUE(leaked.empty()) << "inheritable:" << describe(leaked);
}

// A port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A resolver answer listing the loopback ports in order.
tcp::resolver::results_type loopback_results(const std::vector<std::uint16_t>& ports) {
  std::vector<tcp::endpoint> endpoints;
  for (auto port : ports) endpoints.emplace_back(asio::ip::make_address("127.0.0.1"), port);
  return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), "127.0.0.1", "");
}

TEST(Sockets, ConnectTriesEachEndpointInTurn) {
  velmora_test::WsServer srv;
  const std::uint16_t open = srv.port(), closed = closed_port();
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;
    boost::system::error_code expected;
    std::size_t accepted;  // by the listening server, in total
  };
  const Case cases[] = {
      {"the only endpoint answers", {open}, {}, 1},
      {"the first refuses, the second answers", {closed, open}, {}, 2},
      {"every endpoint refuses", {closed, closed}, asio::error::connection_refused, 2},
      {"no endpoint", {}, asio::error::not_found, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      tcp::socket socket(co_await asio::this_coro::executor);
      const auto results = loopback_results(c.ports);
      auto ec = co_await sockets::connect(socket, results);
      EXPECT_EQ(ec, c.expected) << ec.message();
      EXPECT_EQ(socket.is_open(), !ec);
      if (!ec) {
        EXPECT_EQ(socket.remote_endpoint().port(), open);
        EXPECT_TRUE(fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC);
        tcp::no_delay nodelay;
        socket.get_option(nodelay);
        EXPECT_TRUE(nodelay.value());
      }
    }());
    EXPECT_TRUE(srv.wait_for_connections(c.accepted));
  }
}

// accept() takes connections until its acceptor closes, each close-on-exec.
TEST(Sockets, AcceptTakesConnectionsUntilTheAcceptorCloses) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    if (auto ec = sockets::listen(acceptor, {asio::ip::make_address("127.0.0.1"), 0})) {
      ADD_FAILURE() << "listen: " << ec.message();
      co_return;
    }
    EXPECT_TRUE(fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC);
    const auto results = loopback_results({acceptor.local_endpoint().port()});
    for (int i = 0; i < 2; ++i) {
      tcp::socket client(ex);
      auto connected = co_await sockets::connect(client, results);
      EXPECT_FALSE(connected) << connected.message();
      auto [ec, peer] = co_await sockets::accept(acceptor);
      if (ec) {
        ADD_FAILURE() << "accept: " << ec.message();
        co_return;
      }
      EXPECT_EQ(peer.remote_endpoint().port(), client.local_endpoint().port());
      EXPECT_TRUE(fcntl(peer.native_handle(), F_GETFD) & FD_CLOEXEC);
    }
    acceptor.close();
    auto [ec, peer] = co_await sockets::accept(acceptor);
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(peer.is_open());
  }());
}

}  // namespace
