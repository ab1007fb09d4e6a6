// Authenticator data with attested credential data, COSE key and extension
// map: any input reads without a crash; what reads successfully survives the
// credential record's JSON round trip with the same key and the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrv;
  const std::string text = Base64URLEncode(data, size);
  TqrvWebAuthn_AttestationObject_AuthData authData;
  try {
    authData.Read(text);
  } catch (const EqrvError&) {
    return 0;
  }
  Check(authData.GetAsBytes() == TBytes(data, data + size));
  Check(authData.RpIdHash.size() == 32);
  Check(authData.Flags.AsByte() == data[32]);
  const auto& credential = authData.CredentialData;
  if (credential.Aaguid.empty()) return 0;
  Check(credential.GetAaguidAsHex().size() == 32);
  Check(credential.CredentialId.size() == credential.CredentialIdLength);

  // The key as the credential file keeps it.
  TqrvWebAuthn_CredentialRecord record;
  record.PublicKey = credential.CredentialPublicKey.RawCredentialPublicKey;
  record.PublicKeyAlgorithm = credential.CredentialPublicKey.Alg;
  record.CredentialId = Base64URLEncode(credential.CredentialId);
  record.Username = std::string(reinterpret_cast<const char*>(data), size);
  const std::string file = record.AsJSON();
  TqrvJSON doc(file);
  Check(doc.Count() == 13);
  TqrvWebAuthn_CredentialRecord back;
  back.ReadJSON(file);
  Check(back.Username == record.Username);
  Check(back.PublicKeyAlgorithm == record.PublicKeyAlgorithm);
  TqrvWebAuthn_CredentialPublicKey key;
  key.ReadJSON(back.PublicKey);
  Check(key.Kty == credential.CredentialPublicKey.Kty);
  Check(key.Alg == credential.CredentialPublicKey.Alg);
  Check(key.ECC.XCoordinate == credential.CredentialPublicKey.ECC.XCoordinate);
  Check(key.RSA.ModulusN == credential.CredentialPublicKey.RSA.ModulusN);
  return 0;
}
