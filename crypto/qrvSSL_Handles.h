// Owning handles for OpenSSL objects. Every OpenSSL object this library makes
// lives in one of these, so it is freed on every path, also when an exception
// leaves the routine that made it.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qrv {

namespace ssl_detail {
template <auto FreeFn>
struct TFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p) FreeFn(p);
  }
};

inline void FreeX509Stack(STACK_OF(X509) * s) noexcept { sk_X509_pop_free(s, X509_free); }
inline void FreeBIO(BIO* b) noexcept { BIO_free(b); }
}  // namespace ssl_detail

template <typename T, auto FreeFn>
using TSSLPtr = std::unique_ptr<T, ssl_detail::TFree<FreeFn>>;

using TBIOPtr = TSSLPtr<BIO, ssl_detail::FreeBIO>;
using TBNPtr = TSSLPtr<BIGNUM, BN_free>;
using TBNCtxPtr = TSSLPtr<BN_CTX, BN_CTX_free>;
using TEVPPKeyPtr = TSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using TEVPPKeyCtxPtr = TSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TEVPMDCtxPtr = TSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using TEVPMDPtr = TSSLPtr<EVP_MD, EVP_MD_free>;
using TOSSLParamBldPtr = TSSLPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using TOSSLParamPtr = TSSLPtr<OSSL_PARAM, OSSL_PARAM_free>;
using TX509Ptr = TSSLPtr<X509, X509_free>;
using TX509NamePtr = TSSLPtr<X509_NAME, X509_NAME_free>;
using TX509ExtensionPtr = TSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using TX509StorePtr = TSSLPtr<X509_STORE, X509_STORE_free>;
using TX509StoreCtxPtr = TSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// A stack of certificates that owns its entries.
using TX509StackPtr = TSSLPtr<STACK_OF(X509), ssl_detail::FreeX509Stack>;
using TASN1ObjectPtr = TSSLPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using TASN1OctetStringPtr = TSSLPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using TASN1IntegerPtr = TSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using TBasicConstraintsPtr = TSSLPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using TGeneralNamesPtr = TSSLPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using TExtendedKeyUsagePtr = TSSLPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using TX509CRLPtr = TSSLPtr<X509_CRL, X509_CRL_free>;
using TCRLDistPointsPtr = TSSLPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using TECDSASigPtr = TSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
// A TLS connection (libssl).
using TSSLConnectionPtr = TSSLPtr<SSL, SSL_free>;

}  // namespace qrv
