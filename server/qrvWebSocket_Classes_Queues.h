// Guarded collections shared between threads: the server's connection and
// notification lists and the relying-party engine's stores of pending
// registrations, pending authentications and credentials.
// Boost-free (part of qrv_server_collections).
//
// Ownership: lists hold std::shared_ptr references. An item stays alive while
// it is in a list or while anyone still holds a reference handed out by a
// look-up, so a look-up result never dangles when another thread deletes the
// item meanwhile.
//
// Locking: every operation takes the list's own recursive lock for its whole
// duration, so single operations are atomic; compound sequences (look up,
// then add) are not, unless a combined operation such as
// TqrvQueueBase::AddItemUnique is used. No operation holds two lists' locks.
//
// Scans by other fields: prefer FindFirst(pred) / FindFirstAs<T>(pred), or
// the RAII view
//   { auto items = store.Locked(); for (auto& it : items) ...; }
// over the raw LockList()/UnlockList() pair; all of them release the lock on
// every path, including exceptions.
//
// Item fields (ID, Order) and the items' own data are not guarded by the
// list: set them before adding, or change them while holding the list's lock.
//
// Keyed queues (TqrvQueueBase and below) keep a hash index by ID beside the
// list, so look-ups, unique adds and deletes by ID do not scan the list.
// An item's ID must not change while it is in a keyed queue: the index files
// it under the ID it had when added (to re-key, delete it, change it, add it
// again). A look-up never returns an item whose current ID differs from the
// one asked for. The raw list (LockList()/Locked()) may be changed freely:
// keyed operations made while a raw view is open scan the list, and the
// index is rebuilt once after the last view closes, so prefer the keyed and
// predicate operations on hot paths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qrvBase.h"
#include "qrvWebSocket_Classes_SyncObjs.h"

namespace qrv {

// What TqrvThreadList::Add does with a reference that is already in the list.
enum TqrvDuplicates : std::uint8_t {
  dupIgnore,  // silently do nothing (default)
  dupAccept,  // append it again
  dupError,   // throw EqrvError "List does not allow duplicates ($0%x)"
};

// Kept for the list's public shape; the list always behaves as tdlOnlyThread.
enum TqrvThreadListType : std::uint8_t {
  tdlThreadDictionary,
  tdlOnlyThread,
  tdlOnlyDictionary,
};

// Search direction of TqrvThreadList::RemoveItem.
enum TqrvListDirection : std::uint8_t {
  qrvFromBeginning,
  qrvFromEnd,
};

// A locked list of shared references, in insertion order.
template <class T>
class TqrvThreadList {
 public:
  using TItem = std::shared_ptr<T>;
  using TList = std::vector<TItem>;

  // RAII view of the locked inner list: holds the lock while it lives.
  class TLocked {
   public:
    TLocked(TqrvCriticalSection& lock, TList& list) : FGuard(lock), FList(&list) {}
    TLocked(TqrvThreadList& owner) : FGuard(owner.FLock), FList(&owner.FList), FOwner(&owner) {
      FOwner->RawAccessBegan();
    }
    TLocked(TLocked&& other) noexcept
        : FGuard(std::move(other.FGuard)), FList(other.FList), FOwner(std::exchange(other.FOwner, nullptr)) {}
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    TLocked& operator=(TLocked&&) = delete;
    ~TLocked() {
      if (FOwner) FOwner->RawAccessEnded();  // still under the lock
    }
    TList& operator*() const { return *FList; }
    TList* operator->() const { return FList; }
    typename TList::iterator begin() const { return FList->begin(); }
    typename TList::iterator end() const { return FList->end(); }

   private:
    std::unique_lock<TqrvCriticalSection> FGuard;
    TList* FList;
    TqrvThreadList* FOwner = nullptr;
  };

  TqrvThreadList() = default;
  TqrvThreadList(const TqrvThreadList&) = delete;
  TqrvThreadList& operator=(const TqrvThreadList&) = delete;
  virtual ~TqrvThreadList() = default;

