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

namespace {

// aBytes of the aSize bytes of authenticator data belong to nothing.
[[noreturn]] void FailLeftOver(std::size_t aSize, std::size_t aBytes) {
  // Reports the whole size as found and the size minus the unclaimed bytes as expected; for
  // example, 200 bytes with 5 left over read as 200 against 195.
  Fail(Format(SInvalidLength, "AuthData", static_cast<int>(aSize), static_cast<int>(aSize - aBytes)));
}

}  // namespace

// ---- Registration options ----------------------------------------------------------------

void TqrvWebAuthn_Server::GetRegistrationOptionsResponse(const std::string& aPayload, std::string& aResult) {
  // Hands the whole request to DoRegistrationOptions, which builds the answer and stores the
  // pending registration.
  DoRegistrationOptions(aPayload, aResult);
}

void TqrvWebAuthn_Server::DoRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  // Every option read below (relying party, algorithms, timeout, exclusion) comes from this one
  // shared snapshot, so a concurrent change of options cannot mix two configurations in one
  // answer.
  const std::shared_ptr<const TqrvWSWebAuthn_Options> snapshot = WebAuthnOptions();
  const TqrvWSWebAuthn_Options& options = *snapshot;
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  // A malformed payload throws here, before anything has been stored.
  request->ReadJSON(aPayload);

  auto response = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  // The relying party text serves as both the id and the display name.
  response->Rp.Id = options.RelyingParty();
  response->Rp.Name = options.RelyingParty();
  // A fresh random hex id, with any upper-case letters turned to lower case, so the stored user id
  // has one case form.
  response->User.Id = Lower(NewRandomHexId());
  // The username is checked before anything is stored, so an empty name leaves no pending
  // registration behind.
  if (request->Username.empty()) Fail(SWebAuthnUsernameRequired);
  response->User.Name = request->Username;
  response->User.DisplayName = request->Username;
  // This challenge is the key under which the pending registration is later found again by
  // DoRegistrationVerifyClientData.
  response->Challenge = NewChallenge();

  // An unknown algorithm name makes TextToAlgorithm throw and fails the whole request; a known
  // name the options do not allow is dropped without error.
  for (const std::string& name : request->Algorithms) {
    const TqrvWebAuthnAlgorithm algorithm = TextToAlgorithm(name);  // "Unknown Algorithm"
    if (options.AlgorithmAllowed(algorithm)) response->PubKeyCredParams.AddAlgorithm(algorithm);
  }
  // If the request named no usable algorithm, every configured algorithm is offered instead.
  if (response->PubKeyCredParams.Empty())
    for (TqrvWebAuthnAlgorithm algorithm : options.Algorithms()) response->PubKeyCredParams.AddAlgorithm(algorithm);

  // A negative timeout is clamped to 0 before the unsigned conversion, so -5 becomes 0 rather than
  // wrapping to a huge value.
  response->Timeout = static_cast<std::uint32_t>(std::max<std::int32_t>(options.Timeout(), 0));
  // The request's discoverable-credential preference is passed on as ResidentKey, while the legacy
  // RequireResidentKey flag stays false.
  response->AuthenticationSelection.ResidentKey = request->DiscoverableCredential;
  response->AuthenticationSelection.RequireResidentKey = false;
  response->AuthenticationSelection.UserVerification = request->UserVerification;
  // Direct attestation is always asked for, whatever the request says.
  response->Attestation = waunaDirect;
  response->Hints = request->Hints;
  response->Extensions.CredProps.Enabled = true;

  // The exclusion list joins records the handler supplies (copied into engine credentials) with
  // stored credentials of the same username; a credential id already in the list is added only
  // once.
  if (options.ExcludeCredentials()) {
    TqrvWebAuthnCredentialRecords supplied;
    DoRegistrationRequestEvent(*request, supplied);
    std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> existing = CopiedCredentials(supplied);
    for (auto& stored : GetCredentials().GetCredentialsByUserName(request->Username)) existing.push_back(std::move(stored));
    for (const auto& credential : existing)
      if (!response->ExcludeCredentials.GetCredential(credential->CredentialRecord().CredentialId))
        response->ExcludeCredentials.AddCredential(*credential);
  }

  // The answer is serialised before request and response are moved into the store below, after
  // which they must not be touched here.
  aResult = response->AsJSON();

  // One step with the store's timeout, so a concurrent change of Timeout
  // cannot give this record another ceremony's lifetime.
  std::lock_guard<std::mutex> lock(FPendingAddLock);
  // The store takes ownership of both objects; verification reads them back through the
  // registration's Request() and Response(), which may be null.
  Registrations(options.Timeout()).AddRegistration(std::move(request), std::move(response));
}

