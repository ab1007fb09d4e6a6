// The WebAuthn relying-party engine: options, attestation policy, origin
// rules, the registration and authentication ceremonies and the attestation
// statement checks of every format.
//
// Threads: the public operations may be called from many threads at once.
// The options are published as immutable snapshots (each ceremony works on
// the snapshot current when it started); the stores are created once, under
// a lock; the test-and-set of a pending authentication's state is one locked
// step, so of several simultaneous verifications of one assertion only one
// can pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/types.h>

#include "qrvCommon.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvASN1;
class TqrvCOSEPublicKey;
class TqrvWebAuthn_AttestationObject;
class TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F;
class TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey;
class TqrvWebAuthn_AttestationObject_AttSmt_Packed;
class TqrvWebAuthn_AttestationObject_AttSmt_SigAlg;
class TqrvWebAuthn_AttestationObject_AttSmt_TPM;
class TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea;
class TqrvWebAuthn_AttestationObject_AuthData;
class TqrvWebAuthn_Authentication;
class TqrvWebAuthn_AuthenticationOptions_Request;
class TqrvWebAuthn_AuthenticationVerify_Request;
class TqrvWebAuthn_Authentications;
class TqrvWebAuthn_AuthenticatorAttestationResponse;
class TqrvWebAuthn_CredentialPublicKey;
class TqrvWebAuthn_CredentialRecord;
class TqrvWebAuthn_Credentials;
class TqrvWebAuthn_Registration;
class TqrvWebAuthn_RegistrationOptions_Request;
class TqrvWebAuthn_RegistrationVerify_Request;
class TqrvWebAuthn_Registrations;
class TqrvWebAuthn_MDS;

// ---- Options -----------------------------------------------------------------

// Further accepted origins.
class TqrvWSWebAuthnOrigins_Options {
 public:
  bool AllowCrossOrigins() const { return FAllowCrossOrigins; }
  void SetAllowCrossOrigins(bool aValue) { FAllowCrossOrigins = aValue; }
  // Host names accepted as origin besides the relying party itself.
  const std::vector<std::string>& Origins() const { return FOrigins; }
  void SetOrigins(const std::vector<std::string>& aValue) { FOrigins = aValue; }
  // Host names accepted as top origin.
  const std::vector<std::string>& TopOrigins() const { return FTopOrigins; }
  void SetTopOrigins(const std::vector<std::string>& aValue) { FTopOrigins = aValue; }

  void Assign(const TqrvWSWebAuthnOrigins_Options& aSource);

 private:
  bool FAllowCrossOrigins = false;
  std::vector<std::string> FOrigins;
  std::vector<std::string> FTopOrigins;
};

// Which attestation formats ("packed", "tpm", ...) and types (none, self)
// are accepted. "android-safetynet" has no flag: it is always refused.
class TqrvWSWebAuthnAttestation_Policy {
 public:
  bool NoneAttestation() const { return FNoneAttestation; }
  void SetNoneAttestation(bool aValue) { FNoneAttestation = aValue; }
  bool SelfAttestation() const { return FSelfAttestation; }
  void SetSelfAttestation(bool aValue) { FSelfAttestation = aValue; }
  bool PackedAttestation() const { return FPackedAttestation; }
  void SetPackedAttestation(bool aValue) { FPackedAttestation = aValue; }
  bool TPMAttestation() const { return FTPMAttestation; }
  void SetTPMAttestation(bool aValue) { FTPMAttestation = aValue; }
  bool AndroidKeyAttestation() const { return FAndroidKeyAttestation; }
  void SetAndroidKeyAttestation(bool aValue) { FAndroidKeyAttestation = aValue; }
  bool AppleAttestation() const { return FAppleAttestation; }
  void SetAppleAttestation(bool aValue) { FAppleAttestation = aValue; }
  bool FidoU2FAttestation() const { return FFidoU2FAttestation; }
  void SetFidoU2FAttestation(bool aValue) { FFidoU2FAttestation = aValue; }

  void Assign(const TqrvWSWebAuthnAttestation_Policy& aSource);

 private:
  bool FAndroidKeyAttestation = true;
  bool FAppleAttestation = true;
  bool FFidoU2FAttestation = true;
  bool FNoneAttestation = true;
  bool FSelfAttestation = true;
  bool FPackedAttestation = true;
  bool FTPMAttestation = true;
};

