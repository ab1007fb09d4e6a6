// The two enumerations the signature layer works with: the credential
// algorithm and the TPM name-hash algorithm. They are defined here, below the
// engine, so this layer and the engine share one definition and every mapping
// to a digest or a COSE identifier is written against the named values.
#pragma once

#include <cstdint>

namespace qrv {

// Credential algorithms; COSE identifiers -7, -35, -36, -257, -258, -259,
// -65535, -8. Values are in declaration order; sets of algorithms iterate in
// that order. New values go at the end, so stored ordinals keep their meaning.
enum TqrvWebAuthnAlgorithm : std::uint8_t {
  waunalgES256,
  waunalgES384,
  waunalgES512,
  waunalgRS256,
  waunalgRS384,
  waunalgRS512,
  waunalgRS1,
  waunalgEdDSA  // Ed25519 (COSE OKP, crv 6)
};

// Name / hash algorithm: 0x0004 SHA1, 0x000B SHA256, 0x000C SHA384, 0x000D SHA512.
enum TqrvWebAuthnTpmAlgIdHash : std::uint8_t {
  wauntaihUnknown,
  wauntaihSHA1,
  wauntaihSHA256,
  wauntaihSHA384,
  wauntaihSHA512
};

}  // namespace qrv
