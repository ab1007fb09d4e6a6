// Authentication ceremony: request options and assertion verification,
// driven through the engine's public operations with the software
// authenticator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine_support.h"

using namespace qrv;
using namespace qrv::enginetest;

namespace {

// Each test starts with one credential enrolled from a software authenticator built with -7
// (ES256). Record holds the enrolment result, and the engine's own copy is reached through
// Stored().
class EngineAuthTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Authenticator = std::make_unique<SoftAuthenticator>(-7);
    Record = Enrol(*Authenticator);
    // ASSERT in SetUp is a fatal failure, so gtest skips the test body when enrolment fails.
    ASSERT_TRUE(Record);
  }

  // The stored record of the enrolled credential.
  TqrvWebAuthn_CredentialRecord& Stored() {
    // Looks the credential up by the enrolled user ID and returns a reference into the engine's
    // store. Writes such as SignCount = 5 change what the next verification compares against. The
    // lookup result is dereferenced directly, so the credential must still be stored.
    return Engine.GetCredentials().GetCredentialByUserId(Record->UserId)->CredentialRecord();
  }

  // A stored counter must be exceeded unless both are 0, so tests that verify several times pass
  // growing counts such as 11, 12, 13.
  AssertionSpec Assertion(std::uint32_t aSignCount = 1) {
    AssertionSpec spec;
    spec.UserHandle = Record->UserId;
    spec.SignCount = aSignCount;
    return spec;
  }

  // Options for aBody, then the verification of the assertion aSpec.
  std::string Authenticate(const AssertionSpec& aSpec, const std::string& aBody = R"({"username":"alice"})") {
    // Takes a fresh challenge from the options, has the authenticator sign an assertion over it
    // and verifies. A non-ok reply also fails inside ErrorOf. The thrown text, or "<no error>", is
    // returned.
    const std::string options = AuthenticationOptions(aBody);
    return ErrorOf([&] {
      EXPECT_EQ(VerifyAuthentication(Authenticator->AssertionResponse(Member(options, {"challenge"}), aSpec)),
                "{\"verified\": \"ok\"}");
    });
  }

  std::unique_ptr<SoftAuthenticator> Authenticator;
  // The record returned by enrolment; its UserId is the user handle each assertion carries.
  std::unique_ptr<TqrvWebAuthn_CredentialRecord> Record;
};

}  // namespace

// ---- Request options -------------------------------------------------------------------

// A verification keeps the options it started with, origin checks included:
// an operator's change while it runs applies from the next ceremony on.
TEST_F(EngineAuthTest, OptionsChangedDuringAVerificationApplyToTheNextCeremony) {
  // The hook runs during verification, once the authentication has been found. Changing the
  // relying party there must not affect the ceremony already under way.
  Engine.AfterAuthenticationFound = [this] {
    SetOptions([](TqrvWSWebAuthn_Options& o) { o.SetRelyingParty("example.org"); });
  };
  EXPECT_EQ(Authenticate(Assertion(1)), "<no error>");
  // Cleared so that the second ceremony runs under example.org without changing options again, and
  // its origin check then fails.
  Engine.AfterAuthenticationFound = nullptr;
  EXPECT_EQ(Authenticate(Assertion(2)), "Invalid ClientDataJSON.Origin Value.");
}

