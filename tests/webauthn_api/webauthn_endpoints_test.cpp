// The WebAuthn endpoints component, driven through the real server over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "HttpsTestSupport.h"
#include "SoftAuthenticator.h"
#include "qrvResources.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Server.h"
#include "qrvWebSocket_Server.h"
#include "qrvWebSocket_Server_APIs.h"

namespace qrv {
namespace {

using testhttps::HttpsGet;
using testhttps::HttpsPost;
using testhttps::HttpsRequest;
using testhttps::ErrorOf;
using testhttps::JsonString;
using testhttps::THttpAnswer;

// This is the body the server sends when no endpoint claims a request. Comparing against it shows
// that a request fell through the component unanswered.
constexpr const char* kDefaultPage = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

// Reads a file whole as bytes. A missing file gives an empty string, which the caller asserts
// against.
std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message the engine raises for a payload, as the API would see it.
std::string EngineError(const std::string& aPayload) {
  // A fresh engine for each call makes the message depend only on the payload. Comparing it with
  // HTTP answers shows that the component passes the engine's message on unchanged. The result is
  // "" when the payload is accepted.
  TqrvWebAuthn_Server engine;
  std::string result;
  try {
    engine.GetRegistrationOptionsResponse(aPayload, result);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The expected error body is built with the same response type the component uses, so tests don't
// hard-code its JSON layout.
std::string ErrorBody(const std::string& aMessage) {
  TqrvWebAuthn_Response_Error error;
  error.Error = aMessage;
  return error.AsJSON();
}

// Each test gets its own temporary folder, server certificate, offline metadata settings, server
// and WebAuthn component.
class WebAuthnEndpoints : public ::testing::Test {
 protected:
  // Port 0 in the binding lets the system pick a free port, which Start reads back. The one PEM
  // file serves as both certificate and key because WriteServerPEM writes both into it.
  void SetUp() override {
    testhttps::WriteServerPEM(FFolder.File("qrv.pem"));
    Server.Port = 0;
    Server.Bindings = {{"127.0.0.1", 0, Id_IPv4}};
    Server.SSL = true;
    Server.SSLOptions.CertFile = Server.SSLOptions.KeyFile = FFolder.File("qrv.pem");
    Server.SSLOptions.Port = 0;
    API.SetServer(&Server);
  }

  // Stops listening so that no connection is still being served when the fixture's members are
  // destroyed.
  void TearDown() override { Server.SetActive(false); }

  // Starts listening after the test has set up the component.
  std::uint16_t Start() {
    // Takes the first listening endpoint's port. If nothing listens, it records a failure and
    // returns 0.
    Server.SetActive(true);
    const auto endpoints = Server.ListeningEndpoints();
    EXPECT_FALSE(endpoints.empty());
    FPort = endpoints.empty() ? 0 : endpoints.front().Port;
    return FPort;
  }

  THttpAnswer Post(const std::string& aPath, const std::string& aBody) { return HttpsPost(FPort, aPath, aBody); }

  // An empty algorithms list is accepted. The result is the challenge text, or "" when the answer
  // has none.
  std::string RegistrationChallenge(const std::string& aUser) {
    const THttpAnswer options = Post(qrvWebAuthnRegistrationOptionsEndpoint,
                                     "{\"username\":\"" + aUser + "\",\"algorithms\":[]}");
    EXPECT_EQ(options.Status, 200) << options.Body;
    return JsonString(options.Body, "challenge");
  }

  // Declaration order matters. FOffline reads FFolder's path, so FFolder comes first. Members are
  // destroyed in reverse, so API and Server go before the metadata defaults are restored and the
  // folder is removed.
  testhttps::TTempFolder FFolder;
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  TqrvWebSocketHTTPServer Server;
  TqrvWSAPIServer_WebAuthn API;
  std::uint16_t FPort = 0;
};

// Checks the shipped defaults of all six endpoints. Only the HTML test page starts disabled.
TEST_F(WebAuthnEndpoints, DefaultsOfTheSixEndpoints) {
  auto& e = API.EndpointsOptions();
  struct Row {
    const TqrvWSWebAuthnEndpoint& Endpoint;
    const char* Path;
    const char* ContentType;
    bool Enabled;
  };
  const Row rows[] = {
      {e.Test(), "/qrvWebAuthn.html", "text/html; charset=utf-8", false},
      {e.WebAuthn(), "/qrvWebAuthn.js", "application/javascript; charset=utf-8", true},
      {e.RegistrationOptions(), "/qrvWebAuthn/Registration/Options", "application/json", true},
      {e.RegistrationVerify(), "/qrvWebAuthn/Registration/Verify", "application/json", true},
      {e.AuthenticationOptions(), "/qrvWebAuthn/Authentication/Options", "application/json", true},
      {e.AuthenticationVerify(), "/qrvWebAuthn/Authentication/Verify", "application/json", true},
  };
  // The path is added to the message only for the enabled check. The path and content-type checks
  // print their own values when they fail.
  for (const auto& row : rows) {
    EXPECT_EQ(row.Endpoint.Endpoint(), row.Path);
    EXPECT_EQ(row.Endpoint.ContentType(), row.ContentType);
    EXPECT_EQ(row.Endpoint.Enabled(), row.Enabled) << row.Path;
  }
  EXPECT_EQ(API.Version(), "2025.4.0");
  EXPECT_TRUE(API.RawMessages);
  EXPECT_EQ(Server.API(), &API);

  // Assign copies Enabled and Endpoint, never the content type.
  TqrvWSWebAuthnEndpoint other("/x", "text/plain", false);
  e.SetWebAuthn(other);
  EXPECT_EQ(e.WebAuthn().Endpoint(), "/x");
  EXPECT_FALSE(e.WebAuthn().Enabled());
  EXPECT_EQ(e.WebAuthn().ContentType(), "application/javascript; charset=utf-8");
}

// While the page is disabled its path isn't claimed, so the server's default page comes back with
// status 200 rather than an error.
TEST_F(WebAuthnEndpoints, TestPageIsOffUntilEnabled) {
  Start();
  const THttpAnswer off = HttpsGet(FPort, "/qrvWebAuthn.html");
  EXPECT_EQ(off.Status, 200);
  EXPECT_EQ(off.Body, kDefaultPage);

  // Enabling the page on the running server takes effect at the next request, with no restart.
  API.EndpointsOptions().Test().SetEnabled(true);
  const THttpAnswer on = HttpsGet(FPort, "/qrvWebAuthn.html");
  EXPECT_EQ(on.Status, 200);
  EXPECT_EQ(on.ContentType(), "text/html; charset=utf-8");
  EXPECT_NE(on.Body.find("<title>WebAuthn Sample</title>"), std::string::npos);
}

TEST_F(WebAuthnEndpoints, PageCarriesTheEndpointPathsAndNoPlaceholder) {
  API.EndpointsOptions().Test().SetEnabled(true);
  Start();
  const std::string page = HttpsGet(FPort, "/qrvWebAuthn.html").Body;
  // No "<#" marker may remain in the page, which shows that every placeholder in the template was
  // filled.
  EXPECT_EQ(page.find("<#"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/qrvWebAuthn.js\"></script>"), std::string::npos);
  for (const char* path : {qrvWebAuthnRegistrationOptionsEndpoint, qrvWebAuthnRegistrationVerifyEndpoint,
                           qrvWebAuthnAuthenticationOptionsEndpoint, qrvWebAuthnAuthenticationVerifyEndpoint}) {
    // Each endpoint path must appear quoted in the page, since the script reads the paths from
    // there.
    EXPECT_NE(page.find("\"" + std::string(path) + "\""), std::string::npos) << path;
  }
  // The fixed ids and texts the page promises.
  for (const char* needle :
       {"<h1>WebAuthn Sample</h1>", "id=\"username\"", "<label for=\"username\">Username</label>",
        "autocomplete=\"username webauthn\"", "id=\"btnRegBegin\"", "<strong>Register</strong>",
        "id=\"btnAuthBegin\"", "<strong>Authenticate</strong>", "id=\"Success\" class=\"success\"",
        "id=\"Error\" class=\"error\"", "<summary>Console</summary>", "id=\"Debug\"", "class=\"systemError\"",
        "class=\"controls\"", "Please enter a username to register", "Authenticator registered!",
        "User authenticated!", "An error occurred during authentication.",
        "Error: Authenticator was probably already registered by user",
        "Oh no, something went wrong! Response: ", "It seems this browser doesn't support WebAuthn...",
        "\"Registration Options\"", "\"Registration Response\"", "\"Authentication Options\"",
        "\"Authentication Response\"", "\"Server Response\"", "id=\"Options\"", "id=\"regUserVerification\"",
        "id=\"regResidentKey\"", "id=\"regAttachment\"", "id=\"regAttestation\"", "id=\"alg-es256\"",
        "id=\"alg-eddsa\"", "id=\"authUserVerification\"", "id=\"Result\""}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // Stored as ASCII, so no charset question arises.
  for (unsigned char c : page) {
    // ASSERT stops at the first byte of 0x80 or above, rather than reporting one failure per byte.
    ASSERT_LT(c, 0x80);
  }
}

// Changed paths must reach both the served page and the request routing.
TEST_F(WebAuthnEndpoints, ChangedEndpointPathsAppearInThePageAndAnswer) {
  API.EndpointsOptions().Test().SetEnabled(true);
  API.EndpointsOptions().RegistrationOptions().SetEndpoint("/api/register/begin");
  API.EndpointsOptions().WebAuthn().SetEndpoint("/static/webauthn.js");
  Start();
  const std::string page = HttpsGet(FPort, "/qrvWebAuthn.html").Body;
  EXPECT_NE(page.find("\"/api/register/begin\""), std::string::npos);
  // After the change the default options path no longer appears anywhere in the page.
  EXPECT_EQ(page.find(qrvWebAuthnRegistrationOptionsEndpoint), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/static/webauthn.js\">"), std::string::npos);

  EXPECT_EQ(Post("/api/register/begin", "{\"username\":\"alice\"}").Status, 200);
  // The old path is no longer claimed, so a request to it falls through to the default page.
  EXPECT_EQ(Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"alice\"}").Body, kDefaultPage);
  EXPECT_EQ(HttpsGet(FPort, "/static/webauthn.js").ContentType(), "application/javascript; charset=utf-8");
}

// Compares the served script with the library bundle installed under the source tree, which must
// be present for the test to run.
TEST_F(WebAuthnEndpoints, ScriptIsTheInstalledLibraryWithItsLicence) {
  Start();
  const THttpAnswer script = HttpsGet(FPort, "/qrvWebAuthn.js");
  ASSERT_EQ(script.Status, 200);
  EXPECT_EQ(script.ContentType(), "application/javascript; charset=utf-8");
  const std::string dir = std::string(QRV_SOURCE_DIR) + "/node_modules/@simplewebauthn/browser/";
  const std::string umd = ReadFile(dir + "dist/bundle/index.umd.min.js");
  ASSERT_FALSE(umd.empty());
  // The served body must be longer than the bundle because a licence comment comes before it.
  ASSERT_GT(script.Body.size(), umd.size());
  // The library unchanged, after a comment that carries its MIT licence.
  EXPECT_EQ(script.Body.substr(script.Body.size() - umd.size()), umd);
  const std::string licence = script.Body.substr(0, script.Body.size() - umd.size());
  EXPECT_EQ(licence.rfind("/*!", 0), 0u);
  EXPECT_NE(licence.find("MIT License"), std::string::npos);
  EXPECT_NE(licence.find("Permission is hereby granted"), std::string::npos);
  EXPECT_NE(umd.find("@simplewebauthn/browser@10.0.0"), std::string::npos);
  // The served body is exactly the embedded resource text, with nothing added at serving time.
  EXPECT_EQ(script.Body, LoadResourceText(QRV_JS_WEBAUTHN));
}

// Where each request may be answered: the page and the script never block;
// a JSON endpoint blocks unless the application says otherwise, and a
// registration's verification always may (the metadata BLOB).
TEST_F(WebAuthnEndpoints, RequestBlockingByEndpointAndTheApplicationsAnswer) {
  // Each row gives a path, whether a handler is set that clears MayBlock, and the blocking verdict
  // expected for that request.
  struct TCase {
    const char* Path;
    bool Handler;  // OnWebAuthnRequestBlocking clears MayBlock
    TqrvRequestBlocking Expected;
  };
  using B = TqrvRequestBlocking;
  const TCase cases[] = {
      {qrvWebAuthnScriptEndpoint, false, B::NeverBlocks},
      {"/QRVWEBAUTHN.JS", false, B::NeverBlocks},
      {qrvWebAuthnTestEndpoint, false, B::NotClaimed},  // off by default
      {"/elsewhere", true, B::NotClaimed},
      {qrvWebAuthnRegistrationOptionsEndpoint, false, B::MayBlock},
      {qrvWebAuthnRegistrationOptionsEndpoint, true, B::NeverBlocks},
      {qrvWebAuthnAuthenticationOptionsEndpoint, false, B::MayBlock},
      {qrvWebAuthnAuthenticationOptionsEndpoint, true, B::NeverBlocks},
      {qrvWebAuthnAuthenticationVerifyEndpoint, true, B::NeverBlocks},
      {qrvWebAuthnRegistrationVerifyEndpoint, false, B::MayBlock},
      {qrvWebAuthnRegistrationVerifyEndpoint, true, B::MayBlock},
  };
  std::vector<TqrvWebAuthnHTTPRequestMethod> asked;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + (c.Handler ? " with the handler" : ""));
    // The handler is reset for every row so that one row's handler doesn't carry over into the
    // next.
    API.OnWebAuthnRequestBlocking = nullptr;
    if (c.Handler)
      API.OnWebAuthnRequestBlocking = [&](TqrvComponent_Base* aSender, TqrvWebAuthnHTTPRequestMethod aMethod,
                                          const TqrvHTTPRequest&, bool& MayBlock) {
        EXPECT_EQ(aSender, &API);
        EXPECT_TRUE(MayBlock);
        asked.push_back(aMethod);
        MayBlock = false;
      };
    TqrvHTTPRequest request;
    request.Method = "POST";
    request.Document = c.Path;
    // Script paths never block, in any letter case. The disabled test page and unrelated paths are
    // not claimed. Registration verification stays MayBlock even when the handler clears the flag.
    EXPECT_EQ(API.RequestBlocking(request), c.Expected);
  }
  // The handler is asked only on the three JSON rows that set it and are not registration
  // verification. The "/elsewhere" row and the registration verification row never reach it.
  EXPECT_EQ(asked, (std::vector<TqrvWebAuthnHTTPRequestMethod>{
                       waunhrmRegistrationOptions, waunhrmAuthenticationOptions, waunhrmAuthenticationVerify}));

