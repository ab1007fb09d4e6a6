// WebAuthn data model and wire formats: the JSON request and response
// messages of the four endpoints, client data and authenticator data, the
// COSE credential public key, the credential record, and (in the headers
// included at the end) the attestation object with its statement records and
// TPM structures, and the ceremony stores.
//
// Conventions of these classes
// ----------------------------
// * Records are plain classes with public members named as the fields of the
//   wire format (`Username`, `UserVerification`, `Challenge` ...). Owned child
//   records are plain members (always present), so `aResponse.Rp.Id = ...`.
//   Read-only derived values are const methods (`AttestnCert()`,
//   `GetAaguidAsHex()`).
// * `ReadJSON(text)` fills a record from JSON text; a member that is absent
//   leaves its field unchanged (reading never clears what it does not find),
//   except where a required member is missing: then EqrvError names it
//   ("Missing member \"type\" in the client data."). `AsJSON()` writes the
//   record's body.
// * Texts read from JSON are kept in the JSON document's raw form (escape
//   sequences as written, UTF-8 bytes unchanged). Every value that came from
//   outside (requests, client data, CBOR, files) is written back with the
//   document's always-a-string path, so no value can change the shape of a
//   body or of the credential file.
// * Byte values travel as base64url text; hexadecimal is upper case.
// * Errors are EqrvError with the exact message.
// * Objects are not shared between threads, except the stores (which lock
//   themselves) and the records inside them (read after creation; the engine
//   updates a credential record under its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qrvCommon.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvJSON;
class TqrvCBOR;
class TqrvByteArray;
class TqrvWebAuthn_Credential;

// ==== Bases =====================================================================

// A record with a JSON document of its own (created on first use).
class TqrvWebAuthn_JSON {
 public:
  TqrvWebAuthn_JSON();
  virtual ~TqrvWebAuthn_JSON();
  // Records copy as values: the fields are copied, the JSON document (scratch
  // space of ReadJSON/AsJSON) is not.
  TqrvWebAuthn_JSON(const TqrvWebAuthn_JSON&);
  TqrvWebAuthn_JSON& operator=(const TqrvWebAuthn_JSON&);
  TqrvWebAuthn_JSON(TqrvWebAuthn_JSON&&) noexcept;
  TqrvWebAuthn_JSON& operator=(TqrvWebAuthn_JSON&&) noexcept;

  // Clears the record's document and parses the text into it (never throws
  // for bad JSON; derived records then copy their members and may throw for
  // a missing required member).
  virtual void ReadJSON(const std::string& aText);
  // The record's body. The base gives the text of the document.
  virtual std::string AsJSON();

 protected:
  // The record's document, created on first use.
  TqrvJSON& JSON();
  // The document's text; the document is then released (records kept in the
  // stores should not carry their scratch documents).
  std::string TakeText();
  void ReleaseJSON();

 private:
  std::unique_ptr<TqrvJSON> FJSON;
};

// Base of every record read from a request body (or from client data, a COSE
// key text ...).
class TqrvWebAuthn_Request : public TqrvWebAuthn_JSON {};

// Base of the records written as response bodies.
class TqrvWebAuthn_Response : public TqrvWebAuthn_JSON {};

// A record that owns one CBOR decoder (created on first use).
class TqrvWebAuthn_CBOR {
 public:
  TqrvWebAuthn_CBOR();
  virtual ~TqrvWebAuthn_CBOR();
  // Copies do not share or copy the decoder (each gets its own on first use).
  TqrvWebAuthn_CBOR(const TqrvWebAuthn_CBOR&);
  TqrvWebAuthn_CBOR& operator=(const TqrvWebAuthn_CBOR&);
  TqrvWebAuthn_CBOR(TqrvWebAuthn_CBOR&&) noexcept;
  TqrvWebAuthn_CBOR& operator=(TqrvWebAuthn_CBOR&&) noexcept;

 protected:
  TqrvCBOR& CBOR();

 private:
  std::unique_ptr<TqrvCBOR> FCBOR;
};

// ==== Algorithm list ==============================================================

