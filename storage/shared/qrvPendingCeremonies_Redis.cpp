/*
 * Keeps pending WebAuthn registration and authentication ceremonies in Redis, so several server
 * instances can share them. An Add call turns the request and response options into a "qrv1"
 * netstring record and stores it with SET NX PX under a key made from the challenge. NX refuses a
 * duplicate challenge, and PX lets the key expire after the timeout plus the sweep margin. A Get
 * call reads the record back in the same field order. If the key holds the used marker, Get
 * instead returns a bare object in the verify state; otherwise it attaches a claim step whose Lua
 * script marks the record used in one atomic call. Commands pass through TqrvRedisPool::Command,
 * which borrows or opens a connection, blocks SIGPIPE and reports failures as
 * EqrvStoreUnavailable.
 */
#include "qrvPendingCeremonies_Redis.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "qrvCredentialRepository.h"

namespace qrv {

namespace {

// A record always begins with "qrv1", so a key holding exactly this text can only be one whose
// ceremony was already claimed.
const char* const kUsedMarker = "used";

// Claims a pending record: 2 when this call claimed it, 1 when it was used
// before, 0 when it is gone. The marker keeps the key's expiry.
const char* const kClaimScript =
    "local v = redis.call('GET', KEYS[1])\n"
    "if not v then return 0 end\n"
    "if v == ARGV[1] then return 1 end\n"
    "redis.call('SET', KEYS[1], ARGV[1], 'KEEPTTL')\n"
    "return 2\n";

// hiredis writes with write(): a Redis that closed the connection would
// raise SIGPIPE, which kills a process that does not ignore it. While one is
// alive, SIGPIPE is blocked on this thread, and one raised meanwhile is taken
// off again (the way libpq guards its sends).
class TNoSigPipe {
 public:
  // Blocks SIGPIPE and saves the previous mask in FOld. It then notes whether a SIGPIPE was
  // already pending, so the destructor never discards a signal raised before the guard.
  TNoSigPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &FOld);
    sigset_t pending;
    sigpending(&pending);
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  // Runs before the mask is restored. A SIGPIPE raised during the guarded call is still pending
  // here, and unblocking it first would deliver it.
  ~TNoSigPipe() {
    if (!FWasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        // A zero timeout makes sigtimedwait take the pending SIGPIPE off without waiting.
        sigtimedwait(&pipe, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t FOld;
  bool FWasPending = false;
};

// Splits milliseconds into seconds and microseconds: 3500 ms gives {3, 500000}.
timeval TimeVal(std::chrono::milliseconds aValue) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(aValue.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((aValue.count() % 1000) * 1000);
  return tv;
}

// The stored form of a pending record: "qrv1" then netstrings
// ("<length>:<bytes>,"), so any text travels unchanged.
class TWriter {
 public:
  // The "qrv1" prefix is the only version tag, and TReader refuses text without it.
  TWriter() : FText("qrv1") {}
  // Appends one netstring: "ab" becomes "2:ab," and an empty string becomes "0:,". The length
  // prefix lets values contain colons and commas.
  TWriter& Text(const std::string& aValue) {
    FText += std::to_string(aValue.size());
    FText += ':';
    FText += aValue;
    FText += ',';
    return *this;
  }
  // Integers travel as decimal text: -5 becomes "2:-5,".
  TWriter& Int(std::int64_t aValue) { return Text(std::to_string(aValue)); }
  // The count comes first, then each item: {"a","bc"} becomes "1:2,1:a,2:bc,".
  TWriter& List(const std::vector<std::string>& aItems) {
    Int(static_cast<std::int64_t>(aItems.size()));
    for (const std::string& item : aItems) Text(item);
    return *this;
  }
  const std::string& Result() const { return FText; }

 private:
  std::string FText;
};

class TReader {
 public:
  // Keeps a reference to aText, so that string must outlive the reader. compare also copes with
  // text shorter than four characters.
  explicit TReader(const std::string& aText) : FText(aText) {
    if (FText.compare(0, 4, "qrv1") != 0) Bad();
    FPos = 4;
  }
  std::string Text() {
    const std::size_t colon = FText.find(':', FPos);
    // Needs a colon after at least one and at most ten length digits.
    if (colon == std::string::npos || colon == FPos || colon - FPos > 10) Bad();
    std::size_t length = 0;
    for (std::size_t i = FPos; i < colon; ++i) {
      if (FText[i] < '0' || FText[i] > '9') Bad();
      length = length * 10 + static_cast<std::size_t>(FText[i] - '0');
    }
    // The byte right after the value must be the comma. The >= test also catches a length that
    // runs past the end. Example "qrv11:x,": colon at 5, length 1, the comma is at 7 and size is
    // 8, so FPos becomes 8.
    if (colon + 1 + length >= FText.size() || FText[colon + 1 + length] != ',') Bad();
    std::string value = FText.substr(colon + 1, length);
    FPos = colon + 2 + length;
    return value;
  }
  std::int64_t Int() { return std::strtoll(Text().c_str(), nullptr, 10); }
  std::vector<std::string> List() {
    const std::int64_t count = Int();
    // Bounds the item count before reading, so a damaged count fails instead of looping millions
    // of times.
    if (count < 0 || count > 100000) Bad();
    std::vector<std::string> items;
    for (std::int64_t i = 0; i < count; ++i) items.push_back(Text());
    return items;
  }

 private:
  // Each parse failure, at any depth, surfaces as this one EqrvStorageError.
  [[noreturn]] static void Bad() { throw EqrvStorageError("Ceremony store: a pending record is damaged."); }
  const std::string& FText;
  std::size_t FPos = 0;
};

// Stores times as milliseconds since the clock's epoch. FromMillis reverses this, dropping
// anything finer than a millisecond.
std::int64_t Millis(TqrvWebAuthnTime aTime) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}
TqrvWebAuthnTime FromMillis(std::int64_t aValue) {
  return TqrvWebAuthnTime(std::chrono::duration_cast<TqrvWebAuthnClock::duration>(std::chrono::milliseconds(aValue)));
}

// The key's lifetime: the ceremony's timeout plus the margin after which the
// in-memory store sweeps an expired record.
std::int64_t LifetimeMillis(const TqrvWebAuthn_PendingStore& aStore) {
  // A negative timeout counts as 0. If SweepAfter is not positive, the margin is the larger of the
  // timeout and 60000. Timeout 300000 with no sweep gives 300000 + 300000 = 600000 ms; timeout 0
  // gives 60000. The floor of 1 keeps PX positive.
  const std::int64_t timeout = std::max<std::int32_t>(aStore.Timeout(), 0);
  std::int64_t margin = aStore.SweepAfter().count();
  if (margin <= 0) margin = std::max<std::int64_t>(timeout, 60000);
  return std::max<std::int64_t>(timeout + margin, 1);
}

void Put(TqrvRedisPool& aPool, const std::string& aKey, const std::string& aChallenge, const std::string& aValue,
         std::int64_t aLifetime) {
  // With NX, an existing key makes Redis answer nil, so a challenge already pending is refused
  // instead of overwritten.
  TqrvRedisReply reply = aPool.Command({"SET", aKey, aValue, "PX", std::to_string(aLifetime), "NX"});
  if (reply->type == REDIS_REPLY_NIL) throw EqrvError(Format("Challenge %s already exists.", aChallenge.c_str()));
}

// The record's text, the used marker, or nothing.
std::optional<std::string> Fetch(TqrvRedisPool& aPool, const std::string& aKey) {
  // A missing or expired key gives a nil reply and so nullopt. Any string, including the used
  // marker, is returned as is.
  TqrvRedisReply reply = aPool.Command({"GET", aKey});
  if (reply->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string(reply->str, reply->len);
}

// The lambda holds a shared_ptr to the pool, so the step stays callable for as long as the
// ceremony keeps it. Script results: 2 means claimed, 1 means used, and 0 or any non-integer reply
// means gone.
TqrvPendingClaimStep ClaimStep(std::shared_ptr<TqrvRedisPool> aPool, std::string aKey) {
  return [pool = std::move(aPool), key = std::move(aKey)] {
    TqrvRedisReply reply = pool->Command({"EVAL", kClaimScript, "1", key, kUsedMarker});
    const long long result = reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
    return result == 2 ? TqrvPendingClaim::Claimed : result == 1 ? TqrvPendingClaim::Used : TqrvPendingClaim::Gone;
  };
}

// Each entry becomes its own complete "qrv1" record, nested as one text item of the outer list.
// ReadAllowList reads Id, type and transports back in this order.
std::vector<std::string> AllowList(const TqrvWebAuthn_AllowCredentials& aList) {
  std::vector<std::string> items;
  for (const auto& entry : aList.Items()) {
    TWriter one;
    one.Text(entry->Id).Text(entry->_Type).List(entry->Transports);
    items.push_back(one.Result());
  }
  return items;
}

void ReadAllowList(const std::vector<std::string>& aItems, TqrvWebAuthn_AllowCredentials& aList) {
  for (const std::string& item : aItems) {
    TReader one(item);
    TqrvWebAuthn_AllowCredential& entry = aList.Add();
    entry.Id = one.Text();
    entry._Type = one.Text();
    entry.Transports = one.List();
  }
}

}  // namespace

// ---- Address and pool ------------------------------------------------------------------

std::string TqrvRedisAddress::Description() const {
  const bool ipv6 = Host.find(':') != std::string::npos;
  return "redis://" + (ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port) + "/" + std::to_string(Database);
}

TqrvRedisAddress ParseRedisURL(const std::string& aURL) {
  const auto invalid = [&] {
    // The message goes to the log and the screen: never with the password.
    std::string shown = aURL;
    const std::size_t start = shown.find("://");
    const std::size_t at = shown.rfind('@');
    if (start != std::string::npos && at != std::string::npos && at > start)
      shown.replace(start + 3, at - start - 3, "***");
    return EqrvError("Ceremony store: '" + shown + "' is not a Redis address (redis://host:port/database).");
  };
  const std::string scheme = "redis://";
  if (aURL.compare(0, scheme.size(), scheme) != 0) throw invalid();
  std::string rest = aURL.substr(scheme.size());
  TqrvRedisAddress address;
  // rfind keeps an '@' inside the password in the credentials. The user ends at the first colon:
  // "u:p:q@h" gives user "u" and password "p:q". With no colon, it all becomes the user and no
  // password is set.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = credentials.find(':');
    address.User = credentials.substr(0, colon);
    if (colon != std::string::npos) address.Password = credentials.substr(colon + 1);
  }
  // Whatever follows the first slash is the database number. A bare trailing "/" leaves the
  // address's default.
  const std::size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  // Accepts one to five digits only, so atoi never overflows before the range check.
  const auto number = [&](const std::string& aText, int aMax) {
    if (aText.empty() || aText.size() > 5 ||
        !std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw invalid();
    const int value = std::atoi(aText.c_str());
    if (value > aMax) throw invalid();
    return value;
  };
  if (slash != std::string::npos && slash + 1 < rest.size()) address.Database = number(rest.substr(slash + 1), 65535);
  std::string portText;
  // A bracketed host may be followed only by ":port". Anything else after ']' is refused.
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string::npos) throw invalid();
    address.Host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') throw invalid();
      portText = hostPort.substr(close + 2);
    }
  } else {
    // Without brackets, the first colon separates host and port.
    const std::size_t colon = hostPort.find(':');
    address.Host = hostPort.substr(0, colon);
    if (colon != std::string::npos) portText = hostPort.substr(colon + 1);
  }
  if (address.Host.empty()) throw invalid();
  if (!portText.empty()) address.Port = number(portText, 65535);
  // A port of 0 is refused, whether it was written or left at the address's default.
  if (address.Port == 0) throw invalid();
  return address;
}

