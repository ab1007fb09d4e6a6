// Registration ceremony: creation options and verification, driven through
// the engine's public operations with the software authenticator.
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "engine_support.h"

using namespace qrv;
using namespace qrv::enginetest;
using softauth::CborWriter;

namespace {

// Collects the "alg" value of each entry of "pubKeyCredParams" as text, in the order the options
// list them. An options text without that member gives an empty vector, because a null params ends
// the loop before its first pass.
std::vector<std::string> AlgsOf(const std::string& aOptions) {
  std::vector<std::string> algs;
  TqrvJSON doc(aOptions);
  auto params = doc.Node("pubKeyCredParams");
  for (int i = 0; params && i < params->Count(); ++i) algs.push_back(params->Item(i)->Node("alg")->Value());
  return algs;
}

}  // namespace

// ---- Creation options ------------------------------------------------------------

TEST_F(EngineTest, RegistrationOptionsForAUserName) {
  // A local engine instead of the fixture's Engine, so the defaults apply rather than the four
  // algorithms the fixture sets. The default list is why only "-7" and "-257" are expected below.
  TqrvWebAuthn_Server engine;  // default options
  std::string options;
  engine.GetRegistrationOptionsResponse(R"({"username":"alice"})", options);
  EXPECT_EQ(Member(options, {"rp", "id"}), "localhost");
  EXPECT_EQ(Member(options, {"rp", "name"}), "localhost");
  EXPECT_TRUE(std::regex_match(Member(options, {"user", "id"}), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(Member(options, {"user", "name"}), "alice");
  EXPECT_EQ(Member(options, {"user", "displayName"}), "alice");
  EXPECT_TRUE(std::regex_match(Member(options, {"challenge"}), std::regex("[0-9a-f]{64}")));
  // The order matters: ES256 (-7) comes before RS256 (-257), as in the default list.
  EXPECT_EQ(AlgsOf(options), (std::vector<std::string>{"-7", "-257"}));
  EXPECT_EQ(Member(options, {"timeout"}), "60000");
  EXPECT_EQ(Member(options, {"excludeCredentials"}), "[]");
  EXPECT_EQ(Member(options, {"authenticatorSelection"}),
            R"({"residentKey":"preferred","requireResidentKey":false,"userVerification":"preferred"})");
  EXPECT_EQ(Member(options, {"attestation"}), "direct");
  EXPECT_EQ(Member(options, {"hints"}), "[]");
  EXPECT_EQ(Member(options, {"extensions"}), R"({"credProps":true})");
  // A pending registration was stored under the challenge.
  auto pending = engine.GetRegistrations().GetRegistration(Member(options, {"challenge"}));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->GetState(), waunrsRegistrationOptions);
}

// Each case reuses one engine, so every call also leaves a pending registration behind; only the
// offered algorithms are checked. Requested names are kept in request order when the options allow
// them. A request that keeps none, or an empty list, falls back to the defaults.
TEST_F(EngineTest, RegistrationOptionsAlgorithmChoice) {
  TqrvWebAuthn_Server engine;  // default options: ES256, RS256
  struct Case {
    const char* body;
    std::vector<std::string> algs;
  };
  const Case cases[] = {
      {R"({"username":"a","algorithms":["rs256","es256"]})", {"-257", "-7"}},
      {R"({"username":"a","algorithms":["es384"]})", {"-7", "-257"}},  // not allowed: fallback
      // EdDSA is offered when asked for, never by default.
      {R"({"username":"a","algorithms":["eddsa"]})", {"-8"}},
      {R"({"username":"a","algorithms":["eddsa","es256"]})", {"-8", "-7"}},
      // A repeated algorithm is refused (options_limits_test.cpp).
      {R"({"username":"a","algorithms":[]})", {"-7", "-257"}},
  };
  for (const auto& c : cases) {
    std::string options;
    engine.GetRegistrationOptionsResponse(c.body, options);
    EXPECT_EQ(AlgsOf(options), c.algs) << c.body;
  }
  // Names are matched case-sensitively: "ES256" is not a known name and raises an error instead of
  // falling back.
  EXPECT_EQ(ErrorOf([&] {
              std::string r;
              engine.GetRegistrationOptionsResponse(R"({"username":"a","algorithms":["ES256"]})", r);
            }),
            "Unknown Algorithm");
}

// The options text is built with the fixture's Engine, and each call stores one pending
// registration there. That is why exactly two are counted after the second call.
TEST_F(EngineTest, RegistrationOptionsPreferencesAndRefusals) {
  const std::string options = RegistrationOptions(
      R"({"username":"bob","attestation":"none","attachment":"platform","user_verification":"discouraged",)"
      R"("discoverable_credential":"required","hints":["security-key","hybrid"]})");
  // The request asked for "none", but the options still say "direct", so this member cannot be
  // lowered by the body. "attachment" leaves no trace in authenticatorSelection.
  EXPECT_EQ(Member(options, {"attestation"}), "direct");
  // residentKey follows the request while requireResidentKey stays false. userVerification takes
  // the requested "discouraged".
  EXPECT_EQ(Member(options, {"authenticatorSelection"}),
            R"({"residentKey":"required","requireResidentKey":false,"userVerification":"discouraged"})");
  EXPECT_EQ(Member(options, {"hints"}), R"(["security-key","hybrid"])");

  // Two requests for one user name: two user handles, two pending registrations.
  const std::string again = RegistrationOptions(R"({"username":"bob"})");
  // Each options request makes a new random user handle, even for a name already seen.
  EXPECT_NE(Member(options, {"user", "id"}), Member(again, {"user", "id"}));
  const int before = Engine.GetRegistrations().Count();
  EXPECT_EQ(before, 2);

  // No user name (also a body that is not JSON): the ready-made JSON message, nothing stored.
  for (const char* body : {"{}", R"({"username":""})", "not json"})
    EXPECT_EQ(ErrorOf([&] { RegistrationOptions(body); }), R"({"error": "Please enter a username to register."})")
        << body;
  // None of the three refused bodies stored a pending registration, so the count is still two.
  EXPECT_EQ(Engine.GetRegistrations().Count(), before);
}

// ---- Complete ceremonies -----------------------------------------------------------------

TEST_F(EngineTest, RegistrationAndAuthenticationEndToEnd) {
  // COSE algorithm number for the soft authenticator, the engine's value expected in the record,
  // and the attestation format written.
  struct Case {
    std::int64_t alg;
    TqrvWebAuthnAlgorithm algorithm;
    const char* fmt;
  };
  // Ten ceremonies: four algorithms in both formats, plus EdDSA in both.
  const Case cases[] = {
      {-7, waunalgES256, "none"},   {-35, waunalgES384, "none"},   {-36, waunalgES512, "none"},
      {-257, waunalgRS256, "none"}, {-7, waunalgES256, "packed"},  {-35, waunalgES384, "packed"},
      {-36, waunalgES512, "packed"}, {-257, waunalgRS256, "packed"}, {-8, waunalgEdDSA, "none"},
      {-8, waunalgEdDSA, "packed"},
  };
  // Every record is added to the shared store, so each case gets its own user name. That keeps
  // allowCredentials at the single credential of this case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " " + std::to_string(c.alg));
    const std::string user = "user" + std::to_string(n++);
    SoftAuthenticator authenticator(c.alg);
    RegistrationSpec spec;
    spec.Fmt = c.fmt;
    spec.Transports = {"usb", "nfc"};
    const std::string optionsBody = R"({"username":")" + user + R"("})";
    // EdDSA must be asked for in the creation body, because the fixture's algorithm list lacks it.
    // The authentication options use the plain body in every case.
    const std::string creationBody =
        c.alg == -8 ? R"({"username":")" + user + R"(","algorithms":["eddsa"]})" : optionsBody;
    auto record = Register(authenticator, spec, creationBody);
    ASSERT_TRUE(record) << LastError;
    EXPECT_EQ(record->CredentialType, "public-key");
    EXPECT_EQ(record->CredentialId, authenticator.CredentialIdB64());
    EXPECT_EQ(record->PublicKeyAlgorithm, c.algorithm);
    // Only the first character of the stored key text is checked.
    EXPECT_EQ(record->PublicKey.substr(0, 1), "{");
    EXPECT_EQ(record->SignCount, 0u);
    EXPECT_TRUE(record->UVInitialized);
    // The transports of the response are stored joined by commas, in the order given.
    EXPECT_EQ(record->Transports, "usb,nfc");
    EXPECT_FALSE(record->BackupEligible);
    EXPECT_EQ(record->Username, user);
    EXPECT_TRUE(std::regex_match(record->UserId, std::regex("[0-9a-f]{32}")));
    EXPECT_FALSE(record->AttestationObject.empty());
    EXPECT_FALSE(record->AttestationClientDataJSON.empty());
    // The engine does not keep the credential itself.
    EXPECT_FALSE(Engine.GetCredentials().GetCredentialByUserId(record->UserId));

    // The credential is stored by the test itself. Only after this call do authentication options
    // for the user list it.
    Engine.AddCredential(*record);
    const std::string options = AuthenticationOptions(optionsBody);
    EXPECT_EQ(Member(options, {"allowCredentials"}),
              R"([{"id":")" + authenticator.CredentialIdB64() + R"(","type":"public-key","transports":["usb","nfc"]}])");
    AssertionSpec assertion;
    assertion.UserHandle = record->UserId;
    // The assertion's count of 7 is above the stored 0. After a successful verification the stored
    // record holds 7.
    assertion.SignCount = 7;
    EXPECT_EQ(VerifyAuthentication(authenticator.AssertionResponse(Member(options, {"challenge"}), assertion)),
              "{\"verified\": \"ok\"}");
    EXPECT_EQ(Engine.GetCredentials().GetCredentialByUserId(record->UserId)->CredentialRecord().SignCount, 7u);
  }
}

