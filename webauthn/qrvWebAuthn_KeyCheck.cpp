/*
 * Checks that a credential public key read from COSE fits its declared algorithm, reporting each
 * mismatch through Fail or FailExpected. First the key type must match the algorithm family. EdDSA
 * keys must use Ed25519 with an X of the fixed length. ECDSA keys must be on the algorithm's curve
 * with a point that imports. RSA keys need an odd exponent of at least 3 and a modulus of at least
 * kMinimumRSABits bits.
 */
#include "qrvWebAuthn_KeyCheck.h"

#include "qrvBase64.h"
#include "qrvSSL_ES.h"
#include "qrvSSL_EdDSA.h"
#include "qrvSSL_RSA.h"
#include "qrvWebAuthn_Classes_AuthData.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

namespace {

constexpr int kMinimumRSABits = 2048;

const char* KeyTypeText(TqrvWebAuthnCOSEKeyType aKty) {
  switch (aKty) {
    case wauncktOKP: return "OKP";
    case wauncktEC2: return "EC2";
    case wauncktRSA: return "RSA";
    default: return "Unknown";
  }
}

bool IsRSAAlgorithm(TqrvWebAuthnAlgorithm aAlg) {
  return aAlg == waunalgRS256 || aAlg == waunalgRS384 || aAlg == waunalgRS512 || aAlg == waunalgRS1;
}

TqrvWebAuthnAlgorithmCurve CurveOf(TqrvWebAuthnAlgorithm aAlg) {
  switch (aAlg) {
    case waunalgES256: return waunalgcP256;
    case waunalgES384: return waunalgcP384;
    case waunalgES512: return waunalgcP521;
    default: return waunalgcUnknown;
  }
}

}  // namespace

void ValidateCredentialPublicKey(const TqrvWebAuthn_CredentialPublicKey& aKey) {
  const bool rsa = IsRSAAlgorithm(aKey.Alg);
  const bool eddsa = aKey.Alg == waunalgEdDSA;
  // Any algorithm that is neither RSA nor EdDSA expects EC2, including an unknown one, for which
  // CurveOf then yields waunalgcUnknown.
  const TqrvWebAuthnCOSEKeyType expectedKty = rsa ? wauncktRSA : eddsa ? wauncktOKP : wauncktEC2;
  if (aKey.Kty != expectedKty)
    FailExpected("CredentialPublicKey.Kty", KeyTypeText(aKey.Kty), KeyTypeText(expectedKty));

  if (eddsa) {
    // Only Ed25519 is verified; its public key is exactly 32 bytes.
    if (aKey.ECC.Crv != waunalgcEd25519)
      FailExpected("CredentialPublicKey.Crv", std::to_string(aKey.ECC.Crv), std::to_string(waunalgcEd25519));
    if (Base64URLDecode(aKey.ECC.XCoordinate).size() != kEd25519PublicKeyBytes)
      Fail(Format(SInvalidValue, "CredentialPublicKey.X"));
    return;
  }

  if (!rsa) {
    const TqrvWebAuthnAlgorithmCurve expectedCrv = CurveOf(aKey.Alg);
    if (aKey.ECC.Crv != expectedCrv)
      FailExpected("CredentialPublicKey.Crv", std::to_string(aKey.ECC.Crv), std::to_string(expectedCrv));
    // The point is checked by importing it from the raw COSE bytes; the imported key itself is
    // discarded.
    if (!ECPublicKeyFromCOSE(aKey.RawCredentialPublicKey)) Fail(Format(SInvalidValue, "CredentialPublicKey.Point"));
    return;
  }

  const TBytes exponent = Base64URLDecode(aKey.RSA.PublicExponentE);
  // Leading zero bytes are skipped so that only significant bytes count toward the size.
  std::size_t first = 0;
  while (first < exponent.size() && exponent[first] == 0) ++first;
  const bool odd = !exponent.empty() && (exponent.back() & 1) != 0;
  // For example, 01 00 01 (65537) is odd with three significant bytes and passes; 00 03 passes
  // with one byte of 3; 01 fails as below 3; an empty exponent fails as not odd.
  const bool atLeastThree = exponent.size() - first > 1 || (first < exponent.size() && exponent[first] >= 3);
  if (!odd || !atLeastThree) Fail(Format(SInvalidValue, "CredentialPublicKey.E"));
  // The key's size is all this needs; the key itself is imported when a
  // signature is checked with it.
  const int bits = RSAPublicKeyBitsFromCOSE(aKey.RawCredentialPublicKey);
  // For example, a 1024-bit modulus fails here, while 2048 bits or more passes.
  if (bits < kMinimumRSABits)
    FailExpected("CredentialPublicKey.N bits", std::to_string(bits), std::to_string(kMinimumRSABits) + " or more");
}

}  // namespace qrv
