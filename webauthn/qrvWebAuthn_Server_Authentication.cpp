// The authentication ceremony: the request options, then the verification
// of the assertion (credential, client data, authenticator data, signature,
// counter), read top to bottom as the steps run.
#include <algorithm>

#include "qrvBase64.h"
#include "qrvWebAuthn_Ceremony.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Helpers.h"
#include "qrvWebAuthn_Server.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

// ---- Authentication options ------------------------------------------------------------------

void TqrvWebAuthn_Server::GetAuthenticationOptionsResponse(const std::string& aPayload, std::string& aResult) {
  // Routes through the virtual step so that a subclass can replace how options are built.
  DoAuthenticationOptions(aPayload, aResult);
}

void TqrvWebAuthn_Server::DoAuthenticationOptions(const std::string& aPayload, std::string& aResult) {
  // The snapshot is held for the whole call, so the timeout and the relying party come from the
  // same options.
  const std::shared_ptr<const TqrvWSWebAuthn_Options> snapshot = WebAuthnOptions();
  const TqrvWSWebAuthn_Options& options = *snapshot;
  auto request = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  request->ReadJSON(aPayload);

  // One empty slot receives the single-record event's answer, and the list event's records are
  // appended after it.
  TqrvWebAuthnCredentialRecords supplied(1);
  // Both events must accept; a refusal from either one ends the request as unauthorized before any
  // challenge is made.
  if (!DoAuthenticationRequestEvent(*request, supplied.front())) Fail(SUnauthorized);
  TqrvWebAuthnCredentialRecords several;
  if (!DoAuthenticationRequestCredentialsEvent(*request, several)) Fail(SUnauthorized);
  for (auto& record : several) supplied.push_back(std::move(record));

  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials = CopiedCredentials(supplied);
  // The store is only asked when a user is named and no handler supplied any record. A named user
  // with no stored credentials is refused. Without a user name the list may stay empty, which is
  // the discoverable-credential case.
  if (!request->Username.empty() && credentials.empty()) {
    credentials = GetCredentials().GetCredentialsByUserName(request->Username);
    if (credentials.empty()) Fail(SUnauthorized);
  }

  auto response = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  response->Challenge = NewChallenge();
  // A negative timeout is sent as 0; for example, -1 becomes 0 instead of wrapping to a huge
  // unsigned value.
  response->Timeout = static_cast<std::uint32_t>(std::max<std::int32_t>(options.Timeout(), 0));
  response->RpId = options.RelyingParty();
  // With AllowCredentials off the list sent is empty, but the credentials are still kept with the
  // pending record for the later verification.
  if (options.AllowCredentials())
    for (const auto& credential : credentials) response->AllowCredentials.AddCredential(*credential);
  response->UserVerification = waunuvPreferred;

  // Serialized before the response is moved into the store.
  const std::string text = response->AsJSON();
  {
    std::lock_guard<std::mutex> lock(FPendingAddLock);
    // The pending record is stored before aResult is set, so a challenge only reaches the caller
    // once it can be found.
    Authentications(options.Timeout())
        .AddAuthentication(std::move(request), std::move(response), std::move(credentials));
  }
  aResult = text;
}

// ---- Authentication verification ---------------------------------------------------------------

void TqrvWebAuthn_Server::ValidateAuthenticationOptions(const std::string& aPayload, std::string& aResult) {
  // The ceremony captures the current options snapshot before anything is parsed.
  TqrvWebAuthn_AuthenticationCeremony ceremony(WebAuthnOptions());
  try {
    if (aPayload.empty()) Fail(SPayloadEmpty);
    ceremony.Request().ReadJSON(aPayload);
    if (!DoAuthenticationVerify(ceremony)) Fail(SAuthenticationError);
    aResult = SWebAuthnVerifiedOk;
  } catch (const std::exception& e) {
    // Every failure, including a parse failure, is reported to the error event with whatever the
    // request holds so far, then rethrown unchanged.
    DoAuthenticationErrorEvent(ceremony.Request(), e.what());
    throw;
  }
}

