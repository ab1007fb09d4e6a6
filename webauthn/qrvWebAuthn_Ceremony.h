// One verify request as the engine works on it: the options snapshot taken
// when the request arrived, the request itself, and what is decoded from it.
// Each value is decoded on first use and kept, so every check of the
// ceremony reads the same decoded data and nothing is decoded twice; decoding
// on first use keeps each decoding error at the step that first needs the
// value, so the checks fail in their documented order.
//
// A ceremony belongs to the one thread that runs the request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qrvBase.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes_Attestation.h"
#include "qrvWebAuthn_Classes_Verify.h"
#include "qrvWebAuthn_Options.h"

namespace qrv {

// The bytes of a base64url member of a verify request (ids, user handle,
// signature, ...), decoded strictly: any other form fails with "Invalid
// <aField> Value.".
TBytes DecodeRequestBase64URL(const std::string& aText, const char* aField);

// What both verify ceremonies share: options and client data.
class TqrvWebAuthn_Ceremony {
 public:
  explicit TqrvWebAuthn_Ceremony(std::shared_ptr<const TqrvWSWebAuthn_Options> aOptions);
  virtual ~TqrvWebAuthn_Ceremony();
  TqrvWebAuthn_Ceremony(const TqrvWebAuthn_Ceremony&) = delete;
  TqrvWebAuthn_Ceremony& operator=(const TqrvWebAuthn_Ceremony&) = delete;

  // The options every check of this ceremony uses.
  const TqrvWSWebAuthn_Options& Options() const { return *FOptions; }

  // The client data bytes as received ("clientDataJSON" decoded strictly:
  // "Invalid response.clientDataJSON Value." otherwise).
  const TBytes& ClientDataBytes();
  // SHA-256 of those bytes: what the authenticator signed.
  const TBytes& ClientDataHash();
  // The client data parsed as a JSON document (never throws).
  const TqrvJSON& ClientDataDocument();
  // The Value() text of the client data's member as the document gives it;
  // false when there is no such member. Read without the document unless
  // the member is an object or an array.
  bool ClientDataMember(std::string_view aName, std::string& aValue);
  // The client data record; throws the missing-member message when "type",
  // "challenge" or "origin" is absent.
  const TqrvWebAuthn_ClientDataJSON& ClientData();

 protected:
  // The "clientDataJSON" text of the request.
  virtual const std::string& ClientDataJSONText() const = 0;

 private:
  std::shared_ptr<const TqrvWSWebAuthn_Options> FOptions;
  std::optional<TBytes> FClientDataBytes;
  std::optional<TBytes> FClientDataHash;
  // The client data as text and as a flat view of that text.
  const TqrvJSONView& ClientDataView();
  std::optional<std::string> FClientDataText;
  std::unique_ptr<TqrvJSONView> FClientDataView;
  std::unique_ptr<TqrvJSON> FClientDataDocument;
  std::unique_ptr<TqrvWebAuthn_ClientDataJSON> FClientData;
};

// A registration verification.
class TqrvWebAuthn_RegistrationCeremony : public TqrvWebAuthn_Ceremony {
 public:
  using TqrvWebAuthn_Ceremony::TqrvWebAuthn_Ceremony;

  // The body of the verify request (read by the engine first).
  TqrvWebAuthn_RegistrationVerify_Request& Request() { return FRequest; }
  // The attestation object of the response, with its statement and
  // authenticator data.
  TqrvWebAuthn_AttestationObject& AttestationObject();

 protected:
  const std::string& ClientDataJSONText() const override { return FRequest.Response.ClientDataJSON; }

 private:
  TqrvWebAuthn_RegistrationVerify_Request FRequest;
  std::unique_ptr<TqrvWebAuthn_AttestationObject> FAttestationObject;
};

// An authentication verification (an assertion).
class TqrvWebAuthn_AuthenticationCeremony : public TqrvWebAuthn_Ceremony {
 public:
  using TqrvWebAuthn_Ceremony::TqrvWebAuthn_Ceremony;

  TqrvWebAuthn_AuthenticationVerify_Request& Request() { return FRequest; }
  // The assertion's authenticator data.
  TqrvWebAuthn_AttestationObject_AuthData& AuthData();
  // The attestation object an assertion may carry (empty text: not sent).
  TqrvWebAuthn_AttestationObject& AttestationObject();

 protected:
  const std::string& ClientDataJSONText() const override { return FRequest.Response.ClientDataJSON; }

 private:
  TqrvWebAuthn_AuthenticationVerify_Request FRequest;
  std::unique_ptr<TqrvWebAuthn_AttestationObject_AuthData> FAuthData;
  std::unique_ptr<TqrvWebAuthn_AttestationObject> FAttestationObject;
};

}  // namespace qrv
