// Messages, client data, authenticator data, COSE key and credential record.
#include "qrvWebAuthn_Classes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "qrvBase64.h"
#include "qrvByte_Classes.h"
#include "qrvCBOR.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes_Internal.h"
#include "qrvWebAuthn_Limits.h"

namespace qrv {

// ==== Shared helpers (qrvWebAuthn_Classes_Internal.h) ========================================

namespace webauthn_detail {

// Builds messages such as: Missing member "type" in the client data.
[[noreturn]] void ThrowMissingMember(const char* aMember, const char* aWhere) {
  throw EqrvError(Format("Missing member \"%s\" in the %s.", aMember, aWhere));
}

// Returns the member's node or throws the missing-member error, so callers never see a null node.
IqrvObjectJSON RequireNode(const TqrvJSON& aDoc, const char* aMember, const char* aWhere) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node) ThrowMissingMember(aMember, aWhere);
  return node;
}

// Leaves aValue untouched and returns false when the member is absent. A caller's default value
// therefore survives an optional member.
bool ReadText(const TqrvJSON& aDoc, std::string_view aMember, std::string& aValue) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node) return false;
  aValue = node->Value();
  return true;
}

// Returns an empty vector for a null node, a non-array member, or an array without a child
// document. Each element contributes its Value() text.
std::vector<std::string> ReadTextArray(const IqrvObjectJSON& aNode) {
  std::vector<std::string> items;
  if (!aNode || aNode->JSONType() != qrvJSONList || !aNode->HasJSONObject()) return items;
  const IqrvJSON doc = aNode->JSONObject();
  for (const IqrvObjectJSON& item : doc->Data()) items.push_back(item->Value());
  return items;
}

// Returns null unless the member is an object that has a child document, so callers can chain
// lookups with plain if tests.
IqrvJSON ChildObject(const TqrvJSON& aDoc, std::string_view aMember) {
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node || node->JSONType() != qrvJSONObject || !node->HasJSONObject()) return nullptr;
  return node->JSONObject();
}

// An empty vector still writes an empty array, so the member is always present in the output.
void AddStringArray(TqrvJSON& aDoc, std::string_view aName, const std::vector<std::string>& aItems) {
  IqrvObjectJSON array = aDoc.AddArray(aName, "");
  IqrvJSON items = array->JSONObject();
  int index = 0;
  // Array elements need distinct names while building (equal names collapse).
  for (const std::string& item : aItems) items->AddPairString(std::to_string(index++), item);
}

namespace {
// Containers nested deeper than this are still written, but empty. This bounds the recursion for
// any input.
constexpr int kMaxCopyDepth = 64;

// Rebuilds a document node by node from the node types rather than copying raw text. Member names
// are passed through JSONSafeString, and array elements are renamed "0", "1", ... so equal names
// cannot collapse them.
void CopyMembers(const TqrvJSON& aSource, TqrvJSON& aTarget, bool aArray, int aDepth) {
  int index = 0;
  for (const IqrvObjectJSON& node : aSource.Data()) {
    // Inside an array the names only keep the elements apart.
    const std::string name = aArray ? std::to_string(index) : JSONSafeString(node->Name());
    ++index;
    switch (node->JSONType()) {
      case qrvJSONString:
        aTarget.AddPairString(name, node->Value());
        break;
      case qrvJSONNumber:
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
        // The container is added before the depth test, so at the limit the structure keeps an
        // empty object or array instead of dropping the member.
        IqrvObjectJSON child = list ? aTarget.AddArray(name, "") : aTarget.AddObject(name, "");
        if (aDepth < kMaxCopyDepth && node->HasJSONObject())
          CopyMembers(*node->JSONObject(), *child->JSONObject(), list, aDepth + 1);
        break;
      }
      // Undefined nodes are skipped, but the index has already advanced, so later array elements
      // keep distinct names.
      case qrvJSONUndefined:
        break;
    }
  }
}
}  // namespace

