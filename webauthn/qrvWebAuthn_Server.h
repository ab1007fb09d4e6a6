// The WebAuthn relying-party engine: the four ceremony steps, the origin
// rules, the stores, the events, and the virtual operations a subclass may
// override. Where the parts live:
//
//   qrvWebAuthn_Options.h            the options (algorithms, origins, policy)
//   qrvWebAuthn_Ceremony.h           one verify request and what is decoded from it
//   qrvWebAuthn_Server.cpp           construction, stores, identifiers, origins, events
//   qrvWebAuthn_Server_Registration.cpp    registration options and verification
//   qrvWebAuthn_Server_Authentication.cpp  authentication options and verification
//   qrvWebAuthn_Server_Attestation.cpp     format dispatch, metadata, trust path
//   attestation/                     one file per attestation statement format
//   qrvWebAuthn_Classes*.h           the messages and records (data model)
//   qrvWebAuthn_MDS.h                the metadata service client
//
// Threads: the public operations may be called from many threads at once.
// The options are published as immutable snapshots (each ceremony works on
// the snapshot current when it started, held by its ceremony object); the
// stores are created once, under a lock; the test-and-set of a pending
// authentication's state is one locked step, so of several simultaneous
// verifications of one assertion only one can pass; a pending registration
// is claimed with one atomic exchange once its checks have passed, so it
// registers one credential at most.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Attestation.h"
#include "qrvWebAuthn_Options.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvCOSEPublicKey;
class TqrvWebAuthn_AttestationObject;
class TqrvWebAuthn_AttestationObject_AuthData;
class TqrvWebAuthn_Authentication;
class TqrvWebAuthn_AuthenticationCeremony;
class TqrvWebAuthn_AuthenticationOptions_Request;
class TqrvWebAuthn_AuthenticationVerify_Request;
class TqrvWebAuthn_Authentications;
class TqrvWebAuthn_CredentialRecord;
class TqrvWebAuthn_Credentials;
class TqrvWebAuthn_PublicKeyCredential;
class TqrvWebAuthn_Registration;
class TqrvWebAuthn_RegistrationCeremony;
class TqrvWebAuthn_RegistrationOptions_Request;
class TqrvWebAuthn_RegistrationVerify_Request;
class TqrvWebAuthn_Registrations;
class TqrvWebAuthn_MDS;

// ---- Result of one attestation check ---------------------------------------------

// Made empty for every attestation check and filled by the format dispatch,
// the format's verification and the metadata step.
struct TqrvWebAuthnValidateAttestationStatement {
  // JSON array text of base64 root certificates ("[]" or empty when none).
  std::string AttestationRootCertificates;
  // The attestation certificate as base64url DER text.
  std::string AttestationTrustPath;
  // The statement's further certificates (base64url DER): untrusted
  // intermediates between the attestation certificate and a metadata root.
  std::vector<std::string> AttestationIntermediates;
  TqrvWebAuthnAttestationType AttestationType = waunatNone;
  TqrvWebAuthnAuthenticatorAttestationTypes AttestationTypes;
  // AAGUID as 32 upper-case hexadecimal digits.
  std::string AttestationGuid;
  // Whether the metadata step had a verified metadata BLOB to ask.
  bool MetadataVerified = false;
  // The authenticator's name as the metadata gives it; empty when unknown.
  std::string AuthenticatorDescription;
  TqrvWebAuthnAttestationStamentFormat Fmt = waunasfUnknown;
};

// ---- Engine --------------------------------------------------------------------------

class TqrvWebAuthn_Server;

// Event types. Sender is the engine; by-reference parameters carry the
// answers and hold their starting values on entry.
using TqrvWebAuthnOnRegistrationValidateCredentialId =
    std::function<void(TqrvWebAuthn_Server* Sender, const std::string& aCredentialId, bool& Accept)>;
using TqrvWebAuthnOnRegistrationSuccessful =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_Registration& aRegistration,
                       TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept)>;
