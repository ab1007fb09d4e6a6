// The attestation object with every statement format: any input reads
// without a crash, and the error body made from any failure message is one
// JSON string member that reads back to the message.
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

void CheckErrorBody(const std::string& message) {
  qrv::TqrvWebAuthn_Response_Error error;
  error.Error = message;
  const std::string body = error.AsJSON();
  qrv::TqrvJSON doc(body);
  Check(doc.Count() == 1);
  qrv::TqrvWebAuthn_Response_Error back;
  back.ReadJSON(body);
  Check(back.Error == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrv;
  TqrvWebAuthn_AttestationObject object;
  try {
    object.ReadCBOR(Base64URLEncode(data, size));
  } catch (const EqrvError& e) {
    CheckErrorBody(e.what());
    return 0;
  }
  // Touch what the verifications read.
  const auto& s = object.AttStmt;
  (void)s._Packed.AttestnCert_AsDER();
  (void)s._Packed.GetSig_AsBytes();
  (void)s.TPM.AikCert_AsDER();
  (void)s.TPM.PubArea.GetAsBytes();
  (void)s.Apple.CACert_AsDER();
  (void)s.FidoU2F.AttestnCert();
  (void)object.AuthData.CredentialData.CredentialIdAsHex();
  CheckErrorBody("Invalid Attestation Statement Format " + object.Fmt + ".");
  CheckErrorBody(s.RawValue);
  if (!s.TPM.CertInfo.empty()) {
    TqrvWebAuthn_AttSmt_TPM_CertInfo info;
    try {
      info.Read(s.TPM.CertInfo);
    } catch (const EqrvError&) {
    }
  }
  return 0;
}
