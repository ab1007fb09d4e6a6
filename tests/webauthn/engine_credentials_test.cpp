// The engine's hooks for applications that keep several credentials per
// user: excludeCredentials, several records in the allow list, the record of
// a login without a user name, user names as typed.
#include "engine_support.h"

using namespace qrv;
using namespace qrv::enginetest;

namespace {

class EngineCredentialsTest : public EngineTest {
 protected:
  // Handlers fill lists of unique_ptr, so each push needs its own object. This builds a fresh
  // record and fills it through Assign, which leaves the test's record in place for later pushes
  // and comparisons.
  std::unique_ptr<TqrvWebAuthn_CredentialRecord> Copy(const TqrvWebAuthn_CredentialRecord& aRecord) {
    auto copy = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    copy->Assign(aRecord);
    return copy;
  }
  // Builds the exact JSON text expected for one credential in excludeCredentials or
  // allowCredentials. Tests compare whole arrays as strings, so the field order, spacing and the
  // single usb transport must match the engine's output character for character.
  std::string Entry(const SoftAuthenticator& aAuthenticator) {
    return R"({"id":")" + aAuthenticator.CredentialIdB64() + R"(","type":"public-key","transports":["usb"]})";
  }
};

}  // namespace

// The engine merges two sources into excludeCredentials: the registration handler's records and
// its own store.
TEST_F(EngineCredentialsTest, ExcludeCredentialsListsTheUsersOwn) {
  SoftAuthenticator stored, supplied;
  auto storedRecord = Enrol(stored);  // alice, in the engine's store
  auto suppliedRecord = Register(supplied, {}, R"({"username":"alice"})");
  ASSERT_TRUE(storedRecord && suppliedRecord);
  int asked = 0;
  // The handler counts its calls to show it only runs once exclusion is switched on. It answers
  // only for alice, so any other name gets nothing from it.
  Engine.OnWebAuthnRegistrationRequest = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                             TqrvWebAuthnCredentialRecords& aRecords) {
    ++asked;
    if (aRequest.Username == "alice") aRecords.push_back(Copy(*suppliedRecord));
  };

  // Off by default: the list stays empty and the handler is not asked.
  EXPECT_FALSE(Options().ExcludeCredentials());
  // With no body the request names the user Enrol stored, since after enabling the same call lists
  // both records. Here it is empty and the handler was never reached.
  EXPECT_EQ(Member(RegistrationOptions(), {"excludeCredentials"}), "[]");
  EXPECT_EQ(asked, 0);

  SetOptions([](TqrvWSWebAuthn_Options& o) { o.SetExcludeCredentials(true); });
  // The handler's record comes first and the stored one second. Dropping either source or swapping
  // the order breaks this comparison.
  EXPECT_EQ(Member(RegistrationOptions(), {"excludeCredentials"}), "[" + Entry(supplied) + "," + Entry(stored) + "]");
  // bob gets nothing from the handler and has nothing stored, yet the handler is still asked. That
  // is why asked ends at 2, one call per request after enabling.
  EXPECT_EQ(Member(RegistrationOptions(R"({"username":"bob"})"), {"excludeCredentials"}), "[]");
  EXPECT_EQ(asked, 2);
}

TEST_F(EngineCredentialsTest, SeveralRecordsAllowedAndTheNamedOneVerified) {
  // second is built with a different constructor argument from the others, so the two allowed
  // records are not alike.
  SoftAuthenticator first, second(-257), stranger;
  auto firstRecord = Register(first);
  auto secondRecord = Register(second);
  auto strangerRecord = Register(stranger, {}, R"({"username":"zed"})");
  ASSERT_TRUE(firstRecord && secondRecord && strangerRecord);
  // Only alice gets records, two of them in push order. For any other name nothing is added and
  // the accept flag is left untouched.
  Engine.OnWebAuthnAuthenticationRequestCredentials = [&](TqrvWebAuthn_Server*,
                                                          TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                          TqrvWebAuthnCredentialRecords& aRecords, bool&) {
    if (aRequest.Username != "alice") return;
    aRecords.push_back(Copy(*firstRecord));
    aRecords.push_back(Copy(*secondRecord));
  };
  std::string verifiedId;
  Engine.OnWebAuthnAuthenticationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                                  TqrvWebAuthn_Authentication& aAuthentication, bool&) {
    verifiedId = aAuthentication.Credential()->CredentialRecord().CredentialId;
  };

  EXPECT_EQ(Member(AuthenticationOptions(), {"allowCredentials"}), "[" + Entry(first) + "," + Entry(second) + "]");
  // Verifying second before first shows any entry in the list can sign, not just the first. Each
  // round fetches new options, so each assertion answers a fresh challenge.
  for (const SoftAuthenticator* authenticator : {&second, &first}) {
    const std::string options = AuthenticationOptions();
    EXPECT_EQ(VerifyAuthentication(authenticator->AssertionResponse(Member(options, {"challenge"}))),
              "{\"verified\": \"ok\"}");
    EXPECT_EQ(verifiedId, authenticator->CredentialIdB64());
  }
  // A credential not in the list is refused.
  const std::string options = AuthenticationOptions();
  // stranger was registered under zed but is not among the records the handler gave for alice, so
  // its id is not found.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(stranger.AssertionResponse(Member(options, {"challenge"}))); }),
            "The Credential Id " + stranger.CredentialIdB64() + " does not exists.");
  // A user the handler does not know, with nothing in the store: refused.
  EXPECT_EQ(ErrorOf([&] { AuthenticationOptions(R"({"username":"zed"})"); }), "Unauthorized HTTP Request.");
  // The handler can refuse.
  Engine.OnWebAuthnAuthenticationRequestCredentials = [](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                                         TqrvWebAuthnCredentialRecords&, bool& aAccept) { aAccept = false; };
  // Setting aAccept to false refuses the request even for alice, whose records would otherwise be
  // listed.
  EXPECT_EQ(ErrorOf([&] { AuthenticationOptions(); }), "Unauthorized HTTP Request.");
}

