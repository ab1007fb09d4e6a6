// Ceremony records and the three stores.
#include "qrvWebAuthn_Classes_Stores.h"

#include <sys/mman.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace qrv {

namespace {

// The state change of either kind of pending ceremony. Without a claim step
// (or for any change but options to verify) it is the record's own atomic
// exchange; with one, the store's server decides who claims the ceremony and
// the record takes the state it reports.
template <class TState>
bool ExchangeState(std::atomic<TState>& aState, const TqrvPendingClaimStep* aClaimStep, TState& aExpected,
                   TState aNew, TState aOptions, TState aVerify, TState aExpired) {
  // The plain atomic exchange covers every case but the one a claim step guards: a step is set and
  // the change goes from the options state to the verify state. Any other pair, or no step,
  // behaves as compare_exchange_strong.
  if (!aClaimStep || !*aClaimStep || aExpected != aOptions || aNew != aVerify)
    return aState.compare_exchange_strong(aExpected, aNew);
  // The state is checked before the claim step runs; a mismatch is reported like a failed compare
  // exchange, with aExpected set to the current state and the step never called.
  const TState local = aState.load();
  if (local != aExpected) {
    aExpected = local;
    return false;
  }
  // The step's answer decides the outcome: Claimed stores the verify state and succeeds; Used
  // reports the verify state; Gone reports the expired state.
  switch ((*aClaimStep)()) {
    case TqrvPendingClaim::Claimed:
      aState.store(aNew);
      return true;
    case TqrvPendingClaim::Used:
      aExpected = aVerify;
      break;
    case TqrvPendingClaim::Gone:
      aExpected = aExpired;
      break;
  }
  // On refusal the record itself takes the reported state, so later loads agree with what the
  // caller was told.
  aState.store(aExpected);
  return false;
}

}  // namespace

// ==== Credential ==========================================================================

TqrvWebAuthn_Credential::TqrvWebAuthn_Credential()
    : FCredentialRecord(std::make_unique<TqrvWebAuthn_CredentialRecord>()) {}

TqrvWebAuthn_Credential::~TqrvWebAuthn_Credential() = default;

// A credential's key in the store is its record's UserId; GetCredentialByUserId looks it up by
// that key.
std::string TqrvWebAuthn_Credential::ID() const { return FCredentialRecord->UserId; }

void TqrvWebAuthn_Credential::SetCredentialRecord(const TqrvWebAuthn_CredentialRecord& aValue) {
  FCredentialRecord->Assign(aValue);
  // SetID after Assign, so the base key matches the new record's UserId.
  SetID(FCredentialRecord->UserId);
}

TqrvWebAuthn_AllowCredential& TqrvWebAuthn_AllowCredentials::AddCredential(const TqrvWebAuthn_Credential& aCredential) {
  const TqrvWebAuthn_CredentialRecord& record = aCredential.CredentialRecord();
  TqrvWebAuthn_AllowCredential& entry = Add();
  entry.Id = record.CredentialId;
  entry._Type = record.CredentialType;
  // The stored transports text is split back into items, the reverse of JoinTransports.
  entry.Transports = SplitTransports(record.Transports);
  return entry;
}

// ==== Pending ceremonies =================================================================

TqrvWebAuthn_Registration::TqrvWebAuthn_Registration()
    : CreatedAt(TqrvWebAuthnClock::now()), ExpiresAt(CreatedAt) {}

TqrvWebAuthn_Registration::~TqrvWebAuthn_Registration() = default;

// Once a response is set the key is its challenge; before that it is whatever SetID stored.
std::string TqrvWebAuthn_Registration::ID() const { return FResponse ? FResponse->Challenge : TqrvQueueItemBase::ID(); }

void TqrvWebAuthn_Registration::SetRequest(std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request> aValue) {
  FRequest = std::move(aValue);
}

void TqrvWebAuthn_Registration::SetResponse(std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response> aValue) {
  FResponse = std::move(aValue);
  // The response holds the key; a copy here would be a second copy of the
  // challenge in every pending record.
  SetID(std::string());
}

// Expiry is applied on read: an options-state record read after ExpiresAt becomes expired. With
// ExpiresAt at CreatedAt plus 60000 ms, a read at exactly that time still sees the options state;
// one a millisecond later sees expired.
TqrvWebAuthnRegistrationState TqrvWebAuthn_Registration::GetState(TqrvWebAuthnTime aNow) {
  TqrvWebAuthnRegistrationState state = FState.load();
  if (state == waunrsRegistrationOptions && aNow > ExpiresAt) {
    // Only the options state turns into expired; a concurrent change wins.
    FState.compare_exchange_strong(state, waunrsRegistrationOptionsExpired);
    // Loaded again because the compare exchange may have lost to another thread's change, whose
    // state is then returned.
    return FState.load();
  }
  return state;
}

