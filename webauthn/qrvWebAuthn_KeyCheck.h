// The check of a credential public key before it is registered: a key that
// could never verify an assertion, or that anyone could forge assertions
// for, is refused with a clear message instead of being stored.
#pragma once

namespace qrv {

class TqrvWebAuthn_CredentialPublicKey;

// In order: the key type fits the algorithm (EC2 for ES*, RSA for RS*, OKP
// for EdDSA), the curve fits the algorithm (P-256 for ES256, P-384 for
// ES384, P-521 for ES512, Ed25519 for EdDSA), an Ed25519 key is 32 bytes, an
// EC point lies on its curve, an RSA exponent is odd and at least
// 3 and its modulus has at least 2048 bits. The first failing check raises
// EqrvError with its message.
void ValidateCredentialPublicKey(const TqrvWebAuthn_CredentialPublicKey& aKey);

}  // namespace qrv
