// The attestation statement formats, one source file each:
//
//   qrvWebAuthn_Attestation_None.cpp        "none"
//   qrvWebAuthn_Attestation_Packed.cpp      "packed" (full and self)
//   qrvWebAuthn_Attestation_FidoU2F.cpp     "fido-u2f"
//   qrvWebAuthn_Attestation_TPM.cpp         "tpm"
//   qrvWebAuthn_Attestation_AndroidKey.cpp  "android-key"
//   qrvWebAuthn_Attestation_Apple.cpp       "apple"
//   qrvWebAuthn_Attestation_Common.cpp      checks several formats share
//
// Each format is one function: it gets the decoded statement, the
// authenticator data (with the credential key) and the client-data hash,
// runs its checks in order (the first failing one raises EqrvError with its
// message) and returns what it found. The engine decides beforehand whether
// the format is allowed (its policy) and afterwards what the result means
// (metadata, trust path); "android-safetynet" has no function: it is always
// refused.
//
// The steps of the formats are declared in qrvWebAuthn_Attestation_Checks.h.
#pragma once

#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvWSWebAuthn_Options;
class TqrvWebAuthn_AttestationObject;
class TqrvWebAuthn_AttestationObject_AuthData;
class TqrvWebAuthn_AttestationObject_AttSmt_Packed;
class TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F;
class TqrvWebAuthn_AttestationObject_AttSmt_TPM;
class TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey;
class TqrvWebAuthn_AttestationObject_AttSmt_Apple;

// What a format's check needs: the decoded attestation object (statement and
// authenticator data), the SHA-256 of the client data as received, and the
// options of the ceremony (for engines that override a format).
struct TqrvAttestationInput {
  const TqrvWebAuthn_AttestationObject& AttestationObject;
  const TBytes& ClientDataHash;
  const TqrvWSWebAuthn_Options& Options;
};

// What a format's check found.
struct TqrvAttestationResult {
  TqrvWebAuthnAttestationType AttestationType = waunatNone;
  // The attestation certificate as base64url DER text; empty without one.
  std::string AttestationTrustPath;
  // The rest of "x5c" (base64url DER), in order: untrusted intermediates of
  // the chain from the attestation certificate to a metadata root.
  std::vector<std::string> AttestationIntermediates;
  // The AAGUID of the certificate's FIDO extension (32 upper-case hex
  // digits) where the format takes it from there; empty otherwise.
  std::string AttestationGuid;
};

namespace attestation {

// ---- The formats --------------------------------------------------------------------------

// The statement text must be "{}".
void VerifyNone(const std::string& aAttStmt);
TqrvAttestationResult VerifyPacked(const TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement,
                                   const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                   const TBytes& aClientDataHash);
TqrvAttestationResult VerifyFidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement,
                                    const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                    const TBytes& aClientDataHash);
TqrvAttestationResult VerifyTPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                                const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                const TBytes& aClientDataHash);
TqrvAttestationResult VerifyAndroidKey(const TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement,
                                       const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                       const TBytes& aClientDataHash);
TqrvAttestationResult VerifyApple(const TqrvWebAuthn_AttestationObject_AttSmt_Apple& aStatement,
                                  const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                  const TBytes& aClientDataHash);

}  // namespace attestation
}  // namespace qrv
