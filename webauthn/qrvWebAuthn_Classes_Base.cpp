// Record bases, the algorithm list, the extensions, the answer bodies, and
// the helpers every record source shares (qrvWebAuthn_Classes_Internal.h).
#include "qrvWebAuthn_Classes_Base.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "qrvCBOR.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes_Internal.h"

namespace qrv {

// ==== Shared helpers (qrvWebAuthn_Classes_Internal.h) ========================================

namespace webauthn_detail {

// Being noreturn lets RequireNode end its path on the throw, so it never returns a null node.
[[noreturn]] void ThrowMissingMember(const char* aMember, const char* aWhere) {
  throw EqrvError(Format("Missing member \"%s\" in the %s.", aMember, aWhere));
}

IqrvObjectJSON RequireNode(const TqrvJSON& aDoc, const char* aMember, const char* aWhere) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node) ThrowMissingMember(aMember, aWhere);
  return node;
}

// An absent member returns false and leaves aValue untouched, so defaults or earlier values
// survive.
bool ReadText(const TqrvJSON& aDoc, std::string_view aMember, std::string& aValue) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node) return false;
  aValue = node->Value();
  return true;
}

std::vector<std::string> ReadTextArray(const IqrvObjectJSON& aNode) {
  std::vector<std::string> items;
  // A missing, non-list or empty node gives an empty vector rather than an error; an absent "x5c"
  // ends up empty this way.
  if (!aNode || aNode->JSONType() != qrvJSONList || !aNode->HasJSONObject()) return items;
  const IqrvJSON doc = aNode->JSONObject();
  for (const IqrvObjectJSON& item : doc->Data()) items.push_back(item->Value());
  return items;
}

IqrvJSON ChildObject(const TqrvJSON& aDoc, std::string_view aMember) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  // Returns nullptr for a missing member or one that is not an object with content, so callers
  // must test the result.
  if (!node || node->JSONType() != qrvJSONObject || !node->HasJSONObject()) return nullptr;
  return node->JSONObject();
}

void AddStringArray(TqrvJSON& aDoc, std::string_view aName, const std::vector<std::string>& aItems) {
  IqrvObjectJSON array = aDoc.AddArray(aName, "");
  IqrvJSON items = array->JSONObject();
  int index = 0;
  // Array elements need distinct names while building (equal names collapse).
  for (const std::string& item : aItems) items->AddPairString(std::to_string(index++), item);
}

namespace {
// Past this depth, containers are still added but left empty. This bounds the recursion on deeply
// nested input.
constexpr int kMaxCopyDepth = 64;

// Every member is rebuilt through the typed adders instead of copying text. Object names pass
// through JSONSafeString, and array elements get index names.
void CopyMembers(const TqrvJSON& aSource, TqrvJSON& aTarget, bool aArray, int aDepth) {
  int index = 0;
  for (const IqrvObjectJSON& node : aSource.Data()) {
    // Inside an array the names only keep the elements apart.
    const std::string name = aArray ? std::to_string(index) : JSONSafeString(node->Name());
    // The index advances for every node, undefined ones included, so a skipped node leaves a gap
    // in the numbering.
    ++index;
    switch (node->JSONType()) {
      case qrvJSONString:
        aTarget.AddPairString(name, node->Value());
        break;
      case qrvJSONNumber:
        // The number's text is passed on as it stands, not converted through a numeric type.
        aTarget.AddNumberText(name, node->Value());
        break;
      case qrvJSONBoolean:
        aTarget.AddPair(name, node->ValueAsBoolean());
        break;
      case qrvJSONNull:
        aTarget.AddPair(name);
        break;
      case qrvJSONObject:
      case qrvJSONList: {
        const bool list = node->JSONType() == qrvJSONList;
        // The child container is created before the depth check, so a too-deep or empty source
        // still yields an empty container.
        IqrvObjectJSON child = list ? aTarget.AddArray(name, "") : aTarget.AddObject(name, "");
        if (aDepth < kMaxCopyDepth && node->HasJSONObject())
          CopyMembers(*node->JSONObject(), *child->JSONObject(), list, aDepth + 1);
        break;
      }
      case qrvJSONUndefined:
        break;
    }
  }
}
}  // namespace

void CopyJSONSafely(const TqrvJSON& aSource, TqrvJSON& aTarget) {
  // Whether the top level is an array is taken from the source, so arrays keep index names from
  // the first level.
  CopyMembers(aSource, aTarget, aSource.IsArray(), 0);
}


TBytes Sha256(const std::uint8_t* aData, std::size_t aSize) {
  // The buffer is sized for the largest digest and then trimmed to the reported length, which is
  // 32 for SHA-256.
  TBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // Any result other than 1 counts as failure and throws.
  if (DigestWithThreadContext(aData, aSize, digest.data(), &length, FetchedDigest(NID_sha256)) != 1)
    throw EqrvError("SHA-256 digest failed.");
  digest.resize(length);
  return digest;
}

}  // namespace webauthn_detail

