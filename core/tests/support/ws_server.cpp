/*
 * Runs a scriptable WebSocket server on one background thread, while test threads steer and
 * observe it through mutex-guarded state and condition variables. The accept loop applies the
 * current mode to each TCP connection; for Accept and Reject it starts a peer coroutine that does
 * the handshakes, and an accepted peer then registers itself and reads until the connection ends.
 * Sends are posted to the server's thread, queued per peer and written by one write loop at a
 * time. Incoming text is recorded before the text callback runs.
 */
#include "ws_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "certs.hpp"
#include "platform/sockets.hpp"

namespace velmora_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// HTTP header names ignore case, so storing and lookup both go through this. The unsigned char
// parameter matters: std::tolower is undefined for the negative values a plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One unmasked, final text frame as a server puts it on the wire.
std::string encode_text_frame(std::string_view payload) {
  std::string out;
  // 0x81 is the final-frame bit 0x80 plus opcode 1, text.
  out.push_back(static_cast<char>(0x81));
  std::size_t n = payload.size();
  // The length takes the shortest of three forms: in the second byte itself, after a 126 in two
  // bytes, or after a 127 in eight, high byte first. A payload of 300 (0x012C) gives 126, 1, 44.
  // The mask bit 0x80 stays clear in each form.
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // A payload of 65536 gives the bytes 0 0 0 0 0 1 0 0.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

// Makes co_await yield a tuple that starts with the error code instead of throwing, so the
// coroutines test errors where they happen.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

}  // namespace

class PeerBase;

struct WsServer::Impl {
  WsServerOptions options;
  std::optional<ssl::context> tls;  // outlives the streams destroyed with the context
  asio::io_context io;
  // Declared after io, so it is destroyed before the context it belongs to.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards mode, the callbacks, the counters and peers, which the server's thread and test threads
  // share.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  std::function<void(WsPeer&)> connect_cb;
  std::function<void(WsPeer&, std::string_view)> text_cb;
  std::size_t accepted = 0;
  std::size_t open = 0;  // accepted connections whose serving has not ended
  std::size_t next_index = 0;
  // Entries stay until the server is destroyed, so what a peer recorded can still be read after
  // its connection ended.
  std::map<std::size_t, std::shared_ptr<WsPeer>> peers;
  std::vector<tcp::socket> silent;  // server thread only

  std::thread thread;

  explicit Impl(WsServerOptions o);
  ~Impl();
  asio::awaitable<void> accept_loop();

  // The callback is copied under the lock but called without it, so it may call WsServer methods
  // that take mu. The peer is in the map first, so wait_peer can return before the callback has
  // finished.
  void register_peer(std::size_t index, std::shared_ptr<WsPeer> peer) {
    std::function<void(WsPeer&)> cb;
    {
      std::lock_guard lock(mu);
      peers[index] = peer;
      cb = connect_cb;
    }
    cv.notify_all();
    if (cb) cb(*peer);
  }
  // Balances the ++open in accept_loop; each return path of Peer::run gets here once, through
  // finish.
  void connection_ended() {
    {
      std::lock_guard lock(mu);
      --open;
    }
    cv.notify_all();
  }
  // Runs on the server's thread, so a callback that waits for more input from a client holds up
  // the very thread that would read it.
  void text_received(WsPeer& peer, std::string_view frame) {
    std::function<void(WsPeer&, std::string_view)> cb;
    {
      std::lock_guard lock(mu);
      cb = text_cb;
    }
    if (cb) cb(peer, frame);
  }
};

// Keeps what a connection received, apart from the stream type, so plain and TLS peers share it.
// mu_ guards the fields from target_ to closed_; the getters return copies because the server's
// thread may change the originals at any moment.
class PeerBase : public WsPeer {
 public:
  PeerBase(WsServer::Impl& server, std::size_t index) : server_(server), index_(index) {}

