#include "qrvWebAuthnDemo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "qrvBrowserLauncher.h"
#include "qrvCommon.h"
#include "qrvCredentialFile.h"
#include "qrvLogText.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {

// The sink, reachable from queued deliveries until the demo goes away.
struct TqrvWebAuthnDemo::TLogTarget {
  std::mutex Lock;
  TqrvLogSink Sink;

  void Deliver(const std::string& aText) {
    TqrvLogSink sink;
    {
      std::lock_guard<std::mutex> lock(Lock);
      sink = Sink;
    }
    if (sink) {
      sink(aText);
    }
  }
  void Close() {
    std::lock_guard<std::mutex> lock(Lock);
    Sink = nullptr;
  }
};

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
  FBrowserLauncher = &LaunchBrowser;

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
    o.SetAllowCredentials(true);
    o.SetAllowSignCountLessOrEqualStoredValue(false);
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
void TqrvWebAuthnDemo::SetBrowserLauncher(TqrvBrowserLauncher aLauncher) {
  std::lock_guard<std::mutex> lock(FLock);
  FBrowserLauncher = std::move(aLauncher);
}

void TqrvWebAuthnDemo::DoLog(const std::string& aText) {
  if (!FDispatcher) {
    FLog->Deliver(aText);
    return;
  }
  // The text is complete before it leaves this thread; the delivery holds
  // the target, which the demo closes when it goes away.
  FDispatcher->Queue([target = FLog, aText] { target->Deliver(aText); });
}

std::string TqrvWebAuthnDemo::StartStopSuffix() const {
  std::lock_guard<std::mutex> lock(FLock);
  return EscapeLogText(FHost + ":" + FDefaultPort);
}

void TqrvWebAuthnDemo::BindHandlers() {
  FServer.OnStartup = [this](TqrvComponent_Base*) { DoLog("#Server Started: " + StartStopSuffix()); };
  FServer.OnShutdown = [this](TqrvComponent_Base*) { DoLog("#Server Stopped: " + StartStopSuffix()); };

  auto& api = FWebAuthnServer;
  api.OnWebAuthnHTTPRequest = [this](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod, const TqrvHTTPRequest& aRequest,
                                     bool& Accept) {
    Accept = true;
    DoLog("***RAW***\r\n" + LogBodyText(aRequest.Content) + "\r\n");
  };
  api.OnWebAuthnHTTPResponse = [this](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod,
                                      const TqrvHTTPRequest& aRequest, const TqrvHTTPResponse& aResponse) {
    DoLog("***REQUEST***\r\n" + LogBodyText(aRequest.Content) + "\r\n***RESPONSE***\r\n" +
          LogBodyText(aResponse.Content));
  };
  api.OnWebAuthnException = [this](TqrvComponent_Base*, const std::exception& E, int&) {
    DoLog("#exception: " + LogBodyText(E.what()));
  };
  api.OnWebAuthnRegistrationSuccessful = [this](TqrvComponent_Base*, TqrvWebAuthn_Registration&,
                                                TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool&) {
    DoLog("#webauthn_registration_successful");
    // A failure to keep the credential fails the registration rather than
    // reporting a success the next sign-in cannot use.
    SaveCredentialRecord(CredentialFile(), aCredentialRecord);
  };
  api.OnWebAuthnRegistrationError = [this](TqrvComponent_Base*, TqrvWebAuthn_RegistrationVerify_Request&,
                                           TqrvWebAuthn_Registration*, const std::string& aError) {
    DoLog("#webauthn_registration_error: " + LogBodyText(aError));
  };
  api.OnWebAuthnAuthenticationRequest = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationOptions_Request&,
                                               std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord,
                                               bool&) {
    // Whoever asks gets the one stored credential; without the file the
    // engine looks in its own store.
    if (auto record = LoadCredentialRecord(CredentialFile())) {
      CredentialRecord = std::move(record);
    }
  };
  api.OnWebAuthnAuthenticationSuccessful = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                                  TqrvWebAuthn_Authentication&, bool&) {
    DoLog("#webauthn_authentication_successful");
  };
  api.OnWebAuthnAuthenticationError = [this](TqrvComponent_Base*, TqrvWebAuthn_AuthenticationVerify_Request&,
                                             const std::string& aError) {
    DoLog("#webauthn_authentication_error: " + LogBodyText(aError));
  };
}

void TqrvWebAuthnDemo::Start() {
  // Leading steps: the test page, the relying party.
  FWebAuthnServer.EndpointsOptions().Test().SetEnabled(true);
  const std::string relyingParty = RelyingParty();
  FWebAuthnServer.EditWebAuthnOptions([&](TqrvWSWebAuthn_Options& o) { o.SetRelyingParty(relyingParty); });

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
  FServer.SetActive(true);
}

void TqrvWebAuthnDemo::Stop() { FServer.SetActive(false); }

bool TqrvWebAuthnDemo::Active() const { return FServer.Active(); }

std::string TqrvWebAuthnDemo::TestPageURL() const {
  return "https://" + RelyingParty() + ":" + DefaultPort() + FWebAuthnServer.EndpointsOptions().Test().Endpoint();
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
