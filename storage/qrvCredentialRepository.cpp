/*
 * Stores WebAuthn credential records in memory, keyed by credential id, under one mutex. Each
 * record is tagged at insertion with a rising sequence number. Every list-style lookup collects
 * its matches and sorts them by that number, so results come back oldest first rather than in id
 * order. Login updates check the sign counter against the stored one before overwriting any field.
 */
#include "qrvCredentialRepository.h"

#include <algorithm>

namespace qrv {

// Truncated to whole milliseconds so that stored times compare equal after a round trip at that
// precision.
TqrvStorageTime StorageNow() { return std::chrono::time_point_cast<std::chrono::milliseconds>(TqrvStorageClock::now()); }

// UVInitialized can only turn on. Attestation data is replaced only when the update carries it,
// and otherwise the stored copy is kept.
void ApplyLoginUpdate(TqrvStoredCredential& aCredential, const TqrvCredentialLoginUpdate& aUpdate) {
  TqrvWebAuthn_CredentialRecord& record = aCredential.Record;
  record.SignCount = aUpdate.SignCount;
  record.BackupState = aUpdate.BackupState;
  record.UVInitialized = record.UVInitialized || aUpdate.UVInitialized;
  if (aUpdate.AttestationObject) record.AttestationObject = *aUpdate.AttestationObject;
  if (aUpdate.AttestationClientDataJSON) record.AttestationClientDataJSON = *aUpdate.AttestationClientDataJSON;
  aCredential.LastUsedAt = aUpdate.LastUsedAt;
}

void TqrvMemoryCredentialRepository::Add(const TqrvStoredCredential& aCredential) {
  std::lock_guard<std::mutex> lock(FLock);
  const std::string& id = aCredential.Record.CredentialId;
  if (FCredentials.count(id)) throw EqrvCredentialExists(Format("The Credential Id %s already exists.", id.c_str()));
  // FNextOrder only grows, so a credential that is removed and added again sorts as the newest.
  FCredentials.emplace(id, std::make_pair(FNextOrder++, aCredential));
}

std::optional<TqrvStoredCredential> TqrvMemoryCredentialRepository::FindByCredentialId(
    const std::string& aCredentialId) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto found = FCredentials.find(aCredentialId);
  if (found == FCredentials.end()) return std::nullopt;
  return found->second.second;
}

namespace {

// The map iterates in id order, so matches are sorted by insertion number. For ids "b" (added
// first) and "a" (added second), the result is b, then a.
template <class Pred>
std::vector<TqrvStoredCredential> OldestFirst(
    const std::map<std::string, std::pair<std::uint64_t, TqrvStoredCredential>>& aCredentials, Pred aPred) {
  std::vector<const std::pair<std::uint64_t, TqrvStoredCredential>*> matches;
  for (const auto& [id, entry] : aCredentials)
    if (aPred(entry.second)) matches.push_back(&entry);
  std::sort(matches.begin(), matches.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<TqrvStoredCredential> result;
  result.reserve(matches.size());
  for (const auto* entry : matches) result.push_back(entry->second);
  return result;
}

}  // namespace

std::vector<TqrvStoredCredential> TqrvMemoryCredentialRepository::FindByUserHandle(const std::string& aUserHandle) {
  std::lock_guard<std::mutex> lock(FLock);
  return OldestFirst(FCredentials, [&](const TqrvStoredCredential& c) { return c.Record.UserId == aUserHandle; });
}

// The base answers false for any name, which a repository can override.
bool IqrvCredentialRepository::FindsByUserNameInMemory(const std::string&) { return false; }

std::vector<TqrvStoredCredential> TqrvMemoryCredentialRepository::FindByUserName(const std::string& aUserName) {
  std::lock_guard<std::mutex> lock(FLock);
  return OldestFirst(FCredentials, [&](const TqrvStoredCredential& c) { return c.Record.Username == aUserName; });
}

// On NotFound, aStoredSignCount is left untouched. On CounterRejected it holds the stored count,
// and the record is unchanged.
TqrvLoginUpdateResult TqrvMemoryCredentialRepository::UpdateAfterLogin(const std::string& aCredentialId,
                                                                       const TqrvCredentialLoginUpdate& aUpdate,
                                                                       bool aAllowLessOrEqual,
                                                                       std::uint32_t& aStoredSignCount) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto found = FCredentials.find(aCredentialId);
  if (found == FCredentials.end()) return TqrvLoginUpdateResult::NotFound;
  TqrvStoredCredential& credential = found->second.second;
  aStoredSignCount = credential.Record.SignCount;
  if (!SignCountAcceptable(aStoredSignCount, aUpdate.SignCount, aAllowLessOrEqual))
    return TqrvLoginUpdateResult::CounterRejected;
  ApplyLoginUpdate(credential, aUpdate);
  return TqrvLoginUpdateResult::Updated;
}

std::size_t TqrvMemoryCredentialRepository::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCredentials.size();
}

std::vector<TqrvStoredCredential> TqrvMemoryCredentialRepository::List(std::size_t aLimit) {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TqrvStoredCredential> all = OldestFirst(FCredentials, [](const TqrvStoredCredential&) { return true; });
  // A limit of 0 means no limit. With five credentials and a limit of 2, the two added earliest
  // are returned.
  if (aLimit != 0 && all.size() > aLimit) all.resize(aLimit);
  return all;
}

bool TqrvMemoryCredentialRepository::Remove(const std::string& aCredentialId) {
  std::lock_guard<std::mutex> lock(FLock);
  // Returns true only if a credential with that id existed.
  return FCredentials.erase(aCredentialId) != 0;
}

}  // namespace qrv
