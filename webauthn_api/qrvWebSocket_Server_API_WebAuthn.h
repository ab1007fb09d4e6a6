// The WebAuthn endpoints component: owns the six endpoint paths of the
// WebAuthn service (test page, browser script and the four JSON endpoints of
// the two ceremonies), serves the page and the script from the embedded
// resources, passes JSON bodies to the relying-party engine and turns every
// failure into a JSON error answer.
//
// Typical use:
//   qrv::TqrvWebSocketHTTPServer Server;                  // see server/
//   qrv::TqrvWSAPIServer_WebAuthn WebAuthnServer;         // qrvWebSocket_Server_APIs.h
//   WebAuthnServer.EndpointsOptions().Test().SetEnabled(true);
//   WebAuthnServer.EditWebAuthnOptions([](auto& o) { o.SetRelyingParty("localhost"); });
//   WebAuthnServer.OnWebAuthnException = [](auto*, const std::exception& E, int& aCode) { ... };
//   WebAuthnServer.SetServer(&Server);
//
// Threads: requests arrive on the server's workers (or on its I/O threads,
// for answers that cannot block), many at once. Endpoint
// settings and options may be changed at any time (each is read or copied
// under a lock); set the events before the server starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qrvWebAuthn_Server.h"
#include "qrvWebAuthn_Types.h"
#include "qrvWebSocket_Classes.h"

namespace qrv {

class TqrvWebAuthn_Authentication;
class TqrvWebAuthn_AuthenticationOptions_Request;
class TqrvWebAuthn_AuthenticationVerify_Request;
class TqrvWebAuthn_CredentialRecord;
class TqrvWebAuthn_Registration;
class TqrvWebAuthn_RegistrationVerify_Request;

// Default paths and content types of the six endpoints.
inline constexpr const char* qrvWebAuthnTestEndpoint = "/qrvWebAuthn.html";
inline constexpr const char* qrvWebAuthnScriptEndpoint = "/qrvWebAuthn.js";
inline constexpr const char* qrvWebAuthnRegistrationOptionsEndpoint = "/qrvWebAuthn/Registration/Options";
inline constexpr const char* qrvWebAuthnRegistrationVerifyEndpoint = "/qrvWebAuthn/Registration/Verify";
inline constexpr const char* qrvWebAuthnAuthenticationOptionsEndpoint = "/qrvWebAuthn/Authentication/Options";
inline constexpr const char* qrvWebAuthnAuthenticationVerifyEndpoint = "/qrvWebAuthn/Authentication/Verify";
inline constexpr const char* qrvContentTypeHTML = "text/html; charset=utf-8";
inline constexpr const char* qrvContentTypeJavascript = "application/javascript; charset=utf-8";
inline constexpr const char* qrvContentTypeJSON = "application/json";
// Message of a request refused by OnWebAuthnHTTPRequest.
inline constexpr const char* SWebAuthnUnauthorizedHTTPRequest = "Unauthorized HTTP Request.";

// One endpoint: whether it answers, the path it answers and the content type
// of its successful answers (fixed when created). Safe to read and change
// from any thread.
class TqrvWSWebAuthnEndpoint {
 public:
  TqrvWSWebAuthnEndpoint(std::string aEndpoint, std::string aContentType, bool aEnabled = true);
  TqrvWSWebAuthnEndpoint(const TqrvWSWebAuthnEndpoint&) = delete;
  TqrvWSWebAuthnEndpoint& operator=(const TqrvWSWebAuthnEndpoint&) = delete;

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled.store(aValue); }
  std::string Endpoint() const;
  void SetEndpoint(std::string aValue);
  // Enabled and answering aPath (ASCII letters in any case).
  bool Answers(std::string_view aPath) const;
  const std::string& ContentType() const { return FContentType; }

  // Copies Enabled and Endpoint (not the content type).
  void Assign(const TqrvWSWebAuthnEndpoint& aSource);

 private:
  std::atomic<bool> FEnabled;
  mutable std::mutex FLock;
  std::string FEndpoint;
  const std::string FContentType;
};

// The six endpoints. Setting an endpoint copies into the owned one.
class TqrvWSWebAuthnEndpoints_Options {
 public:
  TqrvWSWebAuthnEndpoints_Options();
  TqrvWSWebAuthnEndpoints_Options(const TqrvWSWebAuthnEndpoints_Options&) = delete;
  TqrvWSWebAuthnEndpoints_Options& operator=(const TqrvWSWebAuthnEndpoints_Options&) = delete;

