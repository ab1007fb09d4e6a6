#include "qrvWebAuthnDemo.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "qrvBrowserLauncher.h"
#include "qrvBase.h"
#include "qrvCredentialFile.h"
#include "qrvCredentialStore.h"
#include "qrvLogText.h"
#include "qrvStartErrors.h"
#include "qrvWebAuthn_Messages.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_MDS.h"

namespace qrv {

// The sinks and the queue of entries waiting for the UI thread, reachable
// from queued deliveries until the demo goes away.
struct TqrvWebAuthnDemo::TLogTarget {
  using TMake = std::function<TqrvLogEntry(std::chrono::system_clock::time_point, bool)>;
  struct TItem {
    std::chrono::system_clock::time_point Time;
    TMake Make;          // lays the entry out; null when Entry is complete
    TqrvLogEntry Entry;
  };

  std::mutex Lock;  // the sinks
  TqrvLogSink Sink;
  TqrvLogEntrySink EntrySink;
  TqrvLogBatchSink BatchSink;

  std::mutex QueueLock;
  std::vector<TItem> Queue;
  bool DrainQueued = false;  // a Drain is queued to the UI thread and has not taken the queue yet

  // Appends aItem; true when the caller has to queue a Drain.
  bool Push(TItem aItem) {
    std::lock_guard<std::mutex> lock(QueueLock);
    Queue.push_back(std::move(aItem));
    if (DrainQueued) return false;
    DrainQueued = true;
    return true;
  }

  static TqrvLogEntry Complete(TItem& aItem, bool aDetail) {
    TqrvLogEntry entry = aItem.Make ? aItem.Make(aItem.Time, aDetail) : std::move(aItem.Entry);
    if (!aDetail) entry.Detail.clear();
    return entry;
  }

