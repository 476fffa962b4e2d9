// All of Beast lives in this one translation unit (it is slow to compile).

#include "platform/ws.hpp"

#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/channel.hpp"
#include "platform/sockets.hpp"

namespace velmora_core::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
// A waiting caller: its handler and the executor its coroutine runs on.
template <typename T>
struct Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(Result<T>)> handler;
  explicit operator bool() const { return static_cast<bool>(handler); }
};
using ReadHandler = Waiter<Message>;
using WriteHandler = Waiter<void>;

template <typename T, typename Handler>
Waiter<T> make_waiter(Handler&& h, const asio::any_io_executor& fallback) {
  auto ex = asio::get_associated_executor(h, fallback);
  return Waiter<T>{ex, asio::any_completion_handler<void(Result<T>)>(std::forward<Handler>(h))};
}

const char* kind_name(Message::Kind kind) {
  switch (kind) {
    case Message::Kind::Text: return "text";
    case Message::Kind::Binary: return "binary";
    case Message::Kind::Ping: return "ping";
    case Message::Kind::Pong: return "pong";
    case Message::Kind::Close: return "close";
  }
  return "?";
}

Result<Address> Address::parse(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid address {}: {}", url, parsed.error().message());
  const auto& u = *parsed;
  Address a;
  if (u.scheme_id() == boost::urls::scheme::ws) a.tls = false;
  else if (u.scheme_id() == boost::urls::scheme::wss) a.tls = true;
  else return fail("invalid address {}: the scheme must be ws or wss", url);
  a.host = u.host_address();
  if (a.host.empty()) return fail("invalid address {}: no host", url);
  std::uint16_t default_port = a.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    unsigned n = 0;
    auto p = u.port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size() || n == 0 || n > 65535)
      return fail("invalid address {}: bad port", url);
    a.port = static_cast<std::uint16_t>(n);
  } else {
    a.port = default_port;
  }
  a.host_header = std::string(u.encoded_host());
  if (a.port != default_port) a.host_header += fmt::format(":{}", a.port);
  a.target = std::string(u.encoded_target());
  if (a.target.empty() || a.target.front() != '/') a.target.insert(0, "/");
  return a;
}

