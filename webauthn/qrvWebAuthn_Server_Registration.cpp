// The registration ceremony: the creation options, then the verification of
// the browser's attestation response, read top to bottom as the steps run.
#include <algorithm>

#include "qrvBase64.h"
#include "qrvWebAuthn_Ceremony.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_KeyCheck.h"
#include "qrvWebAuthn_Server.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

// ---- Registration options ----------------------------------------------------------------

void TqrvWebAuthn_Server::GetRegistrationOptionsResponse(const std::string& aPayload, std::string& aResult) {
  DoRegistrationOptions(aPayload, aResult);
}

void TqrvWebAuthn_Server::DoRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  const std::shared_ptr<const TqrvWSWebAuthn_Options> snapshot = WebAuthnOptions();
  const TqrvWSWebAuthn_Options& options = *snapshot;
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
  Registrations(options.Timeout()).AddRegistration(std::move(request), std::move(response));
}

// ---- Registration verification ------------------------------------------------------------

void TqrvWebAuthn_Server::ValidateRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  TqrvWebAuthn_RegistrationCeremony ceremony(WebAuthnOptions());
  std::shared_ptr<TqrvWebAuthn_Registration> registration;
  try {
    ceremony.Request().ReadJSON(aPayload);
    registration = DoRegistrationVerify(ceremony);
    if (!DoRegistrationCreateCredentialRecord(*registration, ceremony)) Fail(SRegistrationError);
    aResult = SWebAuthnVerifiedOk;
  } catch (const std::exception& e) {
    DoRegistrationErrorEvent(ceremony.Request(), registration.get(), e.what());
    throw;
  }
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerify(
    TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  std::shared_ptr<TqrvWebAuthn_Registration> registration = DoRegistrationVerifyClientData(aCeremony);
  TqrvWebAuthnValidateAttestationStatement statement;
  DoRegistrationVerifyAuthData(*registration, aCeremony, statement);
  DoValidateAttestationTrust(aCeremony, statement);
  DoRegistrationVerifyCredentialId(aCeremony);
  registration->SetAttestationType(statement.AttestationType);

  // The record keeps the "id" the browser sent; it must name the credential
  // the authenticator attested, or the record would carry an unattested id.
  const std::string& id = aCeremony.Request().Id;
  const TBytes& attestedId = aCeremony.AttestationObject().AuthData.CredentialData.CredentialId;
  if (Base64URLDecode(id) != attestedId) FailExpected("id", id, Base64URLEncode(attestedId));
  return registration;
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerifyClientData(
    TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const TqrvWSWebAuthn_Options& options = aCeremony.Options();
  const TqrvWebAuthn_ClientDataJSON& clientData = aCeremony.ClientData();

  if (clientData._Type != "webauthn.create") FailExpected("ClientDataJSON.Type", clientData._Type, "webauthn.create");

  std::shared_ptr<TqrvWebAuthn_Registration> registration =
      Registrations(options.Timeout()).GetRegistration(clientData.Challenge);
  if (!registration || registration->GetState() != waunrsRegistrationOptions)
    Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));

  if (!IsValidOrigin(clientData.Origin, options)) Fail(Format(SInvalidValue, "ClientDataJSON.Origin"));
  if (!clientData.TopOrigin.empty() && !IsValidTopOrigin(clientData.TopOrigin, options))
    Fail(Format(SInvalidValue, "ClientDataJSON.TopOrigin"));
  if (clientData.CrossOrigin && !IsValidCrossOrigin(clientData.CrossOrigin, options))
    Fail(Format(SInvalidValue, "ClientDataJSON.CrossOrigin"));
  return registration;
}

void TqrvWebAuthn_Server::DoRegistrationVerifyAuthData(TqrvWebAuthn_Registration& aRegistration,
                                                       TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                                       TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWebAuthn_AttestationObject& attestationObject = aCeremony.AttestationObject();
  const TqrvWebAuthn_AttestationObject_AuthData& authData = attestationObject.AuthData;

  if (authData.RpIdHash.size() != 32)
    Fail(Format(SInvalidLength, "AuthData.rpIdHash", static_cast<int>(authData.RpIdHash.size()), 32));
  const std::string found = BytesToHex(authData.RpIdHash);
  const std::string expected = ExpectedRpIdHashHex(aCeremony.Options().RelyingParty());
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
  ValidateCredentialPublicKey(authData.CredentialData.CredentialPublicKey);

  if (!IsValidAttestationFormat(attestationObject.Fmt))
    Fail(Format(SInvalidAttestationFormat, attestationObject.Fmt.c_str()));

  DoValidateAttestationStatementFormat({attestationObject, aCeremony.ClientDataHash(), aCeremony.Options()},
                                       aStatement);
  DoApplyMetadata(aStatement);
}

void TqrvWebAuthn_Server::DoRegistrationVerifyCredentialId(TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const auto& credentialData = aCeremony.AttestationObject().AuthData.CredentialData;
  const std::size_t length = credentialData.CredentialId.size();
  if (length > 1023) Fail(Format(SInvalidLength, "CredentialData.CredentialId", static_cast<int>(length), 1023));
  const std::string hex = credentialData.CredentialIdAsHex();
  if (!DoRegistrationValidateCredentialIdEvent(hex)) Fail(Format(SCredentialIdExists, hex.c_str()));
}

bool TqrvWebAuthn_Server::DoRegistrationCreateCredentialRecord(TqrvWebAuthn_Registration& aRegistration,
                                                               TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const TqrvWebAuthn_RegistrationVerify_Request& request = aCeremony.Request();
  const TqrvWebAuthn_AttestationObject_AuthData& authData = aCeremony.AttestationObject().AuthData;
  const TqrvWebAuthn_CredentialPublicKey& key = authData.CredentialData.CredentialPublicKey;

  TqrvWebAuthn_CredentialRecord record;
  record.CredentialType = request._Type;
  record.CredentialId = request.Id;
  record.PublicKey = key.RawCredentialPublicKey;
  record.PublicKeyAlgorithm = key.Alg;
  record.SignCount = authData.SignCount;
  record.UVInitialized = authData.Flags.UserVerified;
  record.Transports = JoinTransports(request.Response.Transports);
  record.BackupEligible = authData.Flags.BackupEligibility;
  record.BackupState = authData.Flags.BackupState;
  record.AttestationObject = request.Response.AttestationObject;
  record.AttestationClientDataJSON = request.Response.ClientDataJSON;
  if (const auto* creation = aRegistration.Response()) {
    record.UserId = creation->User.Id;
    record.Username = creation->User.Name;
  }
  return DoRegistrationSuccessfulEvent(aRegistration, record);
}

}  // namespace qrv