  // On the UI thread: everything queued so far, laid out and handed over in
  // the order it was queued.
  void Drain() {
    std::vector<TItem> batch;
    {
      std::lock_guard<std::mutex> lock(QueueLock);
      batch.swap(Queue);
      DrainQueued = false;
    }
    if (batch.empty()) return;
    TqrvLogSink sink;
    TqrvLogEntrySink entrySink;
    TqrvLogBatchSink batchSink;
    {
      std::lock_guard<std::mutex> lock(Lock);
      sink = Sink;
      entrySink = EntrySink;
      batchSink = BatchSink;
    }
    if (batchSink) {
      std::vector<TqrvLogEntry> entries;
      entries.reserve(batch.size());
      for (TItem& item : batch) entries.push_back(Complete(item, false));
      batchSink(entries);
      return;
    }
    if (!entrySink && !sink) return;
    for (TItem& item : batch) {
      const TqrvLogEntry entry = Complete(item, static_cast<bool>(entrySink));
      if (entrySink) {
        entrySink(entry);
      } else {
        sink(entry.Text);
      }
    }
  }
  static void Enqueue(const std::shared_ptr<IqrvUIDispatcher>& aDispatcher,
                      const std::shared_ptr<TLogTarget>& aTarget, TItem aItem) {
    const bool queueDrain = aTarget->Push(std::move(aItem));
    if (!aDispatcher) {
      aTarget->Drain();
      return;
    }
    // One Drain takes everything queued until it runs; it holds the target,
    // which the demo closes when it goes away.
    if (queueDrain) aDispatcher->Queue([target = aTarget] { target->Drain(); });
  }
  void Close() {
    std::lock_guard<std::mutex> lock(Lock);
    Sink = nullptr;
    EntrySink = nullptr;
    BatchSink = nullptr;
  }
};

namespace {

// A body as a later log entry needs it: its start and its size.
struct TLoggedBody {
  explicit TLoggedBody(std::string_view aBody) : Start(LoggedBodyPrefix(aBody)), Size(aBody.size()) {}
  std::string Start;
  std::size_t Size;
  std::string Text() const { return LogBodyText(Start, Size); }
};

// A body for an entry's detail: pretty-printed when it is JSON of a size the
// log keeps whole, then made inert line by line.
std::string DetailBody(const TLoggedBody& aLogged) {
  if (aLogged.Size > kMaxLoggedBodyBytes) return aLogged.Text();
  const std::string& aBody = aLogged.Start;
  const std::string pretty = PrettyJSONText(aBody);
  // Not laid out: its line ends are the sender's and are escaped.
  if (pretty == aBody) return LogBodyText(aBody);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pretty.find('\n', start);
    out += EscapeLogText(std::string_view(pretty).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The metadata's name of a stored credential's authenticator: by its AAGUID,
// or, for a U2F key (no AAGUID), by its attestation certificate's key
// identifier, as the registration looked it up.
std::string AuthenticatorNameIn(TqrvWebAuthn_MDS& aMetadata, const TqrvStoredCredential& aStored) {
  if (aStored.AAGUID.find_first_not_of('0') != std::string::npos)
    return aMetadata.FindModel(aStored.AAGUID, "").Description;
  if (aStored.AttestationFormat != "fido-u2f") return {};
  try {
    TqrvWebAuthn_AttestationObject attestation;
    attestation.ReadCBOR(aStored.Record.AttestationObject);
    const std::string keyIdentifier = GetCertificateKeyIdentifier(attestation.AttStmt.FidoU2F.AttestnCert_AsDER());
    return keyIdentifier.empty() ? std::string() : aMetadata.FindModel("", keyIdentifier).Description;
  } catch (const std::exception&) {
    return {};  // an imported record may carry no attestation object
  }
}

}  // namespace

std::string StoredAuthenticatorName(const TqrvStoredCredential& aStored) {
  try {
    TqrvWebAuthn_MDS metadata;
    struct stat info {};
    if (::stat(metadata.Filename().c_str(), &info) != 0) return {};
    return AuthenticatorNameIn(metadata, aStored);
  } catch (const std::exception&) {
    return {};  // no usable BLOB
  }
}

int StrToInt(const std::string& aText) {
  const auto invalid = [&] { return EqrvError(Format("'%s' is not a valid integer value", aText.c_str())); };
  std::size_t i = 0;
  if (i < aText.size() && (aText[i] == '-' || aText[i] == '+')) {
    ++i;
  }
  if (i == aText.size()) {
    throw invalid();
  }
  for (std::size_t j = i; j < aText.size(); ++j) {
    if (aText[j] < '0' || aText[j] > '9') {
      throw invalid();
    }
  }
  errno = 0;
  const long long value = std::strtoll(aText.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw invalid();
  }
  return static_cast<int>(value);
}

TqrvWebAuthnDemo::TqrvWebAuthnDemo(std::shared_ptr<IqrvUIDispatcher> aDispatcher, TqrvLogSink aSink)
    : FDispatcher(std::move(aDispatcher)), FLog(std::make_shared<TLogTarget>()) {
  FLog->Sink = std::move(aSink);
  // A browser that fails right after it started says why in the log.
  FBrowserLauncher = [dispatcher = FDispatcher, target = FLog](const std::string& aBrowser, const std::string& aURL,
                                                               std::string& aError) {
    return LaunchBrowser(aBrowser, aURL, aError, [dispatcher, target](const std::string& aReason) {
      DeliverLater(dispatcher, target, MakeLogEntry("#browser_error: " + LogBodyText(aReason)));
    });
  };

  // Server settings (everything else keeps the component's defaults).
  FServer.SetUIDispatcher(FDispatcher);
  FServer.SetNotifyEvents(neAsynchronous);
  FServer.SSL = true;
  FServer.SSLOptions.CertFile = FCertificateFile;
  FServer.SSLOptions.KeyFile = FCertificateFile;
  FServer.SSLOptions.RootCertFile = FCertificateFile;
  FServer.SSLOptions.Port = 5433;
  FServer.Port = 80;
  FServer.Options.JavascriptFiles = true;
  FServer.Options.HTMLFiles = false;

  // Endpoint component settings: the engine's defaults, spelled out because
  // the demo relies on them; the test page stays off until Start.
  FWebAuthnServer.EditWebAuthnOptions([](TqrvWSWebAuthn_Options& o) {
    o.SetAlgorithms({waunalgES256, waunalgRS256});
    // The page's other choices, offered when a request lists them.
    o.SetRequestableAlgorithms({waunalgES384, waunalgES512, waunalgRS384, waunalgRS512, waunalgEdDSA});
    o.SetAllowCredentials(true);
    o.SetAllowSignCountLessOrEqualStoredValue(false);
    o.SetExcludeCredentials(true);
    o.Origins().SetAllowCrossOrigins(false);
    o.SetRelyingParty("localhost");
    auto& policy = o.AttestationPolicy();
    policy.SetNoneAttestation(true);
    policy.SetSelfAttestation(true);
    policy.SetPackedAttestation(true);
    policy.SetTPMAttestation(true);
    policy.SetAndroidKeyAttestation(true);
    policy.SetAppleAttestation(true);
    policy.SetFidoU2FAttestation(true);
    o.SetTimeout(60000);
  });
  FWebAuthnServer.EndpointsOptions().Test().SetEnabled(false);

  BindHandlers();
  FWebAuthnServer.SetServer(&FServer);

  // What the metadata client has to say (a refused BLOB, a refresh) joins
  // the log.
  TqrvWebAuthn_MDS::TDefaults metadata = TqrvWebAuthn_MDS::GetDefaults();
  metadata.OnLog = [dispatcher = FDispatcher, target = FLog](const std::string& aLine) {
    // The line may quote the BLOB (a certificate's name, a list's address).
    DeliverLater(dispatcher, target, MakeLogEntry("#metadata: " + LogBodyText(aLine)));
  };
  TqrvWebAuthn_MDS::SetDefaults(metadata);
}

TqrvWebAuthnDemo::~TqrvWebAuthnDemo() {
  FLog->Close();
  FServer.SetActive(false);
  FWebAuthnServer.SetServer(nullptr);
}

std::string TqrvWebAuthnDemo::Host() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHost;
}
void TqrvWebAuthnDemo::SetHost(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FHost = aValue;
}
std::string TqrvWebAuthnDemo::DefaultPort() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDefaultPort;
}
void TqrvWebAuthnDemo::SetDefaultPort(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FDefaultPort = aValue;
}
std::string TqrvWebAuthnDemo::RelyingParty() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRelyingParty;
}
void TqrvWebAuthnDemo::SetRelyingParty(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FRelyingParty = aValue;
}
std::string TqrvWebAuthnDemo::CertificateFile() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCertificateFile;
}
void TqrvWebAuthnDemo::SetCertificateFile(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCertificateFile = aValue;
}
std::string TqrvWebAuthnDemo::CredentialFile() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCredentialFile;
}
void TqrvWebAuthnDemo::SetCredentialFile(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCredentialFile = aValue;
}
std::string TqrvWebAuthnDemo::CredentialDatabase() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCredentialDatabase;
}
void TqrvWebAuthnDemo::SetCredentialDatabase(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCredentialDatabase = aValue;
}
std::string TqrvWebAuthnDemo::CeremonyStore() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCeremonyStore;
}
void TqrvWebAuthnDemo::SetCeremonyStore(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCeremonyStore = aValue;
}
std::string TqrvWebAuthnDemo::CredentialStore() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCredentialStore;
}
void TqrvWebAuthnDemo::SetCredentialStore(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCredentialStore = aValue;
}
std::shared_ptr<IqrvCredentialRepository> TqrvWebAuthnDemo::CredentialRepository() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRepository;
}
void TqrvWebAuthnDemo::SetCredentialRepository(std::shared_ptr<IqrvCredentialRepository> aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FRepository = std::move(aValue);
}
std::shared_ptr<IqrvCredentialRepository> TqrvWebAuthnDemo::Repository() const {
  auto repository = CredentialRepository();
  if (!repository) throw EqrvError("The credential store is not open.");
  return repository;
}
void TqrvWebAuthnDemo::SetBrowserLauncher(TqrvBrowserLauncher aLauncher) {
  std::lock_guard<std::mutex> lock(FLock);
  FBrowserLauncher = std::move(aLauncher);
}

