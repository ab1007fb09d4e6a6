// Client of the FIDO Metadata Service BLOB: keeps the BLOB (a JWS compact
// text) in a local file, downloads it once when the file is missing, checks
// it before trusting anything in it (qrvWebAuthn_MDS_Verify.h: signature,
// signer chain to the trust anchor, revocation; a serial number never lower
// than one accepted before), refreshes it in the background once its
// "nextUpdate" has passed, and
// answers lookups by AAGUID (or, for U2F models, by certificate key
// identifier) from the token's payload.
//
// Downloads: TLS peer and host verification on, connect and total time-outs,
// redirects followed, only a success status is saved, the body is written to
// a temporary name and renamed into place, and a process-wide lock serialises
// downloads so that parallel ceremonies never read half a file.
//
// Lookups keep a parsed index of the BLOB keyed by the file's identity (path,
// size, modification time, inode), so a replaced or deleted file is noticed at
// the next lookup exactly as if it were read again. A BLOB that fails its
// checks is not used: the reason goes to the log, the last BLOB that passed
// stays in use, and without one there is no metadata (IsVerified() false).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qrvBase.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvWebAuthn_MDS {
 public:
  // The public FIDO Metadata Service BLOB endpoint.
  static constexpr const char* DefaultServiceURL = "https://mds3.fidoalliance.org/";
  static constexpr const char* DefaultBlobFilename = "blob.jwt";

  // A client with the process-wide defaults (Filename "blob.jwt", URL the
  // service endpoint, system CA store, 10 s connect and 60 s total time-out).
  TqrvWebAuthn_MDS();
  virtual ~TqrvWebAuthn_MDS() = default;

  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& aValue) { FFilename = aValue; }
  const std::string& URL() const { return FURL; }
  void SetURL(const std::string& aValue) { FURL = aValue; }
  // PEM file of trusted CA certificates for the download; empty: the system's.
  const std::string& CAFile() const { return FCAFile; }
  void SetCAFile(const std::string& aValue) { FCAFile = aValue; }
  long ConnectTimeoutMs() const { return FConnectTimeoutMs; }
  void SetConnectTimeoutMs(long aValue) { FConnectTimeoutMs = aValue; }
  long TimeoutMs() const { return FTimeoutMs; }
  void SetTimeoutMs(long aValue) { FTimeoutMs = aValue; }
  bool AllowUnsignedBlob() const { return FAllowUnsignedBlob; }
  void SetAllowUnsignedBlob(bool aValue) { FAllowUnsignedBlob = aValue; }
  const std::string& TrustAnchorFile() const { return FTrustAnchorFile; }
  void SetTrustAnchorFile(const std::string& aValue) { FTrustAnchorFile = aValue; }

  // Process-wide defaults taken by every new client (the engine makes one
  // client per lookup). Meant for the application's start-up and for tests.
  struct TDefaults {
    std::string Filename = DefaultBlobFilename;
    std::string URL = DefaultServiceURL;
    std::string CAFile;
    long ConnectTimeoutMs = 10000;
    long TimeoutMs = 60000;
    // Accept a BLOB without checking its signature (self-made BLOBs).
    bool AllowUnsignedBlob = false;
    // PEM file of the anchors of the BLOB signer's chain; empty: the root of
    // the public service (GlobalSign Root CA - R3, built in).
    std::string TrustAnchorFile;
    // Receives one line for each refused BLOB, refresh and unusable
    // revocation list.
    std::function<void(const std::string& aLine)> OnLog;
  };
  static TDefaults GetDefaults();
  static void SetDefaults(const TDefaults& aDefaults);

  // Downloads URL into Filename; true on success, EqrvError otherwise.
  bool Download();

  // Whether a BLOB of the file passed its checks (downloading it first when
  // the file is missing).
  bool IsVerified();

  // An authenticator model: the entry of the key identifier (when one is
  // given and listed), else that of the AAGUID.
  struct TModel {
    bool Verified = false;  // the BLOB passed its checks
    bool Found = false;
    TqrvWebAuthnAuthenticatorAttestationTypes Types;
    std::string RootCertificates = "[]";  // JSON array text of base64 DER
    std::string Description;              // the authenticator's name
    std::string Status;                   // of its latest status report
  };
  TModel FindModel(const std::string& aAAGUID, const std::string& aKeyIdentifier);

  // The JSON text of the whole entry of "entries" whose
  // metadataStatement.authenticatorGetInfo.aaguid equals aAAGUID (case-
  // insensitive), or the empty text.
  std::string GetMetadataStatementByAAGUID(const std::string& aAAGUID);
  // The entry's attestation types; empty when not found.
  TqrvWebAuthnAuthenticatorAttestationTypes GetAuthenticatorAttestationTypes(const std::string& aAAGUID);
  // JSON array text of the entry's base64 root certificates; "[]" when none.
  std::string GetAuthenticatorAttestationRootCertificates(const std::string& aAAGUID);
  // The entry of a model listed by the key identifier of its attestation
  // certificate (U2F): "attestationCertificateKeyIdentifiers" of the entry or
  // of its statement, lower-case hexadecimal, compared without regard to case.
  std::string GetMetadataStatementByKeyIdentifier(const std::string& aKeyIdentifier);

  // Number of successful downloads made by this process (for diagnostics
  // and tests).
  static unsigned long DownloadCount();
  // Forgets the parsed index (the next lookup reads the file again).
  static void ClearCache();

 protected:
  // Fetches URL and writes the body to aFileName (through a temporary file
  // renamed into place). True on success; errors raise EqrvError.
  virtual bool DoDownloadFile(const std::string& aFileName);
  // Makes sure the BLOB file exists, downloading it when it is missing;
  // raises "The File %s does not exists." when the download answers false.
  void CheckBlobFile();

 private:
  // The index in use (null without a verified BLOB); starts a refresh when due.
  std::shared_ptr<const void> CurrentIndex();
  TDefaults Settings() const;

  std::string FFilename;
  std::string FURL;
  std::string FCAFile;
  long FConnectTimeoutMs;
  long FTimeoutMs;
  bool FAllowUnsignedBlob;
  std::string FTrustAnchorFile;
  std::function<void(const std::string&)> FOnLog;
};

}  // namespace qrv
