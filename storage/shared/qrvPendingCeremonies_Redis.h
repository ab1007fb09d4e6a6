// Pending ceremonies in Redis, for several server instances behind one
// address: the options may come from one instance and the verification go
// to another.
//
// One key per challenge ("qrv:registration:<challenge>",
// "qrv:authentication:<challenge>") holding the pending record, with the
// ceremony's timeout plus the in-memory store's sweep margin as its expiry,
// so an expired ceremony still answers as expired for as long as the
// in-memory store would keep it. Using a challenge is one Lua script on the
// server: of many verifications of one challenge, on any number of
// instances, exactly one claims it; the key then holds a small marker for
// the rest of its lifetime, so replays get the state text of a used
// ceremony.
//
// Connections: a small pool, each with a connect and a command timeout. A
// Redis that is down or slow raises EqrvStoreUnavailable; a broken
// connection is dropped and a new one made on the next call, so the stores
// recover by themselves. Nothing is contacted before the first ceremony.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qrvRedis_Handles.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {

// "redis://[[user]:password@]host[:port][/database]"; port 6379, database 0
// by default.
struct TqrvRedisAddress {
  std::string Host;
  int Port = 6379;
  int Database = 0;
  std::string User;
  std::string Password;
  // The address without a password, for log lines.
  std::string Description() const;
};
// Throws EqrvError for anything else.
TqrvRedisAddress ParseRedisURL(const std::string& aURL);

class TqrvRedisPool {
 public:
  TqrvRedisPool(const TqrvRedisAddress& aAddress, std::size_t aPoolSize = 16,
                std::chrono::milliseconds aTimeout = std::chrono::milliseconds(1000));
  TqrvRedisPool(const TqrvRedisPool&) = delete;
  TqrvRedisPool& operator=(const TqrvRedisPool&) = delete;

  // Runs one command (binary-safe arguments). A pooled connection found
  // broken is dropped with the other idle ones and the command sent once
  // more on a new connection. Throws EqrvStoreUnavailable when Redis cannot
  // be reached, does not answer in time or answers with an error.
  TqrvRedisReply Command(const std::vector<std::string>& aArguments);
  const TqrvRedisAddress& Address() const { return FAddress; }

 private:
  TqrvRedisContext Connect();

  const TqrvRedisAddress FAddress;
  const std::size_t FPoolSize;
  const std::chrono::milliseconds FTimeout;
  std::mutex FLock;
  std::vector<TqrvRedisContext> FIdle;
};

// Both pending stores take their records' lifetime from the engine's
// Timeout, as the in-memory ones do; MaxPending and MaxPendingBytes do not
// apply (Redis's own memory limit does).
class TqrvRedisRegistrations : public TqrvWebAuthn_Registrations {
 public:
  explicit TqrvRedisRegistrations(std::shared_ptr<TqrvRedisPool> aPool) : FPool(std::move(aPool)) {}
  std::shared_ptr<TqrvWebAuthn_Registration> AddRegistration(
      std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request>&& aRequest,
      std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response>&& aResponse) override;
  // A new record read from Redis each time (nullptr when there is none);
  // its claim runs on the server.
  std::shared_ptr<TqrvWebAuthn_Registration> GetRegistration(const std::string& aChallenge) const override;

 private:
  std::shared_ptr<TqrvRedisPool> FPool;
};

class TqrvRedisAuthentications : public TqrvWebAuthn_Authentications {
 public:
  explicit TqrvRedisAuthentications(std::shared_ptr<TqrvRedisPool> aPool) : FPool(std::move(aPool)) {}
  // The allowed credentials' records travel with the pending record; the
  // credential store's conditional update still decides the counter.
  std::shared_ptr<TqrvWebAuthn_Authentication> AddAuthentication(
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
      std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
      std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> aCredentials) override;
  using TqrvWebAuthn_Authentications::AddAuthentication;
  std::shared_ptr<TqrvWebAuthn_Authentication> GetAuthentication(const std::string& aChallenge) const override;

 private:
  std::shared_ptr<TqrvRedisPool> FPool;
};

}  // namespace qrv