bool TqrvWebAuthn_Registration::CompareExchangeState(TqrvWebAuthnRegistrationState& aExpected,
                                                     TqrvWebAuthnRegistrationState aNew) {
  // Hands the shared helper the registration's own options, verify and expired states; the claim
  // step, when set, only decides the change from options to verify.
  return ExchangeState(FState, FClaimStep.get(), aExpected, aNew, waunrsRegistrationOptions, waunrsRegistrationVerify,
                       waunrsRegistrationOptionsExpired);
}

TqrvWebAuthn_Authentication::TqrvWebAuthn_Authentication()
    : CreatedAt(TqrvWebAuthnClock::now()), ExpiresAt(CreatedAt) {}

TqrvWebAuthn_Authentication::~TqrvWebAuthn_Authentication() = default;

std::string TqrvWebAuthn_Authentication::ID() const { return FResponse ? FResponse->Challenge : TqrvQueueItemBase::ID(); }

void TqrvWebAuthn_Authentication::SetRequest(std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request> aValue) {
  FRequest = std::move(aValue);
}

void TqrvWebAuthn_Authentication::SetResponse(
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response> aValue) {
  FResponse = std::move(aValue);
  // The response holds the key; a copy here would be a second copy of the
  // challenge in every pending record.
  SetID(std::string());
}

TqrvWebAuthnAuthenticationState TqrvWebAuthn_Authentication::GetState(TqrvWebAuthnTime aNow) {
  TqrvWebAuthnAuthenticationState state = FState.load();
  // Same expiry on read as the registration: only the options state turns into expired, and only
  // after ExpiresAt.
  if (state == waunasAuthenticationOptions && aNow > ExpiresAt) {
    FState.compare_exchange_strong(state, waunasAuthenticationOptionsExpired);
    return FState.load();
  }
  return state;
}

bool TqrvWebAuthn_Authentication::CompareExchangeState(TqrvWebAuthnAuthenticationState& aExpected,
                                                       TqrvWebAuthnAuthenticationState aNew) {
  return ExchangeState(FState, FClaimStep.get(), aExpected, aNew, waunasAuthenticationOptions, waunasAuthenticationVerify,
                       waunasAuthenticationOptionsExpired);
}

// ==== Pending stores ===================================================================================

TqrvWebAuthn_PendingStore::TqrvWebAuthn_PendingStore() { SetOwnObjects(true); }

// Sweeps under the store's lock, then trims the allocator once the lock is released.
int TqrvWebAuthn_PendingStore::Sweep(TqrvWebAuthnTime aNow) {
  int removed = 0;
  {
    std::lock_guard guard(FLock);
    removed = SweepLocked(aNow);
  }
  GiveMemoryBack();
  return removed;
}

int TqrvWebAuthn_PendingStore::SweepLocked(TqrvWebAuthnTime aNow) {
  // The age margin is SweepAfter() when positive, otherwise the larger of the timeout and 60 s: a
  // timeout of 300000 ms gives 300 s, one of 30000 ms gives 60 s.
  std::chrono::milliseconds margin = SweepAfter();
  if (margin.count() <= 0)
    margin = std::max(std::chrono::milliseconds(std::max<std::int32_t>(Timeout(), 0)), std::chrono::milliseconds(60000));
  // Held references keep a dropped record alive for whoever still uses it:
  // a verification that used a record keeps its options and credentials
  // while the store keeps only the marker.
  // The old markers go first, so the base is where new markers expire after.
  SweepFinishedLocked(std::chrono::duration_cast<std::chrono::seconds>((aNow - margin).time_since_epoch()).count());
  int removed = 0;
  const std::size_t before = FList.size();
  // Null items and records whose expiry lies more than the margin in the past are dropped and
  // counted; a finished record is dropped too but leaves a marker and is not counted; everything
  // else stays.
  DeleteIf([&](const TItem& item) {
    if (!item) {
      ++removed;
      return true;
    }
    const TqrvWebAuthnTime expiresAt = ExpiresAtOf(*item);
    // The margin keeps an expired record for a while after ExpiresAt, so lookups in that time
    // still find it in its expired state.
    if (expiresAt + margin < aNow) {
      ++removed;
      return true;
    }
    if (!IsFinished(*item)) return false;
    // The marker keeps the challenge known as used after the record is gone, until its expiry plus
    // the margin has passed.
    AddFinishedLocked(item->ID(), expiresAt);
    return true;
  });
  // The byte count is rebuilt from the surviving records rather than adjusted.
  FPendingBytes.store(CountBytesLocked());
  // The next forced sweep comes when the list doubles or grows by 1024, whichever is more: 100
  // records give 1124, 5000 give 10000.
  FSweepAtSize = FList.size() + std::max<std::size_t>(1024, FList.size());
  // Both dropped and marker-replaced records count as released.
  GiveMemoryBackLocked(aNow, before - FList.size());
  return removed;
}

