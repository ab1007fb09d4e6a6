// The attestation object ("fmt", "attStmt", "authData"), the statement
// record of every format, the TPM structures of a "tpm" statement (certInfo,
// a TPMS_ATTEST; pubArea, a TPMT_PUBLIC) and the TCG attributes of a TPM
// attestation certificate's subject alternative name.
//
// These records only decode; the checks of each format live in attestation/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "qrvWebAuthn_Classes_AuthData.h"

namespace qrv {

// ==== Statement records ==========================================================================
// Each level reads its own members after its parent's: "x5c", then "sig",
// then "alg", then the format's own. Missing required members throw
// "Missing member \"<name>\" in the attestation statement.".

// "x5c": DER certificates in base64url, array order; empty when absent.
class TqrvWebAuthn_AttestationObject_AttSmt_Base : public TqrvWebAuthn_JSON {
 public:
  void ReadJSON(const std::string& aText) override;

  // The first x5c entry (the attestation certificate), or empty.
  std::string AttestnCert() const;
  // Its DER bytes; empty when there is none.
  TBytes AttestnCert_AsDER() const;
  // Its PEM bytes (CertificateDERToPEM).
  TBytes AttestnCert_AsPEM() const;

  std::vector<std::string> x5c;
};

// Adds "sig" (required).
class TqrvWebAuthn_AttestationObject_AttSmt_Sig : public TqrvWebAuthn_AttestationObject_AttSmt_Base {
 public:
  void ReadJSON(const std::string& aText) override;
  // Sig base64url-decoded.
  TBytes GetSig_AsBytes() const;

  std::string Sig;  // base64url
};

// Adds "alg" (required; COSE identifier, an unlisted one throws "Unknown Algorithm").
class TqrvWebAuthn_AttestationObject_AttSmt_SigAlg : public TqrvWebAuthn_AttestationObject_AttSmt_Sig {
 public:
  void ReadJSON(const std::string& aText) override;

  TqrvWebAuthnAlgorithm Alg = waunalgES256;
};

class TqrvWebAuthn_AttestationObject_AttSmt_Packed : public TqrvWebAuthn_AttestationObject_AttSmt_SigAlg {};
class TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey : public TqrvWebAuthn_AttestationObject_AttSmt_SigAlg {};
class TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F : public TqrvWebAuthn_AttestationObject_AttSmt_Sig {};

// "apple": x5c only; CACert is the second x5c entry.
class TqrvWebAuthn_AttestationObject_AttSmt_Apple : public TqrvWebAuthn_AttestationObject_AttSmt_Base {
 public:
  void ReadJSON(const std::string& aText) override;
  TBytes CACert_AsDER() const;
  TBytes CACert_AsPEM() const;

  std::string CACert;  // base64url; empty with fewer than two entries
};

// ==== TPM structures ===============================================================================
// Fixed-width numbers are big-endian and read only when their bytes remain,
// otherwise "The Buffer is too small!!!.".

// TPM2B_NAME digest: the name algorithm and the hash.
class TqrvWebAuthn_AttSmt_TPM_Tpm2BName_Digest {
 public:
  TqrvWebAuthnTpmAlgIdHash HashAlg = wauntaihUnknown;
  TBytes Digest;
};

// TPM2B_NAME: size 0 (nothing), 4 (a handle) or 5 and more (hash algorithm
// and digest); 1 to 3 throws "Invalid TPM2B_NAME.Size [n] Value. Expected
// Value 0, 4 or above 4.".
class TqrvWebAuthn_AttSmt_TPM_Tpm2BName {
 public:
  void Read(TqrvByteArray& aReader);

  std::uint16_t Size = 0;
  std::uint32_t Handle = 0;
  TqrvWebAuthn_AttSmt_TPM_Tpm2BName_Digest Digest;
};

// TPMS_CLOCK_INFO (17 bytes). A safe byte other than 0 or 1 throws
// "Invalid ClockInfo.Safe [n] Value. Expected Value 0 or 1.".
class TqrvWebAuthn_AttSmt_TPM_ClockInfo {
 public:
  void Read(TqrvByteArray& aReader);

  std::uint64_t Clock = 0;
  std::uint32_t ResetCount = 0;
  std::uint32_t RestartCount = 0;
  bool Safe = false;
};

// certInfo: TPMS_ATTEST with TPMS_CERTIFY_INFO. Bytes after the last name
// throw "Invalid CertInfo.Remaining [n] Value. Expected Value 0.".
class TqrvWebAuthn_AttSmt_TPM_CertInfo {
 public:
  // aText: base64url (the statement's CertInfo).
  void Read(const std::string& aText);
  void Read(const TBytes& aBytes);
  // The certInfo bytes as received.
  TBytes GetAsBytes() const { return FBytes; }

  std::uint32_t Magic = 0;    // TPM_GENERATED_VALUE 0xFF544347 expected
  std::uint16_t _Type = 0;    // TPM_ST_ATTEST_CERTIFY 0x8017 expected
  TqrvWebAuthn_AttSmt_TPM_Tpm2BName Tpm2BName;
  TBytes ExtraData;
  TqrvWebAuthn_AttSmt_TPM_ClockInfo ClockInfo;
  std::uint64_t FirmwareVersion = 0;
  TqrvWebAuthn_AttSmt_TPM_Tpm2BName AttestedName;
  TqrvWebAuthn_AttSmt_TPM_Tpm2BName AttestedQualifiedName;

 private:
  TBytes FBytes;
};

// Public parameters. Read(reader, attributes) applies the checks:
// restricted+decrypt, symmetric algorithm NULL, (RSA) an unrestricted
// signing or decryption key, scheme NULL, (ECC) a known curve, KDF NULL.
class TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  virtual ~TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base() = default;
  virtual void Read(TqrvByteArray& aReader, const TqrvWebAuthnTpmObjectAttributes& aAttributes);

