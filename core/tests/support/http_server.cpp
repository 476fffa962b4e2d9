/*
 * Runs a scripted HTTP server on one thread: a coroutine accepts connections and starts another
 * for each, which reads a request, records it, asks the matching handler for a reply and writes
 * that out. Delays, gates and trickle pauses suspend just their own connection, but a handler that
 * blocks stalls the whole server. The handlers, the request log and the connection count are
 * shared with the test's threads under one mutex, and a condition variable wakes those waiting for
 * requests.
 */
#include "http_server.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "certs.hpp"
#include "platform/sockets.hpp"

namespace velmora_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values other than EOF,
           // which a plain char may hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpServer::State {
  explicit State(HttpServerOptions o) : options(o), ssl(asio::ssl::context::tls_server) {}

  HttpServerOptions options;
  asio::ssl::context ssl;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> handlers;
  Handler fallback;
  std::vector<HttpRequestSeen> seen;
  std::size_t accepted = 0;

  HttpReply answer(const HttpRequestSeen& req) {
    // The handler is copied under the lock and run after it is released, so it may itself call
    // on() or requests(), and replacing it meanwhile does not destroy the one running.
    Handler h;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs, so wait_for_requests() can return while the answer is
      // still being made, delayed or held at a gate.
      seen.push_back(req);
      if (auto it = handlers.find(req.path); it != handlers.end()) h = it->second;
      else h = fallback;
    }
    changed.notify_all();
    if (!h) return HttpReply{404, "not found"};
    return h(req);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t conn) {
    // Kept across requests because a read may already take in the start of the next one; the
    // parser is new each time as it handles a single message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      // Throws when the client closes, which is how a kept-alive connection normally leaves this
      // loop; connection() catches it.
      co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
      auto& msg = parser.get();
      HttpRequestSeen req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      // Without a '?', q is npos and the whole target becomes the path: "/a?b=1" gives "/a" and
      // "b=1", "/a" gives "/a" and an empty query.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = conn;
      bool keep_alive = msg.keep_alive();

      HttpReply reply = answer(req);
      if (reply.delay.count() > 0) co_await pause(reply.delay);
      if (reply.gate) {
        reply.gate->reach();
        // Opened from the test's thread; a short look is all a test server needs.
        while (!reply.gate->is_open()) co_await pause(std::chrono::milliseconds(5));
      }
      // Checked after the delay and the gate, so a dropped connection can also be held open first.
      if (reply.drop) co_return;

      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(
                                         static_cast<unsigned>(reply.status)))));
      for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
      if (!keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      if (reply.trickle_bytes == 0) {
        std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(reply.body)};
        co_await asio::async_write(stream, both, asio::use_awaitable);
      } else {
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        // A body of 10 bytes with trickle_bytes = 4 goes out as 4, 4 and 2; an empty body sends
        // the head alone.
        for (std::size_t at = 0; at < reply.body.size(); at += reply.trickle_bytes) {
          if (reply.trickle_pause.count() > 0) co_await pause(reply.trickle_pause);
          auto n = std::min(reply.trickle_bytes, reply.body.size() - at);
          co_await asio::async_write(stream, asio::buffer(reply.body.data() + at, n), asio::use_awaitable);
        }
      }
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket, std::size_t conn) {
    // A standard exception thrown by a handler also ends up here, so the client sees the
    // connection close without an answer.
    try {
      if (options.tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream, conn);
      } else {
        co_await serve(socket, conn);
      }
    } catch (const std::exception&) {
      // The peer went away or spoke something else: the connection simply ends.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Only an aborted accept ends the loop; after another error it tries again.
      auto [ec, socket] = co_await velmora_core::sockets::accept(*acceptor);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      std::size_t conn;
      {
        std::lock_guard lock(mu);
        conn = ++accepted;
      }
      changed.notify_all();
      // Spawned rather than awaited, so that accepting goes on while this connection is served.
      asio::co_spawn(*io, connection(std::move(socket), conn), asio::detached);
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options) : state_(std::make_unique<State>(options)) {
  // A proxy named by the environment must not stand between a client and this server.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::string list = std::getenv(name) ? std::getenv(name) : "";
    // A list that already has the address stays as it is, so further servers do not lengthen it.
    // The change holds for the whole process and outlives this server.
    if (list.find("127.0.0.1") == std::string::npos) {
      ::setenv(name, (list.empty() ? std::string() : list + ",").append("127.0.0.1,localhost").c_str(), 1);
    }
  }
  auto& s = *state_;
  if (options.tls) {
    s.ssl.use_certificate_chain_file(test_server_cert_file());
    s.ssl.use_private_key_file(test_server_key_file(), asio::ssl::context::pem);
  }
  s.acceptor.emplace(*s.io);
  // Port 0 lets the system pick a free port. It is read back before the thread starts and not
  // changed later, so port() and base_url() need no lock.
  if (auto ec = velmora_core::sockets::listen(*s.acceptor, {asio::ip::make_address("127.0.0.1"), 0}))
    throw std::runtime_error("HttpServer: listen: " + ec.message());
  s.port = s.acceptor->local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] {
    try {
      s.io->run();
    } catch (...) {
    }
  });
}

HttpServer::~HttpServer() {
  auto& s = *state_;
  // The order matters: stop() makes run() return, and join() waits for a handler still running.
  // The acceptor then goes before the io_context it belongs to. Connections waiting at a closed
  // gate do not hold this up, as they are suspended and are destroyed with the io_context.
  s.io->stop();
  s.thread.join();
  s.acceptor.reset();
  s.io.reset();  // destroys the connections still open
}

void HttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::move(path)] = std::move(handler);
}

void HttpServer::on_any(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(handler);
}

std::string HttpServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->options.tls ? "https" : "http", state_->port);
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mu);
  // Counted at accept, so a connection whose TLS handshake fails is included.
  return state_->accepted;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts from the server's start, not from this call: with 3 requests already seen, n = 3
  // returns at once and waiting for one more takes n = 4.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->seen.size() >= n; });
}

}  // namespace velmora_test