  // Answered inline, the ceremony is the same.
  Start();
  // The handler from the last row is still set, so this options request is answered inline. A
  // 64-character challenge shows the ceremony still works that way.
  const std::string challenge = RegistrationChallenge("inline");
  EXPECT_EQ(challenge.size(), 64u);
}

TEST_F(WebAuthnEndpoints, PathsMatchWholeAndWithoutRegardToCase) {
  Start();
  // The engine must refuse "{}", or the comparisons below would prove nothing.
  const std::string expected = ErrorBody(EngineError("{}"));
  ASSERT_FALSE(EngineError("{}").empty());

  // Upper case, GET with a body: reaches the engine, which refuses "{}".
  const THttpAnswer upper = HttpsRequest(FPort, "GET", "/QRVWEBAUTHN/REGISTRATION/OPTIONS", "{}");
  EXPECT_EQ(upper.Status, 400);
  EXPECT_EQ(upper.ContentType(), "application/json");
  EXPECT_EQ(upper.Body, expected);

  // Neither the method nor the query string matters.
  const THttpAnswer withQuery = HttpsRequest(FPort, "DELETE", "/qrvWebAuthn/Registration/Options?x=1", "{}");
  EXPECT_EQ(withQuery.Status, 400);
  EXPECT_EQ(withQuery.Body, expected);

  // A trailing slash or a longer path matches nothing.
  for (const char* path : {"/qrvWebAuthn/Registration/Options/", "/qrvWebAuthn/Registration/Options2",
                           "/qrvWebAuthn/Registration", "/qrvwebauthn.jsx"}) {
    const THttpAnswer answer = Post(path, "{}");
    EXPECT_EQ(answer.Status, 200) << path;
    EXPECT_EQ(answer.Body, kDefaultPage) << path;
  }
}

TEST_F(WebAuthnEndpoints, RefusedRequestNeverReachesTheEngine) {
  // The counters are atomic because the handlers run on the server's threads while the test thread
  // reads them.
  std::atomic<int> engineCalls{0}, responses{0}, exceptions{0};
  TqrvWebAuthnHTTPRequestMethod seen = waunhrmUnknown;
  // The request handler sees the raw body and refuses the request by clearing Accept.
  API.OnWebAuthnHTTPRequest = [&](TqrvComponent_Base* Sender, TqrvWebAuthnHTTPRequestMethod aMethod,
                                  const TqrvHTTPRequest& aRequest, bool& Accept) {
    EXPECT_EQ(Sender, &API);
    EXPECT_TRUE(Accept);
    EXPECT_EQ(aRequest.Content, "{\"username\":\"bob\"}");
    seen = aMethod;
    Accept = false;
  };
  API.OnWebAuthnAuthenticationRequest = [&](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                            std::unique_ptr<TqrvWebAuthn_CredentialRecord>&, bool&) {
    ++engineCalls;
  };
  // A generic lambda fits the response handler's parameter types without naming them.
  API.OnWebAuthnHTTPResponse = [&](auto*, auto, const auto&, const auto&) { ++responses; };
  API.OnWebAuthnException = [&](TqrvComponent_Base*, const std::exception& E, int& aCode) {
    EXPECT_EQ(aCode, 400);
    EXPECT_STREQ(E.what(), "Unauthorized HTTP Request.");
    ++exceptions;
  };
  Start();
  const THttpAnswer answer = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"bob\"}");
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.ContentType(), "application/json");
  EXPECT_EQ(answer.Body, ErrorBody("Unauthorized HTTP Request."));
  EXPECT_EQ(seen, waunhrmAuthenticationOptions);
  // A refused request gives 400 through the exception handler with a fixed message. It never
  // reaches the engine's authentication handler and raises no response event.
  EXPECT_EQ(engineCalls, 0);
  EXPECT_EQ(responses, 0);
  EXPECT_EQ(exceptions, 1);
}

