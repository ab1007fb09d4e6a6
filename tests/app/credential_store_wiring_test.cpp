// The programs' credential store through the real HTTPS endpoints: several
// users with several authenticators, logins with and without a user name,
// counters that outlive a restart, clones and racing logins refused, user
// names kept as typed, and the import of an old "credential.txt".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../webauthn_api/HttpsTestSupport.h"
#include "SoftAuthenticator.h"
#include "qrvCredentialFile.h"
#include "qrvCredentialRepository_SQLite.h"
#include "qrvCredentialStore.h"
#include "qrvEventLoop.h"
#include "qrvJSON.h"
#include "qrvWebAuthnDemo.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

using testhttps::ErrorOf;
using testhttps::HttpsPost;
using testhttps::JsonString;
using testhttps::THttpAnswer;

// Binds port 0 on loopback so the kernel picks a free port, reads the chosen port back and closes
// the socket; another process could still take the port before the demo binds it.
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

// The "id" of each entry of the list aMember in an options answer.
std::vector<std::string> ListedIds(const std::string& aBody, const std::string& aMember) {
  TqrvJSON doc;
  doc.Read(aBody);
  std::vector<std::string> ids;
  IqrvObjectJSON list = doc.Node(aMember);
  // A missing member gives a single marker entry instead of an empty list, so a check that expects
  // an empty list fails when the member is absent.
  if (!list) return {"<no " + aMember + ">"};
  for (int i = 0; i < list->Count(); ++i) ids.push_back(list->Item(i)->Node("id")->Value());
  return ids;
}

class CredentialStoreWiring : public ::testing::Test {
 protected:
  // The certificate is written once per fixture, and every StartDemo in the same test shares it.
  CredentialStoreWiring() { testhttps::WriteServerPEM(FFolder.File("qrv.pem")); }

  // Every demo uses the same folder, files and port, so a second StartDemo in one test sees what
  // the first left behind, as after a restart. ProcessPending after Start delivers start-up log
  // entries, such as an import, into FLog.
  std::unique_ptr<TqrvWebAuthnDemo> StartDemo() {
    auto demo = std::make_unique<TqrvWebAuthnDemo>(FLoop, [this](const std::string& aEntry) { FLog.push_back(aEntry); });
    demo->SetCertificateFile(FFolder.File("qrv.pem"));
    demo->SetCredentialFile(FFolder.File("credential.txt"));
    demo->SetCredentialDatabase(FFolder.File("credentials.db"));
    demo->SetDefaultPort(std::to_string(FPort));
    demo->Start();
    FLoop->ProcessPending();
    return demo;
  }

  THttpAnswer Post(const std::string& aPath, const std::string& aBody) {
    return HttpsPost(static_cast<std::uint16_t>(FPort), aPath, aBody);
  }

  // aUserJSON: the user name as it stands between the quotes of the body.
  THttpAnswer RegistrationOptions(const std::string& aUserJSON) {
    // aUserJSON goes into the body unescaped, so a test can pass JSON escapes through to the
    // server.
    return Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"" + aUserJSON + "\",\"algorithms\":[]}");
  }
  // The soft authenticator answers the challenge taken from this registration's own options, so
  // each verify matches the ceremony just started.
  THttpAnswer Register(const std::string& aUserJSON, softauth::SoftAuthenticator& aAuthenticator) {
    const THttpAnswer options = RegistrationOptions(aUserJSON);
    EXPECT_EQ(options.Status, 200) << options.Body;
    return Post(qrvWebAuthnRegistrationVerifyEndpoint,
                aAuthenticator.RegistrationResponse(JsonString(options.Body, "challenge")));
  }
  THttpAnswer LoginOptions(const std::string& aUserJSON) {
    return Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"" + aUserJSON + "\"}");
  }
  // aSpec lets a test choose the signed counter and the user handle of the assertion.
  THttpAnswer Login(const std::string& aUserJSON, softauth::SoftAuthenticator& aAuthenticator,
                    softauth::AssertionSpec aSpec = {}) {
    const THttpAnswer options = LoginOptions(aUserJSON);
    EXPECT_EQ(options.Status, 200) << options.Body;
    return Post(qrvWebAuthnAuthenticationVerifyEndpoint,
                aAuthenticator.AssertionResponse(JsonString(options.Body, "challenge"), aSpec));
  }

  testhttps::TTempFolder FFolder;
  // Members are initialized in declaration order, so FFolder exists before FOffline reads its
  // path.
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  std::shared_ptr<TqrvEventLoop> FLoop = std::make_shared<TqrvEventLoop>();
  std::vector<std::string> FLog;
  // Chosen once per fixture, so a restarted demo in the same test listens on the same port.
  int FPort = FreePort();
};

