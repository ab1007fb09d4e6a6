#include "qrvCredentialStore.h"

#include <sys/stat.h>

#include <cerrno>

#include "qrvCredentialFile.h"
#include "qrvCredentialRepository_SQLite.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {

TqrvStoredCredential StoredCredentialFrom(const TqrvWebAuthn_CredentialRecord& aRecord,
                                          TqrvWebAuthnAttestationType aAttestationType) {
  TqrvStoredCredential stored;
  stored.Record = aRecord;
  stored.AttestationType = AttestationTypeToText(aAttestationType);
  stored.CreatedAt = StorageNow();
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
  const bool existed = ::stat(aDatabaseFile.c_str(), &info) == 0;
  auto repository = std::make_shared<TqrvSQLiteCredentialRepository>(aDatabaseFile);
  if (existed) return repository;

  try {
    std::unique_ptr<TqrvWebAuthn_CredentialRecord> record = LoadCredentialRecord(aCredentialFile);
    if (!record) return repository;
    TqrvStoredCredential stored = StoredCredentialFrom(*record, waunatNone);
    stored.AttestationType.clear();  // not known for an imported record
    repository->Add(stored);
    aImported = "#credential_imported: " + record->CredentialId + " (" + aCredentialFile + ")";
  } catch (const std::exception& e) {
    aImported = "#credential_import_error: " + std::string(e.what());
  }
  return repository;
}

}  // namespace qrv
