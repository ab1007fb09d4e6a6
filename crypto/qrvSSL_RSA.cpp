/*
 * Builds RSA public keys from COSE key JSON or from certificates, compares them with COSE members,
 * and verifies PKCS#1 v1.5 signatures over precomputed digests. RSAVerifyContext prepares an
 * EVP_PKEY_CTX with key, padding and digest once, and RSAVerifyDigestWith runs each check on it.
 * RSAVerifyDigest and the certificate overloads chain those two steps. The verification path
 * raises with the first queued OpenSSL error instead of answering false, so it clears the thread's
 * error queue around each step. The key import and component routines use TErrorMark instead,
 * leaving the queue as they found it.
 */
#include "qrvSSL_RSA.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"
#include "qrvSSL_Internal.h"

namespace qrv {

using ssl_detail::BufferOf;
using ssl_detail::TErrorMark;

namespace {

bool IsRSAKey(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

}  // namespace

TEVPPKeyPtr RSAPublicKeyFromCOSE(const std::string& coseKeyJSON) {
  EnsureSSLLibraryLoaded();
  TqrvJSON json(coseKeyJSON);
  const std::optional<TBytes> n = ssl_detail::COSEMemberBytes(json, "-1");
  const std::optional<TBytes> e = ssl_detail::COSEMemberBytes(json, "-2");
  // COSE RSA keys carry n under label -1 and e under label -2. An absent, non-string or empty
  // member gives an empty handle before any OpenSSL work is done.
  if (!n || !e || n->empty() || e->empty()) return nullptr;

  TErrorMark mark;
  // BN_bin2bn reads the bytes big-endian, so leading zero bytes do not change the number.
  TBNPtr bnN(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  TBNPtr bnE(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  // The numbers reach OpenSSL as an OSSL_PARAM list under the RSA n and e names, which
  // EVP_PKEY_fromdata turns into a public-only key.
  TOSSLParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!bnN || !bnE || !builder ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()))
    return nullptr;
  TOSSLParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  TEVPPKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return TEVPPKeyPtr(raw);
}

int RSAPublicKeyBitsFromCOSE(const std::string& coseKeyJSON) {
  TqrvJSON json(coseKeyJSON);
  const std::optional<TBytes> n = ssl_detail::COSEMemberBytes(json, "-1");
  const std::optional<TBytes> e = ssl_detail::COSEMemberBytes(json, "-2");
  if (!n || !e || n->empty() || e->empty()) return 0;
  // BN_num_bits of the big-endian number: leading zero bytes do not count.
  std::size_t first = 0;
  while (first < n->size() && (*n)[first] == 0) ++first;
  // A modulus made only of zero bytes has no significant bits and counts as no key.
  if (first == n->size()) return 0;
  // Take a 257-byte n whose first byte is 0x00 and second is 0x80. Then first = 1 and bits = (257
  // - 1 - 1) * 8 = 2040, and 0x80 takes 8 shifts to reach zero, giving 2048.
  int bits = static_cast<int>((n->size() - first - 1) * 8);
  for (unsigned top = (*n)[first]; top != 0; top >>= 1) ++bits;
  return bits;
}

TEVPPKeyPtr RSAPublicKeyFromCertificate(const TBytes& certificatePEM) {
  return RSAPublicKeyFromCertificate(ParsePEMCertificate(certificatePEM).get());
}

TEVPPKeyPtr RSAPublicKeyFromCertificate(X509* certificate) {
  TEVPPKeyPtr key = GetCertificatePublicKey(certificate);
  // A certificate with no public key at all raises, while a key of another type gives an empty
  // handle, so callers can tell the two cases apart.
  if (!key) throw EqrvError("Failed to extract public key from certificate.");
  if (!IsRSAKey(key.get())) return nullptr;
  return key;
}

void GetRSAPublicKeyComponents(EVP_PKEY* key, TBytes& modulus, TBytes& exponent) {
  EnsureSSLLibraryLoaded();
  // Both outputs are cleared first, so every early return leaves them empty.
  modulus.clear();
  exponent.clear();
  if (!IsRSAKey(key)) return;
  TErrorMark mark;
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  const bool gotN = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN) == 1;
  // Each number is wrapped right after its fetch, so it is freed on every return path, even when
  // the other fetch fails.
  TBNPtr bnN(rawN);
  const bool gotE = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
  TBNPtr bnE(rawE);
  if (!gotN || !gotE || !bnN || !bnE) return;
  modulus = ssl_detail::BignumToBytes(bnN.get());
  exponent = ssl_detail::BignumToBytes(bnE.get());
}

bool RSAPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key) {
  TBytes n, e;
  // The comparison is on base64url text: the key's minimal-form bytes are encoded and compared
  // with the COSE member as written. A COSE n that keeps a leading zero byte therefore does not
  // match.
  GetRSAPublicKeyComponents(key, n, e);
  TqrvJSON json(coseKeyJSON);
  const std::optional<std::int64_t> alg = ssl_detail::COSEMemberInteger(json, "3");
  // The alg member "3" may be a number or a numeric string, and it must equal the identifier
  // passed in.
  if (!alg || *alg != coseIdentifier) return false;
  const std::optional<std::string> coseN = ssl_detail::COSEMemberText(json, "-1");
  if (!coseN || *coseN != Base64URLEncode(n)) return false;
  const std::optional<std::string> coseE = ssl_detail::COSEMemberText(json, "-2");
  return coseE && *coseE == Base64URLEncode(e);
}