// The exception handler can change the status code, but the body still carries the engine's own
// message.
TEST_F(WebAuthnEndpoints, ExceptionHandlerChoosesTheStatus) {
  API.OnWebAuthnException = [](TqrvComponent_Base*, const std::exception&, int& aCode) { aCode = 401; };
  Start();
  const THttpAnswer bad = Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}");
  EXPECT_EQ(bad.Status, 401);
  EXPECT_EQ(bad.Body, ErrorBody(EngineError("{}")));
  // The challenge "nope" was never issued, so verification fails. The answer takes the handler's
  // 401 and a non-empty error message.
  const THttpAnswer unknownChallenge =
      Post(qrvWebAuthnRegistrationVerifyEndpoint, softauth::SoftAuthenticator().RegistrationResponse("nope"));
  EXPECT_EQ(unknownChallenge.Status, 401);
  EXPECT_EQ(unknownChallenge.ContentType(), "application/json");
  EXPECT_FALSE(ErrorOf(unknownChallenge.Body).empty()) << unknownChallenge.Body;
}

TEST_F(WebAuthnEndpoints, FirstOfTwoEndpointsWithOnePathAnswers) {
  // The verify endpoint now shares the options path: the options endpoint,
  // earlier in the order, answers.
  API.EndpointsOptions().RegistrationVerify().SetEndpoint(qrvWebAuthnRegistrationOptionsEndpoint);
  std::vector<TqrvWebAuthnHTTPRequestMethod> methods;
  std::mutex lock;
  API.OnWebAuthnHTTPRequest = [&](auto*, TqrvWebAuthnHTTPRequestMethod aMethod, const auto&, bool&) {
    std::lock_guard<std::mutex> guard(lock);
    methods.push_back(aMethod);
  };
  Start();
  const THttpAnswer answer = Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"carol\"}");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(JsonString(answer.Body, "challenge").size(), 64u);
  // Only one request event was raised, so the verify endpoint that shares the path was never
  // asked.
  EXPECT_EQ(methods, std::vector<TqrvWebAuthnHTTPRequestMethod>{waunhrmRegistrationOptions});

  // A disabled endpoint steps aside for the next one with the same path.
  API.EndpointsOptions().RegistrationOptions().SetEnabled(false);
  const THttpAnswer verify = Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}");
  EXPECT_EQ(verify.Status, 400);
  EXPECT_EQ(methods.back(), waunhrmRegistrationVerify);
}