// An ordered list of algorithm names ("es256", "rs256" ...), kept as texts:
// request items are stored as sent, also names that match no algorithm.
class TqrvWebAuthnAlgorithmList {
 public:
  // Appends the algorithm's text (waunalgRS1 appends the empty text).
  void AddAlgorithm(TqrvWebAuthnAlgorithm aAlgorithm);
  // Appends a text as it is.
  void Add(const std::string& aText) { FItems.push_back(aText); }
  // Whether the list holds the algorithm's text, compared without regard to case.
  bool AlgorithmExists(TqrvWebAuthnAlgorithm aAlgorithm) const;
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& operator[](int aIndex) const { return FItems.at(static_cast<size_t>(aIndex)); }
  const std::vector<std::string>& Items() const { return FItems; }
  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<std::string> FItems;
};

// ==== Extensions ====================================================================

class TqrvWebAuthn_Extension_CredProps {
 public:
  bool Enabled = false;
  std::uint32_t CredProtect = 0;
};

// Registration extensions; also the authenticator's extension outputs (the
// CBOR map after the credential public key, given as JSON text).
class TqrvWebAuthn_Extensions : public TqrvWebAuthn_JSON {
 public:
  // CredProps starts with Enabled true.
  TqrvWebAuthn_Extensions();
  // When "credProtect" is present: CredProps.Enabled := true and
  // CredProps.CredProtect := its integer value; otherwise nothing changes.
  void ReadJSON(const std::string& aText) override;

  TqrvWebAuthn_Extension_CredProps CredProps;
};

// ==== Credential lists (allowCredentials, excludeCredentials) =====================

// One entry of "allowCredentials".
class TqrvWebAuthn_AllowCredential : public TqrvWebAuthn_JSON {
 public:
  // {"id":..,"type":..[,"transports":[..]]} ("transports" only when not empty).
  std::string AsJSON() override;

  // base64url credential id.
  std::string Id;
  // The credential type ("public-key").
  std::string _Type;
  std::vector<std::string> Transports;
};

// The owning list of allow-list entries.
class TqrvWebAuthn_AllowCredentials {
 public:
  // Appends a new empty entry and returns it.
  TqrvWebAuthn_AllowCredential& Add();
  // Appends an entry built from a stored credential: Id = its record's
  // CredentialId, _Type = CredentialType, Transports = its Transports text
  // split back into items (see SplitTransports).
  TqrvWebAuthn_AllowCredential& AddCredential(const TqrvWebAuthn_Credential& aCredential);
  // The first entry whose Id equals aId exactly, or nullptr.
  TqrvWebAuthn_AllowCredential* GetCredential(const std::string& aId) const;
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  TqrvWebAuthn_AllowCredential& operator[](int aIndex) const { return *FItems.at(static_cast<size_t>(aIndex)); }
  const std::vector<std::unique_ptr<TqrvWebAuthn_AllowCredential>>& Items() const { return FItems; }

 private:
  std::vector<std::unique_ptr<TqrvWebAuthn_AllowCredential>> FItems;
};

// ==== Registration options (request and response) =====================================

// Body of "/qrvWebAuthn/Registration/Options" as the page posts it.
class TqrvWebAuthn_RegistrationOptions_Request : public TqrvWebAuthn_Request {
 public:
  // Members: "username", "user_verification", "attestation", "attachment",
  // "discoverable_credential", "algorithms" (appended, unchecked), "hints"
  // (list replaced). Unknown enumeration texts give the defaults.
  void ReadJSON(const std::string& aText) override;

  std::string Username;
  TqrvWebAuthnUserVerification UserVerification = waunuvPreferred;
  TqrvWebAuthnAttestation Attestation = waunaNone;
  TqrvWebAuthnAttachment Attachment = waunamAllSupported;
  TqrvWebAuthnResidentKey DiscoverableCredential = waunrkPreferred;
  // Never read from JSON.
  TqrvWebAuthnBackupEligibility BackupEligibility = waunbeUndefined;
  TqrvWebAuthnAlgorithmList Algorithms;
  std::vector<std::string> Hints;
};