// An EdDSA credential registers only when the options offered EdDSA, and its
// assertions are verified over the signed bytes themselves.
TEST_F(EngineTest, EdDSAOnlyWhenRequestedAndItsAssertionsVerified) {
  // Registration fails first because the default body offers only the fixture's algorithms. Enrol
  // then succeeds with a body that offers "eddsa".
  SoftAuthenticator authenticator(-8);
  EXPECT_EQ(RegistrationError(authenticator, {}, R"({"username":"ed"})"),
            "Invalid CredentialPublicKey.Alg [-8] Value. Expected Value Not Available.");
  auto record = Enrol(authenticator, {}, R"({"username":"ed","algorithms":["eddsa"]})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->PublicKeyAlgorithm, waunalgEdDSA);
  // Each entry alters the assertion spec and names the expected message; the last one leaves the
  // spec untouched and must pass.
  const struct {
    std::function<void(AssertionSpec&)> change;
    std::string message;
  } cases[] = {
      {[](AssertionSpec& s) { s.CorruptSignature = true; }, "Invalid Signature."},
      {[](AssertionSpec& s) { s.RpId = "example.com"; },
       "Invalid AuthData.rpIdHash [" + BytesToHex(softauth::Sha256(std::string("example.com"))) +
           "] Value. Expected Value 49960DE5880E8C687434170F6476605B8FE4AEB9A28632C7995CF3BA831D9763."},
      {[](AssertionSpec&) {}, "<no error>"},
  };
  // The count rises with every attempt, failed ones included. So each assertion carries a count
  // above any sent before, and the final valid case cannot fail on the sign count.
  std::uint32_t count = 0;
  for (const auto& c : cases) {
    // New authentication options per case, so each assertion answers a challenge of its own.
    const std::string options = AuthenticationOptions(R"({"username":"ed"})");
    AssertionSpec spec;
    spec.UserHandle = record->UserId;
    spec.SignCount = ++count;
    c.change(spec);
    // The inner expectation only runs when verification returns; a raised error skips it and the
    // outer check compares the message.
    EXPECT_EQ(ErrorOf([&] {
                EXPECT_EQ(VerifyAuthentication(authenticator.AssertionResponse(Member(options, {"challenge"}), spec)),
                          "{\"verified\": \"ok\"}");
              }),
              c.message);
  }
}

// ---- Verification failures, in the order of the checks -------------------------------------

TEST_F(EngineTest, RegistrationClientDataChecks) {
  // Default authenticator; RegistrationError issues new options for each case, so every case has a
  // fresh challenge.
  SoftAuthenticator authenticator;
  struct Case {
    std::function<void(RegistrationSpec&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RegistrationSpec& s) { s.Type = "webauthn.get"; },
       "Invalid ClientDataJSON.Type [webauthn.get] Value. Expected Value webauthn.create."},
      {[](RegistrationSpec& s) { s.Origin = "https://evil.example"; }, "Invalid ClientDataJSON.Origin Value."},
      {[](RegistrationSpec& s) { s.Origin = "http://localhost:5433"; }, "Invalid ClientDataJSON.Origin Value."},
      {[](RegistrationSpec& s) { s.TopOrigin = "https://top.example"; }, "Invalid ClientDataJSON.TopOrigin Value."},
      {[](RegistrationSpec& s) { s.CrossOrigin = true; }, "Invalid ClientDataJSON.CrossOrigin Value."},
      {[](RegistrationSpec& s) { s.Origin = R"(https:\/\/localhost:5433)"; }, "<no error>"},
      {[](RegistrationSpec& s) { s.TopOrigin = "https://localhost"; }, "<no error>"},
      {[](RegistrationSpec& s) { s.WriteCrossOrigin = true; }, "<no error>"},
  };
  for (const auto& c : cases) {
    RegistrationSpec spec;
    c.change(spec);
    EXPECT_EQ(RegistrationError(authenticator, spec), c.message);
  }

  // A challenge never issued, and one issued longer than Timeout ago.
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(authenticator.RegistrationResponse(std::string(64, 'a'))); }),
            "Invalid ClientDataJSON.Challenge Value.");
  // A timeout of 1 followed by a 20 ms wait leaves the pending registration older than the
  // timeout. It is refused with the same message as a challenge never issued.
  SetOptions([](TqrvWSWebAuthn_Options& o) { o.SetTimeout(1); });
  const std::string options = RegistrationOptions();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(authenticator.RegistrationResponse(Member(options, {"challenge"}))); }),
            "Invalid ClientDataJSON.Challenge Value.");

  // Cross-origin registrations pass once the options allow them.
  SetOptions([](TqrvWSWebAuthn_Options& o) {
    // SetOptions starts from the current options, which still hold a timeout of 1. The timeout has
    // to be raised again before the cross-origin case.
    o.SetTimeout(60000);
    o.Origins().SetAllowCrossOrigins(true);
  });
  RegistrationSpec cross;
  cross.CrossOrigin = true;
  // The same CrossOrigin spec that failed in the table passes once cross origins are allowed.
  EXPECT_EQ(RegistrationError(authenticator, cross), "<no error>");
}

