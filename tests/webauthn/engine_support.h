// Shared set-up of the engine tests: an engine with a metadata BLOB in a
// temporary folder (no network), the software authenticator, and helpers
// that run the ceremony steps and check failure messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "SoftAuthenticator.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server.h"

namespace qrv::enginetest {

using softauth::AssertionSpec;
using softauth::RegistrationSpec;
using softauth::SoftAuthenticator;

// The message of the EqrvError that aCall raises, or "<no error>".
inline std::string ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other exception> ") + e.what();
  }
  return "<no error>";
}

// A member of a JSON text by path, e.g. Member(text, {"user", "id"}).
inline std::string Member(const std::string& aJson, std::initializer_list<const char*> aPath) {
  TqrvJSON doc(aJson);
  IqrvObjectJSON node;
  for (const char* name : aPath) {
    node = node ? node->Node(name) : doc.Node(name);
    if (!node) return "<absent>";
  }
  return node->Value();
}

// The engine with a hook between the look-up of a pending authentication and
// the checks of its assertion, where a test can act while a ceremony runs.
class TTestEngine : public TqrvWebAuthn_Server {
 public:
  std::function<void()> AfterAuthenticationFound;

 protected:
  void DoValidateAuthentication(TqrvWebAuthn_Authentication* aAuthentication) override {
    TqrvWebAuthn_Server::DoValidateAuthentication(aAuthentication);
    if (AfterAuthenticationFound) AfterAuthenticationFound();
  }
};

// aBody with the string value of its first member aName changed by aChange
// (the body is returned unchanged when it has no such member).
inline std::string WithMember(std::string aBody, const std::string& aName,
                              const std::function<std::string(const std::string&)>& aChange) {
  const std::string key = "\"" + aName + "\":\"";
  const std::size_t start = aBody.find(key);
  if (start == std::string::npos) return aBody;
  const std::size_t from = start + key.size();
  const std::size_t to = aBody.find('"', from);
  return aBody.replace(from, to - from, aChange(aBody.substr(from, to - from)));
}

// An engine whose metadata client reads a BLOB file in a temporary folder.
// The BLOB lists no authenticator unless a test writes another one.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrv_engine_XXXXXX";
    FDir = ::mkdtemp(tmpl);
    FSavedDefaults = TqrvWebAuthn_MDS::GetDefaults();
    TqrvWebAuthn_MDS::TDefaults d;
    d.Filename = (std::filesystem::path(FDir) / "blob.jwt").string();
    d.URL = "https://127.0.0.1:1/never";  // no download happens in these tests
    d.AllowUnsignedBlob = true;           // the engine, not the metadata, is tested here
    TqrvWebAuthn_MDS::SetDefaults(d);
    WriteBlob(R"({"entries":[]})");
    // Every algorithm the soft authenticator has, so the ceremonies can use it.
    TqrvWSWebAuthn_Options options;
    options.SetAlgorithms({waunalgES256, waunalgES384, waunalgES512, waunalgRS256});
    Engine.SetWebAuthnOptions(options);
  }
  void TearDown() override {
    TqrvWebAuthn_MDS::SetDefaults(FSavedDefaults);
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }

  void WriteBlob(const std::string& aPayload) {
    const std::string path = TqrvWebAuthn_MDS::GetDefaults().Filename;
    const std::string temp = path + ".new";
    std::ofstream(temp, std::ios::binary) << "eyJhbGciOiJub25lIn0." << Base64URLEncode(aPayload) << ".c2ln";
    std::filesystem::rename(temp, path);
  }

  TqrvWSWebAuthn_Options Options() { return *Engine.WebAuthnOptions(); }
  void SetOptions(const std::function<void(TqrvWSWebAuthn_Options&)>& aChange) {
    TqrvWSWebAuthn_Options options = Options();
    aChange(options);
    Engine.SetWebAuthnOptions(options);
  }

  std::string RegistrationOptions(const std::string& aBody = R"({"username":"alice"})") {
    std::string result;
    Engine.GetRegistrationOptionsResponse(aBody, result);
    return result;
  }
  std::string AuthenticationOptions(const std::string& aBody = R"({"username":"alice"})") {
    std::string result;
    Engine.GetAuthenticationOptionsResponse(aBody, result);
    return result;
  }
  std::string VerifyRegistration(const std::string& aBody) {
    std::string result;
    Engine.ValidateRegistrationOptions(aBody, result);
    return result;
  }
  std::string VerifyAuthentication(const std::string& aBody) {
    std::string result;
    Engine.ValidateAuthenticationOptions(aBody, result);
    return result;
  }

  // Runs a whole registration for aAuthenticator and returns the record the
  // successful event received (nullptr when it failed; the message is left
  // in LastError).
  std::unique_ptr<TqrvWebAuthn_CredentialRecord> Register(const SoftAuthenticator& aAuthenticator,
                                                          const RegistrationSpec& aSpec = {},
                                                          const std::string& aOptionsBody = R"({"username":"alice"})") {
    std::unique_ptr<TqrvWebAuthn_CredentialRecord> record;
    auto saved = Engine.OnWebAuthnRegistrationSuccessful;
    Engine.OnWebAuthnRegistrationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                                  TqrvWebAuthn_CredentialRecord& aRecord, bool&) {
      record = std::make_unique<TqrvWebAuthn_CredentialRecord>();
      record->Assign(aRecord);
    };
    const std::string options = RegistrationOptions(aOptionsBody);
    LastError = ErrorOf([&] {
      EXPECT_EQ(VerifyRegistration(aAuthenticator.RegistrationResponse(Member(options, {"challenge"}), aSpec)),
                "{\"verified\": \"ok\"}");
    });
    Engine.OnWebAuthnRegistrationSuccessful = saved;
    return record;
  }

  // The failure message of a registration made with aSpec.
  std::string RegistrationError(const SoftAuthenticator& aAuthenticator, const RegistrationSpec& aSpec,
                                const std::string& aOptionsBody = R"({"username":"alice"})") {
    const std::string options = RegistrationOptions(aOptionsBody);
    return ErrorOf([&] {
      VerifyRegistration(aAuthenticator.RegistrationResponse(Member(options, {"challenge"}), aSpec));
    });
  }

  // Registers and adds the credential to the engine's store.
  std::unique_ptr<TqrvWebAuthn_CredentialRecord> Enrol(const SoftAuthenticator& aAuthenticator,
                                                       const RegistrationSpec& aSpec = {},
                                                       const std::string& aOptionsBody = R"({"username":"alice"})") {
    auto record = Register(aAuthenticator, aSpec, aOptionsBody);
    EXPECT_TRUE(record) << LastError;
    if (record) Engine.AddCredential(*record);
    return record;
  }

  TTestEngine Engine;
  std::string LastError;
  std::string FDir;
  TqrvWebAuthn_MDS::TDefaults FSavedDefaults;
};

}  // namespace qrv::enginetest
