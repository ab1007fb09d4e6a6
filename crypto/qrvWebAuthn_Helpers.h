// Signature verification by credential algorithm, the digests that belong to
// the algorithms, and byte-list decoding.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvSSL_ES.h"
#include "qrvSSL_EdDSA.h"
#include "qrvSSL_Helpers.h"
#include "qrvSSL_RSA.h"
#include "qrvWebAuthn_Algorithms.h"

namespace qrv {

// The COSE identifier of an algorithm (-7, -35, -36, -257, -258, -259,
// -65535, -8); 0 for a value outside the table.
int WebAuthnAlgorithmCOSEIdentifier(TqrvWebAuthnAlgorithm algorithm);
// The OpenSSL digest NID used with an RSA algorithm (672, 673, 674, 64); 0
// for the EC algorithms and values outside the table.
int WebAuthnAlgorithmRSADigestNid(TqrvWebAuthnAlgorithm algorithm);

// SHA-256 for ES256/RS256, SHA-384 for ES384/RS384, SHA-512 for ES512/RS512,
// SHA-1 for RS1; empty for any other value. EdDSA signs the message itself,
// so for it the "digest" is `data` unchanged: what the verification of the
// algorithm takes, and so what VerifySignatureWithCOSEKey expects.
TBytes GetAlgorithmDigest(TqrvWebAuthnAlgorithm algorithm, const TBytes& data);
// SHA-1/256/384/512 for the TPM hash identifiers; empty for Unknown.
TBytes GetTpmHashDigest(TqrvWebAuthnTpmAlgIdHash hash, const TBytes& data);

// Hashes `data` with the algorithm's digest and verifies `signature` with the
// certificate's key. ES*: false when it does not verify; RS*: true or raises
// (OpenSSL's error text); EdDSA: false when it does not verify or the key is
// not Ed25519. Any other algorithm: false, the certificate is not read. Raises the messages of the certificate key routines.
bool VerifySignatureWithCertificate(TqrvWebAuthnAlgorithm algorithm, const TBytes& certificatePEM,
                                    const TBytes& data, const TBytes& signature);
// The same for a certificate already parsed (null: as a PEM that does not
// parse), so a caller that reads the certificate too parses it once.
bool VerifySignatureWithCertificate(TqrvWebAuthnAlgorithm algorithm, X509* certificate, const TBytes& data,
                                    const TBytes& signature);

// Verifies `signature` over an already computed `digest` with the COSE key.
// ES*: false when it does not verify, raises "Failed to extract EC key from
// public key." when the COSE key gives no key (unknown curve, missing or bad
// coordinates, point off the curve). RS*: true or raises (OpenSSL's error
// text; "Failed to extract RSA key from public key." when the COSE key gives
// no key). EdDSA: `digest` is the signed message itself (GetAlgorithmDigest);
// false when it does not verify or the COSE key gives no Ed25519 key. Any
// other algorithm: false.
bool VerifySignatureWithCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON,
                                const TBytes& digest, const TBytes& signature);

// A COSE key imported once for many verifications: the import (and, for RSA,
// the set-up OpenSSL keeps with the key) is most of an assertion's cost
// besides the signature itself. Verification only reads the key, so one
// object may serve several threads at once.
class TqrvCOSEPublicKey {
 public:
  // Imports the key for the algorithm's family; an algorithm outside ES*/RS*/EdDSA
  // or a COSE key that gives no key leaves it empty (Verify then answers as
  // VerifySignatureWithCOSEKey does for those).
  TqrvCOSEPublicKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON);
  // As VerifySignatureWithCOSEKey with the algorithm and key given above.
  bool Verify(const TBytes& digest, const TBytes& signature) const;

 private:
  // A context ready for verification (from the pool, or a new one).
  TEVPPKeyCtxPtr TakeContext() const;
  void ReturnContext(TEVPPKeyCtxPtr context) const;

  TqrvWebAuthnAlgorithm FAlgorithm;
  TEVPPKeyPtr FKey;
  // Prepared contexts (key, padding, digest set), reused one thread at a
  // time: setting one up costs about a fifth of an RSA verification.
  mutable std::mutex FPoolLock;
  mutable std::vector<TEVPPKeyCtxPtr> FPool;
};

// Whether the certificate's key is the COSE key, for the algorithm (its COSE
// identifier must be the key's alg). ES*: raises "Key is not EC" when the
// certificate key is not EC. RS*, EdDSA: false when it is not RSA / Ed25519.
// Any other algorithm: false.
bool CertificateMatchesCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON,
                               const TBytes& certificatePEM);
// The same for a certificate already parsed (null: as a PEM that does not parse).
bool CertificateMatchesCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON, X509* certificate);

// A JSON array of base64 or base64url strings, one byte array per element
// (tolerant decoding). Text that is not a JSON array gives an empty list.
std::vector<TBytes> Base64URLToBytesList(std::string_view jsonArrayText);

}  // namespace qrv
