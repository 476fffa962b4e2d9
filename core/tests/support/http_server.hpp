#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 (plain or TLS with the test
// certificate), run on its own thread and scripted per test:
//
//   HttpServer srv({.tls = false});
//   srv.on("/api/v3/ticker/price", [](const HttpRequestSeen&) { return HttpReply{200, body}; });
//   ... client requests srv.base_url() + "/api/v3/ticker/price" ...
//   EXPECT_EQ(srv.requests().at(0).target, "/api/v3/ticker/price?symbol=SOLUSDT");
//
// Connections are kept alive unless the client asks otherwise; paths without a
// handler answer 404.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_test {

struct HttpRequestSeen {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, the raw query included
  std::string path;    // the target up to '?'
  std::string query;   // the raw text after '?', empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first header of that name (names compare without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Holds every answer that carries it until the test opens it. A stage of the app that lasts
// while a request is in flight then stays on screen until the test has seen it, however fast
// the machine answers or however slowly the window looks.
class Gate {
 public:
  void open() { open_ = true; }
  [[nodiscard]] bool is_open() const { return open_; }
  // Answers that have come to the gate, whether they still wait or went on.
  [[nodiscard]] std::size_t reached() const { return reached_; }
  void reach() { ++reached_; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> reached_{0};
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::chrono::milliseconds delay{0};                         // wait before answering
  std::size_t trickle_bytes = 0;                              // > 0: send the body this many bytes at a time
  std::chrono::milliseconds trickle_pause{0};                 // pause before each piece
  bool drop = false;                                          // close the connection without answering
  std::shared_ptr<Gate> gate;                                 // wait until it opens (after `delay`)

  HttpReply() = default;
  HttpReply(int status_code, std::string body_text = {}) : status(status_code), body(std::move(body_text)) {}

  static HttpReply json(std::string body_text, int status_code = 200) {
    HttpReply r(status_code, std::move(body_text));
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static HttpReply close_without_answer() {
    HttpReply r;
    r.drop = true;
    return r;
  }
  HttpReply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpReply& delayed(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  HttpReply& held(std::shared_ptr<Gate> g) {
    gate = std::move(g);
    return *this;
  }
  HttpReply& trickled(std::size_t bytes, std::chrono::milliseconds pause) {
    trickle_bytes = bytes;
    trickle_pause = pause;
    return *this;
  }
};

struct HttpServerOptions {
  bool tls = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Handlers run on the server's thread; they may be replaced at any time.
  void on(std::string path, Handler handler);  // exact path, query ignored
  void on_any(Handler handler);                // every path without its own handler

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::uint16_t port() const;
  // base_url() followed by path ("/api/v3/ticker/price").
  [[nodiscard]] std::string url(std::string_view path) const { return base_url() + std::string(path); }

  [[nodiscard]] std::vector<HttpRequestSeen> requests() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  // Waits until at least n requests have arrived; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora_test