void CopyJSONSafely(const TqrvJSON& aSource, TqrvJSON& aTarget) {
  // A top-level array keeps array naming for its elements from the first level on.
  CopyMembers(aSource, aTarget, aSource.IsArray(), 0);
}


// The buffer is sized for the largest digest and then trimmed to the length EVP_Digest reports,
// which is 32 bytes for SHA-256. A failed digest throws instead of returning a partial buffer.
TBytes Sha256(const std::uint8_t* aData, std::size_t aSize) {
  TBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(aData, aSize, digest.data(), &length, FetchedDigest(NID_sha256), nullptr) != 1)
    throw EqrvError("SHA-256 digest failed.");
  digest.resize(length);
  return digest;
}

}  // namespace webauthn_detail

using namespace webauthn_detail;

// ==== Bases =====================================================================================

TqrvWebAuthn_JSON::TqrvWebAuthn_JSON() = default;
TqrvWebAuthn_JSON::~TqrvWebAuthn_JSON() = default;
// A copy never takes over the working document. It starts with none, and JSON() creates a fresh
// one on demand.
TqrvWebAuthn_JSON::TqrvWebAuthn_JSON(const TqrvWebAuthn_JSON&) {}
TqrvWebAuthn_JSON& TqrvWebAuthn_JSON::operator=(const TqrvWebAuthn_JSON&) { return *this; }
TqrvWebAuthn_JSON::TqrvWebAuthn_JSON(TqrvWebAuthn_JSON&&) noexcept = default;
TqrvWebAuthn_JSON& TqrvWebAuthn_JSON::operator=(TqrvWebAuthn_JSON&&) noexcept = default;

// The document is created on first use, and again after TakeText or ReleaseJSON has dropped it.
TqrvJSON& TqrvWebAuthn_JSON::JSON() {
  if (!FJSON) FJSON = std::make_unique<TqrvJSON>();
  return *FJSON;
}

void TqrvWebAuthn_JSON::ReadJSON(const std::string& aText) { JSON().Read(aText); }

// Returns the text and drops the document, so each AsJSON builds from an empty state and holds no
// memory between calls.
std::string TqrvWebAuthn_JSON::TakeText() {
  std::string text = JSON().Text();
  FJSON.reset();
  return text;
}

void TqrvWebAuthn_JSON::ReleaseJSON() { FJSON.reset(); }

std::string TqrvWebAuthn_JSON::AsJSON() { return JSON().Text(); }

TqrvWebAuthn_CBOR::TqrvWebAuthn_CBOR() = default;
TqrvWebAuthn_CBOR::~TqrvWebAuthn_CBOR() = default;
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
  // Algorithms are stored as their text names. AlgorithmExists compares against those names.
  FItems.push_back(AlgorithmToText(aAlgorithm));
}

// The lengths are compared before std::equal, which walks only item's length over wanted. The
// characters are then compared case-insensitively, so "es256" matches "ES256".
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

// Any "credProtect" member turns CredProps on. Its number is cast to 32 bits, so only the low 32
// bits of a larger value are kept.
void TqrvWebAuthn_Extensions::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  if (IqrvObjectJSON node = JSON().Node("credProtect")) {
    CredProps.Enabled = true;
    CredProps.CredProtect = static_cast<std::uint32_t>(node->ValueAsInt64());
  }
}

// ==== Registration options ==============================================================================

void TqrvWebAuthn_RegistrationOptions_Request::ReadJSON(const std::string& aText) {
  // The limits are checked against the whole parsed document before any field is read. ReleaseJSON
  // at the end frees the document once the fields hold copies.
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  CheckRegistrationOptionsLimits(doc);
  std::string text;
  ReadText(doc, "username", Username);
  if (ReadText(doc, "user_verification", text)) UserVerification = TextToUserVerification(text);
  if (ReadText(doc, "attestation", text)) Attestation = TextToAttestation(text);
  if (ReadText(doc, "attachment", text)) Attachment = TextToAttachment(text);
  if (ReadText(doc, "discoverable_credential", text)) DiscoverableCredential = TextToResidentKey(text);
  if (IqrvObjectJSON node = doc.Node("algorithms"))
    for (const std::string& item : ReadTextArray(node)) Algorithms.Add(item);
  if (IqrvObjectJSON node = doc.Node("hints")) Hints = ReadTextArray(node);
  ReleaseJSON();
}

