// Credential record and the transports text.
#include "qrvWebAuthn_Classes_Record.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes_Internal.h"

namespace qrv {

using namespace webauthn_detail;

// ==== Credential record ====================================================================================================

namespace {
// The place text given to every RequireNode below, naming the record in its missing-member errors.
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
    // An array is skipped, so a PublicKey text of "[1,2]" leaves "PublicKey" as an empty object.
    if (!source.IsArray()) CopyJSONSafely(source, *key->JSONObject());
  }
  // The algorithm is stored as its COSE number, which ReadJSON maps back with COSEToAlgorithm.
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
  // String members come back unescaped; any other member, such as the PublicKey object, comes back
  // as its raw JSON text, which is how PublicKey returns to a text.
  auto text = [&](const char* aMember) {
    IqrvObjectJSON node = RequireNode(doc, aMember, kRecord);
    return node->JSONType() == qrvJSONString ? node->ValueUnescaped() : node->Value();
  };
  CredentialType = text("CredentialType");
  CredentialId = text("CredentialId");
  PublicKey = text("PublicKey");
  // A member that is not a number reads as 0 and goes through the same COSEToAlgorithm mapping.
  PublicKeyAlgorithm = COSEToAlgorithm(RequireNode(doc, "PublicKeyAlgorithm", kRecord)->ValueAsInt64(0));
  // Only the low 32 bits survive: 4294967297 reads as 1 and -1 as 4294967295.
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

// Guarded against assigning a record to itself; copies the thirteen fields and leaves this
// record's scratch document alone.
void TqrvWebAuthn_CredentialRecord::Assign(const TqrvWebAuthn_CredentialRecord& aSource) {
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

// Example: {"usb","nfc"} gives usb,nfc; {"a b",""} gives "a b",""; the single item a"b gives
// "a""b". SplitTransports reads each of these back to the same items.
std::string JoinTransports(const std::vector<std::string>& aTransports) {
  std::string out;
  for (std::size_t i = 0; i < aTransports.size(); ++i) {
    const std::string& item = aTransports[i];
    if (i > 0) out += ',';
    // An empty item is quoted because SplitTransports skips runs of separators and would otherwise
    // lose it.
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

// Separators are skipped in runs, so "usb, nfc" and "usb,,nfc" both give two items, and an empty
// text gives none.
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
          // A doubled quote inside a quoted item stands for one quote and does not end the item.
          if (i + 1 < n && aText[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          // A lone quote ends the quoted part; a quote that is never closed takes the rest of the
          // text into the item.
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
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qrv
