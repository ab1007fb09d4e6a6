// The relying-party engine: options, origin rules, stores, events and the
// registration and authentication ceremonies. The attestation statement
// formats live in qrvWebAuthn_Server_Attestation.cpp.
#include "qrvWebAuthn_Server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Helpers.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {

namespace {

using namespace messages;

[[noreturn]] void Fail(const std::string& aMessage) { throw EqrvError(aMessage); }

// Credentials of the engine's own made from records a handler supplied (each
// copied through its JSON text); the handler's records are released.
std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> CopiedCredentials(TqrvWebAuthnCredentialRecords& aRecords) {
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials;
  for (auto& record : aRecords) {
    if (!record) continue;
    auto owned = std::make_shared<TqrvWebAuthn_Credential>();
    owned->CredentialRecord().ReadJSON(record->AsJSON());
    record.reset();
    credentials.push_back(std::move(owned));
  }
  aRecords.clear();
  return credentials;
}

[[noreturn]] void FailExpected(const std::string& aField, const std::string& aFound, const std::string& aExpected) {
  Fail(Format(SInvalidValueExpected, aField.c_str(), aFound.c_str(), aExpected.c_str()));
}

std::string Lower(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aText;
}

bool SameTextCI(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

bool HostListed(const std::vector<std::string>& aList, const std::string& aHost) {
  if (aHost.empty()) return false;  // an empty entry never admits a malformed origin
  return std::any_of(aList.begin(), aList.end(), [&](const std::string& e) { return SameTextCI(e, aHost); });
}

std::string ReplaceAll(std::string aText, const std::string& aFrom, const std::string& aTo) {
  std::size_t pos = 0;
  while ((pos = aText.find(aFrom, pos)) != std::string::npos) {
    aText.replace(pos, aFrom.size(), aTo);
    pos += aTo.size();
  }
  return aText;
}

std::string DecodedClientData(const std::string& aClientDataJSON) {
  TqrvWebAuthn_AuthenticatorResponse response;
  response.ClientDataJSON = aClientDataJSON;
  return response.GetDecodedClientDataJSON();
}

// Per-thread stack of the options snapshots of the ceremonies running on it.
struct TScopeEntry {
  const TqrvWebAuthn_Server* Engine;
  std::shared_ptr<const TqrvWSWebAuthn_Options> Options;
};
thread_local std::vector<TScopeEntry> tOptionScopes;
thread_local std::shared_ptr<const TqrvWSWebAuthn_Options> tOptionsFallback;

}  // namespace

// ---- Options -----------------------------------------------------------------------

void TqrvWSWebAuthnOrigins_Options::Assign(const TqrvWSWebAuthnOrigins_Options& aSource) {
  if (this == &aSource) return;
  FAllowCrossOrigins = aSource.FAllowCrossOrigins;
  FOrigins = aSource.FOrigins;
  FTopOrigins = aSource.FTopOrigins;
}

void TqrvWSWebAuthnAttestation_Policy::Assign(const TqrvWSWebAuthnAttestation_Policy& aSource) {
  if (this == &aSource) return;
  FNoneAttestation = aSource.FNoneAttestation;
  FSelfAttestation = aSource.FSelfAttestation;
  FPackedAttestation = aSource.FPackedAttestation;
  FTPMAttestation = aSource.FTPMAttestation;
  FAndroidKeyAttestation = aSource.FAndroidKeyAttestation;
  FAppleAttestation = aSource.FAppleAttestation;
  FFidoU2FAttestation = aSource.FFidoU2FAttestation;
}

void TqrvWSWebAuthn_Options::Assign(const TqrvWSWebAuthn_Options& aSource) {
  if (this == &aSource) return;
  FAlgorithms = aSource.FAlgorithms;
  FAllowCredentials = aSource.FAllowCredentials;
  FAllowSignCountLessOrEqualStoredValue = aSource.FAllowSignCountLessOrEqualStoredValue;
  FExcludeCredentials = aSource.FExcludeCredentials;
  FOrigins.Assign(aSource.FOrigins);
  FRelyingParty = aSource.FRelyingParty;
  FAttestationPolicy.Assign(aSource.FAttestationPolicy);
  FTimeout = aSource.FTimeout;
}

// ---- Engine: construction, options, stores ----------------------------------------

// Pins the options snapshot for the ceremony running on this thread.
struct TqrvWebAuthn_Server::TOptionsScope {
  explicit TOptionsScope(const TqrvWebAuthn_Server& aEngine) {
    tOptionScopes.push_back({&aEngine, aEngine.WebAuthnOptions()});
  }
  ~TOptionsScope() { tOptionScopes.pop_back(); }
  TOptionsScope(const TOptionsScope&) = delete;
  TOptionsScope& operator=(const TOptionsScope&) = delete;
};

TqrvWebAuthn_Server::TqrvWebAuthn_Server() : FWebAuthnOptions(std::make_shared<const TqrvWSWebAuthn_Options>()) {}

TqrvWebAuthn_Server::~TqrvWebAuthn_Server() {
  FRegistrations.reset();
  FAuthentications.reset();
  FCredentials.reset();
}

std::shared_ptr<const TqrvWSWebAuthn_Options> TqrvWebAuthn_Server::WebAuthnOptions() const {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  return FWebAuthnOptions;
}

void TqrvWebAuthn_Server::SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue) {
  auto copy = std::make_shared<TqrvWSWebAuthn_Options>();
  copy->Assign(aValue);
  std::lock_guard<std::mutex> lock(FOptionsLock);
  FWebAuthnOptions = std::move(copy);
}

