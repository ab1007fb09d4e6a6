// The credential repositories on their own: the same behaviour from the
// in-memory, the SQLite and the PostgreSQL implementation (on the private
// server the test command starts), then what only the file can do (schema
// migration, surviving a killed writer, sharing between connections).

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "qrvCredentialRepository.h"
#include "qrvCredentialRepository_SQLite.h"
#include "qrvSQLite_Handles.h"
#ifdef QRV_WITH_SHARED_STORES
#include "../shared_stores/PrivateServers.h"
#include "qrvCredentialRepository_PostgreSQL.h"
#endif

namespace qrv {
namespace {

class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrv-storage-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string File(const std::string& aName) const { return (FPath / aName).string(); }

 private:
  std::filesystem::path FPath;
};

TqrvStoredCredential Credential(const std::string& aId, const std::string& aUser, const std::string& aHandle,
                                std::uint32_t aSignCount = 0) {
  TqrvStoredCredential c;
  TqrvWebAuthn_CredentialRecord& r = c.Record;
  r.CredentialType = "public-key";
  r.CredentialId = aId;
  r.PublicKey = "{\"1\":2,\"3\":-7,\"-1\":1,\"-2\":\"x\",\"-3\":\"y\"}";
  r.PublicKeyAlgorithm = waunalgES384;
  r.SignCount = aSignCount;
  r.UVInitialized = false;
  r.Transports = "usb,\"hy brid\"";
  r.BackupEligible = true;
  r.BackupState = false;
  r.AttestationObject = "o-" + aId;
  r.AttestationClientDataJSON = "c-" + aId;
  r.UserId = aHandle;
  r.Username = aUser;
  c.AAGUID = "00112233445566778899AABBCCDDEEFF";
  c.AttestationFormat = "packed";
  c.AttestationType = "self";
  c.CreatedAt = TqrvStorageTime(std::chrono::milliseconds(1700000000123));
  return c;
}

void ExpectSame(const TqrvStoredCredential& a, const TqrvStoredCredential& b) {
  TqrvWebAuthn_CredentialRecord ra = a.Record, rb = b.Record;
  EXPECT_EQ(ra.AsJSON(), rb.AsJSON());
  EXPECT_EQ(a.AAGUID, b.AAGUID);
  EXPECT_EQ(a.AttestationFormat, b.AttestationFormat);
  EXPECT_EQ(a.AttestationType, b.AttestationType);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.LastUsedAt, b.LastUsedAt);
}

std::vector<std::string> Ids(const std::vector<TqrvStoredCredential>& aCredentials) {
  std::vector<std::string> ids;
  for (const auto& c : aCredentials) ids.push_back(c.Record.CredentialId);
  return ids;
}

// ---- Behaviour every implementation shares ------------------------------------------------

struct RepositoryKind {
  const char* Name;
  // nullptr (with aWhyNot) when the kind cannot be tested here.
  std::function<std::shared_ptr<IqrvCredentialRepository>(const TTempFolder&, std::string& aWhyNot)> Make;
};

class CredentialRepository : public ::testing::TestWithParam<RepositoryKind> {
 protected:
  void SetUp() override {
    if (!FRepository) GTEST_SKIP() << FWhyNot;
  }
  TTempFolder FFolder;
  std::string FWhyNot;
  std::shared_ptr<IqrvCredentialRepository> FRepository = GetParam().Make(FFolder, FWhyNot);
};