TEST_F(EngineTest, RegistrationAuthenticatorDataChecks) {
  // An ES384 authenticator is needed for the algorithm case. The fixture allows ES384, so only the
  // offered list can refuse it.
  SoftAuthenticator es256(-7);
  SoftAuthenticator es384(-35);
  using softauth::kFlagAT;
  using softauth::kFlagBE;
  using softauth::kFlagBS;
  using softauth::kFlagUP;
  using softauth::kFlagUV;
  struct Case {
    const SoftAuthenticator* authenticator;
    std::function<void(RegistrationSpec&)> change;
    std::string optionsBody;
    std::string message;
  };
  // The rpIdHash the engine expects; otherHash is the hash of the wrong RP id the spec writes.
  const std::string rpHash = "49960DE5880E8C687434170F6476605B8FE4AEB9A28632C7995CF3BA831D9763";
  const std::string otherHash = BytesToHex(softauth::Sha256(std::string("example.com")));
  // UV missing fails under the default "preferred" as well as under "required", and passes only
  // with "discouraged". BS set without BE fails, while BE with BS passes. The format name is
  // compared case-sensitively, so "Packed" is unknown, while "android-safetynet" is known but
  // unsupported.
  const std::vector<Case> cases = {
      {&es256, [](RegistrationSpec& s) { s.RpId = "example.com"; }, R"({"username":"a"})",
       "Invalid AuthData.rpIdHash [" + otherHash + "] Value. Expected Value " + rpHash + "."},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUV | kFlagAT; }, R"({"username":"a"})",
       "Invalid AuthData.Flags.UserPresent [false] Value. Expected Value true."},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagAT; }, R"({"username":"a"})",
       "Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true."},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagAT; },
       R"({"username":"a","user_verification":"required"})",
       "Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true."},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagAT; },
       R"({"username":"a","user_verification":"discouraged"})", "<no error>"},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagUV | kFlagBS | kFlagAT; }, R"({"username":"a"})",
       "Invalid AuthData.Flags.BackupState [true] Value. Expected Value false."},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagUV | kFlagBE | kFlagBS | kFlagAT; },
       R"({"username":"a"})", "<no error>"},
      {&es256, [](RegistrationSpec& s) { s.Flags = kFlagUP | kFlagUV; }, R"({"username":"a"})",
       "Invalid AuthData.Flags.AttestedCredentialData [false] Value. Expected Value true."},
      // An ES384 key when the options offered ES256 and RS256 only.
      {&es384, [](RegistrationSpec&) {}, R"({"username":"a","algorithms":["es256","rs256"]})",
       "Invalid CredentialPublicKey.Alg [-35] Value. Expected Value Not Available."},
      {&es256, [](RegistrationSpec& s) { s.Fmt = "Packed"; }, R"({"username":"a"})",
       "Invalid Attestation Statement Format Packed."},
      {&es256, [](RegistrationSpec& s) { s.Fmt = ""; }, R"({"username":"a"})", "Invalid Attestation Statement Format ."},
      // A text that is not UTF-8 reaches the message as U+FFFD.
      {&es256, [](RegistrationSpec& s) { s.Fmt = "pack\xFF"; }, R"({"username":"a"})",
       "Invalid Attestation Statement Format pack\xEF\xBF\xBD."},
      {&es256, [](RegistrationSpec& s) { s.Fmt = "android-safetynet"; }, R"({"username":"a"})",
       "The Attestation: android-safetynet is not supported."},
      {&es256, [](RegistrationSpec& s) { s.Fmt = "packed"; s.CorruptSignature = true; }, R"({"username":"a"})",
       "Invalid Signature."},
  };
  for (const auto& c : cases) {
    RegistrationSpec spec;
    c.change(spec);
    // The expected message is streamed as context, so a failing case names itself in the output.
    EXPECT_EQ(RegistrationError(*c.authenticator, spec, c.optionsBody), c.message) << c.message;
  }
}

