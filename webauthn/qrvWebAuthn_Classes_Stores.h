// The engine's three stores, built on the thread-safe keyed queue: pending
// registrations and pending authentications (keyed by challenge) and
// registered credentials (keyed by user id), with their records.
//
// Pending ceremonies expire on read: a record in its options state whose
// ExpiresAt lies before now reports the expired state from that read on.
// The pending stores do not grow without bound: each add first sweeps records
// that expired more than SweepAfter() ago (default: one Timeout, at least one
// minute), and a store holding MaxPending() records (default 100000) drops
// its oldest before it adds; it also drops its oldest while the records would
// hold more than MaxPendingBytes() (default 128 MiB, counted from the sizes
// of their texts: above what 100000 ordinary records take, so it binds only
// when records are large). A used ceremony keeps only a 16-byte marker in the
// store (found again as a record in its verify state, so a replay is told it
// was used) until it would have been swept. Records are shared references: one handed out by
// a look-up stays valid while it is held, even when the store drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qrvWebAuthn_Classes_Options.h"
#include "qrvWebAuthn_Classes_Record.h"
#include "qrvWebSocket_Classes_Queues.h"

namespace qrv {

using TqrvWebAuthnClock = std::chrono::system_clock;
using TqrvWebAuthnTime = TqrvWebAuthnClock::time_point;

// A store on another machine (the ceremonies' or the credentials') did not
// answer in time or refused the connection; the HTTP answer is 503. The
// store reconnects by itself on a later call.
class EqrvStoreUnavailable : public EqrvError {
 public:
  using EqrvError::EqrvError;
};

// What a shared store's claim of a pending ceremony found on its server.
enum class TqrvPendingClaim {
  Claimed,  // it was pending; now it is used, by this caller
  Used,     // another verification used it before
  Gone,     // no longer there (expired and dropped)
};
// Claims one pending ceremony in one atomic step on the store's server.
using TqrvPendingClaimStep = std::function<TqrvPendingClaim()>;

// ==== Credential ==========================================================================

// A stored credential: an owned credential record, keyed by its UserId.
class TqrvWebAuthn_Credential : public TqrvQueueItemBase {
 public:
  TqrvWebAuthn_Credential();
  ~TqrvWebAuthn_Credential() override;

  // The key: the record's UserId (read from the record on every call).
  std::string ID() const override;

  TqrvWebAuthn_CredentialRecord& CredentialRecord() { return *FCredentialRecord; }
  const TqrvWebAuthn_CredentialRecord& CredentialRecord() const { return *FCredentialRecord; }
  // Copies aValue into the owned record (the caller keeps its record).
  void SetCredentialRecord(const TqrvWebAuthn_CredentialRecord& aValue);

 private:
  std::unique_ptr<TqrvWebAuthn_CredentialRecord> FCredentialRecord;
};

// ==== Pending ceremonies =================================================================

// A pending registration: the options request and response (owned); the key
// is the response's challenge.
class TqrvWebAuthn_Registration : public TqrvQueueItemBase {
 public:
  TqrvWebAuthn_Registration();
  ~TqrvWebAuthn_Registration() override;

  // The key: the response's Challenge (read from the response, not kept a
  // second time), or the ID set when there is no response.
  std::string ID() const override;

  // Set when the record is made (local clock) / CreatedAt + the store's Timeout.
  TqrvWebAuthnTime CreatedAt;
  TqrvWebAuthnTime ExpiresAt;

  TqrvWebAuthn_RegistrationOptions_Request* Request() const { return FRequest.get(); }
  void SetRequest(std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request> aValue);
  TqrvWebAuthn_RegistrationOptions_Response* Response() const { return FResponse.get(); }
  // Takes ownership; the item key becomes the response's Challenge.
  void SetResponse(std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response> aValue);

