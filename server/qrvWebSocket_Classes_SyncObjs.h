// A recursive lock for the shared collections of the server and the
// relying-party engine. Boost-free (part of qrv_server_collections).
#pragma once

#include <atomic>
#include <mutex>

namespace qrv {

// Recursive mutual-exclusion lock: a thread that holds it may acquire it
// again; each Acquire needs one Release, by the same thread.
//
// Also a standard Lockable (lock/unlock/try_lock), so prefer RAII:
//   std::lock_guard guard(cs);   or   std::unique_lock lock(cs);
class TqrvCriticalSection {
 public:
  TqrvCriticalSection() = default;
  TqrvCriticalSection(const TqrvCriticalSection&) = delete;
  TqrvCriticalSection& operator=(const TqrvCriticalSection&) = delete;

  // Blocks until the lock is free (or already held by this thread).
  void Acquire();
  // Releases one acquisition. Must be called by the holding thread.
  void Release();
  // Returns at once: true when the lock was acquired.
  bool TryAcquire();
  // True when no thread holds the lock (a snapshot).
  bool CanFree() const { return FHeld.load(std::memory_order_acquire) == 0; }

  // Lockable interface for std::lock_guard / std::unique_lock / std::scoped_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  std::recursive_mutex FMutex;
  std::atomic<int> FHeld{0};  // outstanding acquisitions, all threads
};

}  // namespace qrv