void TqrvWebAuthnDemo::DeliverLater(const std::shared_ptr<IqrvUIDispatcher>& aDispatcher,
                                    const std::shared_ptr<TLogTarget>& aTarget, TqrvLogEntry aEntry) {
  TLogTarget::TItem item;
  item.Time = aEntry.Time;
  item.Entry = std::move(aEntry);
  TLogTarget::Enqueue(aDispatcher, aTarget, std::move(item));
}

void TqrvWebAuthnDemo::DoLog(const std::string& aText) { DoLog(MakeLogEntry(aText)); }

void TqrvWebAuthnDemo::DoLog(TqrvLogEntry aEntry) { DeliverLater(FDispatcher, FLog, std::move(aEntry)); }

void TqrvWebAuthnDemo::DoLogLater(
    std::function<TqrvLogEntry(std::chrono::system_clock::time_point aTime, bool aDetail)> aMake) {
  TLogTarget::TItem item;
  item.Time = std::chrono::system_clock::now();
  item.Make = std::move(aMake);
  TLogTarget::Enqueue(FDispatcher, FLog, std::move(item));
}

void TqrvWebAuthnDemo::SetLogEntrySink(TqrvLogEntrySink aSink) {
  std::lock_guard<std::mutex> lock(FLog->Lock);
  FLog->EntrySink = std::move(aSink);
}