TEST_F(EngineAuthTest, OptionsFindTheCredential) {
  const std::string options = AuthenticationOptions();
  // The challenge string is 64 characters. "timeout" is in milliseconds, as the expiry test shows:
  // a timeout of 1 has expired after a 20 ms sleep.
  EXPECT_EQ(Member(options, {"challenge"}).size(), 64u);
  EXPECT_EQ(Member(options, {"timeout"}), "60000");
  EXPECT_EQ(Member(options, {"rpId"}), "localhost");
  // The known user's one credential, listed with the "usb" transport.
  EXPECT_EQ(Member(options, {"allowCredentials"}),
            R"([{"id":")" + Authenticator->CredentialIdB64() + R"(","type":"public-key","transports":["usb"]}])");
  EXPECT_EQ(Member(options, {"userVerification"}), "preferred");
  EXPECT_EQ(Member(options, {"attestation"}), "none");
  EXPECT_EQ(Member(options, {"extensions"}), "{}");

  // userVerification is "preferred" whatever was asked.
  EXPECT_EQ(Member(AuthenticationOptions(R"({"username":"alice","user_verification":"required"})"),
                   {"userVerification"}),
            "preferred");

  // Unknown user: refused. No user name, or not JSON: options without a credential.
  EXPECT_EQ(ErrorOf([&] { AuthenticationOptions(R"({"username":"mallory"})"); }), "Unauthorized HTTP Request.");
  // The user-name lookup is case-sensitive: "Alice" is as unknown as "mallory".
  EXPECT_EQ(ErrorOf([&] { AuthenticationOptions(R"({"username":"Alice"})"); }), "Unauthorized HTTP Request.");
  // With no user name, or a body that is not JSON, options are still issued, with an empty allow
  // list.
  EXPECT_EQ(Member(AuthenticationOptions("{}"), {"allowCredentials"}), "[]");
  EXPECT_EQ(Member(AuthenticationOptions("not json"), {"allowCredentials"}), "[]");

  // Turning AllowCredentials off empties the list even for a known user.
  SetOptions([](TqrvWSWebAuthn_Options& o) { o.SetAllowCredentials(false); });
  EXPECT_EQ(Member(AuthenticationOptions(), {"allowCredentials"}), "[]");

  // The application refuses.
  Engine.OnWebAuthnAuthenticationRequest = [](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                              std::unique_ptr<TqrvWebAuthn_CredentialRecord>& record, bool& accept) {
    // With "{}" no record was found, and accept starts out true. The handler's false turns the
    // request into the same refusal as an unknown user.
    EXPECT_FALSE(record);
    EXPECT_TRUE(accept);
    accept = false;
  };
  EXPECT_EQ(ErrorOf([&] { AuthenticationOptions("{}"); }), "Unauthorized HTTP Request.");
}

// ---- Verification -------------------------------------------------------------------------

TEST_F(EngineAuthTest, AssertionChecksInOrder) {
  using softauth::kFlagBE;
  using softauth::kFlagUP;
  using softauth::kFlagUV;
  // The rpIdHash the engine expects, as uppercase hex, compared literally.
  const std::string rpHash = "49960DE5880E8C687434170F6476605B8FE4AEB9A28632C7995CF3BA831D9763";
  // Built the way the message prints a hash, so the RpId case can compare the full text.
  const std::string otherHash = BytesToHex(softauth::Sha256(std::string("example.com")));
  struct Case {
    std::function<void(AssertionSpec&)> change;
    std::string message;
  };
  // Each case alters one field of an otherwise valid assertion. The credential was enrolled
  // without BE, so BS alone and BE alone are both refused. UP without UV passes, as does an empty
  // handle when the options named a user.
  const std::vector<Case> cases = {
      {[](AssertionSpec& s) { s.IdOverride = "AAAA"; }, "The Credential Id AAAA does not exists."},
      {[](AssertionSpec& s) { s.UserHandle = "someone-else"; },
       "Invalid credentialRecord.UserHandle [someone-else] Value. Expected Value " + Record->UserId + "."},
      {[](AssertionSpec& s) { s.UserHandle = ""; }, "<no error>"},  // empty handle with a user name is fine
      {[](AssertionSpec& s) { s.Type = "webauthn.create"; },
       "Invalid ClientDataJSON.Type [webauthn.create] Value. Expected Value webauthn.get."},
      {[](AssertionSpec& s) { s.Origin = "https://evil.example"; }, "Invalid ClientDataJSON.Origin Value."},
      {[](AssertionSpec& s) { s.TopOrigin = "https://evil.example"; }, "Invalid ClientDataJSON.TopOrigin Value."},
      {[](AssertionSpec& s) { s.RpId = "example.com"; },
       "Invalid AuthData.rpIdHash [" + otherHash + "] Value. Expected Value " + rpHash + "."},
      {[](AssertionSpec& s) { s.Flags = kFlagUV; },
       "Invalid AuthData.Flags.UserPresent [false] Value. Expected Value true."},
      {[](AssertionSpec& s) { s.Flags = kFlagUP; }, "<no error>"},  // UV is not required here
      {[](AssertionSpec& s) { s.Flags = kFlagUP | kFlagUV | softauth::kFlagBS; },
       "Invalid AuthData.Flags.BackupState [true] Value. Expected Value false."},
      {[](AssertionSpec& s) { s.Flags = kFlagUP | kFlagUV | kFlagBE; },
       "Invalid AuthData.Flags.BackupEligibility [true] Value. Expected Value false."},
      {[](AssertionSpec& s) { s.CorruptSignature = true; }, "Invalid Signature."},
      // Attested credential data that an older platform authenticator still
      // sends with an assertion is skipped.
      {[](AssertionSpec& s) { s.WithAttestedCredentialData = true; }, "<no error>"},
  };
  // Starts at 10 and pre-increments, so the cases sign 11, 12 and so on, and the counter rule
  // never decides a case.
  std::uint32_t count = 10;
  for (const auto& c : cases) {
    AssertionSpec spec = Assertion(++count);
    c.change(spec);
    EXPECT_EQ(Authenticate(spec), c.message);
  }
}