TEST_F(CredentialStoreWiring, TwoUsersWithTwoAuthenticatorsEach) {
  auto demo = StartDemo();
  softauth::SoftAuthenticator alice1, alice2(-257), bob1, bob2(-257);
  ASSERT_EQ(Register("alice", alice1).Status, 200);
  ASSERT_EQ(Register("bob", bob1).Status, 200);
  ASSERT_EQ(Register("alice", alice2).Status, 200);
  ASSERT_EQ(Register("bob", bob2).Status, 200);

  // Each user's options list that user's credentials, all of them, in order.
  EXPECT_EQ(ListedIds(LoginOptions("alice").Body, "allowCredentials"),
            (std::vector<std::string>{alice1.CredentialIdB64(), alice2.CredentialIdB64()}));
  // The registrations were interleaved between the users, yet each list holds only that user's
  // credentials, in the order they were registered.
  EXPECT_EQ(ListedIds(LoginOptions("bob").Body, "allowCredentials"),
            (std::vector<std::string>{bob1.CredentialIdB64(), bob2.CredentialIdB64()}));
  // A new registration excludes the user's authenticators, nobody else's.
  EXPECT_EQ(ListedIds(RegistrationOptions("alice").Body, "excludeCredentials"),
            (std::vector<std::string>{alice1.CredentialIdB64(), alice2.CredentialIdB64()}));
  // A user with no credentials still gets the member, as an empty list, which ListedIds tells
  // apart from a missing one.
  EXPECT_EQ(ListedIds(RegistrationOptions("carol").Body, "excludeCredentials"), std::vector<std::string>{});

  // Every authenticator logs in as its own user, and not as the other.
  for (auto* authenticator : {&alice1, &alice2}) EXPECT_EQ(Login("alice", *authenticator).Status, 200);
  for (auto* authenticator : {&bob1, &bob2}) EXPECT_EQ(Login("bob", *authenticator).Status, 200);
  const THttpAnswer crossed = Login("alice", bob1);
  EXPECT_EQ(crossed.Status, 400);
  // The error text must match the server's message exactly as it is written.
  EXPECT_EQ(ErrorOf(crossed.Body), "The Credential Id " + bob1.CredentialIdB64() + " does not exists.");

  // An unknown user gets the existing refusal.
  const THttpAnswer unknown = LoginOptions("mallory");
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(ErrorOf(unknown.Body), "Unauthorized HTTP Request.");

  // The same authenticator cannot be registered twice.
  const THttpAnswer again = Register("alice", alice1);
  EXPECT_EQ(again.Status, 400);
  // Still four credentials after the refused duplicate, so the refusal added no record.
  EXPECT_EQ(demo->CredentialRepository()->Count(), 4u);
}