  // Acquires the lock and returns the inner list for direct iteration; the
  // caller must call UnlockList() on every path. Prefer Locked().
  TList& LockList() {
    FLock.Acquire();
    RawAccessBegan();
    return FList;
  }
  void UnlockList() {
    RawAccessEnded();
    FLock.Release();
  }
  // The inner list under the lock for the lifetime of the returned view.
  TLocked Locked() { return TLocked(*this); }

  // Appends when the policy is dupAccept or the reference is not yet in the
  // list; dupIgnore: a duplicate is silently dropped; dupError: throws.
  void Add(TItem item) {
    std::lock_guard guard(FLock);
    if (FDuplicates != dupAccept && std::find(FList.begin(), FList.end(), item) != FList.end()) {
      if (FDuplicates == dupError) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "List does not allow duplicates ($0%llX)",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(item.get())));
        throw EqrvError(buf);
      }
      return;
    }
    FList.push_back(std::move(item));
    ItemAdded(FList.back());
  }
  // Same as Add; the key is ignored.
  void AddKey(TItem item, std::string_view /*key*/) { Add(std::move(item)); }

  // Removes the entry at the index; std::out_of_range when outside the list.
  void Delete(int index) {
    std::lock_guard guard(FLock);
    if (index < 0 || static_cast<std::size_t>(index) >= FList.size()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "List index out of bounds (%d)", index);
      throw std::out_of_range(buf);
    }
    TItem removed = std::move(FList[static_cast<std::size_t>(index)]);
    FList.erase(FList.begin() + index);
    ItemRemoved(removed);
  }
  // Same as Delete; the key is ignored.
  void DeleteKey(int index, std::string_view /*key*/) { Delete(index); }

  // Removes the first entry equal to the reference, if any.
  void Remove(const T* item) { RemoveItem(item, qrvFromBeginning); }
  void Remove(const TItem& item) { RemoveItem(item.get(), qrvFromBeginning); }
  // Removes the first (qrvFromBeginning) or last (qrvFromEnd) entry equal to
  // the reference, if any.
  void RemoveItem(const T* item, TqrvListDirection direction) {
    std::lock_guard guard(FLock);
    auto same = [item](const TItem& p) { return p.get() == item; };
    TItem removed;
    if (direction == qrvFromEnd) {
      auto it = std::find_if(FList.rbegin(), FList.rend(), same);
      if (it == FList.rend()) return;
      removed = std::move(*it);
      FList.erase(std::next(it).base());
    } else {
      auto it = std::find_if(FList.begin(), FList.end(), same);
      if (it == FList.end()) return;
      removed = std::move(*it);
      FList.erase(it);
    }
    ItemRemoved(removed);
  }
  void RemoveItem(const TItem& item, TqrvListDirection direction) {
    RemoveItem(item.get(), direction);
  }

  // Empties the list (the list's references are dropped).
  virtual void Clear() {
    std::lock_guard guard(FLock);
    FList.clear();
    ListCleared();
  }

  bool IsEmpty() const {
    std::lock_guard guard(FLock);
    return FList.empty();
  }
  // Number of entries, read under the lock.
  int Count() const {
    std::lock_guard guard(FLock);
    return static_cast<int>(FList.size());
  }

  // Always nothing (keys are not indexed by this list).
  TItem GetValue(std::string_view /*key*/) const { return nullptr; }

  // Under the lock: the first entry for which pred(const T&) is true, or
  // nullptr. pred must not block on other locks.
  template <class Pred>
  TItem FindFirst(Pred pred) const {
    std::lock_guard guard(FLock);
    for (const TItem& p : FList)
      if (p && pred(static_cast<const T&>(*p))) return p;
    return nullptr;
  }

  // Under the lock: fn(const TItem&) for every entry, first to last.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::lock_guard guard(FLock);
    for (const TItem& p : FList) fn(p);
  }

  // A copy of the entries taken under the lock (for work outside the lock).
  TList Snapshot() const {
    std::lock_guard guard(FLock);
    return FList;
  }

  // The settings below are read and written under the lock, so they may be
  // changed while other threads use the list.
  TqrvDuplicates Duplicates() const {
    std::lock_guard guard(FLock);
    return FDuplicates;
  }
  void SetDuplicates(TqrvDuplicates value) {
    std::lock_guard guard(FLock);
    FDuplicates = value;
  }
  TqrvThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TqrvThreadListType /*value*/) { FListType = tdlOnlyThread; }

 protected:
  // Change notifications for lists that keep data about their entries; all
  // are called under the lock. ItemAdded: the item was appended.
  // ItemRemoved: the item (one entry) has just left the list. ListCleared:
  // the list was emptied. ListReordered: the entries changed places.
  // RawAccessBegan/Ended: LockList()/Locked() handed out the inner list
  // (which may then change in any way) / took it back. Every operation of
  // this class and its keyed subclasses reports through them.
  virtual void ItemAdded(const TItem& /*item*/) {}
  virtual void ItemRemoved(const TItem& /*item*/) {}
  virtual void ListCleared() {}
  virtual void ListReordered() {}
  virtual void RawAccessBegan() {}
  virtual void RawAccessEnded() {}

  TList FList;
  mutable TqrvCriticalSection FLock;
  TqrvDuplicates FDuplicates = dupIgnore;
  TqrvThreadListType FListType = tdlOnlyThread;
};