// The layout of the authenticator data: attested credential data with a
// whole key when AT is set, extensions exactly when ED is set, nothing more.
TEST_F(EngineTest, RegistrationAuthenticatorDataLayout) {
  using softauth::kFlagAT;
  using softauth::kFlagED;
  using softauth::kFlagUP;
  using softauth::kFlagUV;
  SoftAuthenticator authenticator;
  // A CBOR map with the single pair "credProtect": 2, used as a well-formed extensions block.
  const qrv::TBytes extensions = CborWriter().Map(1).Text("credProtect").Int(2).Data();
  qrv::TBytes extensionsAndMore = extensions;
  extensionsAndMore.push_back(0x00);
  // Expected length with extensionsAndMore as the tail: 37 bytes of header (rpIdHash 32, flags 1,
  // counter 4), then 16 for the AAGUID and 2 for the id length, then the id, the key and the tail.
  // With the stray byte the data is whole long and whole - 1 is the length without it.
  const std::size_t whole = 37 + 16 + 2 + authenticator.CredentialId().size() + authenticator.CoseKey().size() +
                            extensionsAndMore.size();
  struct Case {
    std::function<void(RegistrationSpec&)> change;
    std::string message;
  };
  // at sets UP, UV and AT, a valid base; atEd adds ED, so the tail must be an extension map.
  const std::uint8_t at = kFlagUP | kFlagUV | kFlagAT;
  const std::uint8_t atEd = at | kFlagED;
  // CutAuthData 1 shortens the key and makes it unreadable. {0xA2, 0x01, 0x02} is a CBOR map that
  // declares two pairs but holds one. In the last case the tail is just the 0x00 byte, so the
  // length is whole - extensions.size(), and one less is expected.
  const std::vector<Case> cases = {
      {[](RegistrationSpec& s) { s.OmitCredentialData = true; }, "The Field AuthData.CredentialData cannot be empty."},
      {[](RegistrationSpec& s) { s.CutAuthData = 1; }, "Invalid AuthData.CredentialData.CredentialPublicKey Value."},
      {[&](RegistrationSpec& s) { s.Flags = atEd; s.AuthDataTail = extensions; }, "<no error>"},
      {[&](RegistrationSpec& s) { s.AuthDataTail = extensions; },
       "Invalid AuthData.Flags.ExtensionDataIncluded [false] Value. Expected Value true."},
      {[&](RegistrationSpec& s) { s.Flags = atEd; },
       "Invalid AuthData.Flags.ExtensionDataIncluded [true] Value. Expected Value false."},
      {[&](RegistrationSpec& s) { s.Flags = atEd; s.AuthDataTail = {0xA2, 0x01, 0x02}; },
       "Invalid AuthData.Extensions Value."},
      {[&](RegistrationSpec& s) { s.Flags = atEd; s.AuthDataTail = extensionsAndMore; },
       "Invalid AuthData [" + std::to_string(whole) + "] Length. Expected Value " + std::to_string(whole - 1) + "."},
      // Without ED, a byte behind the key that is no extension map is left over.
      {[&](RegistrationSpec& s) { s.AuthDataTail = {0x00}; },
       "Invalid AuthData [" + std::to_string(whole - extensions.size()) + "] Length. Expected Value " +
           std::to_string(whole - extensions.size() - 1) + "."},
  };
  // Each case runs twice. The second run with "packed" shows the layout checks give the same
  // message whatever the statement format.
  for (const auto& c : cases) {
    RegistrationSpec spec;
    c.change(spec);
    EXPECT_EQ(RegistrationError(authenticator, spec), c.message);
    spec.Fmt = "packed";  // the same with a signed statement
    EXPECT_EQ(RegistrationError(authenticator, spec), c.message);
  }
}

