// The HTTP server component: the request pipeline's command handler
// (OnBeforeCommand, API dispatch, document root, OnCommandGet/Other, the
// default page) on top of the listening base, and TqrvWebSocketHTTPServer,
// the component an application owns.
//
// Typical use:
//   qrv::TqrvWebSocketHTTPServer Server;
//   Server.Bindings.push_back({"127.0.0.1", 5433, qrv::Id_IPv4});
//   Server.SSL = true;
//   Server.SSLOptions.CertFile = Server.SSLOptions.KeyFile = "qrv.pem";
//   Server.SSLOptions.Port = 5433;
//   Server.OnStartup = [](qrv::TqrvComponent_Base*) { ... };
//   MyAPI.SetServer(&Server);   // or Server.RegisterAPI(&MyAPI)
//   Server.SetActive(true);     // throws qrv::EqrvError on failure
#pragma once

#include <functional>
#include <string>

#include "qrvWebSocket_Server_Base.h"

namespace qrv {

class TqrvWSHTTPServer : public TqrvWSServer_Base {
 public:
  TqrvWSHTTPServer();
  ~TqrvWSHTTPServer() override;

  // Folder served for requests nobody else claimed ("" none). Only files
  // inside it are served; "..", encoded dots, absolute paths and symbolic
  // links that leave it are refused with 404.
  std::string DocumentRoot;

  // HTTP hooks; all run on a worker (an application's handler may block). OnBeforeCommand gets empty options;
  // leaving hcoUnauthorized in them answers 401 "Unauthorized".
  std::function<void(TqrvWSConnectionServer& aConnection, const TqrvHTTPRequest& ARequestInfo,
                     TqrvHTTPResponse& AResponseInfo, TqrvHTTPCommandOptions& aOptions)>
      OnBeforeCommand;
  // The application's own handlers, last in line: HEAD, GET and POST go to
  // OnCommandGet, every other method to OnCommandOther. What they leave in
  // AResponseInfo is written (empty Content: the default page of the code).
  std::function<void(TqrvWSConnectionServer& AContext, const TqrvHTTPRequest& ARequestInfo,
                     TqrvHTTPResponse& AResponseInfo)>
      OnCommandGet;
  std::function<void(TqrvWSConnectionServer& AContext, const TqrvHTTPRequest& ARequestInfo,
                     TqrvHTTPResponse& AResponseInfo)>
      OnCommandOther;

 protected:
  void DoHTTPCommand(TqrvWSConnectionServer& aConnection, const TqrvHTTPRequest& aRequest,
                     TqrvHTTPResponse& aResponse) override;
  // Only a request the API answers without blocking, or one nobody claims
  // (the default page), runs on the I/O thread; the hooks, the document root
  // and the application's handlers always run on a worker.
  bool MayBlock(const TqrvHTTPRequest& aRequest) override;
  bool DoBuiltInDocument(TqrvWSConnectionServer& aConnection, const std::string& aRequestLine,
                         TqrvHTTPResponse& aResponse) override;
};

// The published component (adds nothing but publishing).
class TqrvWebSocketHTTPServer : public TqrvWSHTTPServer {
 public:
  TqrvWebSocketHTTPServer() = default;
  ~TqrvWebSocketHTTPServer() override;
};

}  // namespace qrv
