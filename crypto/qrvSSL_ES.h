// EC public keys and ECDSA verification (P-256, P-384, P-521), on OpenSSL's
// EVP interfaces.
#pragma once

#include <string>

#include "qrvBase.h"
#include "qrvSSL_Handles.h"

namespace qrv {

// The EC public key of a COSE key JSON ("-1" crv 1/2/3, "-2" x, "-3" y, the
// coordinates as base64url). Empty handle when the curve is unknown, a member
// is missing or not of its kind, or the point is not a valid point of the
// curve.
TEVPPKeyPtr ECPublicKeyFromCOSE(const std::string& coseKeyJSON);

// The certificate's public key (any type; empty when it has none). Raises
// "Failed to parse PEM certificate." when the PEM does not parse.
TEVPPKeyPtr ECPublicKeyFromCertificate(const TBytes& certificatePEM);
// The same for a certificate already parsed (null: as a PEM that does not parse).
TEVPPKeyPtr ECPublicKeyFromCertificate(X509* certificate);

// The affine coordinates of an EC key, big-endian in their minimal form (a
// coordinate whose top byte is zero comes out shorter than the field).
// Raises "Key is not EC" (also for no key), "Failed to get EC_KEY" or
// "Failed to get affine coordinates".
void GetECPublicKeyCoordinates(EVP_PKEY* key, TBytes& x, TBytes& y);

// The curve NID of an EC key (415 P-256, 715 P-384, 716 P-521), 0 for no
// key, a key that is not EC or a curve without a name.
int GetECPublicKeyCurve(EVP_PKEY* key);

// True when the COSE key's alg ("3") equals `coseIdentifier`, its curve
// ("-1") is the key's, and its coordinates ("-2", "-3") are the key's as
// numbers (compared as fixed-width field elements, so a leading zero byte on
// either side does not matter). A missing member answers false. Raises as
// GetECPublicKeyCoordinates does.
bool ECPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key);

// ECDSA verification of a DER signature over a digest (the digest is used as
// given, of any length). False for a signature that does not verify; raises
// "Failed to extract EC key from public key." for no key or a non-EC key.
bool ECDSAVerifyDigest(EVP_PKEY* key, const TBytes& digest, const TBytes& signature);

// ECDSAVerifyDigest in two steps, for many verifications with one key: the
// context (raises as ECDSAVerifyDigest does for no key or a non-EC key; empty
// when OpenSSL refuses) and a verification with it (false for an empty
// context). A context serves one thread at a time.
TEVPPKeyCtxPtr ECDSAVerifyContext(EVP_PKEY* key);
bool ECDSAVerifyDigestWith(EVP_PKEY_CTX* context, const TBytes& digest, const TBytes& signature);

// ECDSAVerifyDigest with the certificate's key. Raises "Failed to parse PEM
// certificate." or "Failed to extract public key from certificate.".
bool ECDSAVerifyWithCertificate(const TBytes& certificatePEM, const TBytes& digest,
                                const TBytes& signature);
// The same for a certificate already parsed (null: as a PEM that does not parse).
bool ECDSAVerifyWithCertificate(X509* certificate, const TBytes& digest, const TBytes& signature);

}  // namespace qrv
