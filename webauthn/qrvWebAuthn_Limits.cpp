#include "qrvWebAuthn_Limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {

namespace {

constexpr std::string_view kReplacement("\xEF\xBF\xBD");

bool ContainsNoCase(std::string_view aText, std::string_view aPart) {
  auto it = std::search(aText.begin(), aText.end(), aPart.begin(), aPart.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
  });
  return it != aText.end();
}

// The items of an array member (raw values); empty when absent.
std::vector<std::string> Items(const TqrvJSON& aDoc, std::string_view aMember, const char* aField, int aMax) {
  std::vector<std::string> items;
  IqrvObjectJSON node = aDoc.Node(aMember);
  if (!node || node->JSONType() != qrvJSONList || !node->HasJSONObject()) return items;
  const IqrvJSON list = node->JSONObject();
  // Counted before anything is copied, so a long array costs one look.
  if (list->Count() > aMax) throw EqrvError(Format(messages::SFieldTooManyItems, aField, aMax));
  for (const IqrvObjectJSON& item : list->Data()) {
    std::string value = item->Value();
    if (std::find(items.begin(), items.end(), value) != items.end())
      throw EqrvError(Format(messages::SFieldRepeatedItem, aField));
    items.push_back(std::move(value));
  }
  return items;
}

void CheckMember(const TqrvJSON& aDoc, std::string_view aMember, const char* aField) {
  if (IqrvObjectJSON node = aDoc.Node(aMember)) CheckTextMember(node->Value(), aField, kMaxUserNameBytes);
}

}  // namespace

void CheckTextMember(std::string_view aRaw, const char* aField, std::size_t aMaxBytes) {
  if (!IsValidUTF8(aRaw)) throw EqrvError(Format(messages::SFieldNotUTF8, aField));
  // A raw text longer than the decoded limit allows (escapes shrink at most
  // sixfold) is refused before it is decoded.
  if (aRaw.size() > 6 * aMaxBytes) throw EqrvError(Format(messages::SFieldTooLong, aField, static_cast<int>(aMaxBytes)));
  const std::string plain = JSONUnescape(aRaw);
  // A lone surrogate escape decodes to U+FFFD: it stood for no character.
  if (plain.find(kReplacement) != std::string::npos && aRaw.find(kReplacement) == std::string_view::npos &&
      !ContainsNoCase(aRaw, "\\ufffd"))
    throw EqrvError(Format(messages::SFieldNotUTF8, aField));
  if (plain.size() > aMaxBytes) throw EqrvError(Format(messages::SFieldTooLong, aField, static_cast<int>(aMaxBytes)));
}

void CheckRegistrationOptionsLimits(const TqrvJSON& aDoc) {
  CheckMember(aDoc, "username", "username");
  static constexpr std::string_view kHints[] = {"security-key", "client-device", "hybrid"};
  for (const std::string& hint : Items(aDoc, "hints", "hints", kMaxHints))
    if (std::find(std::begin(kHints), std::end(kHints), hint) == std::end(kHints))
      throw EqrvError(Format(messages::SFieldUnknownItem, "hints"));
  Items(aDoc, "algorithms", "algorithms", kMaxAlgorithms);
}

void CheckAuthenticationOptionsLimits(const TqrvJSON& aDoc) { CheckMember(aDoc, "username", "username"); }

}  // namespace qrv
