#include "qrvWebSocket_Server_API_WebAuthn.h"

#include <array>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "qrvBase.h"
#include "qrvBase64.h"
#include "qrvResources.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whole-path equality, ignoring the case of ASCII letters only.
bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) {
      return false;
    }
  }
  return true;
}

void ReplaceAll(std::string& aText, std::string_view aFrom, const std::string& aTo) {
  if (aFrom.empty()) {
    return;
  }
  std::size_t pos = 0;
  while ((pos = aText.find(aFrom, pos)) != std::string::npos) {
    aText.replace(pos, aFrom.size(), aTo);
    pos += aTo.size();
  }
}

}  // namespace

// ---- TqrvWSWebAuthnEndpoint ------------------------------------------------------

TqrvWSWebAuthnEndpoint::TqrvWSWebAuthnEndpoint(std::string aEndpoint, std::string aContentType, bool aEnabled)
    : FEnabled(aEnabled), FEndpoint(std::move(aEndpoint)), FContentType(std::move(aContentType)) {}

std::string TqrvWSWebAuthnEndpoint::Endpoint() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEndpoint;
}

void TqrvWSWebAuthnEndpoint::SetEndpoint(std::string aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FEndpoint = std::move(aValue);
}

void TqrvWSWebAuthnEndpoint::Assign(const TqrvWSWebAuthnEndpoint& aSource) {
  if (&aSource == this) {
    return;
  }
  SetEnabled(aSource.Enabled());
  SetEndpoint(aSource.Endpoint());
}

// ---- TqrvWSWebAuthnEndpoints_Options --------------------------------------------

TqrvWSWebAuthnEndpoints_Options::TqrvWSWebAuthnEndpoints_Options()
    : FTest(qrvWebAuthnTestEndpoint, qrvContentTypeHTML, false),
      FWebAuthn(qrvWebAuthnScriptEndpoint, qrvContentTypeJavascript),
      FRegistrationOptions(qrvWebAuthnRegistrationOptionsEndpoint, qrvContentTypeJSON),
      FRegistrationVerify(qrvWebAuthnRegistrationVerifyEndpoint, qrvContentTypeJSON),
      FAuthenticationOptions(qrvWebAuthnAuthenticationOptionsEndpoint, qrvContentTypeJSON),
      FAuthenticationVerify(qrvWebAuthnAuthenticationVerifyEndpoint, qrvContentTypeJSON) {}

void TqrvWSWebAuthnEndpoints_Options::Assign(const TqrvWSWebAuthnEndpoints_Options& aSource) {
  FTest.Assign(aSource.FTest);
  FWebAuthn.Assign(aSource.FWebAuthn);
  FRegistrationOptions.Assign(aSource.FRegistrationOptions);
  FRegistrationVerify.Assign(aSource.FRegistrationVerify);
  FAuthenticationOptions.Assign(aSource.FAuthenticationOptions);
  FAuthenticationVerify.Assign(aSource.FAuthenticationVerify);
}

// ---- TqrvWSServer_API_WebAuthn -----------------------------------------------------

TqrvWSServer_API_WebAuthn::TqrvWSServer_API_WebAuthn() { RawMessages = true; }

TqrvWSServer_API_WebAuthn::~TqrvWSServer_API_WebAuthn() {
  // No request may still run in this component while its members go.
  SetServer(nullptr);
}

TqrvWSWebAuthn_Options TqrvWSServer_API_WebAuthn::WebAuthnOptions() const {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  return FWebAuthnOptions;
}

void TqrvWSServer_API_WebAuthn::SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue) {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  FWebAuthnOptions.Assign(aValue);
  ++FOptionsVersion;
}

void TqrvWSServer_API_WebAuthn::EditWebAuthnOptions(const std::function<void(TqrvWSWebAuthn_Options&)>& aEdit) {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  aEdit(FWebAuthnOptions);
  ++FOptionsVersion;
}

TqrvWebAuthn_Server& TqrvWSServer_API_WebAuthn::WebAuthnServer() { return GetWebAuthnServer(); }

