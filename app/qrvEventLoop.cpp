/*
 * Runs work on one owning thread. Queue runs a procedure at once on that thread; from any other
 * thread it appends under FLock and signals FWake. Run waits on FWake and takes one procedure at a
 * time, running it outside the lock. ProcessPending and RunUntil drain the queue without blocking
 * for good. Run clears FQuit when it sees it, so Run can be entered again.
 */
#include "qrvEventLoop.h"

#include <utility>

namespace qrv {

TqrvEventLoop::TqrvEventLoop() : FThread(std::this_thread::get_id()) {}

void TqrvEventLoop::Queue(std::function<void()> aProc) {
  if (!aProc) {
    return;
  }
  // On the loop thread aProc runs before anything still waiting in FQueue.
  if (IsLoopThread()) {
    aProc();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQueue.push_back(std::move(aProc));
  }
  FWake.notify_one();
}

void TqrvEventLoop::Run(std::chrono::milliseconds aGather) {
  for (;;) {
    std::function<void()> proc;
    {
      std::unique_lock<std::mutex> lock(FLock);
      if (!FQuit && FQueue.empty()) {
        FWake.wait(lock, [this] { return FQuit || !FQueue.empty(); });
        if (aGather.count() > 0 && !FQuit) {
          // A plain sleep: nobody waits on FWake meanwhile, so queueing
          // wakes nobody.
          lock.unlock();
          std::this_thread::sleep_for(aGather);
          lock.lock();
        }
      }
      if (FQuit) {
        FQuit = false;
        return;
      }
      proc = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // The lock is released here, so the procedure may Queue more work without a deadlock.
    proc();
  }
}

void TqrvEventLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQuit = true;
  }
  FWake.notify_one();
}

int TqrvEventLoop::ProcessPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Swapping takes only what is queued at this moment; anything queued from other threads while
    // the batch runs waits for the next call.
    batch.swap(FQueue);
  }
  for (auto& proc : batch) {
    proc();
  }
  return static_cast<int>(batch.size());
}

bool TqrvEventLoop::RunUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  for (;;) {
    ProcessPending();
    if (aDone()) {
      return true;
    }
    std::unique_lock<std::mutex> lock(FLock);
    // A timeout still drains once more and rechecks aDone, so work that arrives at the deadline is
    // not dropped.
    if (!FWake.wait_until(lock, deadline, [this] { return !FQueue.empty(); })) {
      lock.unlock();
      ProcessPending();
      return aDone();
    }
  }
}

}  // namespace qrv
