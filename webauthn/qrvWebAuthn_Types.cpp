/*
 * Converts between the engine's WebAuthn enums and the text, COSE numbers and TPM codes that
 * appear in messages and attestation data. Most text-to-enum functions match exact, case-sensitive
 * text and fall back to a default member (preferred, none, all or unknown) for anything else.
 * Algorithm lookups are the exception: the Try forms report failure through a bool and leave the
 * output untouched, while the plain forms throw EqrvError with the shared "Unknown Algorithm"
 * text. Enum-to-text functions give the default's text both for the default member and for any
 * value outside the switch.
 */
#include "qrvWebAuthn_Types.h"

#include "qrvBase.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv {

namespace {
// The one message every failed algorithm conversion throws.
constexpr const char* kUnknownAlgorithm = "Unknown Algorithm";
}

// waunuvPreferred, and any value not listed, fall out of the switch to "preferred".
std::string UserVerificationToText(TqrvWebAuthnUserVerification aValue) {
  switch (aValue) {
    case waunuvRequired: return "required";
    case waunuvDiscouraged: return "discouraged";
    case waunuvPreferred: break;
  }
  return "preferred";
}

// Matching is exact, so "Required" maps to preferred.
TqrvWebAuthnUserVerification TextToUserVerification(std::string_view aText) {
  if (aText == "required") return waunuvRequired;
  if (aText == "discouraged") return waunuvDiscouraged;
  return waunuvPreferred;
}

std::string ResidentKeyToText(TqrvWebAuthnResidentKey aValue) {
  switch (aValue) {
    case waunrkRequired: return "required";
    case waunrkDiscouraged: return "discouraged";
    case waunrkPreferred: break;
  }
  return "preferred";
}

// The same exact, case-sensitive matching as for user verification, with preferred as the
// fallback.
TqrvWebAuthnResidentKey TextToResidentKey(std::string_view aText) {
  if (aText == "required") return waunrkRequired;
  if (aText == "discouraged") return waunrkDiscouraged;
  return waunrkPreferred;
}

std::string AttestationToText(TqrvWebAuthnAttestation aValue) {
  switch (aValue) {
    case waunaIndirect: return "indirect";
    case waunaDirect: return "direct";
    case waunaEnterprise: return "enterprise";
    case waunaNone: break;
  }
  return "none";
}

// Unrecognised text, including an empty string, gives none.
TqrvWebAuthnAttestation TextToAttestation(std::string_view aText) {
  if (aText == "indirect") return waunaIndirect;
  if (aText == "direct") return waunaDirect;
  if (aText == "enterprise") return waunaEnterprise;
  return waunaNone;
}

// All-supported is written as "all", and TextToAttachment maps that or any other unknown text back
// to all-supported.
std::string AttachmentToText(TqrvWebAuthnAttachment aValue) {
  switch (aValue) {
    case waunamCrossPlatform: return "cross-platform";
    case waunamPlatform: return "platform";
    case waunamAllSupported: break;
  }
  return "all";
}

TqrvWebAuthnAttachment TextToAttachment(std::string_view aText) {
  if (aText == "cross-platform") return waunamCrossPlatform;
  if (aText == "platform") return waunamPlatform;
  return waunamAllSupported;
}

// RS1 has no name and yields an empty string, so it cannot be reached from text; only
// TryCOSEToAlgorithm produces it.
std::string AlgorithmToText(TqrvWebAuthnAlgorithm aValue) {
  switch (aValue) {
    case waunalgES256: return "es256";
    case waunalgES384: return "es384";
    case waunalgES512: return "es512";
    case waunalgRS256: return "rs256";
    case waunalgRS384: return "rs384";
    case waunalgRS512: return "rs512";
    case waunalgEdDSA: return "eddsa";
    case waunalgRS1: break;
  }
  return "";
}

// A linear search over seven lower-case names; "ES256" finds nothing and aValue keeps whatever it
// held.
bool TryTextToAlgorithm(std::string_view aText, TqrvWebAuthnAlgorithm& aValue) {
  static constexpr struct { std::string_view text; TqrvWebAuthnAlgorithm value; } kTable[] = {
      {"es256", waunalgES256}, {"es384", waunalgES384}, {"es512", waunalgES512},
      {"rs256", waunalgRS256}, {"rs384", waunalgRS384}, {"rs512", waunalgRS512},
      {"eddsa", waunalgEdDSA}};
  for (const auto& e : kTable) {
    if (e.text == aText) {
      aValue = e.value;
      return true;
    }
  }
  return false;
}

