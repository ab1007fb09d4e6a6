// X.509 certificate helpers: DER to PEM, PEM parsing, extensions by OID,
// certificate public keys, trust stores and chain verification.
//
// Certificates travel between the engine and the signature routines as PEM
// bytes of one fixed layout (CertificateDERToPEM). Routines that make an
// OpenSSL object hand it back in an owning handle (qrvSSL_Handles.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvSSL_Handles.h"

namespace qrv {

using TBytesList = std::vector<TBytes>;

// Makes sure libcrypto is initialised (once, thread-safe); raises
// "Could not load SSL library." when it cannot be. Every routine of this
// library calls it first; callers need not.
void EnsureSSLLibraryLoaded();

// OpenSSL's SHA-1/256/384/512 (by NID_sha1 ...), fetched once for the
// process: EVP_sha256() and its kind look the implementation up again on
// every use, a noticeable share of hashing a few hundred bytes. Null for any
// other NID or when the default provider lacks it.
const EVP_MD* FetchedDigest(int nid);
// EVP_Digest with a context kept per thread: a new context per digest
// (allocated, set up, freed) costs about a third of hashing a few hundred
// bytes. Same arguments and answer as EVP_Digest without an engine.
int DigestWithThreadContext(const void* data, std::size_t size, unsigned char* out, unsigned int* length,
                            const EVP_MD* md);

// "-----BEGIN CERTIFICATE-----" CR LF <base64 of the whole DER on one line>
// CR LF "-----END CERTIFICATE-----" (no line break after it).
TBytes CertificateDERToPEM(const TBytes& der);

// The certificate, or an empty handle when the text holds none. Raises only
// "Failed to create memory BIO.". Parsed certificates are kept (bounded) and
// shared: the handle holds one more reference to an object other callers and
// threads may hold too, so a certificate got here is only ever read.
TX509Ptr ParsePEMCertificate(const TBytes& pem);
// Same as ParsePEMCertificate(CertificateDERToPEM(der)), without the text.
TX509Ptr ParseDERCertificate(const TBytes& der);
// Every certificate of a PEM text (a bundle), as DER, in order; empty when it
// holds none.
std::vector<TBytes> CertificatesOfPEM(const TBytes& pem);

// The certificate's extension whose OID, written as numeric dotted text,
// equals `oid` exactly (no short names, no trailing dot); the last one when
// several match. Borrowed from the certificate: valid while it lives.
X509_EXTENSION* GetCertificateExtensionByOID(X509* certificate, std::string_view oid);

// The certificate's public key; raises "Failed to parse PEM certificate."
// when the PEM does not parse. The handle may be empty (no usable key).
TEVPPKeyPtr GetCertificatePublicKey(const TBytes& pem);
// The same for a certificate already parsed; a null one raises as a PEM that
// does not parse.
TEVPPKeyPtr GetCertificatePublicKey(X509* certificate);

// A store holding the given DER roots; raises "Failed to create X509_STORE."
// or "Failed to add trusted root certificate to Store." (also for a root that
// does not parse), and then no store is returned.
TX509StorePtr CreateTrustedRootStore(const TBytesList& derCertificates);

// An untrusted chain of the given DER certificates, in order. Raises
// "Failed to create certificate oStack." or "Failed to push certificate onto
// the oStack."; a certificate that does not parse raises the latter (it is
// never pushed as an empty entry).
TX509StackPtr CreateCertificateStack(const TBytesList& derCertificates);

// True exactly when `leaf` chains through `intermediates` to one of `roots`
// under OpenSSL's default verification (no extra flags, no purpose). The
// validity periods are checked at `verificationTime`, or now when none is
// given. An empty root list, an unparsable leaf or a chain that does not
// verify answer false; only the failures of the table above raise.
bool VerifyCertificateChain(const TBytesList& roots, const TBytes& leaf,
                            const TBytesList& intermediates,
                            std::optional<std::chrono::system_clock::time_point> verificationTime =
                                std::nullopt);

// The trust step of an attestation: true exactly when `leaf` chains through
// the untrusted `intermediates` to one of `anchors`, checked now. Any anchor
// ends a chain, also one that is itself an intermediate CA (not self-signed);
// a certificate among the intermediates is never an anchor, self-signed or
// not. Answers and raises as VerifyCertificateChain.
bool VerifyCertificateChainToAnchors(const TBytesList& anchors, const TBytes& leaf,
                                     const TBytesList& intermediates);

// The key identifier of a certificate: lower-case hexadecimal of the SHA-1 of
// its subject public key (the BIT STRING's bytes), as metadata lists U2F
// models; empty when the DER does not parse.
std::string GetCertificateKeyIdentifier(const TBytes& der);

// ---- Reading a parsed certificate (facts the attestation checks use) ----

// X509_get_version: 0 for version 1, 2 for version 3.
long GetCertificateVersion(X509* certificate);
// OpenSSL's one-line form ("/C=US/O=Example/CN=Example"); empty when the
// certificate has no subject (issuer likewise).
std::string GetCertificateSubject(X509* certificate);
std::string GetCertificateIssuer(X509* certificate);
// The contents of extnValue (still DER-encoded); empty for no extension.
TBytes GetCertificateExtensionValue(X509_EXTENSION* extension);
// Whether the extension is marked critical.
bool GetCertificateExtensionCritical(X509_EXTENSION* extension);
// Basic constraints: nullopt when absent (or unreadable), else the CA flag.
std::optional<bool> GetCertificateBasicConstraintsCA(X509* certificate);
// DER encoding of a parsed certificate.
TBytes GetCertificateDER(X509* certificate);

}  // namespace qrv