// Clamps the pool size to at least 1, so Command can always keep one idle connection.
TqrvRedisPool::TqrvRedisPool(const TqrvRedisAddress& aAddress, std::size_t aPoolSize,
                             std::chrono::milliseconds aTimeout)
    : FAddress(aAddress), FPoolSize(std::max<std::size_t>(aPoolSize, 1)), FTimeout(aTimeout) {}

// Uses the same timeout for connecting and, through redisSetTimeout, for each later read and
// write. AUTH uses the two-argument form when no user is given. SELECT is sent only for a nonzero
// database.
TqrvRedisContext TqrvRedisPool::Connect() {
  const timeval timeout = TimeVal(FTimeout);
  TqrvRedisContext context(redisConnectWithTimeout(FAddress.Host.c_str(), FAddress.Port, timeout));
  const auto unavailable = [&](const std::string& aWhy) {
    return EqrvStoreUnavailable("Ceremony store unavailable: " + FAddress.Description() + ": " + aWhy);
  };
  if (!context) throw unavailable("out of memory");
  if (context->err) throw unavailable(context->errstr);
  if (redisSetTimeout(context.get(), timeout) != REDIS_OK) throw unavailable(context->errstr);
  // Sends a binary-safe command with explicit lengths. A nil reply means an I/O error described in
  // errstr; an error reply, such as a wrong password, also makes the store unavailable.
  const auto setUp = [&](std::vector<std::string> aArguments) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& argument : aArguments) {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    TqrvRedisReply reply(static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) throw unavailable(context->errstr);
    if (reply->type == REDIS_REPLY_ERROR) throw unavailable(std::string(reply->str, reply->len));
  };
  if (!FAddress.Password.empty()) {
    if (FAddress.User.empty())
      setUp({"AUTH", FAddress.Password});
    else
      setUp({"AUTH", FAddress.User, FAddress.Password});
  }
  if (FAddress.Database != 0) setUp({"SELECT", std::to_string(FAddress.Database)});
  return context;
}