// ---- Registration verification ------------------------------------------------------------

void TqrvWebAuthn_Server::ValidateRegistrationOptions(const std::string& aPayload, std::string& aResult) {
  // The ceremony carries its own options snapshot, so the whole verification sees one
  // configuration.
  TqrvWebAuthn_RegistrationCeremony ceremony(WebAuthnOptions());
  std::shared_ptr<TqrvWebAuthn_Registration> registration;
  // Any failure in parsing, verifying, claiming or storing reaches the error event and is then
  // rethrown; registration is still null if the failure came before the challenge was matched.
  try {
    ceremony.Request().ReadJSON(aPayload);
    registration = DoRegistrationVerify(ceremony);
    ClaimRegistration(*registration);
    // A handler that declines to store the record fails the ceremony, yet the registration stays
    // claimed, so a retry with the same challenge is refused at the state check.
    if (!DoRegistrationCreateCredentialRecord(*registration, ceremony)) Fail(SRegistrationError);
    aResult = SWebAuthnVerifiedOk;
  } catch (const std::exception& e) {
    DoRegistrationErrorEvent(ceremony.Request(), registration.get(), e.what());
    throw;
  }
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerify(
    TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const TqrvWebAuthn_RegistrationVerify_Request& request = aCeremony.Request();
  // The id and rawId are decoded and compared first; the decoded id is checked against the
  // attested id only after every other check.
  const TBytes id = VerifyCredentialType(request);

  // Order matters: client data finds the registration by its challenge, then auth data and the
  // statement, trust, credential id uniqueness, and only then is the attestation type recorded.
  std::shared_ptr<TqrvWebAuthn_Registration> registration = DoRegistrationVerifyClientData(aCeremony);
  TqrvWebAuthnValidateAttestationStatement statement;
  DoRegistrationVerifyAuthData(*registration, aCeremony, statement);
  DoValidateAttestationTrust(aCeremony, statement);
  DoRegistrationVerifyCredentialId(aCeremony);
  registration->SetAttestationType(statement.AttestationType);

  // The "id" must name the credential the authenticator attested, or the
  // browser could file the key under another credential's id.
  const TBytes& attestedId = aCeremony.AttestationObject().AuthData.CredentialData.CredentialId;
  // Bytes are compared, not text, so two encodings of the same id still match; the message shows
  // the attested id in the engine's encoding.
  if (id != attestedId) FailExpected("id", request.Id, Base64URLEncode(attestedId));
  return registration;
}

void TqrvWebAuthn_Server::ClaimRegistration(TqrvWebAuthn_Registration& aRegistration) {
  // Claimed only after every check has passed, so a failed attempt leaves
  // the registration to the genuine response; the exchange lets exactly one
  // of several verifications arriving together through.
  TqrvWebAuthnRegistrationState state = aRegistration.GetState();
  if (state == waunrsRegistrationOptions && aRegistration.CompareExchangeState(state, waunrsRegistrationVerify))
    return;
  // An expired registration is reported the same way as an unknown challenge.
  if (state == waunrsRegistrationOptionsExpired) Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));
  // Any other state, including one already claimed by a concurrent verification, fails as a state
  // mismatch.
  FailExpected("State", RegistrationStateToText(state), "registration_options");
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvWebAuthn_Server::DoRegistrationVerifyClientData(
    TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const TqrvWSWebAuthn_Options& options = aCeremony.Options();
  const TqrvWebAuthn_ClientDataJSON& clientData = aCeremony.ClientData();

  // Only a creation response is accepted here; a "webauthn.get" assertion is rejected before any
  // lookup.
  if (clientData._Type != "webauthn.create") FailExpected("ClientDataJSON.Type", clientData._Type, "webauthn.create");

  // The registration is looked up by challenge in the store that uses the ceremony's timeout.
  std::shared_ptr<TqrvWebAuthn_Registration> registration =
      Registrations(options.Timeout()).GetRegistration(clientData.Challenge);
  if (!registration) Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));
  const TqrvWebAuthnRegistrationState state = registration->GetState();
  // A registration that has verified once answers every later attempt as a
  // used authentication does.
  if (state == waunrsRegistrationVerify) FailExpected("State", RegistrationStateToText(state), "registration_options");
  // Expired or undefined registrations look to the caller like an unknown challenge.
  if (state != waunrsRegistrationOptions) Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));

  // The origin is always checked; the top origin only when present, and cross-origin only when the
  // client says true.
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

  // The hash must be exactly 32 bytes, the size of a SHA-256 digest, before its hex form is
  // compared with the relying party's expected hash.
  if (authData.RpIdHash.size() != 32)
    Fail(Format(SInvalidLength, "AuthData.rpIdHash", static_cast<int>(authData.RpIdHash.size()), 32));
  const std::string found = BytesToHex(authData.RpIdHash);
  const std::string expected = ExpectedRpIdHashHex(aCeremony.Options().RelyingParty());
  if (found != expected) FailExpected("AuthData.rpIdHash", found, expected);

  const TqrvWebAuthn_AttestationObject_AuthData_Flags& flags = authData.Flags;
  if (!flags.UserPresent) FailExpected("AuthData.Flags.UserPresent", "false", "true");
  const TqrvWebAuthn_RegistrationOptions_Request* options = aRegistration.Request();
  // User verification is required unless the stored options request said discouraged; without a
  // stored request it is required.
  const bool uvDiscouraged = options && options->UserVerification == waunuvDiscouraged;
  if (!uvDiscouraged && !flags.UserVerified) FailExpected("AuthData.Flags.UserVerified", "false", "true");
  // A backup state without backup eligibility is contradictory and rejected.
  if (!flags.BackupEligibility && flags.BackupState) FailExpected("AuthData.Flags.BackupState", "true", "false");
  // Without attested credential data there is no key to register.
  if (!flags.AttestedCredentialData) FailExpected("AuthData.Flags.AttestedCredentialData", "false", "true");
  VerifyAuthDataLayout(authData);

  // The key's algorithm must be one actually offered in this registration's creation options, not
  // merely one the configuration allows; a missing creation response fails too.
  const TqrvWebAuthnAlgorithm algorithm = authData.CredentialData.CredentialPublicKey.Alg;
  const TqrvWebAuthn_RegistrationOptions_Response* creation = aRegistration.Response();
  if (!creation || !creation->PubKeyCredParams.AlgorithmExists(algorithm))
    FailExpected("CredentialPublicKey.Alg", std::to_string(AlgorithmToCOSE(algorithm)), "Not Available");
  ValidateCredentialPublicKey(authData.CredentialData.CredentialPublicKey);

  // The format name is checked before the statement itself is validated.
  if (!IsValidAttestationFormat(attestationObject.Fmt))
    Fail(Format(SInvalidAttestationFormat, attestationObject.Fmt.c_str()));

  // Statement validation fills aStatement, which DoApplyMetadata then amends, and
  // DoRegistrationVerify later hands it to trust validation.
  DoValidateAttestationStatementFormat({attestationObject, aCeremony.ClientDataHash(), aCeremony.Options()},
                                       aStatement);
  DoApplyMetadata(aStatement);
}

