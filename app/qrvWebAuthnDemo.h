// The demo wiring that the window and the headless program share, without
// any window toolkit: it owns the HTTPS server component and the WebAuthn
// endpoints component, applies the settings and runs Start and Stop, logs
// every request, response and ceremony outcome, keeps every registered
// credential in a credential store ("credentials.db" unless an embedder gives
// its own), the last one also in "credential.txt", and opens the test page in
// a browser.
//
// The three texts (host, port, relying party) play the part of the window's
// edits: they are read at the moment they are used.
//
// Threads: construct, Start, Stop, OpenBrowser and destroy on the UI thread
// (the thread of the dispatcher). The endpoint and ceremony handlers run on
// the server's workers, or on its I/O threads where they answer from memory
// (options requests with the pending ceremonies in memory and the user's
// credentials in the store's cache); they touch nothing but the log (queued
// to the UI thread, never waited for), the credential store (safe from any
// thread) and the credential file.
//
// The log: handlers queue what an entry needs, in call order, and the UI
// thread takes the queue as one batch, lays the entries out there and hands
// them to the sink; a stop loses none of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qrvCredentialRepository.h"
#include "qrvLogEntry.h"
#include "qrvWebSocket_Server.h"
#include "qrvWebSocket_Server_APIs.h"

namespace qrv {

// Receives each log entry, on the UI thread. An entry may hold CR LF line
// breaks and then stands for several lines.
using TqrvLogSink = std::function<void(const std::string& aEntry)>;
// Receives the entries queued since the last batch, in order, on the UI
// thread (so that a program can write them at once). Their Detail is left
// empty.
using TqrvLogBatchSink = std::function<void(const std::vector<TqrvLogEntry>& aEntries)>;

// Starts a browser on a URL; returns false and fills aError when it cannot.
using TqrvBrowserLauncher =
    std::function<bool(const std::string& aBrowser, const std::string& aURL, std::string& aError)>;

// A failed activation, with the reason added to the server's own sentence.
class EqrvStartError : public EqrvError {
 public:
  enum class TKind { Certificate, Bind, Other };
  EqrvStartError(TKind aKind, const std::string& aMessage) : EqrvError(aMessage), FKind(aKind) {}
  TKind Kind() const { return FKind; }

 private:
  TKind FKind;
};

class TqrvWebAuthnDemo {
 public:
  // aDispatcher runs log deliveries on the UI thread; aSink shows them.
  TqrvWebAuthnDemo(std::shared_ptr<IqrvUIDispatcher> aDispatcher, TqrvLogSink aSink);
  // Stops the server without logging (the log's owner is going away).
  ~TqrvWebAuthnDemo();
  TqrvWebAuthnDemo(const TqrvWebAuthnDemo&) = delete;
  TqrvWebAuthnDemo& operator=(const TqrvWebAuthnDemo&) = delete;

  // The edits: host "127.0.0.1", port "5433", relying party "localhost".
  std::string Host() const;
  void SetHost(const std::string& aValue);
  std::string DefaultPort() const;
  void SetDefaultPort(const std::string& aValue);
  std::string RelyingParty() const;
  void SetRelyingParty(const std::string& aValue);

  // Files, relative to the current folder unless given with a path.
  std::string CertificateFile() const;  // "qrv.pem": certificate, key and roots
  void SetCertificateFile(const std::string& aValue);
  std::string CredentialFile() const;  // "credential.txt"
  void SetCredentialFile(const std::string& aValue);
  std::string CredentialDatabase() const;  // "credentials.db"
  void SetCredentialDatabase(const std::string& aValue);

  // Stores shared by several instances, as addresses; empty (the default):
  // pending ceremonies in memory, credentials in CredentialDatabase.
  // "redis://host:port/database" / "postgresql://...". Start applies them
  // (the ceremony store once, before the first ceremony).
  std::string CeremonyStore() const;
  void SetCeremonyStore(const std::string& aValue);
  std::string CredentialStore() const;
  void SetCredentialStore(const std::string& aValue);

  // The credential store. Start opens CredentialDatabase (importing
  // "credential.txt" into a new database) unless one was set here before.
  std::shared_ptr<IqrvCredentialRepository> CredentialRepository() const;
  void SetCredentialRepository(std::shared_ptr<IqrvCredentialRepository> aValue);

  // Start: switches the test page on, applies the relying party, opens the
  // credential store when there is none yet (failing the start when it
  // cannot be opened), then the
  // port, the TLS port, one binding (host, port) and TLS, and activates the
  // server, which logs "#Server Started: host:port". Throws EqrvError when
  // the port text is not an integer in 1..65535 ("'x' is not a valid integer
  // value"); when activation fails it throws EqrvStartError, whose message is
  // the server's sentence and the reason ("Could not bind socket.
  // 127.0.0.1:5433: Address already in use"), and logs it as
  // "#start_error: ..."; the server then stays inactive.
  void Start();
  // Stop: deactivates the server, which logs "#Server Stopped: host:port".
  void Stop();
  bool Active() const;
  // Stop, then Start with the texts of now.
  void Restart();

