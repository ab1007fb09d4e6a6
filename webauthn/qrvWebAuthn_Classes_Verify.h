// The verify messages: the PublicKeyCredential bodies the page posts to the
// two verify endpoints (with the authenticator's response) and the client
// data they carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvWebAuthn_Classes_Base.h"

namespace qrv {

// ==== Verify requests =====================================================================

// Common part of the authenticator's responses: the client data as sent.
class TqrvWebAuthn_AuthenticatorResponse {
 public:
  virtual ~TqrvWebAuthn_AuthenticatorResponse() = default;

  // The client data text: ClientDataJSON base64url-decoded. UTF-8 is kept
  // as it is (a UTF-8 byte-order mark is dropped); text with a UTF-16
  // byte-order mark is converted to UTF-8.
  std::string GetDecodedClientDataJSON() const;
  // SHA-256 of the client data bytes as received (32 bytes): the hash the
  // authenticator signed.
  TBytes GetHashClientDataJSON() const;

  // base64url text as received ("clientDataJSON").
  std::string ClientDataJSON;
};

// The client data text of its bytes as received: UTF-8 kept as it is (a
// UTF-8 byte-order mark is dropped), UTF-16 with a byte-order mark converted
// to UTF-8.
std::string ClientDataBytesToText(const TBytes& aBytes);

// "response" of a registration ("AuthenticatorAttestationResponse").
class TqrvWebAuthn_AuthenticatorAttestationResponse : public TqrvWebAuthn_AuthenticatorResponse {
 public:
  std::string AttestationObject;  // base64url
  std::string AuthenticatorData;  // base64url
  std::string PublicKey;          // base64url (SubjectPublicKeyInfo), as sent
  std::int32_t PublicKeyAlgorithm = 0;  // COSE identifier as sent
  std::vector<std::string> Transports;
};

// "response" of an authentication ("AuthenticatorAssertionResponse").
class TqrvWebAuthn_AuthenticatorAssertionResponse : public TqrvWebAuthn_AuthenticatorResponse {
 public:
  std::string AuthenticatorData;  // base64url
  std::string Signature;          // base64url
  std::string UserHandle;         // base64url; empty when absent or null
  std::string AttestationObject;  // base64url, usually empty
};

class TqrvWebAuthn_RegistrationVerifyClientExtensionResultsCredProps_Request {
 public:
  bool Rk = false;
};

class TqrvWebAuthn_RegistrationVerifyClientExtensionResults_Request {
 public:
  TqrvWebAuthn_RegistrationVerifyClientExtensionResultsCredProps_Request CredProps;
};

// Base of both verify requests: the PublicKeyCredential as the browser
// script serialises it.
class TqrvWebAuthn_PublicKeyCredential : public TqrvWebAuthn_Request {
 public:
  // "id", "rawId", "type", "authenticatorAttachment" and
  // "clientExtensionResults" -> "credProps" -> "rk".
  void ReadJSON(const std::string& aText) override;

  std::string Id;
  std::string RawId;
  std::string _Type;
  TqrvWebAuthnAttachment AuthenticatorAttachment = waunamAllSupported;
  TqrvWebAuthn_RegistrationVerifyClientExtensionResults_Request ClientExtensionResults;
};

// Body of "/qrvWebAuthn/Registration/Verify".
class TqrvWebAuthn_RegistrationVerify_Request : public TqrvWebAuthn_PublicKeyCredential {
 public:
  // Adds "response" -> "attestationObject", "clientDataJSON", "transports"
  // (list replaced), "publicKeyAlgorithm", "publicKey", "authenticatorData".
  void ReadJSON(const std::string& aText) override;

  TqrvWebAuthn_AuthenticatorAttestationResponse Response;
};

// Body of "/qrvWebAuthn/Authentication/Verify".
class TqrvWebAuthn_AuthenticationVerify_Request : public TqrvWebAuthn_PublicKeyCredential {
 public:
  // Adds "response" -> "authenticatorData", "signature", "userHandle",
  // "attestationObject", "clientDataJSON"; every member optional.
  void ReadJSON(const std::string& aText) override;
  // The text of the document read last.
  std::string AsJSON() override;

  TqrvWebAuthn_AuthenticatorAssertionResponse Response;

 private:
  // The same reading from a flat view of the text, without the document
  // (the one request of every login, so its cost counts); false, with
  // nothing changed, when a member read as text is an object or an array.
  bool ReadView(const std::string& aText);
  // The text read by ReadView, whose document is made only when asked for.
  std::string FViewText;
  bool FFromView = false;
};

// ==== Client data =============================================================================

// The decoded client data (not base64url) of either ceremony.
class TqrvWebAuthn_ClientDataJSON : public TqrvWebAuthn_Request {
 public:
  // Copies "type", "challenge", "origin" (required: a missing one throws
  // "Missing member \"<name>\" in the client data."), "topOrigin" (text) and
  // "crossOrigin" (boolean) when present.
  void ReadJSON(const std::string& aText) override;
  // The same members from a document already parsed.
  void Read(const TqrvJSON& aDocument);
  // The same from a flat view; false, with nothing changed, when "type",
  // "challenge", "origin" or "topOrigin" is an object or an array (read
  // those from the document).
  bool Read(const TqrvJSONView& aView);

  std::string _Type;      // "webauthn.create" / "webauthn.get"
  std::string Challenge;  // base64url, as the browser copied it
  std::string Origin;
  std::string TopOrigin;  // empty when absent
  bool CrossOrigin = false;
};

}  // namespace qrv
