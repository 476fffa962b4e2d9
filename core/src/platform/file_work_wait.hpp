#pragma once
// A task's bounded wait for a FileWorker's answer: the task's thread goes on with its other
// tasks meanwhile (the trade task and the scanner share one), and a share that stops answering
// costs the task `bound`, never more.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/file_work.hpp"

namespace velmora_core::files {

// Runs `job` on `worker` and gives its answer, or none when `bound` passed first (or the job
// threw). A job that outlives its bound still runs to its end, on copies of what it captured,
// and its answer is dropped: it must be safe to finish unseen (a count written after its swap
// was refused counts against the limit, never for it). The answer crosses through a queue, which
// posts nothing once the waiting task's runtime is gone.
template <typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_within(FileWorker& worker, Job job,
                                                                            channel::Duration bound,
                                                                            FileWorker::Kind kind) {
  using T = std::invoke_result_t<Job&>;
  auto [tx, rx] = channel::make_queue<T>(1);
  // The worker drops the job once it ran, and the queue closes with its one sender: a waiter
  // whose job threw is woken too.
  worker.post(
      [sender = std::make_shared<channel::QueueSender<T>>(std::move(tx)),
       work = std::make_shared<Job>(std::move(job))] {
        try {
          (void)sender->try_send((*work)());
        } catch (...) {
        }
      },
      kind);
  auto deadline = channel::Timer::after(bound);
  auto picked = channel::select(rx, deadline);  // see platform/coro.hpp
  const std::size_t which = co_await std::move(picked);
  if (which == 0) {
    if (auto v = rx.try_receive()) co_return std::move(*v);
  }
  co_return std::nullopt;
}

}  // namespace velmora_core::files
