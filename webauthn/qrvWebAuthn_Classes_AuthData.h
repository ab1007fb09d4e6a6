// Authenticator data (flags, counter, attested credential data) and the COSE
// credential public key it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvWebAuthn_Classes_Base.h"

namespace qrv {

class TqrvByteArray;

// ==== COSE credential public key ====================================================================

class TqrvWebAuthn_CredentialPublicKey_Base : public TqrvWebAuthn_Request {};

// EC2 parameters: "-1" crv, "-2" x, "-3" y (each read only when present);
// also an OKP key's crv and x ("-1", "-2"; no y).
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
  // OKP reads crv and x into ECC; an unknown kty throws "Invalid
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

  // How the bytes were laid out, for the registration's structure checks
  // (Read itself stays lenient: an assertion's copy is only skipped).
  bool CredentialPublicKeyComplete = false;  // the COSE key map was there whole
  std::size_t ExtensionsSize = 0;            // bytes behind the COSE key
  bool ExtensionsComplete = false;           // those bytes began with a whole map
  std::size_t TrailingBytes = 0;             // bytes behind that map
};

// Authenticator data (37 bytes and more).
class TqrvWebAuthn_AttestationObject_AuthData {
 public:
  // aText is the authenticator data in base64url. Throws "The Buffer is too
  // small!!!." below 33 bytes, "Invalid AuthData.SignCount [n] Length.
  // Expected Value 4." for 33 to 36 bytes; reads the attested credential
  // data when AT is set and bytes remain.
  void Read(const std::string& aText);
  // RawValue base64url-decoded (kept from Read).
  const TBytes& GetAsBytes() const { return FBytes; }

  std::string RawValue;  // base64url as received
  TBytes RpIdHash;       // 32 bytes (fewer when the data is shorter)
  TqrvWebAuthn_AttestationObject_AuthData_Flags Flags;
  std::uint32_t SignCount = 0;
  TqrvWebAuthn_AttestationObject_AuthData_Credential_Data CredentialData;
  // CredentialData was read (AT set and bytes behind the counter).
  bool HasCredentialData = false;

 private:
  TBytes FBytes;
};

}  // namespace qrv