  // The state after the expiry check: waunrsRegistrationOptions turns into
  // waunrsRegistrationOptionsExpired once now is later than ExpiresAt.
  TqrvWebAuthnRegistrationState State() { return GetState(); }
  TqrvWebAuthnRegistrationState GetState() { return GetState(TqrvWebAuthnClock::now()); }
  TqrvWebAuthnRegistrationState GetState(TqrvWebAuthnTime aNow);
  void SetState(TqrvWebAuthnRegistrationState aValue) { FState.store(aValue); }
  // One atomic step: when the state is aExpected it becomes aNew and true is
  // returned; otherwise aExpected receives the current state and false is
  // returned. Of two verifications of one registration only one can claim it.
  // With a claim step set, the change from the options state to the verify
  // state is made by that step (see SetClaimStep).
  bool CompareExchangeState(TqrvWebAuthnRegistrationState& aExpected, TqrvWebAuthnRegistrationState aNew);
  // Set by a store shared between processes on the records it hands out:
  // then the claim (options to verify) happens on the store's server, so of
  // verifications in several processes exactly one wins.
  void SetClaimStep(TqrvPendingClaimStep aStep) {
    FClaimStep = aStep ? std::make_unique<TqrvPendingClaimStep>(std::move(aStep)) : nullptr;
  }

  // The attestation type the verification found (none until verified).
  TqrvWebAuthnAttestationType AttestationType() const { return FAttestationType.load(); }
  void SetAttestationType(TqrvWebAuthnAttestationType aValue) { FAttestationType.store(aValue); }

 private:
  friend class TqrvWebAuthn_Registrations;
  std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request> FRequest;
  std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response> FResponse;
  std::atomic<TqrvWebAuthnRegistrationState> FState{waunrsRegistrationOptions};
  std::atomic<TqrvWebAuthnAttestationType> FAttestationType{waunatNone};
  // Only records of a shared store have one: a pointer keeps the others small.
  std::unique_ptr<TqrvPendingClaimStep> FClaimStep;
};

// A pending authentication. Its credential is a shared reference: one made
// by the engine from a record the application supplied lives as long as the
// pending authentication; one found in the credential store is the stored
// object itself, so updates made during verification land in the store.
class TqrvWebAuthn_Authentication : public TqrvQueueItemBase {
 public:
  TqrvWebAuthn_Authentication();
  ~TqrvWebAuthn_Authentication() override;

  // The key: the response's Challenge (read from the response, not kept a
  // second time), or the ID set when there is no response.
  std::string ID() const override;

  TqrvWebAuthnTime CreatedAt;
  TqrvWebAuthnTime ExpiresAt;

  TqrvWebAuthn_AuthenticationOptions_Request* Request() const { return FRequest.get(); }
  void SetRequest(std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request> aValue);
  TqrvWebAuthn_AuthenticationOptions_Response* Response() const { return FResponse.get(); }
  // Takes ownership; the item key becomes the response's Challenge.
  void SetResponse(std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response> aValue);

  // The credential the ceremony is for, or nullptr.
  const std::shared_ptr<TqrvWebAuthn_Credential>& Credential() const { return FCredential; }
  // Replaces the credential (the previous reference is released).
  void SetCredential(std::shared_ptr<TqrvWebAuthn_Credential> aValue) { FCredential = std::move(aValue); }
  // All credentials the options allowed (the first is Credential() until the
  // verification picks the one the assertion names).
  const std::vector<std::shared_ptr<TqrvWebAuthn_Credential>>& Credentials() const { return FCredentials; }

  // As TqrvWebAuthn_Registration::GetState: waunasAuthenticationOptions turns
  // into waunasAuthenticationOptionsExpired once now is later than ExpiresAt.
  TqrvWebAuthnAuthenticationState State() { return GetState(); }
  TqrvWebAuthnAuthenticationState GetState() { return GetState(TqrvWebAuthnClock::now()); }
  TqrvWebAuthnAuthenticationState GetState(TqrvWebAuthnTime aNow);
  void SetState(TqrvWebAuthnAuthenticationState aValue) { FState.store(aValue); }
  // One atomic step: when the state is aExpected it becomes aNew and true is
  // returned; otherwise aExpected receives the current state and false is
  // returned. Of two verifications of one challenge only one can pass.
  // As for a registration, a claim step makes the change to the verify state.
  bool CompareExchangeState(TqrvWebAuthnAuthenticationState& aExpected, TqrvWebAuthnAuthenticationState aNew);
  void SetClaimStep(TqrvPendingClaimStep aStep) {
    FClaimStep = aStep ? std::make_unique<TqrvPendingClaimStep>(std::move(aStep)) : nullptr;
  }
  // Replaces every allowed credential (Credential = the first, or nullptr).
  void SetCredentials(std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> aValue) {
    FCredential = aValue.empty() ? nullptr : aValue.front();
    FCredentials = std::move(aValue);
  }

