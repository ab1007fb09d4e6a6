// Engine options, random identifiers, origin rules and safe first use.
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "engine_support.h"

using namespace qrv;
using namespace qrv::enginetest;

// A default-built engine already has options. The algorithm list is compared as a vector, so ES256
// must come before RS256.
TEST(EngineOptions, FreshEngineDefaults) {
  TqrvWebAuthn_Server engine;
  const auto options = engine.WebAuthnOptions();
  EXPECT_EQ(options->Algorithms(), (TqrvWebAuthnAlgorithms{waunalgES256, waunalgRS256}));
  EXPECT_TRUE(options->AllowCredentials());
  EXPECT_FALSE(options->AllowSignCountLessOrEqualStoredValue());
  EXPECT_EQ(options->RelyingParty(), "localhost");
  EXPECT_EQ(options->Timeout(), 60000);
  EXPECT_FALSE(options->Origins().AllowCrossOrigins());
  EXPECT_TRUE(options->Origins().Origins().empty());
  EXPECT_TRUE(options->Origins().TopOrigins().empty());
  const auto& p = options->AttestationPolicy();
  // All seven attestation formats are accepted by default.
  for (bool flag : {p.NoneAttestation(), p.SelfAttestation(), p.PackedAttestation(), p.TPMAttestation(),
                    p.AndroidKeyAttestation(), p.AppleAttestation(), p.FidoU2FAttestation()})
    EXPECT_TRUE(flag);
}

// SetWebAuthnOptions copies every field, including the nested origins and attestation policy. The
// change to source after the call must not reach the engine.
TEST(EngineOptions, AssignCopiesEverythingIntoTheOwnedObjects) {
  TqrvWSWebAuthn_Options source;
  source.SetAlgorithms({waunalgES512});
  source.SetAllowCredentials(false);
  source.SetAllowSignCountLessOrEqualStoredValue(true);
  TqrvWSWebAuthnOrigins_Options origins;
  origins.SetAllowCrossOrigins(true);
  origins.SetOrigins({"example.com"});
  origins.SetTopOrigins({"top.example"});
  source.SetOrigins(origins);
  source.SetRelyingParty("example.com");
  TqrvWSWebAuthnAttestation_Policy policy;
  policy.SetNoneAttestation(false);
  policy.SetTPMAttestation(false);
  source.SetAttestationPolicy(policy);
  source.SetTimeout(1234);

  TqrvWebAuthn_Server engine;
  engine.SetWebAuthnOptions(source);
  source.SetRelyingParty("changed-after-copy");  // the engine holds its own copy
  const auto copy = engine.WebAuthnOptions();
  EXPECT_EQ(copy->Algorithms(), (TqrvWebAuthnAlgorithms{waunalgES512}));
  EXPECT_FALSE(copy->AllowCredentials());
  EXPECT_TRUE(copy->AllowSignCountLessOrEqualStoredValue());
  EXPECT_TRUE(copy->Origins().AllowCrossOrigins());
  EXPECT_EQ(copy->Origins().Origins(), std::vector<std::string>{"example.com"});
  EXPECT_EQ(copy->Origins().TopOrigins(), std::vector<std::string>{"top.example"});
  EXPECT_EQ(copy->RelyingParty(), "example.com");
  EXPECT_FALSE(copy->AttestationPolicy().NoneAttestation());
  EXPECT_FALSE(copy->AttestationPolicy().TPMAttestation());
  // Only None and TPM were cleared, so an untouched flag such as Self keeps its default of true.
  EXPECT_TRUE(copy->AttestationPolicy().SelfAttestation());
  EXPECT_EQ(copy->Timeout(), 1234);
}

// Over 500 rounds, challenges are 64 lowercase hex characters and never repeat. Ids are 32
// uppercase hex characters, so the two forms differ in letter case.
TEST(EngineOptions, RandomIdentifiers) {
  const std::regex challengeForm("[0-9a-f]{64}");
  const std::regex idForm("[0-9A-F]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string challenge = TqrvWebAuthn_Server::NewChallenge();
    EXPECT_TRUE(std::regex_match(challenge, challengeForm)) << challenge;
    EXPECT_TRUE(seen.insert(challenge).second) << "repeated challenge " << challenge;
    EXPECT_TRUE(std::regex_match(TqrvWebAuthn_Server::NewRandomHexId(), idForm));
  }
}

