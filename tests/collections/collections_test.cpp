#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qrvWebSocket_Classes_Queues.h"
#include "qrvWebSocket_Classes_SyncObjs.h"

using namespace qrv;

namespace {

struct Item : TqrvQueueItemBase {
  Item(std::string id, std::int64_t order = 0, int tag = 0) : FTag(tag) {
    SetID(std::move(id));
    SetOrder(order);
  }
  int FTag;
};

std::shared_ptr<Item> Make(std::string id, std::int64_t order = 0, int tag = 0) {
  return std::make_shared<Item>(std::move(id), order, tag);
}

std::vector<std::string> Ids(TqrvQueueBase& q) {
  std::vector<std::string> out;
  for (auto& it : q.Locked()) out.push_back(it->ID());
  return out;
}

bool TryAcquireFromOtherThread(TqrvCriticalSection& cs) {
  return std::async(std::launch::async, [&cs] {
           const bool got = cs.TryAcquire();
           if (got) cs.Release();
           return got;
         }).get();
}

}  // namespace

TEST(CriticalSection, RecursiveAndExclusive) {
  TqrvCriticalSection cs;
  EXPECT_TRUE(cs.CanFree());
  cs.Acquire();
  cs.Acquire();  // same thread again
  EXPECT_TRUE(cs.TryAcquire());
  EXPECT_FALSE(cs.CanFree());
  EXPECT_FALSE(TryAcquireFromOtherThread(cs));
  cs.Release();
  cs.Release();
  EXPECT_FALSE(TryAcquireFromOtherThread(cs));  // one acquisition still held
  cs.Release();
  EXPECT_TRUE(cs.CanFree());
  EXPECT_TRUE(TryAcquireFromOtherThread(cs));
}

TEST(ThreadList, DuplicatesPolicy) {
  TqrvThreadList<Item> list;
  auto a = Make("a");
  list.Add(a);
  list.Add(a);  // default: ignored
  EXPECT_EQ(list.Count(), 1);

  list.SetDuplicates(dupAccept);
  list.Add(a);
  EXPECT_EQ(list.Count(), 2);

  list.SetDuplicates(dupError);
  try {
    list.Add(a);
    FAIL() << "no error";
  } catch (const EqrvError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u) << e.what();
  }
  EXPECT_EQ(list.Count(), 2);
  list.Add(Make("b"));  // a different reference is fine
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  EXPECT_EQ(list.GetValue("a"), nullptr);
}

TEST(ThreadList, DeleteRemoveAndClear) {
  TqrvThreadList<Item> list;
  list.SetDuplicates(dupAccept);
  auto a = Make("a", 0, 1);
  auto b = Make("b");
  list.Add(a);
  list.Add(b);
  list.AddKey(a, "ignored");
  EXPECT_THROW(list.Delete(3), std::out_of_range);
  EXPECT_THROW(list.Delete(-1), std::out_of_range);

  list.RemoveItem(a, qrvFromEnd);  // the last a goes
  {
    auto items = list.Locked();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], a);
    EXPECT_EQ((*items)[1], b);
  }
  list.Remove(a);
  list.Remove(a);  // not there any more: nothing happens
  EXPECT_EQ(list.Count(), 1);
  list.DeleteKey(0, "x");
  EXPECT_TRUE(list.IsEmpty());

  list.Add(a);
  list.Clear();  // empties the list; the caller's reference stays valid
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(a->FTag, 1);
}

TEST(ThreadList, LockIsRecursiveAndReleasedOnEveryPath) {
  TqrvThreadList<Item> list;
  list.Add(Make("a"));
  auto& inner = list.LockList();
  EXPECT_EQ(inner.size(), 1u);
  EXPECT_EQ(list.Count(), 1);  // the holder may call other operations
  list.Add(Make("b"));
  list.UnlockList();

  // A failure inside a scan still releases the lock.
  EXPECT_THROW(
      {
        auto items = list.Locked();
        for (auto& it : items)
          if (it->ID() == "b") throw std::runtime_error("stop");
      },
      std::runtime_error);
  EXPECT_THROW(list.FindFirst([](const Item&) -> bool { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(std::async(std::launch::async, [&list] { return list.Count(); }).get(), 2);

  EXPECT_EQ(list.FindFirst([](const Item& i) { return i.ID() == "b"; })->ID(), "b");
  EXPECT_EQ(list.FindFirst([](const Item& i) { return i.ID() == "c"; }), nullptr);
}

TEST(Queue, KeysAreExactAndFirstMatchWins) {
  TqrvQueue q;
  q.AddItem(Make("ABC", 0, 1));
  q.AddItem(Make("dup", 0, 2));
  q.AddItem(Make("dup", 0, 3));
  EXPECT_EQ(q.GetItem("abc"), nullptr);
  ASSERT_NE(q.GetItem("ABC"), nullptr);
  EXPECT_EQ(q.GetItemAs<Item>("dup")->FTag, 2);
  EXPECT_TRUE(q.DeleteItem("dup"));
  EXPECT_EQ(q.GetItemAs<Item>("dup")->FTag, 3);
  EXPECT_FALSE(q.DeleteItem("nope"));
  EXPECT_EQ(q.FindFirstAs<Item>([](const Item& i) { return i.FTag == 3; })->ID(), "dup");

  EXPECT_FALSE(q.AddItemUnique(Make("ABC")));
  EXPECT_TRUE(q.AddItemUnique(Make("new")));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"ABC", "dup", "new"}));
}

