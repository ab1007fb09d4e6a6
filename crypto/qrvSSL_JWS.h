// Signed documents from outside (the metadata BLOB): the signature of a JWS
// with its signer's certificate, and certificate revocation lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"

namespace qrv {

// Verifies a JWS signature over `signingInput` (the "header.payload" text)
// with the key of the DER certificate. `alg` is the header's: RS256, RS384,
// RS512 (PKCS#1 v1.5), PS256, PS384, PS512 (PSS, salt as long as the
// digest) or ES256, ES384, ES512 (the raw r||s form JWS uses). False for a
// signature that does not verify; raises EqrvError("Unsupported JWS
// algorithm <alg>.") for any other alg and "Failed to parse the signer
// certificate." for a certificate that does not parse.
bool VerifyJWSSignature(std::string_view alg, const TBytes& certificateDER, std::string_view signingInput,
                        const TBytes& signature);

// The URIs of the certificate's CRL distribution points, in order; empty
// when it names none (or does not parse).
std::vector<std::string> GetCRLDistributionPoints(const TBytes& certificateDER);

// Whether the CRL (DER or PEM) lists the certificate: nullopt when the list
// cannot be used for it (it does not parse, is not signed by `issuerDER`'s
// key, or is of another issuer), else true for a revoked certificate.
std::optional<bool> IsCertificateRevoked(const TBytes& certificateDER, const TBytes& issuerDER, const TBytes& crl);

}  // namespace qrv
