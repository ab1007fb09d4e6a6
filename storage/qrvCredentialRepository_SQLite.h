// The credential repository in one SQLite file (WAL journal, synchronous
// writes): each change is one transaction, so a process killed in the middle
// of a write leaves either the old or the new state, never half a record.
// The schema carries a version (PRAGMA user_version) and is migrated step by
// step on open; a file from a newer program is refused.
//
// Threads: one connection, used under a lock. Several processes may share
// the file: writers wait for each other (busy timeout) and the counter
// update is conditional inside its transaction.
//
// Look-ups by user name (every options request makes one) are answered from
// memory while the file is unchanged: a second connection reads the file's
// data version, which every commit changes (this process's and any other's),
// and a change empties the cache. That read never waits for a writer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qrvCredentialRepository.h"
#include "qrvSQLite_Handles.h"

namespace qrv {

inline constexpr const char* qrvCredentialDatabaseName = "credentials.db";

class TqrvSQLiteCredentialRepository : public IqrvCredentialRepository {
 public:
  // The schema version this program writes.
  static constexpr int CurrentSchemaVersion = 2;

  // Opens aFileName, creating it (readable by its owner only) when missing,
  // and migrates its schema. Throws EqrvStorageError when the file cannot be
  // opened, is not a database, or has a newer schema.
  explicit TqrvSQLiteCredentialRepository(const std::string& aFileName);
  ~TqrvSQLiteCredentialRepository() override;
  TqrvSQLiteCredentialRepository(const TqrvSQLiteCredentialRepository&) = delete;
  TqrvSQLiteCredentialRepository& operator=(const TqrvSQLiteCredentialRepository&) = delete;

  const std::string& FileName() const { return FFileName; }
  // The version found on disk when opened (0: a new file).
  int OpenedSchemaVersion() const { return FOpenedSchemaVersion; }

  void Add(const TqrvStoredCredential& aCredential) override;
  std::optional<TqrvStoredCredential> FindByCredentialId(const std::string& aCredentialId) override;
  std::vector<TqrvStoredCredential> FindByUserHandle(const std::string& aUserHandle) override;
  std::vector<TqrvStoredCredential> FindByUserName(const std::string& aUserName) override;
  bool FindsByUserNameInMemory(const std::string& aUserName) override;
  TqrvLoginUpdateResult UpdateAfterLogin(const std::string& aCredentialId, const TqrvCredentialLoginUpdate& aUpdate,
                                         bool aAllowLessOrEqual, std::uint32_t& aStoredSignCount) override;
  std::size_t Count() override;
  std::vector<TqrvStoredCredential> List(std::size_t aLimit) override;
  bool Remove(const std::string& aCredentialId) override;

 private:
  void Migrate();
  std::vector<TqrvStoredCredential> Select(const char* aWhere, const std::string& aValue);
  // The file's data version now; -1 when it cannot be read at once.
  std::int64_t DataVersion();
  // The cache at aVersion (emptied when it was of another version).
  void SyncCache(std::int64_t aVersion);

  const std::string FFileName;
  std::mutex FLock;
  TqrvSQLiteDB FDB;
  int FOpenedSchemaVersion = 0;

  std::mutex FVersionLock;
  TqrvSQLiteDB FVersionDB;
  TqrvSQLiteStatement FVersionStatement;
  std::mutex FCacheLock;
  std::int64_t FCacheVersion = -1;
  std::unordered_map<std::string, std::vector<TqrvStoredCredential>> FByUserName;
};

}  // namespace qrv