TEST_P(CredentialRepository, AddsAndFindsByIdHandleAndName) {
  IqrvCredentialRepository& repo = *FRepository;
  EXPECT_EQ(repo.Count(), 0u);
  // User names exactly as typed: quotes, backslashes, control characters,
  // letters beyond ASCII.
  const std::string jose = "Jos\xc3\xa9 \"J\" \\ \t\x01";
  repo.Add(Credential("id-a1", "alice", "h-a1", 3));
  repo.Add(Credential("id-j1", jose, "h-j1"));
  repo.Add(Credential("id-a2", "alice", "h-a2"));
  repo.Add(Credential("id-j2", jose, "h-j1"));
  EXPECT_EQ(repo.Count(), 4u);

  const auto found = repo.FindByCredentialId("id-j1");
  ASSERT_TRUE(found);
  ExpectSame(*found, Credential("id-j1", jose, "h-j1"));
  EXPECT_EQ(found->Record.Username, jose);
  EXPECT_EQ(found->Record.PublicKeyAlgorithm, waunalgES384);
  EXPECT_EQ(found->Record.SignCount, 0u);
  EXPECT_FALSE(repo.FindByCredentialId("ID-J1"));
  EXPECT_FALSE(repo.FindByCredentialId(""));

  EXPECT_EQ(Ids(repo.FindByUserName("alice")), (std::vector<std::string>{"id-a1", "id-a2"}));
  EXPECT_EQ(Ids(repo.FindByUserName(jose)), (std::vector<std::string>{"id-j1", "id-j2"}));
  EXPECT_TRUE(repo.FindByUserName("Alice").empty());
  EXPECT_TRUE(repo.FindByUserName("Jos\\u00e9 \"J\" \\ \t\x01").empty());
  EXPECT_EQ(Ids(repo.FindByUserHandle("h-j1")), (std::vector<std::string>{"id-j1", "id-j2"}));
  EXPECT_EQ(Ids(repo.FindByUserHandle("h-a2")), (std::vector<std::string>{"id-a2"}));
  EXPECT_TRUE(repo.FindByUserHandle("nobody").empty());
}

TEST_P(CredentialRepository, SecondCredentialWithTheSameIdIsRefused) {
  FRepository->Add(Credential("id-1", "alice", "h-1", 7));
  try {
    FRepository->Add(Credential("id-1", "mallory", "h-2"));
    FAIL() << "added twice";
  } catch (const EqrvCredentialExists& e) {
    EXPECT_STREQ(e.what(), "The Credential Id id-1 already exists.");
  }
  EXPECT_EQ(FRepository->Count(), 1u);
  EXPECT_EQ(FRepository->FindByCredentialId("id-1")->Record.Username, "alice");
}

TEST_P(CredentialRepository, ListsOldestFirstUpToTheLimit) {
  for (const char* id : {"id-c", "id-a", "id-b"}) FRepository->Add(Credential(id, "alice", "h"));
  EXPECT_EQ(Ids(FRepository->List(0)), (std::vector<std::string>{"id-c", "id-a", "id-b"}));
  EXPECT_EQ(Ids(FRepository->List(2)), (std::vector<std::string>{"id-c", "id-a"}));
  ExpectSame(FRepository->List(1).front(), Credential("id-c", "alice", "h"));
}

TEST_P(CredentialRepository, RemovesOneCredentialById) {
  FRepository->Add(Credential("id-1", "alice", "h-1"));
  FRepository->Add(Credential("id-2", "alice", "h-1"));
  EXPECT_TRUE(FRepository->Remove("id-1"));
  EXPECT_FALSE(FRepository->Remove("id-1"));
  EXPECT_FALSE(FRepository->Remove("' OR 1=1 --"));
  EXPECT_FALSE(FRepository->FindByCredentialId("id-1"));
  EXPECT_EQ(Ids(FRepository->List(0)), (std::vector<std::string>{"id-2"}));
  EXPECT_EQ(FRepository->Count(), 1u);
}

