/*
 * Verifies JWS signatures with a DER certificate's public key, and reads and checks certificate
 * revocation lists. VerifyJWSSignature maps the header's alg to a key family and digest through
 * AlgorithmOf. For EC it converts the raw r||s signature to DER with RawECDSAToDER, then runs one
 * EVP digest-verify over the signing input. The CRL routines parse the certificate first:
 * GetCRLDistributionPoints collects URI full names, and IsCertificateRevoked checks a CRL's issuer
 * and signature before it looks up the certificate. Each routine holds a TErrorMark, so failures
 * answered with false or nullopt leave the OpenSSL error queue as it was.
 */
#include "qrvSSL_JWS.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "qrvSSL_Helpers.h"
#include "qrvSSL_Internal.h"

namespace qrv {

using ssl_detail::TErrorMark;

namespace {

enum class EFamily { RSA, PSS, EC };

struct TJWSAlgorithm {
  EFamily Family;
  int DigestNid;
  std::size_t CoordinateBytes;  // EC: width of r and s
};

std::optional<TJWSAlgorithm> AlgorithmOf(std::string_view alg) {
  if (alg == "RS256") return TJWSAlgorithm{EFamily::RSA, NID_sha256, 0};
  if (alg == "RS384") return TJWSAlgorithm{EFamily::RSA, NID_sha384, 0};
  if (alg == "RS512") return TJWSAlgorithm{EFamily::RSA, NID_sha512, 0};
  if (alg == "PS256") return TJWSAlgorithm{EFamily::PSS, NID_sha256, 0};
  if (alg == "PS384") return TJWSAlgorithm{EFamily::PSS, NID_sha384, 0};
  if (alg == "PS512") return TJWSAlgorithm{EFamily::PSS, NID_sha512, 0};
  if (alg == "ES256") return TJWSAlgorithm{EFamily::EC, NID_sha256, 32};
  if (alg == "ES384") return TJWSAlgorithm{EFamily::EC, NID_sha384, 48};
  // ES512 uses P-521, whose 521 bits round up to 66 bytes per coordinate, so its signature is 132
  // bytes.
  if (alg == "ES512") return TJWSAlgorithm{EFamily::EC, NID_sha512, 66};
  return std::nullopt;
}

// JWS carries an ECDSA signature as r||s of fixed width; OpenSSL verifies DER.
std::optional<TBytes> RawECDSAToDER(const TBytes& aSignature, std::size_t aWidth) {
  // Both halves must have the exact coordinate width. For ES256, a 64-byte signature splits into r
  // from bytes 0..31 and s from bytes 32..63; any other length answers nullopt.
  if (aSignature.size() != 2 * aWidth) return std::nullopt;
  TECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(aSignature.data(), static_cast<int>(aWidth), nullptr);
  BIGNUM* s = BN_bin2bn(aSignature.data() + aWidth, static_cast<int>(aWidth), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure they are
  // freed here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  // i2d_ECDSA_SIG allocates der itself when given a null pointer. The bytes are copied out before
  // OPENSSL_free releases that buffer.
  if (length <= 0) return std::nullopt;
  TBytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool VerifyJWSSignature(std::string_view alg, const TBytes& certificateDER, std::string_view signingInput,
                        const TBytes& signature) {
  EnsureSSLLibraryLoaded();
  const std::optional<TJWSAlgorithm> algorithm = AlgorithmOf(alg);
  // An unknown alg and an unparsable certificate raise before the error mark is set; every later
  // failure answers false.
  if (!algorithm) throw EqrvError("Unsupported JWS algorithm " + std::string(alg) + ".");
  TX509Ptr certificate = ParseDERCertificate(certificateDER);
  if (!certificate) throw EqrvError("Failed to parse the signer certificate.");
  TErrorMark mark;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  if (!key) return false;
  const int keyType = EVP_PKEY_get_base_id(key);
  // The key's family must fit the alg. An EC key with RS* or PS*, or an RSA key with ES*, answers
  // false before any verification is tried.
  if ((algorithm->Family == EFamily::EC) != (keyType == EVP_PKEY_EC)) return false;

  TBytes der;
  // sig points at the caller's bytes for RSA and PSS and at the converted DER for EC, so only EC
  // makes a copy.
  const TBytes* sig = &signature;
  if (algorithm->Family == EFamily::EC) {
    std::optional<TBytes> converted = RawECDSAToDER(signature, algorithm->CoordinateBytes);
    if (!converted) return false;
    der = std::move(*converted);
    sig = &der;
  }

  TEVPMDCtxPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  // EVP_DigestVerifyInit fills keyContext with a context owned by the digest context, so it is not
  // freed separately.
  if (!context ||
      EVP_DigestVerifyInit(context.get(), &keyContext, FetchedDigest(algorithm->DigestNid), nullptr, key) != 1)
    return false;
  // PSS needs its padding and a salt length equal to the digest size, both set on that context
  // after init. RS* keeps RSA's default PKCS#1 v1.5 padding.
  if (algorithm->Family == EFamily::PSS &&
      (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  // The signing input is verified as given. Any result other than 1, including an error, answers
  // false.
  return EVP_DigestVerify(context.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

std::vector<std::string> GetCRLDistributionPoints(const TBytes& certificateDER) {
  std::vector<std::string> uris;
  TX509Ptr certificate = ParseDERCertificate(certificateDER);
  if (!certificate) return uris;
  TErrorMark mark;
  TCRLDistPointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(certificate.get(), NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return uris;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // A distpoint of type 0 holds a list of general names. Other types and points without a
    // distpoint are skipped.
    if (!point || !point->distpoint || point->distpoint->type != 0) continue;  // full names only
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
      // Only URI names are taken, and other name kinds in the same list are skipped. Points and
      // names are visited in order, so the result keeps the certificate's order.
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
  }
  return uris;
}

std::optional<bool> IsCertificateRevoked(const TBytes& certificateDER, const TBytes& issuerDER, const TBytes& crl) {
  EnsureSSLLibraryLoaded();
  TErrorMark mark;
  TX509Ptr certificate = ParseDERCertificate(certificateDER);
  TX509Ptr issuer = ParseDERCertificate(issuerDER);
  // An empty CRL is refused before any parsing.
  if (!certificate || !issuer || crl.empty()) return std::nullopt;
  const unsigned char* p = crl.data();
  TX509CRLPtr list(d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size())));
  // DER is tried first. If that fails, the same bytes are read as PEM through a memory BIO; the
  // mark discards the error the DER attempt queued.
  if (!list) {
    TBIOPtr bio(BIO_new_mem_buf(crl.data(), static_cast<int>(crl.size())));
    if (bio) list.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!list) return std::nullopt;
  // The CRL's issuer must equal the certificate's issuer name; otherwise the list says nothing
  // about this certificate.
  if (X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_issuer_name(certificate.get())) != 0)
    return std::nullopt;
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
  // A CRL whose signature does not verify with the given issuer's key is unusable and answers
  // nullopt, not "not revoked".
  if (!issuerKey || X509_CRL_verify(list.get(), issuerKey) != 1) return std::nullopt;
  X509_REVOKED* revoked = nullptr;
  // Only a result of 1 from the lookup counts as revoked; every other result gives false.
  return X509_CRL_get0_by_cert(list.get(), &revoked, certificate.get()) == 1;
}

}  // namespace qrv
