#include "qrvWebSocket_Classes_Queues.h"

namespace qrv {

TqrvQueueCommon::~TqrvQueueCommon() { TqrvQueueCommon::Clear(); }

void TqrvQueueCommon::Clear() {
  TList released;
  {
    std::lock_guard guard(FLock);
    released.swap(FList);
    ListCleared();
  }
  // Last first, so items are released in the reverse order of adding; item
  // destructors run outside the lock.
  while (!released.empty()) released.pop_back();
}

// ---- Index ---------------------------------------------------------------------------

void TqrvQueueBase::ListCleared() {
  // The list still holds its references here (or the caller's swap does), so
  // dropping the index's own runs no item destructor under the lock.
  FIndex.clear();
  FIndexStale = false;
}

void TqrvQueueBase::RawAccessBegan() {
  // The list may change in any way now: drop the index (and its references,
  // so a removed item is released when the list lets go of it).
  if (FRawViews++ == 0) MarkIndexStale();
}

void TqrvQueueBase::RawAccessEnded() {
  if (FRawViews > 0) --FRawViews;
  MarkIndexStale();
}

void TqrvQueueBase::RebuildIndex() const {
  FIndex.clear();
  FIndex.reserve(FList.size());
  for (const TItem& p : FList) {
    if (!p) continue;
    const std::string id = p->ID();
    const std::size_t hash = HashOf(id);
    bool changed = false;
    auto found = FindSlot(id, hash, changed);
    if (found == FIndex.end()) found = FIndex.emplace(hash, TSlot{p, 0});
    ++found->second.FCount;
  }
  FIndexStale = false;
}

TqrvQueueBase::TIndex::iterator TqrvQueueBase::FindSlot(std::string_view id, std::size_t hash, bool& aChanged) const {
  auto [first, last] = FIndex.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const std::string current = it->second.FFirst->ID();
    if (current == id) return it;
    if (HashOf(current) != hash) aChanged = true;
  }
  return FIndex.end();
}

bool TqrvQueueBase::IndexReady() const {
  if (FRawViews > 0) return false;
  if (FIndexStale) RebuildIndex();
  return true;
}

void TqrvQueueBase::IndexAdd(const TItem& item) {
  if (!item || FRawViews > 0 || FIndexStale) return;  // stale: rebuilt when next needed
  // Appended, so an item already filed under the key stays the first.
  const std::string id = item->ID();
  const std::size_t hash = HashOf(id);
  bool changed = false;
  auto found = FindSlot(id, hash, changed);
  if (changed) {
    MarkIndexStale();
    return;
  }
  if (found == FIndex.end())
    FIndex.emplace(hash, TSlot{item, 1});
  else
    ++found->second.FCount;
}

void TqrvQueueBase::IndexRemove(const TItem& item) {
  if (!item || FRawViews > 0 || FIndexStale) return;
  const std::string id = item->ID();
  bool changed = false;
  auto found = FindSlot(id, HashOf(id), changed);
  if (changed || found == FIndex.end() || found->second.FCount == 0) {
    MarkIndexStale();  // the item's ID changed while queued
    return;
  }
  TSlot& slot = found->second;
  if (--slot.FCount == 0) {
    FIndex.erase(found);
    return;
  }
  if (slot.FFirst != item) return;
  // The first of several with this key went: the next one in list order
  // (the same reference may be in the list more than once).
  auto next = std::find_if(FList.begin(), FList.end(), [&](const TItem& p) { return p && p->ID() == id; });
  if (next == FList.end())
    MarkIndexStale();
  else
    slot.FFirst = *next;
}

void TqrvQueueBase::IndexReordered() {
  if (FRawViews > 0 || FIndexStale) return;
  // Which of several items with one key comes first may have changed; with
  // unique keys the index holds no positions and stays as it is.
  const auto items = std::count_if(FList.begin(), FList.end(), [](const TItem& p) { return p != nullptr; });
  if (FIndex.size() != static_cast<std::size_t>(items)) MarkIndexStale();
}

