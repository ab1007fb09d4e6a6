// Verify messages and client data.
#include "qrvWebAuthn_Classes_Verify.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes_Internal.h"

namespace qrv {

using namespace webauthn_detail;

// ==== Verify requests =========================================================================================

namespace {
// UTF-16 code units to UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf16ToUtf8(const std::uint8_t* aData, std::size_t aSize, bool aBigEndian) {
  // Reads the input as 16-bit units in the chosen byte order; a surrogate pair becomes one code
  // point, and each result is appended to out as UTF-8.
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return aBigEndian ? (std::uint32_t(aData[i]) << 8) | aData[i + 1] : (std::uint32_t(aData[i + 1]) << 8) | aData[i];
  };
  auto put = [&out](std::uint32_t cp) { AppendUtf8(out, cp); };

  // The loop needs two bytes for each unit, so a trailing odd byte is dropped.
  for (std::size_t i = 0; i + 1 < aSize; i += 2) {
    std::uint32_t cp = unit(i);
    // A high surrogate pairs only if four bytes remain from i. For example, big-endian D8 3D DE 00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < aSize) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step of 2, this skips both units of the pair.
        i += 2;
        continue;
      }
    }
    // A high surrogate with no low partner, or a low one on its own, becomes U+FFFD; any other
    // unit is its own code point.
    put(cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
  }
  return out;
}
}  // namespace

std::string TqrvWebAuthn_AuthenticatorResponse::GetDecodedClientDataJSON() const {
  // Decodes the base64url first, then turns the bytes into text according to any byte-order mark.
  return ClientDataBytesToText(Base64URLDecode(ClientDataJSON));
}

TBytes TqrvWebAuthn_AuthenticatorResponse::GetHashClientDataJSON() const {
  const TBytes bytes = Base64URLDecode(ClientDataJSON);
  // The hash is over the decoded bytes as received, not over the converted text, so a byte-order
  // mark or UTF-16 form stays in what is hashed.
  return Sha256(bytes.data(), bytes.size());
}

std::string ClientDataBytesToText(const TBytes& bytes) {
  const std::size_t n = bytes.size();
  // The UTF-8 mark EF BB BF is checked first and only stripped; FF FE (little-endian) and FE FF
  // (big-endian) select UTF-16 conversion of the bytes after the mark.
  if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return std::string(bytes.begin() + 3, bytes.end());
  if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return Utf16ToUtf8(bytes.data() + 2, n - 2, false);
  if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16ToUtf8(bytes.data() + 2, n - 2, true);
  // UTF-8 (browsers send it) is kept byte for byte.
  return std::string(bytes.begin(), bytes.end());
}

void TqrvWebAuthn_PublicKeyCredential::ReadJSON(const std::string& aText) {
  // The base parse must come first: JSON() below returns the document it built.
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  std::string text;
  ReadText(doc, "id", Id);
  ReadText(doc, "rawId", RawId);
  ReadText(doc, "type", _Type);
  // Rk is set only when clientExtensionResults and credProps are both objects and rk is present;
  // otherwise it keeps its previous value.
  if (IqrvJSON results = ChildObject(doc, "clientExtensionResults"))
    if (IqrvJSON credProps = ChildObject(*results, "credProps"))
      if (IqrvObjectJSON rk = credProps->Node("rk")) ClientExtensionResults.CredProps.Rk = rk->ValueAsBoolean();
  // AuthenticatorAttachment changes only when the member is present.
  if (ReadText(doc, "authenticatorAttachment", text)) AuthenticatorAttachment = TextToAttachment(text);
}

void TqrvWebAuthn_RegistrationVerify_Request::ReadJSON(const std::string& aText) {
  // The shared members are read first; the response members follow from the same document.
  TqrvWebAuthn_PublicKeyCredential::ReadJSON(aText);
  IqrvJSON response = ChildObject(JSON(), "response");
  // Without a response object, every Response field keeps its previous value.
  if (!response) return;
  ReadText(*response, "attestationObject", Response.AttestationObject);
  ReadText(*response, "clientDataJSON", Response.ClientDataJSON);
  // A present "transports" replaces the whole list rather than adding to it.
  if (IqrvObjectJSON node = response->Node("transports")) Response.Transports = ReadTextArray(node);
  if (IqrvObjectJSON node = response->Node("publicKeyAlgorithm"))
    Response.PublicKeyAlgorithm = node->ValueAsInteger();
  ReadText(*response, "publicKey", Response.PublicKey);
  ReadText(*response, "authenticatorData", Response.AuthenticatorData);
}