  // "/qrvWebAuthn.html", off by default.
  TqrvWSWebAuthnEndpoint& Test() { return FTest; }
  const TqrvWSWebAuthnEndpoint& Test() const { return FTest; }
  void SetTest(const TqrvWSWebAuthnEndpoint& aValue) { FTest.Assign(aValue); }
  // "/qrvWebAuthn.js".
  TqrvWSWebAuthnEndpoint& WebAuthn() { return FWebAuthn; }
  const TqrvWSWebAuthnEndpoint& WebAuthn() const { return FWebAuthn; }
  void SetWebAuthn(const TqrvWSWebAuthnEndpoint& aValue) { FWebAuthn.Assign(aValue); }
  // The four JSON endpoints.
  TqrvWSWebAuthnEndpoint& RegistrationOptions() { return FRegistrationOptions; }
  const TqrvWSWebAuthnEndpoint& RegistrationOptions() const { return FRegistrationOptions; }
  void SetRegistrationOptions(const TqrvWSWebAuthnEndpoint& aValue) { FRegistrationOptions.Assign(aValue); }
  TqrvWSWebAuthnEndpoint& RegistrationVerify() { return FRegistrationVerify; }
  const TqrvWSWebAuthnEndpoint& RegistrationVerify() const { return FRegistrationVerify; }
  void SetRegistrationVerify(const TqrvWSWebAuthnEndpoint& aValue) { FRegistrationVerify.Assign(aValue); }
  TqrvWSWebAuthnEndpoint& AuthenticationOptions() { return FAuthenticationOptions; }
  const TqrvWSWebAuthnEndpoint& AuthenticationOptions() const { return FAuthenticationOptions; }
  void SetAuthenticationOptions(const TqrvWSWebAuthnEndpoint& aValue) { FAuthenticationOptions.Assign(aValue); }
  TqrvWSWebAuthnEndpoint& AuthenticationVerify() { return FAuthenticationVerify; }
  const TqrvWSWebAuthnEndpoint& AuthenticationVerify() const { return FAuthenticationVerify; }
  void SetAuthenticationVerify(const TqrvWSWebAuthnEndpoint& aValue) { FAuthenticationVerify.Assign(aValue); }

  // Copies each endpoint in turn.
  void Assign(const TqrvWSWebAuthnEndpoints_Options& aSource);

 private:
  TqrvWSWebAuthnEndpoint FTest;
  TqrvWSWebAuthnEndpoint FWebAuthn;
  TqrvWSWebAuthnEndpoint FRegistrationOptions;
  TqrvWSWebAuthnEndpoint FRegistrationVerify;
  TqrvWSWebAuthnEndpoint FAuthenticationOptions;
  TqrvWSWebAuthnEndpoint FAuthenticationVerify;
};

// Events of the component. Sender is the component; by-reference parameters
// carry the answers and hold their starting values on entry.
using TqrvWebAuthnOnHTTPRequest = std::function<void(
    TqrvComponent_Base* Sender, TqrvWebAuthnHTTPRequestMethod aMethod, const TqrvHTTPRequest& aRequest, bool& Accept)>;
using TqrvWebAuthnOnHTTPResponse =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthnHTTPRequestMethod aMethod,
                       const TqrvHTTPRequest& aRequest, const TqrvHTTPResponse& aResponse)>;
// Asked on the server's I/O thread before a JSON endpoint's request runs:
// MayBlock is true on entry; clearing it says that the application's events
// for this request and the stores it gave the engine answer from memory (no
// file, no network, no wait for the UI thread), and the request is then
// handled on that thread without the hand-off to a worker. Must be quick and
// never block itself.
using TqrvWebAuthnOnRequestBlocking = std::function<void(
    TqrvComponent_Base* Sender, TqrvWebAuthnHTTPRequestMethod aMethod, const TqrvHTTPRequest& aRequest, bool& MayBlock)>;
using TqrvWebAuthnOnException =
    std::function<void(TqrvComponent_Base* Sender, const std::exception& E, int& aResponseCode)>;
// The six engine events, re-raised with this component as Sender.
using TqrvWSWebAuthnOnRegistrationValidateCredentialId =
    std::function<void(TqrvComponent_Base* Sender, const std::string& aCredentialId, bool& Accept)>;