TqrvQueueBase::TItem TqrvQueueBase::FindLocked(std::string_view id) const {
  if (IndexReady()) {
    const std::size_t hash = HashOf(id);
    bool changed = false;
    auto found = FindSlot(id, hash, changed);
    if (found != FIndex.end()) return found->second.FFirst;
    if (!changed) return nullptr;
    // An ID changed while queued: file everything again under today's IDs.
    RebuildIndex();
    found = FindSlot(id, hash, changed);
    return found == FIndex.end() ? nullptr : found->second.FFirst;
  }
  for (const TItem& p : FList)
    if (p && p->ID() == id) return p;
  return nullptr;
}

// ---- Keyed operations ----------------------------------------------------------------

void TqrvQueueBase::AddItem(TItem item) {
  std::lock_guard guard(FLock);
  FList.push_back(std::move(item));
  ItemAdded(FList.back());
}

bool TqrvQueueBase::AddItemUnique(TItem item) {
  if (!item) return false;
  const std::string id = item->ID();
  std::lock_guard guard(FLock);
  if (FindLocked(id)) return false;
  FList.push_back(std::move(item));
  ItemAdded(FList.back());
  return true;
}

TqrvQueueBase::TItem TqrvQueueBase::GetItem(std::string_view id) const {
  std::lock_guard guard(FLock);
  return FindLocked(id);
}

TqrvQueueBase::TItem TqrvQueueBase::GetItemByIndex(int index) const {
  std::lock_guard guard(FLock);
  if (index < 0 || static_cast<std::size_t>(index) >= FList.size()) return nullptr;
  return FList[static_cast<std::size_t>(index)];
}

bool TqrvQueueBase::DeleteItem(std::string_view id) {
  TItem released;  // dropped after the lock is released
  std::lock_guard guard(FLock);
  const TItem first = FindLocked(id);
  if (!first) return false;
  // A pointer comparison per entry, no key copies.
  auto it = std::find(FList.begin(), FList.end(), first);
  if (it == FList.end()) return false;
  released = std::move(*it);
  FList.erase(it);
  ItemRemoved(released);
  return true;
}

bool TqrvQueueBase::DeleteItem(int index) {
  TItem released;
  std::lock_guard guard(FLock);
  if (index < 0 || static_cast<std::size_t>(index) >= FList.size()) return false;
  released = std::move(FList[static_cast<std::size_t>(index)]);
  FList.erase(FList.begin() + index);
  ItemRemoved(released);
  return true;
}

int TqrvQueueBase::DeleteFirstItems(int count) {
  TList released;
  std::lock_guard guard(FLock);
  const std::size_t n = std::min(FList.size(), static_cast<std::size_t>(std::max(count, 0)));
  if (n == 0) return 0;
  released.assign(std::make_move_iterator(FList.begin()),
                  std::make_move_iterator(FList.begin() + static_cast<std::ptrdiff_t>(n)));
  FList.erase(FList.begin(), FList.begin() + static_cast<std::ptrdiff_t>(n));
  for (const TItem& p : released) ItemRemoved(p);
  return static_cast<int>(n);
}

void TqrvQueue::SortByOrder(bool ascending) {
  std::lock_guard guard(FLock);
  std::stable_sort(FList.begin(), FList.end(), [ascending](const TItem& a, const TItem& b) {
    const std::int64_t oa = a ? a->Order() : 0;
    const std::int64_t ob = b ? b->Order() : 0;
    return ascending ? oa < ob : oa > ob;
  });
  ListReordered();
}

void TqrvFIFOQueue::AddItem(TItem item) {
  TList released;  // dropped after the lock is released
  std::lock_guard guard(FLock);
  while (FMaxItems > 0 && !FList.empty() && static_cast<int>(FList.size()) >= FMaxItems) {
    released.push_back(std::move(FList.front()));
    FList.erase(FList.begin());
    ItemRemoved(released.back());
  }
  FList.push_back(std::move(item));
  ItemAdded(FList.back());
}

}  // namespace qrv