const TqrvWSWebAuthn_Options& TqrvWebAuthn_Server::Options() const {
  for (auto it = tOptionScopes.rbegin(); it != tOptionScopes.rend(); ++it)
    if (it->Engine == this) return *it->Options;
  // Outside a ceremony: keep the snapshot alive for this thread until its next call.
  tOptionsFallback = WebAuthnOptions();
  return *tOptionsFallback;
}

TqrvWebAuthn_Registrations& TqrvWebAuthn_Server::GetRegistrations() {
  const std::int32_t timeout = Options().Timeout();
  std::lock_guard<std::mutex> lock(FStoresLock);
  if (!FRegistrations) FRegistrations = std::make_unique<TqrvWebAuthn_Registrations>();
  FRegistrations->SetTimeout(timeout);
  return *FRegistrations;
}

TqrvWebAuthn_Authentications& TqrvWebAuthn_Server::GetAuthentications() {
  const std::int32_t timeout = Options().Timeout();
  std::lock_guard<std::mutex> lock(FStoresLock);
  if (!FAuthentications) FAuthentications = std::make_unique<TqrvWebAuthn_Authentications>();
  FAuthentications->SetTimeout(timeout);
  return *FAuthentications;
}

TqrvWebAuthn_Credentials& TqrvWebAuthn_Server::GetCredentials() {
  std::lock_guard<std::mutex> lock(FStoresLock);
  if (!FCredentials) FCredentials = std::make_unique<TqrvWebAuthn_Credentials>();
  return *FCredentials;
}

void TqrvWebAuthn_Server::AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential) {
  GetCredentials().AddCredential(aCredential);
}

std::unique_ptr<TqrvWebAuthn_MDS> TqrvWebAuthn_Server::CreateMetadataClient() {
  return std::make_unique<TqrvWebAuthn_MDS>();
}

// ---- Random identifiers and origin rules -------------------------------------------

std::string TqrvWebAuthn_Server::NewRandomHexId() {
  TBytes guid(16);
  if (RAND_bytes(guid.data(), static_cast<int>(guid.size())) != 1)
    throw EqrvError("The random number generator failed.");
  // Shape it as a version 4 GUID, as an operating system generator does.
  guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
  return BytesToHex(guid);
}

std::string TqrvWebAuthn_Server::NewChallenge() { return Lower(NewRandomHexId() + NewRandomHexId()); }

void TqrvWebAuthn_Server::SplitOriginURL(const std::string& aURL, std::string& aScheme, std::string& aHost,
                                         bool& aSecure) {
  aScheme.clear();
  aHost.clear();
  aSecure = false;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = aURL.find(':', start);
    pieces.push_back(aURL.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (pieces.size() < 2) return;
  const std::string first = Lower(pieces[0]);
  aSecure = first == "wss" || first == "https";
  if (first == "ws" || first == "wss")
    aScheme = "websocket";
  else if (first == "http" || first == "https")
    aScheme = "http";
  if (pieces.size() == 3) {
    const std::string& port = pieces[2];
    const bool numeric = !port.empty() && port.size() <= 9 &&
                         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric) throw EqrvError(Format("'%s' is not a valid integer value.", port.c_str()));
  }
  aHost = pieces[1];
  aHost.erase(std::remove(aHost.begin(), aHost.end(), '/'), aHost.end());
}

bool TqrvWebAuthn_Server::IsValidOrigin(const std::string& aOrigin) const {
  TOptionsScope scope(*this);
  const TqrvWSWebAuthn_Options& options = Options();
  std::string scheme, host;
  bool secure = false;
  SplitOriginURL(ReplaceAll(aOrigin, "\\/", "/"), scheme, host, secure);
  if (scheme == "http" && secure && SameTextCI(host, options.RelyingParty())) return true;
  return HostListed(options.Origins().Origins(), host);
}

bool TqrvWebAuthn_Server::IsValidTopOrigin(const std::string& aTopOrigin) const {
  TOptionsScope scope(*this);
  if (IsValidOrigin(aTopOrigin)) return true;
  std::string scheme, host;
  bool secure = false;
  SplitOriginURL(aTopOrigin, scheme, host, secure);
  return scheme == "http" && secure && HostListed(Options().Origins().TopOrigins(), host);
}

bool TqrvWebAuthn_Server::IsValidCrossOrigin(bool aCrossOrigin) const {
  TOptionsScope scope(*this);
  return !aCrossOrigin || Options().Origins().AllowCrossOrigins();
}

bool TqrvWebAuthn_Server::IsValidAttestationFormat(const std::string& aFmt) {
  return TextToAttestationStatementFormat(aFmt) != waunasfUnknown;
}

