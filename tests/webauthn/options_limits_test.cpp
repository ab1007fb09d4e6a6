// Bounds on options requests: one hostile member, one exact field message;
// and the pending stores' byte budget.
#include <string>
#include <vector>

#include "engine_support.h"
#include "qrvWebAuthn_Classes_Stores.h"
#include "qrvWebAuthn_Limits.h"

using namespace qrv;
using namespace qrv::enginetest;

namespace {

std::string Repeat(const std::string& aText, int aTimes) {
  std::string out;
  for (int i = 0; i < aTimes; ++i) out += aText;
  return out;
}

// Builds a JSON array of aTimes quoted copies; for example, List("x", 2) gives ["x","x"].
std::string List(const std::string& aItem, int aTimes) {
  std::string out = "[";
  for (int i = 0; i < aTimes; ++i) out += (i ? ",\"" : "\"") + aItem + "\"";
  return out + "]";
}

// Holds one named request body and the exact message ErrorOf is expected to return for it.
struct TLimitCase {
  const char* Name;
  std::string Body;
  std::string Error;  // "<no error>" when accepted
};

}  // namespace

// A body is refused on its first failing member, and the message names the field and the broken
// rule word for word.
TEST(OptionsLimits, RegistrationOptionsMembers) {
  const std::vector<TLimitCase> cases = {
      {"256-byte user name", R"({"username":")" + std::string(256, 'u') + "\"}", "<no error>"},
      {"257-byte user name", R"({"username":")" + std::string(257, 'u') + "\"}",
       "The Field username cannot be longer than 256 bytes."},
      {"1 MB user name", R"({"username":")" + std::string(1 << 20, 'u') + "\"}",
       "The Field username cannot be longer than 256 bytes."},
      {"escapes count once decoded", R"({"username":")" + Repeat("\\u00e9", 128) + "\"}", "<no error>"},
      {"decoded length over the limit", R"({"username":")" + Repeat("\\u00e9", 129) + "\"}",
       "The Field username cannot be longer than 256 bytes."},
      {"raw bytes FF FE", "{\"username\":\"a\xFF\xFE\"}", "The Field username is not valid UTF-8."},
      {"lone surrogate escape", R"({"username":"a\ud800b"})", "The Field username is not valid UTF-8."},
      {"three WebAuthn hints", R"({"username":"u","hints":["security-key","client-device","hybrid"]})",
       "<no error>"},
      {"four hints", R"({"username":"u","hints":)" + List("hybrid", 4) + "}",
       "The Field hints cannot hold more than 3 items."},
      {"60,000 hints", R"({"username":"u","hints":)" + List("security-key", 60000) + "}",
       "The Field hints cannot hold more than 3 items."},
      {"unknown hint", R"({"username":"u","hints":["whatever"]})", "The Field hints holds an unknown value."},
      {"repeated hint", R"({"username":"u","hints":["hybrid","hybrid"]})",
       "The Field hints cannot hold the same item twice."},
      {"seven algorithms",
       R"({"username":"u","algorithms":["es256","es384","es512","rs256","rs384","rs512","eddsa"]})", "<no error>"},
      {"eight algorithms", R"({"username":"u","algorithms":)" + List("es256", 8) + "}",
       "The Field algorithms cannot hold more than 7 items."},
      {"repeated algorithm", R"({"username":"u","algorithms":["es256","es256"]})",
       "The Field algorithms cannot hold the same item twice."},
  };
  // One engine serves every case, so the pending count checked below adds up all the accepted
  // requests.
  TqrvWebAuthn_Server engine;
  for (const auto& c : cases) {
    std::string result;
    EXPECT_EQ(ErrorOf([&] { engine.GetRegistrationOptionsResponse(c.Body, result); }), c.Error) << c.Name;
  }
  // Only the accepted requests left a pending ceremony.
  EXPECT_EQ(engine.GetRegistrations().Count(), 4);
}

// The authentication options request checks its user name under the same length and UTF-8 rules.
TEST(OptionsLimits, AuthenticationOptionsUserName) {
  const std::vector<TLimitCase> cases = {
      {"1 MB user name", R"({"username":")" + std::string(1 << 20, 'u') + "\"}",
       "The Field username cannot be longer than 256 bytes."},
      {"raw bytes FF FE", "{\"username\":\"\xFF\xFE\"}", "The Field username is not valid UTF-8."},
  };
  TqrvWebAuthn_Server engine;
  for (const auto& c : cases) {
    std::string result;
    EXPECT_EQ(ErrorOf([&] { engine.GetAuthenticationOptionsResponse(c.Body, result); }), c.Error) << c.Name;
  }
}

// Caps the pending registrations at 64 KiB and floods the store with options requests, each of
// which adds a pending entry.
TEST(OptionsLimits, PendingStoreKeepsItsByteBudget) {
  TqrvWebAuthn_Server engine;
  TqrvWebAuthn_Registrations& store = engine.GetRegistrations();
  constexpr std::size_t kBudget = 64 * 1024;
  store.SetMaxPendingBytes(kBudget);
  const std::string body = R"({"username":")" + std::string(256, 'u') + "\"}";
  // The budget is checked after every request, so ASSERT stops at the first request that pushes
  // the store over it and reports its index.
  for (int i = 0; i < 1000; ++i) {
    std::string result;
    engine.GetRegistrationOptionsResponse(body, result);
    ASSERT_LE(store.PendingBytes(), kBudget) << i;
  }
  // Far fewer than the count cap: the bytes decided.
  EXPECT_LT(store.Count(), 100);
  EXPECT_GT(store.Count(), 10);
}
