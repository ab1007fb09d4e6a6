// The two TPM structures (certInfo: TPMS_ATTEST, pubArea: TPMT_PUBLIC) and the
// subject alternative name walker. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qrvBase64.h"
#include "qrvWebAuthn_Classes.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrv;
  if (size == 0) return 0;
  // The first byte only picks the parser; the structure is the bytes after it, given
  // base64url-encoded to the readers that take text.
  const TBytes bytes(data + 1, data + size);
  try {
    switch (data[0] % 3) {
      case 0: {
        TqrvWebAuthn_AttSmt_TPM_CertInfo info;
        info.Read(Base64URLEncode(bytes));
        // Writing back what was read must reproduce the input exactly.
        Check(info.GetAsBytes() == bytes);
        // Sizes say what was read.
        if (info.AttestedName.Size >= 5) Check(info.AttestedName.Digest.Digest.size() + 2 == info.AttestedName.Size);
        break;
      }
      case 1: {
        TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea pubArea;
        pubArea.Read(Base64URLEncode(bytes));
        Check(pubArea.GetAsBytes() == bytes);
        if (pubArea.AlgPublic == wauntapRSA) {
          Check(pubArea.PublicParams.RSA.Exponent != 0);
          // The buffer read may not exceed the size the structure declares.
          Check(pubArea.Unique.RSA.Buffer.size() <= pubArea.Unique.RSA.Size);
          (void)pubArea.Unique.RSA.ModulusN();
        } else if (pubArea.AlgPublic == wauntapECC) {
          Check(pubArea.PublicParams.ECC.CurveId != wautecUnknown);
          (void)pubArea.Unique.ECC.XCoordinate();
        }
        break;
      }
      default: {
        TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName san;
        san.ReadDER(bytes);
        // The manufacturer text taken from the name can never be longer than the input it came
        // from.
        Check(san.Manufacturer.size() <= bytes.size());
        break;
      }
    }
  } catch (const EqrvError&) {
  }
  return 0;
}
