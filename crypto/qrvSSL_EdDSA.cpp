/*
 * Builds Ed25519 public keys from COSE OKP key JSON, verifies Ed25519 signatures over whole
 * messages, and checks a key against a COSE key. Each routine first calls EnsureSSLLibraryLoaded,
 * reads COSE members through the ssl_detail helpers, and holds a TErrorMark around its OpenSSL
 * calls.
 */
#include "qrvSSL_EdDSA.h"

#include "qrvSSL_Helpers.h"
#include "qrvSSL_Internal.h"

namespace qrv {

using ssl_detail::BufferOf;
using ssl_detail::TErrorMark;

namespace {

// COSE crv of Ed25519 in an OKP key.
constexpr std::int64_t kCOSECurveEd25519 = 6;

// A null key answers false here, so it never reaches EVP_PKEY_get_base_id.
bool IsEd25519Key(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }

}  // namespace

TEVPPKeyPtr EdDSAPublicKeyFromCOSE(const std::string& coseKeyJSON) {
  EnsureSSLLibraryLoaded();
  TqrvJSON json(coseKeyJSON);
  const std::optional<std::int64_t> crv = ssl_detail::COSEMemberInteger(json, "-1");
  const std::optional<TBytes> x = ssl_detail::COSEMemberBytes(json, "-2");
  // The 32-byte length is checked before OpenSSL sees x, so a shorter or longer x gives an empty
  // handle.
  if (!crv || *crv != kCOSECurveEd25519 || !x || x->size() != kEd25519PublicKeyBytes) return nullptr;
  TErrorMark mark;
  return TEVPPKeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
}

bool EdDSAVerify(EVP_PKEY* key, const TBytes& message, const TBytes& signature) {
  EnsureSSLLibraryLoaded();
  if (!IsEd25519Key(key)) return false;
  TErrorMark mark;
  // A failed allocation leaves the handle empty, and the conjunction below then answers false
  // instead of raising.
  TEVPMDCtxPtr context(EVP_MD_CTX_new());
  // No digest: Ed25519 hashes the message itself (PureEdDSA).
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), BufferOf(signature), signature.size(), BufferOf(message),
                          message.size()) == 1;
}

bool EdDSAPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key) {
  EnsureSSLLibraryLoaded();
  if (!IsEd25519Key(key)) return false;
  TErrorMark mark;
  TBytes raw(kEd25519PublicKeyBytes);
  // Length goes in as the buffer's capacity and comes back as the bytes written; the resize keeps
  // only those.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) return false;
  raw.resize(length);
  TqrvJSON json(coseKeyJSON);
  const std::optional<std::int64_t> alg = ssl_detail::COSEMemberInteger(json, "3");
  if (!alg || *alg != coseIdentifier) return false;
  const std::optional<std::int64_t> crv = ssl_detail::COSEMemberInteger(json, "-1");
  if (!crv || *crv != kCOSECurveEd25519) return false;
  const std::optional<TBytes> x = ssl_detail::COSEMemberBytes(json, "-2");
  // Byte-exact comparison: an x of any other length or content answers false.
  return x && *x == raw;
}

}  // namespace qrv
