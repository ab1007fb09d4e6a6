/*
 * Maps credential algorithms to COSE identifiers and digests, and routes signature checks and key
 * comparisons to the EC, RSA or EdDSA routines. The overloads that take PEM bytes reject other
 * algorithms before parsing, then call the X509* overloads. Those hash the data with
 * GetAlgorithmDigest and call the family's verifier. TqrvCOSEPublicKey imports a COSE key once and
 * keeps a mutex-guarded pool of prepared verification contexts. Each Verify takes one context and
 * hands it back afterwards, so concurrent callers never share a context. Base64URLToBytesList
 * decodes a JSON array of encoded strings into byte arrays.
 */
#include "qrvWebAuthn_Helpers.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvSSL_Internal.h"

namespace qrv {

namespace {

bool IsEC(TqrvWebAuthnAlgorithm algorithm) {
  return algorithm == waunalgES256 || algorithm == waunalgES384 || algorithm == waunalgES512;
}

bool IsRSA(TqrvWebAuthnAlgorithm algorithm) {
  return algorithm == waunalgRS256 || algorithm == waunalgRS384 || algorithm == waunalgRS512 ||
         algorithm == waunalgRS1;
}

bool IsEdDSA(TqrvWebAuthnAlgorithm algorithm) { return algorithm == waunalgEdDSA; }

TBytes Digest(const EVP_MD* md, const TBytes& data) {
  EnsureSSLLibraryLoaded();
  // The buffer starts at the largest digest size and is cut to the length the digest reports, for
  // example 32 bytes for SHA-256.
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A null digest or a failed hash raises with OpenSSL's error text instead of answering empty
  // bytes.
  if (!md || DigestWithThreadContext(ssl_detail::BufferOf(data), data.size(), out.data(), &length, md) != 1)
    throw EqrvError(ssl_detail::TakeOpenSSLErrorText());
  out.resize(length);
  return out;
}

}  // namespace

int WebAuthnAlgorithmCOSEIdentifier(TqrvWebAuthnAlgorithm algorithm) {
  switch (algorithm) {
    case waunalgES256: return -7;
    case waunalgES384: return -35;
    case waunalgES512: return -36;
    case waunalgRS256: return -257;
    case waunalgRS384: return -258;
    case waunalgRS512: return -259;
    case waunalgRS1: return -65535;
    case waunalgEdDSA: return -8;
    // Values outside the enumeration, such as an unknown stored ordinal, give 0.
    default: return 0;
  }
}

int WebAuthnAlgorithmRSADigestNid(TqrvWebAuthnAlgorithm algorithm) {
  switch (algorithm) {
    case waunalgRS256: return NID_sha256;
    case waunalgRS384: return NID_sha384;
    case waunalgRS512: return NID_sha512;
    case waunalgRS1: return NID_sha1;
    default: return 0;
  }
}

TBytes GetAlgorithmDigest(TqrvWebAuthnAlgorithm algorithm, const TBytes& data) {
  switch (algorithm) {
    case waunalgES256:
    case waunalgRS256: return Digest(FetchedDigest(NID_sha256), data);
    case waunalgES384:
    case waunalgRS384: return Digest(FetchedDigest(NID_sha384), data);
    case waunalgES512:
    case waunalgRS512: return Digest(FetchedDigest(NID_sha512), data);
    case waunalgRS1: return Digest(FetchedDigest(NID_sha1), data);
    // EdDSA signs the whole message, so the data passes through unhashed.
    case waunalgEdDSA: return data;
    // Values outside the enumeration give empty bytes without hashing.
    default: return {};
  }
}

TBytes GetTpmHashDigest(TqrvWebAuthnTpmAlgIdHash hash, const TBytes& data) {
  switch (hash) {
    case wauntaihSHA1: return Digest(FetchedDigest(NID_sha1), data);
    case wauntaihSHA256: return Digest(FetchedDigest(NID_sha256), data);
    case wauntaihSHA384: return Digest(FetchedDigest(NID_sha384), data);
    case wauntaihSHA512: return Digest(FetchedDigest(NID_sha512), data);
    default: return {};
  }
}

bool VerifySignatureWithCertificate(TqrvWebAuthnAlgorithm algorithm, const TBytes& certificatePEM,
                                    const TBytes& data, const TBytes& signature) {
  // Any other algorithm answers false without reading the certificate.
  if (!IsEC(algorithm) && !IsRSA(algorithm) && !IsEdDSA(algorithm)) return false;
  // The certificate returned by ParsePEMCertificate lives until the call returns, so the raw
  // pointer stays valid for the whole verification.
  return VerifySignatureWithCertificate(algorithm, ParsePEMCertificate(certificatePEM).get(), data, signature);
}

bool VerifySignatureWithCertificate(TqrvWebAuthnAlgorithm algorithm, X509* certificate, const TBytes& data,
                                    const TBytes& signature) {
  // ECDSA and RSA verify a digest computed here. The RSA path also passes the algorithm's digest
  // NID, so the check expects the same hash that made the digest.
  if (IsEC(algorithm)) return ECDSAVerifyWithCertificate(certificate, GetAlgorithmDigest(algorithm, data), signature);
  if (IsRSA(algorithm))
    return RSAVerifyWithCertificate(WebAuthnAlgorithmRSADigestNid(algorithm), certificate,
                                    GetAlgorithmDigest(algorithm, data), signature);
  if (IsEdDSA(algorithm)) {
    TEVPPKeyPtr key = GetCertificatePublicKey(certificate);
    // EdDSA receives the raw data, since its verification takes the message itself.
    return EdDSAVerify(key.get(), data, signature);
  }
  return false;
}

bool VerifySignatureWithCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON,
                                const TBytes& digest, const TBytes& signature) {
  return TqrvCOSEPublicKey(algorithm, coseKeyJSON).Verify(digest, signature);
}

