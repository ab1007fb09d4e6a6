// The engine's attestation steps: the format dispatch (policy, the format's
// check, its result copied into the statement), the metadata lookup and the
// trust path. The checks of each format live in attestation/; the virtual
// operations below only call them, so a subclass can replace one format.
#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation.h"
#include "qrvWebAuthn_Ceremony.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Helpers.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

// ---- The formats ---------------------------------------------------------------------------------

void TqrvWebAuthn_Server::DoValidateAttestation_None(const std::string& aAttStmt) {
  // Checks only the raw statement text, since the "none" format has no certificates to return; the
  // caller leaves its result default-constructed.
  attestation::VerifyNone(aAttStmt);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_Packed(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
  // Each format check gets the same three inputs: that format's decoded statement, the
  // authenticator data and the client-data hash. The four other format wrappers below differ only
  // in the statement member they pass.
  return attestation::VerifyPacked(object.AttStmt._Packed, object.AuthData, aInput.ClientDataHash);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_TPM(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
  return attestation::VerifyTPM(object.AttStmt.TPM, object.AuthData, aInput.ClientDataHash);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_AndroidKey(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
  return attestation::VerifyAndroidKey(object.AttStmt.AndroidKey, object.AuthData, aInput.ClientDataHash);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_Apple(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
  return attestation::VerifyApple(object.AttStmt.Apple, object.AuthData, aInput.ClientDataHash);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_FidoU2F(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
  return attestation::VerifyFidoU2F(object.AttStmt.FidoU2F, object.AuthData, aInput.ClientDataHash);
}

// ---- Dispatch ----------------------------------------------------------------------------------------

void TqrvWebAuthn_Server::DoValidateAttestationStatementFormat(const TqrvAttestationInput& aInput,
                                                               TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWSWebAuthnAttestation_Policy& policy = aInput.Options.AttestationPolicy();
  const TqrvWebAuthn_AttestationObject& object = aInput.AttestationObject;
  const std::string& fmt = object.Fmt;
  // Raises the "not supported" message naming the received format text whenever the policy has
  // that format switched off.
  auto require = [&fmt](bool aAllowed) {
    if (!aAllowed) Fail(Format(SAttestationNotSupported, fmt.c_str()));
  };

  TqrvAttestationResult result;
  // Set before the switch so that DoApplyMetadata, which runs afterwards, can decide from this
  // format whether to look anything up.
  aStatement.Fmt = TextToAttestationStatementFormat(fmt);
  switch (aStatement.Fmt) {
    case waunasfNone:
      require(policy.NoneAttestation());
      // This branch never assigns result, so the statement fields copied below take the default
      // values of TqrvAttestationResult.
      DoValidateAttestation_None(object.AttStmt.RawValue);
      break;
    case waunasfPacked:
      require(policy.PackedAttestation());
      result = DoValidateAttestation_Packed(aInput);
      break;
    case waunasfTPM:
      require(policy.TPMAttestation());
      result = DoValidateAttestation_TPM(aInput);
      break;
    case waunasfAndroidKey:
      require(policy.AndroidKeyAttestation());
      result = DoValidateAttestation_AndroidKey(aInput);
      break;
    case waunasfAndroidSafetynet:
      require(false);  // never accepted, whatever the policy
      break;
    case waunasfFidoU2f:
      require(policy.FidoU2FAttestation());
      result = DoValidateAttestation_FidoU2F(aInput);
      break;
    case waunasfApple:
      require(policy.AppleAttestation());
      result = DoValidateAttestation_Apple(aInput);
      break;
    default:
      // A format text that maps to no known format fails with its own message, apart from the
      // policy's "not supported" message.
      Fail(Format(SInvalidAttestationFormat, fmt.c_str()));
  }

  aStatement.AttestationType = result.AttestationType;
  aStatement.AttestationTrustPath = result.AttestationTrustPath;
  aStatement.AttestationIntermediates = result.AttestationIntermediates;
  aStatement.AttestationGuid =
      result.AttestationGuid.empty() ? object.AuthData.CredentialData.GetAaguidAsHex() : result.AttestationGuid;
}

// ---- Metadata and trust path ---------------------------------------------------------------------------

namespace {

bool IsZeroAaguid(const std::string& aHex) {
  // An all-zero AAGUID means the model has no AAGUID of its own. Empty text also counts as zero,
  // because find_first_not_of then returns npos.
  return aHex.find_first_not_of('0') == std::string::npos;
}

// The attestation type the model's metadata names, and its roots.
void ApplyModel(TqrvWebAuthnValidateAttestationStatement& aStatement,
                const TqrvWebAuthnAuthenticatorAttestationTypes& aTypes, const std::string& aRoots) {
  aStatement.AttestationTypes = aTypes;
  // When the model lists several types, the first match wins in this order: basic full, then
  // AttCA, then AnonCA. If none of these is listed, the type the format's check gave is kept.
  if (aTypes.count(waunaatBasicFull))
    aStatement.AttestationType = waunatBasic;
  else if (aTypes.count(waunaatATTCA))
    aStatement.AttestationType = waunatAttCa;
  else if (aTypes.count(waunaatANONCA))
    aStatement.AttestationType = waunatAnonCa;
  aStatement.AttestationRootCertificates = aRoots;
}

}  // namespace

void TqrvWebAuthn_Server::DoApplyMetadata(TqrvWebAuthnValidateAttestationStatement& aStatement) {
  // Only certificate-bearing formats are looked up; "none" and any other format leave the metadata
  // fields as they were.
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
  // U2F models (and any authenticator without an AAGUID) are listed by the
  // key identifier of their attestation certificate.
  std::string keyIdentifier;
  // The key identifier is only computed when a trust path exists; otherwise the lookup goes by
  // AAGUID alone.
  if ((aStatement.Fmt == waunasfFidoU2f || IsZeroAaguid(aStatement.AttestationGuid)) &&
      !aStatement.AttestationTrustPath.empty())
    keyIdentifier = GetCertificateKeyIdentifier(Base64URLDecode(aStatement.AttestationTrustPath));
  // A fresh client comes from the virtual factory for each lookup, so a subclass can point lookups
  // at other settings.
  const TqrvWebAuthn_MDS::TModel model = CreateMetadataClient()->FindModel(aStatement.AttestationGuid, keyIdentifier);
  // Recorded before the found test, so an unlisted model still reports whether a verified BLOB was
  // asked.
  aStatement.MetadataVerified = model.Verified;
  if (!model.Found) {
    // An unlisted model records an empty root list instead of leaving the field unset.
    aStatement.AttestationRootCertificates = "[]";
    return;
  }
  // An authenticator whose keys are known to be compromised attests nothing.
  for (const char* refused : {"REVOKED", "USER_VERIFICATION_BYPASS", "ATTESTATION_KEY_COMPROMISE",
                              "USER_KEY_REMOTE_COMPROMISE", "USER_KEY_PHYSICAL_COMPROMISE"})
    if (model.Status == refused) Fail(Format(SAuthenticatorStatus, refused));
  // Each status in the refused list has already thrown above, so from here on the model is usable.
  aStatement.AuthenticatorDescription = model.Description;
  ApplyModel(aStatement, model.Types, model.RootCertificates);
}

void TqrvWebAuthn_Server::DoValidateAttestationTrust(TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                                     TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWSWebAuthnAttestation_Policy& policy = aCeremony.Options().AttestationPolicy();
  // The policy is read from the ceremony's snapshot, so an options change mid-ceremony has no
  // effect here.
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
      // The checks run in order (trust path, then verified metadata, then roots), and the first
      // one missing decides the error message.
      if (aStatement.AttestationTrustPath.empty()) Fail(Format(SFieldEmpty, "Attestation Trust Path"));
      if (!aStatement.MetadataVerified) Fail(SMetadataNotVerified);
      if (aStatement.AttestationRootCertificates.empty()) Fail(Format(SFieldEmpty, "Attestation Root Certificate"));
      // Only the metadata's roots are anchors; the statement's own further
      // certificates may only link the attestation certificate to one.
      const std::vector<TBytes> roots = Base64URLToBytesList(aStatement.AttestationRootCertificates);
      // The leaf is the attestation certificate, and the intermediates come only from the
      // statement. Neither is trusted; just the roots are anchors.
      const TBytes leaf = Base64URLDecode(aStatement.AttestationTrustPath);
      std::vector<TBytes> intermediates;
      for (const std::string& certificate : aStatement.AttestationIntermediates)
        intermediates.push_back(Base64URLDecode(certificate));
      if (!VerifyCertificateChainToAnchors(roots, leaf, intermediates)) Fail(STrustPathNotVerified);
      break;
    }
  }
}

}  // namespace qrv