TEST_P(CredentialRepository, LoginUpdateFollowsTheCounterRule) {
  struct Case {
    std::uint32_t Stored, New;
    bool AllowLessOrEqual;
    TqrvLoginUpdateResult Expected;
  };
  const Case cases[] = {
      {5, 6, false, TqrvLoginUpdateResult::Updated},
      {5, 5, false, TqrvLoginUpdateResult::CounterRejected},
      {5, 4, false, TqrvLoginUpdateResult::CounterRejected},
      {5, 5, true, TqrvLoginUpdateResult::Updated},
      {0, 0, false, TqrvLoginUpdateResult::Updated},
      {0, 9, false, TqrvLoginUpdateResult::Updated},
      {9, 0, false, TqrvLoginUpdateResult::Updated},
      {4294967294u, 4294967295u, false, TqrvLoginUpdateResult::Updated},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "id-" + std::to_string(n++);
    FRepository->Add(Credential(id, "u", "h", c.Stored));
    TqrvCredentialLoginUpdate update;
    update.SignCount = c.New;
    update.BackupState = true;
    update.UVInitialized = true;
    update.LastUsedAt = TqrvStorageTime(std::chrono::milliseconds(1800000000000));
    std::uint32_t stored = 12345;
    EXPECT_EQ(FRepository->UpdateAfterLogin(id, update, c.AllowLessOrEqual, stored), c.Expected)
        << c.Stored << " -> " << c.New;
    EXPECT_EQ(stored, c.Stored);
    const auto after = FRepository->FindByCredentialId(id);
    const bool updated = c.Expected == TqrvLoginUpdateResult::Updated;
    EXPECT_EQ(after->Record.SignCount, updated ? c.New : c.Stored);
    EXPECT_EQ(after->Record.BackupState, updated);
    EXPECT_EQ(after->Record.UVInitialized, updated);
    EXPECT_EQ(after->LastUsedAt.time_since_epoch().count(), updated ? 1800000000000 : 0);
    EXPECT_EQ(after->Record.AttestationObject, "o-" + id);  // no attestation came with the login
  }
  std::uint32_t stored = 0;
  EXPECT_EQ(FRepository->UpdateAfterLogin("missing", {}, false, stored), TqrvLoginUpdateResult::NotFound);

  // An assertion that carried an attestation replaces the evidence; UV once
  // set stays set.
  TqrvCredentialLoginUpdate update;
  update.SignCount = 0;
  update.UVInitialized = false;
  update.AttestationObject = "new-o";
  update.AttestationClientDataJSON = "new-c";
  ASSERT_EQ(FRepository->UpdateAfterLogin("id-0", update, false, stored), TqrvLoginUpdateResult::Updated);
  const auto after = FRepository->FindByCredentialId("id-0");
  EXPECT_EQ(after->Record.AttestationObject, "new-o");
  EXPECT_EQ(after->Record.AttestationClientDataJSON, "new-c");
  EXPECT_TRUE(after->Record.UVInitialized);
}