namespace {

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Hands a result to a stored handler on the handler's own executor, never inline: the
// callers sit inside Beast operations.
template <typename T>
void complete(Waiter<T> w, Result<T> value) {
  auto ex = w.ex;
  asio::post(ex, [h = std::move(w.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

bool lost_without_close(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual void start_read(ReadHandler h) = 0;
  // A message (or the final error) that is ready now, unless a read is waiting already.
  virtual std::optional<Result<Message>> try_read() = 0;
  [[nodiscard]] virtual bool stream_ended() = 0;
  [[nodiscard]] virtual bool select_ready() = 0;
  virtual bool select_arm(const std::shared_ptr<channel::detail::Waker>& w) = 0;
  virtual void select_disarm(const std::shared_ptr<channel::detail::Waker>& w) = 0;
  virtual void start_send(bool close, std::string data, std::uint16_t code, WriteHandler h) = 0;
  virtual void abort() = 0;
  virtual asio::strand<asio::any_io_executor>& strand() = 0;
};

namespace {

// Per execution context: the open connections on it, told when it shuts down. A reader or
// writer waiting in a connection holds its caller's suspended coroutine, which holds the
// connection; dropped at shutdown, the two no longer keep each other alive.
class OpenConnections : public asio::execution_context::service {
 public:
  using key_type = OpenConnections;
  static inline asio::execution_context::id id;

  explicit OpenConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<void> alive, std::function<void()> drop) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.alive.expired(); });
    entries_.push_back({std::move(alive), std::move(drop)});
  }

 private:
  struct Entry {
    std::weak_ptr<void> alive;
    std::function<void()> drop;
  };

  void shutdown() override {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (auto& e : entries) e.drop();
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The executor of the read handler: runs it at once when Beast completes a read on the
// strand already (a frame that was buffered), where a plain post would cost a trip
// through the scheduler for every message. From elsewhere (a read the reactor finished)
// it posts to the strand, or, while the consumer waits for a message (a quiet stream,
// where each frame would otherwise cost a scheduler round of its own), enters the strand
// directly when it is free on this thread.
class OnStrand {
 public:
  // `waiting` belongs to the session, which the handler keeps alive.
  OnStrand(asio::strand<asio::any_io_executor> strand, const std::atomic<bool>* waiting) noexcept
      : strand_(std::move(strand)), waiting_(waiting) {}

  template <class F>
  void execute(F f) const {
    if (strand_.running_in_this_thread()) {
      f();
      return;
    }
    if (waiting_->load(std::memory_order_relaxed))
      asio::prefer(strand_, asio::execution::blocking.possibly).execute(std::move(f));
    else
      asio::prefer(strand_, asio::execution::blocking.never).execute(std::move(f));
  }

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(strand_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  // Beast posts (never-blocking) the completion of a read it could finish at once; that
  // is exactly the case to run inline, so the requirement is accepted and not honoured.
  [[nodiscard]] OnStrand require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  friend bool operator==(const OnStrand& a, const OnStrand& b) noexcept {
    return a.strand_ == b.strand_ && a.waiting_ == b.waiting_;
  }
  friend bool operator!=(const OnStrand& a, const OnStrand& b) noexcept { return !(a == b); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  const std::atomic<bool>* waiting_;
};

// Reads completed inline nest on the stack; past this depth the next one is posted.
constexpr int kMaxNestedReads = 16;

// Messages read ahead of the consumer. A consumer that stops taking them stops the
// reading (and TCP's window then stops the peer) after this many.
constexpr std::size_t kReadAhead = 64;
// Pings are answered by Beast anyway; a consumer that stops reading must not make
// the queue of reported control frames grow without bound.
constexpr std::size_t kMaxQueued = 1024;

template <class Ws>
class Session final : public Connection::Impl, public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... Args>
  Session(asio::strand<asio::any_io_executor> strand, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    buffer_.reserve(64 * 1024);
  }

  Ws& ws() { return ws_; }
  asio::strand<asio::any_io_executor>& strand() override { return strand_; }

  // Runs once the handshake is done, on the strand: from here on a Beast read is always
  // pending (so pings are answered) unless the read-ahead is full or the stream ended.
  void start() {
    asio::use_service<OpenConnections>(asio::query(strand_.get_inner_executor(), asio::execution::context))
        .add(this->weak_from_this(), [weak = this->weak_from_this()] {
          if (auto self = weak.lock()) self->drop_waiting();
        });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
        case websocket::frame_type::pong:
          push(Message{kind == websocket::frame_type::ping ? Message::Kind::Ping : Message::Kind::Pong,
                       std::string(payload.data(), payload.size()), 0});
          break;
        case websocket::frame_type::close: {
          // Handed out now; Beast finishes the closing handshake in the background.
          close_seen_ = true;
          const auto& reason = ws_.reason();
          push(Message{Message::Kind::Close, std::string(reason.reason.c_str()), static_cast<std::uint16_t>(reason.code)});
          break;
        }
      }
    });
    read_next();
  }

  // Any thread.
  void start_read(ReadHandler h) override {
    std::unique_lock lock(mu_);
    if (reader_) {
      lock.unlock();
      complete(std::move(h), Result<Message>(fail("read: another read is pending")));
      return;
    }
    if (auto r = take_locked()) {
      lock.unlock();
      complete(std::move(h), std::move(*r));
      return;
    }
    reader_.emplace(std::move(h));
    consumer_waiting_.store(true, std::memory_order_relaxed);
  }

  std::optional<Result<Message>> try_read() override {
    std::lock_guard lock(mu_);
    if (reader_) return std::nullopt;
    return take_locked();
  }

  bool stream_ended() override {
    std::lock_guard lock(mu_);
    return stream_ended_;
  }

  bool select_ready() override {
    std::lock_guard lock(mu_);
    return ready_locked();
  }
  bool select_arm(const std::shared_ptr<channel::detail::Waker>& w) override {
    std::lock_guard lock(mu_);
    if (ready_locked()) return true;
    select_waker_ = w;
    consumer_waiting_.store(true, std::memory_order_relaxed);
    return false;
  }
  void select_disarm(const std::shared_ptr<channel::detail::Waker>& w) override {
    std::lock_guard lock(mu_);
    if (select_waker_ == w) select_waker_.reset();
    consumer_waiting_.store(reader_.has_value() || select_waker_, std::memory_order_relaxed);
  }

  void start_send(bool close, std::string data, std::uint16_t code, WriteHandler h) override {
    out_.push_back(Out{close, std::move(data), code, std::move(h)});
    if (!writing_) write_next();
  }

  void abort() override { beast::get_lowest_layer(ws_).close(); }

  // The context shuts down (no thread runs it any more): waiting handlers go unanswered.
  void drop_waiting() {
    std::optional<ReadHandler> reader;
    {
      std::lock_guard lock(mu_);
      reader.swap(reader_);
    }
    std::deque<Out> out;
    out.swap(out_);
  }

 private:
  struct Out {
    bool close;
    std::string data;
    std::uint16_t code;
    WriteHandler handler;
  };

  static bool is_data(const Message& m) { return m.kind == Message::Kind::Text || m.kind == Message::Kind::Binary; }

  // With mu_ held.
  [[nodiscard]] bool ready_locked() const { return !reader_ && (!ready_.empty() || failure_); }

  // With mu_ held.
  std::optional<Result<Message>> take_locked() {
    if (!ready_.empty()) {
      Message m = std::move(ready_.front());
      ready_.pop_front();
      if (is_data(m)) {
        --data_queued_;
        if (paused_) {
          paused_ = false;
          asio::post(strand_, [self = this->shared_from_this()] { self->read_next(); });
        }
      }
      return Result<Message>(std::move(m));
    }
    if (failure_) return Result<Message>(std::unexpected(*failure_));
    return std::nullopt;
  }

  // On the strand: queues a message (or the final error) and wakes a waiting reader.
  // Gives whether reading may go on.
  bool push(std::optional<Message> m, std::optional<Error> failure = std::nullopt, bool ended = false) {
    std::unique_lock lock(mu_);
    bool more = true;
    if (m) {
      if (is_data(*m)) {
        ++data_queued_;
        ready_.push_back(std::move(*m));
        more = data_queued_ < kReadAhead;
        paused_ = !more;
      } else if (ready_.size() < kMaxQueued || m->kind == Message::Kind::Close) {
        ready_.push_back(std::move(*m));
      }
    }
    if (failure) failure_ = std::move(failure);
    stream_ended_ = stream_ended_ || ended;
    if (select_waker_) {
      auto w = std::move(select_waker_);
      select_waker_.reset();
      consumer_waiting_.store(false, std::memory_order_relaxed);
      lock.unlock();
      channel::detail::fire(*w);
      return more;
    }
    if (reader_) {
      if (auto r = take_locked()) {
        // any_completion_handler's move assignment recurses forever in Boost 1.81, so
        // handlers are only ever move-constructed.
        ReadHandler h = std::move(*reader_);
        reader_.reset();
        consumer_waiting_.store(false, std::memory_order_relaxed);
        lock.unlock();
        complete(std::move(h), std::move(*r));
      }
    }
    return more;
  }

  void read_next() {
    ws_.async_read(buffer_, asio::bind_executor(OnStrand(strand_, &consumer_waiting_), [self = this->shared_from_this()](
                                                                                 error_code ec, std::size_t) {
                     self->on_read(ec);
                   }));
  }

  void on_read(error_code ec) {
    if (!ec) {
      Message m{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary, beast::buffers_to_string(buffer_.data()), 0};
      buffer_.consume(buffer_.size());
      if (push(std::move(m))) {
        if (nested_reads_ < kMaxNestedReads) {
          ++nested_reads_;
          read_next();
          --nested_reads_;
        } else {
          asio::post(strand_, [self = this->shared_from_this()] { self->read_next(); });
        }
      }
    } else if (close_seen_ || closing_ || ec == websocket::error::closed) {
      push(std::nullopt, Error("read: connection closed"));
    } else if (lost_without_close(ec)) {
      push(std::nullopt, Error("read: the connection was closed without a close frame"), true);
    } else {
      push(std::nullopt, Error(fmt::format("read: {}", ec.message())));
    }
  }

  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = out_.front();
    auto self = this->shared_from_this();
    if (o.close) {
      closing_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data),
                      [self](error_code ec) { self->on_written(ec); });
    } else {
      ws_.text(true);
      ws_.async_write(asio::buffer(o.data), [self](error_code ec, std::size_t) { self->on_written(ec); });
    }
  }

  void on_written(error_code ec) {
    Out o = std::move(out_.front());
    out_.pop_front();
    Result<void> r;
    if (o.close) {
      // The peer closing first (or at the same time) is a finished closing handshake too.
      if (ec && !close_seen_ && ec != websocket::error::closed) r = fail("close: {}", ec.message());
    } else if (ec) {
      r = fail("write: {}", ec.message());
    }
    complete(std::move(o.handler), std::move(r));
    write_next();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  Ws ws_;
  beast::flat_buffer buffer_;
  bool close_seen_ = false;
  int nested_reads_ = 0;
  bool closing_ = false;  // our close() started; a read it ends reports "connection closed"
  std::deque<Out> out_;
  bool writing_ = false;

  // Shared between the strand and the callers of read().
  std::mutex mu_;
  std::optional<ReadHandler> reader_;
  std::deque<Message> ready_;
  std::size_t data_queued_ = 0;
  bool paused_ = false;  // the read-ahead is full and no Beast read is pending
  std::optional<Error> failure_;
  bool stream_ended_ = false;
  // A select waiting on this connection (instead of a read).
  std::shared_ptr<channel::detail::Waker> select_waker_;
  // Whether a read or a select waits now; read by the read handler's executor.
  std::atomic<bool> consumer_waiting_{false};
};