class TqrvWebAuthn_Registration_Rp {
 public:
  std::string Id;
  std::string Name;
};

class TqrvWebAuthn_Registration_User {
 public:
  std::string Id;
  std::string Name;
  std::string DisplayName;
};

class TqrvWebAuthn_Registration_AuthenticationSelection {
 public:
  // Written only when not waunamAllSupported.
  TqrvWebAuthnAttachment AuthenticatorAttachment = waunamAllSupported;
  bool RequireResidentKey = false;
  TqrvWebAuthnResidentKey ResidentKey = waunrkPreferred;
  TqrvWebAuthnUserVerification UserVerification = waunuvPreferred;
};

// The creation options ("PublicKeyCredentialCreationOptions").
class TqrvWebAuthn_RegistrationOptions_Response : public TqrvWebAuthn_Response {
 public:
  // {"rp":{"name","id"},"user":{"id","name","displayName"},"challenge",
  //  "pubKeyCredParams":[{"type":"public-key","alg":"-7"}...],"timeout",
  //  "excludeCredentials":[],"authenticatorSelection":{"residentKey",
  //  "requireResidentKey","userVerification"[,"authenticatorAttachment"]},
  //  "attestation","hints":[...],"extensions":{"credProps":bool}}
  // "alg" is the COSE identifier as a string. A name in PubKeyCredParams
  // that is not one of the six algorithm texts throws "Unknown Algorithm".
  std::string AsJSON() override;

  TqrvWebAuthnAttestation Attestation = waunaNone;
  std::string Challenge;
  TqrvWebAuthn_Registration_Rp Rp;
  TqrvWebAuthn_Registration_User User;
  TqrvWebAuthnAlgorithmList PubKeyCredParams;
  TqrvWebAuthn_Registration_AuthenticationSelection AuthenticationSelection;
  TqrvWebAuthn_Extensions Extensions;
  std::vector<std::string> Hints;
  // Milliseconds.
  std::uint32_t Timeout = 0;
  // "excludeCredentials": credentials the user already has (entries as in
  // "allowCredentials").
  TqrvWebAuthn_AllowCredentials ExcludeCredentials;
};

// ==== Authentication options (request and response) =====================================

class TqrvWebAuthn_AuthenticationOptions_Request : public TqrvWebAuthn_Request {
 public:
  // Members "username" and "user_verification", both optional.
  void ReadJSON(const std::string& aText) override;

  std::string Username;
  TqrvWebAuthnUserVerification UserVerification = waunuvPreferred;
};

// The request options ("PublicKeyCredentialRequestOptions").
class TqrvWebAuthn_AuthenticationOptions_Response : public TqrvWebAuthn_Response {
 public:
  // {"challenge","timeout","rpId","allowCredentials":[{..}],"userVerification",
  //  "hints":[..],"attestation","attestationFormats":[..],"extensions":{}}
  std::string AsJSON() override;

  TqrvWebAuthn_AllowCredentials AllowCredentials;
  TqrvWebAuthnAttestation Attestation = waunaNone;
  std::string Challenge;
  std::vector<std::string> Hints;
  std::vector<std::string> AttestationFormats;
  // Not written.
  TqrvWebAuthn_Extensions Extensions;
  std::string RpId;
  // Milliseconds.
  std::uint32_t Timeout = 0;
  TqrvWebAuthnUserVerification UserVerification = waunuvPreferred;
};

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
  std::string UserHandle;         // base64url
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

  TqrvWebAuthn_AuthenticatorAssertionResponse Response;
};

// ==== Error body ============================================================================

// The ready-made JSON message of a registration options request without a
// user name; the only error message embedded as an object.
inline constexpr const char* SWebAuthnUsernameRequired =
    "{\"error\": \"Please enter a username to register.\"}";