 private:
  friend class TqrvWebAuthn_Authentications;
  std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request> FRequest;
  std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response> FResponse;
  std::shared_ptr<TqrvWebAuthn_Credential> FCredential;
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> FCredentials;
  std::atomic<TqrvWebAuthnAuthenticationState> FState{waunasAuthenticationOptions};
  // Only records of a shared store have one: a pointer keeps the others small.
  std::unique_ptr<TqrvPendingClaimStep> FClaimStep;
};

// ==== Stores ===================================================================================

// What the two pending-ceremony stores share: timeout, cap and sweep.
class TqrvWebAuthn_PendingStore : public TqrvQueue {
 public:
  TqrvWebAuthn_PendingStore();

  // Lifetime of a new pending ceremony, milliseconds.
  std::int32_t Timeout() const { return FTimeout.load(); }
  void SetTimeout(std::int32_t aValue) { FTimeout.store(aValue); }
  // At most this many pending ceremonies (0: no limit); default 100000.
  std::size_t MaxPending() const { return FMaxPending.load(); }
  void SetMaxPending(std::size_t aValue) { FMaxPending.store(aValue); }
  // At most about this many bytes in the records (0: no limit); default 128 MiB.
  std::size_t MaxPendingBytes() const { return FMaxPendingBytes.load(); }
  void SetMaxPendingBytes(std::size_t aValue) { FMaxPendingBytes.store(aValue); }
  // The bytes the records held when last counted (an upper bound: records
  // removed since are counted until the next count).
  std::size_t PendingBytes() const { return FPendingBytes.load(); }
  // Records whose ExpiresAt lies more than this before now are removed on
  // the next add. Zero (the default) means one Timeout, at least one minute.
  std::chrono::milliseconds SweepAfter() const { return std::chrono::milliseconds(FSweepAfter.load()); }
  void SetSweepAfter(std::chrono::milliseconds aValue) { FSweepAfter.store(aValue.count()); }
  // Removes the records expired longer than the sweep margin before aNow,
  // and the markers of used ceremonies as old; returns how many records went.
  // A used record (in its verify state) leaves the list here too and is
  // replaced by its marker.
  int Sweep(TqrvWebAuthnTime aNow);
  // How many used ceremonies are remembered by their marker only.
  std::size_t FinishedCount() const;

 protected:
  // In one locked step: sweeps, drops the oldest records while the store is
  // full, refuses a key already present with "Challenge %s already exists."
  // and appends.
  void AddPending(const TItem& aItem, TqrvWebAuthnTime aNow);
  virtual TqrvWebAuthnTime ExpiresAtOf(const TqrvQueueItemBase& aItem) const = 0;
  // The approximate memory a record holds: a fixed part plus its texts.
  virtual std::size_t BytesOf(const TqrvQueueItemBase& aItem) const = 0;
  // True when the record's ceremony has been used (its verify state): all a
  // later look-up needs from it then is that state, kept as a marker.
  virtual bool IsFinished(const TqrvQueueItemBase& aItem) const = 0;
  // The expiry of the used ceremony with that key when only its marker is
  // left; false when there is none.
  bool FindFinished(std::string_view aKey, TqrvWebAuthnTime& aExpiresAt) const;

