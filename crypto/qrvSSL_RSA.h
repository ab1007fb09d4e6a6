// RSA public keys and RSASSA-PKCS1-v1_5 verification, on OpenSSL's EVP
// interfaces. RSA keys are EVP_PKEY handles of type RSA.
#pragma once

#include <string>

#include "qrvBase.h"
#include "qrvSSL_Handles.h"

namespace qrv {

// The RSA public key of a COSE key JSON ("-1" n, "-2" e, base64url). Empty
// handle when a member is missing, empty or not text, or OpenSSL refuses the
// numbers.
TEVPPKeyPtr RSAPublicKeyFromCOSE(const std::string& coseKeyJSON);
// The size in bits of the key RSAPublicKeyFromCOSE makes (what
// EVP_PKEY_get_bits answers for it: the modulus' significant bits), 0 when it
// makes none. Reads the numbers only: importing a key to learn its size costs
// as much as an RSA verification's set-up.
int RSAPublicKeyBitsFromCOSE(const std::string& coseKeyJSON);

// The certificate's RSA key; empty handle when the key is not RSA. Raises
// "Failed to parse PEM certificate." or, when the certificate gives no
// public key at all, "Failed to extract public key from certificate.".
TEVPPKeyPtr RSAPublicKeyFromCertificate(const TBytes& certificatePEM);
// The same for a certificate already parsed (null: as a PEM that does not parse).
TEVPPKeyPtr RSAPublicKeyFromCertificate(X509* certificate);

// Modulus and public exponent, big-endian minimal form; both stay empty when
// the key is not an RSA key or lacks either number.
void GetRSAPublicKeyComponents(EVP_PKEY* key, TBytes& modulus, TBytes& exponent);

// True when the COSE key's alg ("3") equals `coseIdentifier` and its "-1" and
// "-2" texts equal the base64url of the key's modulus and exponent. A missing
// member answers false.
bool RSAPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key);

// PKCS#1 v1.5 verification of `signature` over `digest` made with the digest
// `digestNid` (NID_sha256 ...). Answers true, or raises: with OpenSSL's
// error text when the signature does not verify (it never answers false),
// with "Failed to extract RSA key from public key." for no key or a key that
// is not RSA.
bool RSAVerifyDigest(int digestNid, EVP_PKEY* key, const TBytes& digest, const TBytes& signature);

// RSAVerifyDigest in two steps, for many verifications with one key: the
// context (key, padding and digest set once; raises as RSAVerifyDigest does
// when that fails) and a verification with it (true or raises). A context
// serves one thread at a time.
TEVPPKeyCtxPtr RSAVerifyContext(int digestNid, EVP_PKEY* key);
bool RSAVerifyDigestWith(EVP_PKEY_CTX* context, const TBytes& digest, const TBytes& signature);

// RSAVerifyDigest with the certificate's key. Raises "Failed to extract
// public RSA key from certificate." when that key is not RSA (and the
// messages of RSAPublicKeyFromCertificate).
bool RSAVerifyWithCertificate(int digestNid, const TBytes& certificatePEM, const TBytes& digest,
                              const TBytes& signature);
bool RSAVerifyWithCertificate(int digestNid, X509* certificate, const TBytes& digest, const TBytes& signature);

}  // namespace qrv
