#include "qrvWebSocket_Classes_Queues.h"

namespace qrv {

TqrvQueueCommon::~TqrvQueueCommon() { TqrvQueueCommon::Clear(); }

void TqrvQueueCommon::Clear() {
  TList released;
  {
    std::lock_guard guard(FLock);
    released.swap(FList);
  }
  // Last first, so items are released in the reverse order of adding; item
  // destructors run outside the lock.
  while (!released.empty()) released.pop_back();
}

void TqrvQueueBase::AddItem(TItem item) {
  std::lock_guard guard(FLock);
  FList.push_back(std::move(item));
}

bool TqrvQueueBase::AddItemUnique(TItem item) {
  if (!item) return false;
  const std::string id = item->ID();
  std::lock_guard guard(FLock);
  for (const TItem& p : FList)
    if (p && p->ID() == id) return false;
  FList.push_back(std::move(item));
  return true;
}

TqrvQueueBase::TItem TqrvQueueBase::GetItem(std::string_view id) const {
  std::lock_guard guard(FLock);
  for (const TItem& p : FList)
    if (p && p->ID() == id) return p;
  return nullptr;
}

TqrvQueueBase::TItem TqrvQueueBase::GetItemByIndex(int index) const {
  std::lock_guard guard(FLock);
  if (index < 0 || static_cast<std::size_t>(index) >= FList.size()) return nullptr;
  return FList[static_cast<std::size_t>(index)];
}

bool TqrvQueueBase::DeleteItem(std::string_view id) {
  TItem released;  // dropped after the lock is released
  std::lock_guard guard(FLock);
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if (*it && (*it)->ID() == id) {
      released = std::move(*it);
      FList.erase(it);
      return true;
    }
  }
  return false;
}

bool TqrvQueueBase::DeleteItem(int index) {
  TItem released;
  std::lock_guard guard(FLock);
  if (index < 0 || static_cast<std::size_t>(index) >= FList.size()) return false;
  released = std::move(FList[static_cast<std::size_t>(index)]);
  FList.erase(FList.begin() + index);
  return true;
}

void TqrvQueue::SortByOrder(bool ascending) {
  std::lock_guard guard(FLock);
  std::stable_sort(FList.begin(), FList.end(), [ascending](const TItem& a, const TItem& b) {
    const std::int64_t oa = a ? a->Order() : 0;
    const std::int64_t ob = b ? b->Order() : 0;
    return ascending ? oa < ob : oa > ob;
  });
}

void TqrvFIFOQueue::AddItem(TItem item) {
  std::lock_guard guard(FLock);  // recursive: DeleteItem below locks again
  while (FMaxItems > 0 && !FList.empty() && static_cast<int>(FList.size()) >= FMaxItems) {
    TqrvQueueItemBase* first = FList.front().get();
    if (!first || !DeleteItem(first->ID())) FList.erase(FList.begin());
  }
  FList.push_back(std::move(item));
}

}  // namespace qrv