 private:
  // Used ceremonies after their records have gone, 8 bytes each: 16 shards
  // by the top bits of a 64-bit hash of the key; an entry holds the next 48
  // bits of the hash and the expiry in whole seconds after FMarkerBase
  // (kMarkerKeep: kept until a sweep after the base has moved past it).
  // Each shard is sorted up to Sorted, then a short unsorted tail, and its
  // capacity stays close to its size, so a burst of used ceremonies costs
  // little more than 8 bytes each and sweeps give the memory back.
  // The entries of a shard in whole pages of their own (mapped, not from the
  // heap): growing and shrinking them leaves no holes in the heap, and pages
  // given up go back to the system at once.
  class TMarkerEntries {
   public:
    TMarkerEntries() = default;
    TMarkerEntries(const TMarkerEntries&) = delete;
    TMarkerEntries& operator=(const TMarkerEntries&) = delete;
    ~TMarkerEntries();
    std::uint64_t* data() const { return FData; }
    std::uint64_t* begin() const { return FData; }
    std::uint64_t* end() const { return FData + FSize; }
    std::size_t size() const { return FSize; }
    std::size_t capacity() const { return FCapacity; }
    std::uint64_t& operator[](std::size_t aIndex) const { return FData[aIndex]; }
    void push_back(std::uint64_t aValue) { FData[FSize++] = aValue; }  // within capacity()
    void resize(std::size_t aSize) { FSize = aSize; }                  // not above size()
    // Room for at least aCount entries (at least size()), in whole pages.
    void SetCapacity(std::size_t aCount);

   private:
    std::uint64_t* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
  };
  struct TMarkerShard {
    TMarkerEntries Entries;
    std::size_t Sorted = 0;
  };
  static constexpr std::uint64_t kMarkerKeep = 0xFFFF;
  static std::uint64_t MarkerHash(std::string_view aKey);
  // The entry of the key in its shard, or nullptr.
  std::uint64_t* FindMarkerLocked(std::string_view aKey) const;
  void AddFinishedLocked(std::string_view aKey, TqrvWebAuthnTime aExpiresAt);
  // Drops the markers whose expiry lies before aBefore (seconds since the
  // epoch) and moves the base there.
  void SweepFinishedLocked(std::int64_t aBefore);

  int SweepLocked(TqrvWebAuthnTime aNow);
  // aReleased records have just left the list (dropped or now markers).
  void GiveMemoryBackLocked(TqrvWebAuthnTime aNow, std::size_t aReleased);
  // Hands the allocator's free pages back when a sweep asked for it.
  void GiveMemoryBack();
  std::size_t CountBytesLocked() const;

  // Guarded by the list's lock.
  std::unique_ptr<TMarkerShard[]> FMarkers;  // the shards, once there is a marker
  std::int64_t FMarkerBase = 0;
  std::uint64_t FMarkerMinExpiry = 0;  // relative; no marker expires before it
  std::size_t FFinishedCount = 0;
  // The next add sweeps once the list has grown to this size, so used
  // records leave it soon also within a second full of ceremonies.
  std::size_t FSweepAtSize = 1024;

  std::atomic<std::size_t> FMaxPendingBytes{128u * 1024 * 1024};
  std::atomic<std::size_t> FPendingBytes{0};

  std::atomic<std::int32_t> FTimeout{60000};
  std::atomic<std::size_t> FMaxPending{100000};
  std::atomic<std::int64_t> FSweepAfter{0};
  // Guarded by the list's lock.
  TqrvWebAuthnTime FLastSweep{};
  TqrvWebAuthnTime FLastTrim{};
  std::size_t FReleasedSinceTrim = 0;
  std::atomic<bool> FTrimDue{false};
};

class TqrvWebAuthn_Registrations : public TqrvWebAuthn_PendingStore {
 public:
  // Takes the request and the response when it succeeds (they stay the
  // caller's when it throws): CreatedAt now, ExpiresAt now + Timeout, State
  // waunrsRegistrationOptions, key = the response's Challenge. A challenge
  // already present throws "Challenge %s already exists.". Returns the
  // stored record.
  // A store shared between processes overrides the add and the look-up.
  virtual std::shared_ptr<TqrvWebAuthn_Registration> AddRegistration(
      std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request>&& aRequest,
      std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response>&& aResponse);
  // The record with that challenge, or nullptr. For a used ceremony whose
  // record has been replaced by its marker: a new record with only the key,
  // the verify state and the expiry (no options, no credentials).
  virtual std::shared_ptr<TqrvWebAuthn_Registration> GetRegistration(const std::string& aChallenge) const;
  // Its state after the expiry check, or waunrsUndefined when there is none.
  TqrvWebAuthnRegistrationState GetRegistrationState(const std::string& aChallenge) const;

