// Throughput of the HTTPS client over loopback: one GET of a 5 MB body per
// iteration on a warm connection, over TLS and over plain http.

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http.hpp"

#include "support/certs.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
using velmora_core::http::Client;
using velmora_core::http::Request;

constexpr std::size_t kBigBody = 5 * 1024 * 1024;

// A two-thread context with one client, as the market-data thread runs it.
class ClientRig {
 public:
  // The guard keeps run() from returning while no request is pending, so it must exist before the
  // threads start. The client is also created first; if that fails, value() throws while there is
  // no thread to join yet.
  explicit ClientRig(velmora_core::http::ClientOptions options) : work_(asio::make_work_guard(io_)) {
    client_ = Client::create(io_.get_executor(), std::move(options)).value();
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  // The order matters: the client is released while the workers still run, then the guard, without
  // which the joins would never return.
  ~ClientRig() {
    client_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until a worker has finished the request, so `url` outlives its use
  // and requests run one at a time.
  velmora_core::Result<velmora_core::http::Response> get(const std::string& url) {
    return asio::co_spawn(io_, client_->send(Request::get(url)), asio::use_future).get();
  }

 private:
  // Declared first because the guard is built from it, and destroyed last, after the client and
  // threads.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Client> client_;
  std::thread threads_[2];
};

void run_get(benchmark::State& state, bool tls, std::size_t size) {
  velmora_test::HttpServer srv({.tls = tls});
  const std::string body(size, 'q');
  srv.on("/body", [&](const velmora_test::HttpRequestSeen&) { return velmora_test::HttpReply{200, body}; });
  velmora_core::http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  // The test server's certificate is checked against the test CA, so this option is needed for TLS
  // only.
  if (tls) options.ca_file = velmora_test::test_ca_file();
  ClientRig rig(options);
  const std::string url = srv.base_url() + "/body";
  // The first request pays for connecting and, with TLS, the handshake; doing it here leaves those
  // out of the timing.
  if (auto warm = rig.get(url); !warm) {
    state.SkipWithError(fmt::format("{:#}", warm.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = rig.get(url);
    // The size is compared too, so a short or error answer can't pass as a fast one.
    if (!r || r->body.size() != size) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_HttpsGet5MB(benchmark::State& state) { run_get(state, true, kBigBody); }
void BM_HttpGet5MB(benchmark::State& state) { run_get(state, false, kBigBody); }
// Round trip of a small answer: what a REST poll costs on a warm connection.
void BM_HttpsGetSmall(benchmark::State& state) { run_get(state, true, 200); }
void BM_HttpGetSmall(benchmark::State& state) { run_get(state, false, 200); }

}  // namespace

// The transfer runs on the worker threads while the benchmark's thread waits, so wall time is used
// to set the iteration count and rates.
BENCHMARK(BM_HttpsGet5MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpGet5MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsGetSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HttpGetSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
