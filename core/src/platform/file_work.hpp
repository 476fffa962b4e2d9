#pragma once
// File work whose folder may stop answering (a share whose server went away: NFS, sshfs,
// FUSE) runs on a FileWorker's thread, never on a thread a user watches (the window's, the
// prices', the trade's, the scanner's). Whoever asks waits for the answer with a bound, or not
// at all, and says so when the bound passes.
//
// A worker runs its jobs one at a time, in the order posted, on one detached thread that holds
// only the worker's shared state: a call stuck in the kernel keeps that thread, never its
// caller, and nothing joins it. Jobs that write a user's file count as pending writes until
// they end; the process's end waits for those alone (`wait_writes_done`), telling later starts
// meanwhile that it is closing, and never for a read.
//
// Lifetime: a job holds what it captures until it has run; a worker destroyed with jobs queued
// lets its thread run them and end. A job must therefore capture by value (or shared_ptr)
// everything it touches, and hand its answer back by posting it to its asker's executor, never
// by pointing into the asker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora_core::files {

class FileWorker {
 public:
  enum class Kind : unsigned char {
    Read,   // may be abandoned when the process ends
    Write,  // the process's end waits for it
  };

  // Starts the thread, named `name` (at most 15 characters are kept). Throws what
  // std::thread throws when no thread can be had.
  explicit FileWorker(std::string name);
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Queues `job`. Never waits.
  void post(std::function<void()> job, Kind kind = Kind::Write);

  // How long the job now running has been at it; none when the worker is idle. A share that
  // stopped answering shows here as a job that never ends.
  [[nodiscard]] std::optional<std::chrono::steady_clock::duration> running_for() const;
  // Jobs queued or running.
  [[nodiscard]] std::size_t pending() const;

  struct State;  // what the worker and its thread share

 private:
  std::shared_ptr<State> state_;
};

// Writes queued or running in every worker of the process.
std::size_t pending_writes();
// Waits until no write is pending or `bound` passes; whether none is. Any thread.
bool wait_writes_done(std::chrono::steady_clock::duration bound);

// Counts a call on a file that the process's end must wait for, made outside a worker (a
// caller's own thread): from construction to destruction it is one of `pending_writes`.
class PendingWrite {
 public:
  PendingWrite();
  ~PendingWrite();
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
};

}  // namespace velmora_core::files