TEST_F(EngineTest, RegistrationAttestationPolicy) {
  SoftAuthenticator authenticator;
  RegistrationSpec none;
  RegistrationSpec packed;
  packed.Fmt = "packed";

  // "none" refused by the policy before any statement check (a stray member
  // would otherwise fail the "none" check).
  SetOptions([](TqrvWSWebAuthn_Options& o) { o.AttestationPolicy().SetNoneAttestation(false); });
  // The stray "sig" member replaces the empty "none" statement.
  RegistrationSpec stray;
  stray.AttStmtOverride = CborWriter().Map(1).Text("sig").ByteString({1, 2}).Data();
  stray.HasAttStmtOverride = true;
  EXPECT_EQ(RegistrationError(authenticator, stray), "The Attestation: none is not supported.");
  // Only "none" is disabled here, so a packed statement still passes.
  EXPECT_EQ(RegistrationError(authenticator, packed), "<no error>");

  // Self attestation passes the packed checks, then the policy refuses "self".
  SetOptions([](TqrvWSWebAuthn_Options& o) {
    // "none" is enabled again, since SetOptions keeps the previous change.
    o.AttestationPolicy().SetNoneAttestation(true);
    o.AttestationPolicy().SetSelfAttestation(false);
  });
  // The soft authenticator's packed statement is self attestation. With "self" disabled it is
  // refused, while "none" on the next line passes.
  EXPECT_EQ(RegistrationError(authenticator, packed), "The Attestation: self is not supported.");
  EXPECT_EQ(RegistrationError(authenticator, none), "<no error>");

  SetOptions([](TqrvWSWebAuthn_Options& o) {
    o.AttestationPolicy().SetSelfAttestation(true);
    o.AttestationPolicy().SetPackedAttestation(false);
  });
  // With "self" back on, disabling "packed" refuses the same statement under the format name.
  EXPECT_EQ(RegistrationError(authenticator, packed), "The Attestation: packed is not supported.");

  // android-safetynet has no flag: refused with everything allowed.
  SetOptions([](TqrvWSWebAuthn_Options& o) { o.AttestationPolicy().SetPackedAttestation(true); });
  // Set with every policy flag enabled, so the refusal cannot come from a flag.
  RegistrationSpec safetynet;
  safetynet.Fmt = "android-safetynet";
  EXPECT_EQ(RegistrationError(authenticator, safetynet), "The Attestation: android-safetynet is not supported.");
}