// Base of every record kept in a queue (the engine's registrations,
// authentications and credentials derive from it).
class TqrvQueueItemBase {
 public:
  TqrvQueueItemBase() = default;
  virtual ~TqrvQueueItemBase() = default;

  // Sort key, 0 at creation.
  virtual std::int64_t Order() const { return FOrder; }
  void SetOrder(std::int64_t value) { FOrder = value; }
  // The key, empty at creation; compared exactly (case-sensitive).
  virtual std::string ID() const { return FID; }
  void SetID(std::string value) { FID = std::move(value); }

 protected:
  std::int64_t FOrder = 0;
  std::string FID;
};

// A locked list of queue items with an owning flag.
class TqrvQueueCommon : public TqrvThreadList<TqrvQueueItemBase> {
 public:
  TqrvQueueCommon() = default;
  ~TqrvQueueCommon() override;

  // When true the queue releases the items it removes and all items when
  // cleared or destroyed. Items are shared references: an item released by
  // the queue is freed once no caller holds a reference from a look-up.
  bool OwnObjects() const {
    std::lock_guard guard(FLock);
    return FOwnObjects;
  }
  void SetOwnObjects(bool value) {
    std::lock_guard guard(FLock);
    FOwnObjects = value;
  }

  // From the last item to the first, under the lock: release and remove.
  void Clear() override;

 protected:
  bool FOwnObjects = false;
};

// Keyed operations, with a hash index by ID (see the top of this file).
class TqrvQueueBase : public TqrvQueueCommon {
 public:
  // Appends; no duplicate or key check.
  virtual void AddItem(TItem item);
  // Appends only when no item with the same ID is in the queue, in one locked
  // step (look-up and add are atomic together). True when added.
  bool AddItemUnique(TItem item);

  // The first item whose ID equals id exactly, or nullptr.
  TItem GetItem(std::string_view id) const;
  // The item at the index, or nullptr when the index is not in [0, Count).
  TItem GetItem(int index) const { return GetItemByIndex(index); }
  virtual TItem GetItemByIndex(int index) const;

  // Typed look-up: the first item with that ID when it is of type R, else
  // nullptr.
  template <class R>
  std::shared_ptr<R> GetItemAs(std::string_view id) const {
    return std::dynamic_pointer_cast<R>(GetItem(id));
  }
  // Under the lock: the first item of type R for which pred(const R&) is
  // true, or nullptr.
  template <class R, class Pred>
  std::shared_ptr<R> FindFirstAs(Pred pred) const {
    std::lock_guard guard(FLock);
    for (const TItem& p : FList)
      if (auto r = std::dynamic_pointer_cast<R>(p); r && pred(static_cast<const R&>(*r))) return r;
    return nullptr;
  }