void TqrvWebAuthn_Server::VerifyAuthDataLayout(const TqrvWebAuthn_AttestationObject_AuthData& aAuthData) {
  // AT promises attested credential data with a whole COSE key; ED promises
  // one extension map behind it; nothing may follow.
  const auto& credentialData = aAuthData.CredentialData;
  if (!aAuthData.HasCredentialData) Fail(Format(SFieldEmpty, "AuthData.CredentialData"));
  if (!credentialData.CredentialPublicKeyComplete)
    Fail(Format(SInvalidValue, "AuthData.CredentialData.CredentialPublicKey"));
  // The full size is used only to word the left-over messages.
  const std::size_t size = aAuthData.GetAsBytes().size();
  const bool ed = aAuthData.Flags.ExtensionDataIncluded;
  if (!ed) {
    // No ED flag and nothing after the key is the plain valid case.
    if (credentialData.ExtensionsSize == 0) return;
    // An extension map the flags do not announce; anything else is left over.
    if (credentialData.ExtensionsComplete)
      FailExpected("AuthData.Flags.ExtensionDataIncluded", "false", "true");
    // Bytes after the key that do not form an extension map are left over.
    FailLeftOver(size, credentialData.ExtensionsSize);
  }
  // ED is set but no extension bytes follow the key.
  if (credentialData.ExtensionsSize == 0) FailExpected("AuthData.Flags.ExtensionDataIncluded", "true", "false");
  if (!credentialData.ExtensionsComplete) Fail(Format(SInvalidValue, "AuthData.Extensions"));
  // A complete extension map followed by further bytes leaves those bytes unclaimed.
  if (credentialData.TrailingBytes > 0) FailLeftOver(size, credentialData.TrailingBytes);
}