TqrvCOSEPublicKey::TqrvCOSEPublicKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON)
    : FAlgorithm(algorithm) {
  if (IsEC(algorithm)) FKey = ECPublicKeyFromCOSE(coseKeyJSON);
  else if (IsRSA(algorithm)) FKey = RSAPublicKeyFromCOSE(coseKeyJSON);
  else if (IsEdDSA(algorithm)) FKey = EdDSAPublicKeyFromCOSE(coseKeyJSON);
}

bool TqrvCOSEPublicKey::Verify(const TBytes& digest, const TBytes& signature) const {
  // EdDSA needs no prepared context: its verification takes the message.
  if (IsEdDSA(FAlgorithm)) return EdDSAVerify(FKey.get(), digest, signature);
  // Algorithms outside ES*, RS* and EdDSA answer false without touching the pool.
  if (!IsEC(FAlgorithm) && !IsRSA(FAlgorithm)) return false;
  // TakeContext may raise when a new context cannot be made; by then nothing has been taken from
  // the pool.
  TEVPPKeyCtxPtr context = TakeContext();
  // A context whose verification raised is dropped rather than reused.
  const bool ok = IsEC(FAlgorithm) ? ECDSAVerifyDigestWith(context.get(), digest, signature)
                                   : RSAVerifyDigestWith(context.get(), digest, signature);
  // A null handle is never pushed, so every pooled context is one that was prepared.
  if (context) ReturnContext(std::move(context));
  return ok;
}

TEVPPKeyCtxPtr TqrvCOSEPublicKey::TakeContext() const {
  {
    // The lock covers only the pool. A new context is made outside it, so threads do not wait on
    // each other's OpenSSL set-up.
    std::lock_guard<std::mutex> lock(FPoolLock);
    if (!FPool.empty()) {
      TEVPPKeyCtxPtr context = std::move(FPool.back());
      FPool.pop_back();
      return context;
    }
  }
  if (IsEC(FAlgorithm)) return ECDSAVerifyContext(FKey.get());
  // Verify filters out every other algorithm before calling here, so any non-EC algorithm that
  // reaches this line is RSA.
  return RSAVerifyContext(WebAuthnAlgorithmRSADigestNid(FAlgorithm), FKey.get());
}

void TqrvCOSEPublicKey::ReturnContext(TEVPPKeyCtxPtr context) const {
  // Enough for the threads of a worker pool; more are freed.
  constexpr std::size_t kMaxPooled = 16;
  std::lock_guard<std::mutex> lock(FPoolLock);
  // When 16 contexts are already pooled, the handle stays in the parameter and is freed on return.
  if (FPool.size() < kMaxPooled) FPool.push_back(std::move(context));
}

bool CertificateMatchesCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON,
                               const TBytes& certificatePEM) {
  // Any other algorithm answers false without reading the certificate.
  if (!IsEC(algorithm) && !IsRSA(algorithm) && !IsEdDSA(algorithm)) return false;
  return CertificateMatchesCOSEKey(algorithm, coseKeyJSON, ParsePEMCertificate(certificatePEM).get());
}

bool CertificateMatchesCOSEKey(TqrvWebAuthnAlgorithm algorithm, const std::string& coseKeyJSON, X509* certificate) {
  if (IsEC(algorithm)) {
    TEVPPKeyPtr key = ECPublicKeyFromCertificate(certificate);
    return ECPublicKeyMatchesCOSE(WebAuthnAlgorithmCOSEIdentifier(algorithm), coseKeyJSON,
                                  key.get());
  }
  if (IsRSA(algorithm)) {
    TEVPPKeyPtr key = RSAPublicKeyFromCertificate(certificate);
    // A certificate key that is not RSA is simply a mismatch and answers false.
    if (!key) return false;
    return RSAPublicKeyMatchesCOSE(WebAuthnAlgorithmCOSEIdentifier(algorithm), coseKeyJSON,
                                   key.get());
  }
  if (IsEdDSA(algorithm)) {
    TEVPPKeyPtr key = GetCertificatePublicKey(certificate);
    return EdDSAPublicKeyMatchesCOSE(WebAuthnAlgorithmCOSEIdentifier(algorithm), coseKeyJSON,
                                     key.get());
  }
  return false;
}

std::vector<TBytes> Base64URLToBytesList(std::string_view jsonArrayText) {
  TqrvJSON json(jsonArrayText);
  std::vector<TBytes> list;
  if (!json.IsArray()) return list;
  // Count() sizes the reservation, and elements are decoded in order, so the list keeps the
  // array's order.
  list.reserve(static_cast<size_t>(json.Count()));
  for (const IqrvObjectJSON& item : json.Data()) list.push_back(Base64URLDecode(item->Value()));
  return list;
}

}  // namespace qrv