TEST_F(EngineTest, RegistrationMetadataDecidesTheAttestationType) {
  // The metadata lists the authenticator's AAGUID as basic_full: a packed
  // self attestation then needs a trust path it does not have.
  SoftAuthenticator authenticator;
  RegistrationSpec packed;
  packed.Fmt = "packed";
  // Sixteen bytes of 0xAB, written as hex, give the 32-digit aaguid listed in the BLOB below.
  packed.Aaguid = qrv::TBytes(16, 0xAB);
  // WriteBlob replaces the BLOB file the metadata client reads, with this entry listing only
  // basic_full.
  WriteBlob(R"({"entries":[{"metadataStatement":{"authenticatorGetInfo":{"aaguid":"abababababababababababababababab"},)"
            R"("attestationTypes":["basic_full"],"attestationRootCertificates":[]}}]})");
  EXPECT_EQ(RegistrationError(authenticator, packed), "The Field Attestation Trust Path cannot be empty.");

  // Without a BLOB on disk and no way to fetch it, packed fails; "none" never looks.
  std::filesystem::remove(TqrvWebAuthn_MDS::GetDefaults().Filename);
  // The fixture's URL cannot be reached, so the download fails. Only the start of the message is
  // checked.
  EXPECT_NE(RegistrationError(authenticator, packed).find("Metadata download from"), std::string::npos);
  // "none" passes even with the BLOB gone.
  EXPECT_EQ(RegistrationError(authenticator, RegistrationSpec{}), "<no error>");
}

TEST_F(EngineTest, RegistrationCredentialIdRules) {
  // 1023 bytes pass the length rule; 1024 fail.
  SoftAuthenticator longest(-7, 1023);
  // A 1023-byte credential id is the longest accepted.
  EXPECT_EQ(RegistrationError(longest, {}), "<no error>");
  SoftAuthenticator tooLong(-7, 1024);
  // The message reports the length found and the largest allowed.
  EXPECT_EQ(RegistrationError(tooLong, {}), "Invalid CredentialData.CredentialId [1024] Length. Expected Value 1023.");

  // A credential id the store already knows (compared as base64url), and the event's answer.
  SoftAuthenticator authenticator;
  // Enrol stores the credential, so the same authenticator's next registration presents an id the
  // store already holds.
  Enrol(authenticator);
  // The message shows the id in hex.
  const std::string hex = BytesToHex(authenticator.CredentialId());
  EXPECT_EQ(RegistrationError(authenticator, {}), "The Credential Id " + hex + " already exists.");

  // A new authenticator, so this id must not be found in the store; the refusal can then only come
  // from the event.
  SoftAuthenticator fresh;
  std::string seen;
  // The event gets the id in hex with accept already true. Setting it false gives the same message
  // as a duplicate.
  Engine.OnWebAuthnRegistrationValidateCredentialId = [&](TqrvWebAuthn_Server*, const std::string& id, bool& accept) {
    seen = id;
    EXPECT_TRUE(accept);
    accept = false;
  };
  EXPECT_EQ(RegistrationError(fresh, {}), "The Credential Id " + BytesToHex(fresh.CredentialId()) + " already exists.");
  EXPECT_EQ(seen, BytesToHex(fresh.CredentialId()));
}