std::string TqrvWebAuthn_RegistrationOptions_Response::AsJSON() {
  TqrvJSON& doc = JSON();
  // Clear removes any earlier members, so calling this twice does not duplicate the output.
  doc.Clear();

  IqrvJSON rp = doc.AddObject("rp", "")->JSONObject();
  rp->AddPairPlainString("name", Rp.Name);
  rp->AddPairPlainString("id", Rp.Id);

  IqrvJSON user = doc.AddObject("user", "")->JSONObject();
  user->AddPairString("id", User.Id);
  user->AddPairString("name", User.Name);
  user->AddPairString("displayName", User.DisplayName);

  doc.AddPairString("challenge", Challenge);

  IqrvJSON params = doc.AddArray("pubKeyCredParams", "")->JSONObject();
  int index = 0;
  for (const std::string& name : PubKeyCredParams) {
    // Each parameter becomes an element object named by its index, keeping the entries apart while
    // the array is built.
    IqrvJSON param = params->AddObject(std::to_string(index++), "")->JSONObject();
    param->AddPair("type", "public-key");
    // The text name is converted to the enum and then to its COSE number, which is written as
    // text.
    param->AddPair("alg", std::to_string(AlgorithmToCOSE(TextToAlgorithm(name))));
  }

  doc.AddPair("timeout", Timeout);
  doc.AddArray("excludeCredentials", "");

  IqrvJSON selection = doc.AddObject("authenticatorSelection", "")->JSONObject();
  selection->AddPair("residentKey", ResidentKeyToText(AuthenticationSelection.ResidentKey));
  selection->AddPair("requireResidentKey", AuthenticationSelection.RequireResidentKey);
  selection->AddPair("userVerification", UserVerificationToText(AuthenticationSelection.UserVerification));
  // The attachment member is left out entirely when every attachment is allowed.
  if (AuthenticationSelection.AuthenticatorAttachment != waunamAllSupported)
    selection->AddPair("authenticatorAttachment",
                       AttachmentToText(AuthenticationSelection.AuthenticatorAttachment));

  doc.AddPair("attestation", AttestationToText(Attestation));
  AddStringArray(doc, "hints", Hints);
  doc.AddObject("extensions", "")->JSONObject()->AddPair("credProps", Extensions.CredProps.Enabled);
  return TakeText();
}

// ==== Authentication options ==============================================================================

void TqrvWebAuthn_AuthenticationOptions_Request::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  CheckAuthenticationOptionsLimits(JSON());
  std::string text;
  ReadText(JSON(), "username", Username);
  if (ReadText(JSON(), "user_verification", text)) UserVerification = TextToUserVerification(text);
  ReleaseJSON();
}

std::string TqrvWebAuthn_AllowCredential::AsJSON() {
  TqrvJSON& doc = JSON();
  doc.Clear();
  doc.AddPairString("id", Id);
  doc.AddPairString("type", _Type);
  // Transports are written only when the list is not empty. Otherwise the member is absent rather
  // than an empty array.
  if (!Transports.empty()) AddStringArray(doc, "transports", Transports);
  return TakeText();
}

TqrvWebAuthn_AllowCredential& TqrvWebAuthn_AllowCredentials::Add() {
  FItems.push_back(std::make_unique<TqrvWebAuthn_AllowCredential>());
  return *FItems.back();
}