using TqrvWSWebAuthnOnRegistrationSuccessful =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_Registration& aRegistration,
                       TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept)>;
using TqrvWSWebAuthnOnRegistrationError =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                       TqrvWebAuthn_Registration* aRegistration, const std::string& aError)>;
using TqrvWSWebAuthnOnAuthenticationRequest =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                       std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord, bool& Accept)>;
using TqrvWSWebAuthnOnRegistrationRequest =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                       TqrvWebAuthnCredentialRecords& CredentialRecords)>;
using TqrvWSWebAuthnOnAuthenticationRequestCredentials =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                       TqrvWebAuthnCredentialRecords& CredentialRecords, bool& Accept)>;
using TqrvWSWebAuthnOnAuthenticationCredential =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord)>;
using TqrvWSWebAuthnOnAuthenticationSuccessful =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       TqrvWebAuthn_Authentication& aAuthentication, bool& Accept)>;
using TqrvWSWebAuthnOnAuthenticationError =
    std::function<void(TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                       const std::string& aError)>;

// One of a user's credentials as a login's answer lists it: what a person
// recognises an authenticator by, and no key material.
struct TqrvWebAuthnCredentialSummary {
  std::string CredentialId;       // base64url
  std::string AuthenticatorName;  // the metadata's description; empty when unknown
  std::string AAGUID;             // 32 hexadecimal digits; empty when unknown
  std::string Format;             // "packed", "fido-u2f", ...; empty when unknown
  std::chrono::system_clock::time_point CreatedAt{};   // the epoch: unknown
  std::chrono::system_clock::time_point LastUsedAt{};  // the epoch: never used
  std::uint32_t SignCount = 0;
};
using TqrvWebAuthnCredentialSummaries = std::vector<TqrvWebAuthnCredentialSummary>;

// After a login has verified: the application lists the credentials of the
// user aCredential belongs to (aCredentials starts empty). The list goes
// into the login's answer only, so nobody sees it before proving who they are.
using TqrvWSWebAuthnOnUserCredentials =
    std::function<void(TqrvComponent_Base* Sender, const TqrvWebAuthn_CredentialRecord& aCredential,
                       TqrvWebAuthnCredentialSummaries& aCredentials)>;

class TqrvWSServer_API_WebAuthn : public TqrvWSAPI_server {
 public:
  TqrvWSServer_API_WebAuthn();
  // Detaches from the server first, so no request runs while it goes.
  ~TqrvWSServer_API_WebAuthn() override;

  // The `Server` property (SetServer/GetServer) comes from TqrvWSAPI_server.