TEST_F(WebAuthnEndpoints, CeremoniesSucceedWithEventsInOrder) {
  std::mutex lock;
  std::vector<std::string> events;
  // Events come from the server's threads, so each note is taken under the lock to keep the
  // recorded order whole.
  auto note = [&](std::string aText) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(aText));
  };
  std::string savedRecord;
  API.OnWebAuthnHTTPResponse = [&](TqrvComponent_Base* Sender, TqrvWebAuthnHTTPRequestMethod aMethod,
                                   const TqrvHTTPRequest&, const TqrvHTTPResponse& aResponse) {
    EXPECT_EQ(Sender, &API);
    EXPECT_EQ(aResponse.Code, 200);
    EXPECT_EQ(aResponse.ContentType, "application/json");
    // The method is recorded as its number so that the expected list below can build the same
    // text.
    note("response " + std::to_string(aMethod));
  };
  API.OnWebAuthnRegistrationValidateCredentialId = [&](TqrvComponent_Base* Sender, const std::string& aId,
                                                       bool& Accept) {
    EXPECT_EQ(Sender, &API);
    EXPECT_TRUE(Accept);
    EXPECT_FALSE(aId.empty());
    note("validate id");
  };
  API.OnWebAuthnRegistrationSuccessful = [&](TqrvComponent_Base* Sender, TqrvWebAuthn_Registration&,
                                             TqrvWebAuthn_CredentialRecord& aRecord, bool& Accept) {
    EXPECT_EQ(Sender, &API);
    EXPECT_TRUE(Accept);
    savedRecord = aRecord.AsJSON();
    note("registered");
  };
  API.OnWebAuthnAuthenticationRequest = [&](TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationOptions_Request&,
                                            std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aRecord, bool& Accept) {
    EXPECT_EQ(Sender, &API);
    EXPECT_TRUE(Accept);
    // The record arrives empty. The handler fills it from the JSON saved at registration, which is
    // how an application would load a stored credential.
    EXPECT_FALSE(aRecord);
    aRecord = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    aRecord->ReadJSON(savedRecord);
    note("authentication request");
  };
  API.OnWebAuthnAuthenticationSuccessful = [&](TqrvComponent_Base* Sender, TqrvWebAuthn_AuthenticationVerify_Request&,
                                               TqrvWebAuthn_Authentication&, bool& Accept) {
    EXPECT_EQ(Sender, &API);
    EXPECT_TRUE(Accept);
    note("authenticated");
  };
  Start();

  softauth::SoftAuthenticator authenticator;
  const std::string challenge = RegistrationChallenge("dave");
  // The issued challenge must be 64 characters long.
  ASSERT_EQ(challenge.size(), 64u);
  const THttpAnswer registered =
      Post(qrvWebAuthnRegistrationVerifyEndpoint, authenticator.RegistrationResponse(challenge));
  EXPECT_EQ(registered.Status, 200);
  EXPECT_EQ(registered.ContentType(), "application/json");
  EXPECT_EQ(registered.Body.rfind("{\"verified\": \"ok\", ", 0), 0u) << registered.Body;
  ASSERT_FALSE(savedRecord.empty());

  const THttpAnswer options = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"dave\"}");
  ASSERT_EQ(options.Status, 200) << options.Body;
  // The authentication options must name the credential registered above.
  EXPECT_NE(options.Body.find(authenticator.CredentialIdB64()), std::string::npos);
  softauth::AssertionSpec assertion;
  const THttpAnswer authenticated = Post(
      qrvWebAuthnAuthenticationVerifyEndpoint,
      authenticator.AssertionResponse(JsonString(options.Body, "challenge"), assertion));
  EXPECT_EQ(authenticated.Status, 200) << authenticated.Body;
  EXPECT_EQ(authenticated.Body.rfind("{\"verified\": \"ok\", ", 0), 0u) << authenticated.Body;

  // Within each ceremony, the application events come before that request's response event, and
  // the credential id is validated before the registration succeeds.
  const std::vector<std::string> expected = {
      "response " + std::to_string(waunhrmRegistrationOptions),
      "validate id",
      "registered",
      "response " + std::to_string(waunhrmRegistrationVerify),
      "authentication request",
      "response " + std::to_string(waunhrmAuthenticationOptions),
      "authenticated",
      "response " + std::to_string(waunhrmAuthenticationVerify),
  };
  EXPECT_EQ(events, expected);
}