void TqrvWebAuthn_PendingStore::GiveMemoryBackLocked(TqrvWebAuthnTime aNow, std::size_t aReleased) {
  // The allocator keeps freed records and marker blocks for reuse; after a
  // sweep that let go of many, its free pages go back to the system (at most
  // once a second: that walks the allocator's free lists).
  FReleasedSinceTrim += aReleased;
  // Sets the flag only after 1024 releases have built up and at least a second has passed since
  // the last trim; GiveMemoryBack acts on the flag.
  if (FReleasedSinceTrim < 1024 || aNow - FLastTrim < std::chrono::seconds(1)) return;
  FReleasedSinceTrim = 0;
  FLastTrim = aNow;
  FTrimDue.store(true);
}

// The exchange clears the flag, so of concurrent callers only one trims for each time it is set.
void TqrvWebAuthn_PendingStore::GiveMemoryBack() {
  // After the store's lock is released: other ceremonies need not wait for
  // the allocator.
  if (!FTrimDue.exchange(false)) return;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

namespace {
constexpr int kMarkerShardBits = 4;
// Sixteen shards, picked by the hash's top four bits.
constexpr std::size_t kMarkerShards = std::size_t(1) << kMarkerShardBits;
// The shard is the hash's top bits, the tag the 48 bits after them.
std::size_t MarkerShardOf(std::uint64_t aHash) { return static_cast<std::size_t>(aHash >> (64 - kMarkerShardBits)); }
// Shifting left by four drops the shard bits and shifting right by sixteen keeps the next 48; an
// entry is this tag shifted up sixteen bits, or-ed with its relative expiry.
std::uint64_t MarkerTagOf(std::uint64_t aHash) { return (aHash << kMarkerShardBits) >> 16; }
}  // namespace

TqrvWebAuthn_PendingStore::TMarkerEntries::~TMarkerEntries() {
  // The entries live in an anonymous mapping of their own, so they are unmapped here, not freed.
  if (FData) ::munmap(FData, FCapacity * sizeof(std::uint64_t));
}

void TqrvWebAuthn_PendingStore::TMarkerEntries::SetCapacity(std::size_t aCount) {
  // The capacity is never below the size and always a whole number of pages: with 4096-byte pages,
  // 600 entries need 4800 bytes, rounded to 8192, a capacity of 1024.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  aCount = std::max(aCount, FSize);
  const std::size_t bytes = aCount == 0 ? 0 : (aCount * sizeof(std::uint64_t) + page - 1) / page * page;
  const std::size_t oldBytes = FCapacity * sizeof(std::uint64_t);
  if (bytes == oldBytes) return;
  void* data = nullptr;
  // A zero size unmaps everything; FData then becomes null and the capacity zero.
  if (bytes == 0) {
    ::munmap(FData, oldBytes);
  } else if (!FData) {
    data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
  } else {
    // mremap may move the mapping but keeps its contents, so growing or shrinking copies no
    // entries here.
    data = ::mremap(FData, oldBytes, bytes, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) throw std::bad_alloc();
  }
  FData = static_cast<std::uint64_t*>(data);
  FCapacity = bytes / sizeof(std::uint64_t);
}

std::uint64_t TqrvWebAuthn_PendingStore::MarkerHash(std::string_view aKey) {
  // FNV-1a, 64 bits, with a final mix so every bit depends on the whole key.
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char ch : aKey) h = (h ^ ch) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

std::uint64_t* TqrvWebAuthn_PendingStore::FindMarkerLocked(std::string_view aKey) const {
  if (!FMarkers || FFinishedCount == 0) return nullptr;
  const std::uint64_t hash = MarkerHash(aKey);
  const std::uint64_t tag = MarkerTagOf(hash);
  TMarkerShard& shard = FMarkers[MarkerShardOf(hash)];
  std::uint64_t* const first = shard.Entries.data();
  std::uint64_t* const sortedEnd = first + shard.Sorted;
  std::uint64_t* const last = first + shard.Entries.size();
  // Entries sort by their tag (the high 48 bits).
  std::uint64_t* at = std::lower_bound(first, sortedEnd, tag,
                                       [](std::uint64_t aEntry, std::uint64_t aTag) { return (aEntry >> 16) < aTag; });
  // The sorted prefix is searched by binary search on the tag; entries added since the last merge
  // sit in an unsorted tail scanned one by one. A match compares tags, not keys.
  if (at != sortedEnd && (*at >> 16) == tag) return at;
  for (at = sortedEnd; at != last; ++at)
    if ((*at >> 16) == tag) return at;
  return nullptr;
}

std::size_t TqrvWebAuthn_PendingStore::FinishedCount() const {
  std::lock_guard guard(FLock);
  return FFinishedCount;
}

void TqrvWebAuthn_PendingStore::AddFinishedLocked(std::string_view aKey, TqrvWebAuthnTime aExpiresAt) {
  // Shards are created with the first marker and dropped again when a sweep leaves none.
  if (!FMarkers) FMarkers = std::make_unique<TMarkerShard[]>(kMarkerShards);
  // Rounded up to the next second, so the marker never goes before the
  // record would have.
  const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(aExpiresAt.time_since_epoch()).count();
  // Expiries are kept as seconds after FMarkerBase, clamped to 0..kMarkerKeep: with a base of 1000
  // s, an expiry at 1234.2 s rounds to 1235 and, within kMarkerKeep, is stored as 235.
  const std::uint64_t relative =
      static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds - FMarkerBase, 0, kMarkerKeep));
  // A key already marked only has its expiry raised, never lowered, and adds no entry.
  if (std::uint64_t* existing = FindMarkerLocked(aKey)) {
    if ((*existing & kMarkerKeep) < relative) *existing = (*existing & ~kMarkerKeep) | relative;
    return;
  }
  const std::uint64_t hash = MarkerHash(aKey);
  TMarkerShard& shard = FMarkers[MarkerShardOf(hash)];
  TMarkerEntries& entries = shard.Entries;
  // The tail stays short, so a look-up scans little besides its binary search.
  if (entries.size() - shard.Sorted >= 64) {
    // Once the tail holds 64 entries it is sorted and merged into the prefix; entries compare by
    // whole value, and the tag in the high bits decides the order.
    const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(shard.Sorted);
    std::sort(middle, entries.end());
    std::inplace_merge(entries.begin(), middle, entries.end());
    shard.Sorted = entries.size();
  }
  // A little room (a thirty-second; growing the mapping moves no entries),
  // not the doubling of a growing vector.
  if (entries.size() == entries.capacity())
    entries.SetCapacity(entries.size() + std::max<std::size_t>(64, entries.size() / 32));
  entries.push_back(MarkerTagOf(hash) << 16 | relative);
  // FMarkerMinExpiry is the smallest relative expiry; the first marker sets it outright and later
  // ones only lower it. The sweep uses it to skip work.
  if (FFinishedCount++ == 0 || relative < FMarkerMinExpiry) FMarkerMinExpiry = relative;
}

