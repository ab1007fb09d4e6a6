// WebAuthn enumerations shared by every WebAuthn unit, and the texts and
// numbers they have on the wire (JSON bodies, COSE keys, TPM structures).
//
// All enumerations are plain (unscoped) enums in namespace qrv, so their
// values read as in the rest of the system: `waunalgES256`, `waunrsUndefined`.
// Values are in declaration order; never reorder them (ordinals are used for
// ordered iteration, e.g. the fallback algorithm list).
//
// Text comparisons are exact and case-sensitive unless noted.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "qrvWebAuthn_Algorithms.h"

namespace qrv {

enum TqrvWebAuthnUserVerification : std::uint8_t {
  waunuvPreferred,
  waunuvRequired,
  waunuvDiscouraged
};

enum TqrvWebAuthnResidentKey : std::uint8_t {
  waunrkPreferred,
  waunrkRequired,
  waunrkDiscouraged
};

enum TqrvWebAuthnAttestation : std::uint8_t {
  waunaNone,
  waunaIndirect,
  waunaDirect,
  waunaEnterprise
};

enum TqrvWebAuthnAttachment : std::uint8_t {
  waunamAllSupported,
  waunamCrossPlatform,
  waunamPlatform
};

enum TqrvWebAuthnRegistrationState : std::uint8_t {
  waunrsUndefined,
  waunrsRegistrationOptions,
  waunrsRegistrationOptionsExpired,
  waunrsRegistrationVerify
};

enum TqrvWebAuthnAuthenticationState : std::uint8_t {
  waunasUndefined,
  waunasAuthenticationOptions,
  waunasAuthenticationOptionsExpired,
  waunasAuthenticationVerify
};

enum TqrvWebAuthnBackupEligibility : std::uint8_t {
  waunbeUndefined,
  waunbeSingleDevice,
  waunbeMultiDevice
};

enum TqrvWebAuthnCOSEKeyType : std::uint8_t {
  wauncktUnknown,
  wauncktOKP,
  wauncktEC2,
  wauncktRSA
};

// TqrvWebAuthnAlgorithm (credential algorithms) and TqrvWebAuthnTpmAlgIdHash
// are defined in qrvWebAuthn_Algorithms.h, with the signature layer.
// A set of algorithms; iterates in ordinal order (ES256 ... RS1, EdDSA).
using TqrvWebAuthnAlgorithms = std::set<TqrvWebAuthnAlgorithm>;

enum TqrvWebAuthnAlgorithmCurve : std::uint8_t {
  waunalgcUnknown,
  waunalgcP256,
  waunalgcP384,
  waunalgcP521,
  waunalgcX25519,
  waunalgcX448,
  waunalgcEd25519,
  waunalgcEd448
};

enum TqrvWebAuthnAttestationType : std::uint8_t {
  waunatNone,
  waunatBasic,
  waunatSelf,
  waunatAttCa,
  waunatAnonCa
};

// (The spelling "Stament" is the established name of this type.)
enum TqrvWebAuthnAttestationStamentFormat : std::uint8_t {
  waunasfUnknown,
  waunasfNone,
  waunasfPacked,
  waunasfTPM,
  waunasfAndroidKey,
  waunasfAndroidSafetynet,
  waunasfFidoU2f,
  waunasfApple
};

// Attestation types as the metadata statements name them.
enum TqrvWebAuthnAuthenticatorAttestationType : std::uint8_t {
  waunaatBasicFull,
  waunaatBasicSurrogate,
  waunaatECDAA,
  waunaatATTCA,
  waunaatANONCA,
  waunaatNONE
};
using TqrvWebAuthnAuthenticatorAttestationTypes = std::set<TqrvWebAuthnAuthenticatorAttestationType>;

enum TqrvWebAuthnHTTPRequestMethod : std::uint8_t {
  waunhrmUnknown,
  waunhrmRegistrationOptions,
  waunhrmRegistrationVerify,
  waunhrmAuthenticationOptions,
  waunhrmAuthenticationVerify
};

// ---- TPM (TPMT_PUBLIC / TPMS_ATTEST) codes ---------------------------------

// TPMI_ALG_PUBLIC: 0x0001 RSA, 0x0023 ECC.
enum TqrvWebAuthnTpmAlgPublic : std::uint8_t {
  wauntapUnknown,
  wauntapRSA,
  wauntapECC
};

// TPMA_OBJECT bits that are recognised (the comment gives the bit number).
enum TqrvWebAuthnTpmObjectAttribute : std::uint8_t {
  wauntoaFixedTpm,              // 1
  wauntoaStClear,               // 2
  wauntoaFixedParent,           // 4
  wauntoaSensitiveDataOrigin,   // 5
  wauntoaUserWithAuth,          // 6
  wauntoaAdminWithPolicy,       // 7
  wauntoaNoDa,                  // 10
  wauntoaEncryptedDuplication,  // 11
  wauntoaRestricted,            // 16
  wauntoaDecrypt,               // 17
  wauntoaSignEncrypt,           // 18
  wauntoaX509Sign               // 19
};
using TqrvWebAuthnTpmObjectAttributes = std::set<TqrvWebAuthnTpmObjectAttribute>;

// TPMI_ALG_SYM_OBJECT, TPMI_ALG_RSA_SCHEME, TPMI_ALG_ECC_SCHEME, TPMI_ALG_KDF:
// only TPM_ALG_NULL (0x0010) is accepted.
enum TqrvWebAuthnTpmiAlgSymObject : std::uint8_t { wautasoUnknown, wautasoTpmAlgNull };
enum TqrvWebAuthnTpmiAlgRsaScheme : std::uint8_t { wautarsUnknown, wautarsTpmAlgNull };
enum TqrvWebAuthnTpmiAlgEccScheme : std::uint8_t { wautaesUnknown, wautaesTpmAlgNull };
enum TqrvWebAuthnTpmiAlgKdf : std::uint8_t { wautakUnknown, wautakTpmAlgNull };

// TPMI_ECC_CURVE: 0x0003 NIST P-256, 0x0004 P-384, 0x0005 P-521.
enum TqrvWebAuthnTpmiEccCurve : std::uint8_t {
  wautecUnknown,
  wautecTpmEccNistP256,
  wautecTpmEccNistP384,
  wautecTpmEccNistP521
};
// The P-521 curve is also known under this (historical) name.
constexpr TqrvWebAuthnTpmiEccCurve wautecTpmEccNistP512 = wautecTpmEccNistP521;

// ---- Wire texts --------------------------------------------------------------
// Writers give the text of a value; readers map a text back. Readers of the
// preference enumerations never fail: unknown texts (also other letter case)
// give the default value.

std::string UserVerificationToText(TqrvWebAuthnUserVerification aValue);   // "preferred" ...
TqrvWebAuthnUserVerification TextToUserVerification(std::string_view aText);  // default waunuvPreferred

std::string ResidentKeyToText(TqrvWebAuthnResidentKey aValue);             // "preferred" ...
TqrvWebAuthnResidentKey TextToResidentKey(std::string_view aText);         // default waunrkPreferred

std::string AttestationToText(TqrvWebAuthnAttestation aValue);             // "none" ...
TqrvWebAuthnAttestation TextToAttestation(std::string_view aText);         // default waunaNone

std::string AttachmentToText(TqrvWebAuthnAttachment aValue);               // "all", "cross-platform", "platform"
TqrvWebAuthnAttachment TextToAttachment(std::string_view aText);           // default waunamAllSupported

// "es256", "es384", "es512", "rs256", "rs384", "rs512", "eddsa"; waunalgRS1 gives "".
std::string AlgorithmToText(TqrvWebAuthnAlgorithm aValue);
// Exact match of the seven texts; anything else throws EqrvError("Unknown Algorithm").
TqrvWebAuthnAlgorithm TextToAlgorithm(std::string_view aText);
// Non-throwing variant: false for an unknown text.
bool TryTextToAlgorithm(std::string_view aText, TqrvWebAuthnAlgorithm& aValue);

// COSE identifiers (-7, -35, -36, -257, -258, -259, -65535, -8).
std::int32_t AlgorithmToCOSE(TqrvWebAuthnAlgorithm aValue);
// Any other identifier throws EqrvError("Unknown Algorithm").
TqrvWebAuthnAlgorithm COSEToAlgorithm(std::int64_t aIdentifier);
bool TryCOSEToAlgorithm(std::int64_t aIdentifier, TqrvWebAuthnAlgorithm& aValue);

// "none", "packed", "tpm", "android-key", "android-safetynet", "fido-u2f",
// "apple"; waunasfUnknown gives "". Reading: anything else -> waunasfUnknown.
std::string AttestationStatementFormatToText(TqrvWebAuthnAttestationStamentFormat aValue);
TqrvWebAuthnAttestationStamentFormat TextToAttestationStatementFormat(std::string_view aText);

// "basic_full", "basic_surrogate", "ecdaa", "attca", "anonca"; other -> waunaatNONE.
TqrvWebAuthnAuthenticatorAttestationType TextToAuthenticatorAttestationType(std::string_view aText);
// The reverse ("none" for waunaatNONE), for logs and metadata texts.
std::string AuthenticatorAttestationTypeToText(TqrvWebAuthnAuthenticatorAttestationType aValue);

// "none", "basic", "self", "attca", "anonca" (messages of the attestation policy).
std::string AttestationTypeToText(TqrvWebAuthnAttestationType aValue);

// "authentication_options", "authentication_options_expired",
// "authentication_verify"; every other value "undefined".
std::string AuthenticationStateToText(TqrvWebAuthnAuthenticationState aValue);
// "registration_options", "registration_options_expired",
// "registration_verify"; every other value "undefined".
std::string RegistrationStateToText(TqrvWebAuthnRegistrationState aValue);

// COSE key labels: kty 1/2/3 -> OKP/EC2/RSA, other -> wauncktUnknown.
TqrvWebAuthnCOSEKeyType COSEToKeyType(std::int64_t aValue);
// crv 1..7 -> P256, P384, P521, X25519, X448, Ed25519, Ed448; other -> waunalgcUnknown.
TqrvWebAuthnAlgorithmCurve COSEToAlgorithmCurve(std::int64_t aValue);

// TPM codes.
TqrvWebAuthnTpmAlgPublic TpmToAlgPublic(std::uint16_t aValue);
TqrvWebAuthnTpmAlgIdHash TpmToAlgIdHash(std::uint16_t aValue);
TqrvWebAuthnTpmObjectAttributes TpmToObjectAttributes(std::uint32_t aValue);
TqrvWebAuthnTpmiEccCurve TpmToEccCurve(std::uint16_t aValue);
constexpr std::uint16_t TPM_ALG_NULL = 0x0010;
// Enumerator names as text ("wauntaihSHA256", "wautecTpmEccNistP256"), for messages.
std::string TpmAlgIdHashToText(TqrvWebAuthnTpmAlgIdHash aValue);
std::string TpmEccCurveToText(TqrvWebAuthnTpmiEccCurve aValue);

}  // namespace qrv