// The verify answers say what was verified, after "verified"; the login's
// lists the user's credentials from the application's handler.
TEST_F(WebAuthnEndpoints, VerifyAnswersDescribeTheCeremony) {
  // Registration saves the record as JSON, and the authentication request reads it back, so the
  // login can find the credential.
  std::string savedRecord;
  API.OnWebAuthnRegistrationSuccessful = [&](TqrvComponent_Base*, TqrvWebAuthn_Registration&,
                                             TqrvWebAuthn_CredentialRecord& aRecord, bool&) {
    savedRecord = aRecord.AsJSON();
  };
  API.OnWebAuthnAuthenticationRequest = [&](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                            std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aRecord, bool&) {
    aRecord = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    aRecord->ReadJSON(savedRecord);
  };
  std::vector<std::string> listedFor;
  API.OnWebAuthnUserCredentials = [&](TqrvComponent_Base* Sender, const TqrvWebAuthn_CredentialRecord& aCredential,
                                      TqrvWebAuthnCredentialSummaries& aCredentials) {
    EXPECT_EQ(Sender, &API);
    // The summary list is empty when the handler is called; the handler alone decides what the
    // login answer lists.
    EXPECT_TRUE(aCredentials.empty());
    listedFor.push_back(aCredential.Username);
    TqrvWebAuthnCredentialSummary first;
    first.CredentialId = aCredential.CredentialId;
    first.AuthenticatorName = "Key \"one\"";
    // This AAGUID is 32 hex digits, and the answer shows it hyphenated and in lower case. The
    // second summary's non-hex text is passed through only as an escaped JSON string.
    first.AAGUID = "0102030405060708090A0B0C0D0E0F10";
    first.Format = "none";
    // These milliseconds since the epoch show up in the answer as an ISO-8601 UTC text that keeps
    // the .123 fraction.
    first.CreatedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    first.SignCount = 5;
    TqrvWebAuthnCredentialSummary second;
    second.CredentialId = "AAAA";
    second.AAGUID = "{\"x\":1}";  // the application's text never shapes the answer
    second.LastUsedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
    aCredentials = {first, second};
  };
  Start();

  softauth::SoftAuthenticator authenticator;
  softauth::RegistrationSpec registration;
  // The flags set UP, UV, BE and AT but not BS, and the registration answer reports bs as false.
  registration.Flags = softauth::kFlagUP | softauth::kFlagUV | softauth::kFlagBE | softauth::kFlagAT;
  registration.Transports = {"usb", "nfc"};
  const THttpAnswer registered = Post(qrvWebAuthnRegistrationVerifyEndpoint,
                                      authenticator.RegistrationResponse(RegistrationChallenge("erin"), registration));
  ASSERT_EQ(registered.Status, 200) << registered.Body;
  const std::string id = authenticator.CredentialIdB64();
  // With attestation "none", the answer shows a zero AAGUID, no verified trust path or metadata,
  // and the transports in the order they were given.
  EXPECT_EQ(registered.Body,
            "{\"verified\": \"ok\", \"userName\":\"erin\",\"credentialId\":\"" + id +
                "\",\"format\":\"none\",\"attestationType\":\"none\",\"trustPathVerified\":false,"
                "\"metadataVerified\":false,\"authenticatorName\":\"\","
                "\"aaguid\":\"00000000-0000-0000-0000-000000000000\",\"algorithm\":\"ES256\",\"algorithmId\":-7,"
                "\"flags\":{\"up\":true,\"uv\":true,\"be\":true,\"bs\":false},\"signCount\":0,"
                "\"transports\":[\"usb\",\"nfc\"]}");

  const THttpAnswer options = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"erin\"}");
  ASSERT_EQ(options.Status, 200) << options.Body;
  softauth::AssertionSpec assertion;
  // The assertion leaves out UV, so both uv and userVerified come back false, and the sign count 7
  // is reported as given.
  assertion.Flags = softauth::kFlagUP | softauth::kFlagBE | softauth::kFlagBS;
  assertion.SignCount = 7;
  const THttpAnswer authenticated = Post(
      qrvWebAuthnAuthenticationVerifyEndpoint,
      authenticator.AssertionResponse(JsonString(options.Body, "challenge"), assertion));
  ASSERT_EQ(authenticated.Status, 200) << authenticated.Body;
  // Summary fields that were not set come back as "", null or 0. The quotes in the authenticator
  // name are escaped.
  EXPECT_EQ(authenticated.Body,
            "{\"verified\": \"ok\", \"userName\":\"erin\",\"credentialId\":\"" + id +
                "\",\"flags\":{\"up\":true,\"uv\":false,\"be\":true,\"bs\":true},\"signCount\":7,"
                "\"userVerified\":false,\"credentials\":["
                "{\"credentialId\":\"" + id + "\",\"authenticatorName\":\"Key \\\"one\\\"\","
                "\"aaguid\":\"01020304-0506-0708-090a-0b0c0d0e0f10\",\"format\":\"none\","
                "\"createdAt\":\"2026-01-01T00:00:00.123Z\",\"lastUsedAt\":null,\"signCount\":5},"
                "{\"credentialId\":\"AAAA\",\"authenticatorName\":\"\",\"aaguid\":\"{\\\"x\\\":1}\",\"format\":\"\","
                "\"createdAt\":null,\"lastUsedAt\":\"1970-01-01T00:00:01.000Z\",\"signCount\":0}]}");
  // The listing handler runs once, for the user who logged in.
  EXPECT_EQ(listedFor, std::vector<std::string>{"erin"});
}

