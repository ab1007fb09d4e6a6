/*
 * Keeps the credential repository in a PostgreSQL database through a small pool of connections.
 * Every public call goes through Run, which takes an idle connection or makes one with Connect,
 * lends it to a TLease for the call and runs one statement prepared from kStatements. The lease
 * returns the connection to the pool only when it is healthy and outside a transaction. Connect
 * migrates the schema once per repository before the first statement, under a database-wide lock,
 * so several instances starting together migrate only once. Each operation is a single statement,
 * so each is atomic on the server; failures reach callers as the exceptions Checked throws.
 */
#include "qrvCredentialRepository_PostgreSQL.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "qrvWebAuthn_Types.h"

namespace qrv {

namespace {

// Each step takes the schema from the version before it to its own number.
// Never change a step that has shipped; add a new one. The columns are the
// SQLite file's; "seq" keeps the insertion order (SQLite's rowid).
const char* const kMigrations[] = {
    // 1: the credentials.
    "CREATE TABLE credentials ("
    " seq BIGINT GENERATED ALWAYS AS IDENTITY,"
    " credential_id TEXT PRIMARY KEY NOT NULL,"
    " credential_type TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " user_handle TEXT NOT NULL,"
    " public_key TEXT NOT NULL,"
    " algorithm BIGINT NOT NULL,"
    " sign_count BIGINT NOT NULL,"
    " uv_initialized BIGINT NOT NULL,"
    " transports TEXT NOT NULL,"
    " backup_eligible BIGINT NOT NULL,"
    " backup_state BIGINT NOT NULL,"
    " attestation_object TEXT NOT NULL,"
    " attestation_client_data TEXT NOT NULL,"
    " created_at BIGINT NOT NULL);"
    "CREATE INDEX credentials_seq ON credentials(seq);",
    // 2: registration metadata, last use, look-up indexes.
    "ALTER TABLE credentials ADD COLUMN aaguid TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN attestation_format TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN attestation_type TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE credentials ADD COLUMN last_used_at BIGINT NOT NULL DEFAULT 0;"
    "CREATE INDEX credentials_user_name ON credentials(user_name);"
    "CREATE INDEX credentials_user_handle ON credentials(user_handle);",
};
// Adding a migration step without raising CurrentSchemaVersion, or the reverse, fails to compile.
static_assert(std::size(kMigrations) == TqrvPostgreSQLCredentialRepository::CurrentSchemaVersion);

// A macro so it can be joined with adjacent string literals at compile time inside kStatements;
// its column order must match ReadRow's indices and Add's $1..$18.
#define QRV_PG_COLUMNS                                                                                          \
  "credential_id, credential_type, user_name, user_handle, public_key, algorithm, sign_count, uv_initialized," \
  " transports, backup_eligible, backup_state, attestation_object, attestation_client_data, created_at, aaguid," \
  " attestation_format, attestation_type, last_used_at"

// Name is the server-side prepared-statement name that Run passes to PQexecPrepared; SQL is its
// text.
struct TStatementText {
  const char* Name;
  const char* SQL;
};
// Every statement the repository runs, prepared on each new connection.
const TStatementText kStatements[] = {
    {"add", "INSERT INTO credentials (" QRV_PG_COLUMNS
            ") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)"},
    {"find_id", "SELECT " QRV_PG_COLUMNS " FROM credentials WHERE credential_id = $1 ORDER BY seq"},
    {"find_handle", "SELECT " QRV_PG_COLUMNS " FROM credentials WHERE user_handle = $1 ORDER BY seq"},
    {"find_name", "SELECT " QRV_PG_COLUMNS " FROM credentials WHERE user_name = $1 ORDER BY seq"},
    {"list", "SELECT " QRV_PG_COLUMNS " FROM credentials ORDER BY seq LIMIT $1::bigint"},
    {"count", "SELECT COUNT(*) FROM credentials"},
    {"remove", "DELETE FROM credentials WHERE credential_id = $1"},
    // The counter rule is part of the statement: the row is locked, then
    // changed only when the rule holds against the value stored at that
    // moment. Answers the stored count and whether the row changed; no row
    // when there is no such credential.
    {"update",
     "WITH prev AS (SELECT sign_count FROM credentials WHERE credential_id = $1 FOR UPDATE),"
     " changed AS (UPDATE credentials SET sign_count = $2::bigint, backup_state = $3::bigint,"
     " uv_initialized = CASE WHEN $4::bigint <> 0 THEN 1 ELSE uv_initialized END,"
     " attestation_object = COALESCE($5::text, attestation_object),"
     " attestation_client_data = COALESCE($6::text, attestation_client_data), last_used_at = $7::bigint"
     " FROM prev WHERE credentials.credential_id = $1"
     " AND ($8::bigint <> 0 OR prev.sign_count = 0 OR $2::bigint = 0 OR prev.sign_count < $2::bigint)"
     " RETURNING 1)"
     " SELECT prev.sign_count, (SELECT COUNT(*) FROM changed) FROM prev"},
};

// The connection broke (or never worked): the statement may be tried again
// on another connection.
class EConnectionLost : public EqrvStoreUnavailable {
 public:
  using EqrvStoreUnavailable::EqrvStoreUnavailable;
};

// libpq's message as one line: its line breaks and tabs become spaces.
std::string Trimmed(const char* aText) {
  // Each run of line breaks, tabs, carriage returns and spaces becomes one space, and leading and
  // trailing ones are dropped. Example: "ERROR:\n\t bad  " gives "ERROR: bad".
  std::string text;
  for (const char* c = aText ? aText : ""; *c; ++c) {
    const bool blank = *c == '\n' || *c == '\t' || *c == '\r' || *c == ' ';
    if (!blank) text += *c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::int64_t Millis(TqrvStorageTime aTime) { return aTime.time_since_epoch().count(); }

// The length comes from PQgetlength rather than a search for a NUL; a NULL field yields an empty
// string, because libpq gives an empty value for it.
std::string Text(const PGresult* aResult, int aRow, int aColumn) {
  return std::string(PQgetvalue(aResult, aRow, aColumn),
                     static_cast<std::size_t>(PQgetlength(aResult, aRow, aColumn)));
}
std::int64_t Int(const PGresult* aResult, int aRow, int aColumn) {
  // Values arrive in text format, so numbers are parsed from decimal text; an empty or non-numeric
  // value parses as 0.
  return std::strtoll(PQgetvalue(aResult, aRow, aColumn), nullptr, 10);
}

TqrvStoredCredential ReadRow(const PGresult* aResult, int aRow) {
  TqrvStoredCredential credential;
  TqrvWebAuthn_CredentialRecord& record = credential.Record;
  record.CredentialId = Text(aResult, aRow, 0);
  record.CredentialType = Text(aResult, aRow, 1);
  record.Username = Text(aResult, aRow, 2);
  record.UserId = Text(aResult, aRow, 3);
  record.PublicKey = Text(aResult, aRow, 4);
  record.PublicKeyAlgorithm = COSEToAlgorithm(Int(aResult, aRow, 5));
  // sign_count is a BIGINT column, but only values written from a 32-bit count are stored, so the
  // narrowing keeps them.
  record.SignCount = static_cast<std::uint32_t>(Int(aResult, aRow, 6));
  record.UVInitialized = Int(aResult, aRow, 7) != 0;
  record.Transports = Text(aResult, aRow, 8);
  record.BackupEligible = Int(aResult, aRow, 9) != 0;
  record.BackupState = Int(aResult, aRow, 10) != 0;
  record.AttestationObject = Text(aResult, aRow, 11);
  record.AttestationClientDataJSON = Text(aResult, aRow, 12);
  credential.CreatedAt = TqrvStorageTime(std::chrono::milliseconds(Int(aResult, aRow, 13)));
  credential.AAGUID = Text(aResult, aRow, 14);
  credential.AttestationFormat = Text(aResult, aRow, 15);
  credential.AttestationType = Text(aResult, aRow, 16);
  credential.LastUsedAt = TqrvStorageTime(std::chrono::milliseconds(Int(aResult, aRow, 17)));
  return credential;
}

// Checks a result: throws for a lost connection, a timeout, a duplicate id
// or any other failure.
TqrvPGresult Checked(PGconn* aConnection, TqrvPGresult aResult, const std::string& aWhat) {
  // A null result, which libpq gives when it runs out of memory or cannot send, is handled as a
  // fatal error.
  const ExecStatusType status = aResult ? PQresultStatus(aResult.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return aResult;
  // The connection state is tested before the SQL state, so a broken link always becomes
  // EConnectionLost, the one error Run retries.
  if (PQstatus(aConnection) != CONNECTION_OK)
    throw EConnectionLost("Credential store unavailable: " + Trimmed(PQerrorMessage(aConnection)));
  // SQLSTATE is taken only from a real result; without one the message comes from the connection.
  const char* state = aResult ? PQresultErrorField(aResult.get(), PG_DIAG_SQLSTATE) : nullptr;
  const std::string message = Trimmed(aResult ? PQresultErrorMessage(aResult.get()) : PQerrorMessage(aConnection));
  if (state && std::strcmp(state, "57014") == 0)  // statement timeout
    throw EqrvStoreUnavailable("Credential store unavailable: " + message);
  throw EqrvStorageError("Credential store: " + aWhat + ": " + message);
}

void Exec(PGconn* aConnection, const char* aSQL) {
  // Used only during migration, which is why the failure label is fixed; the result is discarded
  // once checked.
  Checked(aConnection, TqrvPGresult(PQexec(aConnection, aSQL)), "migration");
}

}  // namespace

// A pooled connection for one call: back to the pool unless it broke.
class TqrvPostgreSQLCredentialRepository::TLease {
 public:
  // aReused tells Run whether the connection came from the pool, which decides whether a lost
  // connection is retried.
  TLease(TqrvPostgreSQLCredentialRepository& aOwner, TqrvPGconn aConnection, bool aReused)
      : FOwner(aOwner), FConnection(std::move(aConnection)), FReused(aReused) {}
  ~TLease() {
    // A broken connection, or one left inside a transaction (for example after a failure
    // mid-migration), is dropped instead of pooled.
    if (!FConnection || PQstatus(FConnection.get()) != CONNECTION_OK ||
        PQtransactionStatus(FConnection.get()) != PQTRANS_IDLE)
      return;
    std::lock_guard<std::mutex> lock(FOwner.FLock);
    // When the pool already holds FPoolSize connections, this one is not kept and goes with the
    // lease.
    if (FOwner.FIdle.size() < FOwner.FPoolSize) FOwner.FIdle.push_back(std::move(FConnection));
  }
  TLease(const TLease&) = delete;
  TLease& operator=(const TLease&) = delete;
  PGconn* Get() const { return FConnection.get(); }
  bool Reused() const { return FReused; }

 private:
  TqrvPostgreSQLCredentialRepository& FOwner;
  TqrvPGconn FConnection;
  bool FReused;
};

// A pool size of 0 is raised to 1. No connection is opened here; the first call connects and
// migrates.
TqrvPostgreSQLCredentialRepository::TqrvPostgreSQLCredentialRepository(const std::string& aURL, std::size_t aPoolSize,
                                                                       std::chrono::milliseconds aTimeout)
    : FURL(aURL), FPoolSize(aPoolSize == 0 ? 1 : aPoolSize), FTimeout(aTimeout) {
  char* error = nullptr;
  // PQconninfoParse accepts both a URL and key=value text; on failure its error text must be freed
  // with PQfreemem.
  PQconninfoOption* options = PQconninfoParse(aURL.c_str(), &error);
  if (!options) {
    const std::string message = Trimmed(error ? error : "out of memory");
    PQfreemem(error);
    throw EqrvError("Credential store: not a PostgreSQL address (" + message + ")");
  }
  std::string host, port, database, user;
  // The options array ends at a null keyword; options with no value are skipped.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "port") == 0) port = o->val;
    if (std::strcmp(o->keyword, "dbname") == 0) database = o->val;
    if (std::strcmp(o->keyword, "user") == 0) user = o->val;
  }
  PQconninfoFree(options);
  // Only user, host, port and dbname go into the description used in messages, so no password from
  // the address appears in them.
  FDescription = "postgresql://" + (user.empty() ? std::string() : user + "@") + host +
                 (port.empty() ? std::string() : ":" + port) + "/" + database;
}

TqrvPostgreSQLCredentialRepository::~TqrvPostgreSQLCredentialRepository() = default;

// Example of the connect timeout: FTimeout 2500 ms rounds up to 3 s, while 500 ms rounds up to 1 s
// and is raised to 2.
TqrvPGconn TqrvPostgreSQLCredentialRepository::Connect() {
  // The address first; the keywords after it override what it says about
  // time-outs. libpq's connect timeout counts whole seconds, at least 2.
  const std::string connectSeconds = std::to_string(std::max<long long>(2, (FTimeout.count() + 999) / 1000));
  const std::string millis = std::to_string(FTimeout.count());
  // Sent as server options, so each session stops a statement or a lock wait after FTimeout
  // milliseconds; a timed-out statement then fails with the timeout state Checked maps to
  // EqrvStoreUnavailable.
  const std::string options = "-c statement_timeout=" + millis + " -c lock_timeout=" + millis;
  const char* keywords[] = {"dbname",     "connect_timeout",   "tcp_user_timeout",    "keepalives",
                            "keepalives_idle", "keepalives_interval", "keepalives_count", "options",
                            "application_name", nullptr};
  // tcp_user_timeout is in milliseconds; keepalives start after 5 idle seconds and are sent every
  // second, 3 unanswered ones dropping the link.
  const char* values[] = {FURL.c_str(), connectSeconds.c_str(), millis.c_str(), "1", "5", "1", "3", options.c_str(),
                          "qrv-webauthn", nullptr};
  // expand_dbname 1 lets the first value be the whole address; later keywords override it, which
  // is how the time-outs above win.
  TqrvPGconn connection(PQconnectdbParams(keywords, values, 1));
  if (!connection) throw EqrvStoreUnavailable("Credential store unavailable: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw EqrvStoreUnavailable("Credential store unavailable: " + FDescription + ": " +
                               Trimmed(PQerrorMessage(connection.get())));
  // Notices (a server shutting down, ...) are not for standard error.
  PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  // FMigrated is read under FLock but Migrate runs under FMigrateLock; two threads may both reach
  // Migrate, and the second then finds the current version and runs no step.
  bool migrated;
  {
    std::lock_guard<std::mutex> lock(FLock);
    migrated = FMigrated;
  }
  if (!migrated) {
    std::lock_guard<std::mutex> lock(FMigrateLock);
    Migrate(connection.get());
    std::lock_guard<std::mutex> done(FLock);
    FMigrated = true;
  }
  // Prepared statements belong to a session, so every new connection prepares the full set before
  // it is lent out.
  for (const TStatementText& statement : kStatements)
    Checked(connection.get(), TqrvPGresult(PQprepare(connection.get(), statement.Name, statement.SQL, 0, nullptr)),
            std::string("prepare ") + statement.Name);
  return connection;
}

void TqrvPostgreSQLCredentialRepository::Migrate(PGconn* aConnection) {
  // The advisory lock is transaction-scoped, so it is released by COMMIT or ROLLBACK, never by
  // hand.
  Exec(aConnection, "BEGIN");
  try {
    // One migration at a time across every instance starting now.
    Exec(aConnection, "SELECT pg_advisory_xact_lock(7163420415)");
    Exec(aConnection, "CREATE TABLE IF NOT EXISTS qrv_schema_version (version INTEGER NOT NULL)");
    TqrvPGresult version = Checked(
        aConnection, TqrvPGresult(PQexec(aConnection, "SELECT COALESCE(MAX(version), 0) FROM qrv_schema_version")),
        "schema version");
    // COALESCE makes an empty version table read as 0, so a new database runs every step from the
    // first.
    const int found = static_cast<int>(Int(version.get(), 0, 0));
    if (found > CurrentSchemaVersion)
      throw EqrvStorageError(Format("Credential store: %s has schema version %d; this program knows up to %d.",
                                    FDescription.c_str(), found, CurrentSchemaVersion));
    // PostgreSQL DDL is transactional, so every step and the version row commit together or not at
    // all.
    for (int step = found; step < CurrentSchemaVersion; ++step) Exec(aConnection, kMigrations[step]);
    if (found != CurrentSchemaVersion) {
      // The version table is kept at exactly one row: the old row is deleted before the new one is
      // written.
      Exec(aConnection, "DELETE FROM qrv_schema_version");
      Exec(aConnection,
           ("INSERT INTO qrv_schema_version VALUES (" + std::to_string(CurrentSchemaVersion) + ")").c_str());
    }
    Exec(aConnection, "COMMIT");
  } catch (...) {
    // Any failure, including a newer schema, rolls back; the rollback's own result is discarded.
    // The connection is then not pooled.
    TqrvPGresult(PQexec(aConnection, "ROLLBACK"));
    throw;
  }
}

TqrvPGresult TqrvPostgreSQLCredentialRepository::Run(const char* aStatement,
                                                     const std::vector<const std::string*>& aParams) {
  // A null parameter pointer becomes SQL NULL. Parameters go as text, for which libpq ignores the
  // lengths, so values must be NUL-terminated, which c_str gives.
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string* param : aParams) {
    values.push_back(param ? param->c_str() : nullptr);
    lengths.push_back(param ? static_cast<int>(param->size()) : 0);
  }
  // At most two tries: the retry happens only after a pooled connection was found broken, and uses
  // a new connection.
  for (int attempt = 0;; ++attempt) {
    TqrvPGconn connection;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FIdle.empty()) {
        connection = std::move(FIdle.back());
        FIdle.pop_back();
      }
    }
    // A connection made by Connect counts as new, so if it breaks at once the error is thrown, not
    // retried; a failing Connect throws EqrvStoreUnavailable directly.
    const bool reused = connection != nullptr;
    if (!connection) connection = Connect();
    TLease lease(*this, std::move(connection), reused);
    try {
      // The result is moved out before the lease is destroyed, so the connection is back in the
      // pool by the time the caller reads it.
      return Checked(lease.Get(),
                     TqrvPGresult(PQexecPrepared(lease.Get(), aStatement, static_cast<int>(values.size()),
                                                 values.data(), lengths.data(), nullptr, 0)),
                     aStatement);
    } catch (const EConnectionLost&) {
      // A pooled connection may have outlived a restart of the database:
      // the others are as old, so they go too, and a new one tries again.
      if (!lease.Reused() || attempt > 0) throw;
      // Clearing the pool while this lease still holds a broken connection is fine: its destructor
      // drops broken connections.
      std::lock_guard<std::mutex> lock(FLock);
      FIdle.clear();
    }
  }
}

