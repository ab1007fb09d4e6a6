/*
 * Answers each parsed HTTP request in a fixed order. OnBeforeCommand may refuse it with 401;
 * otherwise it goes to the registered API, then to files under DocumentRoot for GET, HEAD and
 * POST, then to OnCommandGet or OnCommandOther. MayBlock follows the same order to decide whether
 * a request may run on the I/O thread. DoBuiltInDocument fills the built-in documents from the
 * options and the connection's local address. Each destructor deactivates the server while this
 * class's handlers still exist.
 */
#include "qrvWebSocket_Server.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "qrvWebSocket_HTTPResponse.h"

namespace qrv {

TqrvWSHTTPServer::TqrvWSHTTPServer() = default;

// Deactivation must happen while the command handler still exists.
TqrvWSHTTPServer::~TqrvWSHTTPServer() {
  // Background threads are joined first so that none calls SetActive afterwards. Exceptions from
  // deactivation are swallowed because a destructor must not throw.
  FDestroying = true;
  WaitBackground();
  try {
    SetActive(false);
  } catch (...) {
  }
}

TqrvWebSocketHTTPServer::~TqrvWebSocketHTTPServer() {
  FDestroying = true;
  WaitBackground();
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TqrvWSHTTPServer::DoHTTPCommand(TqrvWSConnectionServer& aConnection, const TqrvHTTPRequest& aRequest,
                                     TqrvHTTPResponse& aResponse) {
  const bool getHandler = aRequest.Method == "GET" || aRequest.Method == "HEAD" || aRequest.Method == "POST";

  if (OnBeforeCommand) {
    TqrvHTTPCommandOptions options;
    OnBeforeCommand(aConnection, aRequest, aResponse, options);
    if (options.count(hcoUnauthorized)) {
      aResponse.Code = 401;
      return;
    }
  }

  {
    // The API writes into a separate response that is moved in only when the API claims the
    // request. An unclaimed request leaves aResponse as OnBeforeCommand left it.
    TqrvHTTPResponse answer;
    if (DispatchAPI(aRequest, answer)) {
      aResponse = std::move(answer);
      return;
    }
  }

  if (getHandler && !DocumentRoot.empty()) {
    const TqrvDocumentRootPath file = ResolveDocumentRootPath(DocumentRoot, aRequest.Document);
    // Only a refused path answers 404. An empty path, or a file that cannot be opened, falls
    // through to the application's handlers.
    if (file.Refused) {
      aResponse.Code = 404;
      return;
    }
    if (!file.Path.empty()) {
      std::ifstream in(file.Path, std::ios::binary);
      if (in) {
        aResponse.Content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        aResponse.ContentType = MimeTypeOfFile(file.Path);
        aResponse.Code = 200;
        return;
      }
    }
  }

  auto& handler = getHandler ? OnCommandGet : OnCommandOther;
  if (handler) handler(aConnection, aRequest, aResponse);
  // Unclaimed: the response keeps its defaults (200 and the default page).
}

bool TqrvWSHTTPServer::MayBlock(const TqrvHTTPRequest& aRequest) {
  // Any OnBeforeCommand hook sends every request to a worker, because the hook may block.
  if (OnBeforeCommand) return true;
  switch (APIRequestBlocking(aRequest)) {
    case TqrvRequestBlocking::NeverBlocks: return false;
    case TqrvRequestBlocking::MayBlock: return true;
    case TqrvRequestBlocking::NotClaimed: break;
  }
  const bool getHandler = aRequest.Method == "GET" || aRequest.Method == "HEAD" || aRequest.Method == "POST";
  if (getHandler && !DocumentRoot.empty()) return true;
  // With no handler set, the request gets the default page, which can be answered on the I/O
  // thread.
  return static_cast<bool>(getHandler ? OnCommandGet : OnCommandOther);
}

bool TqrvWSHTTPServer::DoBuiltInDocument(TqrvWSConnectionServer& aConnection, const std::string& aRequestLine,
                                         TqrvHTTPResponse& aResponse) {
  TqrvWSBuiltInSettings settings;
  settings.JavascriptFiles = Options.JavascriptFiles;
  settings.HTMLFiles = Options.HTMLFiles;
  settings.LocalIP = aConnection.LocalIP();
  settings.IPv6 = aConnection.IPv6();
  settings.LocalPort = aConnection.LocalPort();
  settings.SSL = SSL;
  TqrvWSBuiltInAnswer answer = BuiltInDocumentAnswer(aRequestLine, settings);
  // An unserved request leaves aResponse untouched for the caller's next step.
  if (!answer.Served) return false;
  aResponse.Code = answer.Code;
  aResponse.Content = std::move(answer.Content);
  aResponse.ContentType = std::move(answer.ContentType);
  return true;
}

}  // namespace qrv