// Without a listing handler the login names no credentials; a handler that
// fails leaves the list out but not the login; with the details off both
// answers are the engine's own.
TEST_F(WebAuthnEndpoints, VerifyAnswerDetailsCases) {
  // Each registration overwrites savedRecord, so every case logs in with the credential it just
  // registered.
  std::string savedRecord;
  API.OnWebAuthnRegistrationSuccessful = [&](TqrvComponent_Base*, TqrvWebAuthn_Registration&,
                                             TqrvWebAuthn_CredentialRecord& aRecord, bool&) {
    savedRecord = aRecord.AsJSON();
  };
  API.OnWebAuthnAuthenticationRequest = [&](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                            std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aRecord, bool&) {
    aRecord = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    aRecord->ReadJSON(savedRecord);
  };
  Start();

  struct TCase {
    const char* Name;
    bool Details;
    bool FailingHandler;
    bool SetHandler;
    const char* LoginTail;  // what follows "verified" in the login's answer
  };
  const TCase cases[] = {
      {"no handler", true, false, false,
       ", \"userName\":\"u\",\"credentialId\":\"#\",\"flags\":{\"up\":true,\"uv\":true,\"be\":false,\"bs\":false},"
       "\"signCount\":1,\"userVerified\":true}"},
      {"failing handler", true, true, true,
       ", \"userName\":\"u\",\"credentialId\":\"#\",\"flags\":{\"up\":true,\"uv\":true,\"be\":false,\"bs\":false},"
       "\"signCount\":1,\"userVerified\":true}"},
      {"details off", false, false, true, "}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case sets the details switch and the listing handler again before its ceremony.
    API.SetResultDetails(c.Details);
    API.OnWebAuthnUserCredentials = nullptr;
    if (c.SetHandler) {
      const bool failing = c.FailingHandler;
      API.OnWebAuthnUserCredentials = [failing](TqrvComponent_Base*, const TqrvWebAuthn_CredentialRecord&,
                                                TqrvWebAuthnCredentialSummaries& aCredentials) {
        aCredentials.emplace_back();
        // The handler throws after adding an entry. The expected answer shows that the whole list
        // is left out while the login still gives 200.
        if (failing) throw EqrvError("store down");
      };
    }
    // A new authenticator per case creates a new credential, so the cases don't share sign counts.
    softauth::SoftAuthenticator authenticator;
    const THttpAnswer registered = Post(qrvWebAuthnRegistrationVerifyEndpoint,
                                        authenticator.RegistrationResponse(RegistrationChallenge("u")));
    ASSERT_EQ(registered.Status, 200) << registered.Body;
    // With details off, the registration answer is exactly the bare verified object; with details
    // on, it must be longer.
    EXPECT_EQ(registered.Body == "{\"verified\": \"ok\"}", !c.Details) << registered.Body;
    const THttpAnswer options = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"u\"}");
    ASSERT_EQ(options.Status, 200) << options.Body;
    const THttpAnswer authenticated =
        Post(qrvWebAuthnAuthenticationVerifyEndpoint,
             authenticator.AssertionResponse(JsonString(options.Body, "challenge"), softauth::AssertionSpec{}));
    ASSERT_EQ(authenticated.Status, 200) << authenticated.Body;
    std::string tail = c.LoginTail;
    const auto hash = tail.find('#');
    // Puts this case's credential id in place of the '#' marker in the expected tail.
    if (hash != std::string::npos) tail.replace(hash, 1, authenticator.CredentialIdB64());
    EXPECT_EQ(authenticated.Body, "{\"verified\": \"ok\"" + tail);
  }
}

