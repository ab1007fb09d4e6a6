// The options messages: the bodies the page posts to the two options
// endpoints and the creation and request options the engine answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvWebAuthn_Classes_Base.h"

namespace qrv {

class TqrvWebAuthn_Credential;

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

}  // namespace qrv