  // The published WebAuthnOptions. Reading gives a copy; setting copies into
  // the owned options. Either way the engine takes them at its next request.
  TqrvWSWebAuthn_Options WebAuthnOptions() const;
  void SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue);
  // Changes the owned options in place, under the options lock.
  void EditWebAuthnOptions(const std::function<void(TqrvWSWebAuthn_Options&)>& aEdit);

  // Whether the two verify answers describe what was verified next to
  // "verified" (on by default): registration: "userName", "credentialId",
  // "format", "attestationType", "trustPathVerified", "metadataVerified",
  // "authenticatorName", "aaguid", "algorithm", "algorithmId", "flags"
  // ({"up","uv","be","bs"}), "signCount", "transports"; login: "userName",
  // "credentialId", "flags", "signCount", "userVerified" and, when
  // OnWebAuthnUserCredentials is set, "credentials". Off: the engine's
  // answer as it stands.
  bool ResultDetails() const { return FResultDetails.load(); }
  void SetResultDetails(bool aValue) { FResultDetails.store(aValue); }

  TqrvWSWebAuthnEndpoints_Options& EndpointsOptions() { return FEndpointsOptions; }
  const TqrvWSWebAuthnEndpoints_Options& EndpointsOptions() const { return FEndpointsOptions; }
  void SetEndpointsOptions(const TqrvWSWebAuthnEndpoints_Options& aValue) { FEndpointsOptions.Assign(aValue); }

  // The engine, created on first use (once, also under simultaneous first
  // requests) with its events bound to this component's, and given the
  // current WebAuthnOptions.
  TqrvWebAuthn_Server& WebAuthnServer();

  // For applications that call the engine without HTTP.
  // Adds a copy of the record to the engine's credential store.
  void AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential);
  std::string GetRegistrationOptionsResponse(const std::string& aPayload);
  // The engine's result text is discarded.
  void ValidateRegistrationOptions(const std::string& aPayload);
  std::string GetAuthenticationOptionsResponse(const std::string& aPayload);
  void ValidateAuthenticationOptions(const std::string& aPayload);

  // The test page as served now: the embedded page with its five
  // placeholders replaced by the current endpoint paths.
  std::string TestPage() const;

  // The HTTP entry (called by the server for every parsed request).
  bool HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) override;
  // The page and the script come from memory and never block; a JSON
  // endpoint blocks unless OnWebAuthnRequestBlocking says otherwise, and a
  // registration's verification always may (it reads, and may download, the
  // metadata BLOB).
  TqrvRequestBlocking RequestBlocking(const TqrvHTTPRequest& aRequest) override;

  // Raised on the thread that carries the request: a worker, or the I/O
  // thread when OnWebAuthnRequestBlocking cleared MayBlock.
  TqrvWebAuthnOnHTTPRequest OnWebAuthnHTTPRequest;    // before a JSON endpoint calls the engine
  TqrvWebAuthnOnHTTPResponse OnWebAuthnHTTPResponse;  // after a JSON endpoint succeeded
  TqrvWebAuthnOnRequestBlocking OnWebAuthnRequestBlocking;  // on the I/O thread, see the type
  TqrvWebAuthnOnException OnWebAuthnException;        // any failure of a claimed request; code 400 on entry (503: EqrvStoreUnavailable)
  TqrvWSWebAuthnOnRegistrationValidateCredentialId OnWebAuthnRegistrationValidateCredentialId;
  TqrvWSWebAuthnOnRegistrationSuccessful OnWebAuthnRegistrationSuccessful;
  TqrvWSWebAuthnOnRegistrationError OnWebAuthnRegistrationError;
  TqrvWSWebAuthnOnAuthenticationRequest OnWebAuthnAuthenticationRequest;
  TqrvWSWebAuthnOnAuthenticationSuccessful OnWebAuthnAuthenticationSuccessful;
  TqrvWSWebAuthnOnAuthenticationError OnWebAuthnAuthenticationError;
  // Several credentials per user (see the engine's events of the same names).
  TqrvWSWebAuthnOnRegistrationRequest OnWebAuthnRegistrationRequest;
  TqrvWSWebAuthnOnAuthenticationRequestCredentials OnWebAuthnAuthenticationRequestCredentials;
  TqrvWSWebAuthnOnAuthenticationCredential OnWebAuthnAuthenticationCredential;
  // The user's credentials for a verified login's answer (see ResultDetails).
  TqrvWSWebAuthnOnUserCredentials OnWebAuthnUserCredentials;

 protected:
  // The engine for one request: created when missing, options copied in
  // when they changed since the last copy.
  TqrvWebAuthn_Server& GetWebAuthnServer();
  // Binds the engine's six events to this component's.
  virtual void BindEngineEvents(TqrvWebAuthn_Server& aEngine);

 private:
  struct TEndpointMatch {
    const TqrvWSWebAuthnEndpoint* Endpoint = nullptr;
    TqrvWebAuthnHTTPRequestMethod Method = waunhrmUnknown;
  };
  // The enabled endpoint that answers aDocument (Endpoint null: none).
  TEndpointMatch Match(std::string_view aDocument) const;
  // Serves one claimed request (steps 2 to 5); throws on failure.
  void DoHandleRequest(const TqrvWSWebAuthnEndpoint& aEndpoint, TqrvWebAuthnHTTPRequestMethod aMethod,
                       const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse);

  std::mutex FEngineLock;
  std::unique_ptr<TqrvWebAuthn_Server> FWebAuthnServer;
  std::uint64_t FEngineOptionsVersion = 0;  // guarded by FEngineLock

  mutable std::mutex FOptionsLock;
  TqrvWSWebAuthn_Options FWebAuthnOptions;
  std::uint64_t FOptionsVersion = 1;  // guarded by FOptionsLock

  TqrvWSWebAuthnEndpoints_Options FEndpointsOptions;
  std::atomic<bool> FResultDetails{true};
};

}  // namespace qrv