TEST_F(WebAuthnEndpoints, FailedVerificationRaisesTheErrorEventsButNoResponse) {
  std::vector<std::string> events;
  std::mutex lock;
  auto note = [&](std::string aText) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(aText));
  };
  API.OnWebAuthnHTTPResponse = [&](auto*, TqrvWebAuthnHTTPRequestMethod aMethod, const auto&, const auto&) {
    note("response " + std::to_string(aMethod));
  };
  API.OnWebAuthnRegistrationError = [&](TqrvComponent_Base* Sender, TqrvWebAuthn_RegistrationVerify_Request&,
                                        TqrvWebAuthn_Registration*, const std::string& aError) {
    EXPECT_EQ(Sender, &API);
    note("registration error: " + aError);
  };
  API.OnWebAuthnException = [&](TqrvComponent_Base*, const std::exception& E, int&) {
    note(std::string("exception: ") + E.what());
  };
  Start();
  const std::string challenge = RegistrationChallenge("erin");
  softauth::RegistrationSpec spec;
  // The origin differs from the server's own, so verification of this response must fail.
  spec.Origin = "https://evil.example:5433";
  const THttpAnswer answer =
      Post(qrvWebAuthnRegistrationVerifyEndpoint, softauth::SoftAuthenticator().RegistrationResponse(challenge, spec));
  EXPECT_EQ(answer.Status, 400);
  const std::string message = ErrorOf(answer.Body);
  ASSERT_FALSE(message.empty()) << answer.Body;
  // The failed verification raises no response event. The registration error comes before the
  // exception, and both carry the message sent to the client.
  const std::vector<std::string> expected = {
      "response " + std::to_string(waunhrmRegistrationOptions),
      "registration error: " + message,
      "exception: " + message,
  };
  EXPECT_EQ(events, expected);
}