void TqrvWebAuthn_PendingStore::SweepFinishedLocked(std::int64_t aBefore) {
  // With no markers, the shards go and the base moves straight to aBefore.
  if (FFinishedCount == 0) {
    FMarkers.reset();
    FMarkerBase = aBefore;
    return;
  }
  // Nothing expired and the expiries still fit: nothing to do.
  if (aBefore <= FMarkerBase + static_cast<std::int64_t>(FMarkerMinExpiry) && aBefore - FMarkerBase < 0x4000) return;
  // A sweep time at or before the base has nothing to expire or shift.
  if (aBefore <= FMarkerBase) return;
  // Every kept marker is rebased by this shift, capped at kMarkerKeep.
  const std::uint64_t shift = static_cast<std::uint64_t>(std::min<std::int64_t>(aBefore - FMarkerBase, kMarkerKeep));
  std::size_t kept = 0;
  std::uint64_t minimum = kMarkerKeep;
  for (std::size_t s = 0; s < kMarkerShards; ++s) {
    TMarkerShard& shard = FMarkers[s];
    TMarkerEntries& entries = shard.Entries;
    std::size_t out = 0;
    std::size_t sorted = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::uint64_t relative = entries[i] & kMarkerKeep;
      // A relative at kMarkerKeep is the clamped top value: it is never shifted or dropped, and
      // FindFinished reports it as the largest 32-bit second count.
      if (relative != kMarkerKeep) {
        // A marker whose expiry falls before aBefore is dropped. Example: base 1000, aBefore 1100,
        // shift 100: a relative of 60 (1060 s) goes, one of 235 becomes 135 (still 1235 s).
        if (relative < shift) continue;
        relative -= shift;
      }
      minimum = std::min(minimum, relative);
      entries[out++] = (entries[i] & ~kMarkerKeep) | relative;
      // Compaction keeps order and the shift leaves tags untouched, so the kept entries from the
      // sorted prefix stay a sorted prefix; sorted counts them.
      if (i < shard.Sorted) sorted = out;
    }
    entries.resize(out);
    shard.Sorted = sorted;
    // After a burst the shards give their memory back.
    if (entries.size() < entries.capacity() / 2)
      entries.SetCapacity(entries.size() + std::max<std::size_t>(64, entries.size() / 32));
    kept += out;
  }
  // The base moves by the same shift, so every kept marker still names the same second.
  FMarkerBase += static_cast<std::int64_t>(shift);
  FFinishedCount = kept;
  FMarkerMinExpiry = minimum;
  if (kept == 0) FMarkers.reset();
}

