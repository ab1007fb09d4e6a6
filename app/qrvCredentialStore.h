// The programs' credential store: the SQLite file "credentials.db" beside
// "credential.txt", and the step from an engine record to a stored
// credential.
#pragma once

#include <memory>
#include <string>

#include "qrvCredentialRepository.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

// A stored credential for a record the engine just registered: the record,
// the attestation format and AAGUID read from its attestation object (empty
// when it cannot be read), aAttestationType's text, created now.
TqrvStoredCredential StoredCredentialFrom(const TqrvWebAuthn_CredentialRecord& aRecord,
                                          TqrvWebAuthnAttestationType aAttestationType);

// Opens (creating when missing) the database aDatabaseFile. When the database
// is new and aCredentialFile exists, the credential in that file is imported
// (the file itself stays). aImported says what happened: empty when there was
// nothing to import, else one log line. A damaged credential file is not
// imported and leaves the database empty; the line says why. Throws
// EqrvStorageError when the database cannot be opened.
std::shared_ptr<IqrvCredentialRepository> OpenCredentialDatabase(const std::string& aDatabaseFile,
                                                                 const std::string& aCredentialFile,
                                                                 std::string& aImported);

class TqrvWebAuthn_Server;

// The credential repository an address names: "postgresql://..." or
// "postgres://..." gives the PostgreSQL one (nothing is contacted yet).
// Throws EqrvError for any other text, or when the program was built
// without PostgreSQL. aDescription receives the address without a password.
std::shared_ptr<IqrvCredentialRepository> OpenCredentialRepository(const std::string& aURL,
                                                                   std::string& aDescription);

// Gives the engine the pending stores an address names: empty or "memory"
// keeps the in-memory ones, "redis://host:port/database" shares them through
// Redis. Returns the address to log (without a password; empty for the
// in-memory stores). Throws EqrvError for anything else.
std::string UsePendingCeremonyStore(TqrvWebAuthn_Server& aEngine, const std::string& aURL);

}  // namespace qrv
