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
  attestation::VerifyNone(aAttStmt);
}

TqrvAttestationResult TqrvWebAuthn_Server::DoValidateAttestation_Packed(const TqrvAttestationInput& aInput) {
  const auto& object = aInput.AttestationObject;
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
  auto require = [&fmt](bool aAllowed) {
    if (!aAllowed) Fail(Format(SAttestationNotSupported, fmt.c_str()));
  };

  TqrvAttestationResult result;
  aStatement.Fmt = TextToAttestationStatementFormat(fmt);
  switch (aStatement.Fmt) {
    case waunasfNone:
      require(policy.NoneAttestation());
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
      Fail(Format(SInvalidAttestationFormat, fmt.c_str()));
  }

  aStatement.AttestationType = result.AttestationType;
  aStatement.AttestationTrustPath = result.AttestationTrustPath;
  aStatement.AttestationRootCertificates = result.AttestationRootCertificates;
  aStatement.AttestationGuid =
      result.AttestationGuid.empty() ? object.AuthData.CredentialData.GetAaguidAsHex() : result.AttestationGuid;
}

// ---- Metadata and trust path ---------------------------------------------------------------------------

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

void TqrvWebAuthn_Server::DoValidateAttestationTrust(TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                                     TqrvWebAuthnValidateAttestationStatement& aStatement) {
  const TqrvWSWebAuthnAttestation_Policy& policy = aCeremony.Options().AttestationPolicy();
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

}  // namespace qrv