 protected:
  TqrvWebAuthnTime ExpiresAtOf(const TqrvQueueItemBase& aItem) const override;
  std::size_t BytesOf(const TqrvQueueItemBase& aItem) const override;
  bool IsFinished(const TqrvQueueItemBase& aItem) const override;
};

class TqrvWebAuthn_Authentications : public TqrvWebAuthn_PendingStore {
 public:
  // As AddRegistration; State waunasAuthenticationOptions, Credential =
  // aCredential (may be nullptr).
  std::shared_ptr<TqrvWebAuthn_Authentication> AddAuthentication(
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
      std::shared_ptr<TqrvWebAuthn_Credential> aCredential);
  // The same with several credentials (Credential = the first, or nullptr).
  // A store shared between processes overrides this one and the look-up.
  virtual std::shared_ptr<TqrvWebAuthn_Authentication> AddAuthentication(
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
      std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> aCredentials);
  // The record with that challenge, or nullptr. For a used ceremony whose
  // record has been replaced by its marker: a new record with only the key,
  // the verify state and the expiry (no options, no credentials).
  virtual std::shared_ptr<TqrvWebAuthn_Authentication> GetAuthentication(const std::string& aChallenge) const;

 protected:
  TqrvWebAuthnTime ExpiresAtOf(const TqrvQueueItemBase& aItem) const override;
  std::size_t BytesOf(const TqrvQueueItemBase& aItem) const override;
  bool IsFinished(const TqrvQueueItemBase& aItem) const override;
};

// Look-ups by user name and by credential id go through an index beside the
// queue's own (by user id), so they cost the same with one credential stored
// as with a hundred thousand. Results are in store order, as a scan gives
// them. The index files a credential under the user name and credential id
// its record had when it was added: change them in a stored record by
// deleting the credential and adding it again (as for its user id).
class TqrvWebAuthn_Credentials : public TqrvQueue {
 public:
  TqrvWebAuthn_Credentials();
  ~TqrvWebAuthn_Credentials() override;

  // Adds a copy of the record keyed by its UserId, in one locked step; a
  // UserId already present throws "The Credential Id %s already exists."
  // (with the user id). The caller keeps its record. Returns the stored
  // credential.
  std::shared_ptr<TqrvWebAuthn_Credential> AddCredential(const TqrvWebAuthn_CredentialRecord& aCredentialRecord);
  // By user id (the key), or nullptr.
  std::shared_ptr<TqrvWebAuthn_Credential> GetCredentialByUserId(const std::string& aUserId) const;
  // The first credential whose record's CredentialId / Username equals the
  // text exactly (case-sensitive), or nullptr. One locked look-up.
  std::shared_ptr<TqrvWebAuthn_Credential> GetCredentialByCredentialId(const std::string& aCredentialId) const;
  std::shared_ptr<TqrvWebAuthn_Credential> GetCredentialByUserName(const std::string& aUserName) const;
  // Every credential whose record's Username equals the text exactly, in
  // store order. One locked look-up.
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> GetCredentialsByUserName(const std::string& aUserName) const;

  // The index follows every change of the list through the queue's change
  // hooks; look-ups scan the list while a raw view is open.

 protected:
  void ItemAdded(const TItem& aItem) override;
  void ItemRemoved(const TItem& aItem) override;
  void ListCleared() override;
  void ListReordered() override;
  void RawAccessBegan() override;
  void RawAccessEnded() override;

 private:
  struct TIndexes;
  // Under the list's lock: the indexes, built again first when the list
  // changed behind them.
  TIndexes& IndexesLocked() const;
  void IndexAddLocked(const TItem& aItem) const;
  void IndexRemoveLocked(const TqrvQueueItemBase* aItem) const;
  void MarkIndexesStale() const;
  // The credentials whose record's Username (aByUserName) or CredentialId
  // equals aText, in list order; only the first with aFirstOnly.
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> MatchesLocked(bool aByUserName, const std::string& aText,
                                                                      bool aFirstOnly) const;

  mutable std::unique_ptr<TIndexes> FIndexes;
};

}  // namespace qrv
