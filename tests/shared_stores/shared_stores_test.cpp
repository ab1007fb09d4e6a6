// Several server instances sharing their pending ceremonies in Redis and
// their credentials in PostgreSQL, through the real HTTPS endpoints, on the
// private servers the test command starts: ceremonies started on one
// instance finish on another, a challenge is used once across instances,
// counters are shared, and a store that goes down answers 503 until it is
// back. Skipped, saying why, when redis-server or PostgreSQL is not
// installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../webauthn_api/HttpsTestSupport.h"
#include "PrivateServers.h"
#include "SoftAuthenticator.h"
#include "qrvCredentialRepository_PostgreSQL.h"
#include "qrvEventLoop.h"
#include "qrvPendingCeremonies_Redis.h"
#include "qrvWebAuthnDemo.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testhttps::ErrorOf;
using testhttps::HttpsPost;
using testhttps::JsonString;
using testhttps::THttpAnswer;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

std::string UsedAuthenticationText() {
  return Format(messages::SInvalidValueExpected, "State",
                AuthenticationStateToText(waunasAuthenticationVerify).c_str(), "authentication_options");
}

class SharedStores : public ::testing::Test {
 protected:
  // The shared servers of the test command; a test with servers of its own
  // passes their addresses.
  void SetUp() override {
    std::string why;
    FRedis = testservers::Address("redis", why);
    if (FRedis.empty()) GTEST_SKIP() << why;
    const std::string postgres = testservers::Address("postgres", why);
    if (postgres.empty()) GTEST_SKIP() << why;
    FPostgres = testservers::NewDatabase(postgres);
    testhttps::WriteServerPEM(FFolder.File("qrv.pem"));
  }

  // One instance: its own port and files, the shared stores.
  struct TInstance {
    std::unique_ptr<TqrvWebAuthnDemo> Demo;
    int Port = 0;
  };
  TInstance StartInstance(const std::string& aName, const std::string& aRedis, const std::string& aPostgres) {
    TInstance instance;
    instance.Port = FreePort();
    instance.Demo = std::make_unique<TqrvWebAuthnDemo>(FLoop, [this](const std::string& aEntry) { FLog.push_back(aEntry); });
    TqrvWebAuthnDemo& demo = *instance.Demo;
    demo.SetCertificateFile(FFolder.File("qrv.pem"));
    demo.SetCredentialFile(FFolder.File(aName + "-credential.txt"));
    demo.SetCredentialDatabase(FFolder.File(aName + "-credentials.db"));
    demo.SetCeremonyStore(aRedis);
    demo.SetCredentialStore(aPostgres);
    demo.SetDefaultPort(std::to_string(instance.Port));
    demo.Start();
    FLoop->ProcessPending();
    return instance;
  }
  TInstance StartInstance(const std::string& aName) { return StartInstance(aName, FRedis, FPostgres); }

  static THttpAnswer Post(const TInstance& aTo, const std::string& aPath, const std::string& aBody) {
    return HttpsPost(static_cast<std::uint16_t>(aTo.Port), aPath, aBody);
  }
  static THttpAnswer RegistrationOptions(const TInstance& aTo, const std::string& aUser) {
    return Post(aTo, qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"" + aUser + "\",\"algorithms\":[]}");
  }
  static THttpAnswer LoginOptions(const TInstance& aTo, const std::string& aUser) {
    return Post(aTo, qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"" + aUser + "\"}");
  }
  // Options from aFrom, verification on aTo.
  static THttpAnswer Register(const TInstance& aFrom, const TInstance& aTo, const std::string& aUser,
                              softauth::SoftAuthenticator& aAuthenticator) {
    const THttpAnswer options = RegistrationOptions(aFrom, aUser);
    EXPECT_EQ(options.Status, 200) << options.Body;
    return Post(aTo, qrvWebAuthnRegistrationVerifyEndpoint,
                aAuthenticator.RegistrationResponse(JsonString(options.Body, "challenge")));
  }
  static std::string Assertion(const TInstance& aFrom, const std::string& aUser,
                               softauth::SoftAuthenticator& aAuthenticator, std::uint32_t aSignCount) {
    const THttpAnswer options = LoginOptions(aFrom, aUser);
    EXPECT_EQ(options.Status, 200) << options.Body;
    softauth::AssertionSpec spec;
    spec.SignCount = aSignCount;
    return aAuthenticator.AssertionResponse(JsonString(options.Body, "challenge"), spec);
  }
  bool Logged(const std::string& aPrefix) {
    FLoop->ProcessPending();
    for (const std::string& entry : FLog)
      if (entry.rfind(aPrefix, 0) == 0) return true;
    return false;
  }