bool TqrvWebAuthn_Server::DoAuthenticationVerify(TqrvWebAuthn_AuthenticationCeremony& aCeremony) {
  std::string challenge;
  if (!aCeremony.ClientDataMember("challenge", challenge)) Fail(Format(SFieldEmpty, "response.challenge"));
  // The challenge must be strict base64url before it is used as a lookup key.
  if (!IsBase64URLStrict(challenge)) Fail(Format(SInvalidValue, "ClientDataJSON.Challenge"));

  std::shared_ptr<TqrvWebAuthn_Authentication> authentication =
      Authentications(aCeremony.Options().Timeout()).GetAuthentication(challenge);
  // A challenge with no pending record arrives here as null and fails as "not found".
  DoValidateAuthentication(authentication.get());
  DoAuthenticationVerifyAssertion(aCeremony, *authentication);
  if (!DoAuthenticationSuccessfulEvent(aCeremony.Request(), *authentication)) Fail(SAuthenticationError);
  // Never returns false in this implementation; every failure throws.
  return true;
}

void TqrvWebAuthn_Server::DoValidateAuthentication(TqrvWebAuthn_Authentication* aAuthentication) {
  if (!aAuthentication) Fail(Format(SObjectNotFound, "Authentication"));
  // Only used as text in the expiry message; the ID stands in when there is no options response.
  const std::string challenge = aAuthentication->Response() ? aAuthentication->Response()->Challenge : aAuthentication->ID();

  // Test and change of the state are one step: of several verifications of
  // one challenge arriving together, exactly one gets past here.
  std::lock_guard<std::mutex> lock(FAuthenticationStateLock);
  const TqrvWebAuthnTime now = TqrvWebAuthnClock::now();
  TqrvWebAuthnAuthenticationState expected = waunasAuthenticationOptions;
  // The expired state is set only if the record is still waiting. In that case this verification
  // fails, and any later one sees the expired state.
  if (now > aAuthentication->ExpiresAt &&
      aAuthentication->CompareExchangeState(expected, waunasAuthenticationOptionsExpired))
    Fail(Format(SAuthenticationExpired, challenge.c_str()));

  expected = waunasAuthenticationOptions;
  // On failure, expected holds the actual state, and that state is reported. A second verification
  // of the same challenge finds the verify state and fails here.
  if (!aAuthentication->CompareExchangeState(expected, waunasAuthenticationVerify))
    FailExpected("State", AuthenticationStateToText(expected), "authentication_options");
}

std::shared_ptr<const TqrvCOSEPublicKey> TqrvWebAuthn_Server::CredentialKey(TqrvWebAuthnAlgorithm aAlgorithm,
                                                                           const std::string& aCOSEKeyJSON) {
  // The algorithm is prefixed as one byte, so the same COSE key text under two algorithms gets two
  // entries.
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
  // The whole cache is emptied at 4096 entries rather than evicting single entries, which keeps
  // the step simple.
  if (FKeyCache.size() >= MaxCachedKeys) FKeyCache.clear();
  // If another thread stored this key first, emplace keeps that entry, and this call still returns
  // its own import.
  FKeyCache.emplace(std::move(cacheKey), key);
  return key;
}

