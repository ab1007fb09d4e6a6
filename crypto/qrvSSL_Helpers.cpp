#include "qrvSSL_Helpers.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qrvBase64.h"
#include "qrvSSL_Internal.h"

namespace qrv {

namespace {

using ssl_detail::TErrorMark;

const char* const kPEMBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPEMEnd = "-----END CERTIFICATE-----";

// Parsed certificates by their encoded form. OpenSSL decodes a certificate's
// public key while parsing it, which costs as much as a signature check, and
// the same attestation, intermediate and root certificates come with every
// registration of an authenticator model. The library never changes a
// certificate it parsed, so one object (one more reference per caller) serves
// every caller and thread.
class TCertificateCache {
 public:
  // The cached certificate for `key` (a new reference), or the one `parse`
  // makes, kept when it is one.
  template <typename TParse>
  TX509Ptr Get(std::string_view kind, const TBytes& encoded, TParse parse) {
    std::string key(kind);
    key.append(encoded.begin(), encoded.end());
    {
      std::lock_guard<std::mutex> guard(FLock);
      const auto found = FCertificates.find(key);
      if (found != FCertificates.end()) return Reference(found->second.get());
    }
    TX509Ptr certificate = parse();
    if (!certificate) return certificate;
    TX509Ptr cached = Reference(certificate.get());
    if (!cached) return certificate;
    std::lock_guard<std::mutex> guard(FLock);
    if (FCertificates.size() >= kMaxCertificates) FCertificates.clear();
    FCertificates.emplace(std::move(key), std::move(cached));
    return certificate;
  }

 private:
  // Enough for the models registrations meet; a full cache starts afresh.
  static constexpr std::size_t kMaxCertificates = 1024;

  static TX509Ptr Reference(X509* certificate) {
    return TX509Ptr(X509_up_ref(certificate) == 1 ? certificate : nullptr);
  }

  std::mutex FLock;
  std::unordered_map<std::string, TX509Ptr> FCertificates;
};

TCertificateCache& CertificateCache() {
  static TCertificateCache cache;
  return cache;
}

// The DER inside the library's own one-line PEM layout (CertificateDERToPEM),
// so a certificate met as PEM and as DER in one request is parsed once. Any
// other text (line breaks, bundles, base64 in another form) gives nothing
// and is read by OpenSSL's PEM reader.
std::optional<TBytes> DEROfOneLinePEM(const TBytes& pem) {
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  const std::string head = std::string(kPEMBegin) + "\r\n";
  const std::string tail = std::string("\r\n") + kPEMEnd;
  if (text.size() <= head.size() + tail.size() || text.substr(0, head.size()) != head ||
      text.substr(text.size() - tail.size()) != tail)
    return std::nullopt;
  const std::string_view body = text.substr(head.size(), text.size() - head.size() - tail.size());
  TBytes der = Base64URLDecode(body);
  // Only the exact base64 of the bytes: then OpenSSL would decode the same.
  if (der.empty() || Base64Encode(der) != body) return std::nullopt;
  return der;
}

std::string NameOneLine(const X509_NAME* name) {
  if (!name) return {};
  char buffer[2049];
  buffer[0] = '\0';
  if (!X509_NAME_oneline(name, buffer, sizeof buffer)) return {};
  return buffer;
}

}  // namespace

void EnsureSSLLibraryLoaded() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                     OPENSSL_INIT_ADD_ALL_DIGESTS,
                                 nullptr) == 1;
  });
  if (!loaded) throw EqrvError("Could not load SSL library.");
}

