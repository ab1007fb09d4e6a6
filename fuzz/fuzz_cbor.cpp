// Fuzzes the CBOR decoder the way the authenticator data is read: one item,
// then a second decode of the bytes behind it on the same decoder. The JSON
// it writes must read back to the same document (no input can change the
// structure of the text).
#include <cstddef>
#include <cstdint>

#include "qrvCBOR.h"
#include "qrvJSON.h"

namespace {

void CheckText(const std::string& text) {
  qrv::TqrvJSON reread(text);
  if (reread.Text() != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qrv::TBytes bytes(data, data + size);
  qrv::TqrvCBOR cbor;
  try {
    const std::string first = cbor.Decode(bytes);
    if (cbor.DecodedBytes() < 0 || static_cast<std::size_t>(cbor.DecodedBytes()) > size) __builtin_trap();
    if (cbor.RemainingBytes().size() + static_cast<std::size_t>(cbor.DecodedBytes()) != size) __builtin_trap();
    CheckText(first);
    const std::string second = cbor.Decode(cbor.RemainingBytes());
    CheckText(second);
  } catch (const qrv::EqrvError&) {
    if (cbor.State() != qrv::TqrvCBOR::STATE_ERROR) __builtin_trap();
  }
  return 0;
}