  std::size_t index() const override { return index_; }
  std::string target() const override {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string request_header(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? std::string() : it->second;
  }
  std::vector<std::string> texts() const override {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> pongs() const override {
    std::lock_guard lock(mu_);
    return pongs_;
  }
  std::optional<std::uint16_t> close_code() const override {
    std::lock_guard lock(mu_);
    return close_code_;
  }
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds timeout) const override {
    return wait(timeout, [&] { return texts_.size() >= n; });
  }
  bool wait_for_pongs(std::size_t n, std::chrono::milliseconds timeout) const override {
    return wait(timeout, [&] { return pongs_.size() >= n; });
  }
  bool wait_closed(std::chrono::milliseconds timeout) const override {
    return wait(timeout, [&] { return closed_; });
  }

 protected:
  // pred runs with mu_ held, so it reads the fields directly; calling a getter there would lock
  // mu_ twice. A condition that already holds returns true at once.
  template <typename Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  // Changes fields under mu_, then wakes the waiters after releasing it. Like a predicate, f must
  // not call anything that locks mu_.
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  WsServer::Impl& server_;
  std::size_t index_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  std::vector<std::string> texts_;
  std::vector<std::string> pongs_;
  std::optional<std::uint16_t> close_code_;
  bool closed_ = false;
};

// Named rather than anonymous: the benchmark program compiles this file into its own.
namespace ws_server_detail {

template <class Ws>
class Peer final : public PeerBase, public std::enable_shared_from_this<Peer<Ws>> {
 public:
  // The extra arguments build the stream: a socket for a plain peer, a socket and the TLS context
  // for a TLS one.
  template <class... Args>
  Peer(WsServer::Impl& server, std::size_t index, Args&&... args)
      : PeerBase(server, index), ws_(std::forward<Args>(args)...) {
    buffer_.reserve(64 * 1024);
  }

  void send_text(std::string frame) override { enqueue(Out{Out::Text, std::move(frame), 0, 0}); }
  void send_binary(std::string frame) override { enqueue(Out{Out::Binary, std::move(frame), 0, 0}); }
  void send_ping(std::string payload) override { enqueue(Out{Out::Ping, std::move(payload), 0, 0}); }
  void send_close(std::uint16_t code, std::string reason) override {
    enqueue(Out{Out::Close, std::move(reason), code, 0});
  }
  void push_burst(std::string frame, std::size_t count) override {
    enqueue(Out{Out::Burst, std::move(frame), 0, count});
  }
  void drop() override { enqueue(Out{Out::Drop, {}, 0, 0}); }