void TqrvWebAuthnDemo::SetLogBatchSink(TqrvLogBatchSink aSink) {
  std::lock_guard<std::mutex> lock(FLog->Lock);
  FLog->BatchSink = std::move(aSink);
}

std::string TqrvWebAuthnDemo::StartStopSuffix() const {
  std::lock_guard<std::mutex> lock(FLock);
  return EscapeLogText(FHost + ":" + FDefaultPort);
}

void TqrvWebAuthnDemo::BindHandlers() {
  FServer.OnStartup = [this](TqrvComponent_Base*) { DoLog("#Server Started: " + StartStopSuffix()); };
  FServer.OnShutdown = [this](TqrvComponent_Base*) { DoLog("#Server Stopped: " + StartStopSuffix()); };

  auto& api = FWebAuthnServer;
  // The entries of every request are laid out later, on the UI thread; the
  // handlers keep only what that needs.
  api.OnWebAuthnHTTPRequest = [this](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod, const TqrvHTTPRequest& aRequest,
                                     bool& Accept) {
    Accept = true;
    DoLogLater([body = TLoggedBody(aRequest.Content), document = aRequest.Document](
                   std::chrono::system_clock::time_point aTime, bool aDetail) {
      TqrvLogEntry entry = MakeLogEntry("***RAW***\r\n" + body.Text() + "\r\n", aTime);
      entry.Event = "request";
      entry.Endpoint = EscapeLogText(document);
      entry.Size = body.Size;
      if (aDetail) entry.Detail = "***RAW***\n" + DetailBody(body);
      return entry;
    });
  };
  api.OnWebAuthnHTTPResponse = [this](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod,
                                      const TqrvHTTPRequest& aRequest, const TqrvHTTPResponse& aResponse) {
    DoLogLater([request = TLoggedBody(aRequest.Content), response = TLoggedBody(aResponse.Content),
                document = aRequest.Document, code = aResponse.Code](std::chrono::system_clock::time_point aTime,
                                                                     bool aDetail) {
      TqrvLogEntry entry =
          MakeLogEntry("***REQUEST***\r\n" + request.Text() + "\r\n***RESPONSE***\r\n" + response.Text(), aTime);
      entry.Event = "response";
      entry.Endpoint = EscapeLogText(document);
      entry.Status = code;
      entry.Size = response.Size;
      entry.Error = code >= 400;
      if (aDetail)
        entry.Detail = "***REQUEST***\n" + DetailBody(request) + "\n***RESPONSE***\n" + DetailBody(response);
      return entry;
    });
  };
  api.OnWebAuthnException = [this](TqrvComponent_Base*, const std::exception& E, int& aResponseCode) {
    const bool unavailable = dynamic_cast<const EqrvStoreUnavailable*>(&E) != nullptr;
    DoLogLater([message = std::string(E.what()), unavailable, code = aResponseCode](
                   std::chrono::system_clock::time_point aTime, bool) {
      TqrvLogEntry entry =
          MakeLogEntry((unavailable ? "#store_unavailable: " : "#exception: ") + LogBodyText(message), aTime);
      entry.Status = code;
      entry.Error = true;
      return entry;
    });
  };
  // Options requests answer on the server's I/O thread when nothing they
  // touch can block; everything else goes to a worker.
  api.OnWebAuthnRequestBlocking = [this](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod aMethod,
                                         const TqrvHTTPRequest& aRequest, bool& MayBlock) {
    MayBlock = !AnswersFromMemory(aMethod, aRequest);
  };
  api.OnWebAuthnRegistrationRequest = [this](TqrvComponent_Base*, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                             TqrvWebAuthnCredentialRecords& CredentialRecords) {
    // The user's authenticators, so the browser refuses to register one twice.
    for (const TqrvStoredCredential& stored : Repository()->FindByUserName(aRequest.Username))
      CredentialRecords.push_back(std::make_unique<TqrvWebAuthn_CredentialRecord>(stored.Record));
  };
  api.OnWebAuthnRegistrationSuccessful = [this](TqrvComponent_Base*, TqrvWebAuthn_Registration& aRegistration,
                                                TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool&) {
    DoLog("#webauthn_registration_successful");
    // A failure to keep the credential fails the registration rather than
    // reporting a success the next sign-in cannot use.
    Repository()->Add(StoredCredentialFrom(aCredentialRecord, aRegistration.AttestationType()));
    SaveCredentialRecord(CredentialFile(), aCredentialRecord);
  };
  api.OnWebAuthnRegistrationError = [this](TqrvComponent_Base*, TqrvWebAuthn_RegistrationVerify_Request&,
                                           TqrvWebAuthn_Registration*, const std::string& aError) {
    DoLog("#webauthn_registration_error: " + LogBodyText(aError));
  };
  api.OnWebAuthnAuthenticationRequestCredentials = [this](TqrvComponent_Base*,
                                                          TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                          TqrvWebAuthnCredentialRecords& CredentialRecords, bool&) {
    // Every credential of the named user and nobody else's; without a name
    // the browser picks a passkey and the verification finds its record.
    if (aRequest.Username.empty()) return;
    for (const TqrvStoredCredential& stored : Repository()->FindByUserName(aRequest.Username))
      CredentialRecords.push_back(std::make_unique<TqrvWebAuthn_CredentialRecord>(stored.Record));
  };
  api.OnWebAuthnAuthenticationCredential = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                  std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord) {
    const std::string& id = aRequest.RawId.empty() ? aRequest.Id : aRequest.RawId;
    if (auto stored = Repository()->FindByCredentialId(id))
      CredentialRecord = std::make_unique<TqrvWebAuthn_CredentialRecord>(stored->Record);
  };
  api.OnWebAuthnAuthenticationSuccessful = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                  TqrvWebAuthn_Authentication& aAuthentication, bool&) {
    // The counter rule once more, against the stored value of this moment
    // and in one step with the save: of two logins racing with one counter
    // value only one passes, and no update is lost.
    const TqrvWebAuthn_CredentialRecord& record = aAuthentication.Credential()->CredentialRecord();
    TqrvCredentialLoginUpdate update;
    update.SignCount = record.SignCount;
    update.BackupState = record.BackupState;
    update.UVInitialized = record.UVInitialized;
    if (!aRequest.Response.AttestationObject.empty()) {
      update.AttestationObject = record.AttestationObject;
      update.AttestationClientDataJSON = record.AttestationClientDataJSON;
    }
    update.LastUsedAt = StorageNow();
    const bool allowLessOrEqual = FWebAuthnServer.WebAuthnOptions().AllowSignCountLessOrEqualStoredValue();
    std::uint32_t stored = 0;
    switch (Repository()->UpdateAfterLogin(record.CredentialId, update, allowLessOrEqual, stored)) {
      case TqrvLoginUpdateResult::Updated:
        break;
      case TqrvLoginUpdateResult::CounterRejected:
        throw EqrvError(Format(messages::SSignCount, update.SignCount, stored));
      case TqrvLoginUpdateResult::NotFound:
        throw EqrvError(Format(messages::SCredentialIdNotExists, record.CredentialId.c_str()));
    }
    DoLog("#webauthn_authentication_successful");
  };
  api.OnWebAuthnUserCredentials = [this](TqrvComponent_Base*, const TqrvWebAuthn_CredentialRecord& aCredential,
                                         TqrvWebAuthnCredentialSummaries& aCredentials) {
    // The user is known by name here: each registration gets a user handle
    // of its own. Names come from metadata already on disk; listing never
    // downloads it.
    TqrvWebAuthn_MDS metadata;
    struct stat info {};
    const bool haveMetadata = ::stat(metadata.Filename().c_str(), &info) == 0;
    for (const TqrvStoredCredential& stored : Repository()->FindByUserName(aCredential.Username)) {
      TqrvWebAuthnCredentialSummary summary;
      summary.CredentialId = stored.Record.CredentialId;
      summary.AAGUID = stored.AAGUID;
      summary.Format = stored.AttestationFormat;
      summary.CreatedAt = stored.CreatedAt;
      if (stored.LastUsedAt.time_since_epoch().count() != 0) summary.LastUsedAt = stored.LastUsedAt;
      summary.SignCount = stored.Record.SignCount;
      if (haveMetadata) summary.AuthenticatorName = AuthenticatorNameIn(metadata, stored);
      aCredentials.push_back(std::move(summary));
    }
  };
  api.OnWebAuthnAuthenticationError = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                             const std::string& aError) {
    DoLog("#webauthn_authentication_error: " + LogBodyText(aError));
  };
}

