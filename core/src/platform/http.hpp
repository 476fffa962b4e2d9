#pragma once
// HTTPS client (libcurl's multi interface driven from Asio) and its request values.
// A request is a plain value built by the caller and sent with the caller's client,
// so each user keeps its own time-out and user agent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace velmora_core::http {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never written to a log line
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  Method method = Method::Get;
  std::string url;                                          // without query
  std::vector<std::pair<std::string, std::string>> query;  // percent-encoded when sent
  std::vector<Header> headers;
  std::optional<std::string> json_body;                     // POST body, sent as application/json
  std::optional<std::chrono::milliseconds> timeout;         // overrides the client's
  bool failing_status_answers = false;                      // a 400..599 status completes as a Response

  static Request get(std::string url) { return Request{Method::Get, std::move(url), {}, {}, {}, {}, false}; }
  static Request post(std::string url) { return Request{Method::Post, std::move(url), {}, {}, {}, {}, false}; }

  Request& param(std::string key, std::string value) & {
    query.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Request&& param(std::string key, std::string value) && { return std::move(param(std::move(key), std::move(value))); }
  Request& header(std::string name, std::string value, bool is_sensitive = false) & {
    headers.push_back({std::move(name), std::move(value), is_sensitive});
    return *this;
  }
  Request&& header(std::string name, std::string value, bool is_sensitive = false) && {
    return std::move(header(std::move(name), std::move(value), is_sensitive));
  }
  Request& json(std::string body) & {
    json_body = std::move(body);
    return *this;
  }
  Request&& json(std::string body) && { return std::move(json(std::move(body))); }
  Request& with_timeout(std::chrono::milliseconds t) & {
    timeout = t;
    return *this;
  }
  Request&& with_timeout(std::chrono::milliseconds t) && { return std::move(with_timeout(t)); }
  // For callers that act on the status itself (a 429's Retry-After, for one).
  Request&& answering_failing_status() && {
    failing_status_answers = true;
    return std::move(*this);
  }

  // The address with its percent-encoded query, as it goes on the wire.
  [[nodiscard]] std::string full_url() const;
};

struct Response {
  int status = 0;
  std::string body;  // bytes as received; text when the caller reads it as text
  std::optional<std::string> retry_after;  // the answer's Retry-After header, when it has one
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10'000};  // total time of one request, redirects included
  std::string user_agent = "velmora";         // empty: no User-Agent header is sent
  // A PEM file of extra trusted authorities, added to the system store.
  std::optional<std::string> ca_file = std::nullopt;
  // Larger answers fail instead of filling the memory.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
};

// The standard reason phrase of a 4xx or 5xx status ("Not Found"); empty for others.
std::string_view reason_phrase(long status);

// A failed transfer as the transfer library describes it, in one wording: the detail it
// wrote for this transfer ("Could not resolve host: h") when it wrote one, else its text
// for the failure's code ("Couldn't resolve host name").
Error transfer_failure(std::string_view text, std::string_view detail);

class Client {
 public:
  // Fails only when the transfer machinery cannot be set up.
  static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor ex, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Completes with the answer; a status from 400 to 599 fails with the status and
  // body kept on the error (Error::status, Error::body), unless the request asks for
  // such answers (Request::failing_status_answers). The operation keeps the
  // client's machinery alive, so the Client may be dropped while it runs; a
  // cancelled operation ends with the error "cancelled".
  boost::asio::awaitable<Result<Response>> send(Request request);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora_core::http