// The engine's options. Copyable; setting Origins or AttestationPolicy copies
// into the owned object.
class TqrvWSWebAuthn_Options {
 public:
  const TqrvWebAuthnAlgorithms& Algorithms() const { return FAlgorithms; }
  void SetAlgorithms(const TqrvWebAuthnAlgorithms& aValue) { FAlgorithms = aValue; }
  bool AllowCredentials() const { return FAllowCredentials; }
  void SetAllowCredentials(bool aValue) { FAllowCredentials = aValue; }
  bool AllowSignCountLessOrEqualStoredValue() const { return FAllowSignCountLessOrEqualStoredValue; }
  void SetAllowSignCountLessOrEqualStoredValue(bool aValue) { FAllowSignCountLessOrEqualStoredValue = aValue; }
  // Registration options list the user's existing credentials in
  // "excludeCredentials", so an authenticator cannot be registered twice.
  bool ExcludeCredentials() const { return FExcludeCredentials; }
  void SetExcludeCredentials(bool aValue) { FExcludeCredentials = aValue; }
  TqrvWSWebAuthnOrigins_Options& Origins() { return FOrigins; }
  const TqrvWSWebAuthnOrigins_Options& Origins() const { return FOrigins; }
  void SetOrigins(const TqrvWSWebAuthnOrigins_Options& aValue) { FOrigins.Assign(aValue); }
  const std::string& RelyingParty() const { return FRelyingParty; }
  void SetRelyingParty(const std::string& aValue) { FRelyingParty = aValue; }
  TqrvWSWebAuthnAttestation_Policy& AttestationPolicy() { return FAttestationPolicy; }
  const TqrvWSWebAuthnAttestation_Policy& AttestationPolicy() const { return FAttestationPolicy; }
  void SetAttestationPolicy(const TqrvWSWebAuthnAttestation_Policy& aValue) { FAttestationPolicy.Assign(aValue); }
  // Milliseconds: sent to the browser and the lifetime of a pending ceremony.
  std::int32_t Timeout() const { return FTimeout; }
  void SetTimeout(std::int32_t aValue) { FTimeout = aValue; }

  void Assign(const TqrvWSWebAuthn_Options& aSource);

 private:
  TqrvWebAuthnAlgorithms FAlgorithms{waunalgES256, waunalgRS256};
  bool FAllowCredentials = true;
  bool FAllowSignCountLessOrEqualStoredValue = false;
  bool FExcludeCredentials = false;
  TqrvWSWebAuthnOrigins_Options FOrigins;
  std::string FRelyingParty = "localhost";
  TqrvWSWebAuthnAttestation_Policy FAttestationPolicy;
  std::int32_t FTimeout = 60000;
};

// ---- Result of one attestation check ---------------------------------------------

// Made empty for every attestation check and filled by the format dispatch,
// the format's verification and the metadata step.
struct TqrvWebAuthnValidateAttestationStatement {
  // JSON array text of base64 root certificates ("[]" or empty when none).
  std::string AttestationRootCertificates;
  // The attestation certificate as base64url DER text.
  std::string AttestationTrustPath;
  TqrvWebAuthnAttestationType AttestationType = waunatNone;
  TqrvWebAuthnAuthenticatorAttestationTypes AttestationTypes;
  // AAGUID as 32 upper-case hexadecimal digits.
  std::string AttestationGuid;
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

  // 32 upper-case hexadecimal digits from a cryptographic random source.
  static std::string NewRandomHexId();
  // Two NewRandomHexId joined, in lower case: 64 characters.
  static std::string NewChallenge();
  // Splits "scheme:host[:port]" (see IsValidOrigin). A third piece that is
  // not a decimal number raises EqrvError.
  static void SplitOriginURL(const std::string& aURL, std::string& aScheme, std::string& aHost, bool& aSecure);

  bool IsValidOrigin(const std::string& aOrigin) const;
  bool IsValidTopOrigin(const std::string& aTopOrigin) const;
  bool IsValidCrossOrigin(bool aCrossOrigin) const;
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
  // The options of the ceremony running on this thread (the snapshot taken
  // when the public operation was entered), else the current options.
  const TqrvWSWebAuthn_Options& Options() const;

  // Makes the metadata client for one lookup. Overridable; the default gives
  // a client with the process-wide default settings of TqrvWebAuthn_MDS.
  virtual std::unique_ptr<TqrvWebAuthn_MDS> CreateMetadataClient();

  // ---- Attestation statement formats (their own unit) ----
  virtual void DoValidateAttestation_None(const std::string& aAttStmt);
  virtual void DoValidateAttestation_Packed(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                            TqrvWebAuthn_AttestationObject& aAttestationObject);
  virtual void DoValidateAttestation_TPM(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                         TqrvWebAuthn_AttestationObject& aAttestationObject);
  virtual void DoValidateAttestation_AndroidKey(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                TqrvWebAuthn_AttestationObject& aAttestationObject);
  virtual void DoValidateAttestation_Apple(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                           TqrvWebAuthn_AttestationObject& aAttestationObject);
  virtual void DoValidateAttestation_FidoU2F(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                             TqrvWebAuthn_AttestationObject& aAttestationObject,
                                             std::string& aAAGUID);

