// Helpers the engine's sources share (not part of its interface).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {
class TqrvWebAuthn_Credential;
class TqrvWebAuthn_CredentialRecord;
}  // namespace qrv

namespace qrv::engine_detail {

using namespace messages;

[[noreturn]] inline void Fail(const std::string& aMessage) { throw EqrvError(aMessage); }

[[noreturn]] inline void FailExpected(const std::string& aField, const std::string& aFound,
                                      const std::string& aExpected) {
  Fail(Format(SInvalidValueExpected, aField.c_str(), aFound.c_str(), aExpected.c_str()));
}

// Credentials of the engine's own made from records a handler supplied (each
// copied through its JSON text); the handler's records are released.
std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> CopiedCredentials(
    std::vector<std::unique_ptr<TqrvWebAuthn_CredentialRecord>>& aRecords);

inline std::string Lower(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aText;
}

}  // namespace qrv::engine_detail
