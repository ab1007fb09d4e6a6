// COSE credential public key and authenticator data.
#include "qrvWebAuthn_Classes_AuthData.h"
#include "qrvByte_Classes.h"
#include "qrvCBOR.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes_Internal.h"

namespace qrv {

using namespace webauthn_detail;

// ==== COSE key =========================================================================================================

void TqrvWebAuthn_CredentialPublicKey_ECC::ReadJSON(const std::string& aText) {
  // The parent already parsed this same COSE text. This record parses it again into its own
  // document. When "-1" is absent, Crv keeps whatever value it held before.
  TqrvWebAuthn_JSON::ReadJSON(aText);
  if (IqrvObjectJSON node = JSON().Node("-1")) Crv = COSEToAlgorithmCurve(node->ValueAsInt64());
  ReadText(JSON(), "-2", XCoordinate);
  ReadText(JSON(), "-3", YCoordinate);
}

// Under an RSA kty, labels "-1" and "-2" carry n and e. These are the same labels that hold crv
// and x for EC2, so the parent's kty decides which record reads them.
void TqrvWebAuthn_CredentialPublicKey_RSA::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  ReadText(JSON(), "-1", ModulusN);
  ReadText(JSON(), "-2", PublicExponentE);
}

void TqrvWebAuthn_CredentialPublicKey::ReadJSON(const std::string& aText) {
  TqrvWebAuthn_JSON::ReadJSON(aText);
  RawCredentialPublicKey = aText;
  static constexpr const char* kWhere = "credential public key";
  // Kty is read first because it picks the sub-record. A missing label throws, e.g. "Missing
  // member \"1\" in the credential public key.".
  Kty = COSEToKeyType(RequireNode(JSON(), "1", kWhere)->ValueAsInt64());
  IqrvObjectJSON alg = RequireNode(JSON(), "3", kWhere);
  // Neither 0 nor any text is a listed identifier: both give "Unknown Algorithm".
  Alg = COSEToAlgorithm(alg->ValueAsInt64(0));
  // Whichever sub-record matches is filled; the other keeps its earlier contents.
  switch (Kty) {
    case wauncktEC2:
      ECC.ReadJSON(aText);
      break;
    case wauncktRSA:
      RSA.ReadJSON(aText);
      break;
    case wauncktOKP:
      // An OKP key carries crv and x under the EC2 labels "-1" and "-2".
      ECC.ReadJSON(aText);
      break;
    case wauncktUnknown:
      throw EqrvError(Format("Invalid %s Value.", "CredentialPublicKey.Kty unknown"));
  }
}

// ==== Authenticator data ================================================================================================

void TqrvWebAuthn_AttestationObject_AuthData_Flags::Read(std::uint8_t aValue) {
  // One mask per bit. For example, 0x45 sets UserPresent (0x01), UserVerified (0x04) and
  // AttestedCredentialData (0x40), and clears the other five.
  UserPresent = aValue & 0x01;
  RFU1 = aValue & 0x02;
  UserVerified = aValue & 0x04;
  BackupEligibility = aValue & 0x08;
  BackupState = aValue & 0x10;
  RFU2 = aValue & 0x20;
  AttestedCredentialData = aValue & 0x40;
  ExtensionDataIncluded = aValue & 0x80;
}

std::uint8_t TqrvWebAuthn_AttestationObject_AuthData_Flags::AsByte() const {
  // All eight bits are rebuilt, including both RFU bits, so Read(x) followed by AsByte() gives x
  // back for every byte.
  return static_cast<std::uint8_t>((UserPresent ? 0x01 : 0) | (RFU1 ? 0x02 : 0) | (UserVerified ? 0x04 : 0) |
                                   (BackupEligibility ? 0x08 : 0) | (BackupState ? 0x10 : 0) |
                                   (RFU2 ? 0x20 : 0) | (AttestedCredentialData ? 0x40 : 0) |
                                   (ExtensionDataIncluded ? 0x80 : 0));
}

