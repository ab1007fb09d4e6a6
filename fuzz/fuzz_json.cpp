// Reader and writer round trip: any input is read without a crash, what was
// read writes back to a fixed point, and a string added through the safe path
// stays exactly one string member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qrvJSON.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Touches every node the way callers do.
void Walk(const qrv::TqrvJSON& doc, int depth) {
  for (const auto& node : doc.Data()) {
    (void)node->Value();
    (void)node->ValueUnescaped();
    (void)node->ValueAsInt64();
    (void)node->ValueAsDouble();
    if (node->HasJSONObject() && depth < 300) Walk(*node->JSONObject(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  qrv::TqrvJSON doc;
  doc.Read(input);
  Walk(doc, 0);
  const std::string text = doc.Text();
  qrv::TqrvJSON again(text);
  Check(again.Text() == text);

  // The whole input as one outside value, raw and plain.
  qrv::TqrvJSON safe;
  safe.AddPair("a", 1);
  safe.AddPairString("v", input);
  safe.AddPairPlainString("p", input);
  safe.AddPair("z", true);
  qrv::TqrvJSON back(safe.Text());
  Check(back.Count() == 4);
  Check(back.Item(1)->Name() == "v" && back.Item(2)->Name() == "p");
  Check(back.Node("v")->Value() == qrv::JSONSafeString(input));
  Check(back.Node("p")->ValueUnescaped() == input);
  Check(back.Node("z")->Value() == "true");
  Check(qrv::JSONSafeString(qrv::JSONSafeString(input)) == qrv::JSONSafeString(input));
  (void)qrv::JSONEscapeStrings(input);
  return 0;
}