// The credential's "type", "id" and "rawId", and the strict base64url of
// every member that carries bytes.
TEST_F(EngineTest, RegistrationCredentialMembers) {
  SoftAuthenticator authenticator;
  const std::string id = authenticator.CredentialIdB64();
  // Sets id and rawId to the same value. Both are needed to change which credential the response
  // names, since the pair is cross-checked.
  auto both = [](std::string aBody, const std::string& aValue) {
    // The searched key includes the leading quote, so "id" cannot match inside "rawId".
    aBody = WithMember(aBody, "id", [&](const std::string&) { return aValue; });
    return WithMember(aBody, "rawId", [&](const std::string&) { return aValue; });
  };
  // Builds a body change that replaces one member's string value. The returned lambda copies the
  // name pointer and the change function.
  auto member = [](const char* aName, std::function<std::string(const std::string&)> aChange) {
    return [=](const std::string& aBody) { return WithMember(aBody, aName, aChange); };
  };
  struct Case {
    std::function<std::string(const std::string&)> change;
    std::string message;
  };
  // "AAAA" decodes but names other bytes. "==" after id or rawId is accepted as padding, but one
  // "=" is refused. Padding inside clientDataJSON, text after padding, and an escaped newline in
  // attestationObject are all refused.
  const std::vector<Case> cases = {
      {member("type", [](const std::string&) { return "public_key"; }),
       "Invalid type [public_key] Value. Expected Value public-key."},
      {member("type", [](const std::string&) { return ""; }), "Invalid type [] Value. Expected Value public-key."},
      {member("rawId", [](const std::string&) { return "AAAA"; }),
       "Invalid rawId [AAAA] Value. Expected Value " + id + "."},
      // Both name a credential the authenticator did not attest.
      {[&](const std::string& b) { return both(b, "AAAA"); }, "Invalid id [AAAA] Value. Expected Value " + id + "."},
      // Padding is a form of the same bytes.
      {[&](const std::string& b) { return both(b, id + "=="); }, "<no error>"},
      {member("id", [](const std::string& v) { return v + "*"; }), "Invalid id Value."},
      {member("rawId", [](const std::string& v) { return v + "=="; }), "<no error>"},
      {member("rawId", [](const std::string& v) { return v + "="; }), "Invalid rawId Value."},
      {member("clientDataJSON", [](const std::string& v) { return v + "!"; }),
       "Invalid response.clientDataJSON Value."},
      {member("clientDataJSON", [](const std::string& v) { return v.substr(0, 4) + "=" + v.substr(4); }),
       "Invalid response.clientDataJSON Value."},
      {member("attestationObject", [](const std::string& v) { return v.substr(0, 8) + "\\n" + v.substr(8); }),
       "Invalid response.attestationObject Value."},
      {member("attestationObject", [](const std::string& v) { return v + "====AA"; }),
       "Invalid response.attestationObject Value."},
  };
  // New options per case, so each altered body answers a challenge not yet used.
  for (const auto& c : cases) {
    const std::string options = RegistrationOptions();
    // The expected message leads, and the body is printed when it differs.
    const std::string body = c.change(authenticator.RegistrationResponse(Member(options, {"challenge"})));
    EXPECT_EQ(ErrorOf([&] { VerifyRegistration(body); }), c.message) << body;
  }

  // The record keeps the attested bytes in their one form, whatever padding came.
  std::string stored;
  // Catches the credential id the success event is given.
  Engine.OnWebAuthnRegistrationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                                TqrvWebAuthn_CredentialRecord& aRecord, bool&) {
    stored = aRecord.CredentialId;
  };
  const std::string options = RegistrationOptions();
  // Both id and rawId carry "==" padding, yet the stored id equals the unpadded form.
  VerifyRegistration(both(authenticator.RegistrationResponse(Member(options, {"challenge"})), id + "=="));
  EXPECT_EQ(stored, id);
}