TEST(Queue, IndexAccess) {
  TqrvQueue q;
  q.AddItem(Make("a"));
  q.AddItem(Make("b"));
  EXPECT_EQ(q.GetItem(1)->ID(), "b");
  EXPECT_EQ(q.GetItem(2), nullptr);
  EXPECT_EQ(q.GetItem(-1), nullptr);
  EXPECT_FALSE(q.DeleteItem(q.Count()));
  EXPECT_FALSE(q.DeleteItem(-1));
  EXPECT_EQ(q.Count(), 2);
  EXPECT_TRUE(q.DeleteItem(0));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"b"}));
}

TEST(Queue, OwningQueueReleasesItemsItRemoves) {
  std::weak_ptr<Item> deleted, cleared1, cleared2;
  std::shared_ptr<Item> borrowed;
  {
    TqrvQueue q;
    q.SetOwnObjects(true);
    auto a = Make("a"), b = Make("b"), c = Make("c"), d = Make("d");
    deleted = a;
    cleared1 = b;
    cleared2 = c;
    q.AddItem(std::move(a));
    q.AddItem(std::move(b));
    q.AddItem(std::move(c));
    q.AddItem(std::move(d));
    borrowed = q.GetItemAs<Item>("d");
    EXPECT_TRUE(q.DeleteItem("a"));
    EXPECT_TRUE(deleted.expired());
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_TRUE(cleared1.expired());
    EXPECT_TRUE(cleared2.expired());
  }
  // A reference handed out by a look-up stays valid after the queue let go.
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->ID(), "d");

  // A non-owning queue: the caller's items outlive Clear.
  auto mine = Make("m");
  TqrvQueue q;
  q.AddItem(mine);
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(mine->ID(), "m");
}

TEST(Queue, SortByOrder) {
  struct Case {
    bool ascending;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{true, {"1", "2", "3"}}, Case{false, {"3", "2", "1"}}}) {
    TqrvQueue q;
    q.AddItem(Make("3", 3));
    q.AddItem(Make("1", 1));
    q.AddItem(Make("2", 2));
    q.SortByOrder(c.ascending);
    EXPECT_EQ(Ids(q), c.ids) << c.ascending;
  }
}

TEST(FIFOQueue, DropsTheOldestAtTheLimit) {
  TqrvFIFOQueue q;
  q.SetOwnObjects(true);
  std::weak_ptr<Item> first;
  {
    auto a = Make("a");
    first = a;
    q.AddItem(std::move(a));
  }
  q.AddItem(Make("b"));
  q.AddItem(Make("c"));
  EXPECT_EQ(q.Count(), 3);  // unlimited by default
  q.SetMaxItems(2);
  q.AddItem(Make("d"));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(first.expired());
  q.AddItem(Make("e"));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"d", "e"}));
}

