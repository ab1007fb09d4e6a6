// The credential record: what a successful registration yields, what the
// credential store keeps and what the credential file holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvWebAuthn_Classes_Base.h"

namespace qrv {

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
