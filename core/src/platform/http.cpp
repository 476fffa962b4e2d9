#include "platform/http.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/log.hpp"

namespace velmora_core::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmora_core::http";
constexpr int kMaxRedirects = 5;

spdlog::logger& logger() { return log::get(kTarget); }

std::string_view method_name(Method m) { return m == Method::Get ? "GET" : "POST"; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header names and values travel verbatim into the request head: line breaks
// or NULs would let a value smuggle in headers of its own.
bool clean_header_part(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// scheme://host:port, for telling whether a redirect leaves the first origin.
std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::string(url);
  std::string out = u->scheme();
  out += "://";
  std::string host(u->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += host;
  out += ':';
  if (u->has_port()) out += u->port();
  else out += u->scheme_id() == boost::urls::scheme::https ? "443" : "80";
  return out;
}

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_FAILED_INIT;

// The start of libcurl's image in memory, for telling its calls apart.
const void* curl_image() {
  static const void* base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&curl_version), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

}  // namespace

}  // namespace velmora_core::http

// libcurl 7.88 makes socketpairs of its own without close-on-exec (one per multi handle to
// wake it, one per threaded name resolution) and has no option to change that, so WebKit's
// child processes would inherit them. A program's own definition of a C library function is
// the one its shared libraries call: socketpairs that libcurl asks for are made close-on-exec
// as they are created; every other caller gets the call unchanged.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) noexcept {
  Dl_info info{};
  const void* base = velmora_core::http::curl_image();
  if (base && dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fbase == base) type |= SOCK_CLOEXEC;
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, sv));
}

namespace velmora_core::http {

Error transfer_failure(std::string_view text, std::string_view detail) {
  auto trim = [](std::string_view s) {
    // Blanks, and a separator with nothing after it.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == ':'))
      s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  };
  // The detail names the host, port or time that the code's text leaves out, and says the
  // cause itself: two wordings of one cause read as two faults.
  detail = trim(detail);
  return Error(std::string(detail.empty() ? trim(text) : detail));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string Request::full_url() const {
  if (query.empty()) return url;
  std::string base = url;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : query) {
    base += sep;
    // Only the unreserved characters stay as they are, so & = + # / ? and any
    // byte outside ASCII arrive as the value the caller gave.
    base += boost::urls::encode(key, boost::urls::unreserved_chars);
    base += '=';
    base += boost::urls::encode(value, boost::urls::unreserved_chars);
    sep = '&';
  }
  return base + fragment;
}

namespace {

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  std::string url;  // the address of the current hop
  std::string origin;
  bool sensitive_dropped = false;
  Method method = Method::Get;
  int redirects = 0;
  std::chrono::steady_clock::time_point deadline;
  std::string body;
  bool body_too_large = false;
  std::size_t max_body = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  asio::any_io_executor work;  // keeps the caller's context running while in flight
  std::function<void(Result<Response>)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

size_t on_write(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  const auto* ca_file = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& s) : sd(s) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  Impl(asio::any_io_executor ex, ClientOptions opts)
      : strand(asio::make_strand(ex)), timer(strand), options(std::move(opts)) {}

