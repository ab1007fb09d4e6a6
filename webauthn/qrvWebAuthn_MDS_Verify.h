// The checks a metadata BLOB passes before a single root in it is trusted:
// its form, its JWS signature, its signer's chain to a trust anchor and the
// revocation lists that chain names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvJSON.h"

namespace qrv {

// What the checks need from outside.
struct TqrvMetadataTrust {
  // Trust anchors (DER); the signer's chain must end at one of them.
  std::vector<TBytes> Anchors;
  // Accept a BLOB without any check (self-made BLOBs for tests): whatever its
  // payload lists is used, as it comes.
  bool AllowUnsigned = false;
  // Fetches a certificate revocation list; nullopt when it cannot be fetched.
  std::function<std::optional<TBytes>(const std::string& aURI)> FetchCRL;
  // One line for each thing worth a log entry that does not refuse the BLOB.
  std::function<void(const std::string& aLine)> Log;
};

// A BLOB that passed.
struct TqrvMetadataBlob {
  std::string Payload;      // the payload's JSON text
  // The payload parsed (read once: the real BLOB is megabytes).
  std::shared_ptr<const TqrvJSON> Document;
  std::int64_t Number = 0;  // "no": the BLOB's serial number
  std::string NextUpdate;   // "nextUpdate" (YYYY-MM-DD), as written
};

// Runs the checks in order; the first that fails raises EqrvError with the
// one-line reason the BLOB is refused.
TqrvMetadataBlob VerifyMetadataBlob(const std::string& aText, const TqrvMetadataTrust& aTrust);

}  // namespace qrv
