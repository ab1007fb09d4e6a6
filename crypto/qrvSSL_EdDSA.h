// Ed25519 public keys and EdDSA verification, on OpenSSL's EVP interfaces.
// Ed25519 signs the message itself (it hashes internally with SHA-512), so
// these routines take the signed bytes, never a digest of them.
#pragma once

#include <string>

#include "qrvBase.h"
#include "qrvSSL_Handles.h"

namespace qrv {

// Size of an Ed25519 public key (the x member of an OKP COSE key) and of a
// signature.
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The Ed25519 public key of a COSE OKP key JSON ("-1" crv 6, "-2" x of 32
// bytes, base64url). Empty handle for any other curve, a missing member or an
// x of another length.
TEVPPKeyPtr EdDSAPublicKeyFromCOSE(const std::string& coseKeyJSON);

// EdDSA verification (EVP_DigestVerify one-shot, no digest) of `signature`
// over `message`. False for a signature that does not verify and for no key
// or a key that is not Ed25519.
bool EdDSAVerify(EVP_PKEY* key, const TBytes& message, const TBytes& signature);

// True when the COSE key's alg ("3") equals `coseIdentifier`, its curve
// ("-1") is Ed25519 and its x ("-2") is the key's raw public key. False for
// no key, a key that is not Ed25519 or a missing member.
bool EdDSAPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key);

}  // namespace qrv
