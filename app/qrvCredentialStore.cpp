/*
 * Builds the credential and ceremony stores the programs use. StoredCredentialFrom turns an engine
 * record into a storage row. OpenCredentialDatabase opens the SQLite file and, only when that file
 * did not exist yet, imports the credential file into it. OpenCredentialRepository and
 * UsePendingCeremonyStore choose PostgreSQL or Redis from an address. In a build without
 * QRV_WITH_SHARED_STORES, these two can only throw or keep the in-memory stores.
 */
#include "qrvCredentialStore.h"

#include <sys/stat.h>

#include <cerrno>

#include "qrvCredentialFile.h"
#include "qrvCredentialRepository_SQLite.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Server.h"
#ifdef QRV_WITH_SHARED_STORES
#include "qrvCredentialRepository_PostgreSQL.h"
#include "qrvPendingCeremonies_Redis.h"
#endif

namespace qrv {

TqrvStoredCredential StoredCredentialFrom(const TqrvWebAuthn_CredentialRecord& aRecord,
                                          TqrvWebAuthnAttestationType aAttestationType) {
  TqrvStoredCredential stored;
  stored.Record = aRecord;
  stored.AttestationType = AttestationTypeToText(aAttestationType);
  stored.CreatedAt = StorageNow();
  // Format and AAGUID come from decoding the record's attestation CBOR; any exception leaves both
  // empty while the rest of the row is kept.
  try {
    TqrvWebAuthn_AttestationObject attestation;
    attestation.ReadCBOR(aRecord.AttestationObject);
    stored.AttestationFormat = attestation.Fmt;
    stored.AAGUID = attestation.AuthData.CredentialData.GetAaguidAsHex();
  } catch (const std::exception&) {
    // The engine verified this object; a record from elsewhere may lack one.
  }
  return stored;
}

std::shared_ptr<IqrvCredentialRepository> OpenCredentialDatabase(const std::string& aDatabaseFile,
                                                                 const std::string& aCredentialFile,
                                                                 std::string& aImported) {
  aImported.clear();
  struct stat info {};
  // Opening creates a missing database, so existence must be read before the repository is made;
  // checked afterwards, the import below would never run.
  const bool existed = ::stat(aDatabaseFile.c_str(), &info) == 0;
  auto repository = std::make_shared<TqrvSQLiteCredentialRepository>(aDatabaseFile);
  if (existed) return repository;

  // Import errors go into aImported rather than out of the function, so a damaged credential file
  // does not stop the start; the database then stays empty. The import happens once: on the next
  // start the database exists and the function returns at the check above.
  try {
    std::unique_ptr<TqrvWebAuthn_CredentialRecord> record = LoadCredentialRecord(aCredentialFile);
    if (!record) return repository;
    // waunatNone only fills the argument; the text it gives is cleared right after, so the row
    // carries no attestation type.
    TqrvStoredCredential stored = StoredCredentialFrom(*record, waunatNone);
    stored.AttestationType.clear();  // not known for an imported record
    repository->Add(stored);
    aImported = "#credential_imported: " + record->CredentialId + " (" + aCredentialFile + ")";
  } catch (const std::exception& e) {
    aImported = "#credential_import_error: " + std::string(e.what());
  }
  return repository;
}

namespace {
// rfind starting at position 0 can only match at index 0, so this is a prefix test.
bool StartsWith(const std::string& aText, const char* aPrefix) { return aText.rfind(aPrefix, 0) == 0; }
}  // namespace

std::shared_ptr<IqrvCredentialRepository> OpenCredentialRepository(const std::string& aURL,
                                                                   std::string& aDescription) {
  // Both scheme spellings are accepted, and the check comes before the build switch, so a wrong
  // address is reported as such in either build.
  if (!StartsWith(aURL, "postgresql://") && !StartsWith(aURL, "postgres://"))
    throw EqrvError("Credential store: '" + aURL + "' is not a PostgreSQL address (postgresql://...).");
#ifdef QRV_WITH_SHARED_STORES
  auto repository = std::make_shared<TqrvPostgreSQLCredentialRepository>(aURL);
  aDescription = repository->Description();
  return repository;
#else
  aDescription.clear();
  throw EqrvError("Credential store: this program was built without PostgreSQL.");
#endif
}

std::string UsePendingCeremonyStore(TqrvWebAuthn_Server& aEngine, const std::string& aURL) {
  // Returning an empty description leaves the engine's current stores untouched.
  if (aURL.empty() || aURL == "memory") return std::string();
#ifdef QRV_WITH_SHARED_STORES
  const TqrvRedisAddress address = ParseRedisURL(aURL);
  auto pool = std::make_shared<TqrvRedisPool>(address);
  // Both pending stores share one connection pool.
  aEngine.SetPendingStores(std::make_unique<TqrvRedisRegistrations>(pool),
                           std::make_unique<TqrvRedisAuthentications>(pool));
  return address.Description();
#else
  (void)aEngine;
  if (StartsWith(aURL, "redis://")) throw EqrvError("Ceremony store: this program was built without Redis.");
  throw EqrvError("Ceremony store: '" + aURL + "' is not a Redis address (redis://host:port/database).");
#endif
}

}  // namespace qrv
