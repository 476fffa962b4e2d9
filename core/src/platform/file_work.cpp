#include "platform/file_work.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora_core::files {

namespace {

// Every pending write of the process, whichever worker or thread holds it.
struct Writes {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

Writes& writes() {
  // Never destroyed: a detached worker may end its last write after main returned.
  static auto* w = new Writes;
  return *w;
}

void begin_write() {
  auto& w = writes();
  std::lock_guard guard(w.mu);
  ++w.count;
}

void end_write() {
  auto& w = writes();
  {
    std::lock_guard guard(w.mu);
    --w.count;
  }
  w.cv.notify_all();
}

}  // namespace

struct FileWorker::State {
  struct Job {
    std::function<void()> run;
    Kind kind;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;  // the worker is gone: end once the queue is empty
  std::optional<std::chrono::steady_clock::time_point> started;  // the running job's start

  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      started = std::chrono::steady_clock::now();
      lock.unlock();
      try {
        job.run();
      } catch (...) {
        // A job answers through what it captured; one that throws has no answer to give.
      }
      // What the job held goes before its write counts as done.
      job.run = nullptr;
      if (job.kind == Kind::Write) end_write();
      lock.lock();
      started.reset();
    }
  }
};

FileWorker::FileWorker(std::string name) : state_(std::make_shared<State>()) {
  std::thread thread([state = state_] { state->serve(); });
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(thread.native_handle(), name.c_str());
  thread.detach();
}

FileWorker::~FileWorker() {
  {
    std::lock_guard guard(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

void FileWorker::post(std::function<void()> job, Kind kind) {
  if (kind == Kind::Write) begin_write();
  {
    std::lock_guard guard(state_->mu);
    state_->jobs.push_back(State::Job{std::move(job), kind});
  }
  state_->cv.notify_one();
}

std::optional<std::chrono::steady_clock::duration> FileWorker::running_for() const {
  std::lock_guard guard(state_->mu);
  if (!state_->started) return std::nullopt;
  return std::chrono::steady_clock::now() - *state_->started;
}

std::size_t FileWorker::pending() const {
  std::lock_guard guard(state_->mu);
  return state_->jobs.size() + (state_->started ? 1 : 0);
}

std::size_t pending_writes() {
  auto& w = writes();
  std::lock_guard guard(w.mu);
  return w.count;
}

bool wait_writes_done(std::chrono::steady_clock::duration bound) {
  auto& w = writes();
  std::unique_lock lock(w.mu);
  return w.cv.wait_for(lock, bound, [&] { return w.count == 0; });
}

PendingWrite::PendingWrite() { begin_write(); }
PendingWrite::~PendingWrite() { end_write(); }

}  // namespace velmora_core::files