TqrvWebAuthn_Server& TqrvWSServer_API_WebAuthn::GetWebAuthnServer() {
  std::lock_guard<std::mutex> engineLock(FEngineLock);
  if (!FWebAuthnServer) {
    auto engine = std::make_unique<TqrvWebAuthn_Server>();
    BindEngineEvents(*engine);
    FWebAuthnServer = std::move(engine);
  }
  // The engine publishes options as snapshots, so copying them in while
  // other ceremonies run is safe; copy only when they changed.
  std::lock_guard<std::mutex> optionsLock(FOptionsLock);
  if (FEngineOptionsVersion != FOptionsVersion) {
    FWebAuthnServer->SetWebAuthnOptions(FWebAuthnOptions);
    FEngineOptionsVersion = FOptionsVersion;
  }
  return *FWebAuthnServer;
}

void TqrvWSServer_API_WebAuthn::BindEngineEvents(TqrvWebAuthn_Server& aEngine) {
  aEngine.OnWebAuthnRegistrationValidateCredentialId = [this](TqrvWebAuthn_Server*, const std::string& aCredentialId,
                                                              bool& Accept) {
    if (OnWebAuthnRegistrationValidateCredentialId) {
      OnWebAuthnRegistrationValidateCredentialId(this, aCredentialId, Accept);
    }
  };
  aEngine.OnWebAuthnRegistrationSuccessful = [this](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration& aRegistration,
                                                    TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept) {
    if (OnWebAuthnRegistrationSuccessful) {
      OnWebAuthnRegistrationSuccessful(this, aRegistration, aCredentialRecord, Accept);
    }
  };
  aEngine.OnWebAuthnRegistrationError = [this](TqrvWebAuthn_Server*, TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                                               TqrvWebAuthn_Registration* aRegistration, const std::string& aError) {
    if (OnWebAuthnRegistrationError) {
      OnWebAuthnRegistrationError(this, aRequest, aRegistration, aError);
    }
  };
  aEngine.OnWebAuthnAuthenticationRequest =
      [this](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
             std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord, bool& Accept) {
        if (OnWebAuthnAuthenticationRequest) {
          OnWebAuthnAuthenticationRequest(this, aRequest, CredentialRecord, Accept);
        }
      };
  aEngine.OnWebAuthnAuthenticationSuccessful = [this](TqrvWebAuthn_Server*,
                                                      TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                      TqrvWebAuthn_Authentication& aAuthentication, bool& Accept) {
    if (OnWebAuthnAuthenticationSuccessful) {
      OnWebAuthnAuthenticationSuccessful(this, aRequest, aAuthentication, Accept);
    }
  };
  aEngine.OnWebAuthnRegistrationRequest = [this](TqrvWebAuthn_Server*, TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                                 TqrvWebAuthnCredentialRecords& CredentialRecords) {
    if (OnWebAuthnRegistrationRequest) {
      OnWebAuthnRegistrationRequest(this, aRequest, CredentialRecords);
    }
  };
  aEngine.OnWebAuthnAuthenticationRequestCredentials =
      [this](TqrvWebAuthn_Server*, TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
             TqrvWebAuthnCredentialRecords& CredentialRecords, bool& Accept) {
        if (OnWebAuthnAuthenticationRequestCredentials) {
          OnWebAuthnAuthenticationRequestCredentials(this, aRequest, CredentialRecords, Accept);
        }
      };
  aEngine.OnWebAuthnAuthenticationCredential = [this](TqrvWebAuthn_Server*,
                                                      TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                      std::unique_ptr<TqrvWebAuthn_CredentialRecord>& CredentialRecord) {
    if (OnWebAuthnAuthenticationCredential) {
      OnWebAuthnAuthenticationCredential(this, aRequest, CredentialRecord);
    }
  };
  aEngine.OnWebAuthnAuthenticationError = [this](TqrvWebAuthn_Server*,
                                                 TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                 const std::string& aError) {
    if (OnWebAuthnAuthenticationError) {
      OnWebAuthnAuthenticationError(this, aRequest, aError);
    }
  };
}

void TqrvWSServer_API_WebAuthn::AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential) {
  GetWebAuthnServer().AddCredential(aCredential);
}

