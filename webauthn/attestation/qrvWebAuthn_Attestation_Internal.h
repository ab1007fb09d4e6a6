// Small helpers of the attestation format sources (not part of the engine's
// interface): failures in the catalogue's wording, byte joins and the
// base64url comparison form.
#pragma once

#include <algorithm>
#include <string>

#include "qrvBase.h"
#include "qrvBase64.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv::attestation::detail {

using namespace messages;

[[noreturn]] inline void FailValueExpected(const char* aField, const std::string& aFound,
                                           const std::string& aExpected) {
  throw EqrvError(Format(SInvalidValueExpected, aField, aFound.c_str(), aExpected.c_str()));
}

[[noreturn]] inline void FailValue(const std::string& aField) {
  throw EqrvError(Format(SInvalidValue, aField.c_str()));
}

[[noreturn]] inline void FailMethod(const char* aMethod) { throw EqrvError(Format(SErrorInMethod, aMethod)); }

inline TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Byte values are compared in their base64url text form, without padding.
inline std::string B64(const TBytes& aBytes) { return Base64URLEncode(aBytes); }

inline std::string WithoutPadding(std::string aText) {
  aText.erase(std::remove(aText.begin(), aText.end(), '='), aText.end());
  return aText;
}

// Extensions several formats read.
inline constexpr const char* kOidFidoGenCeAaguid = "1.3.6.1.4.1.45724.1.1.4";

}  // namespace qrv::attestation::detail
