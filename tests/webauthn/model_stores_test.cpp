// Pending ceremony stores and the credential store.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

using namespace std::chrono_literals;

// Same helper as in the record tests: returns the EqrvError text, or "<no error>".
std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "<no error>";
}

// The response's Challenge becomes the key the store files the ceremony under and the value ID()
// returns.
std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response> RegResponse(const std::string& aChallenge) {
  auto r = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  r->Challenge = aChallenge;
  return r;
}

std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response> AuthResponse(const std::string& aChallenge) {
  auto r = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  r->Challenge = aChallenge;
  return r;
}

// Adds a ceremony with an empty request and returns the store's shared record.
std::shared_ptr<TqrvWebAuthn_Registration> AddReg(TqrvWebAuthn_Registrations& aStore, const std::string& aChallenge) {
  return aStore.AddRegistration(std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>(), RegResponse(aChallenge));
}

// The Transports text quotes "smart card" because of its blank; allow lists must split it back
// into one item.
TqrvWebAuthn_CredentialRecord Record(const std::string& aUserId, const std::string& aCredentialId,
                                     const std::string& aUserName) {
  TqrvWebAuthn_CredentialRecord r;
  r.CredentialType = "public-key";
  r.CredentialId = aCredentialId;
  r.PublicKey = "{\"1\":2,\"3\":-7}";
  r.Transports = "usb,\"smart card\"";
  r.UserId = aUserId;
  r.Username = aUserName;
  return r;
}

