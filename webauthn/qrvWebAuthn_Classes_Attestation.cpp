// Attestation object, statement records, TPM structures and the TCG subject
// alternative name attributes.
#include "qrvWebAuthn_Classes_Attestation.h"

#include "qrvBase64.h"
#include "qrvByte_Classes.h"
#include "qrvCBOR.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes_Internal.h"

namespace qrv {

using namespace webauthn_detail;

namespace {

// Names the record in the missing-member errors that RequireNode raises for the statement members
// "sig", "alg", "ver", "certInfo" and "pubArea".
constexpr const char* kStatement = "attestation statement";
constexpr const char* kInvalidValue = "Invalid %s Value.";
constexpr const char* kInvalidLength = "Invalid %s [%d] Length. Expected Value %d.";
// Takes texts for the found and expected values. For example, a safe byte of 2 gives "Invalid
// ClockInfo.Safe [2] Value. Expected Value 0 or 1.".
constexpr const char* kInvalidExpected = "Invalid %s [%s] Value. Expected Value %s.";

// Big-endian fixed-width reads; "The Buffer is too small!!!." when the bytes
// are not there.
std::uint16_t ReadU16(TqrvByteArray& aReader) {
  aReader.ValidateRead(2);
  // ValidateRead has already thrown if fewer than two bytes remain, so b always holds two bytes.
  // The bytes 0x01 0x02 give 258.
  const TBytes b = aReader.ReadBytes(2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t ReadU32(TqrvByteArray& aReader) {
  aReader.ValidateRead(4);
  const TBytes b = aReader.ReadBytes(4);
  // Big-endian: the bytes 00 01 00 00 give 65536.
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::uint64_t ReadU64(TqrvByteArray& aReader) {
  // The high word is read in its own statement. Two ReadU32 calls in one expression could run in
  // either order and swap the halves.
  const std::uint64_t high = ReadU32(aReader);
  return (high << 32) | ReadU32(aReader);
}

bool Has(const TqrvWebAuthnTpmObjectAttributes& aAttributes, TqrvWebAuthnTpmObjectAttribute aValue) {
  // Tests whether the decoded TPMA_OBJECT set holds one attribute.
  return aAttributes.count(aValue) != 0;
}

}  // namespace

// ==== Statement records ==================================================================================

void TqrvWebAuthn_AttestationObject_AttSmt_Base::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  // The base record is parsed first, so JSON() holds this statement's document. x5c is then
  // replaced by the "x5c" array.
  x5c = ReadTextArray(JSON().Node("x5c"));
}

std::string TqrvWebAuthn_AttestationObject_AttSmt_Base::AttestnCert() const {
  // By the WebAuthn chain order, the first x5c entry is the attestation certificate. With no chain
  // the result is empty.
  return x5c.empty() ? std::string() : x5c.front();
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_Base::AttestnCert_AsDER() const {
  return x5c.empty() ? TBytes() : Base64URLDecode(x5c.front());
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_Base::AttestnCert_AsPEM() const {
  return CertificateDERToPEM(AttestnCert_AsDER());
}

void TqrvWebAuthn_AttestationObject_AttSmt_Sig::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_AttestationObject_AttSmt_Base::ReadJSON(aText);
  // "sig" is required and stays base64url text; GetSig_AsBytes decodes it on demand.
  Sig = RequireNode(JSON(), "sig", kStatement)->Value();
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_Sig::GetSig_AsBytes() const { return Base64URLDecode(Sig); }

void TqrvWebAuthn_AttestationObject_AttSmt_SigAlg::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_AttestationObject_AttSmt_Sig::ReadJSON(aText);
  // "alg" is read as a COSE integer and mapped to the algorithm enumeration. It is checked after
  // "sig", so a statement lacking both reports "sig".
  Alg = COSEToAlgorithm(RequireNode(JSON(), "alg", kStatement)->ValueAsInt64(0));
}

void TqrvWebAuthn_AttestationObject_AttSmt_Apple::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_AttestationObject_AttSmt_Base::ReadJSON(aText);
  // CACert is set only when the chain has a second entry. With a shorter chain it keeps its
  // previous value.
  if (x5c.size() >= 2) CACert = x5c[1];
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_Apple::CACert_AsDER() const {
  return CACert.empty() ? TBytes() : Base64URLDecode(CACert);
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_Apple::CACert_AsPEM() const {
  return CertificateDERToPEM(CACert_AsDER());
}

void TqrvWebAuthn_AttestationObject_AttSmt_TPM::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_AttestationObject_AttSmt_SigAlg::ReadJSON(aText);
  // AikCert and CACert mirror the first two chain entries.
  if (!x5c.empty()) AikCert = x5c[0];
  if (x5c.size() >= 2) CACert = x5c[1];
  Ver = RequireNode(JSON(), "ver", kStatement)->Value();
  // CertInfo is kept as base64url text and is not parsed here;
  // TqrvWebAuthn_AttSmt_TPM_CertInfo::Read does that separately.
  CertInfo = RequireNode(JSON(), "certInfo", kStatement)->Value();
  // pubArea is decoded at once, so a malformed public area makes the whole statement read throw.
  PubArea.Read(RequireNode(JSON(), "pubArea", kStatement)->Value());
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_TPM::AikCert_AsDER() const {
  return AikCert.empty() ? TBytes() : Base64URLDecode(AikCert);
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_TPM::AIkCert_AsPEM() const {
  return CertificateDERToPEM(AikCert_AsDER());
}

// ==== TPM structures =========================================================================================

void TqrvWebAuthn_AttSmt_TPM_Tpm2BName::Read(TqrvByteArray& aReader) {
  Size = ReadU16(aReader);
  // A size of 0 is the empty name. A size of 4 is a bare handle.
  if (Size == 0) return;
  if (Size == 4) {
    Handle = ReadU32(aReader);
    return;
  }
  // Sizes 1 to 3 can hold neither a handle nor an algorithm plus digest.
  if (Size < 4)
    throw EqrvError(Format(kInvalidExpected, "TPM2B_NAME.Size", std::to_string(Size).c_str(), "0, 4 or above 4"));
  aReader.ValidateRead(Size);
  const TBytes name = aReader.ReadBytes(Size);
  // Above 4, the name is a 2-byte hash algorithm id followed by the digest. For example, a size of
  // 34 gives an algorithm and a 32-byte digest.
  Digest.HashAlg = TpmToAlgIdHash(static_cast<std::uint16_t>((name[0] << 8) | name[1]));
  Digest.Digest.assign(name.begin() + 2, name.end());
}

void TqrvWebAuthn_AttSmt_TPM_ClockInfo::Read(TqrvByteArray& aReader) {
  // Reads 17 bytes in all: an 8-byte clock, two 4-byte counters and one safe byte.
  Clock = ReadU64(aReader);
  ResetCount = ReadU32(aReader);
  RestartCount = ReadU32(aReader);
  const std::uint8_t safe = aReader.ReadByte();
  if (safe > 1)
    throw EqrvError(Format(kInvalidExpected, "ClockInfo.Safe", std::to_string(safe).c_str(), "0 or 1"));
  Safe = safe == 1;
}

void TqrvWebAuthn_AttSmt_TPM_CertInfo::Read(const std::string& aText) { Read(Base64URLDecode(aText)); }

void TqrvWebAuthn_AttSmt_TPM_CertInfo::Read(const TBytes& aBytes) {
  // Keeps the exact bytes as given, separate from the parsed fields.
  FBytes = aBytes;
  TqrvByteArray reader(aBytes);
  // Fields are read in the fixed TPMS_ATTEST order. Each fixed-width read throws when the bytes
  // run out.
  Magic = ReadU32(reader);
  _Type = ReadU16(reader);
  Tpm2BName.Read(reader);
  const std::uint16_t extraSize = ReadU16(reader);
  // ExtraData is touched only for a non-zero size. An empty size leaves its previous value.
  if (extraSize != 0) ExtraData = reader.ReadBytes(extraSize);
  ClockInfo.Read(reader);
  FirmwareVersion = ReadU64(reader);
  AttestedName.Read(reader);
  AttestedQualifiedName.Read(reader);
  // Any trailing byte fails. For example, 3 leftover bytes give "Invalid CertInfo.Remaining [3]
  // Value. Expected Value 0.".
  if (reader.Remaining() > 0)
    throw EqrvError(Format(kInvalidExpected, "CertInfo.Remaining", std::to_string(reader.Remaining()).c_str(), "0"));
}

void TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base::Read(TqrvByteArray& aReader,
                                                             const TqrvWebAuthnTpmObjectAttributes& aAttributes) {
  // A key that is both restricted and a decryption key is refused before any byte is read.
  if (Has(aAttributes, wauntoaRestricted) && Has(aAttributes, wauntoaDecrypt))
    throw EqrvError(Format(kInvalidValue, "wauntoaRestricted, wauntoaDecrypt"));
  // Only TPM_ALG_NULL is accepted; any other symmetric id maps to wautasoUnknown and throws.
  SymmetricAlgorithm = ReadU16(aReader) == TPM_ALG_NULL ? wautasoTpmAlgNull : wautasoUnknown;
  if (SymmetricAlgorithm != wautasoTpmAlgNull)
    throw EqrvError(Format(kInvalidExpected, "SymmetricAlgorithm", "wautasoUnknown", "wautasoTpmAlgNull"));
}

void TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_RSA::Read(TqrvByteArray& aReader,
                                                            const TqrvWebAuthnTpmObjectAttributes& aAttributes) {
  TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base::Read(aReader, aAttributes);
  const bool unrestricted = !Has(aAttributes, wauntoaRestricted);
  // The RSA key must be unrestricted and allowed to sign or decrypt. A restricted key fails even
  // with the sign bit set.
  if (!(unrestricted && (Has(aAttributes, wauntoaSignEncrypt) || Has(aAttributes, wauntoaDecrypt))))
    throw EqrvError(Format(kInvalidValue, "UnrestrictedSigningKey or UnrestrictedDecryptionKey"));
  Scheme = ReadU16(aReader) == TPM_ALG_NULL ? wautarsTpmAlgNull : wautarsUnknown;
  if (Scheme != wautarsTpmAlgNull)
    throw EqrvError(Format(kInvalidExpected, "Scheme", "wautarsUnknown", "wautarsTpmAlgNull"));
  // KeyBits is read as given and not compared with the Unique buffer length.
  KeyBits = ReadU16(aReader);
  Exponent = ReadU32(aReader);
  if (Exponent == 0) Exponent = 65537;  // the TPM's way of saying "the default exponent"
}

void TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_ECC::Read(TqrvByteArray& aReader,
                                                            const TqrvWebAuthnTpmObjectAttributes& aAttributes) {
  TqrvWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base::Read(aReader, aAttributes);
  // Scheme, curve and KDF are read in that order. Only a NULL scheme, a known NIST curve and a
  // NULL KDF pass.
  Scheme = ReadU16(aReader) == TPM_ALG_NULL ? wautaesTpmAlgNull : wautaesUnknown;
  if (Scheme != wautaesTpmAlgNull)
    throw EqrvError(Format(kInvalidExpected, "Scheme", "wautaesUnknown", "wautaesTpmAlgNull"));
  CurveId = TpmToEccCurve(ReadU16(aReader));
  if (CurveId == wautecUnknown)
    throw EqrvError(Format(kInvalidExpected, "CurveId", "wautecUnknown",
                           "[wautecTpmEccNistP256,wautecTpmEccNistP384,wautecTpmEccNistP521]"));
  KdfScheme = ReadU16(aReader) == TPM_ALG_NULL ? wautakTpmAlgNull : wautakUnknown;
  if (KdfScheme != wautakTpmAlgNull)
    throw EqrvError(Format(kInvalidExpected, "KdfScheme", "wautakUnknown", "wautakTpmAlgNull"));
}

void TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_RSA::Read(TqrvByteArray& aReader,
                                                      const TqrvWebAuthnTpmObjectAttributes& /*aAttributes*/) {
  Size = ReadU16(aReader);
  // An empty modulus is rejected. Buffer holds the raw modulus bytes, which ModulusN gives as
  // base64url.
  if (Size == 0) throw EqrvError(Format(kInvalidValue, "Size = 0"));
  Buffer = aReader.ReadBytes(Size);
}

std::string TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_RSA::ModulusN() const { return Base64URLEncode(Buffer); }

void TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_ECC::Read(TqrvByteArray& aReader,
                                                      const TqrvWebAuthnTpmObjectAttributes& /*aAttributes*/) {
  XSize = ReadU16(aReader);
  // Both coordinates must be non-empty; each has its own 2-byte size prefix.
  if (XSize == 0) throw EqrvError(Format(kInvalidValue, "XSize = 0"));
  XBuffer = aReader.ReadBytes(XSize);
  YSize = ReadU16(aReader);
  if (YSize == 0) throw EqrvError(Format(kInvalidValue, "YSize = 0"));
  YBuffer = aReader.ReadBytes(YSize);
}

std::string TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_ECC::XCoordinate() const { return Base64URLEncode(XBuffer); }
std::string TqrvWebAuthn_AttSmt_TPM_PubArea_Unique_ECC::YCoordinate() const { return Base64URLEncode(YBuffer); }

void TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea::Read(const std::string& aText) {
  RawValue = aText;
  // RawValue keeps the text, so GetAsBytes can return the same bytes again.
  TqrvByteArray reader(Base64URLDecode(aText));
  AlgPublic = TpmToAlgPublic(ReadU16(reader));
  AlgIdHash = TpmToAlgIdHash(ReadU16(reader));
  // The 32-bit attribute word is turned into a set, which the parameter readers test with Has.
  ObjectAttributes = TpmToObjectAttributes(ReadU32(reader));
  AuthPolicySize = ReadU16(reader);
  if (AuthPolicySize != 0) {
    // The declared auth policy must fit in the remaining bytes. The message reports the declared
    // size and the bytes actually left.
    if (reader.Remaining() < AuthPolicySize)
      throw EqrvError(Format(kInvalidLength, "AuthPolicySize", static_cast<int>(AuthPolicySize),
                             static_cast<int>(reader.Remaining())));
    // The policy bytes are skipped, not kept.
    reader.ReadBytes(AuthPolicySize);
  }
  switch (AlgPublic) {
    case wauntapRSA:
      PublicParams.RSA.Read(reader, ObjectAttributes);
      Unique.RSA.Read(reader, ObjectAttributes);
      break;
    case wauntapECC:
      PublicParams.ECC.Read(reader, ObjectAttributes);
      Unique.ECC.Read(reader, ObjectAttributes);
      break;
    // An unknown public algorithm reads nothing more and raises no error here. PublicParams and
    // Unique keep their previous values.
    case wauntapUnknown:
      break;
  }
}

TBytes TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea::GetAsBytes() const { return Base64URLDecode(RawValue); }

// ==== Subject alternative name =================================================================================

namespace {

// Dotted text of an OBJECT IDENTIFIER's content bytes.
std::string OidToText(const TBytes& aBytes) {
  if (aBytes.empty()) return std::string();
  // The first content byte packs the first two arcs as 40*a+b. For example, 0x55 gives "2.5".
  std::string text = std::to_string(aBytes[0] / 40) + "." + std::to_string(aBytes[0] % 40);
  std::uint64_t arc = 0;
  for (std::size_t i = 1; i < aBytes.size(); ++i) {
    // An arc too long for 64 bits is not one of ours; keep it from wrapping.
    if (arc < (std::uint64_t{1} << 56)) arc = (arc << 7) | (aBytes[i] & 0x7F);
    if ((aBytes[i] & 0x80) == 0) {
      text += "." + std::to_string(arc);
      arc = 0;
    }
  }
  return text;
}

}  // namespace

void TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName::Read(X509* aCertificate) {
  if (!aCertificate) return;
  X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, "2.5.29.17");
  if (!extension) return;
  const TBytes value = GetCertificateExtensionValue(extension);
  if (value.empty()) return;
  ReadDER(value);
}

void TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName::ReadDER(const TBytes& aBytes) {
  TqrvByteArray reader(aBytes);
  std::string oid;
  // A flat walk: constructed elements are stepped into, so every OID and
  // UTF8String at any depth is seen in document order.
  while (reader.HasData()) {
    const std::uint8_t tag = reader.ReadByte();
    // A tag byte with no length byte after it ends the walk.
    if (!reader.HasData()) break;
    std::uint64_t length = reader.ReadByte();
    if (length & 0x80) {
      const int count = static_cast<int>(length & 0x7F);
      // Long-form length: 0x82 0x01 0x00 means two length bytes, giving 256. If the length bytes
      // are cut off, the walk stops.
      if (!reader.HasData(count)) break;
      length = 0;
      for (int i = 0; i < count; ++i) {
        const std::uint8_t b = reader.ReadByte();
        if (length < (std::uint64_t{1} << 40)) length = (length << 8) | b;
      }
    }
    // The length is capped to fit the reader's 32-bit count.
    const std::int32_t take = static_cast<std::int32_t>(std::min<std::uint64_t>(length, 0x7FFFFFFF));
    switch (tag) {
      case 0x06:
        oid = OidToText(reader.ReadBytes(take));
        break;
      case 0x0C: {
        const TBytes bytes = reader.ReadBytes(take);
        const std::string text(bytes.begin(), bytes.end());
        // These are the TCG attributes for TPM manufacturer, model and version. The UTF8String is
        // matched to the OID that most recently preceded it.
        if (oid == "2.23.133.2.1")
          Manufacturer = text;
        else if (oid == "2.23.133.2.2")
          Model = text;
        else if (oid == "2.23.133.2.3")
          Version = text;
        // Clearing the OID means a later string with no OID of its own is not assigned.
        oid.clear();
        break;
      }
      case 0x30:
      case 0x31:
      case 0xA4:
        break;  // step into the content
      default:
        // Every other primitive element is skipped by its length.
        reader.ReadBytes(take);
        break;
    }
  }
}

// ==== Attestation object ========================================================================================

void TqrvWebAuthn_AttestationObject::ReadCBOR(const std::string& aText) {
  static constexpr const char* kWhere = "attestation object";
  // The CBOR map is decoded into a JSON document, and its members are then required by name.
  const TqrvJSON doc(CBOR().Decode(aText));
  // Fmt must be set before ReadAttestation, which chooses the statement record from it.
  Fmt = RequireNode(doc, "fmt", kWhere)->Value();
  ReadAttestation(RequireNode(doc, "attStmt", kWhere)->Value());
  // authData is read last, so a bad statement throws before the authenticator data is parsed.
  AuthData.Read(RequireNode(doc, "authData", kWhere)->Value());
}

void TqrvWebAuthn_AttestationObject::ReadAttestation(const std::string& aText) {
  // The raw statement text is stored for every format, including those that parse nothing.
  AttStmt.RawValue = aText;
  switch (TextToAttestationStatementFormat(Fmt)) {
    case waunasfPacked:
      AttStmt._Packed.ReadJSON(aText);
      break;
    case waunasfTPM:
      AttStmt.TPM.ReadJSON(aText);
      break;
    case waunasfAndroidKey:
      AttStmt.AndroidKey.ReadJSON(aText);
      break;
    case waunasfFidoU2f:
      AttStmt.FidoU2F.ReadJSON(aText);
      break;
    case waunasfApple:
      AttStmt.Apple.ReadJSON(aText);
      break;
    // These formats fill no statement record; their fields keep whatever they held before.
    case waunasfNone:
    case waunasfAndroidSafetynet:
    case waunasfUnknown:
      break;
  }
}

}  // namespace qrv
