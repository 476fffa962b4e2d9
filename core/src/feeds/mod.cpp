#include "feeds/mod.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"

namespace velmora_core::feeds {

namespace asio = boost::asio;

Duration Backoff::next_sleep(Duration lasted) {
  if (lasted > timing_.backoff_reset_after) delay_ = timing_.backoff_start;
  const Duration sleep = delay_;
  delay_ = std::min(delay_ * 2, timing_.backoff_max);
  return sleep;
}

Error no_data_error(Duration deadline) { return Error(fmt::format("no data for {}", fmt_duration(deadline))); }

double latency_ms(std::int64_t now_ms, std::int64_t ts) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now_ms, ts, &diff))
    diff = ts < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return static_cast<double>(diff);
}

MarketEvent make_quote(Venue venue, const Symbol& symbol, const BookTop& top) {
  Quote q;
  q.received_at = std::chrono::steady_clock::now();
  if (top.ts) {
    const auto now = unix_ms();
    const auto now_ms = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(now);
    q.latency_ms = latency_ms(now_ms, *top.ts);
  }
  q.bid = top.bid;
  q.ask = top.ask;
  q.venue = venue;
  return MarketEvent::quote(symbol, q);
}

namespace detail {

namespace {

using Handover = channel::QueueSender<Result<ws::Message>>;

// The next read of the connection while it still exists. Not a coroutine: the read
// captures the connection's state, so the connection itself may go right after.
std::optional<asio::awaitable<Result<ws::Message>>> next_read(const std::weak_ptr<ws::Connection>& weak) {
  auto conn = weak.lock();
  if (!conn) return std::nullopt;
  return conn->read();
}

// Reads until the stream fails, a Close frame came, or the loop stopped taking messages.
// Holds the connection only between reads, so dropping the loop's handle aborts it.
asio::awaitable<void> read_loop(std::weak_ptr<ws::Connection> weak, Handover out, channel::QueueSender<bool> done) {
  for (;;) {
    auto next = next_read(weak);
    if (!next) break;
    Result<ws::Message> m = co_await std::move(*next);
    const bool last = !m || m->kind == ws::Message::Kind::Close;
    auto handed = co_await out.send(std::move(m));
    if (!handed || last) break;
  }
  (void)done;  // its end tells the loop that the reader is gone
}

// Starts the reader of a fresh connection.
std::unique_ptr<Link> start_link(const asio::any_io_executor& ex, std::unique_ptr<ws::Connection> conn) {
  std::shared_ptr<ws::Connection> shared(std::move(conn));
  // One slot: the reader may hold one message ready while the loop handles the last.
  auto [tx, rx] = channel::make_queue<Result<ws::Message>>(1);
  auto [done_tx, done_rx] = channel::make_queue<bool>(0);
  asio::co_spawn(ex, read_loop(shared, std::move(tx), std::move(done_tx)), asio::detached);
  return std::make_unique<Link>(std::move(shared), std::move(rx), std::move(done_rx));
}

}  // namespace

Link::Link(std::shared_ptr<ws::Connection> conn, channel::QueueReceiver<Result<ws::Message>> messages,
           channel::QueueReceiver<bool> reader_done)
    : conn_(std::move(conn)), messages_(std::move(messages)), reader_done_(std::move(reader_done)) {}

Link::~Link() = default;

asio::awaitable<Result<std::unique_ptr<Link>>> Link::open(std::string url, ws::ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await ws::Connection::connect(ex, std::move(url), std::move(options));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return start_link(ex, std::move(*conn));
}

asio::awaitable<Result<void>> Link::write(std::string text) { return conn_->send_text(std::move(text)); }

asio::awaitable<Result<void>> Link::write_all(std::vector<std::string> frames) {
  for (auto& f : frames) {
    auto w = co_await conn_->send_text(std::move(f));
    if (!w) co_return w;
  }
  co_return Result<void>{};
}

asio::awaitable<void> Link::stop() {
  messages_.close();  // a reader waiting to hand over gives up
  conn_.reset();      // aborts the connection, so a pending read completes
  // The reader never sends on it: the receive ends when the reader is gone.
  auto none = co_await reader_done_.receive();
  (void)none;
}

struct Alarm::State : std::enable_shared_from_this<Alarm::State> {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}

  std::mutex mu;
  asio::steady_timer timer;
  channel::TimePoint at = channel::TimePoint::max();
  std::optional<channel::TimePoint> scheduled;  // the timer's pending expiry
  std::shared_ptr<channel::detail::Waker> waker;
  bool closed = false;

  // With mu held: makes sure the timer goes off no later than `at`.
  void schedule_locked() {
    if (scheduled && *scheduled <= at) return;
    if (scheduled) timer.cancel();
    scheduled = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), expiry = at](const boost::system::error_code&) { self->on_timer(expiry); });
  }

  void on_timer(channel::TimePoint expiry) {
    std::shared_ptr<channel::detail::Waker> wake;
    {
      std::lock_guard l(mu);
      // A cancelled wait of an earlier schedule, or the alarm is gone.
      if (closed || scheduled != expiry) return;
      scheduled.reset();
      if (channel::Clock::now() >= at) {
        wake = std::move(waker);
        waker.reset();
      } else if (waker) {
        schedule_locked();  // the instant moved on meanwhile
      }
    }
    if (wake) channel::detail::fire(*wake);
  }
};

Alarm::Alarm(const asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {}

Alarm::~Alarm() {
  std::lock_guard l(st_->mu);
  st_->closed = true;
  st_->waker.reset();
  st_->timer.cancel();
}

void Alarm::set(channel::TimePoint at) {
  std::lock_guard l(st_->mu);
  st_->at = at;
}

bool Alarm::select_ready(channel::TimePoint now) const {
  std::lock_guard l(st_->mu);
  return now >= st_->at;
}

bool Alarm::select_arm(const std::shared_ptr<channel::detail::Waker>& w) {
  std::lock_guard l(st_->mu);
  if (channel::Clock::now() >= st_->at) return true;
  st_->waker = w;
  st_->schedule_locked();
  return false;
}

void Alarm::select_disarm(const std::shared_ptr<channel::detail::Waker>& w) {
  std::lock_guard l(st_->mu);
  if (st_->waker == w) st_->waker.reset();
}

void log_end(Venue venue, const Result<void>& outcome) {
  auto& log = velmora_core::log::get("velmora_core::feeds");
  if (outcome)
    log.warn("{} closed the connection", venue.name());
  else
    log.warn("{} feed error: {:#}", venue.name(), outcome.error());
}

}  // namespace detail

}  // namespace velmora_core::feeds
