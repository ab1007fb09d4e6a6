// Helpers the engine's sources share (not part of its interface).
#pragma once

#include <string>

#include "qrvBase.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv::engine_detail {

using namespace messages;

[[noreturn]] inline void Fail(const std::string& aMessage) { throw EqrvError(aMessage); }

[[noreturn]] inline void FailExpected(const std::string& aField, const std::string& aFound,
                                      const std::string& aExpected) {
  Fail(Format(SInvalidValueExpected, aField.c_str(), aFound.c_str(), aExpected.c_str()));
}

inline std::string Lower(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aText;
}

}  // namespace qrv::engine_detail
