#include "qrvCredentialRepository_SQLite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "qrvWebAuthn_Types.h"

namespace qrv {

namespace {

// Each step takes the schema from the version before it to its own number.
// Never change a step that has shipped; add a new one.
const char* const kMigrations[] = {
    // 1: the credentials.
    "CREATE TABLE credentials ("
    " credential_id TEXT PRIMARY KEY NOT NULL,"
    " credential_type TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " user_handle TEXT NOT NULL,"
    " public_key TEXT NOT NULL,"
    " algorithm INTEGER NOT NULL,"
    " sign_count INTEGER NOT NULL,"
    " uv_initialized INTEGER NOT NULL,"
    " transports TEXT NOT NULL,"
    " backup_eligible INTEGER NOT NULL,"
    " backup_state INTEGER NOT NULL,"
    " attestation_object TEXT NOT NULL,"
    " attestation_client_data TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);",
    // 2: registration metadata, last use, look-up indexes.
    "ALTER TABLE credentials ADD COLUMN aaguid TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN attestation_format TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN attestation_type TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX credentials_user_name ON credentials(user_name);"
    "CREATE INDEX credentials_user_handle ON credentials(user_handle);",
};
// Each migration step is one array entry, so adding a step without raising CurrentSchemaVersion,
// or the reverse, fails to compile.
static_assert(std::size(kMigrations) == TqrvSQLiteCredentialRepository::CurrentSchemaVersion);

// The order here is the contract for ReadRow's column indices and for the ?1..?18 numbers in Add;
// reordering one without the others shifts every field.
constexpr const char* kColumns =
    "credential_id, credential_type, user_name, user_handle, public_key, algorithm, sign_count, uv_initialized,"
    " transports, backup_eligible, backup_state, attestation_object, attestation_client_data, created_at, aaguid,"
    " attestation_format, attestation_type, last_used_at";

// aDB may be null when sqlite3_open_v2 could not allocate a handle; then the message carries no
// SQLite detail.
[[noreturn]] void Fail(sqlite3* aDB, const std::string& aWhat) {
  throw EqrvStorageError("Credential store: " + aWhat + (aDB ? std::string(" (") + sqlite3_errmsg(aDB) + ")" : ""));
}

void Exec(sqlite3* aDB, const char* aSQL) {
  char* error = nullptr;
  // sqlite3_exec may run several statements in one string, which is how a migration step with many
  // ALTERs runs in one call; the error text it allocates must be freed with sqlite3_free.
  if (sqlite3_exec(aDB, aSQL, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw EqrvStorageError("Credential store: " + message);
  }
}

// A prepared statement with typed binding and reading.
class TStatement {
 public:
  TStatement(sqlite3* aDB, const std::string& aSQL) : FDB(aDB) {
    sqlite3_stmt* raw = nullptr;
    // On failure the statement handle is not owned yet; Fail throws before reset, so nothing is
    // finalized twice.
    if (sqlite3_prepare_v2(aDB, aSQL.c_str(), static_cast<int>(aSQL.size()), &raw, nullptr) != SQLITE_OK)
      Fail(aDB, "prepare");
    FStatement.reset(raw);
  }
  TStatement& Bind(int aIndex, const std::string& aText) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may be destroyed before
    // Step runs.
    Check(sqlite3_bind_text(FStatement.get(), aIndex, aText.data(), static_cast<int>(aText.size()), SQLITE_TRANSIENT));
    return *this;
  }
  TStatement& Bind(int aIndex, std::int64_t aValue) {
    Check(sqlite3_bind_int64(FStatement.get(), aIndex, aValue));
    return *this;
  }
  TStatement& BindNull(int aIndex) {
    Check(sqlite3_bind_null(FStatement.get(), aIndex));
    return *this;
  }
  // True while a row is there; false when done.
  bool Step() {
    const int rc = sqlite3_step(FStatement.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other result code throws, so Step returns only true or false; Fail is noreturn, so no
    // return is needed after it.
    Fail(FDB, "step");
  }
  std::string Text(int aColumn) const {
    // sqlite3_column_text must come before sqlite3_column_bytes so the length is that of the text
    // form; a NULL column gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStatement.get(), aColumn));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(FStatement.get(), aColumn)))
                : std::string();
  }
  std::int64_t Int(int aColumn) const { return sqlite3_column_int64(FStatement.get(), aColumn); }

 private:
  void Check(int aRc) {
    if (aRc != SQLITE_OK) Fail(FDB, "bind");
  }
  sqlite3* FDB;
  TqrvSQLiteStatement FStatement;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class TTransaction {
 public:
  // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so a read made
  // inside the transaction cannot be changed by another process before the write.
  explicit TTransaction(sqlite3* aDB) : FDB(aDB) { Exec(aDB, "BEGIN IMMEDIATE"); }
  ~TTransaction() {
    // Any early return or exception before Commit rolls back; errors from ROLLBACK are ignored
    // because a destructor must not throw.
    if (!FDone) sqlite3_exec(FDB, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  void Commit() {
    // FDone is set only after COMMIT succeeds; a failing COMMIT throws and the destructor still
    // rolls back.
    Exec(FDB, "COMMIT");
    FDone = true;
  }

 private:
  sqlite3* FDB;
  bool FDone = false;
};

TqrvStoredCredential ReadRow(const TStatement& aRow) {
  TqrvStoredCredential credential;
  TqrvWebAuthn_CredentialRecord& record = credential.Record;
  record.CredentialId = aRow.Text(0);
  record.CredentialType = aRow.Text(1);
  record.Username = aRow.Text(2);
  record.UserId = aRow.Text(3);
  record.PublicKey = aRow.Text(4);
  // The file stores the COSE algorithm number; the conversion is the inverse of the one Add binds
  // at ?6.
  record.PublicKeyAlgorithm = COSEToAlgorithm(aRow.Int(5));
  record.SignCount = static_cast<std::uint32_t>(aRow.Int(6));
  record.UVInitialized = aRow.Int(7) != 0;
  record.Transports = aRow.Text(8);
  record.BackupEligible = aRow.Int(9) != 0;
  record.BackupState = aRow.Int(10) != 0;
  record.AttestationObject = aRow.Text(11);
  record.AttestationClientDataJSON = aRow.Text(12);
  credential.CreatedAt = TqrvStorageTime(std::chrono::milliseconds(aRow.Int(13)));
  credential.AAGUID = aRow.Text(14);
  credential.AttestationFormat = aRow.Text(15);
  credential.AttestationType = aRow.Text(16);
  credential.LastUsedAt = TqrvStorageTime(std::chrono::milliseconds(aRow.Int(17)));
  return credential;
}

// Milliseconds since the epoch; the time type already has millisecond resolution, so nothing is
// lost. The epoch gives 0, which is what last_used_at holds before the first login.
std::int64_t Millis(TqrvStorageTime aTime) { return aTime.time_since_epoch().count(); }

// User names kept in the look-up cache at most; when full it starts over.
constexpr std::size_t kMaxCachedUserNames = 4096;

}  // namespace

TqrvSQLiteCredentialRepository::TqrvSQLiteCredentialRepository(const std::string& aFileName) : FFileName(aFileName) {
  // Created here first so that the file (and the journal files SQLite gives
  // the same mode) is readable by its owner only.
  const int fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  sqlite3* raw = nullptr;
  // READWRITE without CREATE relies on the file made just above. NOMUTEX leaves serialization of
  // this connection to FLock.
  const int rc = sqlite3_open_v2(aFileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  FDB.reset(raw);
  if (rc != SQLITE_OK) Fail(FDB.get(), "cannot open " + aFileName);
  // Extended codes let Add tell a primary-key violation (SQLITE_CONSTRAINT_PRIMARYKEY) from other
  // failures.
  sqlite3_extended_result_codes(FDB.get(), 1);
  // Writers from other processes are waited for up to 5000 ms before a step fails with a busy
  // error.
  sqlite3_busy_timeout(FDB.get(), 5000);
  Exec(FDB.get(), "PRAGMA journal_mode=WAL");
  Exec(FDB.get(), "PRAGMA synchronous=FULL");
  Migrate();

  // The version reader: never waits (no busy timeout); when it cannot read,
  // look-ups go to the file.
  raw = nullptr;
  // A failure here is not fatal: with no version statement, DataVersion answers -1 and every
  // user-name look-up reads the file.
  if (sqlite3_open_v2(aFileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    FVersionDB.reset(raw);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(FVersionDB.get(), "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK)
      FVersionStatement.reset(statement);
  } else {
    // sqlite3_open_v2 can hand back a handle even on failure, and that handle must still be
    // closed.
    sqlite3_close_v2(raw);
  }
}

TqrvSQLiteCredentialRepository::~TqrvSQLiteCredentialRepository() = default;

// The whole migration is one IMMEDIATE transaction, so two processes opening a new file at once do
// not both run the steps; the second sees the version the first committed. A failure rolls back
// every step. Example: user_version 1 runs only kMigrations[1], then sets the version to 2.
void TqrvSQLiteCredentialRepository::Migrate() {
  sqlite3* db = FDB.get();
  TTransaction transaction(db);
  TStatement version(db, "PRAGMA user_version");
  version.Step();
  const int found = static_cast<int>(version.Int(0));
  // Recorded before the check below, so the value is set even when the constructor then throws for
  // a newer schema.
  FOpenedSchemaVersion = found;
  if (found > CurrentSchemaVersion)
    throw EqrvStorageError(Format("Credential store: %s has schema version %d; this program knows up to %d.",
                                  FFileName.c_str(), found, CurrentSchemaVersion));
  for (int step = std::max(found, 0); step < CurrentSchemaVersion; ++step) Exec(db, kMigrations[step]);
  if (found != CurrentSchemaVersion)
    Exec(db, ("PRAGMA user_version=" + std::to_string(CurrentSchemaVersion)).c_str());
  transaction.Commit();
}

// The lock is taken after the record reference but before any use of the connection; the duplicate
// check relies on the error code of this connection's last step, which FLock keeps from being
// overwritten.
void TqrvSQLiteCredentialRepository::Add(const TqrvStoredCredential& aCredential) {
  const TqrvWebAuthn_CredentialRecord& record = aCredential.Record;
  std::lock_guard<std::mutex> lock(FLock);
  sqlite3* db = FDB.get();
  TTransaction transaction(db);
  TStatement insert(db, std::string("INSERT INTO credentials (") + kColumns +
                            ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)");
  insert.Bind(1, record.CredentialId)
      .Bind(2, record.CredentialType)
      .Bind(3, record.Username)
      .Bind(4, record.UserId)
      .Bind(5, record.PublicKey)
      .Bind(6, static_cast<std::int64_t>(AlgorithmToCOSE(record.PublicKeyAlgorithm)))
      .Bind(7, static_cast<std::int64_t>(record.SignCount))
      .Bind(8, static_cast<std::int64_t>(record.UVInitialized))
      .Bind(9, record.Transports)
      .Bind(10, static_cast<std::int64_t>(record.BackupEligible))
      .Bind(11, static_cast<std::int64_t>(record.BackupState))
      .Bind(12, record.AttestationObject)
      .Bind(13, record.AttestationClientDataJSON)
      .Bind(14, Millis(aCredential.CreatedAt))
      .Bind(15, aCredential.AAGUID)
      .Bind(16, aCredential.AttestationFormat)
      .Bind(17, aCredential.AttestationType)
      .Bind(18, Millis(aCredential.LastUsedAt));
  try {
    insert.Step();
  } catch (const EqrvStorageError&) {
    // Only a duplicate credential id becomes EqrvCredentialExists; any other failure is rethrown
    // as is. Either way the transaction object rolls the insert back.
    if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY)
      throw EqrvCredentialExists(Format("The Credential Id %s already exists.", record.CredentialId.c_str()));
    throw;
  }
  transaction.Commit();
}

// aWhere is spliced into the SQL text, so only column names from this file may be passed; the
// value itself is always bound. Rows come in rowid order, which gives the oldest-first order the
// interface promises.
std::vector<TqrvStoredCredential> TqrvSQLiteCredentialRepository::Select(const char* aWhere, const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  TStatement select(FDB.get(), std::string("SELECT ") + kColumns + " FROM credentials WHERE " + aWhere +
                                   " = ?1 ORDER BY rowid");
  select.Bind(1, aValue);
  std::vector<TqrvStoredCredential> result;
  while (select.Step()) result.push_back(ReadRow(select));
  return result;
}

std::optional<TqrvStoredCredential> TqrvSQLiteCredentialRepository::FindByCredentialId(
    const std::string& aCredentialId) {
  std::vector<TqrvStoredCredential> found = Select("credential_id", aCredentialId);
  if (found.empty()) return std::nullopt;
  // credential_id is the primary key, so at most one row can match.
  return std::move(found.front());
}

std::vector<TqrvStoredCredential> TqrvSQLiteCredentialRepository::FindByUserHandle(const std::string& aUserHandle) {
  return Select("user_handle", aUserHandle);
}

std::int64_t TqrvSQLiteCredentialRepository::DataVersion() {
  // FVersionLock is separate from FLock so the version read never waits for a thread holding FLock
  // during a write.
  std::lock_guard<std::mutex> lock(FVersionLock);
  if (!FVersionStatement) return -1;
  sqlite3_stmt* statement = FVersionStatement.get();
  // A failing step (for example busy) answers -1 and the caller skips the cache instead of
  // waiting.
  const std::int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  // Resetting ends the read at once, so that it holds back no checkpoint.
  sqlite3_reset(statement);
  return version;
}

// The caller must hold FCacheLock. A new data version drops every cached entry at once, not only
// the user names that changed.
void TqrvSQLiteCredentialRepository::SyncCache(std::int64_t aVersion) {
  if (aVersion != FCacheVersion) {
    FByUserName.clear();
    FCacheVersion = aVersion;
  }
}

bool TqrvSQLiteCredentialRepository::FindsByUserNameInMemory(const std::string& aUserName) {
  const std::int64_t version = DataVersion();
  // No readable version means no proof the cache is current, so the answer is no.
  if (version < 0) return false;
  std::lock_guard<std::mutex> lock(FCacheLock);
  SyncCache(version);
  return FByUserName.count(aUserName) != 0;
}

std::vector<TqrvStoredCredential> TqrvSQLiteCredentialRepository::FindByUserName(const std::string& aUserName) {
  const std::int64_t version = DataVersion();
  if (version >= 0) {
    std::lock_guard<std::mutex> lock(FCacheLock);
    SyncCache(version);
    const auto found = FByUserName.find(aUserName);
    // A copy of the cached list is returned, so callers never share the cached vectors.
    if (found != FByUserName.end()) return found->second;
  }
  // Read after the version: what it finds is at least that new, and any
  // later commit changes the version, which empties the cache again.
  std::vector<TqrvStoredCredential> result = Select("user_name", aUserName);
  if (version >= 0) {
    std::lock_guard<std::mutex> lock(FCacheLock);
    // If another thread already moved the cache to a newer version, this result belongs to an
    // older one and is not stored.
    if (FCacheVersion == version) {
      // When full, the whole cache is emptied rather than evicting one entry; with 4096 names
      // cached, the next new name starts a fresh cache.
      if (FByUserName.size() >= kMaxCachedUserNames) FByUserName.clear();
      FByUserName.emplace(aUserName, result);
    }
  }
  return result;
}

TqrvLoginUpdateResult TqrvSQLiteCredentialRepository::UpdateAfterLogin(const std::string& aCredentialId,
                                                                       const TqrvCredentialLoginUpdate& aUpdate,
                                                                       bool aAllowLessOrEqual,
                                                                       std::uint32_t& aStoredSignCount) {
  std::lock_guard<std::mutex> lock(FLock);
  sqlite3* db = FDB.get();
  TTransaction transaction(db);
  TStatement current(db, "SELECT sign_count FROM credentials WHERE credential_id = ?1");
  current.Bind(1, aCredentialId);
  // Returning here leaves the transaction uncommitted; the destructor rolls it back, which
  // releases the write lock.
  if (!current.Step()) return TqrvLoginUpdateResult::NotFound;
  // Read inside the same IMMEDIATE transaction as the update, so this is the value the WHERE
  // clause below tests.
  aStoredSignCount = static_cast<std::uint32_t>(current.Int(0));

  // The counter rule is part of the statement itself: the row changes only
  // when it holds against the value stored at this moment.
  TStatement update(db,
                    "UPDATE credentials SET sign_count = ?2, backup_state = ?3,"
                    " uv_initialized = (uv_initialized OR ?4),"
                    " attestation_object = COALESCE(?5, attestation_object),"
                    " attestation_client_data = COALESCE(?6, attestation_client_data), last_used_at = ?7"
                    " WHERE credential_id = ?1 AND (?8 OR sign_count = 0 OR ?2 = 0 OR sign_count < ?2)");
  // Parameters 5 and 6 are bound below: NULL makes COALESCE keep the stored evidence.
  // uv_initialized is ORed in, so once set it stays set. ?2 appears twice in the SQL and binds
  // once.
  update.Bind(1, aCredentialId)
      .Bind(2, static_cast<std::int64_t>(aUpdate.SignCount))
      .Bind(3, static_cast<std::int64_t>(aUpdate.BackupState))
      .Bind(4, static_cast<std::int64_t>(aUpdate.UVInitialized))
      .Bind(7, Millis(aUpdate.LastUsedAt))
      .Bind(8, static_cast<std::int64_t>(aAllowLessOrEqual));
  if (aUpdate.AttestationObject)
    update.Bind(5, *aUpdate.AttestationObject);
  else
    update.BindNull(5);
  if (aUpdate.AttestationClientDataJSON)
    update.Bind(6, *aUpdate.AttestationClientDataJSON);
  else
    update.BindNull(6);
  update.Step();
  // Zero changed rows means the WHERE rule failed, since the row was found above. Example: stored
  // 10, new 10, no allowance: 10 < 10 is false, so the result is CounterRejected and the
  // transaction rolls back.
  if (sqlite3_changes(db) != 1) return TqrvLoginUpdateResult::CounterRejected;
  transaction.Commit();
  return TqrvLoginUpdateResult::Updated;
}

std::size_t TqrvSQLiteCredentialRepository::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  TStatement count(FDB.get(), "SELECT COUNT(*) FROM credentials");
  count.Step();
  // COUNT(*) always yields one row, so the single Step needs no check.
  return static_cast<std::size_t>(count.Int(0));
}

std::vector<TqrvStoredCredential> TqrvSQLiteCredentialRepository::List(std::size_t aLimit) {
  std::lock_guard<std::mutex> lock(FLock);
  // LIMIT -1: no limit.
  TStatement select(FDB.get(), std::string("SELECT ") + kColumns + " FROM credentials ORDER BY rowid LIMIT ?1");
  // Example: aLimit 0 binds -1, so every row is returned; aLimit 5 returns the five oldest.
  select.Bind(1, aLimit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(aLimit));
  std::vector<TqrvStoredCredential> result;
  while (select.Step()) result.push_back(ReadRow(select));
  return result;
}

bool TqrvSQLiteCredentialRepository::Remove(const std::string& aCredentialId) {
  std::lock_guard<std::mutex> lock(FLock);
  TStatement remove(FDB.get(), "DELETE FROM credentials WHERE credential_id = ?1");
  remove.Bind(1, aCredentialId);
  // Runs without an explicit transaction, as one autocommitted statement.
  remove.Step();
  // The primary key allows at most one deleted row, so 1 means found and 0 means none.
  return sqlite3_changes(FDB.get()) == 1;
}

}  // namespace qrv