  // Removes (and releases when OwnObjects) the first item with that ID;
  // false when there is none.
  bool DeleteItem(std::string_view id);
  // Removes (and releases when OwnObjects) the item at the index; false when
  // the index is not in [0, Count).
  bool DeleteItem(int index);

  // In one locked step: removes every entry for which pred(const TItem&) is
  // true (the entry may be nullptr), keeping the others' order; returns how
  // many went. pred must not block on other locks.
  template <class Pred>
  int DeleteIf(Pred pred) {
    TList removed;  // released after the lock, unless the caller holds it
    std::lock_guard guard(FLock);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < FList.size(); ++i) {
      if (pred(static_cast<const TItem&>(FList[i])))
        removed.push_back(std::move(FList[i]));
      else if (kept++ != i)
        FList[kept - 1] = std::move(FList[i]);
    }
    FList.resize(kept);
    for (const TItem& p : removed) ItemRemoved(p);
    return static_cast<int>(removed.size());
  }
  // Removes the first (oldest) count entries, or all when there are fewer;
  // returns how many went.
  int DeleteFirstItems(int count);

 protected:
  void ItemAdded(const TItem& item) override { IndexAdd(item); }
  void ItemRemoved(const TItem& item) override { IndexRemove(item); }
  void ListCleared() override;
  void ListReordered() override { IndexReordered(); }
  void RawAccessBegan() override;
  void RawAccessEnded() override;

  // Index maintenance, under the lock. IndexAdd: item was appended.
  // IndexRemove: item has left the list.
  void IndexAdd(const TItem& item);
  void IndexRemove(const TItem& item);
  // The entries were reordered.
  void IndexReordered();
  // True when the index may be used (rebuilt first when stale); false while
  // a raw view is open, when callers scan the list instead.
  bool IndexReady() const;
  // The first entry with that ID, through the index or a scan.
  TItem FindLocked(std::string_view id) const;

 private:
  // The first entry (in list order) with one ID, and how many have it.
  struct TSlot {
    TItem FFirst;
    std::size_t FCount = 0;
  };
  // Filed by the hash of the ID, not a copy of it: the first entry holds the
  // ID, and a hash shared by two IDs gives each its own slot. Keeps a long
  // key (a challenge) from being stored twice per item.
  using TIndex = std::unordered_multimap<std::size_t, TSlot>;

  static std::size_t HashOf(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }
  // The slot of exactly that ID, or end(). aChanged is set when an entry of
  // the same hash holds an ID that no longer hashes there (changed while
  // queued); callers then rebuild the index.
  TIndex::iterator FindSlot(std::string_view id, std::size_t hash, bool& aChanged) const;
  void RebuildIndex() const;
  // Drops the index (and its references); it is rebuilt when next needed.
  void MarkIndexStale() const {
    FIndex.clear();
    FIndexStale = true;
  }

  mutable TIndex FIndex;
  mutable bool FIndexStale = false;  // rebuilt on the next keyed operation
  int FRawViews = 0;                 // open LockList()/Locked() views
};

// A keyed queue that can be sorted by Order.
class TqrvQueue : public TqrvQueueBase {
 public:
  // Sorts by Order, ascending or descending. Items with equal Order keep no
  // defined relative order.
  void SortByOrder(bool ascending);
};

// A keyed queue with an optional size limit: when MaxItems is above 0 and
// reached, AddItem first deletes the oldest item.
class TqrvFIFOQueue : public TqrvQueueBase {
 public:
  void AddItem(TItem item) override;
  // 0 (default): unlimited.
  int MaxItems() const {
    std::lock_guard guard(FLock);
    return FMaxItems;
  }
  void SetMaxItems(int value) {
    std::lock_guard guard(FLock);
    FMaxItems = value;
  }

 protected:
  int FMaxItems = 0;
};

}  // namespace qrv