void TqrvWebAuthn_Server::DoAuthenticationVerifyAssertion(TqrvWebAuthn_AuthenticationCeremony& aCeremony,
                                                          TqrvWebAuthn_Authentication& aAuthentication) {
  const TqrvWSWebAuthn_Options& ceremonyOptions = aCeremony.Options();
  TqrvWebAuthn_AuthenticationVerify_Request& request = aCeremony.Request();
  TqrvWebAuthn_AuthenticatorAssertionResponse& response = request.Response;
  TqrvWebAuthn_AuthenticationOptions_Response* options = aAuthentication.Response();
  TqrvWebAuthn_AuthenticationOptions_Request* optionsRequest = aAuthentication.Request();

  // The credential itself: its type, one id in "id" and "rawId", and a user
  // handle (when sent) in strict base64url.
  VerifyCredentialType(request);
  // Decoded only to enforce strict base64url; the bytes are not used.
  if (!response.UserHandle.empty()) DecodeRequestBase64URL(response.UserHandle, "response.userHandle");

  // 1. The credential must be one the options allowed.
  if (options && !options->AllowCredentials.Empty() && !options->AllowCredentials.GetCredential(request.Id))
    Fail(Format(SCredentialIdNotExists, request.Id.c_str()));

  // 2./3. The credential record: the pending one for a named user, the stored
  // one of the user handle for a discoverable credential.
  if (optionsRequest && !optionsRequest->Username.empty()) {
    // Of several credentials of the user, the one the assertion names.
    for (const auto& candidate : aAuthentication.Credentials())
      if (candidate->CredentialRecord().CredentialId == request.RawId) {
        // Picks the user's credential whose raw id equals the assertion's; the ids are compared as
        // bytes, not base64url text.
        aAuthentication.SetCredential(candidate);
        break;
      }
    const std::shared_ptr<TqrvWebAuthn_Credential>& credential = aAuthentication.Credential();
    if (!credential) Fail(Format(SCredentialIdNotExists, request.Id.c_str()));
    const TqrvWebAuthn_CredentialRecord& record = credential->CredentialRecord();
    if (request.RawId != record.CredentialId) FailExpected("credentialRecord.id", request.RawId, record.CredentialId);
    if (!response.UserHandle.empty() && response.UserHandle != record.UserId)
      FailExpected("credentialRecord.UserHandle", response.UserHandle, record.UserId);
  } else {
    // Without a named user, the user handle is the only way to find the record, so it is required.
    if (response.UserHandle.empty()) Fail(Format(SFieldEmpty, "response.userHandle"));
    std::unique_ptr<TqrvWebAuthn_CredentialRecord> supplied;
    // The handler's record wins; the store is asked by user handle only when the handler supplies
    // none.
    DoAuthenticationCredentialEvent(request, supplied);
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
    // The user handle must equal the record's user id, whichever source supplied the record.
    if (response.UserHandle != record.UserId)
      FailExpected("credentialRecord.UserHandle", response.UserHandle, record.UserId);
  }
  // A mutable reference into the shared credential, so the updates at the end change the stored
  // record itself.
  TqrvWebAuthn_CredentialRecord& record = aAuthentication.Credential()->CredentialRecord();

  // 4. Client data.
  const TqrvWebAuthn_ClientDataJSON& clientData = aCeremony.ClientData();
  if (clientData._Type != "webauthn.get") FailExpected("ClientDataJSON.Type", clientData._Type, "webauthn.get");
  // If there is no options response, the expected challenge is empty text.
  const std::string expectedChallenge = options ? options->Challenge : std::string();
  if (clientData.Challenge != expectedChallenge)
    FailExpected("ClientDataJSON.Challenge", clientData.Challenge, expectedChallenge);
  if (!IsValidOrigin(clientData.Origin, ceremonyOptions)) Fail(Format(SInvalidValue, "ClientDataJSON.Origin"));
  // The top origin is only checked when the client sent one.
  if (!clientData.TopOrigin.empty() && !IsValidTopOrigin(clientData.TopOrigin, ceremonyOptions))
    Fail(Format(SInvalidValue, "ClientDataJSON.TopOrigin"));

  // 5. Authenticator data.
  const TqrvWebAuthn_AttestationObject_AuthData& authData = aCeremony.AuthData();
  const std::string found = BytesToHex(authData.RpIdHash);
  const std::string expected = ExpectedRpIdHashHex(ceremonyOptions.RelyingParty());
  // Compared as upper-case hexadecimal, which is the form ExpectedRpIdHashHex returns.
  if (found != expected) FailExpected("AuthData.rpIdHash", found, expected);
  const auto& flags = authData.Flags;
  if (!flags.UserPresent) FailExpected("AuthData.Flags.UserPresent", "false", "true");
  // Backup state without backup eligibility is never valid. After that, eligibility must match the
  // record in both directions.
  if (!flags.BackupEligibility && flags.BackupState) FailExpected("AuthData.Flags.BackupState", "true", "false");
  if (record.BackupEligible && !flags.BackupEligibility)
    FailExpected("AuthData.Flags.BackupEligibility", "false", "true");
  if (!record.BackupEligible && flags.BackupEligibility)
    FailExpected("AuthData.Flags.BackupEligibility", "true", "false");

  // 6. Signature over authenticator data and the client-data hash.
  TBytes signedData = authData.GetAsBytes();
  const TBytes& clientDataHash = aCeremony.ClientDataHash();
  // The signed bytes are the authenticator data followed directly by the client-data hash.
  signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
  const TqrvWebAuthnAlgorithm algorithm = record.PublicKeyAlgorithm;
  // RS1 is refused here even if a record names it.
  if (algorithm == waunalgRS1) Fail(Format(SAlgorithmNotSupported, AlgorithmToText(algorithm).c_str()));
  const TBytes digest = GetAlgorithmDigest(algorithm, signedData);
  const TBytes signature = DecodeRequestBase64URL(response.Signature, "response.signature");
  // The digest is computed here, and the key verifies the signature against that digest.
  if (!CredentialKey(algorithm, record.PublicKey)->Verify(digest, signature)) Fail(SInvalidSignature);

  // 7.-9. Counter rule, attestation carried by the assertion, record update:
  // one step per engine, so two assertions of one credential cannot both
  // pass the counter rule with the same value.
  std::lock_guard<std::mutex> lock(FCredentialUpdateLock);
  // Once either counter is non-zero the authenticator counts, and a value
  // that does not grow may come from a cloned authenticator; 0 after 5 is
  // such a value, not a counter switched off.
  const std::uint32_t storedCount = record.SignCount;
  const std::uint32_t newCount = authData.SignCount;
  // Example: stored 5 and new 0 fails, because 0 <= 5 and one counter is non-zero. Stored 0 and
  // new 0 passes as "no counter". Stored 5 and new 6 passes.
  if ((storedCount != 0 || newCount != 0) && newCount <= storedCount &&
      !ceremonyOptions.AllowSignCountLessOrEqualStoredValue())
    Fail(Format(SSignCount, newCount, storedCount));

  const bool withAttestation = !response.AttestationObject.empty();
  if (withAttestation) {
    TqrvWebAuthnValidateAttestationStatement statement;
    // The statement is discarded afterwards; only a failure (an exception) from the attestation
    // steps matters here.
    DoAuthenticationVerifyAttestation(aCeremony, aAuthentication, statement);
  }

  // Never lowered, also when the options let a smaller value pass, so the
  // rule stays in force for later assertions.
  record.SignCount = std::max(storedCount, newCount);
  record.BackupState = flags.BackupState;
  // Once set to true it stays true; while false, it takes each assertion's UV flag.
  if (!record.UVInitialized) record.UVInitialized = flags.UserVerified;
  if (withAttestation) {
    // The record keeps the attestation and client data only after all checks above have passed.
    record.AttestationObject = response.AttestationObject;
    record.AttestationClientDataJSON = response.ClientDataJSON;
  }
}

