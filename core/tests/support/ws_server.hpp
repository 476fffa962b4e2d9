#pragma once
// An in-process WebSocket server on 127.0.0.1 (port chosen by the system), plain or TLS
// with the test certificate, running on a thread of its own. Tests script it:
//
//   velmora_test::WsServer srv({.tls = true});
//   srv.on_text([](velmora_test::WsPeer& p, std::string_view frame) { p.send_text("ack"); });
//   ... connect to srv.url("/ws") ...
//   auto peer = srv.wait_peer(0);
//   ASSERT_TRUE(peer->wait_for_texts(1));
//
// Callbacks run on the server's thread; every WsPeer operation may be called from any
// thread. Peers must not be used after their server is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

// One accepted WebSocket connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;

  [[nodiscard]] virtual std::size_t index() const = 0;   // 0 for the server's first connection
  [[nodiscard]] virtual std::string target() const = 0;  // path and query of the handshake
  // A header of the client's handshake request, empty when absent.
  [[nodiscard]] virtual std::string request_header(std::string_view name) const = 0;

  // Frames go out in call order; each is queued and written by the server's thread.
  virtual void send_text(std::string frame) = 0;
  virtual void send_binary(std::string frame) = 0;
  virtual void send_ping(std::string payload = {}) = 0;
  virtual void send_close(std::uint16_t code, std::string reason = {}) = 0;
  // Writes `count` copies of a text frame as fast as the socket takes them (frames are
  // encoded once and written in large batches past Beast, so the client must not send
  // control frames meanwhile).
  virtual void push_burst(std::string frame, std::size_t count) = 0;
  // Closes the TCP connection without a close frame, after the frames queued before it.
  virtual void drop() = 0;

  // What the client sent.
  [[nodiscard]] virtual std::vector<std::string> texts() const = 0;
  [[nodiscard]] virtual std::vector<std::string> pongs() const = 0;
  // The code of the client's close frame, once one arrived.
  [[nodiscard]] virtual std::optional<std::uint16_t> close_code() const = 0;

  // Each waits until the condition holds or the time-out passes, and says whether it holds.
  virtual bool wait_for_texts(std::size_t n, std::chrono::milliseconds timeout = 10s) const = 0;
  virtual bool wait_for_pongs(std::size_t n, std::chrono::milliseconds timeout = 10s) const = 0;
  virtual bool wait_closed(std::chrono::milliseconds timeout = 10s) const = 0;  // the connection ended
};

struct WsServerOptions {
  bool tls = false;
};

class WsServer {
 public:
  // How newly accepted TCP connections are treated.
  enum class Mode {
    Accept,   // WebSocket handshake, then scripted behaviour
    CloseTcp, // close the TCP connection right after accepting it
    Reject,   // answer the handshake with HTTP 403
    Silent,   // keep the TCP connection open and never answer
  };

  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>", or wss:// for a TLS server.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  void set_mode(Mode mode);
  // Run on the server's thread after each WebSocket handshake / for each text frame received.
  void on_connect(std::function<void(WsPeer&)> callback);
  void on_text(std::function<void(WsPeer&, std::string_view)> callback);

  // TCP connections accepted so far, whatever the mode.
  [[nodiscard]] std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  // Accepted TCP connections that have not ended yet (a silent one stays open): a client
  // that closes its end, with no other process holding the socket, ends its connection.
  [[nodiscard]] std::size_t open_connection_count() const;
  // Waits until exactly `n` connections are open.
  bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  // The connection with this index once its handshake is done, nullptr on time-out.
  std::shared_ptr<WsPeer> wait_peer(std::size_t index, std::chrono::milliseconds timeout = 10s) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_test