TEST(EngineOptions, OriginRules) {
  TqrvWebAuthn_Server engine;
  TqrvWSWebAuthn_Options options;
  TqrvWSWebAuthnOrigins_Options origins;
  origins.SetOrigins({"listed.example", "Other.Example"});
  origins.SetTopOrigins({"top.example"});
  options.SetOrigins(origins);
  engine.SetWebAuthnOptions(options);

  struct Case {
    const char* origin;
    bool valid;
  };
  // localhost with https passes in any letter case, with or without a port, and with JSON-escaped
  // slashes. Other schemes, other hosts and hosts that merely start with localhost fail. Listed
  // hosts match without regard to case and take any scheme. Text with no scheme part fails.
  const Case origin_cases[] = {
      {"https://localhost:5433", true},
      {"https://localhost", true},
      {"https://LOCALHOST:5433", true},
      {"HTTPS://localhost", true},
      {R"(https:\/\/localhost:5433)", true},  // JSON-escaped slashes
      {"http://localhost:5433", false},
      {"wss://localhost", false},
      {"https://localhost.evil.example", false},
      {"https://evil.example", false},
      {"http://listed.example", true},  // listed hosts: the scheme is not looked at
      {"ftp://other.example:21", true},
      {"localhost", false},
      {"", false},
      {"https:", false},
  };
  for (const auto& c : origin_cases) EXPECT_EQ(engine.IsValidOrigin(c.origin), c.valid) << c.origin;

  // A third piece that is not a number is a conversion error.
  EXPECT_EQ(ErrorOf([&] { engine.IsValidOrigin("https://localhost:port"); }), "'port' is not a valid integer value.");

  // Anything valid as an origin also passes as a top origin. Listed top hosts still need https, as
  // the http case shows, but match any case and port.
  const Case top_cases[] = {
      {"https://localhost:5433", true},
      {R"(https:\/\/localhost:5433)", true},  // through the origin check first
      {"https://top.example", true},
      {"https://TOP.example:8443", true},
      {"http://top.example", false},
      {"https://untop.example", false},
      {"http://listed.example", true},  // valid as an origin already
  };
  for (const auto& c : top_cases) EXPECT_EQ(engine.IsValidTopOrigin(c.origin), c.valid) << c.origin;

  // A request that is not cross-origin always passes. A cross-origin one passes only once
  // AllowCrossOrigins is set, and the options must be passed in again because the engine holds a
  // copy.
  EXPECT_TRUE(engine.IsValidCrossOrigin(false));
  EXPECT_FALSE(engine.IsValidCrossOrigin(true));
  origins.SetAllowCrossOrigins(true);
  options.SetOrigins(origins);
  engine.SetWebAuthnOptions(options);
  EXPECT_TRUE(engine.IsValidCrossOrigin(true));
}

TEST(EngineOptions, AttestationFormatTexts) {
  for (const char* fmt : {"none", "packed", "tpm", "android-key", "android-safetynet", "fido-u2f", "apple"})
    EXPECT_TRUE(TqrvWebAuthn_Server::IsValidAttestationFormat(fmt)) << fmt;
  for (const char* fmt : {"", "Packed", "NONE", "u2f", "packed "})
    EXPECT_FALSE(TqrvWebAuthn_Server::IsValidAttestationFormat(fmt)) << fmt;
}

// Simultaneous first requests create each store once and lose no ceremony,
// while the options are copied in again and again.
TEST(EngineOptions, SafeFirstUseUnderConcurrency) {
  TqrvWebAuthn_Server engine;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Every thread spins until go, so the first requests start together. Odd threads register and
  // even threads authenticate, and each one re-applies options with its own timeout every round.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        TqrvWSWebAuthn_Options options;
        options.SetTimeout(60000 + t);
        engine.SetWebAuthnOptions(options);
        try {
          std::string result;
          if (t % 2)
            engine.GetRegistrationOptionsResponse(R"({"username":"u"})", result);
          else
            engine.GetAuthenticationOptionsResponse("{}", result);
          // Both an empty result and an exception count as a failure.
          if (result.empty()) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads times 25 rounds gives 100 ceremonies in each store. Any lost ceremony lowers the
  // count.
  EXPECT_EQ(engine.GetRegistrations().Count(), kThreads / 2 * kPerThread);
  EXPECT_EQ(engine.GetAuthentications().Count(), kThreads / 2 * kPerThread);
}

// The first ceremony keeps the 60000 ms lifetime it was created with. Only the one started after
// the change gets 5000 ms. Both are found by the challenge in their options.
TEST(EngineOptions, TimeoutChangeAffectsOnlyLaterCeremonies) {
  TqrvWebAuthn_Server engine;
  std::string first, second;
  engine.GetRegistrationOptionsResponse(R"({"username":"a"})", first);
  TqrvWSWebAuthn_Options options;
  options.SetTimeout(5000);
  engine.SetWebAuthnOptions(options);
  engine.GetRegistrationOptionsResponse(R"({"username":"a"})", second);
  EXPECT_EQ(Member(second, {"timeout"}), "5000");
  auto a = engine.GetRegistrations().GetRegistration(Member(first, {"challenge"}));
  auto b = engine.GetRegistrations().GetRegistration(Member(second, {"challenge"}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ExpiresAt - a->CreatedAt, std::chrono::milliseconds(60000));
  EXPECT_EQ(b->ExpiresAt - b->CreatedAt, std::chrono::milliseconds(5000));
}