void TqrvWebAuthn_Server::DoAuthenticationVerifyAttestation(TqrvWebAuthn_AuthenticationCeremony& aCeremony,
                                                            TqrvWebAuthn_Authentication& aAuthentication,
                                                            TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWebAuthn_AttestationObject& attestationObject = aCeremony.AttestationObject();
  const auto& authData = attestationObject.AuthData;
  if (!authData.Flags.AttestedCredentialData)
    FailExpected("AuthData.Flags.AttestedCredentialData", "false", "true");
  const std::string& key = authData.CredentialData.CredentialPublicKey.RawCredentialPublicKey;
  const std::string& storedKey = aAuthentication.Credential()->CredentialRecord().PublicKey;
  // The attested key must be the stored key, compared as raw COSE text, so the attestation cannot
  // introduce a different key.
  if (key != storedKey) FailExpected("AuthData.CredentialData.CredentialPublicKey", key, storedKey);
  // The format text is checked before dispatch, so an unknown format fails here with the
  // invalid-format message.
  if (!IsValidAttestationFormat(attestationObject.Fmt))
    Fail(Format(SInvalidAttestationFormat, attestationObject.Fmt.c_str()));

  DoValidateAttestationStatementFormat({attestationObject, aCeremony.ClientDataHash(), aCeremony.Options()},
                                       aStatement);
  // Metadata is applied, but no trust-path check follows here; DoValidateAttestationTrust takes a
  // registration ceremony.
  DoApplyMetadata(aStatement);
}

}  // namespace qrv
