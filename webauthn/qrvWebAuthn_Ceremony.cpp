/*
 * Decodes the parts of one verify request on demand and keeps each result in the ceremony. The
 * client data goes from strict base64url bytes to their SHA-256, to one shared text, and then to a
 * flat view, a full JSON document and the parsed record. The registration and authentication
 * ceremonies add the attestation object and the authenticator data in the same way. Each accessor
 * builds its value on its first call and afterwards returns a reference to the kept copy. A
 * decoding error is therefore thrown by whichever check first asks for the value.
 */
#include "qrvWebAuthn_Ceremony.h"

#include "qrvBase64.h"
#include "qrvWebAuthn_Classes_Internal.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

namespace {

// A base64url member of the request; anything but the strict form is refused
// with the member's "Invalid ... Value." message.
void RequireBase64URL(const std::string& aText, const char* aField) {
  // The field name goes into the message, so a bad attestation object fails with "Invalid
  // response.attestationObject Value.".
  if (!IsBase64URLStrict(aText)) Fail(Format(SInvalidValue, aField));
}

// The attestation object of a response: strict base64url, then CBOR.
std::unique_ptr<TqrvWebAuthn_AttestationObject> DecodeAttestationObject(const std::string& aText) {
  RequireBase64URL(aText, "response.attestationObject");
  auto object = std::make_unique<TqrvWebAuthn_AttestationObject>();
  // The strictness check comes first, so malformed text is refused with the member's message
  // before the CBOR reader sees it.
  object->ReadCBOR(aText);
  return object;
}

}  // namespace

TBytes DecodeRequestBase64URL(const std::string& aText, const char* aField) {
  // An empty optional means the text was not strict base64url. In that case nothing is returned
  // and the named field goes into the error.
  std::optional<TBytes> bytes = Base64URLDecodeStrict(aText);
  if (!bytes) Fail(Format(SInvalidValue, aField));
  return std::move(*bytes);
}

TqrvWebAuthn_Ceremony::TqrvWebAuthn_Ceremony(std::shared_ptr<const TqrvWSWebAuthn_Options> aOptions)
    : FOptions(std::move(aOptions)) {}

TqrvWebAuthn_Ceremony::~TqrvWebAuthn_Ceremony() = default;

const TBytes& TqrvWebAuthn_Ceremony::ClientDataBytes() {
  // If the decode throws, FClientDataBytes stays empty, so a later call decodes again and throws
  // the same error.
  if (!FClientDataBytes) FClientDataBytes = DecodeRequestBase64URL(ClientDataJSONText(), "response.clientDataJSON");
  return *FClientDataBytes;
}

const TBytes& TqrvWebAuthn_Ceremony::ClientDataHash() {
  if (!FClientDataHash) {
    const TBytes& bytes = ClientDataBytes();
    // Hashes the decoded bytes exactly as received, with no byte-order-mark handling, so the
    // digest matches what the authenticator signed over.
    FClientDataHash = webauthn_detail::Sha256(bytes.data(), bytes.size());
  }
  return *FClientDataHash;
}

const TqrvJSONView& TqrvWebAuthn_Ceremony::ClientDataView() {
  // The text is built once and shared by the view and the document, so both parse identical text
  // whichever of them is asked for first.
  if (!FClientDataText) FClientDataText = ClientDataBytesToText(ClientDataBytes());
  if (!FClientDataView) FClientDataView = std::make_unique<TqrvJSONView>(*FClientDataText);
  return *FClientDataView;
}

const TqrvJSON& TqrvWebAuthn_Ceremony::ClientDataDocument() {
  if (!FClientDataText) FClientDataText = ClientDataBytesToText(ClientDataBytes());
  // The full document is parsed only when it is needed: for object or array members, or when the
  // view cannot fill the record.
  if (!FClientDataDocument) FClientDataDocument = std::make_unique<TqrvJSON>(*FClientDataText);
  return *FClientDataDocument;
}

bool TqrvWebAuthn_Ceremony::ClientDataMember(std::string_view aName, std::string& aValue) {
  const TqrvJSONView::TMember* member = ClientDataView().Node(aName);
  if (!member) return false;
  // The flat view gives a container member's raw span. The document is parsed so that its Value()
  // form is returned instead, matching what the document gives for other members.
  if (member->Type == qrvJSONObject || member->Type == qrvJSONList) {
    // Its value is its text written again: the document does that.
    aValue = ClientDataDocument().Node(aName)->Value();
    return true;
  }
  aValue.assign(member->Value);
  return true;
}

const TqrvWebAuthn_ClientDataJSON& TqrvWebAuthn_Ceremony::ClientData() {
  if (!FClientData) {
    auto record = std::make_unique<TqrvWebAuthn_ClientDataJSON>();
    // The record is read from the cheap view first. Only when that read returns false is the full
    // document parsed and read instead.
    if (!record->Read(ClientDataView())) record->Read(ClientDataDocument());
    FClientData = std::move(record);
  }
  return *FClientData;
}

TqrvWebAuthn_AttestationObject& TqrvWebAuthn_RegistrationCeremony::AttestationObject() {
  if (!FAttestationObject) FAttestationObject = DecodeAttestationObject(FRequest.Response.AttestationObject);
  return *FAttestationObject;
}

TqrvWebAuthn_AttestationObject_AuthData& TqrvWebAuthn_AuthenticationCeremony::AuthData() {
  if (!FAuthData) {
    // The strictness check must run before Read, because Read decodes the text with the lenient
    // decoder and would accept forms that are refused here.
    RequireBase64URL(FRequest.Response.AuthenticatorData, "response.authenticatorData");
    auto authData = std::make_unique<TqrvWebAuthn_AttestationObject_AuthData>();
    authData->Read(FRequest.Response.AuthenticatorData);
    FAuthData = std::move(authData);
  }
  return *FAuthData;
}

TqrvWebAuthn_AttestationObject& TqrvWebAuthn_AuthenticationCeremony::AttestationObject() {
  // This uses the same lazy decode as the registration ceremony, but reads the assertion's own
  // attestationObject member.
  if (!FAttestationObject) FAttestationObject = DecodeAttestationObject(FRequest.Response.AttestationObject);
  return *FAttestationObject;
}

}  // namespace qrv