// Checks every member read as text for being a container before changing anything, so a false
// return lets ReadJSON fall back to the full document with the object untouched.
bool TqrvWebAuthn_AuthenticationVerify_Request::ReadView(const std::string& aText) {
  const TqrvJSONView view(aText);
  using TMember = TqrvJSONView::TMember;
  const TMember* response = view.Node("response");
  // A "response" that is not an object counts as absent, so none of its members are read.
  if (response && response->Type != qrvJSONObject) response = nullptr;
  const int responseIndex = view.IndexOf(response);
  auto node = [&](int aParent, std::string_view aName) { return view.Node(aParent, aName); };
  auto container = [](const TMember* aMember) {
    return aMember && (aMember->Type == qrvJSONObject || aMember->Type == qrvJSONList);
  };
  // A container's Value() is its text written again: the document does that.
  for (const char* name : {"id", "rawId", "type", "authenticatorAttachment"})
    if (container(node(TqrvJSONView::kRoot, name))) return false;
  if (response)
    for (const char* name : {"authenticatorData", "signature", "userHandle", "attestationObject", "clientDataJSON"})
      if (container(node(responseIndex, name))) return false;

  // From here as ReadJSON below, member for member.
  ReleaseJSON();
  auto readText = [&](int aParent, std::string_view aName, std::string& aValue) {
    const TMember* member = node(aParent, aName);
    if (!member) return false;
    // A member's Value is copied as its text; the container checks above keep objects and arrays
    // out of it.
    aValue.assign(member->Value);
    return true;
  };
  readText(TqrvJSONView::kRoot, "id", Id);
  readText(TqrvJSONView::kRoot, "rawId", RawId);
  readText(TqrvJSONView::kRoot, "type", _Type);
  const TMember* results = node(TqrvJSONView::kRoot, "clientExtensionResults");
  // Rk follows the same rule as in the document reader: each level must be an object and rk must
  // be present.
  if (results && results->Type == qrvJSONObject) {
    const TMember* credProps = node(view.IndexOf(results), "credProps");
    if (credProps && credProps->Type == qrvJSONObject)
      if (const TMember* rk = node(view.IndexOf(credProps), "rk"))
        ClientExtensionResults.CredProps.Rk = TqrvJSONView::ValueAsBoolean(*rk);
  }
  std::string text;
  if (readText(TqrvJSONView::kRoot, "authenticatorAttachment", text)) AuthenticatorAttachment = TextToAttachment(text);
  // With no response object, the shared members alone make a successful read.
  if (!response) return true;
  readText(responseIndex, "authenticatorData", Response.AuthenticatorData);
  readText(responseIndex, "signature", Response.Signature);
  const TMember* userHandle = node(responseIndex, "userHandle");
  // A null userHandle leaves UserHandle as it was, as in ReadJSON.
  if (userHandle && userHandle->Type != qrvJSONNull) Response.UserHandle.assign(userHandle->Value);
  readText(responseIndex, "attestationObject", Response.AttestationObject);
  readText(responseIndex, "clientDataJSON", Response.ClientDataJSON);
  return true;
}

std::string TqrvWebAuthn_AuthenticationVerify_Request::AsJSON() {
  // After a view read, the document is built from the saved text only on the first call; the flag
  // and text are then cleared so later calls use it directly.
  if (FFromView) {
    TqrvWebAuthn_JSON::ReadJSON(FViewText);
    FFromView = false;
    FViewText.clear();
  }
  return TqrvWebAuthn_PublicKeyCredential::AsJSON();
}

void TqrvWebAuthn_AuthenticationVerify_Request::ReadJSON(const std::string& aText) {
  // The previous view state is cleared first so that a fallback read cannot leave stale text for
  // AsJSON.
  FFromView = false;
  FViewText.clear();
  // The cheaper view read is tried first; on success the text is kept so AsJSON can build the
  // document later.
  if (ReadView(aText)) {
    FViewText = aText;
    FFromView = true;
    return;
  }
  // Fallback when the view met a container: a full parse, then the same response members as
  // ReadView.
  TqrvWebAuthn_PublicKeyCredential::ReadJSON(aText);
  IqrvJSON response = ChildObject(JSON(), "response");
  if (!response) return;
  ReadText(*response, "authenticatorData", Response.AuthenticatorData);
  ReadText(*response, "signature", Response.Signature);
  // null (as browsers send for a credential without a user handle) is no
  // user handle, like an absent member.
  IqrvObjectJSON userHandle = response->Node("userHandle");
  if (userHandle && userHandle->JSONType() != qrvJSONNull) Response.UserHandle = userHandle->Value();
  ReadText(*response, "attestationObject", Response.AttestationObject);
  ReadText(*response, "clientDataJSON", Response.ClientDataJSON);
}

// ==== Client data ===================================================================================================

void TqrvWebAuthn_ClientDataJSON::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // Parses the text, then reads the members from the resulting document.
  Read(JSON());
}

bool TqrvWebAuthn_ClientDataJSON::Read(const TqrvJSONView& aView) {
  using TMember = TqrvJSONView::TMember;
  const TMember* type = aView.Node("type");
  const TMember* challenge = aView.Node("challenge");
  const TMember* origin = aView.Node("origin");
  const TMember* topOrigin = aView.Node("topOrigin");
  // "crossOrigin" is left out of this check because it is read as a boolean, not as text.
  for (const TMember* member : {type, challenge, origin, topOrigin})
    if (member && (member->Type == qrvJSONObject || member->Type == qrvJSONList)) return false;
  static constexpr const char* kWhere = "client data";
  if (!type) ThrowMissingMember("type", kWhere);
  _Type.assign(type->Value);
  if (!challenge) ThrowMissingMember("challenge", kWhere);
  Challenge.assign(challenge->Value);
  if (!origin) ThrowMissingMember("origin", kWhere);
  Origin.assign(origin->Value);
  // An absent topOrigin leaves TopOrigin unchanged.
  if (topOrigin) TopOrigin.assign(topOrigin->Value);
  if (const TMember* node = aView.Node("crossOrigin")) CrossOrigin = TqrvJSONView::ValueAsBoolean(*node);
  return true;
}

void TqrvWebAuthn_ClientDataJSON::Read(const TqrvJSON& doc) {
  static constexpr const char* kWhere = "client data";
  // RequireNode stands in for the explicit missing-member checks of the view reader, using the
  // same kWhere text.
  _Type = RequireNode(doc, "type", kWhere)->Value();
  Challenge = RequireNode(doc, "challenge", kWhere)->Value();
  Origin = RequireNode(doc, "origin", kWhere)->Value();
  ReadText(doc, "topOrigin", TopOrigin);
  if (IqrvObjectJSON node = doc.Node("crossOrigin")) CrossOrigin = node->ValueAsBoolean();
}

}  // namespace qrv