bool RSAVerifyDigest(int digestNid, EVP_PKEY* key, const TBytes& digest, const TBytes& signature) {
  TEVPPKeyCtxPtr context = RSAVerifyContext(digestNid, key);
  return RSAVerifyDigestWith(context.get(), digest, signature);
}

TEVPPKeyCtxPtr RSAVerifyContext(int digestNid, EVP_PKEY* key) {
  EnsureSSLLibraryLoaded();
  if (!IsRSAKey(key)) throw EqrvError("Failed to extract RSA key from public key.");
  // The message of a failure is the first queued error, so the queue must
  // hold only what this step adds.
  ERR_clear_error();
  TEVPPKeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const EVP_MD* md = FetchedDigest(digestNid);
  // An unknown digest queues an RSA error, so the raise below carries a message for that case.
  if (!md) ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
  if (md && context && EVP_PKEY_verify_init(context.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1) {
    // On success the queue is emptied again, so set-up leftovers cannot become the message of a
    // later verification failure.
    ERR_clear_error();
    return context;
  }
  throw EqrvError(ssl_detail::TakeOpenSSLErrorText());
}

bool RSAVerifyDigestWith(EVP_PKEY_CTX* context, const TBytes& digest, const TBytes& signature) {
  // Clearing walks the whole error queue; looking first is much cheaper,
  // and the queue is usually empty.
  if (ERR_peek_error() != 0) ERR_clear_error();
  // BufferOf keeps the pointers valid for an empty digest or signature. A null context skips
  // verification and falls through to the raise.
  if (context && EVP_PKEY_verify(context, BufferOf(signature), signature.size(), BufferOf(digest),
                                 digest.size()) == 1) {
    // Success also clears stray entries, so the next failure's message is its own.
    if (ERR_peek_error() != 0) ERR_clear_error();
    return true;
  }
  // A signature that does not verify is reported by raising OpenSSL's first queued error text,
  // never by answering false.
  throw EqrvError(ssl_detail::TakeOpenSSLErrorText());
}

bool RSAVerifyWithCertificate(int digestNid, const TBytes& certificatePEM, const TBytes& digest,
                              const TBytes& signature) {
  return RSAVerifyWithCertificate(digestNid, ParsePEMCertificate(certificatePEM).get(), digest, signature);
}

bool RSAVerifyWithCertificate(int digestNid, X509* certificate, const TBytes& digest, const TBytes& signature) {
  TEVPPKeyPtr key = RSAPublicKeyFromCertificate(certificate);
  // A non-RSA certificate key comes back as an empty handle, and here that case raises.
  if (!key) throw EqrvError("Failed to extract public RSA key from certificate.");
  return RSAVerifyDigest(digestNid, key.get(), digest, signature);
}

}  // namespace qrv
