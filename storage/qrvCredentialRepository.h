// Registered credentials kept by a relying party, behind one small interface
// with several implementations: in memory (embedders, tests), SQLite (the
// programs' default, one file) and networked databases.
//
// Keys: the credential id (base64url, unique). Look-ups by user handle and by
// user name give every matching credential, oldest first.
//
// Threads: every operation may be called from any thread at any time; each
// is one atomic step against the store. A counter update is conditional
// (UpdateAfterLogin applies the counter rule against the value stored at that
// moment), so two logins of one credential racing each other, in one process
// or in several, can never both pass with the same counter or lose an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {

using TqrvStorageClock = std::chrono::system_clock;
using TqrvStorageTime = std::chrono::time_point<TqrvStorageClock, std::chrono::milliseconds>;

// Now, in the stores' resolution (milliseconds).
TqrvStorageTime StorageNow();

// One stored credential: the engine's record plus what the relying party
// keeps about it.
struct TqrvStoredCredential {
  // User name, user handle (UserId), credential id, public key, algorithm,
  // sign count, flags, transports and the registration's evidence.
  TqrvWebAuthn_CredentialRecord Record;
  std::string AAGUID;             // 32 upper-case hexadecimal digits
  std::string AttestationFormat;  // "none", "packed", ...
  std::string AttestationType;    // "none", "self", "basic", ...
  TqrvStorageTime CreatedAt{};
  TqrvStorageTime LastUsedAt{};   // the epoch until the first login
};

// What a successful login changes.
struct TqrvCredentialLoginUpdate {
  std::uint32_t SignCount = 0;
  bool BackupState = false;
  bool UVInitialized = false;
  // Replaces the stored evidence when the assertion carried an attestation.
  std::optional<std::string> AttestationObject;
  std::optional<std::string> AttestationClientDataJSON;
  TqrvStorageTime LastUsedAt{};
};

enum class TqrvLoginUpdateResult {
  Updated,
  CounterRejected,  // the stored counter and the new one break the counter rule
  NotFound,
};

// A second credential with the same id.
class EqrvCredentialExists : public EqrvError {
 public:
  using EqrvError::EqrvError;
};

// The store is unreachable or broken (file, disk, network).
class EqrvStorageError : public EqrvError {
 public:
  using EqrvError::EqrvError;
};

class IqrvCredentialRepository {
 public:
  virtual ~IqrvCredentialRepository() = default;

  // Adds the credential; its id already present throws EqrvCredentialExists
  // (the store is then unchanged).
  virtual void Add(const TqrvStoredCredential& aCredential) = 0;
  virtual std::optional<TqrvStoredCredential> FindByCredentialId(const std::string& aCredentialId) = 0;
  // Exact text comparison, oldest first.
  virtual std::vector<TqrvStoredCredential> FindByUserHandle(const std::string& aUserHandle) = 0;
  virtual std::vector<TqrvStoredCredential> FindByUserName(const std::string& aUserName) = 0;
  // True when FindByUserName(aUserName) would answer now from memory,
  // without waiting for a disk, a network or a writer; callers on threads
  // that must not block ask first. Quick itself. The base answers false.
  virtual bool FindsByUserNameInMemory(const std::string& aUserName);
  // In one atomic step: applies the counter rule to the stored sign count
  // and aUpdate.SignCount (when both are non-zero the new one must be
  // greater, unless aAllowLessOrEqual) and, when it holds, saves the update.
  // aStoredSignCount receives the count stored before the call.
  virtual TqrvLoginUpdateResult UpdateAfterLogin(const std::string& aCredentialId,
                                                 const TqrvCredentialLoginUpdate& aUpdate, bool aAllowLessOrEqual,
                                                 std::uint32_t& aStoredSignCount) = 0;
  virtual std::size_t Count() = 0;
  // Every stored credential, oldest first; at most aLimit of them (0: all).
  virtual std::vector<TqrvStoredCredential> List(std::size_t aLimit) = 0;
  // Removes the credential with that id; false when there was none.
  virtual bool Remove(const std::string& aCredentialId) = 0;
};

// The counter rule shared by the implementations: true when a login with
// aNew may follow the stored aStored.
inline bool SignCountAcceptable(std::uint32_t aStored, std::uint32_t aNew, bool aAllowLessOrEqual) {
  return aAllowLessOrEqual || aStored == 0 || aNew == 0 || aNew > aStored;
}

// Everything in memory, for embedders and tests; gone with the object.
class TqrvMemoryCredentialRepository : public IqrvCredentialRepository {
 public:
  void Add(const TqrvStoredCredential& aCredential) override;
  std::optional<TqrvStoredCredential> FindByCredentialId(const std::string& aCredentialId) override;
  std::vector<TqrvStoredCredential> FindByUserHandle(const std::string& aUserHandle) override;
  std::vector<TqrvStoredCredential> FindByUserName(const std::string& aUserName) override;
  bool FindsByUserNameInMemory(const std::string&) override { return true; }
  TqrvLoginUpdateResult UpdateAfterLogin(const std::string& aCredentialId, const TqrvCredentialLoginUpdate& aUpdate,
                                         bool aAllowLessOrEqual, std::uint32_t& aStoredSignCount) override;
  std::size_t Count() override;
  std::vector<TqrvStoredCredential> List(std::size_t aLimit) override;
  bool Remove(const std::string& aCredentialId) override;

 private:
  std::mutex FLock;
  std::uint64_t FNextOrder = 0;
  // By credential id; the order number keeps the look-ups oldest first.
  std::map<std::string, std::pair<std::uint64_t, TqrvStoredCredential>> FCredentials;
};

// Applies a login update to a stored credential (used by the implementations).
void ApplyLoginUpdate(TqrvStoredCredential& aCredential, const TqrvCredentialLoginUpdate& aUpdate);

}  // namespace qrv