// The credential's "type", "id" and "rawId", the user handle (null is no
// handle), and the strict base64url of every member that carries bytes.
TEST_F(EngineAuthTest, AssertionCredentialMembers) {
  const std::string id = Authenticator->CredentialIdB64();
  // Wraps WithMember so that a case names one JSON member and a function of its current text.
  auto member = [](const char* aName, std::function<std::string(const std::string&)> aChange) {
    return [=](const std::string& aBody) { return WithMember(aBody, aName, aChange); };
  };
  // Replaces the first occurrence only. When aFrom is absent the body comes back unchanged, so a
  // pattern that stops matching makes its case verify an untouched assertion.
  auto replace = [](std::string aFrom, std::string aTo) {
    return [=](const std::string& aBody) {
      std::string body = aBody;
      const std::size_t at = body.find(aFrom);
      return at == std::string::npos ? body : body.replace(at, aFrom.size(), aTo);
    };
  };
  // The user handle as the authenticator serialises it, without spaces; the replace cases depend
  // on that exact text.
  const std::string userHandle = "\"userHandle\":\"" + Record->UserId + "\"";
  struct Case {
    std::function<std::string(const std::string&)> change;
    std::string body;  // options request
    std::string message;
  };
  const std::string named = R"({"username":"alice"})";
  // The id gains a space and rawId loses its first character. The byte members gain an escaped CR
  // LF, a "!", a leading "+", an inner "=" or an "@", all refused by strict base64url. A null or
  // absent handle passes only when the options named a user.
  const std::vector<Case> cases = {
      {member("type", [](const std::string&) { return "password"; }), named,
       "Invalid type [password] Value. Expected Value public-key."},
      {member("rawId", [](const std::string&) { return "AAAA"; }), named,
       "Invalid rawId [AAAA] Value. Expected Value " + id + "."},
      {member("id", [](const std::string& v) { return v + " "; }), named, "Invalid id Value."},
      {member("rawId", [](const std::string& v) { return v.substr(1); }), named, "Invalid rawId Value."},
      {member("clientDataJSON", [](const std::string& v) { return v + "\\r\\n"; }), named,
       "Invalid response.clientDataJSON Value."},
      {member("authenticatorData", [](const std::string& v) { return v + "!"; }), named,
       "Invalid response.authenticatorData Value."},
      {member("authenticatorData", [](const std::string& v) { return "+" + v.substr(1); }), named,
       "Invalid response.authenticatorData Value."},
      {member("signature", [](const std::string& v) { return v + "=AAA"; }), named,
       "Invalid response.signature Value."},
      {member("userHandle", [](const std::string& v) { return v + "@"; }), named,
       "Invalid response.userHandle Value."},
      // A user handle of null or none: no user handle.
      {replace(userHandle, "\"userHandle\":null"), named, "<no error>"},
      {replace("," + userHandle, ""), named, "<no error>"},
      {replace(userHandle, "\"userHandle\":null"), "{}", "The Field response.userHandle cannot be empty."},
  };
  std::uint32_t count = 10;
  for (const auto& c : cases) {
    // Each case asks for its own options with its own body, and the growing count keeps the
    // counter from failing a case.
    const std::string options = AuthenticationOptions(c.body);
    const std::string body =
        c.change(Authenticator->AssertionResponse(Member(options, {"challenge"}), Assertion(++count)));
    // Streams the body, so a failure shows the exact text sent.
    EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(body); }), c.message) << body;
  }
}