TqrvRedisReply TqrvRedisPool::Command(const std::vector<std::string>& aArguments) {
  // Created first, so the blocked SIGPIPE covers Connect and every attempt below.
  const TNoSigPipe guard;
  // argv points into aArguments, which stays alive for the whole call.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& argument : aArguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  // Runs at most twice: only the first attempt on a reused connection may continue.
  for (int attempt = 0;; ++attempt) {
    TqrvRedisContext context;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FIdle.empty()) {
        context = std::move(FIdle.back());
        FIdle.pop_back();
      }
    }
    // Only a connection taken from the pool can be stale. A freshly opened one that fails throws
    // at once.
    const bool reused = context != nullptr;
    if (!context) context = Connect();
    TqrvRedisReply reply(static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) {
      // errno is saved before anything else can overwrite it. hiredis reports an elapsed socket
      // timeout as REDIS_ERR_IO with EAGAIN or EWOULDBLOCK.
      const int error = errno;
      const std::string why = context->errstr;
      const bool timedOut = context->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK);
      // A pooled connection may have outlived a restart of Redis: the other
      // idle ones are as old, so they go too, and a new one tries again (not
      // after a time-out: a slow Redis would only be waited for twice).
      if (reused && attempt == 0 && !timedOut) {
        std::lock_guard<std::mutex> lock(FLock);
        FIdle.clear();
        continue;
      }
      // The failed context is not pooled again; it is released when it leaves scope.
      throw EqrvStoreUnavailable("Ceremony store unavailable: " + FAddress.Description() + ": " + why);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // Loading, read-only replica, out of memory ...: the connection
      // itself still works.
      const std::string why(reply->str, reply->len);
      std::lock_guard<std::mutex> lock(FLock);
      // An error reply still left the connection usable, so it goes back to the pool before the
      // throw.
      if (FIdle.size() < FPoolSize) FIdle.push_back(std::move(context));
      throw EqrvStoreUnavailable("Ceremony store unavailable: " + FAddress.Description() + ": " + why);
    }
    std::lock_guard<std::mutex> lock(FLock);
    // Connections beyond FPoolSize are not kept and close when the context leaves scope.
    if (FIdle.size() < FPoolSize) FIdle.push_back(std::move(context));
    return reply;
  }
}