  ~Impl() {
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    // The sockets belong to curl, which closes them in the clean-up below.
    for (auto& [fd, w] : watches) {
      w->gone = true;
      w->sd.release();
    }
    watches.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::uint64_t next_id = 1;
  bool client_alive = true;

  // Pending socket and timer waits own the machinery (so in-flight transfers
  // outlive the Client, and a context shut down with work pending frees it).
  // Once the Client is gone and nothing is in flight they are cancelled.
  void release_when_idle() {
    if (client_alive || !transfers.empty()) return;
    timer.cancel();
    for (auto& [fd, w] : watches) w->sd.cancel();
  }

  // --- curl callbacks (always called from inside a curl call, on the strand) ---

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches.find(s); it != self->watches.end()) {
        it->second->gone = true;
        it->second->sd.release();
        self->watches.erase(it);
      }
      return 0;
    }
    auto& w = self->watches[s];
    if (!w) {
      w = std::make_shared<Watch>(self->strand);
      w->fd = s;
      boost::system::error_code ec;
      w->sd.assign(s, ec);
      if (ec) {
        logger().debug("cannot watch socket {}: {}", s, ec.message());
        self->watches.erase(s);
        return -1;
      }
    }
    w->what = what;
    self->arm(w);
    return 0;
  }

  // curl announces a socket's end before closing it; this also covers a close
  // without that notice, so a reused descriptor number never meets a stale watch.
  static int on_close_socket(void* userp, curl_socket_t s) {
    auto* self = static_cast<Impl*>(userp);
    if (auto it = self->watches.find(s); it != self->watches.end()) {
      it->second->gone = true;
      it->second->sd.release();
      self->watches.erase(it);
    }
    return ::close(s);
  }

  // curl's own sockets are not close-on-exec; WebKit's child processes would inherit them.
  static curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([me = self->shared_from_this()](boost::system::error_code ec) {
      if (!ec) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->gone) return;
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::descriptor_base::wait_read,
                       [me = shared_from_this(), w](boost::system::error_code ec) {
                         w->reading = false;
                         if (ec || w->gone || !(w->what & CURL_POLL_IN)) return;
                         me->action(w->fd, CURL_CSELECT_IN);
                         me->arm(w);
                       });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::descriptor_base::wait_write,
                       [me = shared_from_this(), w](boost::system::error_code ec) {
                         w->writing = false;
                         if (ec || w->gone || !(w->what & CURL_POLL_OUT)) return;
                         me->action(w->fd, CURL_CSELECT_OUT);
                         me->arm(w);
                       });
    }
  }

  void action(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      if (raw) finished(*raw, code);
    }
  }

  // --- transfers ---

  Error transport_error(const Transfer& t, std::string detail, std::string cause = {}) const {
    return transfer_failure(detail, cause).context(fmt::format("request to {} failed", t.url));
  }

  void complete(std::uint64_t id, Result<Response> result) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    auto t = std::move(it->second);
    transfers.erase(it);
    if (result) {
      logger().debug("{} {}: {}, {} bytes", method_name(t->method), t->url, result->status, result->body.size());
    } else {
      logger().debug("{:#}", result.error());
    }
    auto done = std::move(t->complete);
    t.reset();  // frees the easy handle: its connection goes back to the cache
    done(std::move(result));
    release_when_idle();
  }

  void finished(Transfer& t, CURLcode code) {
    if (code != CURLE_OK) {
      if (t.body_too_large) {
        return complete(t.id, std::unexpected(transport_error(
                                  t, fmt::format("response body larger than {} bytes", t.max_body))));
      }
      return complete(t.id, std::unexpected(transport_error(t, curl_easy_strerror(code), t.errbuf)));
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location && *location) return redirect(t, status, location);
    std::optional<std::string> retry_after;
    curl_header* h = nullptr;
    if (curl_easy_header(t.easy, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value)
      retry_after = std::string(h->value);
    if (status >= 400 && status <= 599 && !t.request.failing_status_answers) {
      auto reason = reason_phrase(status);
      Error e(reason.empty() ? fmt::format("HTTP status {} for url ({})", status, t.url)
                             : fmt::format("HTTP status {} {} for url ({})", status, reason, t.url));
      e.with_status(static_cast<int>(status), std::move(t.body));
      return complete(t.id, std::unexpected(std::move(e)));
    }
    return complete(t.id, Response{static_cast<int>(status), std::move(t.body), std::move(retry_after)});
  }

  // Redirects are followed here rather than by curl so that headers marked
  // sensitive never travel to an origin other than the first one.
  void redirect(Transfer& t, long status, std::string location) {
    if (++t.redirects > kMaxRedirects) {
      return complete(t.id,
                      std::unexpected(transport_error(t, fmt::format("more than {} redirects", kMaxRedirects))));
    }
    logger().debug("{} {}: redirected ({}) to {}", method_name(t.method), t.url, status, location);
    t.url = std::move(location);
    t.body.clear();
    if (status == 303 || ((status == 301 || status == 302) && t.method == Method::Post)) t.method = Method::Get;
    if (!t.sensitive_dropped && origin_of(t.url) != t.origin) t.sensitive_dropped = true;
    if (auto err = configure(t)) return complete(t.id, std::unexpected(std::move(*err)));
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      return complete(t.id, std::unexpected(transport_error(t, "cannot start the transfer")));
    }
  }

  // Sets the options of the current hop on the transfer's easy handle.
  std::optional<Error> configure(Transfer& t) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return transport_error(t, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (t.method == Method::Post) {
      // The body lives in the transfer's request for as long as curl reads it.
      const char* data = t.request.json_body ? t.request.json_body->data() : "";
      std::size_t size = t.request.json_body ? t.request.json_body->size() : 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (t.headers) {
      curl_slist_free_all(t.headers);
      t.headers = nullptr;
    }
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.headers, line.c_str());
      if (next) t.headers = next;
      return next != nullptr;
    };
    bool ok = add("Expect:");
    if (t.method == Method::Post) ok = ok && add("Content-Type: application/json");
    for (const auto& h : t.request.headers) {
      if (h.sensitive && t.sensitive_dropped) continue;
      // "Name;" is curl's way of sending a header with an empty value.
      ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!ok) return transport_error(t, "out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return std::nullopt;
  }

  // Returns the transfer's id (the transfer may already be over).
  std::uint64_t start(std::unique_ptr<Transfer> owned) {
    const std::uint64_t id = next_id++;
    Transfer& t = *owned;
    t.id = id;
    transfers.emplace(id, std::move(owned));
    auto fail_now = [&](Error e) {
      complete(id, std::unexpected(std::move(e)));
      return id;
    };

    for (const auto& h : t.request.headers) {
      if (h.name.empty() || !clean_header_part(h.name) || h.name.find(':') != std::string::npos ||
          !clean_header_part(h.value)) {
        return fail_now(transport_error(t, fmt::format("invalid header \"{}\"", h.sensitive ? "(hidden)" : h.name)));
      }
    }
    if (logger().should_log(log::Level::trace)) {
      for (const auto& h : t.request.headers) {
        logger().trace("{} {}: header {}: {}", method_name(t.method), t.url, h.name,
                       h.sensitive ? std::string("(hidden)") : h.value);
      }
    }

    t.easy = curl_easy_init();
    if (!t.easy) return fail_now(transport_error(t, "cannot set up the transfer"));
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);  // fewer wake-ups on large answers
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.ca_file) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &*options.ca_file);
    }
    logger().debug("{} {}", method_name(t.method), t.url);
    if (auto err = configure(t)) return fail_now(std::move(*err));
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail_now(transport_error(t, "cannot start the transfer"));
    return id;
  }

  void abort(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    curl_multi_remove_handle(multi, it->second->easy);
    complete(id, std::unexpected(transport_error(*it->second, "cancelled")));
  }

  // The context is shutting down: the transfers in flight are dropped unanswered. Each holds
  // its caller's suspended coroutine, which may hold the Client, so left alone they would
  // keep one another alive for good.
  void drop_transfers() {
    auto dropped = std::move(transfers);
    transfers.clear();
    for (auto& [id, t] : dropped) curl_multi_remove_handle(multi, t->easy);
    dropped.clear();
  }
};