std::string TqrvWebAuthn_Server::ExpectedRpIdHashHex() const {
  const std::string& rp = Options().RelyingParty();
  {
    std::lock_guard<std::mutex> lock(FRpIdHashLock);
    if (FRpIdHashValid && FRpIdHashOf == rp) return FRpIdHashHex;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(rp.data(), rp.size(), digest, &length, FetchedDigest(NID_sha256), nullptr) != 1)
    throw EqrvError("SHA-256 is not available.");
  std::string hex = BytesToHex(digest, length);
  std::lock_guard<std::mutex> lock(FRpIdHashLock);
  FRpIdHashOf = rp;
  FRpIdHashHex = hex;
  FRpIdHashValid = true;
  return hex;
}

// ---- Events ------------------------------------------------------------------------------

bool TqrvWebAuthn_Server::DoRegistrationValidateCredentialIdEvent(const std::string& aCredentialId) {
  // The records keep their ids as base64url text: compare in that form.
  TBytes id;
  HexToBytes(aCredentialId, id);
  bool accept = GetCredentials().GetCredentialByCredentialId(Base64URLEncode(id)) == nullptr;
  if (OnWebAuthnRegistrationValidateCredentialId) OnWebAuthnRegistrationValidateCredentialId(this, aCredentialId, accept);
  return accept;
}

