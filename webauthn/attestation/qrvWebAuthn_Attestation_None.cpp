// "none": the authenticator attests nothing, so the statement must be empty.
#include "qrvWebAuthn_Attestation_Checks.h"
#include "qrvWebAuthn_Attestation_Internal.h"

namespace qrv::attestation {

using namespace detail;

void VerifyNone(const std::string& aAttStmt) {
  if (aAttStmt != "{}") FailValueExpected("AttStmt", aAttStmt, "{}");
}

}  // namespace qrv::attestation
