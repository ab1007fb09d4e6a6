// Ceremony records and the three stores.
#include "qrvWebAuthn_Classes_Stores.h"

#include <algorithm>
#include <cstdint>

namespace qrv {

namespace {

// The state change of either kind of pending ceremony. Without a claim step
// (or for any change but options to verify) it is the record's own atomic
// exchange; with one, the store's server decides who claims the ceremony and
// the record takes the state it reports.
template <class TState>
bool ExchangeState(std::atomic<TState>& aState, const TqrvPendingClaimStep& aClaimStep, TState& aExpected,
                   TState aNew, TState aOptions, TState aVerify, TState aExpired) {
  if (!aClaimStep || aExpected != aOptions || aNew != aVerify) return aState.compare_exchange_strong(aExpected, aNew);
  const TState local = aState.load();
  if (local != aExpected) {
    aExpected = local;
    return false;
  }
  switch (aClaimStep()) {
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
  aState.store(aExpected);
  return false;
}

}  // namespace

// ==== Credential ==========================================================================

TqrvWebAuthn_Credential::TqrvWebAuthn_Credential()
    : FCredentialRecord(std::make_unique<TqrvWebAuthn_CredentialRecord>()) {}

TqrvWebAuthn_Credential::~TqrvWebAuthn_Credential() = default;

std::string TqrvWebAuthn_Credential::ID() const { return FCredentialRecord->UserId; }

void TqrvWebAuthn_Credential::SetCredentialRecord(const TqrvWebAuthn_CredentialRecord& aValue) {
  FCredentialRecord->Assign(aValue);
  SetID(FCredentialRecord->UserId);
}

TqrvWebAuthn_AllowCredential& TqrvWebAuthn_AllowCredentials::AddCredential(const TqrvWebAuthn_Credential& aCredential) {
  const TqrvWebAuthn_CredentialRecord& record = aCredential.CredentialRecord();
  TqrvWebAuthn_AllowCredential& entry = Add();
  entry.Id = record.CredentialId;
  entry._Type = record.CredentialType;
  entry.Transports = SplitTransports(record.Transports);
  return entry;
}

// ==== Pending ceremonies =================================================================

TqrvWebAuthn_Registration::TqrvWebAuthn_Registration()
    : CreatedAt(TqrvWebAuthnClock::now()), ExpiresAt(CreatedAt) {}

TqrvWebAuthn_Registration::~TqrvWebAuthn_Registration() = default;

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

TqrvWebAuthnRegistrationState TqrvWebAuthn_Registration::GetState(TqrvWebAuthnTime aNow) {
  TqrvWebAuthnRegistrationState state = FState.load();
  if (state == waunrsRegistrationOptions && aNow > ExpiresAt) {
    // Only the options state turns into expired; a concurrent change wins.
    FState.compare_exchange_strong(state, waunrsRegistrationOptionsExpired);
    return FState.load();
  }
  return state;
}

bool TqrvWebAuthn_Registration::CompareExchangeState(TqrvWebAuthnRegistrationState& aExpected,
                                                     TqrvWebAuthnRegistrationState aNew) {
  return ExchangeState(FState, FClaimStep, aExpected, aNew, waunrsRegistrationOptions, waunrsRegistrationVerify,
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
  if (state == waunasAuthenticationOptions && aNow > ExpiresAt) {
    FState.compare_exchange_strong(state, waunasAuthenticationOptionsExpired);
    return FState.load();
  }
  return state;
}

bool TqrvWebAuthn_Authentication::CompareExchangeState(TqrvWebAuthnAuthenticationState& aExpected,
                                                       TqrvWebAuthnAuthenticationState aNew) {
  return ExchangeState(FState, FClaimStep, aExpected, aNew, waunasAuthenticationOptions, waunasAuthenticationVerify,
                       waunasAuthenticationOptionsExpired);
}

// ==== Pending stores ===================================================================================

TqrvWebAuthn_PendingStore::TqrvWebAuthn_PendingStore() { SetOwnObjects(true); }

int TqrvWebAuthn_PendingStore::Sweep(TqrvWebAuthnTime aNow) {
  std::lock_guard guard(FLock);
  return SweepLocked(aNow);
}

int TqrvWebAuthn_PendingStore::SweepLocked(TqrvWebAuthnTime aNow) {
  std::chrono::milliseconds margin = SweepAfter();
  if (margin.count() <= 0)
    margin = std::max(std::chrono::milliseconds(std::max<std::int32_t>(Timeout(), 0)), std::chrono::milliseconds(60000));
  // Held references keep a dropped record alive for whoever still uses it:
  // a verification that used a record keeps its options and credentials
  // while the store keeps only the marker.
  int removed = 0;
  DeleteIf([&](const TItem& item) {
    if (!item) {
      ++removed;
      return true;
    }
    const TqrvWebAuthnTime expiresAt = ExpiresAtOf(*item);
    if (expiresAt + margin < aNow) {
      ++removed;
      return true;
    }
    if (!IsFinished(*item)) return false;
    AddFinishedLocked(item->ID(), expiresAt);
    return true;
  });
  SweepFinishedLocked(std::chrono::duration_cast<std::chrono::seconds>((aNow - margin).time_since_epoch()).count());
  FPendingBytes.store(CountBytesLocked());
  FSweepAtSize = FList.size() + std::max<std::size_t>(1024, FList.size());
  return removed;
}

std::size_t TqrvWebAuthn_PendingStore::FinishedCount() const {
  std::lock_guard guard(FLock);
  return FFinishedCount;
}

void TqrvWebAuthn_PendingStore::FinishedHash(std::string_view aKey, std::uint64_t& aHash, std::uint32_t& aCheck) {
  // FNV-1a, 64 bits, and a second pass with another basis for the check:
  // a look-up matches on 96 bits of the key.
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t c = 0x9e3779b97f4a7c15ull;
  for (const unsigned char ch : aKey) {
    h = (h ^ ch) * 1099511628211ull;
    c = (c ^ ch) * 0x100000001b3ull + 0x7f4a7c15ull;
  }
  aHash = h ? h : 1;
  aCheck = static_cast<std::uint32_t>(c >> 32);
}

void TqrvWebAuthn_PendingStore::PutFinishedLocked(const TFinished& aEntry) {
  const std::size_t mask = FFinished.size() - 1;
  for (std::size_t i = aEntry.Hash & mask;; i = (i + 1) & mask) {
    TFinished& slot = FFinished[i];
    if (slot.Hash == 0) {
      slot = aEntry;
      ++FFinishedCount;
      return;
    }
    if (slot.Hash == aEntry.Hash && slot.Check == aEntry.Check) {
      slot.ExpiresAt = std::max(slot.ExpiresAt, aEntry.ExpiresAt);
      return;
    }
  }
}

void TqrvWebAuthn_PendingStore::ResizeFinishedLocked(std::size_t aSlots) {
  std::vector<TFinished> old;
  old.swap(FFinished);
  FFinished.assign(aSlots, TFinished{});
  FFinishedCount = 0;
  for (const TFinished& entry : old)
    if (entry.Hash != 0) PutFinishedLocked(entry);
}

void TqrvWebAuthn_PendingStore::AddFinishedLocked(std::string_view aKey, TqrvWebAuthnTime aExpiresAt) {
  // At most three quarters full, so probes stay short.
  if (FFinished.empty() || (FFinishedCount + 1) * 4 > FFinished.size() * 3)
    ResizeFinishedLocked(std::max<std::size_t>(1024, FFinished.size() * 2));
  TFinished entry;
  FinishedHash(aKey, entry.Hash, entry.Check);
  // Rounded up to the next second, so the marker never goes before the
  // record would have.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(aExpiresAt.time_since_epoch()).count();
  entry.ExpiresAt = static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 0, UINT32_MAX));
  PutFinishedLocked(entry);
}

void TqrvWebAuthn_PendingStore::SweepFinishedLocked(std::int64_t aBefore) {
  if (FFinishedCount == 0) {
    if (!FFinished.empty()) std::vector<TFinished>().swap(FFinished);
    return;
  }
  bool expired = false;
  for (const TFinished& entry : FFinished)
    if (entry.Hash != 0 && entry.ExpiresAt < aBefore) {
      expired = true;
      break;
    }
  if (!expired) return;
  // Open addressing without tombstones: the survivors go into a new table,
  // sized for them (so it also shrinks after a burst).
  std::vector<TFinished> old;
  old.swap(FFinished);
  std::size_t kept = 0;
  for (const TFinished& entry : old)
    if (entry.Hash != 0 && entry.ExpiresAt >= aBefore) ++kept;
  FFinishedCount = 0;
  if (kept == 0) return;
  std::size_t slots = 1024;
  while (kept * 2 > slots) slots *= 2;
  FFinished.assign(slots, TFinished{});
  for (const TFinished& entry : old)
    if (entry.Hash != 0 && entry.ExpiresAt >= aBefore) PutFinishedLocked(entry);
}

bool TqrvWebAuthn_PendingStore::FindFinished(std::string_view aKey, TqrvWebAuthnTime& aExpiresAt) const {
  std::lock_guard guard(FLock);
  if (FFinishedCount == 0) return false;
  std::uint64_t hash = 0;
  std::uint32_t check = 0;
  FinishedHash(aKey, hash, check);
  const std::size_t mask = FFinished.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const TFinished& slot = FFinished[i];
    if (slot.Hash == 0) return false;
    if (slot.Hash == hash && slot.Check == check) {
      aExpiresAt = TqrvWebAuthnTime(std::chrono::duration_cast<TqrvWebAuthnTime::duration>(
          std::chrono::seconds(static_cast<std::int64_t>(slot.ExpiresAt))));
      return true;
    }
  }
}