  // Where the server listens ("127.0.0.1:5433", "[::1]:5433"); empty while
  // it is stopped.
  std::string ListeningAddress() const;
  // True while the server runs with a host, port or relying party other
  // than the texts of now (a restart would apply them).
  bool RestartNeeded() const;

  // "https://" + relying party + ":" + port + test page path; while the
  // server runs, the relying party it runs with and the port it listens on.
  std::string TestPageURL() const;
  // Opens the test page in "chrome", "msedge", "firefox" or "safari"; a
  // browser that cannot be started, or that exits at once with an error,
  // writes one log entry saying so.
  void OpenBrowser(const std::string& aBrowser);
  // How browsers are started (default: LaunchBrowser).
  void SetBrowserLauncher(TqrvBrowserLauncher aLauncher);

  // Removes one credential from the store (it can no longer sign in) and
  // logs "#credential_deleted: id"; false when there was none.
  bool DeleteCredential(const std::string& aCredentialId);

  // Builds nothing itself: hands aText to the sink on the UI thread without
  // waiting. Safe from any thread. The entry is stamped with the time of
  // the call.
  void DoLog(const std::string& aText);
  void DoLog(TqrvLogEntry aEntry);
  // Entries with time, summary and detail go here instead of the text sink
  // given at construction. Set before Start.
  void SetLogEntrySink(TqrvLogEntrySink aSink);
  // Batches of entries go here instead of either sink. Set before Start.
  void SetLogBatchSink(TqrvLogBatchSink aSink);
  // Queues an entry that aMake lays out later, on the UI thread; aMake gets
  // whether the entry's Detail is wanted. The entry is stamped with the time
  // of the call. Safe from any thread.
  void DoLogLater(std::function<TqrvLogEntry(std::chrono::system_clock::time_point aTime, bool aDetail)> aMake);

  TqrvWebSocketHTTPServer& Server() { return FServer; }
  TqrvWSAPIServer_WebAuthn& WebAuthnServer() { return FWebAuthnServer; }

 private:
  struct TLogTarget;
  // Queues a complete entry.
  static void DeliverLater(const std::shared_ptr<IqrvUIDispatcher>& aDispatcher,
                           const std::shared_ptr<TLogTarget>& aTarget, TqrvLogEntry aEntry);
  // Whether an options request can be answered without blocking: the pending
  // ceremonies in memory and the user's credentials in memory.
  bool AnswersFromMemory(TqrvWebAuthnHTTPRequestMethod aMethod, const TqrvHTTPRequest& aRequest) const;

  void BindHandlers();
  // The store, or an error when Start has not opened one.
  std::shared_ptr<IqrvCredentialRepository> Repository() const;
  std::string StartStopSuffix() const;

  std::shared_ptr<IqrvUIDispatcher> FDispatcher;
  std::shared_ptr<TLogTarget> FLog;

  mutable std::mutex FLock;  // guards the texts below
  std::string FHost = "127.0.0.1";
  std::string FDefaultPort = "5433";
  std::string FRelyingParty = "localhost";
  std::string FCertificateFile = "qrv.pem";
  std::string FCredentialFile = "credential.txt";
  std::string FCredentialDatabase = "credentials.db";
  std::string FCeremonyStore;
  std::string FCredentialStore;
  bool FCeremonyStoreApplied = false;
  std::shared_ptr<IqrvCredentialRepository> FRepository;
  // False once the pending ceremonies went to a shared (networked) store.
  std::atomic<bool> FPendingInMemory{true};
  TqrvBrowserLauncher FBrowserLauncher;
  // What the running server was started with.
  std::string FRunningHost;
  std::string FRunningPort;
  std::string FRunningRelyingParty;

  // Declared in this order so that the endpoints component (which detaches
  // itself) goes before the server.
  TqrvWebSocketHTTPServer FServer;
  TqrvWSAPIServer_WebAuthn FWebAuthnServer;
};

// Reads a decimal integer the way the window's conversion does: optional
// sign, digits only, no blanks. Throws EqrvError "'<text>' is not a valid
// integer value" otherwise.
int StrToInt(const std::string& aText);

// The metadata's name of a stored credential's authenticator, read from the
// BLOB already on disk (never downloaded from here): by its AAGUID, or for a
// U2F key by its attestation certificate's key identifier. Empty when the
// BLOB is missing or does not list it.
std::string StoredAuthenticatorName(const TqrvStoredCredential& aStored);

}  // namespace qrv