bool TqrvWebAuthnDemo::AnswersFromMemory(TqrvWebAuthnHTTPRequestMethod aMethod, const TqrvHTTPRequest& aRequest) const {
  // The verifications write (the credential store, the credential file) or
  // read the metadata BLOB.
  if (aMethod != waunhrmRegistrationOptions && aMethod != waunhrmAuthenticationOptions) return false;
  if (!FPendingInMemory.load()) return false;
  const auto repository = CredentialRepository();
  if (!repository) return false;
  // The body read as the engine reads it; one it cannot read goes to a
  // worker like everything the demo is not sure of.
  std::string userName;
  try {
    if (aMethod == waunhrmRegistrationOptions) {
      TqrvWebAuthn_RegistrationOptions_Request request;
      request.ReadJSON(aRequest.Content);
      userName = std::move(request.Username);
    } else {
      TqrvWebAuthn_AuthenticationOptions_Request request;
      request.ReadJSON(aRequest.Content);
      // A login without a name reads no credentials at all.
      if (request.Username.empty()) return true;
      userName = std::move(request.Username);
    }
  } catch (const std::exception&) {
    return false;
  }
  return repository->FindsByUserNameInMemory(userName);
}

void TqrvWebAuthnDemo::Start() {
  // Leading steps: the test page, the relying party.
  FWebAuthnServer.EndpointsOptions().Test().SetEnabled(true);
  const std::string relyingParty = RelyingParty();
  FWebAuthnServer.EditWebAuthnOptions([&](TqrvWSWebAuthn_Options& o) { o.SetRelyingParty(relyingParty); });

  const std::string ceremonies = CeremonyStore();
  if (!FCeremonyStoreApplied && !ceremonies.empty()) {
    const std::string address = UsePendingCeremonyStore(FWebAuthnServer.WebAuthnServer(), ceremonies);
    FCeremonyStoreApplied = true;
    if (!address.empty()) FPendingInMemory = false;
    if (!address.empty()) DoLog("#ceremonies: " + LogBodyText(address));
  }
  const std::string credentials = CredentialStore();
  if (!CredentialRepository() && !credentials.empty()) {
    std::string address;
    auto repository = OpenCredentialRepository(credentials, address);
    DoLog("#credentials: " + LogBodyText(address));
    SetCredentialRepository(std::move(repository));
  }
  if (!CredentialRepository()) {
    std::string imported;
    auto repository = OpenCredentialDatabase(CredentialDatabase(), CredentialFile(), imported);
    if (!imported.empty()) DoLog(imported);
    SetCredentialRepository(std::move(repository));
  }

  const std::string portText = DefaultPort();
  const int port = StrToInt(portText);
  if (port < 1 || port > 65535) {
    throw EqrvError(Format("'%s' is not a valid port number (1 to 65535)", portText.c_str()));
  }
  const std::string certificate = CertificateFile();
  FServer.SSLOptions.CertFile = certificate;
  FServer.SSLOptions.KeyFile = certificate;
  FServer.SSLOptions.RootCertFile = certificate;
  FServer.Port = port;
  FServer.SSLOptions.Port = StrToInt(portText);
  FServer.Bindings.clear();
  const std::string host = Host();
  FServer.Bindings.push_back({host, port, host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4});
  FServer.SSL = true;
  try {
    FServer.SetActive(true);
  } catch (const std::exception& e) {
    // The server's sentence, then what the system or the file says.
    const std::string base = e.what();
    EqrvStartError::TKind kind = EqrvStartError::TKind::Other;
    std::string detail;
    if (base == "Could not bind socket.") {
      kind = EqrvStartError::TKind::Bind;
      detail = DescribeBindFailure(host, port);
    } else if (base.rfind("Could not load ", 0) == 0) {
      kind = EqrvStartError::TKind::Certificate;
      detail = DescribeCertificateFailure(base, certificate, FServer.SSLOptions.Password);
    }
    const std::string message = detail.empty() ? base : base + " " + detail;
    DoLog("#start_error: " + LogBodyText(message));
    throw EqrvStartError(kind, message);
  }
  std::lock_guard<std::mutex> lock(FLock);
  FRunningHost = host;
  FRunningPort = portText;
  FRunningRelyingParty = relyingParty;
}