  // ---- Ceremonies ----
  virtual void DoRegistrationOptions(const std::string& aPayload, std::string& aResult);
  virtual std::shared_ptr<TqrvWebAuthn_Registration> DoRegistrationVerify(
      TqrvWebAuthn_RegistrationVerify_Request& aRequest);
  virtual bool DoRegistrationCreateCredentialRecord(TqrvWebAuthn_Registration& aRegistration,
                                                    TqrvWebAuthn_RegistrationVerify_Request& aRequest);
  virtual void DoValidateAuthentication(TqrvWebAuthn_Authentication* aAuthentication);
  virtual void DoAuthenticationVerifyAssertion(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                               TqrvWebAuthn_Authentication& aAuthentication);
  virtual bool DoAuthenticationVerify(TqrvWebAuthn_AuthenticationVerify_Request& aRequest);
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

  // ---- Steps of the registration verification (also used by an assertion
  //      that carries an attestation object) ----
  virtual std::shared_ptr<TqrvWebAuthn_Registration> DoRegistrationVerifyClientData(
      const std::string& aClientDataJSON);
  virtual void DoRegistrationVerifyAuthData(TqrvWebAuthn_Registration& aRegistration,
                                            TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                            TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoValidateAttestationStatementFormat(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                    TqrvWebAuthn_AttestationObject& aAttestationObject,
                                                    TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoApplyMetadata(TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoValidateAttestationTrust(TqrvWebAuthnValidateAttestationStatement& aStatement);
  virtual void DoRegistrationVerifyCredentialId(const std::string& aAttestationObject);
  virtual void DoAuthenticationVerifyAttestation(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                 TqrvWebAuthn_Authentication& aAuthentication,
                                                 TqrvWebAuthnValidateAttestationStatement& aStatement);

  // ---- Shared certificate checks and signature operations of the
  //      attestation formats (their own unit) ----
  // The statement's "sig" over authDataBytes || clientDataHash with the
  // attestation certificate's key (ES algorithms only).
  void DoValidateSignatureWithCertificate(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                          const TBytes& aAuthDataBytes,
                                          TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement);
  // The same with the credential public key (COSE key JSON text).
  void DoValidateSignatureWithCredentialPublicKey(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                  const TBytes& aAuthDataBytes,
                                                  const std::string& aCredentialPublicKey,
                                                  TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement);
  void DoValidateCertificate_Packed(TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement, std::string& aAAGUID);
  void DoValidateCertificateSubject(const std::string& aSubject);
  void DoValidateCertificateBasicConstraints(X509* aCertificate);
  void GetAAGUIDFromCertificate(X509* aCertificate, std::string& aAAGUID);
  void DoValidateCertificate_FidoU2F(TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement);
  void GetPublicKeyU2F(const std::string& aCredentialPublicKey, TBytes& aPublicKeyU2F);
  // tpm
  void DoValidatePubArea_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea& aPubArea,
                             TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey);
  void DoValidateCertInfo_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                              TqrvWebAuthn_AttestationObject_AuthData& aAuthenticatorData,
                              const TBytes& aAttToBeSigned);
  void DoValidateCertificate_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement, std::string& aAAGUID);
  void DoValidateCertificate_TPMManufacturer(X509* aCertificate);
  void DoValidateCertificate_TPMExtendedKeyUsage(X509* aCertificate);
  // android-key, apple
  void ValidateCredentialPubKeyEqualsCertPubKey(const TBytes& aCertificatePEM,
                                                TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey);
  void ExtractKeyDescriptionFromAttestationExt(TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement,
                                               TBytes& aKeyDescription);
  void ValidateAttChallengeIdemClientDataHash(const TBytes& aKeyDescription, const TBytes& aClientDataHash);
  void DoValidateAndroidKeyDescription(const TBytes& aKeyDescription);
  bool IsAllApplicationsPresent(const TqrvASN1& aAuthorizationList);
  bool ValidateOriginAndPurpose(const TqrvASN1& aAuthorizationList);
  void GetOIDExtensionValue_Apple(const TBytes& aCertificatePEM, TBytes& aValue);

 private:
  struct TOptionsScope;
  // SHA-256 of the relying party id, upper-case hexadecimal.
  std::string ExpectedRpIdHashHex() const;
  // The last relying party id hashed, and its hash (checked on every ceremony).
  mutable std::mutex FRpIdHashLock;
  mutable bool FRpIdHashValid = false;
  mutable std::string FRpIdHashOf;
  mutable std::string FRpIdHashHex;

  mutable std::mutex FOptionsLock;
  std::shared_ptr<const TqrvWSWebAuthn_Options> FWebAuthnOptions;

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