TEST_F(EngineAuthTest, ChallengeStateAndExpiry) {
  // No challenge member; a challenge never issued.
  AssertionSpec noChallenge = Assertion();
  // The challenge member is left out entirely, so the "x" passed below never reaches the body.
  noChallenge.OmitChallenge = true;
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(Authenticator->AssertionResponse("x", noChallenge)); }),
            "The Field response.challenge cannot be empty.");
  // A 64-character challenge of the right form that was never issued is not found.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(Authenticator->AssertionResponse(std::string(64, 'b'), Assertion())); }),
            "Object Authentication not found.");
  // "/" and "=" are outside base64url, so this challenge is refused as invalid rather than
  // reported as unknown.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(Authenticator->AssertionResponse("abc/def=", Assertion())); }),
            "Invalid ClientDataJSON.Challenge Value.");
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(""); }), "The Payload cannot be empty.");

  // Replay: the second attempt meets the used-up state.
  const std::string options = AuthenticationOptions();
  // One valid body is verified twice. The first use moves the authentication to
  // authentication_verify, so the replay fails on state.
  const std::string body = Authenticator->AssertionResponse(Member(options, {"challenge"}), Assertion(1));
  EXPECT_EQ(VerifyAuthentication(body), "{\"verified\": \"ok\"}");
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(body); }),
            "Invalid State [authentication_verify] Value. Expected Value authentication_options.");
  // Also once the used record has been swept to its marker.
  Engine.GetAuthentications().Sweep(TqrvWebAuthnClock::now());
  ASSERT_EQ(Engine.GetAuthentications().FinishedCount(), 1u);
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(body); }),
            "Invalid State [authentication_verify] Value. Expected Value authentication_options.");

  // Expired: then the state tells it.
  SetOptions([](TqrvWSWebAuthn_Options& o) { o.SetTimeout(1); });
  const std::string late = AuthenticationOptions();
  const std::string challenge = Member(late, {"challenge"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string lateBody = Authenticator->AssertionResponse(challenge, Assertion(2));
  // The first late attempt reports the expiry and leaves the state authentication_options_expired,
  // which the second attempt then meets.
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(lateBody); }), "The Authentication " + challenge + " has expired.");
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(lateBody); }),
            "Invalid State [authentication_options_expired] Value. Expected Value authentication_options.");
}

TEST_F(EngineAuthTest, SignatureCounterRule) {
  struct Case {
    std::uint32_t stored;
    std::uint32_t received;
    bool allowLessOrEqual;
    bool passes;
  };
  // A counter that goes back to 0 after 5 is refused like any other that
  // does not grow; the allowing option lets it pass, but never lowers the
  // stored value.
  const Case cases[] = {
      {5, 5, false, false}, {5, 4, false, false}, {5, 5, true, true}, {5, 4, true, true},
      {0, 0, false, true},  {0, 3, false, true},  {5, 0, false, false}, {5, 0, true, true},
      {5, 6, false, true},  {4294967295u, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.received));
    // The option and the stored counter are set anew for each case, so no case inherits another's
    // state.
    SetOptions([&](TqrvWSWebAuthn_Options& o) { o.SetAllowSignCountLessOrEqualStoredValue(c.allowLessOrEqual); });
    Stored().SignCount = c.stored;
    const std::string message = Authenticate(Assertion(c.received));
    if (c.passes) {
      EXPECT_EQ(message, "<no error>");
      // On success the stored count becomes the larger of the two: 5 then 0, with the option on,
      // passes and keeps 5.
      EXPECT_EQ(Stored().SignCount, std::max(c.stored, c.received));
    } else {
      EXPECT_EQ(message, "The value of authData.Signcount: " + std::to_string(c.received) +
                             " is equal or less than credentialRecord.Signcount: " + std::to_string(c.stored) + ".");
      // A refused counter leaves the stored value untouched.
      EXPECT_EQ(Stored().SignCount, c.stored);
    }
  }
}

TEST_F(EngineAuthTest, RecordUpdateAndEvents) {
  using softauth::kFlagUP;
  using softauth::kFlagUV;
  // Starts false so the test can see a successful assertion with UV set it.
  Stored().UVInitialized = false;
  std::vector<std::string> errors;
  // Collects every error event; exactly one is expected, for the refused ceremony.
  Engine.OnWebAuthnAuthenticationError = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                             const std::string& message) { errors.push_back(message); };
  // The application refuses at the end: the ceremony fails, the update stays.
  Engine.OnWebAuthnAuthenticationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationVerify_Request& request,
                                                  TqrvWebAuthn_Authentication& authentication, bool& accept) {
    // The handler runs after the record update, so it already sees count 9.
    EXPECT_EQ(request.Id, Authenticator->CredentialIdB64());
    EXPECT_EQ(authentication.Credential()->CredentialRecord().SignCount, 9u);
    // Refusing here turns the ceremony into the generic error, yet the record keeps count 9 and
    // UVInitialized true.
    accept = false;
  };
  AssertionSpec spec = Assertion(9);
  spec.Flags = kFlagUP | kFlagUV;
  EXPECT_EQ(Authenticate(spec), "There was an error during the Authentication.");
  EXPECT_EQ(Stored().SignCount, 9u);
  EXPECT_TRUE(Stored().UVInitialized);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "There was an error during the Authentication.");
}