class TqrvWebAuthn_Response_Error : public TqrvWebAuthn_JSON {
 public:
  // {"error":"<message, escaped>"}. Only the system's own ready-made JSON
  // message (SWebAuthnUsernameRequired) is embedded as an object, giving
  // {"error":{"error": "..."}}; any other text, also one that begins with
  // "{" or carries outside text, is written as one JSON string, so the body
  // always parses.
  std::string AsJSON() override;
  // Reads "error" back into Error (a string member unescaped, an object
  // member as its JSON text). Throws when "error" is missing.
  void ReadJSON(const std::string& aText) override;

  std::string Error;
};

// The fixed body of a successful verification.
inline constexpr const char* SWebAuthnVerifiedOk = "{\"verified\": \"ok\"}";

// ==== Client data =============================================================================

// The decoded client data (not base64url) of either ceremony.
class TqrvWebAuthn_ClientDataJSON : public TqrvWebAuthn_Request {
 public:
  // Copies "type", "challenge", "origin" (required: a missing one throws
  // "Missing member \"<name>\" in the client data."), "topOrigin" (text) and
  // "crossOrigin" (boolean) when present.
  void ReadJSON(const std::string& aText) override;

  std::string _Type;      // "webauthn.create" / "webauthn.get"
  std::string Challenge;  // base64url, as the browser copied it
  std::string Origin;
  std::string TopOrigin;  // empty when absent
  bool CrossOrigin = false;
};

// ==== COSE credential public key ====================================================================

class TqrvWebAuthn_CredentialPublicKey_Base : public TqrvWebAuthn_Request {};

// EC2 parameters: "-1" crv, "-2" x, "-3" y (each read only when present).
class TqrvWebAuthn_CredentialPublicKey_ECC : public TqrvWebAuthn_CredentialPublicKey_Base {
 public:
  void ReadJSON(const std::string& aText) override;

  TqrvWebAuthnAlgorithmCurve Crv = waunalgcUnknown;
  std::string XCoordinate;  // base64url
  std::string YCoordinate;  // base64url
};

// RSA parameters: "-1" n, "-2" e (each read only when present).
class TqrvWebAuthn_CredentialPublicKey_RSA : public TqrvWebAuthn_CredentialPublicKey_Base {
 public:
  void ReadJSON(const std::string& aText) override;

  std::string ModulusN;         // base64url
  std::string PublicExponentE;  // base64url
};

// The COSE key in the JSON form the CBOR decoder gives ({"1":2,"3":-7,
// "-1":1,"-2":"..","-3":".."}); that text is also the key's storage form.
class TqrvWebAuthn_CredentialPublicKey : public TqrvWebAuthn_Request {
 public:
  // Stores the text as RawCredentialPublicKey, reads "1" (kty) and "3" (alg;
  // an unlisted one throws "Unknown Algorithm"), then ECC or RSA by kty.
  // OKP reads nothing more; an unknown kty throws "Invalid
  // CredentialPublicKey.Kty unknown Value.". Missing "1" or "3" throws.
  void ReadJSON(const std::string& aText) override;

  std::string RawCredentialPublicKey;
  TqrvWebAuthnCOSEKeyType Kty = wauncktUnknown;
  TqrvWebAuthnAlgorithm Alg = waunalgES256;
  TqrvWebAuthn_CredentialPublicKey_ECC ECC;
  TqrvWebAuthn_CredentialPublicKey_RSA RSA;
};

// ==== Authenticator data ==========================================================================

// The flags byte, one boolean per bit.
class TqrvWebAuthn_AttestationObject_AuthData_Flags {
 public:
  void Read(std::uint8_t aValue);
  // The byte again.
  std::uint8_t AsByte() const;

  bool UserPresent = false;             // 0x01 UP
  bool RFU1 = false;                    // 0x02
  bool UserVerified = false;            // 0x04 UV
  bool BackupEligibility = false;       // 0x08 BE
  bool BackupState = false;             // 0x10 BS
  bool RFU2 = false;                    // 0x20
  bool AttestedCredentialData = false;  // 0x40 AT
  bool ExtensionDataIncluded = false;   // 0x80 ED
};