// With no handlers set, every record enrolled into the engine's store is listed in enrolment
// order, and the second one verifies as well as the first.
TEST_F(EngineCredentialsTest, EngineStoreListsEveryCredentialOfTheUser) {
  SoftAuthenticator first, second;
  ASSERT_TRUE(Enrol(first));
  ASSERT_TRUE(Enrol(second));
  EXPECT_EQ(Member(AuthenticationOptions(), {"allowCredentials"}), "[" + Entry(first) + "," + Entry(second) + "]");
  const std::string options = AuthenticationOptions();
  EXPECT_EQ(VerifyAuthentication(second.AssertionResponse(Member(options, {"challenge"}))), "{\"verified\": \"ok\"}");
}

// Options fetched with "{}" name no user, so at verification the engine asks
// OnWebAuthnAuthenticationCredential for the record by the assertion's raw id.
TEST_F(EngineCredentialsTest, LoginWithoutUserNameTakesTheHandlersRecord) {
  SoftAuthenticator authenticator;
  auto record = Register(authenticator);
  ASSERT_TRUE(record);
  std::string askedFor;
  Engine.OnWebAuthnAuthenticationCredential = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                  std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aRecord) {
    askedFor = aRequest.RawId;
    if (aRequest.RawId == record->CredentialId) aRecord = Copy(*record);
  };
  AssertionSpec spec;
  spec.UserHandle = record->UserId;
  spec.SignCount = 9;
  std::string options = AuthenticationOptions("{}");
  EXPECT_EQ(VerifyAuthentication(authenticator.AssertionResponse(Member(options, {"challenge"}), spec)),
            "{\"verified\": \"ok\"}");
  // RawId reaches the handler in the same B64 form as CredentialIdB64.
  EXPECT_EQ(askedFor, authenticator.CredentialIdB64());

  // The user handle must still be the record's.
  spec.UserHandle = "someone-else";
  options = AuthenticationOptions("{}");
  // Even with a record supplied, the assertion's user handle is checked against the record's
  // UserId, and the message quotes both.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(authenticator.AssertionResponse(Member(options, {"challenge"}), spec)); }),
            "Invalid credentialRecord.UserHandle [someone-else] Value. Expected Value " + record->UserId + ".");
  // No record from the handler and none in the store.
  SoftAuthenticator unknown;
  spec.UserHandle = "bm9ib2R5";  // "nobody", as base64url
  options = AuthenticationOptions("{}");
  // The message carries the user handle, not the unknown authenticator's id. This shows the lookup
  // made after the handler supplies nothing is keyed by that handle.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(unknown.AssertionResponse(Member(options, {"challenge"}), spec)); }),
            "The Credential Id bm9ib2R5 does not exists.");
}

TEST_F(EngineCredentialsTest, UserNamesAreReadAsTyped) {
  struct Case {
    const char* Body;
    const char* Name;
  };
  const Case cases[] = {
      {R"({"username":"Jos\u00e9"})", "Jos\xc3\xa9"},
      {"{\"username\":\"Jos\xc3\xa9\"}", "Jos\xc3\xa9"},
      {R"({"username":"a\"b\\c"})", "a\"b\\c"},
      {R"({"username":"line\nbreak"})", "line\nbreak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    SoftAuthenticator authenticator;
    auto record = Register(authenticator, {}, c.Body);
    ASSERT_TRUE(record) << LastError;
    EXPECT_EQ(record->Username, c.Name);
    // The creation options carry it as one JSON string that reads back to it.
    TqrvJSON options;
    options.Read(RegistrationOptions(c.Body));
    // The name node's value is read still escaped, so it is unescaped before comparing. That
    // proves the options hold one valid JSON string for the name.
    EXPECT_EQ(JSONUnescape(options.Node("user")->JSONObject()->Node("name")->Value()), c.Name);
    // Found in the store under the same body.
    Engine.AddCredential(*record);
    EXPECT_NE(Member(AuthenticationOptions(c.Body), {"allowCredentials"}).find(authenticator.CredentialIdB64()),
              std::string::npos);
  }
  // The first two bodies name one user.
  EXPECT_EQ(Engine.GetCredentials().GetCredentialsByUserName("Jos\xc3\xa9").size(), 2u);
}