// ---- Registrations -------------------------------------------------------------------------

namespace {
// The two prefixes keep registrations and authentications with the same challenge apart.
std::string RegistrationKey(const std::string& aChallenge) { return "qrv:registration:" + aChallenge; }
std::string AuthenticationKey(const std::string& aChallenge) { return "qrv:authentication:" + aChallenge; }
}  // namespace

std::shared_ptr<TqrvWebAuthn_Registration> TqrvRedisRegistrations::AddRegistration(
    std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Request>&& aRequest,
    std::unique_ptr<TqrvWebAuthn_RegistrationOptions_Response>&& aResponse) {
  // Refuses null options before anything is stored.
  if (!aRequest || !aResponse) throw EqrvError("Ceremony store: a pending registration needs its options.");
  auto registration = std::make_shared<TqrvWebAuthn_Registration>();
  // Example: a Timeout of 60000 puts ExpiresAt one minute after CreatedAt.
  registration->ExpiresAt = registration->CreatedAt + std::chrono::milliseconds(Timeout());
  const auto& request = *aRequest;
  const auto& response = *aResponse;
  // The write order is the format. GetRegistration reads the same sequence, so any field change
  // must be made in both places.
  TWriter writer;
  writer.Int(Millis(registration->CreatedAt))
      .Int(Millis(registration->ExpiresAt))
      .Text(request.Username)
      .Int(request.UserVerification)
      .Int(request.Attestation)
      .Int(request.Attachment)
      .Int(request.DiscoverableCredential)
      .Int(request.BackupEligibility)
      .List(request.Algorithms.Items())
      .List(request.Hints)
      .Int(response.Attestation)
      .Text(response.Challenge)
      .Text(response.Rp.Id)
      .Text(response.Rp.Name)
      .Text(response.User.Id)
      .Text(response.User.Name)
      .Text(response.User.DisplayName)
      .List(response.PubKeyCredParams.Items())
      .Int(response.AuthenticationSelection.AuthenticatorAttachment)
      .Int(response.AuthenticationSelection.RequireResidentKey)
      .Int(response.AuthenticationSelection.ResidentKey)
      .Int(response.AuthenticationSelection.UserVerification)
      .Int(response.Extensions.CredProps.Enabled)
      .Int(response.Extensions.CredProps.CredProtect)
      .List(response.Hints)
      .Int(response.Timeout)
      .List(AllowList(response.ExcludeCredentials));
  // Stored before the options are moved. If Put throws, because of a duplicate or an unreachable
  // store, the caller's unique_ptrs are still intact.
  Put(*FPool, RegistrationKey(response.Challenge), response.Challenge, writer.Result(), LifetimeMillis(*this));
  registration->SetRequest(std::move(aRequest));
  registration->SetResponse(std::move(aResponse));
  return registration;
}