using namespace webauthn_detail;

// ==== Bases =====================================================================================

TqrvWebAuthn_JSON::TqrvWebAuthn_JSON() = default;
TqrvWebAuthn_JSON::~TqrvWebAuthn_JSON() = default;
// A copy starts with no document; JSON() later creates an empty one. Copy assignment leaves the
// target's own document as it was.
TqrvWebAuthn_JSON::TqrvWebAuthn_JSON(const TqrvWebAuthn_JSON&) {}
TqrvWebAuthn_JSON& TqrvWebAuthn_JSON::operator=(const TqrvWebAuthn_JSON&) { return *this; }
// Moves hand the parsed document over.
TqrvWebAuthn_JSON::TqrvWebAuthn_JSON(TqrvWebAuthn_JSON&&) noexcept = default;
TqrvWebAuthn_JSON& TqrvWebAuthn_JSON::operator=(TqrvWebAuthn_JSON&&) noexcept = default;

TqrvJSON& TqrvWebAuthn_JSON::JSON() {
  // The document is created on first use, so a record that is never read holds none.
  if (!FJSON) FJSON = std::make_unique<TqrvJSON>();
  return *FJSON;
}

void TqrvWebAuthn_JSON::ReadJSON(const std::string& aText) { JSON().Read(aText); }

// The text is taken before the reset. The next JSON() call then starts from an empty document.
std::string TqrvWebAuthn_JSON::TakeText() {
  std::string text = JSON().Text();
  FJSON.reset();
  return text;
}

void TqrvWebAuthn_JSON::ReleaseJSON() { FJSON.reset(); }

std::string TqrvWebAuthn_JSON::AsJSON() { return JSON().Text(); }

TqrvWebAuthn_CBOR::TqrvWebAuthn_CBOR() = default;
TqrvWebAuthn_CBOR::~TqrvWebAuthn_CBOR() = default;
// CBOR copies behave like the JSON ones: the decoder is not copied, and a copy builds a fresh one
// on demand.
TqrvWebAuthn_CBOR::TqrvWebAuthn_CBOR(const TqrvWebAuthn_CBOR&) {}
TqrvWebAuthn_CBOR& TqrvWebAuthn_CBOR::operator=(const TqrvWebAuthn_CBOR&) { return *this; }
TqrvWebAuthn_CBOR::TqrvWebAuthn_CBOR(TqrvWebAuthn_CBOR&&) noexcept = default;
TqrvWebAuthn_CBOR& TqrvWebAuthn_CBOR::operator=(TqrvWebAuthn_CBOR&&) noexcept = default;

TqrvCBOR& TqrvWebAuthn_CBOR::CBOR() {
  if (!FCBOR) FCBOR = std::make_unique<TqrvCBOR>();
  return *FCBOR;
}

// ==== Algorithm list ==============================================================================

void TqrvWebAuthnAlgorithmList::AddAlgorithm(TqrvWebAuthnAlgorithm aAlgorithm) {
  // Items are stored as text. AlgorithmExists compares lengths first, then letters
  // case-insensitively, so "es256" matches "ES256".
  FItems.push_back(AlgorithmToText(aAlgorithm));
}

bool TqrvWebAuthnAlgorithmList::AlgorithmExists(TqrvWebAuthnAlgorithm aAlgorithm) const {
  const std::string wanted = AlgorithmToText(aAlgorithm);
  return std::any_of(FItems.begin(), FItems.end(), [&](const std::string& item) {
    return item.size() == wanted.size() &&
           std::equal(item.begin(), item.end(), wanted.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// ==== Extensions ======================================================================================

TqrvWebAuthn_Extensions::TqrvWebAuthn_Extensions() { CredProps.Enabled = true; }

void TqrvWebAuthn_Extensions::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // Only "credProtect" is read; finding it also sets Enabled. Any other member stays only in the
  // parsed document.
  if (IqrvObjectJSON node = JSON().Node("credProtect")) {
    CredProps.Enabled = true;
    CredProps.CredProtect = static_cast<std::uint32_t>(node->ValueAsInt64());
  }
}

// ==== Error body ==================================================================================================

std::string TqrvWebAuthn_Response_Error::AsJSON() {
  TqrvJSON& doc = JSON();
  // Clearing first keeps repeated AsJSON calls from piling up "error" pairs.
  doc.Clear();
  if (Error == SWebAuthnUsernameRequired)
    doc.AddPair("error", Error);  // our own ready-made JSON: embedded as an object
  else
    doc.AddPairPlainString("error", Error);
  return TakeText();
}

void TqrvWebAuthn_Response_Error::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  IqrvObjectJSON node = RequireNode(JSON(), "error", "error body");
  // A string error is unescaped. Any other JSON type keeps its raw value text.
  Error = node->JSONType() == qrvJSONString ? node->ValueUnescaped() : node->Value();
}

}  // namespace qrv
