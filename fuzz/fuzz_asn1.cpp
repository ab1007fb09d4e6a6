// Fuzzes the DER reader: decode, then walk the tree with every accessor, and
// decode the content of context-class elements again (as the attestation
// checks do).
#include <cstddef>
#include <cstdint>

#include "qrvSSL_ASN1.h"

namespace {

volatile std::int64_t gSink;

// `depth` counts within one decoded tree (the reader's own limit);
// `redecodes` counts the context elements decoded again on the way down.
void Walk(const qrv::TqrvASN1& node, int depth, int redecodes) {
  if (depth > qrv::TqrvASN1::kMaxDepth + 1) __builtin_trap();
  if (node.Size() < 0 || static_cast<std::size_t>(node.Size()) != node.Data().size()) __builtin_trap();
  if (node.TagClass() != qrv::tcUniversal && node.Tag() != qrv::asn1ContextSpecific) __builtin_trap();
  gSink = node.GetBoolean();
  gSink = node.GetInteger();
  gSink = node.GetEnumerated();
  gSink = node.GetSetOfInteger(0);
  gSink = node.GetSetOfInteger(1);
  gSink = static_cast<std::int64_t>(node.GetString().size());
  gSink = static_cast<std::int64_t>(node.GetOctetString().size());
  if (node.Tag() == qrv::asn1ContextSpecific && redecodes < 4) {
    qrv::TqrvASN1 inner(node.Data());
    Walk(inner, 0, redecodes + 1);
  }
  for (const auto& child : node.Children()) Walk(*child, depth + 1, redecodes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qrv::TqrvASN1 root;
  const std::size_t used = root.Decode(data, size);
  if (used > size) __builtin_trap();
  Walk(root, 0, 0);
  return 0;
}