// A login's answer lists the user's credentials as the store has them (with
// this login's counter and time), nobody else's, and no key material.
TEST_F(CredentialStoreWiring, LoginAnswerListsTheUsersCredentials) {
  auto demo = StartDemo();
  softauth::SoftAuthenticator ida1, ida2(-257), jon;
  ASSERT_EQ(Register("ida", ida1).Status, 200);
  ASSERT_EQ(Register("jon", jon).Status, 200);
  ASSERT_EQ(Register("ida", ida2).Status, 200);

  softauth::AssertionSpec spec;
  spec.SignCount = 9;
  const THttpAnswer login = Login("ida", ida2, spec);
  ASSERT_EQ(login.Status, 200) << login.Body;
  TqrvJSON doc(login.Body);
  ASSERT_TRUE(doc.Node("userName"));
  EXPECT_EQ(doc.Node("userName")->Value(), "ida");
  EXPECT_EQ(doc.Node("credentialId")->Value(), ida2.CredentialIdB64());
  // The login's counter 9 appears both at the top level and in ida2's entry below, while ida1,
  // never used, keeps 0 and a null lastUsedAt.
  EXPECT_EQ(doc.Node("signCount")->Value(), "9");
  IqrvObjectJSON list = doc.Node("credentials");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Count(), 2);
  const std::string ids[] = {ida1.CredentialIdB64(), ida2.CredentialIdB64()};
  for (int i = 0; i < 2; ++i) {
    IqrvObjectJSON item = list->Item(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(item->Node("credentialId")->Value(), ids[i]);
    EXPECT_EQ(item->Node("format")->Value(), "none");
    EXPECT_EQ(item->Node("aaguid")->Value(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(item->Node("authenticatorName")->Value(), "");
    EXPECT_EQ(item->Node("createdAt")->Value().size(), 24u) << item->Node("createdAt")->Value();
    EXPECT_EQ(item->Node("signCount")->Value(), i == 0 ? "0" : "9");
    EXPECT_EQ(item->Node("lastUsedAt")->JSONType() == qrvJSONNull, i == 0);
    // Exactly seven members per entry, which leaves no room for a key or an attestation.
    EXPECT_EQ(item->JSONObject()->Count(), 7);  // no key, no attestation
  }
  EXPECT_EQ(login.Body.find(jon.CredentialIdB64()), std::string::npos);
}

TEST_F(CredentialStoreWiring, ADeletedCredentialCanNoLongerSignIn) {
  auto demo = StartDemo();
  softauth::SoftAuthenticator kept, deleted;
  ASSERT_EQ(Register("alice", kept).Status, 200);
  ASSERT_EQ(Register("alice", deleted).Status, 200);
  FLoop->ProcessPending();
  // The registrations' log entries are flushed and dropped first, so FLog holds only what the
  // deletes produce.
  FLog.clear();
  EXPECT_TRUE(demo->DeleteCredential(deleted.CredentialIdB64()));
  // The second delete finds nothing and returns false, and the log check below shows it writes no
  // entry.
  EXPECT_FALSE(demo->DeleteCredential(deleted.CredentialIdB64()));
  FLoop->ProcessPending();
  EXPECT_EQ(FLog, std::vector<std::string>{"#credential_deleted: " + deleted.CredentialIdB64()});

  EXPECT_EQ(ListedIds(LoginOptions("alice").Body, "allowCredentials"),
            std::vector<std::string>{kept.CredentialIdB64()});
  const THttpAnswer refused = Login("alice", deleted);
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(ErrorOf(refused.Body), "The Credential Id " + deleted.CredentialIdB64() + " does not exists.");
  // Without a user name (a passkey) it is not found either.
  softauth::AssertionSpec spec;
  // The handle is the same user's (taken from the kept credential), so the refusal can only come
  // from the deleted credential id.
  spec.UserHandle = demo->CredentialRepository()->FindByCredentialId(kept.CredentialIdB64())->Record.UserId;
  const THttpAnswer options = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{}");
  EXPECT_EQ(Post(qrvWebAuthnAuthenticationVerifyEndpoint,
                 deleted.AssertionResponse(JsonString(options.Body, "challenge"), spec))
                .Status,
            400);
  EXPECT_EQ(Login("alice", kept).Status, 200);
  // It may be registered again.
  EXPECT_EQ(Register("alice", deleted).Status, 200);
}

TEST_F(CredentialStoreWiring, LoginWithoutAUserNameFindsThePasskey) {
  auto demo = StartDemo();
  softauth::SoftAuthenticator dora, erik;
  ASSERT_EQ(Register("dora", dora).Status, 200);
  ASSERT_EQ(Register("erik", erik).Status, 200);
  const THttpAnswer options = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{}");
  ASSERT_EQ(options.Status, 200);
  // With an empty body the options carry an empty allowCredentials list, leaving the choice of
  // credential to the authenticator.
  EXPECT_EQ(ListedIds(options.Body, "allowCredentials"), std::vector<std::string>{});

  softauth::AssertionSpec spec;
  // The assertion's user handle is the UserId that the store holds for erik's credential.
  spec.UserHandle = demo->CredentialRepository()->FindByCredentialId(erik.CredentialIdB64())->Record.UserId;
  const THttpAnswer verified = Post(qrvWebAuthnAuthenticationVerifyEndpoint,
                                    erik.AssertionResponse(JsonString(options.Body, "challenge"), spec));
  EXPECT_EQ(verified.Status, 200) << verified.Body;

  // A user handle that is not the credential's own is refused.
  const THttpAnswer other = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{}");
  spec.UserHandle = demo->CredentialRepository()->FindByCredentialId(dora.CredentialIdB64())->Record.UserId;
  // The counter is raised above the previous login's value so that the counter check is not what
  // refuses this login.
  spec.SignCount = 2;
  const THttpAnswer wrong = Post(qrvWebAuthnAuthenticationVerifyEndpoint,
                                 erik.AssertionResponse(JsonString(other.Body, "challenge"), spec));
  EXPECT_EQ(wrong.Status, 400);
  EXPECT_NE(ErrorOf(wrong.Body).find("credentialRecord.UserHandle"), std::string::npos) << wrong.Body;
}

TEST_F(CredentialStoreWiring, CountersOutliveARestartAndClonesAreRefused) {
  softauth::SoftAuthenticator authenticator;
  softauth::AssertionSpec spec;
  {
    // The block destroys this demo at its end, and the repository is then opened on its own to
    // read what was written to disk.
    auto demo = StartDemo();
    ASSERT_EQ(Register("frida", authenticator).Status, 200);
    spec.SignCount = 5;
    ASSERT_EQ(Login("frida", authenticator, spec).Status, 200);
  }
  {
    TqrvSQLiteCredentialRepository file(FFolder.File("credentials.db"));
    const auto stored = file.FindByCredentialId(authenticator.CredentialIdB64());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Record.SignCount, 5u);
    EXPECT_GT(stored->LastUsedAt.time_since_epoch().count(), 0);
    EXPECT_EQ(stored->AttestationFormat, "none");
    EXPECT_EQ(stored->AttestationType, "none");
    // The database holds the AAGUID as 32 characters without dashes, while the login answer shows
    // it in the dashed form.
    EXPECT_EQ(stored->AAGUID, std::string(32, '0'));
  }

  auto demo = StartDemo();  // the program restarted
  // A clone replaying the counter it saw is refused, with the counter message.
  const THttpAnswer clone = Login("frida", authenticator, spec);
  EXPECT_EQ(clone.Status, 400);
  EXPECT_EQ(ErrorOf(clone.Body),
            "The value of authData.Signcount: 5 is equal or less than credentialRecord.Signcount: 5.");
  spec.SignCount = 4;
  EXPECT_EQ(Login("frida", authenticator, spec).Status, 400);
  spec.SignCount = 6;
  EXPECT_EQ(Login("frida", authenticator, spec).Status, 200);
  EXPECT_EQ(demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64())->Record.SignCount, 6u);
}