void TqrvPostgreSQLCredentialRepository::Add(const TqrvStoredCredential& aCredential) {
  const TqrvWebAuthn_CredentialRecord& record = aCredential.Record;
  // Every value is sent as decimal text, as Run sends all parameters; booleans become "1" or "0".
  const std::string algorithm = std::to_string(AlgorithmToCOSE(record.PublicKeyAlgorithm));
  const std::string signCount = std::to_string(record.SignCount);
  const std::string uv = record.UVInitialized ? "1" : "0";
  const std::string be = record.BackupEligible ? "1" : "0";
  const std::string bs = record.BackupState ? "1" : "0";
  const std::string created = std::to_string(Millis(aCredential.CreatedAt));
  const std::string lastUsed = std::to_string(Millis(aCredential.LastUsedAt));
  try {
    Run("add", {&record.CredentialId, &record.CredentialType, &record.Username, &record.UserId, &record.PublicKey,
                &algorithm, &signCount, &uv, &record.Transports, &be, &bs, &record.AttestationObject,
                &record.AttestationClientDataJSON, &created, &aCredential.AAGUID, &aCredential.AttestationFormat,
                &aCredential.AttestationType, &lastUsed});
  } catch (const EqrvStorageError& e) {
    // The duplicate is recognized by the primary-key constraint's name appearing in the server
    // message; any other failure is rethrown.
    if (std::strstr(e.what(), "credentials_pkey"))
      throw EqrvCredentialExists(Format("The Credential Id %s already exists.", record.CredentialId.c_str()));
    throw;
  }
}

