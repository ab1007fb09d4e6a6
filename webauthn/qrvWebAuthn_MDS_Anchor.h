// The built-in trust anchor of the metadata BLOB: the root certificate that
// signs the public FIDO Metadata Service BLOB (GlobalSign Root CA - R3), PEM,
// embedded at build time from the system's CA certificate package.
#pragma once

namespace qrv {

extern const char* const kMetadataDefaultAnchorPEM;

}  // namespace qrv
