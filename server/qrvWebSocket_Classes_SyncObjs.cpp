/*
 * Wraps a recursive mutex with an atomic count of acquisitions, raised after locking and lowered
 * before unlocking, which CanFree reads.
 */
#include "qrvWebSocket_Classes_SyncObjs.h"

namespace qrv {

void TqrvCriticalSection::Acquire() {
  FMutex.lock();
  FHeld.fetch_add(1, std::memory_order_acq_rel);
}

void TqrvCriticalSection::Release() {
  FHeld.fetch_sub(1, std::memory_order_acq_rel);
  FMutex.unlock();
}

bool TqrvCriticalSection::TryAcquire() {
  if (!FMutex.try_lock()) return false;
  FHeld.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace qrv