std::vector<TqrvStoredCredential> TqrvPostgreSQLCredentialRepository::Select(const char* aStatement,
                                                                            const std::string& aValue) {
  // The statement name picks the column searched; every find statement orders by seq, oldest
  // first.
  TqrvPGresult result = Run(aStatement, {&aValue});
  std::vector<TqrvStoredCredential> found;
  const int rows = PQntuples(result.get());
  found.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) found.push_back(ReadRow(result.get(), row));
  return found;
}

std::optional<TqrvStoredCredential> TqrvPostgreSQLCredentialRepository::FindByCredentialId(
    const std::string& aCredentialId) {
  std::vector<TqrvStoredCredential> found = Select("find_id", aCredentialId);
  if (found.empty()) return std::nullopt;
  // credential_id is the primary key, so at most one row can match.
  return std::move(found.front());
}

std::vector<TqrvStoredCredential> TqrvPostgreSQLCredentialRepository::FindByUserHandle(const std::string& aUserHandle) {
  return Select("find_handle", aUserHandle);
}

std::vector<TqrvStoredCredential> TqrvPostgreSQLCredentialRepository::FindByUserName(const std::string& aUserName) {
  return Select("find_name", aUserName);
}

TqrvLoginUpdateResult TqrvPostgreSQLCredentialRepository::UpdateAfterLogin(const std::string& aCredentialId,
                                                                           const TqrvCredentialLoginUpdate& aUpdate,
                                                                           bool aAllowLessOrEqual,
                                                                           std::uint32_t& aStoredSignCount) {
  const std::string signCount = std::to_string(aUpdate.SignCount);
  const std::string bs = aUpdate.BackupState ? "1" : "0";
  const std::string uv = aUpdate.UVInitialized ? "1" : "0";
  const std::string lastUsed = std::to_string(Millis(aUpdate.LastUsedAt));
  const std::string allow = aAllowLessOrEqual ? "1" : "0";
  const std::string* object = aUpdate.AttestationObject ? &*aUpdate.AttestationObject : nullptr;
  const std::string* clientData = aUpdate.AttestationClientDataJSON ? &*aUpdate.AttestationClientDataJSON : nullptr;
  // Passing null for a missing evidence field sends SQL NULL, so COALESCE keeps the stored value.
  TqrvPGresult result =
      Run("update", {&aCredentialId, &signCount, &bs, &uv, object, clientData, &lastUsed, &allow});
  // No row means the CTE's prev found no credential; otherwise the row carries the count stored
  // before the update.
  if (PQntuples(result.get()) == 0) return TqrvLoginUpdateResult::NotFound;
  aStoredSignCount = static_cast<std::uint32_t>(Int(result.get(), 0, 0));
  // The second column is 1 when the row changed and 0 when the counter rule failed. Example:
  // stored 10, new 11 gives (10, 1), Updated; new 9 gives (10, 0), CounterRejected.
  return Int(result.get(), 0, 1) == 1 ? TqrvLoginUpdateResult::Updated : TqrvLoginUpdateResult::CounterRejected;
}

std::size_t TqrvPostgreSQLCredentialRepository::Count() {
  TqrvPGresult result = Run("count", {});
  return static_cast<std::size_t>(Int(result.get(), 0, 0));
}

std::vector<TqrvStoredCredential> TqrvPostgreSQLCredentialRepository::List(std::size_t aLimit) {
  const std::string limit = std::to_string(aLimit);
  // With a non-zero limit it is sent as decimal text and cast to bigint by the statement.
  TqrvPGresult result = Run("list", {aLimit == 0 ? nullptr : &limit});  // LIMIT NULL: all
  std::vector<TqrvStoredCredential> found;
  for (int row = 0; row < PQntuples(result.get()); ++row) found.push_back(ReadRow(result.get(), row));
  return found;
}

bool TqrvPostgreSQLCredentialRepository::Remove(const std::string& aCredentialId) {
  TqrvPGresult result = Run("remove", {&aCredentialId});
  // PQcmdTuples gives the affected-row count as text; the primary key makes it "0" or "1".
  return std::strcmp(PQcmdTuples(result.get()), "0") != 0;
}

}  // namespace qrv