  std::string FRedis, FPostgres;
  testhttps::TTempFolder FFolder;
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  std::shared_ptr<TqrvEventLoop> FLoop = std::make_shared<TqrvEventLoop>();
  std::vector<std::string> FLog;
};

TEST_F(SharedStores, CeremoniesStartedOnOneInstanceFinishOnTheOther) {
  TInstance a = StartInstance("a"), b = StartInstance("b");
  softauth::SoftAuthenticator authenticator;

  // Registration options from A, verified on B; its replay on A is refused
  // with the state text of a used registration.
  const THttpAnswer options = RegistrationOptions(a, "alice");
  ASSERT_EQ(options.Status, 200) << options.Body;
  const std::string body = authenticator.RegistrationResponse(JsonString(options.Body, "challenge"));
  const THttpAnswer registered = Post(b, qrvWebAuthnRegistrationVerifyEndpoint, body);
  ASSERT_EQ(registered.Status, 200) << registered.Body;
  const THttpAnswer again = Post(a, qrvWebAuthnRegistrationVerifyEndpoint, body);
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(ErrorOf(again.Body),
            Format(messages::SInvalidValueExpected, "State",
                   RegistrationStateToText(waunrsRegistrationVerify).c_str(), "registration_options"));

  // Registered through B, the credential logs in through A, then through B;
  // A sees B's counter, and a clone replaying it on A is refused.
  EXPECT_EQ(Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, Assertion(b, "alice", authenticator, 3)).Status, 200);
  EXPECT_EQ(Post(b, qrvWebAuthnAuthenticationVerifyEndpoint, Assertion(a, "alice", authenticator, 9)).Status, 200);
  EXPECT_EQ(a.Demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64())->Record.SignCount, 9u);
  const THttpAnswer clone = Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, Assertion(a, "alice", authenticator, 9));
  EXPECT_EQ(clone.Status, 400);
  EXPECT_EQ(ErrorOf(clone.Body), "The value of authData.Signcount: 9 is equal or less than credentialRecord.Signcount: 9.");
  // Exclusion lists come from the shared credentials too.
  EXPECT_NE(RegistrationOptions(b, "alice").Body.find(authenticator.CredentialIdB64()), std::string::npos);
}

TEST_F(SharedStores, AnAssertionVerifiedOnOneInstanceIsRefusedOnTheOther) {
  TInstance a = StartInstance("a"), b = StartInstance("b");
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register(a, a, "bob", authenticator).Status, 200);
  const std::string assertion = Assertion(a, "bob", authenticator, 1);
  const THttpAnswer first = Post(b, qrvWebAuthnAuthenticationVerifyEndpoint, assertion);
  ASSERT_EQ(first.Status, 200) << first.Body;
  for (const TInstance* replayOn : {&a, &b}) {
    const THttpAnswer replay = Post(*replayOn, qrvWebAuthnAuthenticationVerifyEndpoint, assertion);
    EXPECT_EQ(replay.Status, 400);
    EXPECT_EQ(ErrorOf(replay.Body), UsedAuthenticationText());
  }
  // A challenge no instance issued is not found, as on one instance.
  const THttpAnswer unknown = Post(b, qrvWebAuthnAuthenticationVerifyEndpoint,
                                   authenticator.AssertionResponse(std::string(64, 'a')));
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(ErrorOf(unknown.Body), Format(messages::SObjectNotFound, "Authentication"));
}