std::shared_ptr<TqrvWebAuthn_Registration> TqrvRedisRegistrations::GetRegistration(
    const std::string& aChallenge) const {
  const std::string key = RegistrationKey(aChallenge);
  const std::optional<std::string> text = Fetch(*FPool, key);
  if (!text) return nullptr;
  auto registration = std::make_shared<TqrvWebAuthn_Registration>();
  auto request = std::make_unique<TqrvWebAuthn_RegistrationOptions_Request>();
  auto response = std::make_unique<TqrvWebAuthn_RegistrationOptions_Response>();
  // A claimed record gives a shell with only the challenge and the verify state, and no claim
  // step.
  if (*text == kUsedMarker) {
    response->Challenge = aChallenge;
    registration->SetState(waunrsRegistrationVerify);
  } else {
    // Reads in AddRegistration's write order. A damaged record throws EqrvStorageError.
    TReader reader(*text);
    registration->CreatedAt = FromMillis(reader.Int());
    registration->ExpiresAt = FromMillis(reader.Int());
    request->Username = reader.Text();
    request->UserVerification = static_cast<TqrvWebAuthnUserVerification>(reader.Int());
    request->Attestation = static_cast<TqrvWebAuthnAttestation>(reader.Int());
    request->Attachment = static_cast<TqrvWebAuthnAttachment>(reader.Int());
    request->DiscoverableCredential = static_cast<TqrvWebAuthnResidentKey>(reader.Int());
    request->BackupEligibility = static_cast<TqrvWebAuthnBackupEligibility>(reader.Int());
    for (const std::string& item : reader.List()) request->Algorithms.Add(item);
    request->Hints = reader.List();
    response->Attestation = static_cast<TqrvWebAuthnAttestation>(reader.Int());
    response->Challenge = reader.Text();
    response->Rp.Id = reader.Text();
    response->Rp.Name = reader.Text();
    response->User.Id = reader.Text();
    response->User.Name = reader.Text();
    response->User.DisplayName = reader.Text();
    for (const std::string& item : reader.List()) response->PubKeyCredParams.Add(item);
    auto& selection = response->AuthenticationSelection;
    selection.AuthenticatorAttachment = static_cast<TqrvWebAuthnAttachment>(reader.Int());
    // Booleans were written as 0 or 1, and any nonzero value reads as true.
    selection.RequireResidentKey = reader.Int() != 0;
    selection.ResidentKey = static_cast<TqrvWebAuthnResidentKey>(reader.Int());
    selection.UserVerification = static_cast<TqrvWebAuthnUserVerification>(reader.Int());
    response->Extensions.CredProps.Enabled = reader.Int() != 0;
    response->Extensions.CredProps.CredProtect = static_cast<std::uint32_t>(reader.Int());
    response->Hints = reader.List();
    response->Timeout = static_cast<std::uint32_t>(reader.Int());
    ReadAllowList(reader.List(), response->ExcludeCredentials);
    // Only a live record gets a claim step. Claiming is left to the caller's step, so two
    // instances that both fetched the record cannot both claim it.
    registration->SetClaimStep(ClaimStep(FPool, key));
  }
  registration->SetRequest(std::move(request));
  registration->SetResponse(std::move(response));
  return registration;
}