TEST_F(EngineAuthTest, BackupEligibleCredentialNeedsBE) {
  using softauth::kFlagAT;
  using softauth::kFlagBE;
  using softauth::kFlagUP;
  using softauth::kFlagUV;
  SoftAuthenticator synced;
  RegistrationSpec spec;
  // AT is set because the registration carries attested credential data. BE makes the stored
  // record backup-eligible.
  spec.Flags = kFlagUP | kFlagUV | kFlagBE | kFlagAT;
  auto record = Enrol(synced, spec, R"({"username":"carol"})");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->BackupEligible);
  const std::string options = AuthenticationOptions(R"({"username":"carol"})");
  AssertionSpec assertion;
  assertion.UserHandle = record->UserId;
  // The assertion leaves out BE, which the backup-eligible credential must keep.
  assertion.Flags = kFlagUP | kFlagUV;
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(synced.AssertionResponse(Member(options, {"challenge"}), assertion)); }),
            "Invalid AuthData.Flags.BackupEligibility [false] Value. Expected Value true.");
}

TEST_F(EngineAuthTest, DiscoverableCredentialWithoutUserName) {
  // Found by the user handle in the store.
  EXPECT_EQ(Authenticate(Assertion(3), "{}"), "<no error>");
  EXPECT_EQ(Stored().SignCount, 3u);

  // An empty user handle.
  AssertionSpec empty = Assertion(4);
  // With no user name and an empty user handle, nothing is left to find the credential by.
  empty.UserHandle = "";
  EXPECT_EQ(Authenticate(empty, "{}"), "The Field response.userHandle cannot be empty.");

  // A record supplied by the application is not used without a user name.
  SoftAuthenticator other;
  // dave's credential comes from Register, and the failure below shows it is not in the engine's
  // store.
  auto otherRecord = Register(other, {}, R"({"username":"dave"})");
  ASSERT_TRUE(otherRecord);
  Engine.OnWebAuthnAuthenticationRequest = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                              std::unique_ptr<TqrvWebAuthn_CredentialRecord>& record, bool&) {
    // The handler's record is listed in allowCredentials. Without a user name it is not used for
    // verification, so the lookup by handle fails, and the message carries that handle.
    record = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    record->Assign(*otherRecord);
  };
  const std::string options = AuthenticationOptions("{}");
  EXPECT_EQ(Member(options, {"allowCredentials"}),
            R"([{"id":")" + other.CredentialIdB64() + R"(","type":"public-key","transports":["usb"]}])");
  AssertionSpec spec;
  spec.UserHandle = otherRecord->UserId;
  EXPECT_EQ(ErrorOf([&] { VerifyAuthentication(other.AssertionResponse(Member(options, {"challenge"}), spec)); }),
            "The Credential Id " + otherRecord->UserId + " does not exists.");
}

TEST_F(EngineAuthTest, HandlerSuppliedRecordWithUserName) {
  // The window's way: the record comes from the application, not the store.
  SoftAuthenticator other;
  auto otherRecord = Register(other, {}, R"({"username":"erin"})");
  ASSERT_TRUE(otherRecord);
  // With a user name the handler's record is used. ReadJSON of AsJSON gives the engine a separate
  // object built from erin's record.
  Engine.OnWebAuthnAuthenticationRequest = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request& request,
                                              std::unique_ptr<TqrvWebAuthn_CredentialRecord>& record, bool&) {
    EXPECT_EQ(request.Username, "erin");
    record = std::make_unique<TqrvWebAuthn_CredentialRecord>();
    record->ReadJSON(otherRecord->AsJSON());
  };
  std::uint32_t seenCount = 0;
  Engine.OnWebAuthnAuthenticationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                                  TqrvWebAuthn_Authentication& authentication, bool&) {
    // Read in the success event, when the ceremony's record already holds the new count.
    seenCount = authentication.Credential()->CredentialRecord().SignCount;
  };
  const std::string options = AuthenticationOptions(R"({"username":"erin"})");
  AssertionSpec spec;
  spec.UserHandle = otherRecord->UserId;
  spec.SignCount = 12;
  EXPECT_EQ(VerifyAuthentication(other.AssertionResponse(Member(options, {"challenge"}), spec)),
            "{\"verified\": \"ok\"}");
  EXPECT_EQ(seenCount, 12u);
  // The counter update went to the object built in the handler, so erin's own record still holds
  // 0.
  EXPECT_EQ(otherRecord->SignCount, 0u);  // the application's own record is untouched
}