TEST_F(SharedStores, ExpiredCeremoniesKeepTheirStateText) {
  TInstance a = StartInstance("a"), b = StartInstance("b");
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register(a, b, "carol", authenticator).Status, 200);
  a.Demo->WebAuthnServer().EditWebAuthnOptions([](TqrvWSWebAuthn_Options& o) { o.SetTimeout(1); });
  const THttpAnswer options = LoginOptions(a, "carol");
  const std::string challenge = JsonString(options.Body, "challenge");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const THttpAnswer late = Post(b, qrvWebAuthnAuthenticationVerifyEndpoint, authenticator.AssertionResponse(challenge));
  EXPECT_EQ(late.Status, 400);
  EXPECT_EQ(ErrorOf(late.Body), Format(messages::SAuthenticationExpired, challenge.c_str()));

  const THttpAnswer registration = RegistrationOptions(a, "dave");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  softauth::SoftAuthenticator other;
  const THttpAnswer lateRegistration = Post(
      b, qrvWebAuthnRegistrationVerifyEndpoint, other.RegistrationResponse(JsonString(registration.Body, "challenge")));
  EXPECT_EQ(lateRegistration.Status, 400);
  EXPECT_EQ(ErrorOf(lateRegistration.Body), Format(messages::SInvalidValue, "ClientDataJSON.Challenge"));
}

TEST_F(SharedStores, ParallelVerificationsOfOneAssertionOnTwoInstancesPassOnce) {
  TInstance a = StartInstance("a"), b = StartInstance("b");
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register(a, b, "erin", authenticator).Status, 200);
  const std::string assertion = Assertion(b, "erin", authenticator, 1);

  constexpr int kVerifications = 100;
  std::atomic<bool> go{false};
  std::vector<THttpAnswer> answers(kVerifications);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVerifications; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] =
          Post(i % 2 ? a : b, qrvWebAuthnAuthenticationVerifyEndpoint, assertion);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  int passed = 0;
  for (const THttpAnswer& answer : answers) {
    if (answer.Status == 200) {
      ++passed;
    } else {
      EXPECT_EQ(answer.Status, 400);
      EXPECT_EQ(ErrorOf(answer.Body), UsedAuthenticationText());
    }
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(b.Demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64())->Record.SignCount, 1u);
}

// A store stopped mid-run: 503 and a log line while it is down, the next
// ceremony passes once it is back (same address, nothing restarted here).
TEST_F(SharedStores, RedisDownGives503AndTheInstanceRecovers) {
  testservers::TOwnServers own;
  std::string why;
  const std::string redis = own.Start("redis", why);
  ASSERT_FALSE(redis.empty()) << why;
  TInstance a = StartInstance("a", redis, FPostgres);
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register(a, a, "frank", authenticator).Status, 200);
  const std::string pending = Assertion(a, "frank", authenticator, 1);

  own.Stop("redis");
  const THttpAnswer options = LoginOptions(a, "frank");
  EXPECT_EQ(options.Status, 503);
  EXPECT_NE(ErrorOf(options.Body).find("Ceremony store unavailable: redis://127.0.0.1:"), std::string::npos)
      << options.Body;
  EXPECT_EQ(Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, pending).Status, 503);
  EXPECT_TRUE(Logged("#store_unavailable: Ceremony store unavailable: "));

  own.Restart("redis");  // empty: the pending ceremony went with it
  const THttpAnswer lost = Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, pending);
  EXPECT_EQ(lost.Status, 400);
  EXPECT_EQ(ErrorOf(lost.Body), Format(messages::SObjectNotFound, "Authentication"));
  EXPECT_EQ(Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, Assertion(a, "frank", authenticator, 2)).Status, 200);
}

TEST_F(SharedStores, PostgreSQLDownGives503AndTheInstanceRecovers) {
  testservers::TOwnServers own;
  std::string why;
  const std::string postgres = own.Start("postgres", why);
  ASSERT_FALSE(postgres.empty()) << why;
  TInstance a = StartInstance("a", FRedis, postgres);
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register(a, a, "grace", authenticator).Status, 200);
  const std::string pending = Assertion(a, "grace", authenticator, 1);

  own.Stop("postgres");
  const THttpAnswer options = LoginOptions(a, "grace");
  EXPECT_EQ(options.Status, 503);
  EXPECT_NE(ErrorOf(options.Body).find("Credential store unavailable: "), std::string::npos) << options.Body;
  // The signature checks out, but the counter cannot be saved.
  EXPECT_EQ(Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, pending).Status, 503);
  EXPECT_TRUE(Logged("#store_unavailable: Credential store unavailable: "));

  own.Restart("postgres");
  EXPECT_EQ(Post(a, qrvWebAuthnAuthenticationVerifyEndpoint, Assertion(a, "grace", authenticator, 2)).Status, 200);
  EXPECT_EQ(a.Demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64())->Record.SignCount, 2u);
}