const EVP_MD* FetchedDigest(int nid) {
  struct TDigests {
    TEVPMDPtr Sha1, Sha256, Sha384, Sha512;
  };
  static const TDigests digests = [] {
    EnsureSSLLibraryLoaded();
    return TDigests{TEVPMDPtr(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
                    TEVPMDPtr(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
                    TEVPMDPtr(EVP_MD_fetch(nullptr, "SHA384", nullptr)),
                    TEVPMDPtr(EVP_MD_fetch(nullptr, "SHA512", nullptr))};
  }();
  switch (nid) {
    case NID_sha1: return digests.Sha1.get();
    case NID_sha256: return digests.Sha256.get();
    case NID_sha384: return digests.Sha384.get();
    case NID_sha512: return digests.Sha512.get();
    default: return nullptr;
  }
}

int DigestWithThreadContext(const void* data, std::size_t size, unsigned char* out, unsigned int* length,
                            const EVP_MD* md) {
  thread_local const TEVPMDCtxPtr context(EVP_MD_CTX_new());
  if (!context || !md) return 0;
  return EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 && EVP_DigestUpdate(context.get(), data, size) == 1 &&
                 EVP_DigestFinal_ex(context.get(), out, length) == 1
             ? 1
             : 0;
}

TBytes CertificateDERToPEM(const TBytes& der) {
  std::string text;
  text.reserve(der.size() * 4 / 3 + 64);
  text += kPEMBegin;
  text += "\r\n";
  text += Base64Encode(der);
  text += "\r\n";
  text += kPEMEnd;
  return TBytes(text.begin(), text.end());
}

TX509Ptr ParsePEMCertificate(const TBytes& pem) {
  EnsureSSLLibraryLoaded();
  if (std::optional<TBytes> der = DEROfOneLinePEM(pem)) return ParseDERCertificate(*der);
  TErrorMark mark;
  // An empty vector may have no storage; OpenSSL refuses a null buffer even
  // for length 0, and empty text is simply "not a certificate".
  static const char kEmpty[] = "";
  const void* data = pem.empty() ? static_cast<const void*>(kEmpty) : pem.data();
  if (pem.size() > static_cast<size_t>(INT_MAX)) throw EqrvError("Failed to create memory BIO.");
  return CertificateCache().Get("P", pem, [&] {
    TBIOPtr bio(BIO_new_mem_buf(data, static_cast<int>(pem.size())));
    if (!bio) throw EqrvError("Failed to create memory BIO.");
    return TX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  });
}

TX509Ptr ParseDERCertificate(const TBytes& der) {
  // Straight from the DER: the PEM form would only be decoded back into it.
  EnsureSSLLibraryLoaded();
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  TErrorMark mark;
  return CertificateCache().Get("D", der, [&] {
    const unsigned char* p = der.data();
    return TX509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  });
}

std::vector<TBytes> CertificatesOfPEM(const TBytes& pem) {
  EnsureSSLLibraryLoaded();
  std::vector<TBytes> certificates;
  if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX)) return certificates;
  TErrorMark mark;
  TBIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw EqrvError("Failed to create memory BIO.");
  while (TX509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
    certificates.push_back(GetCertificateDER(certificate.get()));
  return certificates;
}

X509_EXTENSION* GetCertificateExtensionByOID(X509* certificate, std::string_view oid) {
  EnsureSSLLibraryLoaded();
  if (!certificate) return nullptr;
  X509_EXTENSION* result = nullptr;
  const int count = X509_get_ext_count(certificate);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (!extension) continue;
    ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    if (!object) continue;
    char buffer[255];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0) continue;
    // OBJ_obj2txt answers the full length even when it had to cut the text.
    if (static_cast<size_t>(length) >= sizeof buffer) continue;
    if (std::string_view(buffer, static_cast<size_t>(length)) == oid) result = extension;
  }
  return result;
}

TEVPPKeyPtr GetCertificatePublicKey(const TBytes& pem) {
  return GetCertificatePublicKey(ParsePEMCertificate(pem).get());
}

TEVPPKeyPtr GetCertificatePublicKey(X509* certificate) {
  if (!certificate) throw EqrvError("Failed to parse PEM certificate.");
  TErrorMark mark;
  return TEVPPKeyPtr(X509_get_pubkey(certificate));
}

TX509StorePtr CreateTrustedRootStore(const TBytesList& derCertificates) {
  EnsureSSLLibraryLoaded();
  TX509StorePtr store(X509_STORE_new());
  if (!store) throw EqrvError("Failed to create X509_STORE.");
  for (const TBytes& der : derCertificates) {
    TX509Ptr certificate = ParseDERCertificate(der);
    TErrorMark mark;
    // The store takes its own reference; ours is freed by the handle.
    if (!certificate || X509_STORE_add_cert(store.get(), certificate.get()) != 1)
      throw EqrvError("Failed to add trusted root certificate to Store.");
  }
  return store;
}

TX509StackPtr CreateCertificateStack(const TBytesList& derCertificates) {
  EnsureSSLLibraryLoaded();
  TX509StackPtr stack(sk_X509_new_null());
  if (!stack) throw EqrvError("Failed to create certificate oStack.");
  for (const TBytes& der : derCertificates) {
    TX509Ptr certificate = ParseDERCertificate(der);
    if (!certificate || sk_X509_push(stack.get(), certificate.get()) <= 0)
      throw EqrvError("Failed to push certificate onto the oStack.");
    certificate.release();  // the stack owns it now
  }
  return stack;
}