std::size_t TqrvWebAuthn_PendingStore::CountBytesLocked() const {
  std::size_t total = 0;
  for (const TItem& item : FList)
    if (item) total += BytesOf(*item);
  return total;
}

void TqrvWebAuthn_PendingStore::AddPending(const TItem& aItem, TqrvWebAuthnTime aNow) {
  // The keyed operations keep the queue's index by challenge; the lock is
  // recursive.
  std::lock_guard guard(FLock);
  const std::string key = aItem->ID();
  TqrvWebAuthnTime used;
  if (GetItem(key) || FindFinished(key, used)) throw EqrvError(Format("Challenge %s already exists.", key.c_str()));
  const std::size_t limit = MaxPending();
  // A full sweep at most once a second keeps adds cheap, also when the store
  // is full: the oldest records, dropped below, are the first to expire.
  if (aNow - FLastSweep >= std::chrono::seconds(1) || FList.size() >= FSweepAtSize) {
    SweepLocked(aNow);
    FLastSweep = aNow;
  }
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
  if (budget > 0 && FPendingBytes.load() + size > budget) {
    // Recount (records verified or deleted since are no longer there), then
    // drop the oldest until the new record fits with a slice of room.
    std::size_t total = CountBytesLocked();
    if (total + size > budget) {
      const std::size_t target = budget - std::min(budget, budget / 64 + size);
      std::size_t drop = 0;
      while (drop < FList.size() && total > target) {
        if (FList[drop]) total -= std::min(total, BytesOf(*FList[drop]));
        ++drop;
      }
      DeleteFirstItems(static_cast<int>(drop));
      total = CountBytesLocked();
    }
    FPendingBytes.store(total);
  }
  TqrvQueueBase::AddItem(aItem);
  FPendingBytes.fetch_add(size);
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
  for (const std::string& item : aItems) total += item.size() + sizeof(std::string);
  return total;
}
}  // namespace

