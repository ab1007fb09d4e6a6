// Helpers shared by the WebAuthn record sources (not part of the public API).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvJSON.h"

namespace qrv::webauthn_detail {

// Throws EqrvError("Missing member \"<member>\" in the <where>.").
[[noreturn]] void ThrowMissingMember(const char* aMember, const char* aWhere);
// The member, or the missing-member error.
IqrvObjectJSON RequireNode(const TqrvJSON& aDoc, const char* aMember, const char* aWhere);
// The member's value text (raw form) when present.
bool ReadText(const TqrvJSON& aDoc, std::string_view aMember, std::string& aValue);
// The value texts of an array member's items; empty for anything else.
std::vector<std::string> ReadTextArray(const IqrvObjectJSON& aNode);
// The child document of an object member, or nullptr.
IqrvJSON ChildObject(const TqrvJSON& aDoc, std::string_view aMember);
// An array member of strings from outside (always quoted strings).
void AddStringArray(TqrvJSON& aDoc, std::string_view aName, const std::vector<std::string>& aItems);
// Copies a read document member by member through the safe add paths, so the
// copy's text has exactly the source's members whatever their content.
void CopyJSONSafely(const TqrvJSON& aSource, TqrvJSON& aTarget);
TBytes Sha256(const std::uint8_t* aData, std::size_t aSize);

}  // namespace qrv::webauthn_detail