namespace {

// Trust stores by their roots, built once: making one parses every root and
// decodes its key, a large part of a chain check besides the signatures, and
// the same few metadata entries serve every registration. A store is only
// read while a chain is verified, so one serves many threads at once.
std::shared_ptr<X509_STORE> CachedTrustedRootStore(const TBytesList& roots) {
  std::string key;
  for (const TBytes& der : roots) {
    key += std::to_string(der.size());
    key += ':';
    key.append(der.begin(), der.end());
  }
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<X509_STORE>> stores;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = stores.find(key);
    if (found != stores.end()) return found->second;
  }
  // Raises as CreateTrustedRootStore does; a failure is not kept.
  std::shared_ptr<X509_STORE> store(CreateTrustedRootStore(roots).release(), X509_STORE_free);
  // Enough for the models of a metadata BLOB that registrations meet; a
  // changed BLOB brings other roots, and the old stores go at the next clear.
  constexpr std::size_t kMaxStores = 512;
  std::lock_guard<std::mutex> guard(lock);
  if (stores.size() >= kMaxStores) stores.clear();
  stores.emplace(std::move(key), store);
  return store;
}

bool VerifyChain(const TBytesList& roots, const TBytes& leaf, const TBytesList& intermediates,
                 std::optional<std::chrono::system_clock::time_point> verificationTime, unsigned long flags) {
  EnsureSSLLibraryLoaded();
  TX509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context) throw EqrvError("Failed to create X509_STORE_CTX.");
  TX509Ptr leafCertificate = ParseDERCertificate(leaf);
  TX509StackPtr chain = CreateCertificateStack(intermediates);
  std::shared_ptr<X509_STORE> store = CachedTrustedRootStore(roots);
  TErrorMark mark;
  if (X509_STORE_CTX_init(context.get(), store.get(), leafCertificate.get(), chain.get()) != 1)
    throw EqrvError("Failed to initialize X509_STORE_CTX.");
  if (!leafCertificate) return false;
  if (flags) X509_STORE_CTX_set_flags(context.get(), flags);
  if (verificationTime)
    X509_STORE_CTX_set_time(context.get(), 0,
                            std::chrono::system_clock::to_time_t(*verificationTime));
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace

bool VerifyCertificateChain(const TBytesList& roots, const TBytes& leaf,
                            const TBytesList& intermediates,
                            std::optional<std::chrono::system_clock::time_point> verificationTime) {
  return VerifyChain(roots, leaf, intermediates, verificationTime, 0);
}

bool VerifyCertificateChainToAnchors(const TBytesList& anchors, const TBytes& leaf,
                                     const TBytesList& intermediates) {
  // Partial chains: an anchor ends the chain where it is met, self-signed or
  // not. Only the store's certificates can be anchors; a self-signed one
  // among the untrusted intermediates never is.
  return VerifyChain(anchors, leaf, intermediates, std::nullopt, X509_V_FLAG_PARTIAL_CHAIN);
}

std::string GetCertificateKeyIdentifier(const TBytes& der) {
  TX509Ptr certificate = ParseDERCertificate(der);
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  TErrorMark mark;
  if (X509_pubkey_digest(certificate.get(), FetchedDigest(NID_sha1), digest, &length) != 1) return {};
  // Metadata lists key identifiers in lower case.
  std::string hex = BytesToHex(digest, length);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

long GetCertificateVersion(X509* certificate) {
  return certificate ? X509_get_version(certificate) : 0;
}

std::string GetCertificateSubject(X509* certificate) {
  return certificate ? NameOneLine(X509_get_subject_name(certificate)) : std::string();
}

std::string GetCertificateIssuer(X509* certificate) {
  return certificate ? NameOneLine(X509_get_issuer_name(certificate)) : std::string();
}

TBytes GetCertificateExtensionValue(X509_EXTENSION* extension) {
  if (!extension) return {};
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  if (!data) return {};
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  const int length = ASN1_STRING_length(data);
  if (!bytes || length <= 0) return {};
  return TBytes(bytes, bytes + length);
}

bool GetCertificateExtensionCritical(X509_EXTENSION* extension) {
  return extension && X509_EXTENSION_get_critical(extension) > 0;
}

std::optional<bool> GetCertificateBasicConstraintsCA(X509* certificate) {
  EnsureSSLLibraryLoaded();
  if (!certificate) return std::nullopt;
  TErrorMark mark;
  TBasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr)));
  if (!constraints) return std::nullopt;
  return constraints->ca != 0;
}

TBytes GetCertificateDER(X509* certificate) {
  if (!certificate) return {};
  unsigned char* buffer = nullptr;
  const int length = i2d_X509(certificate, &buffer);
  if (length <= 0 || !buffer) return {};
  TBytes der(buffer, buffer + length);
  OPENSSL_free(buffer);
  return der;
}

}  // namespace qrv