// ---- Authentications ---------------------------------------------------------------------------

std::shared_ptr<TqrvWebAuthn_Authentication> TqrvRedisAuthentications::AddAuthentication(
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Request>&& aRequest,
    std::unique_ptr<TqrvWebAuthn_AuthenticationOptions_Response>&& aResponse,
    std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> aCredentials) {
  // Refuses null options before anything is stored.
  if (!aRequest || !aResponse) throw EqrvError("Ceremony store: a pending authentication needs its options.");
  auto authentication = std::make_shared<TqrvWebAuthn_Authentication>();
  authentication->ExpiresAt = authentication->CreatedAt + std::chrono::milliseconds(Timeout());
  const auto& request = *aRequest;
  const auto& response = *aResponse;
  std::vector<std::string> records;
  for (const auto& credential : aCredentials)
    if (credential) records.push_back(TqrvWebAuthn_CredentialRecord(credential->CredentialRecord()).AsJSON());
  TWriter writer;
  writer.Int(Millis(authentication->CreatedAt))
      .Int(Millis(authentication->ExpiresAt))
      .Text(request.Username)
      .Int(request.UserVerification)
      .Text(response.Challenge)
      .Text(response.RpId)
      .Int(response.Timeout)
      .Int(response.UserVerification)
      .Int(response.Attestation)
      .List(response.Hints)
      .List(response.AttestationFormats)
      .List(AllowList(response.AllowCredentials))
      .List(records);
  // Same NX and lifetime rules as registrations. The options and credentials are moved only after
  // Put succeeds.
  Put(*FPool, AuthenticationKey(response.Challenge), response.Challenge, writer.Result(), LifetimeMillis(*this));
  authentication->SetCredentials(std::move(aCredentials));
  authentication->SetRequest(std::move(aRequest));
  authentication->SetResponse(std::move(aResponse));
  return authentication;
}

std::shared_ptr<TqrvWebAuthn_Authentication> TqrvRedisAuthentications::GetAuthentication(
    const std::string& aChallenge) const {
  const std::string key = AuthenticationKey(aChallenge);
  const std::optional<std::string> text = Fetch(*FPool, key);
  if (!text) return nullptr;
  auto authentication = std::make_shared<TqrvWebAuthn_Authentication>();
  auto request = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Request>();
  auto response = std::make_unique<TqrvWebAuthn_AuthenticationOptions_Response>();
  // A claimed record gives a shell with only the challenge and the verify state, no credentials
  // and no claim step.
  if (*text == kUsedMarker) {
    response->Challenge = aChallenge;
    authentication->SetState(waunasAuthenticationVerify);
  } else {
    // Reads in AddAuthentication's write order. A damaged record throws EqrvStorageError.
    TReader reader(*text);
    authentication->CreatedAt = FromMillis(reader.Int());
    authentication->ExpiresAt = FromMillis(reader.Int());
    request->Username = reader.Text();
    request->UserVerification = static_cast<TqrvWebAuthnUserVerification>(reader.Int());
    response->Challenge = reader.Text();
    response->RpId = reader.Text();
    response->Timeout = static_cast<std::uint32_t>(reader.Int());
    response->UserVerification = static_cast<TqrvWebAuthnUserVerification>(reader.Int());
    response->Attestation = static_cast<TqrvWebAuthnAttestation>(reader.Int());
    response->Hints = reader.List();
    response->AttestationFormats = reader.List();
    ReadAllowList(reader.List(), response->AllowCredentials);
    std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials;
    // Each credential is rebuilt from its stored JSON, and its ID is taken from the record's
    // UserId.
    for (const std::string& record : reader.List()) {
      auto credential = std::make_shared<TqrvWebAuthn_Credential>();
      credential->CredentialRecord().ReadJSON(record);
      credential->SetID(credential->CredentialRecord().UserId);
      credentials.push_back(std::move(credential));
    }
    authentication->SetCredentials(std::move(credentials));
    authentication->SetClaimStep(ClaimStep(FPool, key));
  }
  authentication->SetRequest(std::move(request));
  authentication->SetResponse(std::move(response));
  return authentication;
}

}  // namespace qrv