bool TqrvWebAuthn_PendingStore::FindFinished(std::string_view aKey, TqrvWebAuthnTime& aExpiresAt) const {
  std::lock_guard guard(FLock);
  const std::uint64_t* entry = FindMarkerLocked(aKey);
  if (!entry) return false;
  // Turns the marker's relative expiry back into a time on the store's clock, at whole-second
  // precision.
  const std::uint64_t relative = *entry & kMarkerKeep;
  const std::int64_t seconds = relative == kMarkerKeep ? std::numeric_limits<std::int32_t>::max()
                                                       : FMarkerBase + static_cast<std::int64_t>(relative);
  aExpiresAt = TqrvWebAuthnTime(std::chrono::duration_cast<TqrvWebAuthnTime::duration>(std::chrono::seconds(seconds)));
  return true;
}

// The sum of every live record's BytesOf estimate, null items skipped.
std::size_t TqrvWebAuthn_PendingStore::CountBytesLocked() const {
  std::size_t total = 0;
  for (const TItem& item : FList)
    if (item) total += BytesOf(*item);
  return total;
}

void TqrvWebAuthn_PendingStore::AddPending(const TItem& aItem, TqrvWebAuthnTime aNow) {
  {
    // The keyed operations keep the queue's index by challenge; the lock is
    // recursive.
    std::lock_guard guard(FLock);
    // The challenge is the key; it is refused if a live record or a used-challenge marker holds
    // it, so a challenge that already went through verification cannot be issued again while its
    // marker lasts.
    const std::string key = aItem->ID();
    TqrvWebAuthnTime used;
    if (GetItem(key) || FindFinished(key, used)) throw EqrvError(Format("Challenge %s already exists.", key.c_str()));
    const std::size_t limit = MaxPending();
    // A full sweep at most once a second keeps adds cheap, also when the store
    // is full: the oldest records, dropped below, are the first to expire.
    if (aNow - FLastSweep >= std::chrono::seconds(1) || FList.size() >= FSweepAtSize) {
      // A full sweep runs when a second has passed since the last one or the list has reached the
      // size set by the previous sweep.
      SweepLocked(aNow);
      FLastSweep = aNow;
    }
    // At the cap the oldest records go with a slice of room: a limit of 6400 gives a slice of 100,
    // so a full list of 6400 drops 100 and the add leaves 6301.
    if (limit > 0 && FList.size() >= limit) {
      // A slice of the oldest goes at once: every drop moves the whole list,
      // so dropping one record per add would make each add at the cap cost a
      // pass over all of them.
      const std::size_t slice = std::max<std::size_t>(1, limit / 64);
      DeleteFirstItems(static_cast<int>(FList.size() - limit + slice));
      FPendingBytes.store(CountBytesLocked());
    }
    const std::size_t size = BytesOf(*aItem);
    const std::size_t budget = MaxPendingBytes();
    // Then the byte budget, checked against the running count plus the new record's estimate.
    if (budget > 0 && FPendingBytes.load() + size > budget) {
      // Recount (records verified or deleted since are no longer there), then
      // drop the oldest until the new record fits with a slice of room.
      std::size_t total = CountBytesLocked();
      if (total + size > budget) {
        // The target leaves room for the new record and a sixty-fourth of the budget: budget 64000
        // and size 1500 give 64000 - (1000 + 1500) = 61500; a budget smaller than that sum gives
        // 0.
        const std::size_t target = budget - std::min(budget, budget / 64 + size);
        std::size_t drop = 0;
        // Counts how many of the oldest records must go to reach the target, then deletes them in
        // one call.
        while (drop < FList.size() && total > target) {
          if (FList[drop]) total -= std::min(total, BytesOf(*FList[drop]));
          ++drop;
        }
        DeleteFirstItems(static_cast<int>(drop));
        total = CountBytesLocked();
      }
      FPendingBytes.store(total);
    }
    // The count is raised by the new record's estimate after the add; the next sweep or recount
    // replaces it with a fresh sum.
    TqrvQueueBase::AddItem(aItem);
    FPendingBytes.fetch_add(size);
  }
  // Any trim flagged by a sweep during this add runs after the lock is released.
  GiveMemoryBack();
}

TqrvWebAuthnTime TqrvWebAuthn_Registrations::ExpiresAtOf(const TqrvQueueItemBase& aItem) const {
  const auto* registration = dynamic_cast<const TqrvWebAuthn_Registration*>(&aItem);
  return registration ? registration->ExpiresAt : TqrvWebAuthnTime::max();
}

namespace {
// The fixed part of a pending record (objects, JSON member slots, key index).
constexpr std::size_t kPendingRecordBytes = 1024;

std::size_t TextBytes(const std::vector<std::string>& aItems) {
  std::size_t total = 0;
  // Each item counts its characters plus the size of a std::string object.
  for (const std::string& item : aItems) total += item.size() + sizeof(std::string);
  return total;
}
}  // namespace