template <class Ws>
void configure(Ws& ws, const ConnectOptions& options) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(options.max_message_size);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [ua = options.user_agent, headers = options.headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, ua);
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
}

std::string tls_failure(error_code ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return fmt::format("TLS handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify));
  return fmt::format("TLS handshake: {}", ec.message());
}

using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<Result<std::shared_ptr<Connection::Impl>>> open(Strand strand, Address addr, ConnectOptions options) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(addr.host, std::to_string(addr.port), tok);
  if (rec) co_return fail("resolve {}: {}", addr.host, rec.message());

  auto finish = [&](auto& session) -> asio::awaitable<Result<void>> {
    auto& ws = session->ws();
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // Not Beast's or Asio's range connect: they open sockets without close-on-exec.
    auto cec = co_await sockets::connect(tcp_layer.socket(), endpoints);
    if (cec) co_return fail("TCP connect to {}:{}: {}", addr.host, addr.port, cec.message());
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
      tcp_layer.expires_after(options.handshake_timeout);
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tok);
      if (hec) {
        if (hec == beast::error::timeout) co_return fail("TLS handshake: timed out");
        co_return fail(Error(tls_failure(hec, ws.next_layer().native_handle())));
      }
    }
    tcp_layer.expires_never();
    configure(ws, options);
    websocket::response_type res;
    auto [wec] = co_await ws.async_handshake(res, addr.host_header, addr.target, tok);
    if (wec) {
      // Only a handshake failure read an answer; a peer that ended the stream gave none.
      if (wec == websocket::condition::handshake_failed && res.result_int() != 0 &&
          res.result() != beast::http::status::switching_protocols)
        co_return fail("WebSocket handshake: {} (HTTP {})", wec.message(), res.result_int());
      co_return fail("WebSocket handshake: {}", wec.message());
    }
    session->start();
    co_return Result<void>{};
  };

  if (!addr.tls) {
    auto session = std::make_shared<Session<PlainWs>>(strand, nullptr, strand);
    auto r = co_await finish(session);
    if (!r) co_return fail(std::move(r.error()));
    co_return std::shared_ptr<Connection::Impl>(session);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code cerr;
  if (options.ca_file) {
    ctx->load_verify_file(*options.ca_file, cerr);
    if (cerr) co_return fail("load CA file {}: {}", *options.ca_file, cerr.message());
  } else {
    ctx->set_default_verify_paths(cerr);
    if (cerr) co_return fail("load the system's certificate store: {}", cerr.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);

  auto session = std::make_shared<Session<TlsWs>>(strand, ctx, strand, *ctx);
  SSL* native = session->ws().next_layer().native_handle();
  const std::string& name = options.verify_host ? *options.verify_host : addr.host;
  bool ip = is_ip_literal(name);
  if (!ip && !SSL_set_tlsext_host_name(native, name.c_str())) co_return fail("TLS: cannot set SNI {}", name);
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
              : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) co_return fail("TLS: cannot verify against the name {}", name);

  auto r = co_await finish(session);
  if (!r) co_return fail(std::move(r.error()));
  co_return std::shared_ptr<Connection::Impl>(session);
}