// Searches linearly for an exact id match and returns the first one, or nullptr when no entry has
// that id.
TqrvWebAuthn_AllowCredential* TqrvWebAuthn_AllowCredentials::GetCredential(const std::string& aId) const {
  for (const auto& item : FItems)
    if (item->Id == aId) return item.get();
  return nullptr;
}

std::string TqrvWebAuthn_AuthenticationOptions_Response::AsJSON() {
  TqrvJSON& doc = JSON();
  doc.Clear();
  doc.AddPairString("challenge", Challenge);
  doc.AddPair("timeout", Timeout);
  doc.AddPairPlainString("rpId", RpId);
  IqrvJSON allow = doc.AddArray("allowCredentials", "")->JSONObject();
  int index = 0;
  // Each entry writes itself; its text is our own JSON and is embedded as an object.
  for (const auto& entry : AllowCredentials.Items()) allow->AddPair(std::to_string(index++), entry->AsJSON());
  doc.AddPair("userVerification", UserVerificationToText(UserVerification));
  AddStringArray(doc, "hints", Hints);
  doc.AddPair("attestation", AttestationToText(Attestation));
  AddStringArray(doc, "attestationFormats", AttestationFormats);
  // The extensions member is always written, as an empty object.
  doc.AddObject("extensions", "");
  return TakeText();
}

// ==== Verify requests =========================================================================================

namespace {
// UTF-16 code units to UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf16ToUtf8(const std::uint8_t* aData, std::size_t aSize, bool aBigEndian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    // Reads one 16-bit code unit from two bytes in the chosen order. For example, bytes 3D D8 read
    // little-endian give 0xD83D.
    return aBigEndian ? (std::uint32_t(aData[i]) << 8) | aData[i + 1] : (std::uint32_t(aData[i + 1]) << 8) | aData[i];
  };
  auto put = [&out](std::uint32_t cp) { AppendUtf8(out, cp); };

  // The loop needs two bytes per unit, so an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < aSize; i += 2) {
    std::uint32_t cp = unit(i);
    // A high surrogate is combined only when a full unit follows it, which is why the test is i +
    // 3 < aSize.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < aSize) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step past the low unit is taken here.
        put(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Unpaired high or low surrogates become U+FFFD. Any other unit is written as its own code
    // point.
    put(cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
  }
  return out;
}
}  // namespace

std::string TqrvWebAuthn_AuthenticatorResponse::GetDecodedClientDataJSON() const {
  // Decodes with the lenient decoder, then picks the text encoding from a leading byte-order mark.
  const TBytes bytes = Base64URLDecode(ClientDataJSON);
  const std::size_t n = bytes.size();
  // A UTF-8 byte-order mark is stripped and the remaining bytes are kept as they are.
  if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return std::string(bytes.begin() + 3, bytes.end());
  // FF FE marks little-endian UTF-16 and FE FF marks big-endian. The mark itself is skipped before
  // conversion.
  if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return Utf16ToUtf8(bytes.data() + 2, n - 2, false);
  if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16ToUtf8(bytes.data() + 2, n - 2, true);
  // UTF-8 (browsers send it) is kept byte for byte.
  return std::string(bytes.begin(), bytes.end());
}

TBytes TqrvWebAuthn_AuthenticatorResponse::GetHashClientDataJSON() const {
  // The bytes are hashed exactly as decoded. Unlike the text form, no byte-order mark is removed
  // first.
  const TBytes bytes = Base64URLDecode(ClientDataJSON);
  return Sha256(bytes.data(), bytes.size());
}

void TqrvWebAuthn_PublicKeyCredential::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  std::string text;
  // Members that are absent leave these fields unchanged.
  ReadText(doc, "id", Id);
  ReadText(doc, "rawId", RawId);
  ReadText(doc, "type", _Type);
  // Reads clientExtensionResults.credProps.rk only when each level is an object. Any other shape
  // leaves Rk unchanged.
  if (IqrvJSON results = ChildObject(doc, "clientExtensionResults"))
    if (IqrvJSON credProps = ChildObject(*results, "credProps"))
      if (IqrvObjectJSON rk = credProps->Node("rk")) ClientExtensionResults.CredProps.Rk = rk->ValueAsBoolean();
  if (ReadText(doc, "authenticatorAttachment", text)) AuthenticatorAttachment = TextToAttachment(text);
}

