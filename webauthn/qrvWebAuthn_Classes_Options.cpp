// Options messages: reading the page's bodies, writing the options.
#include "qrvWebAuthn_Classes_Options.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes_Internal.h"
#include "qrvWebAuthn_Limits.h"
#include "qrvWebAuthn_Classes_Stores.h"

namespace qrv {

using namespace webauthn_detail;

// ==== Registration options ==============================================================================

void TqrvWebAuthn_RegistrationOptions_Request::ReadJSON(const std::string& aText) {
  // The base clears the document and parses the body into it; every member below is read from that
  // one parse.
  TqrvWebAuthn_JSON::ReadJSON(aText);
  const TqrvJSON& doc = JSON();
  // Runs on the parsed document before any field is copied, so a body it rejects leaves every
  // field as it was.
  CheckRegistrationOptionsLimits(doc);
  std::string text;
  // The user name is kept as the user typed it, not in its JSON-escaped form.
  if (ReadText(doc, "username", Username)) Username = JSONUnescape(Username);
  // Each enumeration field changes only when its member is present; an absent member keeps the
  // value the class starts with.
  if (ReadText(doc, "user_verification", text)) UserVerification = TextToUserVerification(text);
  if (ReadText(doc, "attestation", text)) Attestation = TextToAttestation(text);
  if (ReadText(doc, "attachment", text)) Attachment = TextToAttachment(text);
  if (ReadText(doc, "discoverable_credential", text)) DiscoverableCredential = TextToResidentKey(text);
  // Items are appended to whatever Algorithms already holds, so reading two bodies into one record
  // gives both lists; Hints below is replaced instead.
  if (IqrvObjectJSON node = doc.Node("algorithms"))
    for (const std::string& item : ReadTextArray(node)) Algorithms.Add(item);
  if (IqrvObjectJSON node = doc.Node("hints")) Hints = ReadTextArray(node);
  // Frees the scratch document once every field is copied, so a request kept in a pending record
  // does not carry it.
  ReleaseJSON();
}

std::string TqrvWebAuthn_RegistrationOptions_Response::AsJSON() {
  TqrvJSON& doc = JSON();
  // Cleared first, so a second call writes the current fields and keeps nothing from the first.
  doc.Clear();

  IqrvJSON rp = doc.AddObject("rp", "")->JSONObject();
  rp->AddPairPlainString("name", Rp.Name);
  rp->AddPairPlainString("id", Rp.Id);

  IqrvJSON user = doc.AddObject("user", "")->JSONObject();
  user->AddPairString("id", User.Id);
  user->AddPairPlainString("name", User.Name);
  user->AddPairPlainString("displayName", User.DisplayName);

  doc.AddPairString("challenge", Challenge);

  IqrvJSON params = doc.AddArray("pubKeyCredParams", "")->JSONObject();
  int index = 0;
  // Each name goes from text to algorithm to COSE number, and the number is written as text, so
  // "es256" gives "-7" as in the header's example; the array items are objects keyed "0", "1" and
  // so on.
  for (const std::string& name : PubKeyCredParams) {
    IqrvJSON param = params->AddObject(std::to_string(index++), "")->JSONObject();
    param->AddPair("type", "public-key");
    param->AddPair("alg", std::to_string(AlgorithmToCOSE(TextToAlgorithm(name))));
  }

  doc.AddPair("timeout", Timeout);
  IqrvJSON exclude = doc.AddArray("excludeCredentials", "")->JSONObject();
  index = 0;
  // Each entry writes itself; its text is our own JSON and is embedded as an object.
  for (const auto& entry : ExcludeCredentials.Items()) exclude->AddPair(std::to_string(index++), entry->AsJSON());

  IqrvJSON selection = doc.AddObject("authenticatorSelection", "")->JSONObject();
  selection->AddPair("residentKey", ResidentKeyToText(AuthenticationSelection.ResidentKey));
  selection->AddPair("requireResidentKey", AuthenticationSelection.RequireResidentKey);
  selection->AddPair("userVerification", UserVerificationToText(AuthenticationSelection.UserVerification));
  if (AuthenticationSelection.AuthenticatorAttachment != waunamAllSupported)
    selection->AddPair("authenticatorAttachment",
                       AttachmentToText(AuthenticationSelection.AuthenticatorAttachment));

  doc.AddPair("attestation", AttestationToText(Attestation));
  AddStringArray(doc, "hints", Hints);
  // The extensions object carries only credProps, taken from Extensions.CredProps.Enabled, which
  // starts true.
  doc.AddObject("extensions", "")->JSONObject()->AddPair("credProps", Extensions.CredProps.Enabled);
  // TakeText returns the body and releases the document, so the response kept in the pending store
  // holds only its fields.
  return TakeText();
}

// ==== Authentication options ==============================================================================

void TqrvWebAuthn_AuthenticationOptions_Request::ReadJSON(const std::string& aText) {
  // Same order as the registration body: parse, check the limits, copy the two optional members,
  // release the document.
  TqrvWebAuthn_JSON::ReadJSON(aText);
  CheckAuthenticationOptionsLimits(JSON());
  std::string text;
  // The name is unescaped back to the text the user typed; an absent member leaves Username as it
  // was.
  if (ReadText(JSON(), "username", Username)) Username = JSONUnescape(Username);
  if (ReadText(JSON(), "user_verification", text)) UserVerification = TextToUserVerification(text);
  ReleaseJSON();
}

// Writes one entry; the list writers call this for each item and embed its text as an object.
std::string TqrvWebAuthn_AllowCredential::AsJSON() {
  TqrvJSON& doc = JSON();
  doc.Clear();
  doc.AddPairString("id", Id);
  doc.AddPairString("type", _Type);
  // An empty list leaves "transports" out rather than writing an empty array.
  if (!Transports.empty()) AddStringArray(doc, "transports", Transports);
  return TakeText();
}

// The entries are held by unique_ptr, so the returned reference stays valid when later adds grow
// the vector, until Clear.
TqrvWebAuthn_AllowCredential& TqrvWebAuthn_AllowCredentials::Add() {
  FItems.push_back(std::make_unique<TqrvWebAuthn_AllowCredential>());
  return *FItems.back();
}

// A linear scan in list order; when ids repeat, the one added first wins.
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
  // Always an empty object; the Extensions field is not consulted.
  doc.AddObject("extensions", "");
  return TakeText();
}

}  // namespace qrv