// Many logins of one credential at once: of those with the same counter
// exactly one passes; of increasing counters in any order the accepted ones
// rise strictly and the highest is what stays.
TEST_P(CredentialRepository, ConcurrentLoginsNeverShareACounterOrLoseTheHighest) {
  FRepository->Add(Credential("same", "u", "h", 5));
  FRepository->Add(Credential("rising", "u", "h", 1));
  constexpr int kThreads = 8;
  std::atomic<int> sameAccepted{0};
  std::vector<std::vector<std::uint32_t>> acceptedRising(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      TqrvCredentialLoginUpdate update;
      update.SignCount = 6;
      std::uint32_t stored = 0;
      if (FRepository->UpdateAfterLogin("same", update, false, stored) == TqrvLoginUpdateResult::Updated) ++sameAccepted;
      for (std::uint32_t i = 0; i < 20; ++i) {
        update.SignCount = 2 + i * kThreads + static_cast<std::uint32_t>(t);
        if (FRepository->UpdateAfterLogin("rising", update, false, stored) == TqrvLoginUpdateResult::Updated) {
          EXPECT_LT(stored, update.SignCount);
          acceptedRising[static_cast<std::size_t>(t)].push_back(update.SignCount);
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sameAccepted.load(), 1);
  EXPECT_EQ(FRepository->FindByCredentialId("same")->Record.SignCount, 6u);
  EXPECT_EQ(FRepository->FindByCredentialId("rising")->Record.SignCount, 2u + 19u * kThreads + kThreads - 1u);
  std::vector<std::uint32_t> all;
  for (const auto& list : acceptedRising) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // no value accepted twice
}

// A repository in a new database of the private server the test command
// starts.
std::shared_ptr<IqrvCredentialRepository> MakePostgreSQL(const TTempFolder&, std::string& aWhyNot) {
#ifdef QRV_WITH_SHARED_STORES
  const std::string server = testservers::Address("postgres", aWhyNot);
  if (server.empty()) return nullptr;
  return std::make_shared<TqrvPostgreSQLCredentialRepository>(testservers::NewDatabase(server));
#else
  aWhyNot = "built without PostgreSQL";
  return nullptr;
#endif
}

TEST_P(CredentialRepository, ListsOldestFirstAndRemoves) {
  IqrvCredentialRepository& repo = *FRepository;
  for (const char* id : {"id-c", "id-a", "id-b"}) repo.Add(Credential(id, "u", "h"));
  EXPECT_EQ(Ids(repo.List(0)), (std::vector<std::string>{"id-c", "id-a", "id-b"}));
  EXPECT_EQ(Ids(repo.List(2)), (std::vector<std::string>{"id-c", "id-a"}));
  ExpectSame(repo.List(1).front(), Credential("id-c", "u", "h"));

  EXPECT_TRUE(repo.Remove("id-a"));
  EXPECT_FALSE(repo.Remove("id-a"));
  EXPECT_FALSE(repo.Remove("ID-C"));
  EXPECT_EQ(Ids(repo.List(0)), (std::vector<std::string>{"id-c", "id-b"}));
  EXPECT_EQ(repo.Count(), 2u);
  EXPECT_FALSE(repo.FindByCredentialId("id-a"));
  // The id is free again, and the credential comes back as the newest.
  repo.Add(Credential("id-a", "u", "h"));
  EXPECT_EQ(Ids(repo.FindByUserName("u")), (std::vector<std::string>{"id-c", "id-b", "id-a"}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CredentialRepository,
    ::testing::Values(RepositoryKind{"Memory",
                                     [](const TTempFolder&, std::string&) {
                                       return std::make_shared<TqrvMemoryCredentialRepository>();
                                     }},
                      RepositoryKind{"SQLite",
                                     [](const TTempFolder& aFolder, std::string&) {
                                       return std::make_shared<TqrvSQLiteCredentialRepository>(
                                           aFolder.File("credentials.db"));
                                     }},
                      RepositoryKind{"PostgreSQL", &MakePostgreSQL}),
    [](const ::testing::TestParamInfo<RepositoryKind>& aInfo) { return std::string(aInfo.param.Name); });

// ---- The SQLite file ------------------------------------------------------------------------

std::string QueryText(const std::string& aFile, const std::string& aSQL) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(aFile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  TqrvSQLiteDB db(raw);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), aSQL.c_str(), -1, &statement, nullptr) != SQLITE_OK) return "error";
  TqrvSQLiteStatement owned(statement);
  if (sqlite3_step(statement) != SQLITE_ROW) return "";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  return text ? text : "";
}

TEST(SQLiteCredentialRepository, KeepsEverythingAcrossReopeningInWalMode) {
  TTempFolder folder;
  const std::string file = folder.File("credentials.db");
  TqrvStoredCredential original = Credential("id-1", "Jos\xc3\xa9", "h-1", 4294967295u);
  {
    TqrvSQLiteCredentialRepository repo(file);
    EXPECT_EQ(repo.OpenedSchemaVersion(), 0);
    repo.Add(original);
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(QueryText(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(file, "PRAGMA user_version"), "2");
  // The user name is the plain text in the file, not an escaped form.
  EXPECT_EQ(QueryText(file, "SELECT user_name FROM credentials"), "Jos\xc3\xa9");

  TqrvSQLiteCredentialRepository reopened(file);
  EXPECT_EQ(reopened.OpenedSchemaVersion(), 2);
  const auto found = reopened.FindByCredentialId("id-1");
  ASSERT_TRUE(found);
  ExpectSame(*found, original);
}

TEST(SQLiteCredentialRepository, MigratesTheFirstSchema) {
  TTempFolder folder;
  const std::string file = folder.File("credentials.db");
  {
    // A file as the first schema wrote it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    TqrvSQLiteDB db(raw);
    const char* v1 =
        "CREATE TABLE credentials (credential_id TEXT PRIMARY KEY NOT NULL, credential_type TEXT NOT NULL,"
        " user_name TEXT NOT NULL, user_handle TEXT NOT NULL, public_key TEXT NOT NULL, algorithm INTEGER NOT NULL,"
        " sign_count INTEGER NOT NULL, uv_initialized INTEGER NOT NULL, transports TEXT NOT NULL,"
        " backup_eligible INTEGER NOT NULL, backup_state INTEGER NOT NULL, attestation_object TEXT NOT NULL,"
        " attestation_client_data TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO credentials VALUES ('old-id','public-key','carol','h-c','{\"1\":2}',-257,41,1,'usb',0,0,'o','c',"
        "1600000000000);"
        "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db.get(), v1, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  TqrvSQLiteCredentialRepository repo(file);
  EXPECT_EQ(repo.OpenedSchemaVersion(), 1);
  EXPECT_EQ(QueryText(file, "PRAGMA user_version"), "2");
  const auto old = repo.FindByCredentialId("old-id");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Record.Username, "carol");
  EXPECT_EQ(old->Record.PublicKeyAlgorithm, waunalgRS256);
  EXPECT_EQ(old->Record.SignCount, 41u);
  EXPECT_TRUE(old->Record.UVInitialized);
  EXPECT_EQ(old->AAGUID, "");
  EXPECT_EQ(old->LastUsedAt.time_since_epoch().count(), 0);
  EXPECT_EQ(Ids(repo.FindByUserHandle("h-c")), std::vector<std::string>{"old-id"});
  repo.Add(Credential("new-id", "carol", "h-c"));
  EXPECT_EQ(Ids(repo.FindByUserName("carol")), (std::vector<std::string>{"old-id", "new-id"}));
}

TEST(SQLiteCredentialRepository, RefusesNewerSchemasAndOtherFiles) {
  TTempFolder folder;
  const std::string newer = folder.File("newer.db");
  {
    sqlite3* raw = nullptr;
    sqlite3_open(newer.c_str(), &raw);
    TqrvSQLiteDB db(raw);
    sqlite3_exec(db.get(), "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  }
  try {
    TqrvSQLiteCredentialRepository repo(newer);
    FAIL() << "opened a newer schema";
  } catch (const EqrvStorageError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
  }
  EXPECT_EQ(QueryText(newer, "PRAGMA user_version"), "99");  // left alone

  const std::string text = folder.File("text.db");
  {
    std::FILE* out = std::fopen(text.c_str(), "w");
    std::fputs("this is no database, just some text that is long enough to be a header........", out);
    std::fclose(out);
  }
  EXPECT_THROW(TqrvSQLiteCredentialRepository{text}, EqrvStorageError);
  EXPECT_THROW(TqrvSQLiteCredentialRepository{folder.File("missing/credentials.db")}, EqrvStorageError);
}

// Two connections to one file (as two program instances would have): a
// counter value passes on only one of them.
TEST(SQLiteCredentialRepository, ConcurrentConnectionsShareOneCounter) {
  TTempFolder folder;
  const std::string file = folder.File("credentials.db");
  TqrvSQLiteCredentialRepository a(file), b(file);
  a.Add(Credential("id", "u", "h", 10));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      TqrvCredentialLoginUpdate update;
      update.SignCount = 11;
      std::uint32_t stored = 0;
      if ((t % 2 ? a : b).UpdateAfterLogin("id", update, false, stored) == TqrvLoginUpdateResult::Updated) ++accepted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(b.FindByCredentialId("id")->Record.SignCount, 11u);
}

// Look-ups by user name come from memory once made, and every change to the
// file, through this object or another connection (as another program
// instance would make it), is seen by the next look-up.
TEST(SQLiteCredentialRepository, CachedLookUpsByNameSeeEveryChange) {
  TTempFolder folder;
  const std::string file = folder.File("credentials.db");
  TqrvSQLiteCredentialRepository repo(file), other(file);
  struct TStep {
    const char* Name;
    std::function<void()> Change;
    std::vector<std::string> Ids;      // alice's credentials afterwards
    std::vector<std::uint32_t> Counts;  // their sign counts
  };
  std::uint32_t stored = 0;
  TqrvCredentialLoginUpdate update;
  update.SignCount = 7;
  const TStep steps[] = {
      {"nothing yet", [] {}, {}, {}},
      {"added here", [&] { repo.Add(Credential("a1", "alice", "h")); }, {"a1"}, {0}},
      {"added by another connection", [&] { other.Add(Credential("a2", "alice", "h")); }, {"a1", "a2"}, {0, 0}},
      {"someone else added", [&] { repo.Add(Credential("b1", "bob", "h")); }, {"a1", "a2"}, {0, 0}},
      {"counted by another connection",
       [&] { EXPECT_EQ(other.UpdateAfterLogin("a2", update, false, stored), TqrvLoginUpdateResult::Updated); },
       {"a1", "a2"}, {0, 7}},
      {"removed here", [&] { EXPECT_TRUE(repo.Remove("a1")); }, {"a2"}, {7}},
      {"removed by another connection", [&] { EXPECT_TRUE(other.Remove("a2")); }, {}, {}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    EXPECT_FALSE(repo.FindsByUserNameInMemory("alice"));
    for (int round = 0; round < 2; ++round) {
      const auto found = repo.FindByUserName("alice");
      EXPECT_EQ(Ids(found), step.Ids);
      std::vector<std::uint32_t> counts;
      for (const auto& c : found) counts.push_back(c.Record.SignCount);
      EXPECT_EQ(counts, step.Counts);
      EXPECT_TRUE(repo.FindsByUserNameInMemory("alice"));
    }
  }
  EXPECT_FALSE(repo.FindsByUserNameInMemory("carol"));
}

// A writer killed at any moment leaves a sound file holding every record it
// had committed, each one whole.
TEST(SQLiteCredentialRepository, SurvivesAWriterKilledMidWrite) {
  TTempFolder folder;
  const std::string file = folder.File("credentials.db");
  { TqrvSQLiteCredentialRepository create(file); }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      TqrvSQLiteCredentialRepository repo(file);
      for (int i = 0;; ++i) {
        TqrvStoredCredential c = Credential("id-" + std::to_string(i), "user-" + std::to_string(i), "h");
        c.Record.AttestationObject.assign(4096, static_cast<char>('a' + i % 26));
        repo.Add(c);
        TqrvCredentialLoginUpdate update;
        update.SignCount = static_cast<std::uint32_t>(i + 1);
        std::uint32_t stored = 0;
        repo.UpdateAfterLogin("id-" + std::to_string(i), update, false, stored);
      }
    } catch (...) {
    }
    ::_exit(1);
  }

  // Let it write a while, then kill it without warning.
  std::size_t seen = 0;
  {
    TqrvSQLiteCredentialRepository watcher(file);
    for (int i = 0; i < 2000 && seen < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = watcher.Count();
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(seen, 1u) << "the writer wrote nothing";

  TqrvSQLiteCredentialRepository repo(file);
  EXPECT_EQ(QueryText(file, "PRAGMA integrity_check"), "ok");
  const std::size_t count = repo.Count();
  EXPECT_GE(count, seen);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "id-" + std::to_string(i);
    const auto found = repo.FindByCredentialId(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->Record.Username, "user-" + std::to_string(i));
    EXPECT_EQ(found->Record.AttestationObject, std::string(4096, static_cast<char>('a' + i % 26)));
    // The last record may have been killed between its add and its update.
    if (i + 1 < count) {
      EXPECT_EQ(found->Record.SignCount, i + 1);
    }
  }
}

}  // namespace
}  // namespace qrv
