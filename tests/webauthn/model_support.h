// Small builders for the data-model tests: authenticator data, attested
// credential data and COSE keys as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SoftAuthenticator.h"
#include "qrvBase64.h"
#include "qrvBase.h"

namespace qrv::model_test {

using softauth::CborWriter;

inline TBytes Repeat(std::uint8_t aValue, std::size_t aCount) { return TBytes(aCount, aValue); }

inline TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const TBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TBytes BigEndian(std::uint64_t aValue, int aBytes) {
  TBytes out;
  for (int i = aBytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(aValue >> (8 * i)));
  return out;
}

// rpIdHash (32 bytes of 0xAA) | flags | counter.
inline TBytes AuthDataHead(std::uint8_t aFlags, std::uint32_t aCounter) {
  return Concat({Repeat(0xAA, 32), {aFlags}, BigEndian(aCounter, 4)});
}

// The COSE ES256 key with x = 32 x 0x11 and y = 32 x 0x22.
inline TBytes CoseES256() {
  CborWriter w;
  w.Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).ByteString(Repeat(0x11, 32)).Int(-3).ByteString(
      Repeat(0x22, 32));
  return w.Data();
}

// AAGUID | length | id | key.
inline TBytes CredentialData(const TBytes& aAaguid, const TBytes& aCredentialId, const TBytes& aKey) {
  return Concat({aAaguid, BigEndian(aCredentialId.size(), 2), aCredentialId, aKey});
}

inline std::string B64(const TBytes& aBytes) { return Base64URLEncode(aBytes); }

}  // namespace qrv::model_test
