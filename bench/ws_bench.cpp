// Loopback WebSocket frames per second into one reading coroutine, on a two-thread
// context like the market-data runtime; the server pushes 150-byte text frames as fast
// as the socket takes them.

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/ws.hpp"

#include "support/certs.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
using velmora_core::ws::Connection;
using velmora_core::ws::ConnectOptions;
using velmora_core::ws::Message;

// The literal is 143 characters long, so resize appends seven spaces; JSON allows trailing
// whitespace, so the frame stays valid.
std::string frame_of_150_bytes() {
  std::string f = R"({"u":400900217,"s":"BTCUSDT","b":"64321.10000000","B":"31.21000000","a":"64321.20000000","A":"40.66000000","T":1714572187250,"E":1714572187251})";
  f.resize(150, ' ');
  return f;
}

struct WsRig {
  explicit WsRig(bool tls) : srv({.tls = tls}) {
    // The work guard keeps run() from returning while nothing is queued, so the threads can start
    // before the connection is spawned.
    for (int i = 0; i < 2; ++i) pool.emplace_back([this] { io.run(); });
    ConnectOptions o;
    if (tls) o.ca_file = velmora_test::test_ca_file();
    auto fut = asio::co_spawn(io, Connection::connect(io.get_executor(), srv.url("/bench"), o), asio::use_future);
    auto r = fut.get();
    if (r) conn = std::move(*r);
    else error = fmt::format("{:#}", r.error());
    peer = srv.wait_peer(0);
  }
  // Dropping the guard and calling stop() lets both run() calls return. The joins must come before
  // the pool is destroyed, because destroying a joinable std::thread terminates the process.
  ~WsRig() {
    conn.reset();
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }

  // Declared before the context and the connection, so it is destroyed after them.
  velmora_test::WsServer srv;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  std::unique_ptr<Connection> conn;
  std::shared_ptr<velmora_test::WsPeer> peer;
  std::string error;
};

// Counts text messages only. A failed read ends the loop early, which the caller sees as a result
// below count.
asio::awaitable<std::size_t> read_frames(Connection& conn, std::size_t count) {
  std::size_t n = 0;
  while (n < count) {
    auto m = co_await conn.read();
    if (!m) break;
    if (m->kind == Message::Kind::Text) {
      benchmark::DoNotOptimize(m->data.data());
      ++n;
    }
  }
  co_return n;
}

void BM_WsReceive(benchmark::State& state, bool tls) {
  constexpr std::size_t kBurst = 20'000;
  WsRig rig(tls);
  if (!rig.conn || !rig.peer) {
    state.SkipWithError(rig.error.empty() ? "no connection" : rig.error.c_str());
    return;
  }
  const std::string frame = frame_of_150_bytes();
  for (auto _ : state) {
    // One burst is 20,000 frames of 150 bytes, or 3,000,000 payload bytes, which spreads the cost
    // of spawning the reader over many frames.
    rig.peer->push_burst(frame, kBurst);
    auto got = asio::co_spawn(rig.io, read_frames(*rig.conn, kBurst), asio::use_future).get();
    if (got != kBurst) {
      state.SkipWithError("the connection ended early");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * frame.size()));
}

// The reading runs on the rig's threads while the benchmark thread waits in get(), so rates use
// wall time instead of that thread's CPU time.
BENCHMARK_CAPTURE(BM_WsReceive, plain, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WsReceive, tls, true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