asio::awaitable<Result<std::shared_ptr<Connection::Impl>>> open_guarded(Strand strand, Address addr,
                                                                        ConnectOptions options) {
  try {
    co_return co_await open(std::move(strand), std::move(addr), std::move(options));
  } catch (const std::exception& e) {
    co_return fail("{}", e.what());
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(asio::any_io_executor ex, std::string url,
                                                                         ConnectOptions options) {
  auto where = fmt::format("connect {}", url);
  auto addr = Address::parse(url);
  if (!addr) co_return fail(std::move(addr.error()).context(where));
  auto strand = asio::make_strand(ex);
  auto r = co_await asio::co_spawn(strand, open_guarded(strand, std::move(*addr), std::move(options)),
                                   asio::use_awaitable);
  // The caller was resumed from inside the connection's strand; leave it, or the caller
  // would hold up the connection until it next suspends.
  co_await asio::post(ex, asio::use_awaitable);
  if (!r) co_return fail(std::move(r.error()).context(where));
  co_return std::unique_ptr<Connection>(new Connection(std::move(*r), std::move(url)));
}

Connection::Connection(std::shared_ptr<Impl> impl, std::string url) : impl_(std::move(impl)), url_(std::move(url)) {}

Connection::~Connection() {
  if (!impl_) return;
  auto impl = impl_;
  asio::post(impl->strand(), [impl] { impl->abort(); });
}

namespace {

struct StartRead {
  std::shared_ptr<Connection::Impl> impl;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    impl->start_read(make_waiter<Message>(std::forward<Handler>(handler), impl->strand()));
  }
};

// A message that is ready already is taken at once, without a round through the
// scheduler; otherwise the read waits for the connection to hand one over.
asio::awaitable<Result<Message>> read_from(std::shared_ptr<Connection::Impl> impl) {
  if (auto ready = impl->try_read()) co_return std::move(*ready);
  // Built outside the co_await (see platform/coro.hpp).
  StartRead start{std::move(impl)};
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Message>)>(start, asio::use_awaitable);
  Result<Message> m = co_await std::move(wait);
  co_return m;
}

}  // namespace