std::string TqrvWSServer_API_WebAuthn::GetRegistrationOptionsResponse(const std::string& aPayload) {
  std::string result;
  GetWebAuthnServer().GetRegistrationOptionsResponse(aPayload, result);
  return result;
}

void TqrvWSServer_API_WebAuthn::ValidateRegistrationOptions(const std::string& aPayload) {
  std::string result;
  GetWebAuthnServer().ValidateRegistrationOptions(aPayload, result);
}

std::string TqrvWSServer_API_WebAuthn::GetAuthenticationOptionsResponse(const std::string& aPayload) {
  std::string result;
  GetWebAuthnServer().GetAuthenticationOptionsResponse(aPayload, result);
  return result;
}

void TqrvWSServer_API_WebAuthn::ValidateAuthenticationOptions(const std::string& aPayload) {
  std::string result;
  GetWebAuthnServer().ValidateAuthenticationOptions(aPayload, result);
}

namespace {

std::string Sha256Source(std::string_view aText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(aText.data(), aText.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return "'sha256-" + Base64Encode(digest, length) + "'";
}

// The hashes of the page's inline blocks (<script>...</script> without a
// source, <style>...</style>) and of its inline event handlers (on...="...").
void CollectInlineHashes(const std::string& aPage, std::string& aScripts, std::string& aStyles,
                         std::string& aHandlers) {
  auto blocks = [&](std::string_view aOpen, std::string_view aClose, std::string& aOut) {
    std::size_t pos = 0;
    while ((pos = aPage.find(aOpen, pos)) != std::string::npos) {
      const std::size_t start = pos + aOpen.size();
      const std::size_t end = aPage.find(aClose, start);
      if (end == std::string::npos) break;
      aOut += " " + Sha256Source(std::string_view(aPage).substr(start, end - start));
      pos = end + aClose.size();
    }
  };
  blocks("<script>", "</script>", aScripts);
  blocks("<style>", "</style>", aStyles);
  std::size_t pos = 0;
  while ((pos = aPage.find(" on", pos)) != std::string::npos) {
    std::size_t name = pos + 3;
    while (name < aPage.size() && aPage[name] >= 'a' && aPage[name] <= 'z') ++name;
    pos += 3;
    if (name == pos || aPage.compare(name, 2, "=\"") != 0) continue;
    const std::size_t end = aPage.find('"', name + 2);
    if (end == std::string::npos) break;
    aHandlers += " " + Sha256Source(std::string_view(aPage).substr(name + 2, end - name - 2));
    pos = end;
  }
}

// The page may run only its own script (the served file and its inline
// blocks, by hash), may not be framed and sends no referrer.
void AddPageHeaders(const std::string& aPage, TqrvHTTPResponse& aResponse) {
  std::string scripts, styles, handlers;
  CollectInlineHashes(aPage, scripts, styles, handlers);
  std::string policy = "default-src 'none'; script-src 'self'" + scripts;
  if (!handlers.empty()) policy += " 'unsafe-hashes'" + handlers;
  policy += "; style-src 'self'" + styles +
            "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  aResponse.CustomHeaders.emplace_back("Content-Security-Policy", policy);
  aResponse.CustomHeaders.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string TqrvWSServer_API_WebAuthn::TestPage() const {
  std::string page = LoadResourceText(QRV_HTML_WEBAUTHN);
  ReplaceAll(page, "<#webauthn_js>", FEndpointsOptions.WebAuthn().Endpoint());
  ReplaceAll(page, "<#webauthn_registration_options>", FEndpointsOptions.RegistrationOptions().Endpoint());
  ReplaceAll(page, "<#webauthn_registration_verify>", FEndpointsOptions.RegistrationVerify().Endpoint());
  ReplaceAll(page, "<#webauthn_authentication_options>", FEndpointsOptions.AuthenticationOptions().Endpoint());
  ReplaceAll(page, "<#webauthn_authentication_verify>", FEndpointsOptions.AuthenticationVerify().Endpoint());
  return page;
}

bool TqrvWSServer_API_WebAuthn::HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  // Documents added to the base's resource table come first (none by default).
  if (TqrvWSAPI_server::HTTPRequest(aRequest, aResponse)) {
    return true;
  }
  struct TCandidate {
    const TqrvWSWebAuthnEndpoint* Endpoint;
    TqrvWebAuthnHTTPRequestMethod Method;
  };
  const std::array<TCandidate, 6> candidates{{
      {&FEndpointsOptions.Test(), waunhrmUnknown},
      {&FEndpointsOptions.WebAuthn(), waunhrmUnknown},
      {&FEndpointsOptions.RegistrationOptions(), waunhrmRegistrationOptions},
      {&FEndpointsOptions.RegistrationVerify(), waunhrmRegistrationVerify},
      {&FEndpointsOptions.AuthenticationOptions(), waunhrmAuthenticationOptions},
      {&FEndpointsOptions.AuthenticationVerify(), waunhrmAuthenticationVerify},
  }};

  const TCandidate* matched = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate.Endpoint->Enabled() && SamePath(aRequest.Document, candidate.Endpoint->Endpoint())) {
      matched = &candidate;
      break;
    }
  }
  if (!matched) {
    return false;
  }