// The layout after the counter is a 16-byte AAGUID, a 2-byte big-endian id length, the id, the
// CBOR COSE key map, then an optional extension map.
void TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::Read(TqrvByteArray& aReader) {
  static constexpr const char* kLength = "Invalid %s [%d] Length. Expected Value %d.";
  Aaguid = aReader.ReadBytes(16);
  // A short buffer makes ReadBytes return fewer bytes, so the length is checked here. ReadByte
  // throws instead, which is why the length bytes need no check.
  if (Aaguid.size() < 16)
    throw EqrvError(Format(kLength, "CredentialData.AAGUID", static_cast<int>(Aaguid.size()), 16));
  const std::uint32_t high = aReader.ReadByte();
  const std::uint32_t low = aReader.ReadByte();
  // Big-endian: the bytes 0x01 0x02 give 258. The largest value, 65535, still fits the int32 cast
  // below.
  CredentialIdLength = (high << 8) | low;
  CredentialId = aReader.ReadBytes(static_cast<std::int32_t>(CredentialIdLength));
  if (CredentialId.size() < CredentialIdLength)
    throw EqrvError(Format(kLength, "CredentialData.CredentialId", static_cast<int>(CredentialId.size()),
                           static_cast<int>(CredentialIdLength)));
  // These are all bytes after the id: the key map plus anything that follows it.
  const TBytes rest = aReader.ReadRemainingBytes();
  // The decoder stops after the COSE key; what follows is the extension map.
  ExtensionsSize = TrailingBytes = 0;
  ExtensionsComplete = false;
  const std::string key = CBOR().Decode(rest);
  CredentialPublicKeyComplete = CBOR().CompleteMap();
  CredentialPublicKey.ReadJSON(key);
  // Behind a cut-off key are the rest of its last item, not extensions.
  if (!CredentialPublicKeyComplete) return;
  const TBytes extensions = CBOR().RemainingBytes();
  ExtensionsSize = extensions.size();
  if (!extensions.empty()) {
    Extensions.ReadJSON(CBOR().Decode(extensions));
    ExtensionsComplete = CBOR().CompleteMap();
    // For example, 20 extension bytes of which the decoder consumed 18 for the map leave
    // TrailingBytes at 2.
    TrailingBytes = extensions.size() - static_cast<std::size_t>(CBOR().DecodedBytes());
  }
}

std::string TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::GetAaguidAsHex() const {
  return BytesToHex(Aaguid);
}

std::string TqrvWebAuthn_AttestationObject_AuthData_Credential_Data::CredentialIdAsHex() const {
  return BytesToHex(CredentialId);
}

void TqrvWebAuthn_AttestationObject_AuthData::Read(const std::string& aText) {
  RawValue = aText;
  HasCredentialData = false;
  // FBytes keeps the decoded bytes for GetAsBytes.
  FBytes = Base64URLDecode(aText);
  TqrvByteArray reader(FBytes);
  // The minimum of 37 bytes is 32 for the hash, 1 for flags and 4 for the counter. ReadByte throws
  // when the hash took everything.
  RpIdHash = reader.ReadBytes(32);
  Flags.Read(reader.ReadByte());
  const TBytes counter = reader.ReadBytes(4);
  if (counter.size() < 4)
    throw EqrvError(Format("Invalid %s [%d] Length. Expected Value %d.", "AuthData.SignCount",
                           static_cast<int>(counter.size()), 4));
  // The counter is big-endian: 00 00 01 02 gives 258.
  SignCount = (std::uint32_t(counter[0]) << 24) | (std::uint32_t(counter[1]) << 16) |
              (std::uint32_t(counter[2]) << 8) | std::uint32_t(counter[3]);
  // AT set with nothing after the counter leaves HasCredentialData false without an error. Bytes
  // after the counter while AT is clear are ignored.
  if (reader.HasData() && Flags.AttestedCredentialData) {
    HasCredentialData = true;
    CredentialData.Read(reader);
  }
}


}  // namespace qrv