std::size_t TqrvWebAuthn_Registrations::BytesOf(const TqrvQueueItemBase& aItem) const {
  const auto* registration = dynamic_cast<const TqrvWebAuthn_Registration*>(&aItem);
  // An estimate: a fixed 1024 bytes plus the key and the variable-length texts; an item of another
  // type counts only the first two.
  std::size_t total = kPendingRecordBytes + aItem.ID().size();
  if (!registration) return total;
  if (const auto* request = registration->Request()) total += request->Username.size() + TextBytes(request->Hints);
  if (const auto* response = registration->Response())
    total += response->User.Id.size() + response->User.Name.size() + response->User.DisplayName.size() +
             response->Challenge.size() + TextBytes(response->Hints);
  return total;
}

std::size_t TqrvWebAuthn_Authentications::BytesOf(const TqrvQueueItemBase& aItem) const {
  const auto* authentication = dynamic_cast<const TqrvWebAuthn_Authentication*>(&aItem);
  std::size_t total = kPendingRecordBytes + aItem.ID().size();
  if (!authentication) return total;
  if (const auto* request = authentication->Request()) total += request->Username.size();
  if (const auto* response = authentication->Response())
    total += response->Challenge.size() + response->RpId.size() + TextBytes(response->Hints) +
             TextBytes(response->AttestationFormats) + 256 * response->AllowCredentials.Items().size();
  return total;
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Registrations::AddRegistration(
    std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request>&& aRequest,
    std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response>&& aResponse) {
  auto registration = std::make_shared<TqrvWebAuthn_Registration>();
  const TqrvWebAuthnTime now = registration->CreatedAt;
  // The expiry is the timeout in milliseconds after creation; the same creation time is the clock
  // the add sweeps with.
  registration->ExpiresAt = now + std::chrono::milliseconds(Timeout());
  registration->SetRequest(std::move(aRequest));
  registration->SetResponse(std::move(aResponse));
  try {
    AddPending(registration, now);
  } catch (...) {
    // A refused add leaves the request and the response with the caller.
    aRequest = std::move(registration->FRequest);
    aResponse = std::move(registration->FResponse);
    throw;
  }
  return registration;
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Registrations::GetRegistration(
    const std::string& aChallenge) const {
  // A live record comes first; failing that, a used-challenge marker yields a new record holding
  // only the challenge, the marker's expiry and the verify state, so callers see the challenge as
  // used.
  if (auto registration = GetItemAs<TqrvWebAuthn_Registration>(aChallenge)) return registration;
  TqrvWebAuthnTime expiresAt;
  if (!FindFinished(aChallenge, expiresAt)) return nullptr;
  auto used = std::make_shared<TqrvWebAuthn_Registration>();
  used->SetID(aChallenge);
  used->ExpiresAt = expiresAt;
  used->SetState(waunrsRegistrationVerify);
  return used;
}

bool TqrvWebAuthn_Registrations::IsFinished(const TqrvQueueItemBase& aItem) const {
  const auto* registration = dynamic_cast<const TqrvWebAuthn_Registration*>(&aItem);
  // Only the verify state counts as finished, so only such records turn into markers when swept.
  return registration && registration->FState.load() == waunrsRegistrationVerify;
}

TqrvWebAuthnRegistrationState TqrvWebAuthn_Registrations::GetRegistrationState(const std::string& aChallenge) const {
  auto registration = GetRegistration(aChallenge);
  // waunrsUndefined when neither a record nor a marker knows the challenge.
  return registration ? registration->GetState() : waunrsUndefined;
}

TqrvWebAuthnTime TqrvWebAuthn_Authentications::ExpiresAtOf(const TqrvQueueItemBase& aItem) const {
  const auto* authentication = dynamic_cast<const TqrvWebAuthn_Authentication*>(&aItem);
  return authentication ? authentication->ExpiresAt : TqrvWebAuthnTime::max();
}

std::shared_ptr<TqrvWebAuthn_Authentication> TqrvWebAuthn_Authentications::AddAuthentication(
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
    std::shared_ptr<TqrvWebAuthn_Credential> aCredential) {
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials;
  // A null credential gives an empty list.
  if (aCredential) credentials.push_back(std::move(aCredential));
  return AddAuthentication(std::move(aRequest), std::move(aResponse), std::move(credentials));
}

std::shared_ptr<TqrvWebAuthn_Authentication> TqrvWebAuthn_Authentications::AddAuthentication(
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
    std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> aCredentials) {
  auto authentication = std::make_shared<TqrvWebAuthn_Authentication>();
  const TqrvWebAuthnTime now = authentication->CreatedAt;
  authentication->ExpiresAt = now + std::chrono::milliseconds(Timeout());
  // The first credential, if any, is also set as the single credential; the list keeps all of
  // them.
  authentication->SetCredential(aCredentials.empty() ? nullptr : aCredentials.front());
  authentication->FCredentials = std::move(aCredentials);
  authentication->SetRequest(std::move(aRequest));
  authentication->SetResponse(std::move(aResponse));
  try {
    AddPending(authentication, now);
  } catch (...) {
    aRequest = std::move(authentication->FRequest);
    aResponse = std::move(authentication->FResponse);
    throw;
  }
  return authentication;
}

std::shared_ptr<TqrvWebAuthn_Authentication> TqrvWebAuthn_Authentications::GetAuthentication(
    const std::string& aChallenge) const {
  // Same order as registrations: the live record, then a marker turned into a verify-state record.
  if (auto authentication = GetItemAs<TqrvWebAuthn_Authentication>(aChallenge)) return authentication;
  TqrvWebAuthnTime expiresAt;
  if (!FindFinished(aChallenge, expiresAt)) return nullptr;
  auto used = std::make_shared<TqrvWebAuthn_Authentication>();
  used->SetID(aChallenge);
  used->ExpiresAt = expiresAt;
  used->SetState(waunasAuthenticationVerify);
  return used;
}

bool TqrvWebAuthn_Authentications::IsFinished(const TqrvQueueItemBase& aItem) const {
  const auto* authentication = dynamic_cast<const TqrvWebAuthn_Authentication*>(&aItem);
  return authentication && authentication->FState.load() == waunasAuthenticationVerify;
}

// ==== Credentials ======================================================================================

// The credentials of each user name and of each credential id, in list
// order.
struct TqrvWebAuthn_Credentials::TIndexes {
  struct THash {
    using is_transparent = void;
    // The transparent hash and equal_to<> let the maps be searched with a string_view or a
    // std::string without building a key.
    std::size_t operator()(std::string_view aText) const noexcept { return std::hash<std::string_view>{}(aText); }
  };
  using TEntries = std::vector<std::shared_ptr<TqrvWebAuthn_Credential>>;
  using TMap = std::unordered_map<std::string, TEntries, THash, std::equal_to<>>;

  // False when the entry was not filed under that text (its record changed).
  static bool Remove(TMap& aMap, const std::string& aText, const TqrvQueueItemBase* aItem) {
    const auto found = aMap.find(aText);
    if (found == aMap.end()) return false;
    TEntries& entries = found->second;
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [aItem](const auto& aEntry) { return aEntry.get() == aItem; });
    if (at == entries.end()) return false;
    entries.erase(at);
    // An emptied entry list is erased, so a name or id with no credentials has no map key.
    if (entries.empty()) aMap.erase(found);
    return true;
  }

  TMap ByUserName;
  TMap ByCredentialId;
  // Starts stale: the maps are built on the first lookup, not on each add.
  bool Stale = true;
  // The number of raw views open; while any is, the maps are neither kept up nor used.
  int RawViews = 0;
};

TqrvWebAuthn_Credentials::TqrvWebAuthn_Credentials() : FIndexes(std::make_unique<TIndexes>()) { SetOwnObjects(true); }

TqrvWebAuthn_Credentials::~TqrvWebAuthn_Credentials() = default;

void TqrvWebAuthn_Credentials::MarkIndexesStale() const {
  // Clearing the maps frees their memory while stale; IndexesLocked rebuilds them from the list.
  FIndexes->ByUserName.clear();
  FIndexes->ByCredentialId.clear();
  FIndexes->Stale = true;
}

void TqrvWebAuthn_Credentials::IndexAddLocked(const TItem& aItem) const {
  auto credential = std::dynamic_pointer_cast<TqrvWebAuthn_Credential>(aItem);
  if (!credential) return;
  const TqrvWebAuthn_CredentialRecord& record = credential->CredentialRecord();
  // Appended at the end of each entry list, which matches list order only for items added at the
  // end; reorders mark the index stale.
  FIndexes->ByCredentialId[record.CredentialId].push_back(credential);
  FIndexes->ByUserName[record.Username].push_back(std::move(credential));
}

void TqrvWebAuthn_Credentials::IndexRemoveLocked(const TqrvQueueItemBase* aItem) const {
  const auto* credential = dynamic_cast<const TqrvWebAuthn_Credential*>(aItem);
  if (!credential) return;
  const TqrvWebAuthn_CredentialRecord& record = credential->CredentialRecord();
  // A removal that misses in either map drops the whole index; once the first map misses the
  // second is not tried, and the rebuild covers both.
  if (!TIndexes::Remove(FIndexes->ByUserName, record.Username, aItem) ||
      !TIndexes::Remove(FIndexes->ByCredentialId, record.CredentialId, aItem))
    MarkIndexesStale();  // filed under texts its record no longer has
}

TqrvWebAuthn_Credentials::TIndexes& TqrvWebAuthn_Credentials::IndexesLocked() const {
  // Rebuilt from the list in list order, so each map's entries appear in list order.
  if (FIndexes->Stale) {
    MarkIndexesStale();
    FIndexes->ByUserName.reserve(FList.size());
    FIndexes->ByCredentialId.reserve(FList.size());
    for (const TItem& item : FList) IndexAddLocked(item);
    FIndexes->Stale = false;
  }
  return *FIndexes;
}

// The hooks run under the list's lock, after the change.
void TqrvWebAuthn_Credentials::ItemAdded(const TItem& aItem) {
  TqrvQueue::ItemAdded(aItem);
  // Kept up one item at a time only while current and no raw view is open; otherwise the next
  // lookup rebuilds.
  if (!FIndexes->Stale && FIndexes->RawViews == 0) IndexAddLocked(aItem);
}

void TqrvWebAuthn_Credentials::ItemRemoved(const TItem& aItem) {
  TqrvQueue::ItemRemoved(aItem);
  if (!FIndexes->Stale && FIndexes->RawViews == 0) IndexRemoveLocked(aItem.get());
}

void TqrvWebAuthn_Credentials::ListReordered() {
  TqrvQueue::ListReordered();
  MarkIndexesStale();  // entries are kept in list order
}

void TqrvWebAuthn_Credentials::ListCleared() {
  TqrvQueue::ListCleared();
  MarkIndexesStale();
}

void TqrvWebAuthn_Credentials::RawAccessBegan() {
  TqrvQueue::RawAccessBegan();
  ++FIndexes->RawViews;
  // A raw view can change the list without these hooks, so the index is dropped when one opens and
  // again when it closes.
  MarkIndexesStale();
}

void TqrvWebAuthn_Credentials::RawAccessEnded() {
  TqrvQueue::RawAccessEnded();
  // Never goes below zero, even on an unmatched end.
  if (FIndexes->RawViews > 0) --FIndexes->RawViews;
  MarkIndexesStale();
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::AddCredential(
    const TqrvWebAuthn_CredentialRecord& aCredentialRecord) {
  auto credential = std::make_shared<TqrvWebAuthn_Credential>();
  credential->SetCredentialRecord(aCredentialRecord);
  // A false result from AddItemUnique throws, and the new credential is not returned.
  if (!AddItemUnique(credential))
    throw EqrvError(Format("The Credential Id %s already exists.", aCredentialRecord.UserId.c_str()));
  return credential;
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByUserId(
    const std::string& aUserId) const {
  return GetItemAs<TqrvWebAuthn_Credential>(aUserId);
}

std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> TqrvWebAuthn_Credentials::MatchesLocked(
    bool aByUserName, const std::string& aText, bool aFirstOnly) const {
  // Selects the field matched: the user name or the credential id.
  auto textOf = [aByUserName](const TqrvWebAuthn_Credential& aCredential) -> const std::string& {
    const TqrvWebAuthn_CredentialRecord& record = aCredential.CredentialRecord();
    return aByUserName ? record.Username : record.CredentialId;
  };
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> found;
  // With a raw view open the index is not kept, so the list itself is scanned in order.
  if (FIndexes->RawViews > 0) {
    // The list may be changing under a raw view: scan it.
    for (const TItem& item : FList) {
      auto credential = std::dynamic_pointer_cast<TqrvWebAuthn_Credential>(item);
      if (!credential || textOf(*credential) != aText) continue;
      found.push_back(std::move(credential));
      if (aFirstOnly) break;
    }
    return found;
  }
  // At most two passes: if any entry no longer carries the text it was filed under, the index is
  // dropped and rebuilt once; the second pass keeps only the entries that still match.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TIndexes& indexes = IndexesLocked();
    const TIndexes::TMap& map = aByUserName ? indexes.ByUserName : indexes.ByCredentialId;
    const auto entries = map.find(aText);
    // A text that was never filed gives an empty result without a rebuild.
    if (entries == map.end()) return found;
    // A record changed since it was filed: file everything again.
    const bool current = std::all_of(entries->second.begin(), entries->second.end(),
                                     [&](const auto& aEntry) { return textOf(*aEntry) == aText; });
    if (!current && attempt == 0) {
      MarkIndexesStale();
      continue;
    }
    for (const auto& entry : entries->second) {
      if (textOf(*entry) != aText) continue;
      found.push_back(entry);
      if (aFirstOnly) break;
    }
    break;
  }
  return found;
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByCredentialId(
    const std::string& aCredentialId) const {
  std::lock_guard guard(FLock);
  // Only the first match, in list order.
  auto found = MatchesLocked(false, aCredentialId, true);
  return found.empty() ? nullptr : std::move(found.front());
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByUserName(
    const std::string& aUserName) const {
  std::lock_guard guard(FLock);
  auto found = MatchesLocked(true, aUserName, true);
  return found.empty() ? nullptr : std::move(found.front());
}

std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> TqrvWebAuthn_Credentials::GetCredentialsByUserName(
    const std::string& aUserName) const {
  std::lock_guard guard(FLock);
  // Every credential of the user name, in list order.
  return MatchesLocked(true, aUserName, false);
}

}  // namespace qrv