TBytes TqrvWebAuthn_Server::VerifyCredentialType(const TqrvWebAuthn_PublicKeyCredential& aCredential) {
  // The type must be exactly "public-key".
  if (aCredential._Type != "public-key") FailExpected("type", aCredential._Type, "public-key");
  const TBytes id = DecodeRequestBase64URL(aCredential.Id, "id");
  // The decoded bytes are compared, so differently padded texts of the same id pass.
  if (DecodeRequestBase64URL(aCredential.RawId, "rawId") != id) FailExpected("rawId", aCredential.RawId, aCredential.Id);
  return id;
}

void TqrvWebAuthn_Server::DoRegistrationVerifyCredentialId(TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const auto& credentialData = aCeremony.AttestationObject().AuthData.CredentialData;
  const std::size_t length = credentialData.CredentialId.size();
  // Ids longer than 1023 bytes are rejected; 1023 itself is allowed.
  if (length > 1023) Fail(Format(SInvalidLength, "CredentialData.CredentialId", static_cast<int>(length), 1023));
  const std::string hex = credentialData.CredentialIdAsHex();
  // The handler decides uniqueness from the hex form; false means the id is already in use.
  if (!DoRegistrationValidateCredentialIdEvent(hex)) Fail(Format(SCredentialIdExists, hex.c_str()));
}

bool TqrvWebAuthn_Server::DoRegistrationCreateCredentialRecord(TqrvWebAuthn_Registration& aRegistration,
                                                               TqrvWebAuthn_RegistrationCeremony& aCeremony) {
  const TqrvWebAuthn_RegistrationVerify_Request& request = aCeremony.Request();
  const TqrvWebAuthn_AttestationObject_AuthData& authData = aCeremony.AttestationObject().AuthData;
  const TqrvWebAuthn_CredentialPublicKey& key = authData.CredentialData.CredentialPublicKey;

  // The record comes from the attested auth data, apart from the type, the transports and the raw
  // response texts, which are taken from the request.
  TqrvWebAuthn_CredentialRecord record;
  record.CredentialType = request._Type;
  // The attested bytes in the one form the engine writes (the request's "id"
  // names the same bytes, but may carry padding).
  record.CredentialId = Base64URLEncode(authData.CredentialData.CredentialId);
  record.PublicKey = key.RawCredentialPublicKey;
  record.PublicKeyAlgorithm = key.Alg;
  record.SignCount = authData.SignCount;
  // Records whether the user was verified at registration.
  record.UVInitialized = authData.Flags.UserVerified;
  record.Transports = JoinTransports(request.Response.Transports);
  record.BackupEligible = authData.Flags.BackupEligibility;
  record.BackupState = authData.Flags.BackupState;
  record.AttestationObject = request.Response.AttestationObject;
  record.AttestationClientDataJSON = request.Response.ClientDataJSON;
  // User id and name are filled only when the creation response is still held; otherwise they keep
  // their defaults.
  if (const auto* creation = aRegistration.Response()) {
    record.UserId = creation->User.Id;
    record.Username = creation->User.Name;
  }
  // The handler's answer is returned; false makes ValidateRegistrationOptions fail the ceremony.
  return DoRegistrationSuccessfulEvent(aRegistration, record);
}

}  // namespace qrv