// SetTimeout takes milliseconds: 60000 gives ExpiresAt - CreatedAt of 60000ms.
TEST(ModelStores, RegistrationExpiresOnRead) {
  TqrvWebAuthn_Registrations store;
  store.SetTimeout(60000);
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  request->Username = "alice";
  auto reg = store.AddRegistration(std::move(request), RegResponse("abc"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->ID(), "abc");
  EXPECT_EQ(reg->Request()->Username, "alice");
  EXPECT_EQ(reg->Response()->Challenge, "abc");
  EXPECT_EQ(reg->ExpiresAt - reg->CreatedAt, 60000ms);
  EXPECT_EQ(store.GetRegistration("abc"), reg);
  EXPECT_EQ(store.GetRegistration("ABC"), nullptr);  // keys are case-sensitive
  EXPECT_EQ(store.GetRegistrationState("abc"), waunrsRegistrationOptions);
  // A challenge never issued reports waunrsUndefined rather than throwing.
  EXPECT_EQ(store.GetRegistrationState("never issued"), waunrsUndefined);

  // At ExpiresAt still valid; 1 ms later expired on that very read, and it stays so.
  EXPECT_EQ(reg->GetState(reg->ExpiresAt), waunrsRegistrationOptions);
  // The boundary is inclusive. Expiry is written into the record's state, which is why the later
  // read at CreatedAt still reports expired.
  EXPECT_EQ(reg->GetState(reg->ExpiresAt + 1ms), waunrsRegistrationOptionsExpired);
  EXPECT_EQ(reg->GetState(reg->CreatedAt), waunrsRegistrationOptionsExpired);
  // Other states are not touched by the expiry.
  reg->SetState(waunrsRegistrationVerify);
  // Only the options state is compared with the time given; verify holds at any time.
  EXPECT_EQ(reg->GetState(reg->ExpiresAt + 1h), waunrsRegistrationVerify);

  // With the real clock: a record whose ExpiresAt lies 1 ms in the past.
  auto late = AddReg(store, "late");
  // GetRegistrationState reads the real clock, so moving ExpiresAt 1 ms into the past is enough to
  // see expiry.
  late->ExpiresAt = TqrvWebAuthnClock::now() - 1ms;
  EXPECT_EQ(store.GetRegistrationState("late"), waunrsRegistrationOptionsExpired);
}

TEST(ModelStores, DuplicateChallengeRefusedCallerKeepsItsObjects) {
  TqrvWebAuthn_Registrations store;
  AddReg(store, "abc");
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  auto response = RegResponse("abc");
  // std::move only casts. The checks below show that a refused duplicate leaves both pointers with
  // the caller, and the store still holds one record.
  EXPECT_EQ(Message([&] { store.AddRegistration(std::move(request), std::move(response)); }),
            "Challenge abc already exists.");
  EXPECT_TRUE(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Challenge, "abc");
  EXPECT_EQ(store.Count(), 1);

  TqrvWebAuthn_Authentications auths;
  // Authentications take a credential as a third argument, here null; the duplicate rule and
  // message are the same.
  auths.AddAuthentication(std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>(), AuthResponse("xyz"), nullptr);
  auto aRequest = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  auto aResponse = AuthResponse("xyz");
  EXPECT_EQ(Message([&] { auths.AddAuthentication(std::move(aRequest), std::move(aResponse), nullptr); }),
            "Challenge xyz already exists.");
  EXPECT_TRUE(aRequest);
  EXPECT_TRUE(aResponse);
}

TEST(ModelStores, AuthenticationStateAndCredential) {
  TqrvWebAuthn_Credentials credentials;
  auto stored = credentials.AddCredential(Record("u1", "c1", "alice"));
  TqrvWebAuthn_Authentications store;
  store.SetTimeout(1000);
  // Passing the store's own shared credential links the ceremony to that object, not to a copy.
  auto auth = store.AddAuthentication(std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>(),
                                      AuthResponse("ch"), stored);
  EXPECT_EQ(store.GetAuthentication("ch"), auth);
  EXPECT_EQ(auth->ExpiresAt - auth->CreatedAt, 1000ms);
  // The stored credential itself: an update lands in the store.
  ASSERT_EQ(auth->Credential(), stored);
  // The write goes through Credential(), which points at the object the store holds, so the store
  // sees SignCount 7.
  auth->Credential()->CredentialRecord().SignCount = 7;
  EXPECT_EQ(credentials.GetCredentialByUserId("u1")->CredentialRecord().SignCount, 7u);

  EXPECT_EQ(auth->GetState(auth->ExpiresAt + 1ms), waunasAuthenticationOptionsExpired);
  // SetState overwrites even the expired state, so the exchange below starts from options.
  auth->SetState(waunasAuthenticationOptions);
  // Only one of two verifications passes the test-and-set.
  TqrvWebAuthnAuthenticationState expected = waunasAuthenticationOptions;
  // CompareExchangeState behaves like an atomic compare-exchange. On failure it writes the current
  // state into expected, here verify, so the losing caller learns what won.
  EXPECT_TRUE(auth->CompareExchangeState(expected, waunasAuthenticationVerify));
  expected = waunasAuthenticationOptions;
  EXPECT_FALSE(auth->CompareExchangeState(expected, waunasAuthenticationVerify));
  EXPECT_EQ(expected, waunasAuthenticationVerify);

  // An owned credential lives as long as the ceremony holds it.
  auto own = std::make_shared<TqrvWebAuthn_Credential>();
  own->SetCredentialRecord(Record("u2", "c2", "bob"));
  // The ceremony keeps a shared reference, so resetting own does not free the record.
  auth->SetCredential(own);
  own.reset();
  EXPECT_EQ(auth->Credential()->CredentialRecord().Username, "bob");
}

// A store shared between processes claims on its server: what the claim
// found there becomes the record's state and the exchange's answer; other
// changes stay local, and without a claim step nothing changes.
TEST(ModelStores, ClaimStepDecidesTheChangeToVerify) {
  // Each case gives the claim step's answer, whether the exchange reports success, and the state
  // each record must then hold.
  struct Case {
    TqrvPendingClaim Found;
    bool Claimed;
    TqrvWebAuthnRegistrationState Registration;
    TqrvWebAuthnAuthenticationState Authentication;
  };
  const Case cases[] = {
      {TqrvPendingClaim::Claimed, true, waunrsRegistrationVerify, waunasAuthenticationVerify},
      {TqrvPendingClaim::Used, false, waunrsRegistrationVerify, waunasAuthenticationVerify},
      {TqrvPendingClaim::Gone, false, waunrsRegistrationOptionsExpired, waunasAuthenticationOptionsExpired},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // Each record calls the step once, during its change from options to verify, so every case
    // ends with two calls.
    const auto step = [&] {
      ++calls;
      return c.Found;
    };
    TqrvWebAuthn_Registration registration;
    registration.SetClaimStep(step);
    TqrvWebAuthnRegistrationState r = waunrsRegistrationOptions;
    // Claimed and Used both leave the record in verify, but only Claimed counts as success; Gone
    // turns it into the expired state, and a failed exchange returns that state in r.
    EXPECT_EQ(registration.CompareExchangeState(r, waunrsRegistrationVerify), c.Claimed);
    EXPECT_EQ(registration.GetState(TqrvWebAuthnTime{}), c.Registration);
    if (!c.Claimed) {
      EXPECT_EQ(r, c.Registration);
    }

    TqrvWebAuthn_Authentication authentication;
    authentication.SetClaimStep(step);
    TqrvWebAuthnAuthenticationState a = waunasAuthenticationOptions;
    EXPECT_EQ(authentication.CompareExchangeState(a, waunasAuthenticationVerify), c.Claimed);
    EXPECT_EQ(authentication.GetState(TqrvWebAuthnTime{}), c.Authentication);
    if (!c.Claimed) {
      EXPECT_EQ(a, c.Authentication);
    }
    EXPECT_EQ(calls, 2);
  }
  // The expiry change and a record no longer in its options state never
  // reach the server.
  TqrvWebAuthn_Authentication authentication;
  // The step throws if it is ever called. Both exchanges below succeed or fail without it.
  authentication.SetClaimStep([]() -> TqrvPendingClaim { throw EqrvStoreUnavailable("not called"); });
  TqrvWebAuthnAuthenticationState a = waunasAuthenticationOptions;
  EXPECT_TRUE(authentication.CompareExchangeState(a, waunasAuthenticationOptionsExpired));
  a = waunasAuthenticationOptions;
  // The record is already expired, so the change from options fails locally and a reports expired.
  EXPECT_FALSE(authentication.CompareExchangeState(a, waunasAuthenticationVerify));
  EXPECT_EQ(a, waunasAuthenticationOptionsExpired);
}

TEST(ModelStores, Credentials) {
  TqrvWebAuthn_Credentials store;
  auto record = Record("u1", "c1", "Alice");
  auto first = store.AddCredential(record);
  // Changing the caller's record afterwards does not reach the store, because AddCredential keeps
  // its own copy.
  record.Username = "changed later";  // the store has its own copy
  EXPECT_EQ(first->CredentialRecord().Username, "Alice");
  // A credential's ID() is its UserId, so uniqueness is per user id and the error message names
  // the user id.
  EXPECT_EQ(first->ID(), "u1");
  // A second credential for the same user id is refused, even with another id.
  EXPECT_EQ(Message([&] { store.AddCredential(Record("u1", "c2", "Alice")); }), "The Credential Id u1 already exists.");
  EXPECT_EQ(store.Count(), 1);
  store.AddCredential(Record("u2", "c2", "bob"));

  EXPECT_EQ(store.GetCredentialByUserId("u2")->CredentialRecord().CredentialId, "c2");
  EXPECT_EQ(store.GetCredentialByUserId("U2"), nullptr);
  EXPECT_EQ(store.GetCredentialByCredentialId("c1"), first);
  EXPECT_EQ(store.GetCredentialByCredentialId("C1"), nullptr);
  EXPECT_EQ(store.GetCredentialByUserName("Alice"), first);
  EXPECT_EQ(store.GetCredentialByUserName("alice"), nullptr);  // case-sensitive
  EXPECT_EQ(store.GetCredentialByUserName("ALICE"), nullptr);

  TqrvWebAuthn_AllowCredentials allow;
  // The allow entry takes the record's id and type and splits Transports into items; the quoted
  // "smart card" comes back as one unquoted item.
  allow.AddCredential(*first);
  ASSERT_EQ(allow.Count(), 1);
  EXPECT_EQ(allow[0].Id, "c1");
  EXPECT_EQ(allow[0]._Type, "public-key");
  EXPECT_EQ(allow[0].Transports, (std::vector<std::string>{"usb", "smart card"}));
}

// Mend: pending stores sweep old records and are capped.
TEST(ModelStores, CapAndSweep) {
  TqrvWebAuthn_Registrations store;
  store.SetMaxPending(3);
  // With the cap at 3, the fourth add drops the oldest record, a.
  for (const char* c : {"a", "b", "c", "d"}) AddReg(store, c);
  EXPECT_EQ(store.Count(), 3);
  EXPECT_EQ(store.GetRegistration("a"), nullptr);  // the oldest went
  EXPECT_NE(store.GetRegistration("d"), nullptr);

  // A record dropped while held stays usable for its holder.
  auto held = store.GetRegistration("b");
  // The store now holds b, c and d, so adding e drops b; only the store's reference goes, and held
  // keeps the object alive.
  AddReg(store, "e");
  EXPECT_EQ(store.GetRegistration("b"), nullptr);
  EXPECT_EQ(held->Response()->Challenge, "b");

  TqrvWebAuthn_Registrations sweep;
  sweep.SetTimeout(1000);
  // Sweep removes a record once its ExpiresAt lies more than SweepAfter in the past: old at 11s
  // goes, recent at 9s stays. The return value is the number removed.
  sweep.SetSweepAfter(10s);
  auto old = AddReg(sweep, "old");
  auto recent = AddReg(sweep, "recent");
  const auto now = TqrvWebAuthnClock::now();
  old->ExpiresAt = now - 11s;
  recent->ExpiresAt = now - 9s;
  // Expired but not yet swept: still there, still reports expiry.
  EXPECT_EQ(sweep.GetRegistrationState("recent"), waunrsRegistrationOptionsExpired);
  EXPECT_EQ(sweep.Sweep(now), 1);
  EXPECT_EQ(sweep.GetRegistration("old"), nullptr);
  EXPECT_EQ(sweep.GetRegistrationState("recent"), waunrsRegistrationOptionsExpired);

  // Default margin: one Timeout, at least a minute.
  TqrvWebAuthn_Registrations defaults;
  EXPECT_EQ(defaults.MaxPending(), 100000u);
  // With a 1 ms Timeout the one-minute floor sets the margin, so the record is kept 59s past
  // expiry and removed at 61s.
  defaults.SetTimeout(1);
  auto r = AddReg(defaults, "r");
  EXPECT_EQ(defaults.Sweep(r->ExpiresAt + 59s), 0);
  EXPECT_EQ(defaults.Sweep(r->ExpiresAt + 61s), 1);
}

// A used ceremony leaves the list at the next sweep; a marker answers for it
// (a record in its verify state, without options or credentials) until it
// would have been swept, and refuses its challenge to a new add.
TEST(ModelStores, UsedCeremonyKeepsOnlyItsMarker) {
  TqrvWebAuthn_Registrations registrations;
  registrations.SetTimeout(1000);
  registrations.SetSweepAfter(10s);
  auto used = AddReg(registrations, "used");
  auto pending = AddReg(registrations, "pending");
  TqrvWebAuthnRegistrationState expected = waunrsRegistrationOptions;
  ASSERT_TRUE(used->CompareExchangeState(expected, waunrsRegistrationVerify));
  const auto now = TqrvWebAuthnClock::now();
  // The claimed record leaves the list without counting as swept (0 returned) and leaves one
  // marker behind, so Count drops to 1.
  EXPECT_EQ(registrations.Sweep(now), 0);
  EXPECT_EQ(registrations.Count(), 1);
  EXPECT_EQ(registrations.FinishedCount(), 1u);
  EXPECT_EQ(used->Response()->Challenge, "used");  // the holder's record is untouched
  // The marker is a separate object with the same ID and no request or response, and it reports
  // verify at any time.
  auto marker = registrations.GetRegistration("used");
  ASSERT_NE(marker, nullptr);
  EXPECT_NE(marker, used);
  EXPECT_EQ(marker->ID(), "used");
  EXPECT_EQ(marker->Response(), nullptr);
  EXPECT_EQ(marker->Request(), nullptr);
  EXPECT_EQ(marker->GetState(now + 1h), waunrsRegistrationVerify);
  expected = waunrsRegistrationOptions;
  // An exchange on the marker fails and reports verify, so the same challenge cannot be verified a
  // second time.
  EXPECT_FALSE(marker->CompareExchangeState(expected, waunrsRegistrationVerify));
  EXPECT_EQ(expected, waunrsRegistrationVerify);
  EXPECT_EQ(registrations.GetRegistrationState("pending"), waunrsRegistrationOptions);
  EXPECT_EQ(registrations.GetRegistration("nothing"), nullptr);
  // The marker still holds the challenge, so adding it again throws.
  EXPECT_THROW(AddReg(registrations, "used"), EqrvError);
  // Gone with the margin, as the record would have gone (kept in whole
  // seconds, so up to two seconds later).
  registrations.Sweep(used->ExpiresAt + 9s);
  EXPECT_EQ(registrations.FinishedCount(), 1u);
  registrations.Sweep(used->ExpiresAt + 12s);
  EXPECT_EQ(registrations.FinishedCount(), 0u);
  EXPECT_EQ(registrations.GetRegistration("used"), nullptr);

  TqrvWebAuthn_Authentications authentications;
  // An empty response gives the empty challenge, which serves as a key like any other.
  auto login = authentications.AddAuthentication(std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>(),
                                                 std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>(),
                                                 std::shared_ptr<TqrvWebAuthn_Credential>());
  ASSERT_EQ(login->ID(), "");
  TqrvWebAuthnAuthenticationState state = waunasAuthenticationOptions;
  ASSERT_TRUE(login->CompareExchangeState(state, waunasAuthenticationVerify));
  // Many used ceremonies: the table grows and every marker is found.
  std::vector<std::shared_ptr<TqrvWebAuthn_Authentication>> logins;
  // 3000 adds with two of every three claimed: 2000 markers, plus the earlier empty-key login,
  // make 2001, and the 1000 unclaimed records stay pending.
  for (int i = 0; i < 3000; ++i) {
    auto response = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
    response->Challenge = "c" + std::to_string(i);
    logins.push_back(authentications.AddAuthentication(std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>(),
                                                       std::move(response), std::shared_ptr<TqrvWebAuthn_Credential>()));
    if (i % 3 != 0) {
      state = waunasAuthenticationOptions;
      ASSERT_TRUE(logins.back()->CompareExchangeState(state, waunasAuthenticationVerify));
    }
  }
  authentications.Sweep(TqrvWebAuthnClock::now());
  EXPECT_EQ(authentications.Count(), 1000);
  EXPECT_EQ(authentications.FinishedCount(), 2001u);
  for (int i = 0; i < 3000; ++i) {
    auto found = authentications.GetAuthentication("c" + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    // Keys with i divisible by 3 are still real pending records with a response; the rest are
    // answered by markers without one.
    EXPECT_EQ(found->GetState(), i % 3 ? waunasAuthenticationVerify : waunasAuthenticationOptions) << i;
    EXPECT_EQ(found->Response() != nullptr, i % 3 == 0) << i;
  }
}

// The look-ups by user name and credential id go through an index: they
// answer as a scan of the list would, in list order, after every kind of
// change to the store.
TEST(ModelStores, CredentialLookupsFollowTheList) {
  TqrvWebAuthn_Credentials store;
  // Joins the credential ids the store returns for a user name, in the order it returns them.
  auto ids = [&](const std::string& aUserName) {
    std::string joined;
    for (const auto& credential : store.GetCredentialsByUserName(aUserName))
      joined += credential->CredentialRecord().CredentialId + " ";
    return joined;
  };
  store.AddCredential(Record("u1", "c1", "alice"));
  store.AddCredential(Record("u2", "c2", "bob"));
  EXPECT_EQ(ids("alice"), "c1 ");  // the index is built here
  store.AddCredential(Record("u3", "c3", "alice"));
  store.AddCredential(Record("u4", "c4", "alice"));
  EXPECT_EQ(ids("alice"), "c1 c3 c4 ");
  EXPECT_EQ(store.GetCredentialByUserName("alice")->CredentialRecord().CredentialId, "c1");
  EXPECT_EQ(store.GetCredentialByCredentialId("c4")->CredentialRecord().UserId, "u4");

  struct Step {
    const char* What;
    std::function<void()> Change;
    const char* Alice;
  };
  // Each step changes the store by a different route; afterwards the index answer for alice must
  // equal both the expected ids and a scan of Snapshot().
  const Step steps[] = {
      {"delete by user id", [&] { store.DeleteItem("u1"); }, "c3 c4 "},
      {"add again", [&] { store.AddCredential(Record("u1", "c1", "alice")); }, "c3 c4 c1 "},
      {"delete by index", [&] { store.DeleteItem(0); }, "c3 c4 c1 "},  // u2, bob's
      {"delete through the base", [&] { static_cast<TqrvQueueBase&>(store).DeleteItem("u3"); }, "c4 c1 "},
      {"add through the base",
       [&] {
         auto credential = std::make_shared<TqrvWebAuthn_Credential>();
         credential->SetCredentialRecord(Record("u5", "c5", "alice"));
         // Adding through TqrvQueueBase bypasses AddCredential, yet the index must still pick up
         // c5.
         static_cast<TqrvQueueBase&>(store).AddItemUnique(credential);
       },
       "c4 c1 c5 "},
      {"raw view", [&] { auto items = store.Locked(); std::swap(items->front(), items->back()); }, "c5 c1 c4 "},
      {"renamed in place", [&] { store.GetCredentialByUserId("u4")->CredentialRecord().Username = "carol"; }, "c5 c1 "},
      {"sorted", [&] {
         // The list is u5, u1, u4, which get orders 0, -1, -2; sorting with true reverses it to
         // u4, u1, u5, so alice's ids read c1 c5.
         for (int i = 0; i < store.Count(); ++i) store.GetItem(i)->SetOrder(-i);
         store.SortByOrder(true);
       },
       "c1 c5 "},
      {"cleared", [&] { store.Clear(); }, ""},
  };
  for (const Step& step : steps) {
    step.Change();
    EXPECT_EQ(ids("alice"), step.Alice) << step.What;
    // The answer a scan gives.
    std::string scanned;
    // A plain scan of Snapshot() in list order gives the reference answer the index must match.
    for (const auto& item : store.Snapshot())
      if (auto credential = std::dynamic_pointer_cast<TqrvWebAuthn_Credential>(item);
          credential && credential->CredentialRecord().Username == "alice")
        scanned += credential->CredentialRecord().CredentialId + " ";
    EXPECT_EQ(scanned, step.Alice) << step.What;
  }
  // After Clear both indexed look-ups return null, so no stale entry is left.
  EXPECT_EQ(store.GetCredentialByUserName("alice"), nullptr);
  EXPECT_EQ(store.GetCredentialByCredentialId("c1"), nullptr);
}

// Mend: a UTF-8 user name survives options -> record -> credential file ->
// the store's name look-up -> allow list.
TEST(ModelStores, Utf8UserNameEndToEnd) {
  for (const std::string name : {"Jos\xC3\xA9", "\xE6\xB8\xA1\xE8\xBE\xBA"}) {
    SCOPED_TRACE(name);
    TqrvWebAuthn_RegistrationOptions_Request request;
    // Options requests use the lower-case key "username", while the credential file writes
    // "UserName".
    request.ReadJSON("{\"username\":\"" + name + "\"}");
    ASSERT_EQ(request.Username, name);
    TqrvWebAuthn_RegistrationOptions_Response options;
    options.User.Name = request.Username;
    options.User.DisplayName = request.Username;
    TqrvJSON body(options.AsJSON());
    EXPECT_EQ(body.Node("user")->Node("name")->Value(), name);

    auto record = Record("u1", "c1", options.User.Name);
    const std::string file = record.AsJSON();
    EXPECT_NE(file.find("\"UserName\":\"" + name + "\""), std::string::npos);
    TqrvWebAuthn_CredentialRecord loaded;
    loaded.ReadJSON(file);
    EXPECT_EQ(loaded.Username, name);

    TqrvWebAuthn_Credentials store;
    store.AddCredential(loaded);
    TqrvWebAuthn_AuthenticationOptions_Request login;
    login.ReadJSON("{\"username\":\"" + name + "\"}");
    auto found = store.GetCredentialByUserName(login.Username);
    ASSERT_TRUE(found);
    TqrvWebAuthn_AuthenticationOptions_Response response;
    response.AllowCredentials.AddCredential(*found);
    // The allow list entry is written with id, type and a transports array, with "smart card" as a
    // single string.
    EXPECT_NE(response.AsJSON().find("{\"id\":\"c1\",\"type\":\"public-key\",\"transports\":[\"usb\",\"smart card\"]}"),
              std::string::npos);
  }
}

// Claims, look-ups and sweeps together: a used ceremony reads as used
// whether its record or its marker answers, and the holder's record stays whole.
TEST(ModelStores, ConcurrentClaimsAndSweeps) {
  TqrvWebAuthn_Registrations store;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // The sweeper runs with the default margin of at least a minute, so it can turn claimed records
  // into markers but never drops them during the run.
  std::thread sweeper([&] {
    while (!done.load()) store.Sweep(TqrvWebAuthnClock::now());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(t) + ":" + std::to_string(i);
        auto held = AddReg(store, key);
        TqrvWebAuthnRegistrationState state = waunrsRegistrationOptions;
        if (!held->CompareExchangeState(state, waunrsRegistrationVerify)) ++failures;
        auto again = store.GetRegistration(key);
        // Whether the sweeper has already replaced the record with its marker or not, the read
        // must show verify and never a missing key.
        if (!again || again->GetState() != waunrsRegistrationVerify) ++failures;
        if (held->Response()->Challenge != key) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done.store(true);
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
  // The final sweep turns all 4 × 300 claimed records into markers; none is old enough to drop, so
  // 1200 markers remain and no pending record does.
  store.Sweep(TqrvWebAuthnClock::now());
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.FinishedCount(), 1200u);
}

TEST(ModelStores, ConcurrentAddsAndLookups) {
  TqrvWebAuthn_Registrations store;
  // 800 adds compete for 50 places. A key can be evicted by another thread's add before it is
  // read, so the test only requires some reads to succeed.
  store.SetMaxPending(50);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        AddReg(store, key);
        if (auto r = store.GetRegistration(key)) {
          if (r->GetState() == waunrsRegistrationOptions && r->Response()->Challenge == key) ++found;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.Count(), 50);
  EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace qrv
