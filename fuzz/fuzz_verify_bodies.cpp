// The bodies of the two verify endpoints, through the whole engine: the first
// byte picks registration (even) or authentication (odd), the rest is the
// request body. Before each call a pending ceremony is made for whatever
// challenge the body's client data names, so mutations reach every check
// after the challenge lookup (authenticator data, each attestation format,
// the trust path against the committed metadata BLOB, the assertion
// signature and counter). Any body must end in a verified answer or an
// EqrvError, and the store must not keep what the call added.
//
// Seeds (fuzz/corpus/fuzz_verify_bodies) are registrations of every format
// and an assertion, made by the test fixtures for the BLOB and credential
// record under fuzz/data/verify_bodies.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server.h"

#ifndef QRV_FUZZ_DATA_DIR
#error "QRV_FUZZ_DATA_DIR must name fuzz/data"
#endif

namespace {

using namespace qrv;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Check(static_cast<bool>(in));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TFixture {
  TqrvWebAuthn_Server Engine;
  TqrvWebAuthn_CredentialRecord Record;
  std::shared_ptr<TqrvWebAuthn_Credential> Credential;

  TFixture() {
    const std::string dir = std::string(QRV_FUZZ_DATA_DIR) + "/verify_bodies/";
    TqrvWebAuthn_MDS::TDefaults defaults;
    defaults.Filename = dir + "blob.jwt";
    defaults.AllowUnsignedBlob = true;  // the committed BLOB is a self-made one
    // Never the network: a closed loopback port if the BLOB were refused.
    defaults.URL = "https://127.0.0.1:9/never";
    defaults.ConnectTimeoutMs = 200;
    defaults.TimeoutMs = 200;
    TqrvWebAuthn_MDS::SetDefaults(defaults);
    TqrvWSWebAuthn_Options options;
    options.SetAlgorithms({waunalgES256, waunalgES384, waunalgES512, waunalgRS256, waunalgRS384, waunalgRS512});
    Engine.SetWebAuthnOptions(options);
    Record.ReadJSON(ReadFile(dir + "credential.json"));
    Credential = std::make_shared<TqrvWebAuthn_Credential>();
  }
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

// The challenge the body's client data names, or "" when there is none.
std::string ChallengeOf(const std::string& body) {
  try {
    TqrvJSON doc(body);
    IqrvObjectJSON response = doc.Node("response");
    if (!response || response->JSONType() != qrvJSONObject) return {};
    IqrvObjectJSON clientData = response->Node("clientDataJSON");
    if (!clientData) return {};
    // Decoded as the engine decodes it (byte-order marks, UTF-16).
    TqrvWebAuthn_AuthenticatorResponse decoder;
    decoder.ClientDataJSON = clientData->Value();
    TqrvJSON client(decoder.GetDecodedClientDataJSON());
    IqrvObjectJSON challenge = client.Node("challenge");
    return challenge ? challenge->Value() : std::string();
  } catch (const EqrvError&) {
    return {};
  }
}

void AddPendingRegistration(TFixture& f, const std::string& challenge) {
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  // "discouraged", so security keys without user verification get past the flags.
  request->ReadJSON(R"({"username":"alice","user_verification":"discouraged"})");
  auto response = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  response->Challenge = challenge;
  response->Rp.Id = response->Rp.Name = "localhost";
  response->User.Id = "0123456789abcdef0123456789abcdef";
  response->User.Name = response->User.DisplayName = "alice";
  for (TqrvWebAuthnAlgorithm a : {waunalgES256, waunalgES384, waunalgES512, waunalgRS256, waunalgRS384, waunalgRS512})
    response->PubKeyCredParams.AddAlgorithm(a);
  f.Engine.GetRegistrations().AddRegistration(std::move(request), std::move(response));
}

void AddPendingAuthentication(TFixture& f, const std::string& challenge) {
  auto request = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  request->ReadJSON(R"({"username":"alice"})");
  auto response = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  response->Challenge = challenge;
  response->RpId = "localhost";
  // The stored record as it was before any earlier input changed its counter.
  f.Credential->SetCredentialRecord(f.Record);
  response->AllowCredentials.AddCredential(*f.Credential);
  f.Engine.GetAuthentications().AddAuthentication(std::move(request), std::move(response), f.Credential);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TFixture& f = Fixture();
  const bool registration = (data[0] & 1) == 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string challenge = ChallengeOf(body);
  bool added = false;
  if (!challenge.empty() && challenge.size() <= 256) {
    try {
      if (registration) AddPendingRegistration(f, challenge);
      else AddPendingAuthentication(f, challenge);
      added = true;
    } catch (const EqrvError&) {
      // A challenge the store refuses (already present) is a valid outcome.
    }
  }
  std::string result;
  try {
    if (registration) f.Engine.ValidateRegistrationOptions(body, result);
    else f.Engine.ValidateAuthenticationOptions(body, result);
    Check(result == "{\"verified\": \"ok\"}");
    if (std::getenv("QRV_FUZZ_VERBOSE")) ::write(2, "verified\n", 9);
  } catch (const EqrvError& e) {
    if (std::getenv("QRV_FUZZ_VERBOSE")) {
      const std::string line = std::string("refused: ") + e.what() + "\n";
      ::write(2, line.data(), line.size());
    }
  }
  if (added) {
    if (registration) f.Engine.GetRegistrations().DeleteItem(challenge);
    else f.Engine.GetAuthentications().DeleteItem(challenge);
  }
  Check(f.Engine.GetRegistrations().Count() == 0 && f.Engine.GetAuthentications().Count() == 0);
  return 0;
}