// The index by ID against every way the list changes: each step is checked
// against a plain scan of the list for a set of keys, duplicates included.
TEST(Queue, IndexFollowsEveryChange) {
  TqrvFIFOQueue q;
  q.SetOwnObjects(true);
  const std::vector<std::string> keys{"a", "b", "c", "dup", "A", "x", ""};
  auto expectConsistent = [&](const char* step) {
    for (const std::string& k : keys) {
      std::shared_ptr<TqrvQueueItemBase> scanned;
      for (auto& it : q.Snapshot())
        if (it && it->ID() == k) {
          scanned = it;
          break;
        }
      EXPECT_EQ(q.GetItem(k), scanned) << step << ": " << k;
    }
  };
  auto dup1 = Make("dup", 3, 1), dup2 = Make("dup", 1, 2), dup3 = Make("dup", 2, 3);
  q.AddItem(Make("a", 5));
  q.AddItem(dup1);
  q.AddItem(Make("b", 4));
  q.AddItem(dup2);
  q.AddItem(dup3);
  q.AddItem(nullptr);
  expectConsistent("added");
  EXPECT_FALSE(q.AddItemUnique(Make("dup")));
  EXPECT_TRUE(q.AddItemUnique(Make("c", 0)));
  expectConsistent("unique add");

  EXPECT_TRUE(q.DeleteItem("dup"));  // the first of three
  EXPECT_EQ(q.GetItem("dup"), dup2);
  q.Remove(dup2);  // by reference, through the plain list
  EXPECT_EQ(q.GetItem("dup"), dup3);
  q.Add(dup2);
  expectConsistent("deleted and removed");

  // Sorting changes which duplicate comes first.
  q.Delete(q.Count() - 1);  // the re-added dup2 (Order 1)
  q.AddItem(dup2);
  expectConsistent("re-added");
  EXPECT_EQ(q.GetItem("dup"), dup3);
  {
    TqrvQueue sorted;
    sorted.AddItem(dup1);
    sorted.AddItem(dup3);
    sorted.AddItem(dup2);
    EXPECT_EQ(sorted.GetItem("dup"), dup1);
    sorted.SortByOrder(true);
    EXPECT_EQ(sorted.GetItem("dup"), dup2);
    sorted.SortByOrder(false);
    EXPECT_EQ(sorted.GetItem("dup"), dup1);
  }

  // Changes through the raw list: adds, deletes and a reorder.
  {
    auto items = q.Locked();
    // Keyed calls from the holder's own thread see the changes at once.
    items->erase(items->begin());  // "a"
    EXPECT_EQ(q.GetItem("a"), nullptr);
    items->push_back(Make("x"));
    EXPECT_NE(q.GetItem("x"), nullptr);
    std::reverse(items->begin(), items->end());
  }
  expectConsistent("raw changes");
  EXPECT_EQ(q.GetItem("dup"), dup2);
  auto& raw = q.LockList();
  raw.push_back(Make("A"));
  q.UnlockList();
  expectConsistent("raw pair");

  // FIFO trimming and deletes by index or predicate.
  q.SetMaxItems(4);
  q.AddItem(Make("b"));
  EXPECT_EQ(q.Count(), 4);
  expectConsistent("trimmed");
  EXPECT_EQ(q.DeleteIf([](const auto& it) { return !it || it->ID() == "dup"; }), 1);
  EXPECT_TRUE(q.DeleteItem(0));
  expectConsistent("deleted by predicate and index");
  EXPECT_EQ(q.DeleteFirstItems(5), 2);
  EXPECT_EQ(q.Count(), 0);
  expectConsistent("emptied");
  q.SetMaxItems(0);
  q.AddItem(Make("a"));
  q.AddItem(Make("b"));
  q.Clear();
  expectConsistent("cleared");
  q.AddItem(Make("c"));
  expectConsistent("after clear");
}

// The index never hands out an item under a key it no longer has, and owning
// queues still release what they remove when the index held it too.
TEST(Queue, IndexAndChangedIdsAndRelease) {
  TqrvQueue q;
  q.SetOwnObjects(true);
  auto item = Make("old");
  q.AddItem(item);
  item->SetID("new");  // against the rules, but never a wrong answer
  EXPECT_EQ(q.GetItem("old"), nullptr);
  EXPECT_EQ(q.GetItem("new"), item);
  EXPECT_TRUE(q.DeleteItem("new"));
  EXPECT_EQ(q.Count(), 0);

  std::weak_ptr<Item> gone;
  {
    auto a = Make("a");
    gone = a;
    q.AddItem(std::move(a));
  }
  ASSERT_NE(q.GetItem("a"), nullptr);
  {
    auto items = q.Locked();
    items->clear();
  }
  EXPECT_TRUE(gone.expired());  // not kept alive by the index
  EXPECT_EQ(q.GetItem("a"), nullptr);
}

// Several threads add, look up, scan and delete on shared queues at once.
// Run under TSan too (-DQRV_SANITIZE=thread).
TEST(Concurrency, ManyThreadsOnOneStore) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  TqrvQueue store;
  store.SetOwnObjects(true);
  TqrvFIFOQueue recent;
  recent.SetMaxItems(16);
  std::atomic<int> found{0}, deleted{0}, uniqueRefused{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        store.AddItem(Make(id, i, t));
        recent.AddItem(Make(id));
        if (auto item = store.GetItemAs<Item>(id)) {
          if (item->FTag == t) ++found;
        }
        // A shared key that every thread tries to claim.
        if (!store.AddItemUnique(Make("shared-" + std::to_string(i % 20))))
          ++uniqueRefused;
        // Scans by another field with the lock held.
        store.FindFirstAs<Item>([t](const Item& it) { return it.FTag == t && it.Order() == 0; });
        {
          auto items = store.Locked();
          int mine = 0;
          for (auto& it : items)
            if (it->ID().front() == '0' + t) ++mine;
          (void)mine;
        }
        if (i % 2 == 0 && store.DeleteItem(id)) ++deleted;
        if (i % 50 == 0) store.SortByOrder(i % 100 == 0);
        recent.GetItem(0);
        recent.DeleteItem(recent.Count());
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(found.load(), kThreads * kPerThread);
  EXPECT_EQ(deleted.load(), kThreads * kPerThread / 2);
  EXPECT_EQ(uniqueRefused.load(), kThreads * kPerThread - 20);
  EXPECT_EQ(store.Count(), kThreads * kPerThread / 2 + 20);
  EXPECT_LE(recent.Count(), 16);  // concurrent index deletes may take a few
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kPerThread; i += 2)
      ASSERT_NE(store.GetItem(std::to_string(t) + "-" + std::to_string(i)), nullptr);
}