void TqrvWebAuthn_RegistrationVerify_Request::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_PublicKeyCredential::ReadJSON(aText);
  IqrvJSON response = ChildObject(JSON(), "response");
  // Without a "response" object only the credential-level fields are filled and the Response
  // fields keep their defaults.
  if (!response) return;
  ReadText(*response, "attestationObject", Response.AttestationObject);
  ReadText(*response, "clientDataJSON", Response.ClientDataJSON);
  if (IqrvObjectJSON node = response->Node("transports")) Response.Transports = ReadTextArray(node);
  if (IqrvObjectJSON node = response->Node("publicKeyAlgorithm"))
    Response.PublicKeyAlgorithm = node->ValueAsInteger();
  ReadText(*response, "publicKey", Response.PublicKey);
  ReadText(*response, "authenticatorData", Response.AuthenticatorData);
}

void TqrvWebAuthn_AuthenticationVerify_Request::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_PublicKeyCredential::ReadJSON(aText);
  IqrvJSON response = ChildObject(JSON(), "response");
  if (!response) return;
  ReadText(*response, "authenticatorData", Response.AuthenticatorData);
  ReadText(*response, "signature", Response.Signature);
  ReadText(*response, "userHandle", Response.UserHandle);
  ReadText(*response, "attestationObject", Response.AttestationObject);
  ReadText(*response, "clientDataJSON", Response.ClientDataJSON);
}

// ==== Error body ==================================================================================================

std::string TqrvWebAuthn_Response_Error::AsJSON() {
  TqrvJSON& doc = JSON();
  doc.Clear();
  // The username-required message is ready-made JSON and is embedded as an object. Any other error
  // text is written as a plain string.
  if (Error == SWebAuthnUsernameRequired)
    doc.AddPair("error", Error);  // our own ready-made JSON: embedded as an object
  else
    doc.AddPairPlainString("error", Error);
  return TakeText();
}

void TqrvWebAuthn_Response_Error::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  IqrvObjectJSON node = RequireNode(JSON(), "error", "error body");
  // String values are unescaped. Any other type keeps its raw JSON text, so an embedded object
  // comes back as its text.
  Error = node->JSONType() == qrvJSONString ? node->ValueUnescaped() : node->Value();
}

// ==== Client data ===================================================================================================

void TqrvWebAuthn_ClientDataJSON::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  static constexpr const char* kWhere = "client data";
  // These members are required and are checked in this order: type, then challenge, then origin.
  // The first one missing is the one reported.
  _Type = RequireNode(doc, "type", kWhere)->Value();
  Challenge = RequireNode(doc, "challenge", kWhere)->Value();
  Origin = RequireNode(doc, "origin", kWhere)->Value();
  ReadText(doc, "topOrigin", TopOrigin);
  // topOrigin and crossOrigin are optional and keep their defaults when absent.
  if (IqrvObjectJSON node = doc.Node("crossOrigin")) CrossOrigin = node->ValueAsBoolean();
}

// ==== COSE key =========================================================================================================

void TqrvWebAuthn_CredentialPublicKey_ECC::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // The COSE labels arrive as member names. For EC2 keys, -1 is the curve, -2 is x and -3 is y.
  if (IqrvObjectJSON node = JSON().Node("-1")) Crv = COSEToAlgorithmCurve(node->ValueAsInt64());
  ReadText(JSON(), "-2", XCoordinate);
  ReadText(JSON(), "-3", YCoordinate);
}