// Two logins of one credential with one counter value, at the same moment:
// one passes, the other is refused, and the stored counter is that value.
TEST_F(CredentialStoreWiring, ConcurrentLoginsOfOneCredentialPassOnce) {
  auto demo = StartDemo();
  softauth::SoftAuthenticator authenticator;
  ASSERT_EQ(Register("gus", authenticator).Status, 200);
  softauth::AssertionSpec spec;
  spec.SignCount = 1;
  ASSERT_EQ(Login("gus", authenticator, spec).Status, 200);

  constexpr int kLogins = 4;
  std::vector<std::string> bodies;
  spec.SignCount = 7;
  // Each login gets its own options and challenge, so the only thing the four assertions share is
  // the counter value 7, above the stored 1.
  for (int i = 0; i < kLogins; ++i) {
    const THttpAnswer options = LoginOptions("gus");
    bodies.push_back(authenticator.AssertionResponse(JsonString(options.Body, "challenge"), spec));
  }
  std::atomic<bool> go{false};
  std::vector<THttpAnswer> answers(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] = Post(qrvWebAuthnAuthenticationVerifyEndpoint, bodies[static_cast<std::size_t>(i)]);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  int passed = 0;
  for (const THttpAnswer& answer : answers) {
    if (answer.Status == 200) {
      ++passed;
    } else {
      EXPECT_EQ(ErrorOf(answer.Body),
                "The value of authData.Signcount: 7 is equal or less than credentialRecord.Signcount: 7.");
    }
  }
  // One pass, with every other login refused by the counter message and the stored value 7, means
  // the counter update is conditional on the value read.
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64())->Record.SignCount, 7u);
}