  // Serves the connection: TLS and WebSocket handshakes, then reads until it ends.
  asio::awaitable<void> run(bool reject) {
    // Keeps the peer alive while this coroutine is suspended, also before it is registered and
    // when it never will be.
    auto self = this->shared_from_this();
    // Chosen at compile time, because the plain stream's next layer has no TLS handshake to call.
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, tok);
      if (ec) co_return finish();
    }
    http::request<http::string_body> req;
    // The upgrade request is read here rather than by async_accept, so that its target and headers
    // can be recorded and a refusal can be sent as ordinary HTTP.
    auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buffer_, req, tok);
    if (rec) co_return finish();
    update([&] {
      target_ = std::string(req.target());
      // If a header is repeated, the last value is kept.
      for (const auto& field : req) headers_[lower(field.name_string())] = std::string(field.value());
    });
    // A refused peer is never registered: on_connect does not run for it and wait_peer does not
    // find it.
    if (reject) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::connection, "close");
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, tok);
      beast::get_lowest_layer(ws_).close();
      co_return finish();
    }
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    // Without an idle limit or automatic pings a test can leave the connection quiet, and the
    // client sees only the pings the test sends.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(64 * 1024 * 1024);
    // async_read handles control frames itself and does not return them, so pongs are caught here.
    // The plain this is enough, as the stream holding the callback is a member of the peer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        update([&] { pongs_.emplace_back(payload.data(), payload.size()); });
      else if (kind == websocket::frame_type::close)
        update([&] { close_code_ = static_cast<std::uint16_t>(ws_.reason().code); });
    });
    auto [aec] = co_await ws_.async_accept(req, tok);
    if (aec) co_return finish();
    // Comes after the handshake, so whoever gets the peer can send at once. A failed handshake
    // leaves its index used but absent from the map.
    server_.register_peer(index_, self);

    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer_, tok);
      // An orderly close by the client also arrives as an error, so this is the normal way out.
      if (ec) break;
      std::string frame = beast::buffers_to_string(buffer_.data());
      // async_read appends to the buffer; without this the next message would begin with the
      // previous one.
      buffer_.consume(buffer_.size());
      // Binary messages are drained but neither recorded nor passed to the callback.
      if (!ws_.got_text()) continue;
      update([&] { texts_.push_back(frame); });
      server_.text_received(*this, frame);
    }
    finish();
  }

 private:
  // One queued send. data is the payload or the close reason, code serves only Close and count
  // only Burst.
  struct Out {
    enum Kind { Text, Binary, Ping, Close, Burst, Drop } kind;
    std::string data;
    std::uint16_t code;
    std::size_t count;
  };

  // closed_ is set before the server's count drops, so a test that saw the count fall also finds
  // the peer closed.
  void finish() {
    update([&] { closed_ = true; });
    server_.connection_ended();
  }

  // Posting keeps call order and confines out_ and writing_ to the server's thread, so they need
  // no lock. writing_ lets one write loop run at a time, since a stream must not have two writes
  // outstanding.
  void enqueue(Out o) {
    asio::post(server_.io, [self = this->shared_from_this(), o = std::move(o)]() mutable {
      self->out_.push_back(std::move(o));
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->server_.io, self->write_loop(), asio::detached);
    });
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    // Entries queued during a write are picked up by the next check. Nothing suspends between
    // finding the queue empty and clearing writing_, so no entry is left behind.
    while (!out_.empty()) {
      // Moved into the coroutine's frame, which keeps the bytes valid until the write completes.
      Out o = std::move(out_.front());
      out_.pop_front();
      switch (o.kind) {
        case Out::Text:
        case Out::Binary:
          ws_.text(o.kind == Out::Text);
          co_await ws_.async_write(asio::buffer(o.data), tok);
          break;
        case Out::Ping:
          co_await ws_.async_ping(websocket::ping_data(o.data.c_str()), tok);
          break;
        case Out::Close:
          co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data), tok);
          // The reply of the closing handshake is read by the close itself, which reports
          // no control frame.
          if (ws_.reason().code != websocket::close_code::none)
            update([&] { close_code_ = static_cast<std::uint16_t>(ws_.reason().code); });
          break;
        case Out::Burst:
          co_await burst(o.data, o.count);
          break;
        case Out::Drop:
          // Closing the lowest layer skips the close frame and the TLS shutdown; the pending read
          // in run then fails and ends the connection.
          beast::get_lowest_layer(ws_).close();
          break;
      }
    }
    writing_ = false;
  }

  // Bypasses Beast's per-frame writes so the server is never the slow side: the frames
  // are encoded once and written straight to the layer below in batches of ~64 KiB.
  asio::awaitable<void> burst(const std::string& payload, std::size_t count) {
    const std::string one = encode_text_frame(payload);
    // A 100-byte payload makes a 102-byte frame, so 65536 / 102 gives 642 per batch, and a count
    // of 1000 goes out as 642 and then 358. A frame above 64 KiB would give 0, hence the minimum
    // of 1.
    const std::size_t per_batch = std::max<std::size_t>(1, (64 * 1024) / one.size());
    std::string batch;
    batch.reserve(per_batch * one.size());
    for (std::size_t i = 0; i < per_batch; ++i) batch += one;
    while (count > 0) {
      std::size_t k = std::min(count, per_batch);
      // The length is a whole number of frames, so a short last batch still ends on a frame
      // boundary. On a TLS peer the layer below is the TLS stream, so the bytes are still
      // encrypted.
      auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(batch.data(), k * one.size()), tok);
      if (ec) co_return;
      count -= k;
    }
  }

  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  bool writing_ = false;
};