// ---- The stores on their own ----------------------------------------------------------------

TEST(PostgreSQLCredentialRepository, MigratesOnceAndRefusesNewerSchemas) {
  std::string why;
  const std::string server = testservers::Address("postgres", why);
  if (server.empty()) GTEST_SKIP() << why;
  const std::string database = testservers::NewDatabase(server);
  {
    // Two instances starting together migrate once and share the table.
    TqrvPostgreSQLCredentialRepository first(database), second(database);
    std::thread other([&] { EXPECT_EQ(second.Count(), 0u); });
    EXPECT_EQ(first.Count(), 0u);
    other.join();
    TqrvStoredCredential credential;
    credential.Record.CredentialId = "id-1";
    credential.Record.Username = "u";
    first.Add(credential);
    EXPECT_EQ(second.FindByCredentialId("id-1")->Record.Username, "u");
  }
  TqrvPGconn connection(PQconnectdb(database.c_str()));
  TqrvPGresult version(PQexec(connection.get(), "SELECT version FROM qrv_schema_version"));
  ASSERT_EQ(PQntuples(version.get()), 1);
  EXPECT_STREQ(PQgetvalue(version.get(), 0, 0), "2");
  TqrvPGresult(PQexec(connection.get(), "UPDATE qrv_schema_version SET version = 3"));
  TqrvPostgreSQLCredentialRepository newer(database);
  try {
    newer.Count();
    FAIL() << "a newer schema was used";
  } catch (const EqrvStorageError& e) {
    EXPECT_NE(std::string(e.what()).find("has schema version 3; this program knows up to 2."), std::string::npos)
        << e.what();
  }
}

