// A program of your own that serves the WebAuthn endpoints: the HTTPS server
// component, the WebAuthn endpoints component on it, and a credential store
// of its own (here the in-memory one; a real site keeps its credentials in
// its database). It prints "Listening on https://HOST:PORT" once it accepts
// connections and stops on SIGINT or SIGTERM.
//
//   qrv-embed-example --cert server.pem [--host 127.0.0.1] [--port 0]
//                     [--rp localhost] [--metadata-file blob.jwt]
//                     [--metadata-url URL]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "qrvCredentialRepository.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Types.h"
#include "qrvWebSocket_Server.h"
#include "qrvWebSocket_Server_APIs.h"

namespace {

std::map<std::string, std::string> ReadArguments(int argc, char** argv) {
  std::map<std::string, std::string> values = {
      {"--host", "127.0.0.1"}, {"--port", "0"}, {"--rp", "localhost"}, {"--cert", "qrv.pem"}};
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qrv;
  auto arguments = ReadArguments(argc, argv);

  // Metadata BLOB: where it is kept and where it comes from.
  TqrvWebAuthn_MDS::TDefaults metadata = TqrvWebAuthn_MDS::GetDefaults();
  if (arguments.count("--metadata-file")) metadata.Filename = arguments["--metadata-file"];
  if (arguments.count("--metadata-url")) metadata.URL = arguments["--metadata-url"];
  TqrvWebAuthn_MDS::SetDefaults(metadata);

  // Block the stop signals before any thread starts; main waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = std::make_shared<TqrvMemoryCredentialRepository>();

  TqrvWebSocketHTTPServer server;
  const std::string host = arguments["--host"];
  const int port = std::atoi(arguments["--port"].c_str());
  server.SSL = true;
  server.SSLOptions.CertFile = server.SSLOptions.KeyFile = arguments["--cert"];
  server.SSLOptions.Port = port;
  server.Port = port;
  server.Bindings = {{host, port, host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4}};

  TqrvWSAPIServer_WebAuthn webauthn;
  const std::string relyingParty = arguments["--rp"];
  webauthn.EditWebAuthnOptions([&](TqrvWSWebAuthn_Options& o) {
    o.SetRelyingParty(relyingParty);
    o.SetAlgorithms({waunalgES256, waunalgRS256});
    o.AttestationPolicy().SetNoneAttestation(true);
  });

  // The endpoints ask the application for credentials and report outcomes;
  // these handlers run on the server's threads, the store is thread-safe.
  webauthn.OnWebAuthnRegistrationRequest = [store](TqrvComponent_Base*, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                                   TqrvWebAuthnCredentialRecords& aRecords) {
    for (const TqrvStoredCredential& stored : store->FindByUserName(aRequest.Username))
      aRecords.push_back(std::make_unique<TqrvWebAuthn_CredentialRecord>(stored.Record));
  };
  webauthn.OnWebAuthnRegistrationSuccessful = [store](TqrvComponent_Base*, TqrvWebAuthn_Registration& aRegistration,
                                                      TqrvWebAuthn_CredentialRecord& aRecord, bool&) {
    TqrvStoredCredential stored;
    stored.Record = aRecord;
    stored.AttestationType = AttestationTypeToText(aRegistration.AttestationType());
    stored.CreatedAt = StorageNow();
    store->Add(stored);
    std::printf("registered %s for %s\n", aRecord.CredentialId.c_str(), aRecord.Username.c_str());
    std::fflush(stdout);
  };
  webauthn.OnWebAuthnAuthenticationRequestCredentials = [store](TqrvComponent_Base*,
                                                                TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                                TqrvWebAuthnCredentialRecords& aRecords, bool&) {
    for (const TqrvStoredCredential& stored : store->FindByUserName(aRequest.Username))
      aRecords.push_back(std::make_unique<TqrvWebAuthn_CredentialRecord>(stored.Record));
  };
  webauthn.OnWebAuthnAuthenticationCredential = [store](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                        std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aRecord) {
    if (auto stored = store->FindByCredentialId(aRequest.RawId.empty() ? aRequest.Id : aRequest.RawId))
      aRecord = std::make_unique<TqrvWebAuthn_CredentialRecord>(stored->Record);
  };
  webauthn.OnWebAuthnAuthenticationSuccessful = [store](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                                        TqrvWebAuthn_Authentication& aAuthentication, bool& aAccept) {
    const TqrvWebAuthn_CredentialRecord& record = aAuthentication.Credential()->CredentialRecord();
    TqrvCredentialLoginUpdate update;
    update.SignCount = record.SignCount;
    update.BackupState = record.BackupState;
    update.UVInitialized = record.UVInitialized;
    update.LastUsedAt = StorageNow();
    std::uint32_t storedCount = 0;
    // A counter that went backwards means a cloned authenticator: refuse.
    aAccept = store->UpdateAfterLogin(record.CredentialId, update, false, storedCount) == TqrvLoginUpdateResult::Updated;
    std::printf("login %s for %s\n", aAccept ? "accepted" : "refused", record.Username.c_str());
    std::fflush(stdout);
  };
  webauthn.SetServer(&server);

  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qrv-embed-example: cannot start: %s\n", e.what());
    return 1;
  }
  const auto endpoints = server.ListeningEndpoints();
  std::printf("Listening on https://%s:%d\n", host.c_str(), endpoints.empty() ? port : endpoints.front().Port);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  server.SetActive(false);
  webauthn.SetServer(nullptr);
  return 0;
}
