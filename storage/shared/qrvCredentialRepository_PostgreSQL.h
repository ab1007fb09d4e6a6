// The credential repository in a PostgreSQL database, for several server
// instances sharing their credentials. The same table as the SQLite file
// (plus an identity column that keeps the insertion order), migrated step
// by step under an advisory lock (table qrv_schema_version), so instances
// starting together migrate once.
//
// Every statement is prepared on its connection (no SQL text is ever built
// from input); the counter update is one conditional statement, so two
// instances can never both accept the same counter.
//
// Connections: a small pool, opened on demand with a connect timeout, TCP
// timeouts and a statement timeout. A database that cannot be reached or
// does not answer in time raises EqrvStoreUnavailable; a broken connection
// is dropped, so the repository recovers by itself once the database is
// back. Nothing is contacted before the first call.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "qrvCredentialRepository.h"
#include "qrvPostgreSQL_Handles.h"

namespace qrv {

class TqrvPostgreSQLCredentialRepository : public IqrvCredentialRepository {
 public:
  static constexpr int CurrentSchemaVersion = 2;

  // aURL: "postgresql://[user[:password]@]host[:port]/database[?...]" (or
  // any libpq connection string). aTimeout bounds the connection set-up and
  // each statement. Throws EqrvError when aURL cannot be parsed.
  explicit TqrvPostgreSQLCredentialRepository(const std::string& aURL, std::size_t aPoolSize = 8,
                                              std::chrono::milliseconds aTimeout = std::chrono::milliseconds(3000));
  ~TqrvPostgreSQLCredentialRepository() override;
  TqrvPostgreSQLCredentialRepository(const TqrvPostgreSQLCredentialRepository&) = delete;
  TqrvPostgreSQLCredentialRepository& operator=(const TqrvPostgreSQLCredentialRepository&) = delete;

  void Add(const TqrvStoredCredential& aCredential) override;
  std::optional<TqrvStoredCredential> FindByCredentialId(const std::string& aCredentialId) override;
  std::vector<TqrvStoredCredential> FindByUserHandle(const std::string& aUserHandle) override;
  std::vector<TqrvStoredCredential> FindByUserName(const std::string& aUserName) override;
  TqrvLoginUpdateResult UpdateAfterLogin(const std::string& aCredentialId, const TqrvCredentialLoginUpdate& aUpdate,
                                         bool aAllowLessOrEqual, std::uint32_t& aStoredSignCount) override;
  std::size_t Count() override;
  std::vector<TqrvStoredCredential> List(std::size_t aLimit) override;
  bool Remove(const std::string& aCredentialId) override;

  // The URL without its password, for log lines.
  const std::string& Description() const { return FDescription; }

 private:
  class TLease;
  TqrvPGconn Connect();
  void Migrate(PGconn* aConnection);
  // Runs aStatement's prepared statement on a pooled connection; a broken
  // connection that came from the pool is dropped and the statement tried
  // once more on a new one.
  TqrvPGresult Run(const char* aStatement, const std::vector<const std::string*>& aParams);
  std::vector<TqrvStoredCredential> Select(const char* aStatement, const std::string& aValue);

  const std::string FURL;
  std::string FDescription;
  const std::size_t FPoolSize;
  const std::chrono::milliseconds FTimeout;
  std::mutex FLock;  // guards the two below
  std::vector<TqrvPGconn> FIdle;
  bool FMigrated = false;
  std::mutex FMigrateLock;
};

}  // namespace qrv