  try {
    DoHandleRequest(*matched->Endpoint, matched->Method, aRequest, aResponse);
  } catch (const std::exception& E) {
    // A shared store that is down is the server's trouble, not the request's.
    int responseCode = dynamic_cast<const EqrvStoreUnavailable*>(&E) ? 503 : 400;
    if (OnWebAuthnException) {
      OnWebAuthnException(this, E, responseCode);
    }
    TqrvWebAuthn_Response_Error error;
    error.Error = E.what();
    aResponse.Code = responseCode;
    aResponse.Content = error.AsJSON();
    aResponse.ContentType = qrvContentTypeJSON;
  }
  if (matched->Method != waunhrmUnknown) {
    // The JSON answers carry challenges: no cache may keep them.
    aResponse.CustomHeaders.emplace_back("Cache-Control", "no-store");
  }
  return true;
}

void TqrvWSServer_API_WebAuthn::DoHandleRequest(const TqrvWSWebAuthnEndpoint& aEndpoint,
                                                TqrvWebAuthnHTTPRequestMethod aMethod,
                                                const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  if (&aEndpoint == &FEndpointsOptions.Test()) {
    aResponse.Content = TestPage();
    aResponse.ContentType = aEndpoint.ContentType();
    AddPageHeaders(aResponse.Content, aResponse);
  } else if (&aEndpoint == &FEndpointsOptions.WebAuthn()) {
    aResponse.Content = LoadResourceText(QRV_JS_WEBAUTHN);
    aResponse.ContentType = aEndpoint.ContentType();
  } else {
    bool accept = true;
    if (OnWebAuthnHTTPRequest) {
      OnWebAuthnHTTPRequest(this, aMethod, aRequest, accept);
    }
    if (!accept) {
      throw EqrvError(SWebAuthnUnauthorizedHTTPRequest);
    }
    // Raw bytes that are not UTF-8 would reach the answer and the stored
    // credential, which then no longer parse as JSON.
    if (!IsValidUTF8(aRequest.Content)) {
      throw EqrvError(messages::SPayloadNotUTF8);
    }
    TqrvWebAuthn_Server& engine = GetWebAuthnServer();
    std::string result;
    switch (aMethod) {
      case waunhrmRegistrationOptions:
        engine.GetRegistrationOptionsResponse(aRequest.Content, result);
        break;
      case waunhrmRegistrationVerify:
        engine.ValidateRegistrationOptions(aRequest.Content, result);
        break;
      case waunhrmAuthenticationOptions:
        engine.GetAuthenticationOptionsResponse(aRequest.Content, result);
        break;
      case waunhrmAuthenticationVerify:
        engine.ValidateAuthenticationOptions(aRequest.Content, result);
        break;
      case waunhrmUnknown:
        break;
    }
    // An answer nobody waits for any more is not announced.
    CheckCancelled();
    aResponse.Content = std::move(result);
    aResponse.ContentType = aEndpoint.ContentType();
  }

  aResponse.Code = 200;
  if (aMethod != waunhrmUnknown && OnWebAuthnHTTPResponse) {
    OnWebAuthnHTTPResponse(this, aMethod, aRequest, aResponse);
  }
}

}  // namespace qrv