void TqrvWebAuthn_CredentialPublicKey_RSA::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // For RSA keys, -1 is the modulus n and -2 is the exponent e.
  ReadText(JSON(), "-1", ModulusN);
  ReadText(JSON(), "-2", PublicExponentE);
}

void TqrvWebAuthn_CredentialPublicKey::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // The raw text is kept for storage before any check can throw.
  RawCredentialPublicKey = aText;
  static constexpr const char* kWhere = "credential public key";
  // Label 1 is the key type and label 3 is the algorithm. Both are required, and a missing one
  // throws the missing-member error.
  Kty = COSEToKeyType(RequireNode(JSON(), "1", kWhere)->ValueAsInt64());
  IqrvObjectJSON alg = RequireNode(JSON(), "3", kWhere);
  // Neither 0 nor any text is a listed identifier: both give "Unknown Algorithm".
  Alg = COSEToAlgorithm(alg->ValueAsInt64(0));
  // The sub-key is read from the same text according to the key type. OKP keys have no sub-reader
  // here, and an unknown type throws "Invalid CredentialPublicKey.Kty unknown Value.".
  switch (Kty) {
    case wauncktEC2:
      ECC.ReadJSON(aText);
      break;
    case wauncktRSA:
      RSA.ReadJSON(aText);
      break;
    case wauncktOKP:
      break;
    case wauncktUnknown:
      throw EqrvError(Format("Invalid %s Value.", "CredentialPublicKey.Kty unknown"));
  }
}

// ==== Authenticator data ================================================================================================

void TqrvWebAuthn_AttestationObject_AuthData_Flags::Read(std::uint8_t aValue) {
  // Each bit is read separately, low bit first: UP, RFU1, UV, BE, BS, RFU2, AT, ED. For example,
  // 0x45 sets UserPresent, UserVerified and AttestedCredentialData.
  UserPresent = aValue & 0x01;
  RFU1 = aValue & 0x02;
  UserVerified = aValue & 0x04;
  BackupEligibility = aValue & 0x08;
  BackupState = aValue & 0x10;
  RFU2 = aValue & 0x20;
  AttestedCredentialData = aValue & 0x40;
  ExtensionDataIncluded = aValue & 0x80;
}

// Packs the bits back into the same positions, so AsByte after Read returns the original byte.
std::uint8_t TqrvWebAuthn_AttestationObject_AuthData_Flags::AsByte() const {
  return static_cast<std::uint8_t>((UserPresent ? 0x01 : 0) | (RFU1 ? 0x02 : 0) | (UserVerified ? 0x04 : 0) |
                                   (BackupEligibility ? 0x08 : 0) | (BackupState ? 0x10 : 0) |
                                   (RFU2 ? 0x20 : 0) | (AttestedCredentialData ? 0x40 : 0) |
                                   (ExtensionDataIncluded ? 0x80 : 0));
}

void TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::Read(TqrvByteArray& aReader) {
  static constexpr const char* kLength = "Invalid %s [%d] Length. Expected Value %d.";
  // The AAGUID is 16 bytes. A shorter read means the data ran out, and the actual count is
  // reported.
  Aaguid = aReader.ReadBytes(16);
  if (Aaguid.size() < 16)
    throw EqrvError(Format(kLength, "CredentialData.AAGUID", static_cast<int>(Aaguid.size()), 16));
  const std::uint32_t high = aReader.ReadByte();
  const std::uint32_t low = aReader.ReadByte();
  // The credential id length is a big-endian 16-bit value. For example, bytes 00 40 give 64.
  CredentialIdLength = (high << 8) | low;
  CredentialId = aReader.ReadBytes(static_cast<std::int32_t>(CredentialIdLength));
  // A short read of the credential id throws, reporting the count read and the count expected.
  if (CredentialId.size() < CredentialIdLength)
    throw EqrvError(Format(kLength, "CredentialData.CredentialId", static_cast<int>(CredentialId.size()),
                           static_cast<int>(CredentialIdLength)));
  const TBytes rest = aReader.ReadRemainingBytes();
  // The decoder stops after the COSE key; what follows is the extension map.
  const std::string key = CBOR().Decode(rest);
  CredentialPublicKey.ReadJSON(key);
  // The bytes after the key, if any, are decoded as the extension map. When nothing follows,
  // Extensions is left alone.
  const TBytes extensions = CBOR().RemainingBytes();
  if (!extensions.empty()) Extensions.ReadJSON(CBOR().Decode(extensions));
}