TEST_F(EngineTest, RegistrationEventsAndRepeats) {
  SoftAuthenticator authenticator;
  // Each entry is the message and whether a pending registration was passed to the event.
  std::vector<std::pair<std::string, bool>> errors;  // message, registration present
  Engine.OnWebAuthnRegistrationError = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_RegistrationVerify_Request&,
                                           TqrvWebAuthn_Registration* registration, const std::string& message) {
    errors.emplace_back(message, registration != nullptr);
  };

  // A failure inside the checks: no pending registration handed to the event.
  RegistrationSpec wrongType;
  wrongType.Type = "webauthn.get";
  // The type check fails before the pending registration is handed over, so the event gets null.
  RegistrationError(authenticator, wrongType);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Invalid ClientDataJSON.Type [webauthn.get] Value. Expected Value webauthn.create.");
  EXPECT_FALSE(errors[0].second);

  // The application refuses the record: the registration is handed over.
  Engine.OnWebAuthnRegistrationSuccessful = [](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                               TqrvWebAuthn_CredentialRecord&, bool& accept) { accept = false; };
  EXPECT_EQ(RegistrationError(authenticator, {}), "There was an error during the Registration.");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].first, "There was an error during the Registration.");
  EXPECT_TRUE(errors[1].second);
  // Cleared so the following verifications can succeed.
  Engine.OnWebAuthnRegistrationSuccessful = nullptr;

  // A failed attempt leaves the pending registration to the genuine
  // response; after one success every later attempt meets the used-up state.
  const std::string options = RegistrationOptions();
  const std::string challenge = Member(options, {"challenge"});
  // The genuine body is made before the forged one, for the same challenge.
  const std::string body = authenticator.RegistrationResponse(challenge);
  RegistrationSpec forged;
  forged.Fmt = "packed";
  forged.CorruptSignature = true;
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(authenticator.RegistrationResponse(challenge, forged)); }),
            "Invalid Signature.");
  // The failed signature check leaves the state unchanged, so the genuine body can still be
  // verified.
  EXPECT_EQ(Engine.GetRegistrations().GetRegistration(challenge)->GetState(), waunrsRegistrationOptions);
  EXPECT_EQ(VerifyRegistration(body), "{\"verified\": \"ok\"}");
  EXPECT_EQ(Engine.GetRegistrations().GetRegistration(challenge)->GetState(), waunrsRegistrationVerify);
  const std::string used = "Invalid State [registration_verify] Value. Expected Value registration_options.";
  // Once verified, the registration refuses any later response, even the same one.
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(body); }), used);
  SoftAuthenticator second;  // another credential for the same challenge
  // A different credential answering the used challenge gets the same state error.
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(second.RegistrationResponse(challenge)); }), used);
  // Five errors so far: the wrong type, the refused record, the forged signature, and the two
  // state errors.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[4].first, used);

  // A body that is not a registration at all.
  EXPECT_NE(ErrorOf([&] { VerifyRegistration("{}"); }), "<no error>");
  EXPECT_EQ(errors.size(), 6u);
  // Also once the used record has been swept to its marker.
  Engine.GetRegistrations().Sweep(TqrvWebAuthnClock::now());
  ASSERT_EQ(Engine.GetRegistrations().FinishedCount(), 2u);  // also the one the application refused
  // After the sweep a repeated body still gets the same state message as before.
  EXPECT_EQ(ErrorOf([&] { VerifyRegistration(body); }), used);
}

// Of many parallel verifications of one registration exactly one passes; the
// others meet the used-up state.
TEST_F(EngineTest, ParallelVerificationsOfOneRegistration) {
  SoftAuthenticator authenticator;
  // Atomic, because the success event runs on the worker threads.
  std::atomic<int> events{0};
  Engine.OnWebAuthnRegistrationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                                TqrvWebAuthn_CredentialRecord&, bool&) { ++events; };
  // Five rounds, each with a new challenge and one response shared by all threads.
  for (int round = 0; round < 5; ++round) {
    const std::string options = RegistrationOptions();
    const std::string body = authenticator.RegistrationResponse(Member(options, {"challenge"}));
    constexpr int kThreads = 12;
    // Every thread waits on go, so all verifications start together against one pending
    // registration.
    std::atomic<bool> go{false};
    std::atomic<int> passed{0};
    std::atomic<int> stateErrors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        const std::string message = ErrorOf([&] { VerifyRegistration(body); });
        if (message == "<no error>")
          ++passed;
        else if (message == "Invalid State [registration_verify] Value. Expected Value registration_options.")
          ++stateErrors;
      });
    go = true;
    for (auto& th : threads) th.join();
    // Exactly one thread may pass; the other eleven must meet the used-up state.
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(stateErrors.load(), kThreads - 1);
  }
  // One success event per round, five in all.
  EXPECT_EQ(events.load(), 5);
}