std::size_t TqrvWebAuthn_Registrations::BytesOf(const TqrvQueueItemBase& aItem) const {
  const auto* registration = dynamic_cast<const TqrvWebAuthn_Registration*>(&aItem);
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
  return registration && registration->FState.load() == waunrsRegistrationVerify;
}

TqrvWebAuthnRegistrationState TqrvWebAuthn_Registrations::GetRegistrationState(const std::string& aChallenge) const {
  auto registration = GetRegistration(aChallenge);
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

TqrvWebAuthn_Credentials::TqrvWebAuthn_Credentials() { SetOwnObjects(true); }

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::AddCredential(
    const TqrvWebAuthn_CredentialRecord& aCredentialRecord) {
  auto credential = std::make_shared<TqrvWebAuthn_Credential>();
  credential->SetCredentialRecord(aCredentialRecord);
  if (!AddItemUnique(credential))
    throw EqrvError(Format("The Credential Id %s already exists.", aCredentialRecord.UserId.c_str()));
  return credential;
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByUserId(
    const std::string& aUserId) const {
  return GetItemAs<TqrvWebAuthn_Credential>(aUserId);
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByCredentialId(
    const std::string& aCredentialId) const {
  return FindFirstAs<TqrvWebAuthn_Credential>([&](const TqrvWebAuthn_Credential& credential) {
    return credential.CredentialRecord().CredentialId == aCredentialId;
  });
}

std::shared_ptr<TqrvWebAuthn_Credential> TqrvWebAuthn_Credentials::GetCredentialByUserName(
    const std::string& aUserName) const {
  return FindFirstAs<TqrvWebAuthn_Credential>([&](const TqrvWebAuthn_Credential& credential) {
    return credential.CredentialRecord().Username == aUserName;
  });
}

std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> TqrvWebAuthn_Credentials::GetCredentialsByUserName(
    const std::string& aUserName) const {
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> found;
  ForEach([&](const TItem& aItem) {
    auto credential = std::dynamic_pointer_cast<TqrvWebAuthn_Credential>(aItem);
    if (credential && credential->CredentialRecord().Username == aUserName) found.push_back(std::move(credential));
  });
  return found;
}

}  // namespace qrv