TEST_F(EngineAuthTest, AttestationObjectCarriedByAnAssertion) {
  // With the credential's own key: verified and kept in the record.
  const std::string own = softauth::B64Url(Authenticator->AttestationObject({}, "{}"));
  AssertionSpec spec = Assertion(2);
  spec.AttestationObject = own;
  EXPECT_EQ(Authenticate(spec), "<no error>");
  // After success the record stores the attestation object's text exactly as sent.
  EXPECT_EQ(Stored().AttestationObject, own);

  // With another key: refused.
  SoftAuthenticator stranger;
  AssertionSpec foreign = Assertion(3);
  foreign.AttestationObject = softauth::B64Url(stranger.AttestationObject({}, "{}"));
  const std::string message = Authenticate(foreign);
  // rfind with position 0 tests that the message starts with the given prefix.
  EXPECT_EQ(message.rfind("Invalid AuthData.CredentialData.CredentialPublicKey [", 0), 0u) << message;
  // The refused object is not stored; the earlier one stays.
  EXPECT_EQ(Stored().AttestationObject, own);

  // Without attested credential data.
  RegistrationSpec bare;
  // Only UP is set, so this attestation object carries no attested credential data.
  bare.Flags = softauth::kFlagUP;
  AssertionSpec noAt = Assertion(4);
  noAt.AttestationObject = softauth::B64Url(Authenticator->AttestationObject(bare, "{}"));
  EXPECT_EQ(Authenticate(noAt), "Invalid AuthData.Flags.AttestedCredentialData [false] Value. Expected Value true.");
}

// Of many simultaneous verifications of one assertion exactly one passes.
TEST_F(EngineAuthTest, SimultaneousVerificationsOfOneAssertion) {
  // Five rounds, each with its own challenge and a counter of 100 + round, so a round's passing
  // verification never meets the counter rule.
  for (int round = 0; round < 5; ++round) {
    const std::string options = AuthenticationOptions();
    const std::string body =
        Authenticator->AssertionResponse(Member(options, {"challenge"}), Assertion(100 + static_cast<std::uint32_t>(round)));
    constexpr int kThreads = 12;
    // All threads spin until go is set, so their verifications start as close together as
    // possible.
    std::atomic<bool> go{false};
    std::atomic<int> passed{0};
    std::atomic<int> stateErrors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        const std::string message = ErrorOf([&] { VerifyAuthentication(body); });
        if (message == "<no error>")
          ++passed;
        else if (message == "Invalid State [authentication_verify] Value. Expected Value authentication_options.")
          ++stateErrors;
      });
    go = true;
    for (auto& th : threads) th.join();
    // Exactly one passes and the other eleven meet the used-up state. Any other message counts
    // toward neither total, so the totals fail.
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(stateErrors.load(), kThreads - 1);
  }
}

// Different challenges of one credential verified in parallel: counter rule
// and record update stay consistent (every accepted counter is larger).
TEST_F(EngineAuthTest, ParallelAuthenticationsOfOneCredential) {
  constexpr int kThreads = 8;
  std::vector<std::string> bodies;
  // Eight separate challenges, all signed with counter 50.
  for (int t = 0; t < kThreads; ++t) {
    const std::string options = AuthenticationOptions();
    bodies.push_back(Authenticator->AssertionResponse(Member(options, {"challenge"}), Assertion(50)));
  }
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (ErrorOf([&] { VerifyAuthentication(bodies[static_cast<std::size_t>(t)]); }) == "<no error>") ++passed;
    });
  for (auto& th : threads) th.join();
  // All carry counter 50: only the first can pass the rule.
  EXPECT_EQ(passed.load(), 1);
  // The one passing verification stored 50; the refused ones left it unchanged.
  EXPECT_EQ(Stored().SignCount, 50u);
}