std::string TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::GetAaguidAsHex() const {
  return BytesToHex(Aaguid);
}

std::string TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::CredentialIdAsHex() const {
  return BytesToHex(CredentialId);
}

void TqrvWebAuthn_AttestationObject_AuthData::Read(const std::string& aText) {
  RawValue = aText;
  // The layout is 32 bytes of RP id hash, one flag byte, a 4-byte counter, and then optional
  // attested credential data.
  TqrvByteArray reader(Base64URLDecode(aText));
  RpIdHash = reader.ReadBytes(32);
  Flags.Read(reader.ReadByte());
  const TBytes counter = reader.ReadBytes(4);
  if (counter.size() < 4)
    throw EqrvError(Format("Invalid %s [%d] Length. Expected Value %d.", "AuthData.SignCount",
                           static_cast<int>(counter.size()), 4));
  // The counter is big-endian. For example, 00 00 01 02 gives 258.
  SignCount = (std::uint32_t(counter[0]) << 24) | (std::uint32_t(counter[1]) << 16) |
              (std::uint32_t(counter[2]) << 8) | std::uint32_t(counter[3]);
  // Credential data is read only when the AT flag is set and bytes remain after the counter.
  if (reader.HasData() && Flags.AttestedCredentialData) CredentialData.Read(reader);
}

// The bytes are recomputed from the stored text on each call, not cached.
TBytes TqrvWebAuthn_AttestationObject_AuthData::GetAsBytes() const { return Base64URLDecode(RawValue); }

// ==== Credential record ====================================================================================================

namespace {
constexpr const char* kRecord = "credential record";
}

std::string TqrvWebAuthn_CredentialRecord::AsJSON() {
  TqrvJSON& doc = JSON();
  doc.Clear();
  // Texts are opaque: written so that a JSON parser (and ReadJSON) gets
  // exactly these texts back, whatever they hold.
  doc.AddPairPlainString("CredentialType", CredentialType);
  doc.AddPairPlainString("CredentialId", CredentialId);
  IqrvObjectJSON key = doc.AddObject("PublicKey", "");
  {
    // Rebuilt member by member, so a key text from a file or a handler can
    // only ever give one nested object.
    TqrvJSON source(PublicKey);
    // An array key text produces an empty PublicKey object instead of an array.
    if (!source.IsArray()) CopyJSONSafely(source, *key->JSONObject());
  }
  // The algorithm is stored as its COSE number, and ReadJSON converts it back with
  // COSEToAlgorithm.
  doc.AddPair("PublicKeyAlgorithm", AlgorithmToCOSE(PublicKeyAlgorithm));
  doc.AddPair("SignCount", SignCount);
  doc.AddPair("UVInitialized", UVInitialized);
  doc.AddPairPlainString("Transports", Transports);
  doc.AddPair("BackupEligible", BackupEligible);
  doc.AddPair("BackupState", BackupState);
  doc.AddPairPlainString("AttestationObject", AttestationObject);
  doc.AddPairPlainString("AttestationClientDataJSON", AttestationClientDataJSON);
  doc.AddPairPlainString("UserId", UserId);
  doc.AddPairPlainString("UserName", Username);
  return TakeText();
}