// Attested credential data: AAGUID, credential id, COSE key, extensions.
class TqrvWebAuthn_AttestationObject_AuthData_Credential_Data : public TqrvWebAuthn_CBOR {
 public:
  // Reads from aReader (positioned after the signature counter) to the end.
  // Short data throws "Invalid CredentialData.AAGUID [n] Length. Expected
  // Value 16." / "... CredentialData.CredentialId ..." / "The Buffer is too
  // small!!!." (no length bytes); COSE and CBOR errors pass through.
  void Read(TqrvByteArray& aReader);

  // 32 upper-case hexadecimal digits.
  std::string GetAaguidAsHex() const;
  // The credential id in upper-case hexadecimal.
  std::string CredentialIdAsHex() const;

  TBytes Aaguid;
  std::uint32_t CredentialIdLength = 0;
  TBytes CredentialId;
  TqrvWebAuthn_CredentialPublicKey CredentialPublicKey;
  TqrvWebAuthn_Extensions Extensions;
};

// Authenticator data (37 bytes and more).
class TqrvWebAuthn_AttestationObject_AuthData {
 public:
  // aText is the authenticator data in base64url. Throws "The Buffer is too
  // small!!!." below 33 bytes, "Invalid AuthData.SignCount [n] Length.
  // Expected Value 4." for 33 to 36 bytes; reads the attested credential
  // data when AT is set and bytes remain.
  void Read(const std::string& aText);
  // RawValue base64url-decoded.
  TBytes GetAsBytes() const;

  std::string RawValue;  // base64url as received
  TBytes RpIdHash;       // 32 bytes (fewer when the data is shorter)
  TqrvWebAuthn_AttestationObject_AuthData_Flags Flags;
  std::uint32_t SignCount = 0;
  TqrvWebAuthn_AttestationObject_AuthData_Credential_Data CredentialData;
};

// ==== Credential record =================================================================================

// A registered credential. Its JSON is the content of the credential file:
// {"CredentialType","CredentialId","PublicKey":{COSE key},"PublicKeyAlgorithm":-7,
//  "SignCount":n,"UVInitialized":b,"Transports","BackupEligible":b,
//  "BackupState":b,"AttestationObject","AttestationClientDataJSON","UserId",
//  "UserName"}.
class TqrvWebAuthn_CredentialRecord : public TqrvWebAuthn_JSON {
 public:
  TqrvWebAuthn_CredentialRecord() = default;

  // The thirteen members in order. Texts are written as JSON strings that a
  // JSON parser reads back to exactly these texts; PublicKey as a nested
  // object (a PublicKey text that is not a JSON object is written as {}).
  std::string AsJSON() override;
  // Reads all thirteen members back; a missing one throws "Missing member
  // \"<name>\" in the credential record.", an unlisted PublicKeyAlgorithm
  // "Unknown Algorithm". SignCount keeps its low 32 bits.
  void ReadJSON(const std::string& aText) override;
  // Copies all thirteen properties.
  void Assign(const TqrvWebAuthn_CredentialRecord& aSource);

  std::string CredentialType;
  std::string CredentialId;       // base64url
  std::string PublicKey;          // COSE key JSON text
  TqrvWebAuthnAlgorithm PublicKeyAlgorithm = waunalgES256;
  std::uint32_t SignCount = 0;
  bool UVInitialized = false;
  std::string Transports;         // comma-delimited, see JoinTransports
  bool BackupEligible = false;
  bool BackupState = false;
  std::string AttestationObject;          // base64url
  std::string AttestationClientDataJSON;  // base64url
  std::string UserId;
  std::string Username;
};

// Transports as one text: items joined with ","; an item that holds a blank,
// a comma or a double quote (or is empty) is put in double quotes, with its
// own double quotes doubled.
std::string JoinTransports(const std::vector<std::string>& aTransports);
// The reverse: commas and blanks outside double quotes separate items; a
// quoted item loses its quotes ("" inside stands for one quote).
std::vector<std::string> SplitTransports(const std::string& aText);

}  // namespace qrv

#include "qrvWebAuthn_Classes_Attestation.h"
#include "qrvWebAuthn_Classes_Stores.h"