namespace {

// Per execution context: the clients made on it, told when it shuts down.
class ClientRegistry : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Client::Impl>& impl) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [](const auto& w) { return w.expired(); });
    clients_.push_back(impl);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Client::Impl>> clients;
    {
      std::lock_guard lock(mu_);
      clients.swap(clients_);
    }
    for (auto& weak : clients) {
      if (auto impl = weak.lock()) impl->drop_transfers();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] {
    impl->client_alive = false;
    impl->release_when_idle();
  });
}

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, ClientOptions options) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return fail("cannot set up curl: {}", curl_easy_strerror(g_curl_init_result));
  }
  if (options.ca_file) {
    int probe = ::open(options.ca_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return fail("cannot read the CA file {}", *options.ca_file);
    ::close(probe);
  }
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(options));
  impl->multi = curl_multi_init();
  if (!impl->multi) return fail("cannot set up curl's transfer machinery");
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  asio::use_service<ClientRegistry>(asio::query(impl->strand.get_inner_executor(), asio::execution::context)).add(impl);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

// A free coroutine taking the machinery by value, so nothing refers to the
// Client object once the request has been handed over.
asio::awaitable<Result<Response>> send_with(std::shared_ptr<Client::Impl> impl, Request request) {
  auto initiate = [owner = std::move(impl), request = std::move(request)](auto handler) mutable {
    // Moved out so the suspended coroutine holds no reference of its own.
    auto impl = std::move(owner);
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->method = t->request.method;
    t->url = t->request.full_url();
    t->origin = origin_of(t->url);
    t->max_body = impl->options.max_body_bytes;
    t->deadline = std::chrono::steady_clock::now() + t->request.timeout.value_or(impl->options.timeout);
    auto ex = asio::get_associated_executor(handler, impl->strand);
    t->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);

    // Cancellation may arrive from any thread: it is handled on the strand, and
    // one that comes before the transfer starts is remembered.
    struct CancelState {
      std::uint64_t id = 0;
      bool cancelled = false;
    };
    auto cancel = std::make_shared<CancelState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Client::Impl>(impl), cancel](asio::cancellation_type) {
        if (auto me = weak.lock()) {
          asio::post(me->strand, [me, cancel] {
            cancel->cancelled = true;
            if (cancel->id) me->abort(cancel->id);
          });
        }
      });
    }
    // std::function needs a copyable target: the handler lives behind a shared_ptr.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    t->complete = [held](Result<Response> r) mutable {
      auto ex = asio::get_associated_executor(*held);
      asio::post(ex, [held, r = std::move(r)]() mutable {
        asio::get_associated_cancellation_slot(*held).clear();
        std::move (*held)(std::move(r));
      });
    };
    asio::dispatch(impl->strand, [impl, cancel, t = std::move(t)]() mutable {
      cancel->id = impl->start(std::move(t));
      if (cancel->cancelled) impl->abort(cancel->id);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(std::move(initiate),
                                                                                              asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) { return send_with(impl_, std::move(request)); }

}  // namespace velmora_core::http