// aRegistration is null unless the failure came from the credential-record step.
using TqrvWebAuthnOnRegistrationError =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                       TqrvWebAuthn_Registration* aRegistration, const std::string& aError)>;
// A handler may supply a record (CredentialRecord starts empty); the engine
// copies it and disposes of it.
using TqrvWebAuthnOnAuthenticationRequest =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                       std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord, bool& Accept)>;
// Records handed to the engine by a handler; the engine copies and disposes of them.
using TqrvWebAuthnCredentialRecords = std::vector<std::unique_ptr<TqrvWebAuthn_CredentialRecord>>;
// With ExcludeCredentials on: a handler adds the credentials the user named in
// the request already has (CredentialRecords starts empty).
using TqrvWebAuthnOnRegistrationRequest =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                       TqrvWebAuthnCredentialRecords& CredentialRecords)>;
// Like OnWebAuthnAuthenticationRequest, for several records: all of them go
// into the allow list and the assertion is verified against the one it names.
using TqrvWebAuthnOnAuthenticationRequestCredentials =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                       TqrvWebAuthnCredentialRecords& CredentialRecords, bool& Accept)>;
// A login without a user name: a handler may supply the record of the
// assertion's credential id (CredentialRecord starts empty); without one the
// engine looks in its credential store by the user handle.
using TqrvWebAuthnOnAuthenticationCredential =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord)>;
using TqrvWebAuthnOnAuthenticationSuccessful =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       TqrvWebAuthn_Authentication& aAuthentication, bool& Accept)>;
using TqrvWebAuthnOnAuthenticationError =
    std::function<void(TqrvWebAuthn_Server* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       const std::string& aError)>;

// Plain component base of the engine.
class TqrvWebAuthn_Component {
 public:
  virtual ~TqrvWebAuthn_Component() = default;
};

class TqrvWebAuthn_Server : public TqrvWebAuthn_Component {
 public:
  TqrvWebAuthn_Server();
  ~TqrvWebAuthn_Server() override;
  TqrvWebAuthn_Server(const TqrvWebAuthn_Server&) = delete;
  TqrvWebAuthn_Server& operator=(const TqrvWebAuthn_Server&) = delete;