TEST_F(CredentialStoreWiring, UserNamesAreStoredAsTyped) {
  struct Case {
    std::string AsJSON;  // as the page sends it
    std::string Typed;   // what the user typed
  };
  // AsJSON is put into the body unescaped, as the page would send it; Typed is the value after
  // JSON decoding, which the store and the file must both hold.
  const Case cases[] = {
      {"Jos\\u00e9", "Jos\xc3\xa9"},
      {"Jos\xc3\xa9 2", "Jos\xc3\xa9 2"},
      {"say \\\"hi\\\"", "say \"hi\""},
      {"back\\\\slash", "back\\slash"},
      {"tab\\there", "tab\there"},
  };
  auto demo = StartDemo();
  for (const Case& c : cases) {
    softauth::SoftAuthenticator authenticator;
    ASSERT_EQ(Register(c.AsJSON, authenticator).Status, 200) << c.AsJSON;
    const auto stored = demo->CredentialRepository()->FindByCredentialId(authenticator.CredentialIdB64());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Record.Username, c.Typed);
    // The file holds the most recently registered record, so after each registration it shows this
    // case's user.
    auto fromFile = LoadCredentialRecord(FFolder.File("credential.txt"));
    EXPECT_EQ(fromFile->Username, c.Typed);
    EXPECT_EQ(ListedIds(LoginOptions(c.AsJSON).Body, "allowCredentials"),
              std::vector<std::string>{authenticator.CredentialIdB64()});
    EXPECT_EQ(Login(c.AsJSON, authenticator).Status, 200);
  }
  // Written as the user typed it (only JSON's own escapes), not escaped twice.
  std::ifstream in(FFolder.File("credential.txt"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In the file the tab is written as the single JSON escape \t, not with a doubled backslash.
  EXPECT_NE(text.find("\"UserName\":\"tab\\there\""), std::string::npos) << text;
  EXPECT_EQ(demo->CredentialRepository()->FindByUserName("Jos\xc3\xa9").size(), 1u);
}

TEST_F(CredentialStoreWiring, FirstStartImportsTheCredentialFile) {
  softauth::SoftAuthenticator authenticator;
  {
    auto demo = StartDemo();
    ASSERT_EQ(Register("hanna", authenticator).Status, 200);
  }
  // An older installation: the file, no database.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(FFolder.File(std::string("credentials.db") + suffix));
  FLog.clear();
  auto demo = StartDemo();
  ASSERT_FALSE(FLog.empty());
  // The import is the first entry after start-up and names both the credential id and the file it
  // came from.
  EXPECT_EQ(FLog.front(), "#credential_imported: " + authenticator.CredentialIdB64() + " (" +
                              FFolder.File("credential.txt") + ")");
  EXPECT_EQ(Login("hanna", authenticator).Status, 200);
  EXPECT_EQ(ListedIds(LoginOptions("hanna").Body, "allowCredentials"),
            std::vector<std::string>{authenticator.CredentialIdB64()});
  // Nobody else gets it.
  EXPECT_EQ(LoginOptions("ida").Status, 400);
}

TEST(CredentialDatabase, ImportsOnlyIntoANewDatabase) {
  testhttps::TTempFolder folder;
  const std::string db = folder.File("credentials.db");
  const std::string file = folder.File("credential.txt");
  std::string imported;

  // No file: nothing to import.
  EXPECT_EQ(OpenCredentialDatabase(db, file, imported)->Count(), 0u);
  EXPECT_EQ(imported, "");

  TqrvWebAuthn_CredentialRecord record;
  record.CredentialType = "public-key";
  record.CredentialId = "AQID";
  record.PublicKey = "{\"1\":2,\"3\":-7}";
  record.SignCount = 9;
  record.UserId = "u1";
  record.Username = "Jos\xc3\xa9";
  SaveCredentialRecord(file, record);
  // The database exists already: the file is not imported again.
  EXPECT_EQ(OpenCredentialDatabase(db, file, imported)->Count(), 0u);
  EXPECT_EQ(imported, "");

  const std::string fresh = folder.File("fresh.db");
  // A path with no database yet is created and filled from the file, and "imported" reports the
  // credential id and the file.
  auto repository = OpenCredentialDatabase(fresh, file, imported);
  EXPECT_EQ(imported, "#credential_imported: AQID (" + file + ")");
  const auto stored = repository->FindByCredentialId("AQID");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Record.Username, "Jos\xc3\xa9");
  EXPECT_EQ(stored->Record.SignCount, 9u);
  TqrvWebAuthn_CredentialRecord copy = stored->Record;
  // The record read back gives the same JSON as the one saved, so the import keeps every field,
  // including the user name and the counter.
  EXPECT_EQ(copy.AsJSON(), record.AsJSON());
}

}  // namespace
}  // namespace qrv