TqrvWebAuthnAlgorithm TextToAlgorithm(std::string_view aText) {
  TqrvWebAuthnAlgorithm v;
  // On failure v stays unset, but the throw means it is never returned.
  if (!TryTextToAlgorithm(aText, v)) throw EqrvError(kUnknownAlgorithm);
  return v;
}

std::int32_t AlgorithmToCOSE(TqrvWebAuthnAlgorithm aValue) {
  // One table for the engine and the signature layer.
  const int identifier = WebAuthnAlgorithmCOSEIdentifier(aValue);
  // Zero means the shared table has no identifier for this value.
  if (identifier == 0) throw EqrvError(kUnknownAlgorithm);
  return identifier;
}

// Unlike the text table, this mapping also accepts RS1; for example, -7 gives ES256 and -8 gives
// EdDSA.
bool TryCOSEToAlgorithm(std::int64_t aIdentifier, TqrvWebAuthnAlgorithm& aValue) {
  switch (aIdentifier) {
    case -7: aValue = waunalgES256; return true;
    case -35: aValue = waunalgES384; return true;
    case -36: aValue = waunalgES512; return true;
    case -257: aValue = waunalgRS256; return true;
    case -258: aValue = waunalgRS384; return true;
    case -259: aValue = waunalgRS512; return true;
    case -65535: aValue = waunalgRS1; return true;
    case -8: aValue = waunalgEdDSA; return true;
    default: return false;
  }
}

TqrvWebAuthnAlgorithm COSEToAlgorithm(std::int64_t aIdentifier) {
  TqrvWebAuthnAlgorithm v;
  if (!TryCOSEToAlgorithm(aIdentifier, v)) throw EqrvError(kUnknownAlgorithm);
  return v;
}

// Unknown gives an empty string, which TextToAttestationStatementFormat maps back to unknown.
std::string AttestationStatementFormatToText(TqrvWebAuthnAttestationStamentFormat aValue) {
  switch (aValue) {
    case waunasfNone: return "none";
    case waunasfPacked: return "packed";
    case waunasfTPM: return "tpm";
    case waunasfAndroidKey: return "android-key";
    case waunasfAndroidSafetynet: return "android-safetynet";
    case waunasfFidoU2f: return "fido-u2f";
    case waunasfApple: return "apple";
    case waunasfUnknown: break;
  }
  return "";
}

TqrvWebAuthnAttestationStamentFormat TextToAttestationStatementFormat(std::string_view aText) {
  if (aText == "none") return waunasfNone;
  if (aText == "packed") return waunasfPacked;
  if (aText == "tpm") return waunasfTPM;
  if (aText == "android-key") return waunasfAndroidKey;
  if (aText == "android-safetynet") return waunasfAndroidSafetynet;
  if (aText == "fido-u2f") return waunasfFidoU2f;
  if (aText == "apple") return waunasfApple;
  return waunasfUnknown;
}

// Any unrecognised text, including "none", gives waunaatNONE.
TqrvWebAuthnAuthenticatorAttestationType TextToAuthenticatorAttestationType(std::string_view aText) {
  if (aText == "basic_full") return waunaatBasicFull;
  if (aText == "basic_surrogate") return waunaatBasicSurrogate;
  if (aText == "ecdaa") return waunaatECDAA;
  if (aText == "attca") return waunaatATTCA;
  if (aText == "anonca") return waunaatANONCA;
  return waunaatNONE;
}

std::string AuthenticatorAttestationTypeToText(TqrvWebAuthnAuthenticatorAttestationType aValue) {
  switch (aValue) {
    case waunaatBasicFull: return "basic_full";
    case waunaatBasicSurrogate: return "basic_surrogate";
    case waunaatECDAA: return "ecdaa";
    case waunaatATTCA: return "attca";
    case waunaatANONCA: return "anonca";
    case waunaatNONE: break;
  }
  return "none";
}

// Only a text form exists here; no reverse conversion is provided.
std::string AttestationTypeToText(TqrvWebAuthnAttestationType aValue) {
  switch (aValue) {
    case waunatBasic: return "basic";
    case waunatSelf: return "self";
    case waunatAttCa: return "attca";
    case waunatAnonCa: return "anonca";
    case waunatNone: break;
  }
  return "none";
}

std::string AuthenticationStateToText(TqrvWebAuthnAuthenticationState aValue) {
  switch (aValue) {
    case waunasAuthenticationOptions: return "authentication_options";
    case waunasAuthenticationOptionsExpired: return "authentication_options_expired";
    case waunasAuthenticationVerify: return "authentication_verify";
    case waunasUndefined: break;
  }
  return "undefined";
}