  // The current options (an immutable snapshot; ceremonies already running
  // keep the snapshot they started with).
  std::shared_ptr<const TqrvWSWebAuthn_Options> WebAuthnOptions() const;
  // Copies aValue into the engine's options (Assign); takes effect with the
  // next ceremony. Safe to call while ceremonies run.
  void SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue);

  // The four ceremony steps: request body in, response body out. Failures
  // are EqrvError with the check's message.
  void GetRegistrationOptionsResponse(const std::string& aPayload, std::string& aResult);
  void ValidateRegistrationOptions(const std::string& aPayload, std::string& aResult);
  void GetAuthenticationOptionsResponse(const std::string& aPayload, std::string& aResult);
  void ValidateAuthenticationOptions(const std::string& aPayload, std::string& aResult);

  // Adds a copy of the record to the credential store, keyed by its user id.
  void AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential);

  // Stores, created on first use (safe under concurrent first use). The
  // registration and authentication stores take WebAuthnOptions().Timeout.
  TqrvWebAuthn_Registrations& GetRegistrations();
  TqrvWebAuthn_Authentications& GetAuthentications();
  TqrvWebAuthn_Credentials& GetCredentials();
  // Replaces the two pending stores, e.g. with stores several processes
  // share; call before the first ceremony. A null store keeps the current one.
  void SetPendingStores(std::unique_ptr<TqrvWebAuthn_Registrations> aRegistrations,
                        std::unique_ptr<TqrvWebAuthn_Authentications> aAuthentications);

  // 32 upper-case hexadecimal digits from a cryptographic random source.
  static std::string NewRandomHexId();
  // Two NewRandomHexId joined, in lower case: 64 characters.
  static std::string NewChallenge();
  // Splits "scheme:host[:port]" (see IsValidOrigin). A third piece that is
  // not a decimal number raises EqrvError.
  static void SplitOriginURL(const std::string& aURL, std::string& aScheme, std::string& aHost, bool& aSecure);

  // The origin rules with the current options.
  bool IsValidOrigin(const std::string& aOrigin) const;
  bool IsValidTopOrigin(const std::string& aTopOrigin) const;
  bool IsValidCrossOrigin(bool aCrossOrigin) const;
  // The same with given options (a ceremony's snapshot).
  static bool IsValidOrigin(const std::string& aOrigin, const TqrvWSWebAuthn_Options& aOptions);
  static bool IsValidTopOrigin(const std::string& aTopOrigin, const TqrvWSWebAuthn_Options& aOptions);
  static bool IsValidCrossOrigin(bool aCrossOrigin, const TqrvWSWebAuthn_Options& aOptions);
  // One of the seven format texts, exact case.
  static bool IsValidAttestationFormat(const std::string& aFmt);

  // Events (Sender = this engine).
  TqrvWebAuthnOnAuthenticationError OnWebAuthnAuthenticationError;
  TqrvWebAuthnOnAuthenticationRequest OnWebAuthnAuthenticationRequest;
  TqrvWebAuthnOnRegistrationSuccessful OnWebAuthnRegistrationSuccessful;
  TqrvWebAuthnOnRegistrationValidateCredentialId OnWebAuthnRegistrationValidateCredentialId;
  TqrvWebAuthnOnAuthenticationSuccessful OnWebAuthnAuthenticationSuccessful;
  TqrvWebAuthnOnRegistrationError OnWebAuthnRegistrationError;
  TqrvWebAuthnOnRegistrationRequest OnWebAuthnRegistrationRequest;
  TqrvWebAuthnOnAuthenticationRequestCredentials OnWebAuthnAuthenticationRequestCredentials;
  TqrvWebAuthnOnAuthenticationCredential OnWebAuthnAuthenticationCredential;

 protected:
  // Makes the metadata client for one lookup. Overridable; the default gives
  // a client with the process-wide default settings of TqrvWebAuthn_MDS.
  virtual std::unique_ptr<TqrvWebAuthn_MDS> CreateMetadataClient();

  // ---- Attestation statement formats: each calls its format's function in
  //      attestation/; override one to change how that format is checked ----
  virtual void DoValidateAttestation_None(const std::string& aAttStmt);
  virtual TqrvAttestationResult DoValidateAttestation_Packed(const TqrvAttestationInput& aInput);
  virtual TqrvAttestationResult DoValidateAttestation_TPM(const TqrvAttestationInput& aInput);
  virtual TqrvAttestationResult DoValidateAttestation_AndroidKey(const TqrvAttestationInput& aInput);
  virtual TqrvAttestationResult DoValidateAttestation_Apple(const TqrvAttestationInput& aInput);
  virtual TqrvAttestationResult DoValidateAttestation_FidoU2F(const TqrvAttestationInput& aInput);

  // ---- Ceremonies ----
  virtual void DoRegistrationOptions(const std::string& aPayload, std::string& aResult);
  virtual std::shared_ptr<TqrvWebAuthn_Registration> DoRegistrationVerify(
      TqrvWebAuthn_RegistrationCeremony& aCeremony);
  virtual bool DoRegistrationCreateCredentialRecord(TqrvWebAuthn_Registration& aRegistration,
                                                    TqrvWebAuthn_RegistrationCeremony& aCeremony);
  virtual void DoValidateAuthentication(TqrvWebAuthn_Authentication* aAuthentication);
  virtual void DoAuthenticationVerifyAssertion(TqrvWebAuthn_AuthenticationCeremony& aCeremony,
                                               TqrvWebAuthn_Authentication& aAuthentication);
  virtual bool DoAuthenticationVerify(TqrvWebAuthn_AuthenticationCeremony& aCeremony);
  virtual void DoAuthenticationOptions(const std::string& aPayload, std::string& aResult);

  // ---- Events ----
  virtual bool DoRegistrationValidateCredentialIdEvent(const std::string& aCredentialId);
  virtual bool DoRegistrationSuccessfulEvent(TqrvWebAuthn_Registration& aRegistration,
                                             TqrvWebAuthn_CredentialRecord& aCredentialRecord);
  virtual void DoRegistrationErrorEvent(TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                                        TqrvWebAuthn_Registration* aRegistration, const std::string& aError);
  virtual bool DoAuthenticationRequestEvent(TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                            std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord);
  virtual void DoRegistrationRequestEvent(TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                          TqrvWebAuthnCredentialRecords& aCredentialRecords);
  virtual bool DoAuthenticationRequestCredentialsEvent(TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                       TqrvWebAuthnCredentialRecords& aCredentialRecords);
  virtual void DoAuthenticationCredentialEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                               std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord);
  virtual bool DoAuthenticationSuccessfulEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                               TqrvWebAuthn_Authentication& aAuthentication);
  virtual void DoAuthenticationErrorEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                          const std::string& aError);

  // ---- Steps of the registration verification (the attestation steps are
  //      also used by an assertion that carries an attestation object) ----
  virtual std::shared_ptr<TqrvWebAuthn_Registration> DoRegistrationVerifyClientData(
      TqrvWebAuthn_RegistrationCeremony& aCeremony);
  virtual void DoRegistrationVerifyAuthData(TqrvWebAuthn_Registration& aRegistration,
                                            TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                            TqrvWebAuthnValidateAttestationStatement& aStatement);
  // Policy, the format's check, then its result copied into aStatement.
  virtual void DoValidateAttestationStatementFormat(const TqrvAttestationInput& aInput,
                                                    TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoApplyMetadata(TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoValidateAttestationTrust(TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                          TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoRegistrationVerifyCredentialId(TqrvWebAuthn_RegistrationCeremony& aCeremony);
  virtual void DoAuthenticationVerifyAttestation(TqrvWebAuthn_AuthenticationCeremony& aCeremony,
                                                 TqrvWebAuthn_Authentication& aAuthentication,
                                                 TqrvWebAuthnValidateAttestationStatement& aStatement);

 private:
  // The credential's "type" is "public-key" and "rawId" names the bytes of
  // "id" (both strict base64url); returns those bytes.
  static TBytes VerifyCredentialType(const TqrvWebAuthn_PublicKeyCredential& aCredential);
  // A registration's authenticator data holds attested credential data with
  // a whole COSE key, an extension map exactly when ED says so, and no more.
  static void VerifyAuthDataLayout(const TqrvWebAuthn_AttestationObject_AuthData& aAuthData);
  // Moves a verified registration from its options state to the verify
  // state, once: a second claim fails with the state message.
  static void ClaimRegistration(TqrvWebAuthn_Registration& aRegistration);

  // SHA-256 of the relying party id, upper-case hexadecimal.
  std::string ExpectedRpIdHashHex(const std::string& aRelyingParty) const;
  // The last relying party id hashed, and its hash (checked on every ceremony).
  mutable std::mutex FRpIdHashLock;
  mutable bool FRpIdHashValid = false;
  mutable std::string FRpIdHashOf;
  mutable std::string FRpIdHashHex;

  mutable std::mutex FOptionsLock;
  std::shared_ptr<const TqrvWSWebAuthn_Options> FWebAuthnOptions;

  // The pending stores with the timeout of the ceremony that uses them.
  TqrvWebAuthn_Registrations& Registrations(std::int32_t aTimeout);
  TqrvWebAuthn_Authentications& Authentications(std::int32_t aTimeout);
  std::mutex FStoresLock;
  std::unique_ptr<TqrvWebAuthn_Registrations> FRegistrations;
  std::unique_ptr<TqrvWebAuthn_Authentications> FAuthentications;
  std::unique_ptr<TqrvWebAuthn_Credentials> FCredentials;

  // Makes setting a pending store's timeout and adding a record one step.
  std::mutex FPendingAddLock;
  // Guards the test-and-set of a pending authentication's state.
  std::mutex FAuthenticationStateLock;
  // Guards the counter rule and the update of a stored credential record.
  std::mutex FCredentialUpdateLock;

  // Credential keys already imported, by algorithm and COSE key text: each
  // assertion of a credential reuses the import. Bounded; emptied when full.
  std::shared_ptr<const TqrvCOSEPublicKey> CredentialKey(TqrvWebAuthnAlgorithm aAlgorithm,
                                                         const std::string& aCOSEKeyJSON);
  static constexpr std::size_t MaxCachedKeys = 4096;
  std::mutex FKeyCacheLock;
  std::unordered_map<std::string, std::shared_ptr<const TqrvCOSEPublicKey>> FKeyCache;
};

}  // namespace qrv