void TqrvWebAuthn_CredentialRecord::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  auto text = [&](const char* aMember) {
    IqrvObjectJSON node = RequireNode(doc, aMember, kRecord);
    // Strings come back unescaped. Other types, such as the PublicKey object, come back as their
    // JSON text, so PublicKey returns to text form.
    return node->JSONType() == qrvJSONString ? node->ValueUnescaped() : node->Value();
  };
  CredentialType = text("CredentialType");
  CredentialId = text("CredentialId");
  PublicKey = text("PublicKey");
  // A missing member throws. A non-numeric value is read as 0, which maps to an unknown algorithm.
  PublicKeyAlgorithm = COSEToAlgorithm(RequireNode(doc, "PublicKeyAlgorithm", kRecord)->ValueAsInt64(0));
  // Only the low 32 bits are kept. For example, 4294967297 becomes 1 and -1 becomes 4294967295.
  SignCount = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(RequireNode(doc, "SignCount", kRecord)->ValueAsInt64()) & 0xFFFFFFFFu);
  UVInitialized = RequireNode(doc, "UVInitialized", kRecord)->ValueAsBoolean();
  Transports = text("Transports");
  BackupEligible = RequireNode(doc, "BackupEligible", kRecord)->ValueAsBoolean();
  BackupState = RequireNode(doc, "BackupState", kRecord)->ValueAsBoolean();
  AttestationObject = text("AttestationObject");
  AttestationClientDataJSON = text("AttestationClientDataJSON");
  UserId = text("UserId");
  Username = text("UserName");
}

void TqrvWebAuthn_CredentialRecord::Assign(const TqrvWebAuthn_CredentialRecord& aSource) {
  // Self-assignment is a no-op. Only the record fields are copied, never the working JSON
  // document.
  if (&aSource == this) return;
  CredentialType = aSource.CredentialType;
  CredentialId = aSource.CredentialId;
  PublicKey = aSource.PublicKey;
  PublicKeyAlgorithm = aSource.PublicKeyAlgorithm;
  SignCount = aSource.SignCount;
  UVInitialized = aSource.UVInitialized;
  Transports = aSource.Transports;
  BackupEligible = aSource.BackupEligible;
  BackupState = aSource.BackupState;
  AttestationObject = aSource.AttestationObject;
  AttestationClientDataJSON = aSource.AttestationClientDataJSON;
  UserId = aSource.UserId;
  Username = aSource.Username;
}

// Joins items with commas. An item that is empty or holds a space, comma or quote is wrapped in
// quotes, with inner quotes doubled. For example, usb and "a b" give usb,"a b".
std::string JoinTransports(const std::vector<std::string>& aTransports) {
  std::string out;
  for (std::size_t i = 0; i < aTransports.size(); ++i) {
    const std::string& item = aTransports[i];
    if (i > 0) out += ',';
    // Empty items are quoted so they survive SplitTransports, which would otherwise skip them as
    // separators.
    const bool quote = item.empty() || item.find_first_of(" ,\"") != std::string::npos;
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Reverses JoinTransports. Runs of commas and spaces separate items, and a quoted item may contain
// separators and doubled quotes. For example, usb,"a ""b""" gives usb and a "b".
std::vector<std::string> SplitTransports(const std::string& aText) {
  std::vector<std::string> items;
  std::size_t i = 0;
  const std::size_t n = aText.size();
  auto separator = [](char c) { return c == ',' || c == ' '; };
  while (i < n) {
    while (i < n && separator(aText[i])) ++i;
    if (i >= n) break;
    std::string item;
    if (aText[i] == '"') {
      ++i;
      while (i < n) {
        if (aText[i] == '"') {
          // A doubled quote inside a quoted item stands for one literal quote character. A single
          // quote closes the item.
          if (i + 1 < n && aText[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += aText[i++];
      }
      // Anything glued to the closing quote belongs to the same item.
      while (i < n && !separator(aText[i])) item += aText[i++];
    } else {
      while (i < n && !separator(aText[i])) item += aText[i++];
    }
    // A quoted empty pair produces an empty item. Unquoted empty items never occur, because
    // separators are skipped first.
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qrv