void TqrvWebAuthnDemo::Stop() { FServer.SetActive(false); }

bool TqrvWebAuthnDemo::Active() const { return FServer.Active(); }

void TqrvWebAuthnDemo::Restart() {
  Stop();
  Start();
}

std::string TqrvWebAuthnDemo::ListeningAddress() const {
  if (!Active()) return "";
  const auto endpoints = FServer.ListeningEndpoints();
  if (endpoints.empty()) return "";
  const TqrvListeningEndpoint& e = endpoints.front();
  return (e.IPv6 ? "[" + e.IP + "]" : e.IP) + ":" + std::to_string(e.Port);
}

bool TqrvWebAuthnDemo::RestartNeeded() const {
  if (!Active()) return false;
  std::lock_guard<std::mutex> lock(FLock);
  return FHost != FRunningHost || FDefaultPort != FRunningPort || FRelyingParty != FRunningRelyingParty;
}

std::string TqrvWebAuthnDemo::TestPageURL() const {
  const std::string path = FWebAuthnServer.EndpointsOptions().Test().Endpoint();
  if (Active()) {
    const auto endpoints = FServer.ListeningEndpoints();
    std::string relyingParty;
    {
      std::lock_guard<std::mutex> lock(FLock);
      relyingParty = FRunningRelyingParty;
    }
    if (!endpoints.empty()) return "https://" + relyingParty + ":" + std::to_string(endpoints.front().Port) + path;
  }
  return "https://" + RelyingParty() + ":" + DefaultPort() + path;
}

bool TqrvWebAuthnDemo::DeleteCredential(const std::string& aCredentialId) {
  if (!Repository()->Remove(aCredentialId)) return false;
  DoLog("#credential_deleted: " + LogBodyText(aCredentialId));
  return true;
}

void TqrvWebAuthnDemo::OpenBrowser(const std::string& aBrowser) {
  TqrvBrowserLauncher launcher;
  {
    std::lock_guard<std::mutex> lock(FLock);
    launcher = FBrowserLauncher;
  }
  std::string error;
  if (launcher && !launcher(aBrowser, TestPageURL(), error)) {
    DoLog("#browser_error: " + LogBodyText(error));
  }
}

}  // namespace qrv