bool TqrvWebAuthn_Server::DoRegistrationSuccessfulEvent(TqrvWebAuthn_Registration& aRegistration,
                                                        TqrvWebAuthn_CredentialRecord& aCredentialRecord) {
  bool accept = true;
  if (OnWebAuthnRegistrationSuccessful) OnWebAuthnRegistrationSuccessful(this, aRegistration, aCredentialRecord, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoRegistrationErrorEvent(TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                                                   TqrvWebAuthn_Registration* aRegistration, const std::string& aError) {
  if (OnWebAuthnRegistrationError) OnWebAuthnRegistrationError(this, aRequest, aRegistration, aError);
}

bool TqrvWebAuthn_Server::DoAuthenticationRequestEvent(
    TqrvWebAuthn_AuthenticationOptions_Request& aRequest, std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord) {
  aCredentialRecord.reset();
  bool accept = true;
  if (OnWebAuthnAuthenticationRequest) OnWebAuthnAuthenticationRequest(this, aRequest, aCredentialRecord, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoRegistrationRequestEvent(TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                                     TqrvWebAuthnCredentialRecords& aCredentialRecords) {
  aCredentialRecords.clear();
  if (OnWebAuthnRegistrationRequest) OnWebAuthnRegistrationRequest(this, aRequest, aCredentialRecords);
}

bool TqrvWebAuthn_Server::DoAuthenticationRequestCredentialsEvent(TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                                  TqrvWebAuthnCredentialRecords& aCredentialRecords) {
  aCredentialRecords.clear();
  bool accept = true;
  if (OnWebAuthnAuthenticationRequestCredentials)
    OnWebAuthnAuthenticationRequestCredentials(this, aRequest, aCredentialRecords, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoAuthenticationCredentialEvent(
    TqrvWebAuthn_AuthenticationVerify_Request& aRequest, std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord) {
  aCredentialRecord.reset();
  if (OnWebAuthnAuthenticationCredential) OnWebAuthnAuthenticationCredential(this, aRequest, aCredentialRecord);
}

bool TqrvWebAuthn_Server::DoAuthenticationSuccessfulEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                          TqrvWebAuthn_Authentication& aAuthentication) {
  bool accept = true;
  if (OnWebAuthnAuthenticationSuccessful) OnWebAuthnAuthenticationSuccessful(this, aRequest, aAuthentication, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoAuthenticationErrorEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                     const std::string& aError) {
  if (OnWebAuthnAuthenticationError) OnWebAuthnAuthenticationError(this, aRequest, aError);
}

// ---- Registration options ----------------------------------------------------------------

void TqrvWebAuthn_Server::GetRegistrationOptionsResponse(const std::string& aPayload, std::string& aResult) {
  TOptionsScope scope(*this);
  DoRegistrationOptions(aPayload, aResult);
}

void TqrvWebAuthn_Server::DoRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  const TqrvWSWebAuthn_Options& options = Options();
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  request->ReadJSON(aPayload);

  auto response = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  response->Rp.Id = options.RelyingParty();
  response->Rp.Name = options.RelyingParty();
  response->User.Id = Lower(NewRandomHexId());
  if (request->Username.empty()) Fail(SWebAuthnUsernameRequired);
  response->User.Name = request->Username;
  response->User.DisplayName = request->Username;
  response->Challenge = NewChallenge();

  for (const std::string& name : request->Algorithms) {
    const TqrvWebAuthnAlgorithm algorithm = TextToAlgorithm(name);  // "Unknown Algorithm"
    if (options.Algorithms().count(algorithm)) response->PubKeyCredParams.AddAlgorithm(algorithm);
  }
  if (response->PubKeyCredParams.Empty())
    for (TqrvWebAuthnAlgorithm algorithm : options.Algorithms()) response->PubKeyCredParams.AddAlgorithm(algorithm);

  response->Timeout = static_cast<std::uint32_t>(std::max<std::int32_t>(options.Timeout(), 0));
  response->AuthenticationSelection.ResidentKey = request->DiscoverableCredential;
  response->AuthenticationSelection.RequireResidentKey = false;
  response->AuthenticationSelection.UserVerification = request->UserVerification;
  response->Attestation = waunaDirect;
  response->Hints = request->Hints;
  response->Extensions.CredProps.Enabled = true;

  if (options.ExcludeCredentials()) {
    TqrvWebAuthnCredentialRecords supplied;
    DoRegistrationRequestEvent(*request, supplied);
    std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> existing = CopiedCredentials(supplied);
    for (auto& stored : GetCredentials().GetCredentialsByUserName(request->Username)) existing.push_back(std::move(stored));
    for (const auto& credential : existing)
      if (!response->ExcludeCredentials.GetCredential(credential->CredentialRecord().CredentialId))
        response->ExcludeCredentials.AddCredential(*credential);
  }

  aResult = response->AsJSON();

  // One step with the store's timeout, so a concurrent change of Timeout
  // cannot give this record another ceremony's lifetime.
  std::lock_guard<std::mutex> lock(FPendingAddLock);
  GetRegistrations().AddRegistration(std::move(request), std::move(response));
}

// ---- Registration verification ------------------------------------------------------------

void TqrvWebAuthn_Server::ValidateRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  TOptionsScope scope(*this);
  TqrvWebAuthn_RegistrationVerify_Request request;
  std::shared_ptr<TqrvWebAuthn_Registration> registration;
  try {
    request.ReadJSON(aPayload);
    registration = DoRegistrationVerify(request);
    if (!DoRegistrationCreateCredentialRecord(*registration, request)) Fail(SRegistrationError);
    aResult = SWebAuthnVerifiedOk;
  } catch (const std::exception& e) {
    DoRegistrationErrorEvent(request, registration.get(), e.what());
    throw;
  }
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerify(
    TqrvWebAuthn_RegistrationVerify_Request& aRequest) {
  std::shared_ptr<TqrvWebAuthn_Registration> registration = DoRegistrationVerifyClientData(aRequest.Response.ClientDataJSON);
  TqrvWebAuthnValidateAttestationStatement statement;
  DoRegistrationVerifyAuthData(*registration, aRequest.Response, statement);
  DoValidateAttestationTrust(statement);
  DoRegistrationVerifyCredentialId(aRequest.Response.AttestationObject);
  registration->SetAttestationType(statement.AttestationType);

  // The record keeps the "id" the browser sent; it must name the credential
  // the authenticator attested, or the record would carry an unattested id.
  TqrvWebAuthn_AttestationObject attestationObject;
  attestationObject.ReadCBOR(aRequest.Response.AttestationObject);
  const TBytes& attestedId = attestationObject.AuthData.CredentialData.CredentialId;
  if (Base64URLDecode(aRequest.Id) != attestedId)
    FailExpected("id", aRequest.Id, Base64URLEncode(attestedId));
  return registration;
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerifyClientData(
    const std::string& aClientDataJSON) {
  TqrvWebAuthn_ClientDataJSON clientData;
  clientData.ReadJSON(DecodedClientData(aClientDataJSON));

  if (clientData._Type != "webauthn.create") FailExpected("ClientDataJSON.Type", clientData._Type, "webauthn.create");

  std::shared_ptr<TqrvWebAuthn_Registration> registration = GetRegistrations().GetRegistration(clientData.Challenge);
  if (!registration || registration->GetState() != waunrsRegistrationOptions)
    Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));

  if (!IsValidOrigin(clientData.Origin)) Fail(Format(SInvalidValue, "ClientDataJSON.Origin"));
  if (!clientData.TopOrigin.empty() && !IsValidTopOrigin(clientData.TopOrigin))
    Fail(Format(SInvalidValue, "ClientDataJSON.TopOrigin"));
  if (clientData.CrossOrigin && !IsValidCrossOrigin(clientData.CrossOrigin))
    Fail(Format(SInvalidValue, "ClientDataJSON.CrossOrigin"));
  return registration;
}

void TqrvWebAuthn_Server::DoRegistrationVerifyAuthData(TqrvWebAuthn_Registration& aRegistration,
                                                       TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                       TqrvWebAuthnValidateAttestationStatement& aStatement) {
  TqrvWebAuthn_AttestationObject attestationObject;
  attestationObject.ReadCBOR(aResponse.AttestationObject);
  TqrvWebAuthn_AttestationObject_AuthData& authData = attestationObject.AuthData;

  if (authData.RpIdHash.size() != 32)
    Fail(Format(SInvalidLength, "AuthData.rpIdHash", static_cast<int>(authData.RpIdHash.size()), 32));
  const std::string found = BytesToHex(authData.RpIdHash);
  const std::string expected = ExpectedRpIdHashHex();
  if (found != expected) FailExpected("AuthData.rpIdHash", found, expected);

  const TqrvWebAuthn_AttestationObject_AuthData_Flags& flags = authData.Flags;
  if (!flags.UserPresent) FailExpected("AuthData.Flags.UserPresent", "false", "true");
  const TqrvWebAuthn_RegistrationOptions_Request* options = aRegistration.Request();
  const bool uvDiscouraged = options && options->UserVerification == waunuvDiscouraged;
  if (!uvDiscouraged && !flags.UserVerified) FailExpected("AuthData.Flags.UserVerified", "false", "true");
  if (!flags.BackupEligibility && flags.BackupState) FailExpected("AuthData.Flags.BackupState", "true", "false");
  // Without attested credential data there is no key to register.
  if (!flags.AttestedCredentialData) FailExpected("AuthData.Flags.AttestedCredentialData", "false", "true");

  const TqrvWebAuthnAlgorithm algorithm = authData.CredentialData.CredentialPublicKey.Alg;
  const TqrvWebAuthn_RegistrationOptions_Response* creation = aRegistration.Response();
  if (!creation || !creation->PubKeyCredParams.AlgorithmExists(algorithm))
    FailExpected("CredentialPublicKey.Alg", std::to_string(AlgorithmToCOSE(algorithm)), "Not Available");

  if (!IsValidAttestationFormat(attestationObject.Fmt))
    Fail(Format(SInvalidAttestationFormat, attestationObject.Fmt.c_str()));

  DoValidateAttestationStatementFormat(aResponse, attestationObject, aStatement);
  DoApplyMetadata(aStatement);
}

void TqrvWebAuthn_Server::DoValidateAttestationStatementFormat(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                               TqrvWebAuthn_AttestationObject& aAttestationObject,
                                                               TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWSWebAuthnAttestation_Policy& policy = Options().AttestationPolicy();
  const std::string& fmt = aAttestationObject.Fmt;
  auto require = [&fmt](bool aAllowed) {
    if (!aAllowed) Fail(Format(SAttestationNotSupported, fmt.c_str()));
  };
  TqrvWebAuthn_AttestationObject_AttSmt& attStmt = aAttestationObject.AttStmt;

  aStatement.Fmt = TextToAttestationStatementFormat(fmt);
  switch (aStatement.Fmt) {
    case waunasfNone:
      require(policy.NoneAttestation());
      aStatement.AttestationType = waunatNone;
      DoValidateAttestation_None(attStmt.RawValue);
      break;
    case waunasfPacked:
      require(policy.PackedAttestation());
      DoValidateAttestation_Packed(aResponse, aAttestationObject);
      if (attStmt._Packed.x5c.empty())
        aStatement.AttestationType = waunatSelf;
      else
        aStatement.AttestationTrustPath = attStmt._Packed.x5c.front();
      break;
    case waunasfTPM:
      require(policy.TPMAttestation());
      DoValidateAttestation_TPM(aResponse, aAttestationObject);
      aStatement.AttestationType = waunatAttCa;
      aStatement.AttestationTrustPath = attStmt.TPM.AikCert;
      break;
    case waunasfAndroidKey:
      require(policy.AndroidKeyAttestation());
      DoValidateAttestation_AndroidKey(aResponse, aAttestationObject);
      aStatement.AttestationType = waunatBasic;
      aStatement.AttestationTrustPath = attStmt.AndroidKey.AttestnCert();
      break;
    case waunasfAndroidSafetynet:
      require(false);  // never accepted, whatever the policy
      break;
    case waunasfFidoU2f:
      require(policy.FidoU2FAttestation());
      DoValidateAttestation_FidoU2F(aResponse, aAttestationObject, aStatement.AttestationGuid);
      aStatement.AttestationType = waunatNone;
      aStatement.AttestationTrustPath = attStmt.FidoU2F.AttestnCert();
      break;
    case waunasfApple:
      require(policy.AppleAttestation());
      DoValidateAttestation_Apple(aResponse, aAttestationObject);
      aStatement.AttestationType = waunatAnonCa;
      aStatement.AttestationTrustPath = attStmt.Apple.AttestnCert();
      aStatement.AttestationRootCertificates = attStmt.Apple.CACert;
      break;
    default:
      Fail(Format(SInvalidAttestationFormat, fmt.c_str()));
  }
  if (aStatement.AttestationGuid.empty())
    aStatement.AttestationGuid = aAttestationObject.AuthData.CredentialData.GetAaguidAsHex();
}

void TqrvWebAuthn_Server::DoApplyMetadata(TqrvWebAuthnValidateAttestationStatement& aStatement) {
  switch (aStatement.Fmt) {
    case waunasfPacked:
    case waunasfTPM:
    case waunasfAndroidKey:
    case waunasfFidoU2f:
    case waunasfApple:
      break;
    default:
      return;
  }
  aStatement.AttestationTypes = CreateMetadataClient()->GetAuthenticatorAttestationTypes(aStatement.AttestationGuid);
  const auto& types = aStatement.AttestationTypes;
  if (types.count(waunaatBasicFull))
    aStatement.AttestationType = waunatBasic;
  else if (types.count(waunaatATTCA))
    aStatement.AttestationType = waunatAttCa;
  else if (types.count(waunaatANONCA))
    aStatement.AttestationType = waunatAnonCa;
  aStatement.AttestationRootCertificates =
      CreateMetadataClient()->GetAuthenticatorAttestationRootCertificates(aStatement.AttestationGuid);
}

void TqrvWebAuthn_Server::DoValidateAttestationTrust(TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWSWebAuthnAttestation_Policy& policy = Options().AttestationPolicy();
  switch (aStatement.AttestationType) {
    case waunatNone:
      if (!policy.NoneAttestation()) Fail(Format(SAttestationNotSupported, "none"));
      break;
    case waunatSelf:
      if (!policy.SelfAttestation()) Fail(Format(SAttestationNotSupported, "self"));
      break;
    case waunatBasic:
    case waunatAttCa:
    case waunatAnonCa: {
      if (aStatement.AttestationTrustPath.empty()) Fail(Format(SFieldEmpty, "Attestation Trust Path"));
      if (aStatement.AttestationRootCertificates.empty()) Fail(Format(SFieldEmpty, "Attestation Root Certificate"));
      const std::vector<TBytes> roots = Base64URLToBytesList(aStatement.AttestationRootCertificates);
      const TBytes leaf = Base64URLDecode(aStatement.AttestationTrustPath);
      if (!VerifyCertificateChain(roots, leaf, {})) Fail(STrustPathNotVerified);
      break;
    }
  }
}

void TqrvWebAuthn_Server::DoRegistrationVerifyCredentialId(const std::string& aAttestationObject) {
  TqrvWebAuthn_AttestationObject attestationObject;
  attestationObject.ReadCBOR(aAttestationObject);
  const auto& credentialData = attestationObject.AuthData.CredentialData;
  const std::size_t length = credentialData.CredentialId.size();
  if (length > 1023) Fail(Format(SInvalidLength, "CredentialData.CredentialId", static_cast<int>(length), 1023));
  const std::string hex = credentialData.CredentialIdAsHex();
  if (!DoRegistrationValidateCredentialIdEvent(hex)) Fail(Format(SCredentialIdExists, hex.c_str()));
}

bool TqrvWebAuthn_Server::DoRegistrationCreateCredentialRecord(TqrvWebAuthn_Registration& aRegistration,
                                                               TqrvWebAuthn_RegistrationVerify_Request& aRequest) {
  TqrvWebAuthn_AttestationObject attestationObject;
  attestationObject.ReadCBOR(aRequest.Response.AttestationObject);
  const TqrvWebAuthn_AttestationObject_AuthData& authData = attestationObject.AuthData;
  const TqrvWebAuthn_CredentialPublicKey& key = authData.CredentialData.CredentialPublicKey;

  TqrvWebAuthn_CredentialRecord record;
  record.CredentialType = aRequest._Type;
  record.CredentialId = aRequest.Id;
  record.PublicKey = key.RawCredentialPublicKey;
  record.PublicKeyAlgorithm = key.Alg;
  record.SignCount = authData.SignCount;
  record.UVInitialized = authData.Flags.UserVerified;
  record.Transports = JoinTransports(aRequest.Response.Transports);
  record.BackupEligible = authData.Flags.BackupEligibility;
  record.BackupState = authData.Flags.BackupState;
  record.AttestationObject = aRequest.Response.AttestationObject;
  record.AttestationClientDataJSON = aRequest.Response.ClientDataJSON;
  if (const auto* creation = aRegistration.Response()) {
    record.UserId = creation->User.Id;
    record.Username = creation->User.Name;
  }
  return DoRegistrationSuccessfulEvent(aRegistration, record);
}

// ---- Authentication options ------------------------------------------------------------------

void TqrvWebAuthn_Server::GetAuthenticationOptionsResponse(const std::string& aPayload, std::string& aResult) {
  TOptionsScope scope(*this);
  DoAuthenticationOptions(aPayload, aResult);
}

void TqrvWebAuthn_Server::DoAuthenticationOptions(const std::string& aPayload, std::string& aResult) {
  const TqrvWSWebAuthn_Options& options = Options();
  auto request = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  request->ReadJSON(aPayload);

  TqrvWebAuthnCredentialRecords supplied(1);
  if (!DoAuthenticationRequestEvent(*request, supplied.front())) Fail(SUnauthorized);
  TqrvWebAuthnCredentialRecords several;
  if (!DoAuthenticationRequestCredentialsEvent(*request, several)) Fail(SUnauthorized);
  for (auto& record : several) supplied.push_back(std::move(record));

  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials = CopiedCredentials(supplied);
  if (!request->Username.empty() && credentials.empty()) {
    credentials = GetCredentials().GetCredentialsByUserName(request->Username);
    if (credentials.empty()) Fail(SUnauthorized);
  }

  auto response = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  response->Challenge = NewChallenge();
  response->Timeout = static_cast<std::uint32_t>(std::max<std::int32_t>(options.Timeout(), 0));
  response->RpId = options.RelyingParty();
  if (options.AllowCredentials())
    for (const auto& credential : credentials) response->AllowCredentials.AddCredential(*credential);
  response->UserVerification = waunuvPreferred;

  const std::string text = response->AsJSON();
  {
    std::lock_guard<std::mutex> lock(FPendingAddLock);
    GetAuthentications().AddAuthentication(std::move(request), std::move(response), std::move(credentials));
  }
  aResult = text;
}

// ---- Authentication verification ---------------------------------------------------------------

void TqrvWebAuthn_Server::ValidateAuthenticationOptions(const std::string& aPayload, std::string& aResult) {
  TOptionsScope scope(*this);
  TqrvWebAuthn_AuthenticationVerify_Request request;
  try {
    if (aPayload.empty()) Fail(SPayloadEmpty);
    request.ReadJSON(aPayload);
    if (!DoAuthenticationVerify(request)) Fail(SAuthenticationError);
    aResult = SWebAuthnVerifiedOk;
  } catch (const std::exception& e) {
    DoAuthenticationErrorEvent(request, e.what());
    throw;
  }
}

bool TqrvWebAuthn_Server::DoAuthenticationVerify(TqrvWebAuthn_AuthenticationVerify_Request& aRequest) {
  TqrvJSON clientData(DecodedClientData(aRequest.Response.ClientDataJSON));
  IqrvObjectJSON challenge = clientData.Node("challenge");
  if (!challenge) Fail(Format(SFieldEmpty, "response.challenge"));

  std::shared_ptr<TqrvWebAuthn_Authentication> authentication =
      GetAuthentications().GetAuthentication(challenge->Value());
  DoValidateAuthentication(authentication.get());
  DoAuthenticationVerifyAssertion(aRequest, *authentication);
  if (!DoAuthenticationSuccessfulEvent(aRequest, *authentication)) Fail(SAuthenticationError);
  return true;
}

void TqrvWebAuthn_Server::DoValidateAuthentication(TqrvWebAuthn_Authentication* aAuthentication) {
  if (!aAuthentication) Fail(Format(SObjectNotFound, "Authentication"));
  const std::string challenge = aAuthentication->Response() ? aAuthentication->Response()->Challenge : aAuthentication->ID();

  // Test and change of the state are one step: of several verifications of
  // one challenge arriving together, exactly one gets past here.
  std::lock_guard<std::mutex> lock(FAuthenticationStateLock);
  const TqrvWebAuthnTime now = TqrvWebAuthnClock::now();
  TqrvWebAuthnAuthenticationState expected = waunasAuthenticationOptions;
  if (now > aAuthentication->ExpiresAt &&
      aAuthentication->CompareExchangeState(expected, waunasAuthenticationOptionsExpired))
    Fail(Format(SAuthenticationExpired, challenge.c_str()));

  expected = waunasAuthenticationOptions;
  if (!aAuthentication->CompareExchangeState(expected, waunasAuthenticationVerify))
    FailExpected("State", AuthenticationStateToText(expected), "authentication_options");
}

std::shared_ptr<const TqrvCOSEPublicKey> TqrvWebAuthn_Server::CredentialKey(TqrvWebAuthnAlgorithm aAlgorithm,
                                                                           const std::string& aCOSEKeyJSON) {
  std::string cacheKey(1, static_cast<char>(aAlgorithm));
  cacheKey += aCOSEKeyJSON;
  {
    std::lock_guard<std::mutex> lock(FKeyCacheLock);
    const auto found = FKeyCache.find(cacheKey);
    if (found != FKeyCache.end()) return found->second;
  }
  // Imported outside the lock, so imports of different keys run in parallel.
  auto key = std::make_shared<const TqrvCOSEPublicKey>(aAlgorithm, aCOSEKeyJSON);
  std::lock_guard<std::mutex> lock(FKeyCacheLock);
  if (FKeyCache.size() >= MaxCachedKeys) FKeyCache.clear();
  FKeyCache.emplace(std::move(cacheKey), key);
  return key;
}

void TqrvWebAuthn_Server::DoAuthenticationVerifyAssertion(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                          TqrvWebAuthn_Authentication& aAuthentication) {
  TqrvWebAuthn_AuthenticatorAssertionResponse& response = aRequest.Response;
  TqrvWebAuthn_AuthenticationOptions_Response* options = aAuthentication.Response();
  TqrvWebAuthn_AuthenticationOptions_Request* optionsRequest = aAuthentication.Request();

  // 1. The credential must be one the options allowed.
  if (options && !options->AllowCredentials.Empty() && !options->AllowCredentials.GetCredential(aRequest.Id))
    Fail(Format(SCredentialIdNotExists, aRequest.Id.c_str()));

  // 2./3. The credential record: the pending one for a named user, the stored
  // one of the user handle for a discoverable credential.
  if (optionsRequest && !optionsRequest->Username.empty()) {
    // Of several credentials of the user, the one the assertion names.
    for (const auto& candidate : aAuthentication.Credentials())
      if (candidate->CredentialRecord().CredentialId == aRequest.RawId) {
        aAuthentication.SetCredential(candidate);
        break;
      }
    const std::shared_ptr<TqrvWebAuthn_Credential>& credential = aAuthentication.Credential();
    if (!credential) Fail(Format(SCredentialIdNotExists, aRequest.Id.c_str()));
    const TqrvWebAuthn_CredentialRecord& record = credential->CredentialRecord();
    if (aRequest.RawId != record.CredentialId) FailExpected("credentialRecord.id", aRequest.RawId, record.CredentialId);
    if (!response.UserHandle.empty() && response.UserHandle != record.UserId)
      FailExpected("credentialRecord.UserHandle", response.UserHandle, record.UserId);
  } else {
    if (response.UserHandle.empty()) Fail(Format(SFieldEmpty, "response.userHandle"));
    std::unique_ptr<TqrvWebAuthn_CredentialRecord> supplied;
    DoAuthenticationCredentialEvent(aRequest, supplied);
    std::shared_ptr<TqrvWebAuthn_Credential> stored;
    if (supplied) {
      TqrvWebAuthnCredentialRecords one;
      one.push_back(std::move(supplied));
      stored = CopiedCredentials(one).front();
    } else {
      stored = GetCredentials().GetCredentialByUserId(response.UserHandle);
    }
    if (!stored) Fail(Format(SCredentialIdNotExists, response.UserHandle.c_str()));
    aAuthentication.SetCredential(stored);
    const TqrvWebAuthn_CredentialRecord& record = stored->CredentialRecord();
    if (response.UserHandle != record.UserId)
      FailExpected("credentialRecord.UserHandle", response.UserHandle, record.UserId);
  }
  TqrvWebAuthn_CredentialRecord& record = aAuthentication.Credential()->CredentialRecord();

  // 4. Client data.
  const std::string decodedClientData = DecodedClientData(response.ClientDataJSON);
  TqrvWebAuthn_ClientDataJSON clientData;
  clientData.ReadJSON(decodedClientData);
  if (clientData._Type != "webauthn.get") FailExpected("ClientDataJSON.Type", clientData._Type, "webauthn.get");
  const std::string expectedChallenge = options ? options->Challenge : std::string();
  if (clientData.Challenge != expectedChallenge)
    FailExpected("ClientDataJSON.Challenge", clientData.Challenge, expectedChallenge);
  if (!IsValidOrigin(clientData.Origin)) Fail(Format(SInvalidValue, "ClientDataJSON.Origin"));
  if (!clientData.TopOrigin.empty() && !IsValidTopOrigin(clientData.TopOrigin))
    Fail(Format(SInvalidValue, "ClientDataJSON.TopOrigin"));

  // 5. Authenticator data.
  TqrvWebAuthn_AttestationObject_AuthData authData;
  authData.Read(response.AuthenticatorData);
  const std::string found = BytesToHex(authData.RpIdHash);
  const std::string expected = ExpectedRpIdHashHex();
  if (found != expected) FailExpected("AuthData.rpIdHash", found, expected);
  const auto& flags = authData.Flags;
  if (!flags.UserPresent) FailExpected("AuthData.Flags.UserPresent", "false", "true");
  if (!flags.BackupEligibility && flags.BackupState) FailExpected("AuthData.Flags.BackupState", "true", "false");
  if (record.BackupEligible && !flags.BackupEligibility)
    FailExpected("AuthData.Flags.BackupEligibility", "false", "true");
  if (!record.BackupEligible && flags.BackupEligibility)
    FailExpected("AuthData.Flags.BackupEligibility", "true", "false");

  // 6. Signature over authenticator data and the client-data hash.
  TBytes signedData = authData.GetAsBytes();
  const TBytes clientDataHash = response.GetHashClientDataJSON();
  signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
  const TqrvWebAuthnAlgorithm algorithm = record.PublicKeyAlgorithm;
  if (algorithm == waunalgRS1) Fail(Format(SAlgorithmNotSupported, AlgorithmToText(algorithm).c_str()));
  const TBytes digest = GetAlgorithmDigest(algorithm, signedData);
  if (!CredentialKey(algorithm, record.PublicKey)->Verify(digest, Base64URLDecode(response.Signature)))
    Fail(SInvalidSignature);

  // 7.-9. Counter rule, attestation carried by the assertion, record update:
  // one step per engine, so two assertions of one credential cannot both
  // pass the counter rule with the same value.
  std::lock_guard<std::mutex> lock(FCredentialUpdateLock);
  const std::uint32_t storedCount = record.SignCount;
  const std::uint32_t newCount = authData.SignCount;
  if (storedCount != 0 && newCount != 0 && storedCount >= newCount &&
      !Options().AllowSignCountLessOrEqualStoredValue())
    Fail(Format(SSignCount, newCount, storedCount));

  const bool withAttestation = !response.AttestationObject.empty();
  if (withAttestation) {
    TqrvWebAuthnValidateAttestationStatement statement;
    DoAuthenticationVerifyAttestation(aRequest, aAuthentication, statement);
  }

  record.SignCount = newCount;
  record.BackupState = flags.BackupState;
  if (!record.UVInitialized) record.UVInitialized = flags.UserVerified;
  if (withAttestation) {
    record.AttestationObject = response.AttestationObject;
    record.AttestationClientDataJSON = response.ClientDataJSON;
  }
}

void TqrvWebAuthn_Server::DoAuthenticationVerifyAttestation(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                            TqrvWebAuthn_Authentication& aAuthentication,
                                                            TqrvWebAuthnValidateAttestationStatement& aStatement) {
  TqrvWebAuthn_AttestationObject attestationObject;
  attestationObject.ReadCBOR(aRequest.Response.AttestationObject);
  const auto& authData = attestationObject.AuthData;
  if (!authData.Flags.AttestedCredentialData)
    FailExpected("AuthData.Flags.AttestedCredentialData", "false", "true");
  const std::string& key = authData.CredentialData.CredentialPublicKey.RawCredentialPublicKey;
  const std::string& storedKey = aAuthentication.Credential()->CredentialRecord().PublicKey;
  if (key != storedKey) FailExpected("AuthData.CredentialData.CredentialPublicKey", key, storedKey);
  if (!IsValidAttestationFormat(attestationObject.Fmt))
    Fail(Format(SInvalidAttestationFormat, attestationObject.Fmt.c_str()));

  // The statement checks read the client data and the attestation object
  // through an attestation response.
  TqrvWebAuthn_AuthenticatorAttestationResponse response;
  response.ClientDataJSON = aRequest.Response.ClientDataJSON;
  response.AttestationObject = aRequest.Response.AttestationObject;
  response.AuthenticatorData = authData.RawValue;
  DoValidateAttestationStatementFormat(response, attestationObject, aStatement);
  DoApplyMetadata(aStatement);
}

}  // namespace qrv