// What the engine reads back at verification is what it stored; a Redis
// that stops answering (every client paused) gives EqrvStoreUnavailable after
// the pool's command timeout instead of a hang, and the store answers again
// once Redis does.
TEST(RedisPendingStores, KeepTheRecordsAndSurviveASlowRedis) {
  testservers::TOwnServers own;
  std::string why;
  const std::string url = own.Start("redis", why);
  if (url.empty()) GTEST_SKIP() << why;
  auto pool = std::make_shared<TqrvRedisPool>(ParseRedisURL(url), 4, std::chrono::milliseconds(300));
  TqrvRedisRegistrations registrations(pool);
  TqrvRedisAuthentications authentications(pool);

  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  request->Username = "ann \"A\"\n";
  request->UserVerification = waunuvDiscouraged;
  request->Hints = {"security-key", "hybrid"};
  auto response = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  response->Challenge = "c-registration";
  response->User.Id = "u1";
  response->User.Name = request->Username;
  response->PubKeyCredParams.AddAlgorithm(waunalgES256);
  registrations.AddRegistration(std::move(request), std::move(response));
  EXPECT_EQ(Message([&] {
              auto again = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
              again->Challenge = "c-registration";
              registrations.AddRegistration(std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>(),
                                            std::move(again));
            }),
            "Challenge c-registration already exists.");
  EXPECT_FALSE(registrations.GetRegistration("c-other"));

  TqrvWebAuthn_CredentialRecord record;
  record.CredentialId = "cred-1";
  record.UserId = "u1";
  record.Username = "ann";
  record.SignCount = 41;
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials{std::make_shared<TqrvWebAuthn_Credential>()};
  credentials.front()->SetCredentialRecord(record);
  auto loginRequest = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  loginRequest->Username = "ann";
  auto loginResponse = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  loginResponse->Challenge = "c-login";
  loginResponse->RpId = "localhost";
  loginResponse->AllowCredentials.AddCredential(*credentials.front());
  authentications.AddAuthentication(std::move(loginRequest), std::move(loginResponse), credentials);

  TqrvRedisPool admin(ParseRedisURL(url));
  admin.Command({"CLIENT", "PAUSE", "1500"});
  EXPECT_THROW(registrations.GetRegistration("c-registration"), EqrvStoreUnavailable);
  std::shared_ptr<TqrvWebAuthn_Registration> found;
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    try {
      found = registrations.GetRegistration("c-registration");
    } catch (const EqrvStoreUnavailable&) {
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Request()->Username, "ann \"A\"\n");
  EXPECT_EQ(found->Request()->UserVerification, waunuvDiscouraged);
  EXPECT_EQ(found->Request()->Hints, (std::vector<std::string>{"security-key", "hybrid"}));
  EXPECT_EQ(found->Response()->User.Id, "u1");
  EXPECT_TRUE(found->Response()->PubKeyCredParams.AlgorithmExists(waunalgES256));
  EXPECT_FALSE(found->Response()->PubKeyCredParams.AlgorithmExists(waunalgRS256));
  EXPECT_EQ(found->GetState(), waunrsRegistrationOptions);

  const auto login = authentications.GetAuthentication("c-login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Request()->Username, "ann");
  EXPECT_EQ(login->Response()->RpId, "localhost");
  ASSERT_TRUE(login->Response()->AllowCredentials.GetCredential("cred-1"));
  ASSERT_EQ(login->Credentials().size(), 1u);
  EXPECT_EQ(login->Credential()->CredentialRecord().SignCount, 41u);
  // Claimed once; a second read sees the marker.
  TqrvWebAuthnAuthenticationState state = waunasAuthenticationOptions;
  EXPECT_TRUE(login->CompareExchangeState(state, waunasAuthenticationVerify));
  EXPECT_EQ(authentications.GetAuthentication("c-login")->GetState(), waunasAuthenticationVerify);
}

TEST(SharedStoreAddresses, AreReadOrRefused) {
  struct Case {
    const char* URL;
    const char* Description;  // nullptr: refused
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", "redis://127.0.0.1:6380/2"},
      {"redis://cache", "redis://cache:6379/0"},
      {"redis://:secret@cache:7000", "redis://cache:7000/0"},
      {"redis://[::1]:6379/1", "redis://[::1]:6379/1"},
      {"redis://cache:0/1", nullptr},
      {"redis://cache:99999", nullptr},
      {"redis://cache/x", nullptr},
      {"redis://", nullptr},
      {"http://cache:6379", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    if (c.Description) {
      EXPECT_EQ(ParseRedisURL(c.URL).Description(), c.Description);
    } else {
      EXPECT_THROW(ParseRedisURL(c.URL), EqrvError);
    }
  }
  EXPECT_EQ(ParseRedisURL("redis://:secret@cache:7000").Password, "secret");
  // A refused address is shown without its password.
  EXPECT_THAT([] { ParseRedisURL("redis://qrv:secret@cache:port"); },
              ThrowsMessage<EqrvError>(StrEq("Ceremony store: 'redis://***@cache:port' is not a Redis address "
                                             "(redis://host:port/database).")));
  EXPECT_THROW(TqrvPostgreSQLCredentialRepository("postgresql://[broken"), EqrvError);
  EXPECT_EQ(TqrvPostgreSQLCredentialRepository("postgresql://qrv:secret@db.example:5433/creds").Description(),
            "postgresql://qrv@db.example:5433/creds");
}

// Nothing listens: a clear EqrvStoreUnavailable at once, no hang.
TEST(SharedStoreAddresses, UnreachableServersAreUnavailable) {
  const std::string port = std::to_string(FreePort());
  auto pool = std::make_shared<TqrvRedisPool>(ParseRedisURL("redis://127.0.0.1:" + port + "/0"));
  TqrvRedisAuthentications authentications(pool);
  EXPECT_THROW(authentications.GetAuthentication("abc"), EqrvStoreUnavailable);
  TqrvPostgreSQLCredentialRepository repository("postgresql://postgres@127.0.0.1:" + port + "/postgres");
  EXPECT_THROW(repository.Count(), EqrvStoreUnavailable);
}

}  // namespace
}  // namespace qrv