using PlainPeer = Peer<websocket::stream<beast::tcp_stream>>;
using TlsPeer = Peer<websocket::stream<ssl::stream<beast::tcp_stream>>>;

}  // namespace ws_server_detail

using ws_server_detail::PlainPeer;
using ws_server_detail::TlsPeer;

// Listening starts before the thread does, so clients can connect as soon as the constructor
// returns. port is not written after that and is read without the lock.
WsServer::Impl::Impl(WsServerOptions o) : options(o) {
  if (options.tls) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(test_server_cert_file());
    tls->use_private_key_file(test_server_key_file(), ssl::context::pem);
  }
  if (auto ec = velmora_core::sockets::listen(acceptor, {asio::ip::make_address("127.0.0.1"), 0}))
    throw std::runtime_error("WsServer: listen: " + ec.message());
  port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread = std::thread([this] {
    // Keeps io.run() from returning when no work is pending; only io.stop() in the destructor ends
    // it.
    auto guard = asio::make_work_guard(io);
    io.run();
  });
}

// Once the thread is joined nothing else runs server code, so the containers are cleared without
// locking. The server must not be destroyed from one of its own callbacks, as the thread would
// then join itself.
WsServer::Impl::~Impl() {
  io.stop();
  if (thread.joinable()) thread.join();
  // I/O objects go while the context still exists; pending coroutines go with it.
  peers.clear();
  silent.clear();
}

asio::awaitable<void> WsServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await velmora_core::sockets::accept(acceptor);
    // An aborted accept ends the loop; after other errors it goes on to the next connection.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    error_code ignored;
    Mode m;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu);
      ++accepted;
      // Mode is read once per connection, so a later set_mode does not affect this one.
      m = mode;
      // CloseTcp connections end right here and are not counted as open. Silent ones are counted
      // and never subtracted.
      if (m != Mode::CloseTcp) ++open;
      // Only Accept uses up an index, so refused, silent and closed connections leave no gaps in
      // the peers' numbering.
      if (m == Mode::Accept) index = next_index++;
    }
    cv.notify_all();
    switch (m) {
      case Mode::CloseTcp:
        socket.close(ignored);
        continue;
      case Mode::Silent:
        // Owning the socket is what keeps the connection open; nothing reads from it.
        silent.push_back(std::move(socket));
        continue;
      case Mode::Accept:
      case Mode::Reject:
        break;
    }
    bool reject = m == Mode::Reject;
    if (tls) {
      auto peer = std::make_shared<TlsPeer>(*this, index, std::move(socket), *tls);
      asio::co_spawn(io, peer->run(reject), asio::detached);
    } else {
      auto peer = std::make_shared<PlainPeer>(*this, index, std::move(socket));
      asio::co_spawn(io, peer->run(reject), asio::detached);
    }
  }
}

WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
WsServer::~WsServer() = default;

std::uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

void WsServer::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

// Not run for peers registered earlier, so set it before the client connects.
void WsServer::on_connect(std::function<void(WsPeer&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->connect_cb = std::move(callback);
}

// Looked up again for each frame, so a new callback also applies to connections already open.
void WsServer::on_text(std::function<void(WsPeer&, std::string_view)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->text_cb = std::move(callback);
}

std::size_t WsServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t WsServer::open_connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool WsServer::wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Tests for equality because open goes up and down; accepted only grows, so wait_for_connections
  // can use >=.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == n; });
}

bool WsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

std::shared_ptr<WsPeer> WsServer::wait_peer(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The result is not needed: the lookup below, under the same lock, tells success from time-out.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->peers.contains(index); });
  auto it = impl_->peers.find(index);
  return it == impl_->peers.end() ? nullptr : it->second;
}

}  // namespace velmora_test