std::optional<Result<Message>> Connection::try_read() { return impl_->try_read(); }
bool Connection::stream_ended() const { return impl_->stream_ended(); }
bool Connection::select_ready(std::chrono::steady_clock::time_point) const { return impl_->select_ready(); }
bool Connection::select_arm(const std::shared_ptr<channel::detail::Waker>& w) { return impl_->select_arm(w); }
void Connection::select_disarm(const std::shared_ptr<channel::detail::Waker>& w) { impl_->select_disarm(w); }

// Not a coroutine itself: the connection is captured now, so the awaitable stays valid
// even if the Connection goes before it is awaited.
asio::awaitable<Result<Message>> Connection::read() { return read_from(impl_); }

asio::awaitable<Result<void>> Connection::send_text(std::string text) {
  auto impl = impl_;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
      [impl, t = std::move(text)](auto handler) mutable {
        asio::post(impl->strand(), [impl, t = std::move(t), h = make_waiter<void>(std::move(handler), impl->strand())]() mutable {
          impl->start_send(false, std::move(t), 0, std::move(h));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<Result<void>> Connection::close(std::uint16_t code, std::string reason) {
  auto impl = impl_;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
      [impl, code, r = std::move(reason)](auto handler) mutable {
        asio::post(impl->strand(), [impl, code, r = std::move(r), h = make_waiter<void>(std::move(handler), impl->strand())]() mutable {
          impl->start_send(true, std::move(r), code, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace velmora_core::ws
