// Classification of a connection's first bytes, the built-in document
// answer and the document-root path checks, on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qrvWebSocket_HTTPResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view data(reinterpret_cast<const char*>(aData), aSize);
  const auto lines = qrv::SplitHeaderLines(data);
  qrv::TqrvWSClassifySettings settings;
  settings.HTTP2Enabled = aSize % 2 == 0;
  settings.AuthenticationEnabled = settings.SessionAuthenticationEnabled = aSize % 3 == 0;
  const auto kind = qrv::ClassifyRequest(data, lines, settings);
  if (kind == qrv::clsBuiltInDocument && !lines.empty()) {
    qrv::TqrvWSBuiltInSettings builtIn;
    builtIn.HTMLFiles = true;
    builtIn.LocalIP = "127.0.0.1";
    builtIn.LocalPort = 5433;
    (void)qrv::BuiltInDocumentAnswer(lines.front(), builtIn);
  }
  if (!lines.empty()) {
    (void)qrv::WildcardMatch(lines.front(), lines.back());
    // A root that does not exist: only the refusal checks run.
    (void)qrv::ResolveDocumentRootPath("/nonexistent-qrv-fuzz-root", lines.front());
  }
  (void)qrv::ReplaceDocumentPlaceholders(std::string(data), "::1", 443, true);
  return 0;
}
