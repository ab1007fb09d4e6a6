// A small UI-thread event loop for programs without a window toolkit (the
// headless server) and for tests: procedures queued from any thread run on
// the loop's thread, one at a time, in the order they were queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qrvWebSocket_Classes.h"

namespace qrv {

class TqrvEventLoop : public IqrvUIDispatcher {
 public:
  // The calling thread becomes the loop's (UI) thread.
  TqrvEventLoop();

  // Runs aProc at once when called on the loop's thread, otherwise queues it
  // and returns without waiting.
  void Queue(std::function<void()> aProc) override;

  // Runs queued procedures until Quit is called. With aGather above zero,
  // the loop, woken from idle, first lets what else is on its way queue up
  // for that long, so that a stream of small procedures (log batches) wakes
  // it once per aGather rather than once each.
  void Run(std::chrono::milliseconds aGather = std::chrono::milliseconds(0));
  // Makes Run return after the procedure running now.
  void Quit();
  // Runs what is queued now, without waiting; returns how many ran.
  int ProcessPending();
  // Runs procedures as they come until aDone() holds or aTimeout passes;
  // returns aDone().
  bool RunUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout);

  bool IsLoopThread() const { return std::this_thread::get_id() == FThread; }

 private:
  std::thread::id FThread;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  bool FQuit = false;
};

}  // namespace qrv