// These texts appear in the state errors raised by the registration ceremony, such as the expected
// "registration_options".
std::string RegistrationStateToText(TqrvWebAuthnRegistrationState aValue) {
  switch (aValue) {
    case waunrsRegistrationOptions: return "registration_options";
    case waunrsRegistrationOptionsExpired: return "registration_options_expired";
    case waunrsRegistrationVerify: return "registration_verify";
    case waunrsUndefined: break;
  }
  return "undefined";
}

// Only key types 1 to 3 are recognised; any other value, including 0 or negatives, gives unknown.
TqrvWebAuthnCOSEKeyType COSEToKeyType(std::int64_t aValue) {
  switch (aValue) {
    case 1: return wauncktOKP;
    case 2: return wauncktEC2;
    case 3: return wauncktRSA;
    default: return wauncktUnknown;
  }
}

// Curve identifiers 1 to 7 are mapped; any other value gives unknown.
TqrvWebAuthnAlgorithmCurve COSEToAlgorithmCurve(std::int64_t aValue) {
  switch (aValue) {
    case 1: return waunalgcP256;
    case 2: return waunalgcP384;
    case 3: return waunalgcP521;
    case 4: return waunalgcX25519;
    case 5: return waunalgcX448;
    case 6: return waunalgcEd25519;
    case 7: return waunalgcEd448;
    default: return waunalgcUnknown;
  }
}

// Only the RSA and ECC public-area types are recognised; every other code gives unknown.
TqrvWebAuthnTpmAlgPublic TpmToAlgPublic(std::uint16_t aValue) {
  switch (aValue) {
    case 0x0001: return wauntapRSA;
    case 0x0023: return wauntapECC;
    default: return wauntapUnknown;
  }
}

// Four hash identifiers are recognised; any other code gives unknown.
TqrvWebAuthnTpmAlgIdHash TpmToAlgIdHash(std::uint16_t aValue) {
  switch (aValue) {
    case 0x0004: return wauntaihSHA1;
    case 0x000B: return wauntaihSHA256;
    case 0x000C: return wauntaihSHA384;
    case 0x000D: return wauntaihSHA512;
    default: return wauntaihUnknown;
  }
}

// Each listed bit that is set adds its attribute, and unlisted bits such as 0, 3 or 8 are ignored;
// for example, 0x62 sets bits 1, 5 and 6, giving FixedTpm, SensitiveDataOrigin and UserWithAuth.
TqrvWebAuthnTpmObjectAttributes TpmToObjectAttributes(std::uint32_t aValue) {
  static constexpr struct { int bit; TqrvWebAuthnTpmObjectAttribute value; } kBits[] = {
      {1, wauntoaFixedTpm},          {2, wauntoaStClear},
      {4, wauntoaFixedParent},       {5, wauntoaSensitiveDataOrigin},
      {6, wauntoaUserWithAuth},      {7, wauntoaAdminWithPolicy},
      {10, wauntoaNoDa},             {11, wauntoaEncryptedDuplication},
      {16, wauntoaRestricted},       {17, wauntoaDecrypt},
      {18, wauntoaSignEncrypt},      {19, wauntoaX509Sign}};
  TqrvWebAuthnTpmObjectAttributes result;
  for (const auto& b : kBits) {
    if (aValue & (std::uint32_t{1} << b.bit)) result.insert(b.value);
  }
  return result;
}

// Only the three NIST curves are recognised; any other code gives unknown.
TqrvWebAuthnTpmiEccCurve TpmToEccCurve(std::uint16_t aValue) {
  switch (aValue) {
    case 0x0003: return wautecTpmEccNistP256;
    case 0x0004: return wautecTpmEccNistP384;
    case 0x0005: return wautecTpmEccNistP521;
    default: return wautecUnknown;
  }
}

// The texts here are the enum names themselves, unlike the protocol spellings used by the other
// converters.
std::string TpmAlgIdHashToText(TqrvWebAuthnTpmAlgIdHash aValue) {
  switch (aValue) {
    case wauntaihSHA1: return "wauntaihSHA1";
    case wauntaihSHA256: return "wauntaihSHA256";
    case wauntaihSHA384: return "wauntaihSHA384";
    case wauntaihSHA512: return "wauntaihSHA512";
    case wauntaihUnknown: break;
  }
  return "wauntaihUnknown";
}

std::string TpmEccCurveToText(TqrvWebAuthnTpmiEccCurve aValue) {
  switch (aValue) {
    case wautecTpmEccNistP256: return "wautecTpmEccNistP256";
    case wautecTpmEccNistP384: return "wautecTpmEccNistP384";
    case wautecTpmEccNistP521: return "wautecTpmEccNistP521";
    case wautecUnknown: break;
  }
  return "wautecUnknown";
}

}  // namespace qrv
