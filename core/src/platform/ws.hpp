#pragma once
// WebSocket client over TCP (ws://) or TLS (wss://), with Beast kept out of this header.
//
// Two ways to take messages, one at a time and never both at once:
// - read() in a loop, from one coroutine. read() must never be cancelled: an abandoned
//   Beast read leaves the stream unusable.
// - the connection as a branch of channel::select (ready when a message or the final
//   error waits), then try_read(), so a task races the next message against its timers
//   without any read of its own pending.
// send_text() may be called from any coroutine while a read is pending; writes are
// queued and go out one at a time, in call order.
//
// The connection keeps one Beast read pending and reads up to 64 messages ahead of the
// consumer, so pings are answered while the consumer is busy; a consumer that stops
// taking messages stops the reading once those are queued, and TCP then holds the peer
// back.
// Pings and pongs are reported as messages of their own (the client answers pings by
// itself), in the order they arrived relative to data frames.
// A Close frame is handed out as soon as it arrives, without waiting for the closing
// handshake to finish; every read after it fails with "read: connection closed". A peer
// that ends the stream without a Close frame fails the read with "read: the connection
// was closed without a close frame", and stream_ended() tells that end from the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace velmora_core::channel::detail {
class Waker;
}

namespace velmora_core::ws {

struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;        // payload; for Close the reason text
  std::uint16_t code = 0;  // Close only: the status code (0 when the frame carried none)

  friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] const char* kind_name(Message::Kind kind);

struct ConnectOptions {
  // Trust only the certificates in this PEM file instead of the system's store.
  std::optional<std::string> ca_file;
  // The name sent as SNI and checked against the certificate, instead of the URL's host.
  std::optional<std::string> verify_host;
  std::string user_agent = "velmora";
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
  // Bounds the TLS and WebSocket handshakes and the closing handshake, so a peer that
  // accepts TCP and then stays silent cannot hold a connection attempt forever.
  std::chrono::milliseconds handshake_timeout{30'000};
  std::size_t max_message_size = 16 * 1024 * 1024;
};

// The parts of a ws:// or wss:// address that a connection uses.
struct Address {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::uint16_t port = 0;
  std::string host_header;  // host, plus ":port" when not the scheme's default
  std::string target;       // path and query, "/" when empty

  static Result<Address> parse(std::string_view url);
};

class Connection {
 public:
  // Resolves, connects (TCP_NODELAY), runs TLS for wss (SNI unless the host is an IP
  // literal, certificate and host-name verification) and the WebSocket handshake.
  // Errors read "connect <url>: ...". The connection runs on its own strand of `ex`.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(boost::asio::any_io_executor ex,
                                                                             std::string url,
                                                                             ConnectOptions options = {});

  // Aborts the connection: pending operations complete with errors. Destroy it before the
  // execution context it runs on.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next message. One read at a time; never cancel it (see above).
  boost::asio::awaitable<Result<Message>> read();

  // The message (or the final error) that is ready now; none while nothing is, or while
  // a read() waits.
  std::optional<Result<Message>> try_read();
  // True once the read error is the peer's end of the stream without a Close frame.
  [[nodiscard]] bool stream_ended() const;

  // select protocol: ready when try_read() has something to give.
  [[nodiscard]] bool select_ready(std::chrono::steady_clock::time_point) const;
  bool select_arm(const std::shared_ptr<channel::detail::Waker>& w);
  void select_disarm(const std::shared_ptr<channel::detail::Waker>& w);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> select_deadline() const { return std::nullopt; }

  // Writes one text frame; completes once it is flushed to the socket.
  boost::asio::awaitable<Result<void>> send_text(std::string text);

  // Sends a Close frame after the writes queued before it and completes when the closing
  // handshake is done (or the peer had closed already).
  boost::asio::awaitable<Result<void>> close(std::uint16_t code = 1000, std::string reason = {});

  [[nodiscard]] const std::string& url() const { return url_; }

  struct Impl;

 private:
  Connection(std::shared_ptr<Impl> impl, std::string url);
  std::shared_ptr<Impl> impl_;
  std::string url_;
};

}  // namespace velmora_core::ws