TEST_F(WebAuthnEndpoints, OptionsTakeEffectAtTheNextRequest) {
  Start();
  EXPECT_NE(Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"f\"}").Body.find("\"id\":\"localhost\""),
            std::string::npos);
  // The options are edited in place. The next request already shows the new relying party and
  // timeout, and both the component and its engine report the new value.
  API.EditWebAuthnOptions([](TqrvWSWebAuthn_Options& o) {
    o.SetRelyingParty("example.test");
    o.SetTimeout(1234);
  });
  const std::string body = Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"f\"}").Body;
  EXPECT_NE(body.find("\"id\":\"example.test\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"timeout\":1234"), std::string::npos) << body;
  EXPECT_EQ(API.WebAuthnOptions().RelyingParty(), "example.test");
  EXPECT_EQ(API.WebAuthnServer().WebAuthnOptions()->RelyingParty(), "example.test");
}

// Eight clients send their first requests at the same time, so the component must create its
// engine only once under that race.
TEST_F(WebAuthnEndpoints, SimultaneousFirstRequestsShareOneEngine) {
  Start();
  constexpr int kClients = 8;
  std::vector<std::string> challenges(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const THttpAnswer answer =
          Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"user" + std::to_string(i) + "\"}");
      // A failed request leaves "", which the count("") check below catches.
      if (answer.Status == 200) challenges[i] = JsonString(answer.Body, "challenge");
    });
  }
  for (auto& client : clients) client.join();
  std::set<std::string> distinct(challenges.begin(), challenges.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(distinct.count(""), 0u);
  // Every pending registration landed in the one engine.
  softauth::SoftAuthenticator authenticator;
  for (const auto& challenge : challenges) {
    // Each credential id is the hash of a distinct challenge, so no id repeats across the
    // registrations.
    authenticator.SetCredentialId(softauth::Sha256(challenge));
    // Every challenge verifies, which shows that all eight pending registrations are held by the
    // one engine.
    EXPECT_EQ(Post(qrvWebAuthnRegistrationVerifyEndpoint, authenticator.RegistrationResponse(challenge)).Status, 200);
  }
}

// The fixture never starts the server here; the component's public calls work without it.
TEST_F(WebAuthnEndpoints, PublicOperationsWorkWithoutHTTP) {
  bool registered = false;
  std::string record;
  API.OnWebAuthnRegistrationSuccessful = [&](auto*, TqrvWebAuthn_Registration&, TqrvWebAuthn_CredentialRecord& r,
                                             bool&) {
    registered = true;
    record = r.AsJSON();
  };
  const std::string options = API.GetRegistrationOptionsResponse("{\"username\":\"gina\"}");
  softauth::SoftAuthenticator authenticator;
  API.ValidateRegistrationOptions(authenticator.RegistrationResponse(JsonString(options, "challenge")));
  ASSERT_TRUE(registered);

  TqrvWebAuthn_CredentialRecord credential;
  credential.ReadJSON(record);
  API.AddCredential(credential);
  // Adding the same credential a second time throws EqrvError.
  EXPECT_THROW(API.AddCredential(credential), EqrvError);
  const std::string request = API.GetAuthenticationOptionsResponse("{\"username\":\"gina\"}");
  EXPECT_NE(request.find(authenticator.CredentialIdB64()), std::string::npos) << request;
  // Called directly, a refused payload throws EqrvError to the caller instead of producing an
  // error body.
  EXPECT_THROW(API.GetRegistrationOptionsResponse("{}"), EqrvError);
}

// Once detached, the component no longer claims its paths; after it is attached again, the same
// request reaches the engine.
TEST_F(WebAuthnEndpoints, DetachedComponentAnswersNothing) {
  Start();
  API.SetServer(nullptr);
  EXPECT_EQ(Server.API(), nullptr);
  EXPECT_EQ(Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}").Body, kDefaultPage);
  API.SetServer(&Server);
  EXPECT_EQ(Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}").Status, 400);
}

TEST_F(WebAuthnEndpoints, BodiesThatAreNotUTF8AreRefused) {
  Start();
  struct TCase {
    const char* Name;
    std::string Path;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"registration options", qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"a\xFF\xFE\"}"},
      {"authentication options", qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"\xC0\xAF\"}"},
      {"registration verify", qrvWebAuthnRegistrationVerifyEndpoint, "{\"id\":\"\xFF\"}"},
  };
  for (const auto& c : cases) {
    const THttpAnswer answer = Post(c.Path, c.Body);
    EXPECT_EQ(answer.Status, 400) << c.Name;
    // Bytes FF and FE and the lead byte C0 never occur in valid UTF-8. Each body is refused with
    // one fixed payload message, whichever endpoint it was sent to.
    EXPECT_EQ(answer.Body, "{\"error\":\"The Payload is not valid UTF-8.\"}") << c.Name;
  }
}

TEST_F(WebAuthnEndpoints, AnswersCarryTheirSecurityHeaders) {
  API.EndpointsOptions().Test().SetEnabled(true);
  Start();
  // JSON answers carry challenges (or errors): never cached.
  for (const std::string body : {"{\"username\":\"alice\"}", "{}"}) {
    const THttpAnswer json = Post(qrvWebAuthnRegistrationOptionsEndpoint, body);
    EXPECT_EQ(json.Header("Cache-Control"), "no-store") << body;
    EXPECT_EQ(json.Header("X-Content-Type-Options"), "nosniff") << body;
  }
  const THttpAnswer page = HttpsGet(FPort, "/qrvWebAuthn.html");
  const std::string policy = page.Header("Content-Security-Policy");
  // The policy allows scripts only from the server itself plus one hashed inline script, and never
  // allows 'unsafe-inline'.
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'self' 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace qrv