  TqrvWebAuthnTpmiAlgSymObject SymmetricAlgorithm = wautasoUnknown;
};

// TPMS_RSA_PARMS.
class TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_RSA : public TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  void Read(TqrvByteArray& aReader, const TqrvWebAuthnTpmObjectAttributes& aAttributes) override;

  TqrvWebAuthnTpmiAlgRsaScheme Scheme = wautarsUnknown;
  std::uint16_t KeyBits = 0;
  // 0 on the wire means 65537 and is stored as 65537.
  std::uint32_t Exponent = 0;
};

// TPMS_ECC_PARMS.
class TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_ECC : public TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  void Read(TqrvByteArray& aReader, const TqrvWebAuthnTpmObjectAttributes& aAttributes) override;

  TqrvWebAuthnTpmiAlgEccScheme Scheme = wautaesUnknown;
  TqrvWebAuthnTpmiEccCurve CurveId = wautecUnknown;
  TqrvWebAuthnTpmiAlgKdf KdfScheme = wautakUnknown;
};

class TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams {
 public:
  TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_ECC ECC;
  TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_RSA RSA;
};

// TPM2B_PUBLIC_KEY_RSA. Size 0 throws "Invalid Size = 0 Value.".
class TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_RSA {
 public:
  void Read(TqrvByteArray& aReader, const TqrvWebAuthnTpmObjectAttributes& aAttributes);
  // Buffer in base64url.
  std::string ModulusN() const;

  std::uint16_t Size = 0;
  TBytes Buffer;
};

// TPMS_ECC_POINT. XSize/YSize 0 throw "Invalid XSize = 0 Value." / "... YSize = 0 ...".
class TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_ECC {
 public:
  void Read(TqrvByteArray& aReader, const TqrvWebAuthnTpmObjectAttributes& aAttributes);
  std::string XCoordinate() const;  // base64url
  std::string YCoordinate() const;  // base64url

  std::uint16_t XSize = 0;
  TBytes XBuffer;
  std::uint16_t YSize = 0;
  TBytes YBuffer;
};

class TqrvWebAuthn_AttSmt_TPM_PubArea_Unique {
 public:
  TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_ECC ECC;
  TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_RSA RSA;
};

// pubArea: TPMT_PUBLIC.
class TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea {
 public:
  // aText: base64url (kept as RawValue).
  void Read(const std::string& aText);
  // RawValue base64url-decoded.
  TBytes GetAsBytes() const;

  std::string RawValue;
  TqrvWebAuthnTpmAlgPublic AlgPublic = wauntapUnknown;
  TqrvWebAuthnTpmAlgIdHash AlgIdHash = wauntaihUnknown;
  TqrvWebAuthnTpmObjectAttributes ObjectAttributes;
  std::uint16_t AuthPolicySize = 0;
  TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams PublicParams;
  TqrvWebAuthn_AttSmt_TPM_PubArea_Unique Unique;
};

// "tpm": x5c (AikCert, CACert), "sig", "alg", "ver", "certInfo", "pubArea"
// (parsed).
class TqrvWebAuthn_AttestationObject_AttSmt_TPM : public TqrvWebAuthn_AttestationObject_AttSmt_SigAlg {
 public:
  void ReadJSON(const std::string& aText) override;

  TBytes AikCert_AsDER() const;
  TBytes AIkCert_AsPEM() const;
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea& GetPubArea() { return PubArea; }

  std::string AikCert;   // first x5c entry, base64url
  std::string CACert;    // second x5c entry, base64url
  std::string Ver;       // "2.0"
  std::string CertInfo;  // base64url TPMS_ATTEST
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea PubArea;
};

// The TCG attributes of a TPM attestation certificate's subject alternative
// name (directoryName): 2.23.133.2.1 manufacturer, .2 model, .3 version.
class TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName {
 public:
  // Reads extension 2.5.29.17 of the certificate; nothing is set when it is
  // missing.
  void Read(X509* aCertificate);
  // Walks the DER of a GeneralNames value (the extension's content).
  void ReadDER(const TBytes& aBytes);

  std::string Manufacturer;
  std::string Model;
  std::string Version;
};

// ==== Attestation object ===========================================================================

// Holder of the statement; the record of the format is filled by
// TqrvWebAuthn_AttestationObject::ReadAttestation.
class TqrvWebAuthn_AttestationObject_AttSmt {
 public:
  // The "attStmt" map as JSON text (byte strings as base64url).
  std::string RawValue;
  TqrvWebAuthn_AttestationObject_AttSmt_Packed _Packed;
  TqrvWebAuthn_AttestationObject_AttSmt_TPM TPM;
  TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey AndroidKey;
  TqrvWebAuthn_AttestationObject_AttSmt_Apple Apple;
  TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F FidoU2F;
};

class TqrvWebAuthn_AttestationObject : public TqrvWebAuthn_CBOR {
 public:
  // aText: the attestation object in base64url. Reads "fmt", "attStmt"
  // (ReadAttestation) and "authData"; each is required ("Missing member
  // \"fmt\" in the attestation object.").
  void ReadCBOR(const std::string& aText);
  // AttStmt.RawValue := aText, then the record of the format in Fmt reads
  // it ("none", "android-safetynet" and unknown formats read nothing more).
  void ReadAttestation(const std::string& aText);

  std::string Fmt;
  TqrvWebAuthn_AttestationObject_AttSmt AttStmt;
  TqrvWebAuthn_AttestationObject_AuthData AuthData;
};

}  // namespace qrv
