/*
 * Serves a WebAuthn component over HTTP: request paths are matched against six configurable
 * endpoints, the test page and script come from embedded resources, and the four JSON ceremonies
 * are passed to a ceremony engine that is created on first use. Options edited on the component
 * carry a version number and are copied into the engine only when that number has moved. The
 * engine's events are forwarded to the component's own handlers. During a verify request, a
 * thread-local details object collects what the ceremony found, so that extra members can be
 * appended to the engine's JSON answer. Any exception becomes a JSON error answer with code 400,
 * or 503 when the shared store is unavailable.
 */
#include "qrvWebSocket_Server_API_WebAuthn.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "qrvBase.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvResources.h"
#include "qrvWebAuthn_Ceremony.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {

namespace {

// Only 'a'..'z' are changed; every other byte, including the bytes of multi-byte UTF-8 characters,
// passes unchanged, so the locale never affects path matching.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whole-path equality, ignoring the case of ASCII letters only.
bool SamePath(std::string_view a, std::string_view b) {
  // Paths of different length can never match, and checking this first keeps the index loop below
  // inside both views.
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
  // An empty search text would be found at every position and the loop would never end.
  if (aFrom.empty()) {
    return;
  }
  std::size_t pos = 0;
  while ((pos = aText.find(aFrom, pos)) != std::string::npos) {
    aText.replace(pos, aFrom.size(), aTo);
    // Moving past the inserted text keeps the scan from rescanning it, so a replacement that
    // contains aFrom is not expanded again: "<#x>" replaced by "a<#x>" in "<#x>" gives "a<#x>"
    // once.
    pos += aTo.size();
  }
}

// ---- What a verify answer tells beside "verified" ------------------------------------

// What one verify request's ceremony found. The engine runs a ceremony's
// steps and raises its events on the thread that called it, so the request
// collects into an object of its own, reachable from that thread only.
struct TVerifyDetails {
  // From the registration's authenticator data and attestation statement.
  bool HaveStatement = false;
  std::string Format;
  std::string AAGUID;  // 32 upper-case hexadecimal digits
  std::string AuthenticatorName;
  // Copied from the attestation statement's validator; it is reported as metadataVerified.
  bool MetadataVerified = false;
  // The registered credential (registration) or the one that logged in.
  std::optional<TqrvWebAuthn_CredentialRecord> Record;
  // Set by the registration-successful event, not by the authenticator-data step, because it comes
  // from the registration object.
  TqrvWebAuthnAttestationType AttestationType = waunatNone;
  // The assertion's authenticator data (login), or the attested one.
  TqrvWebAuthn_AttestationObject_AuthData_Flags Flags;
  std::uint32_t SignCount = 0;
};

// Null when no verify request on this thread wants details; every writer checks for null before it
// writes.
thread_local TVerifyDetails* tVerifyDetails = nullptr;

// Makes aDetails the collecting object of this thread while it lives.
class TVerifyDetailsScope {
 public:
  // Keeping the previous pointer lets scopes nest. Because the destructor restores it even when
  // the engine throws, a later request on the same thread never writes into a details object that
  // has already gone from the stack.
  explicit TVerifyDetailsScope(TVerifyDetails* aDetails) : FPrevious(tVerifyDetails) { tVerifyDetails = aDetails; }
  ~TVerifyDetailsScope() { tVerifyDetails = FPrevious; }
  TVerifyDetailsScope(const TVerifyDetailsScope&) = delete;
  TVerifyDetailsScope& operator=(const TVerifyDetailsScope&) = delete;

 private:
  TVerifyDetails* FPrevious;
};

// The engine of this component: the engine itself, noting what the
// registration's attestation step found (format, AAGUID, metadata entry).
class TqrvWSWebAuthn_Engine final : public TqrvWebAuthn_Server {
 protected:
  void DoRegistrationVerifyAuthData(TqrvWebAuthn_Registration& aRegistration,
                                    TqrvWebAuthn_RegistrationCeremony& aCeremony,
                                    TqrvWebAuthnValidateAttestationStatement& aStatement) override {
    // The base step runs first, so nothing is noted for a statement it rejects by throwing.
    TqrvWebAuthn_Server::DoRegistrationVerifyAuthData(aRegistration, aCeremony, aStatement);
    TVerifyDetails* details = tVerifyDetails;
    if (!details) return;
    const TqrvWebAuthn_AttestationObject& object = aCeremony.AttestationObject();
    details->HaveStatement = true;
    details->Format = object.Fmt;
    details->AAGUID = object.AuthData.CredentialData.GetAaguidAsHex();
    details->AuthenticatorName = aStatement.AuthenticatorDescription;
    details->MetadataVerified = aStatement.MetadataVerified;
    details->Flags = object.AuthData.Flags;
    details->SignCount = object.AuthData.SignCount;
  }
};

// "01020304-0506-0708-0102-030405060708" from 32 hexadecimal digits; any
// other text as it stands.
std::string AaguidText(const std::string& aHex) {
  // Only exactly 32 characters are grouped 8-4-4-4-12 and lower-cased, e.g. "0102030405060708..."
  // becomes "01020304-0506-...". Any other length, including an empty text, is returned unchanged.
  if (aHex.size() != 32) return aHex;
  std::string out;
  for (std::size_t i = 0; i < aHex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    const char c = aHex[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The name people know an algorithm by ("ES256", "EdDSA").
std::string AlgorithmDisplayName(TqrvWebAuthnAlgorithm aAlgorithm) {
  // These two are named here because AlgorithmToText gives "" for RS1, and upper-casing "eddsa"
  // would give "EDDSA".
  switch (AlgorithmToCOSE(aAlgorithm)) {
    case -8: return "EdDSA";
    case -65535: return "RS1";
    default: break;
  }
  // For the others the wire text is upper-cased, e.g. "es256" becomes "ES256".
  std::string text = AlgorithmToText(aAlgorithm);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// ISO 8601 in UTC to the millisecond; null for the epoch (unknown, never).
void AddTime(TqrvJSON& aDoc, std::string_view aName, std::chrono::system_clock::time_point aTime) {
  // A time that lies exactly on the epoch cannot be told apart from an unset one.
  if (aTime.time_since_epoch().count() == 0) {
    aDoc.AddPair(aName);
    return;
  }
  aDoc.AddPair(aName, FormatISO8601UTC(aTime));
}

void AddFlags(TqrvJSON& aDoc, const TqrvWebAuthn_AttestationObject_AuthData_Flags& aFlags) {
  // The four authenticator-data flags are written as booleans under their short names inside a
  // "flags" object.
  IqrvJSON flags = aDoc.AddObject("flags", "")->JSONObject();
  flags->AddPair("up", aFlags.UserPresent);
  flags->AddPair("uv", aFlags.UserVerified);
  flags->AddPair("be", aFlags.BackupEligibility);
  flags->AddPair("bs", aFlags.BackupState);
}

void AddRegistrationDetails(TqrvJSON& aDoc, const TVerifyDetails& aDetails) {
  // The caller must have checked that Record is set; this dereferences it unchecked.
  const TqrvWebAuthn_CredentialRecord& record = *aDetails.Record;
  aDoc.AddPairPlainString("userName", record.Username);
  aDoc.AddPairString("credentialId", record.CredentialId);
  aDoc.AddPairString("format", aDetails.Format);
  aDoc.AddPair("attestationType", AttestationTypeToText(aDetails.AttestationType));
  // The engine checks the chain to the metadata's roots for exactly these
  // types; none and self attestation have no trust path to check.
  const bool chained = aDetails.AttestationType == waunatBasic || aDetails.AttestationType == waunatAttCa ||
                       aDetails.AttestationType == waunatAnonCa;
  // This is derived from the attestation type alone; nothing is checked again here.
  aDoc.AddPair("trustPathVerified", chained);
  aDoc.AddPair("metadataVerified", aDetails.MetadataVerified);
  aDoc.AddPairString("authenticatorName", aDetails.AuthenticatorName);
  aDoc.AddPairString("aaguid", AaguidText(aDetails.AAGUID));
  aDoc.AddPair("algorithm", AlgorithmDisplayName(record.PublicKeyAlgorithm));
  aDoc.AddPair("algorithmId", AlgorithmToCOSE(record.PublicKeyAlgorithm));
  AddFlags(aDoc, aDetails.Flags);
  aDoc.AddPair("signCount", aDetails.SignCount);
  // Each transport is added under its index ("0", "1", ...) as its name, in the order
  // SplitTransports returns.
  IqrvJSON transports = aDoc.AddArray("transports", "")->JSONObject();
  int index = 0;
  for (const std::string& transport : SplitTransports(record.Transports))
    transports->AddPairPlainString(std::to_string(index++), transport);
}

// When aCredentials is empty (no handler, or the handler threw), the "credentials" member is left
// out altogether, while an empty list gives an empty array.
void AddLoginDetails(TqrvJSON& aDoc, const TVerifyDetails& aDetails,
                     const std::optional<TqrvWebAuthnCredentialSummaries>& aCredentials) {
  const TqrvWebAuthn_CredentialRecord& record = *aDetails.Record;
  aDoc.AddPairPlainString("userName", record.Username);
  aDoc.AddPairString("credentialId", record.CredentialId);
  AddFlags(aDoc, aDetails.Flags);
  aDoc.AddPair("signCount", aDetails.SignCount);
  // The uv flag is repeated at top level, beside its copy in "flags".
  aDoc.AddPair("userVerified", aDetails.Flags.UserVerified);
  if (!aCredentials) return;
  IqrvJSON list = aDoc.AddArray("credentials", "")->JSONObject();
  int index = 0;
  for (const TqrvWebAuthnCredentialSummary& credential : *aCredentials) {
    IqrvJSON item = list->AddObject(std::to_string(index++), "")->JSONObject();
    item->AddPairString("credentialId", credential.CredentialId);
    item->AddPairString("authenticatorName", credential.AuthenticatorName);
    item->AddPairString("aaguid", AaguidText(credential.AAGUID));
    item->AddPairString("format", credential.Format);
    AddTime(*item, "createdAt", credential.CreatedAt);
    AddTime(*item, "lastUsedAt", credential.LastUsedAt);
    item->AddPair("signCount", credential.SignCount);
  }
}

// aAnswer (the engine's JSON object) with aDoc's members appended.
void AppendMembers(std::string& aAnswer, const TqrvJSON& aDoc) {
  // Example: the answer {"verified":true} and the members {"a":1} give {"verified":true, "a":1}. A
  // members text of "{}" or shorter, or an answer that does not end in '}', leaves the answer as
  // it was.
  const std::string members = aDoc.Text();
  if (members.size() <= 2 || aAnswer.size() < 2 || aAnswer.back() != '}') return;
  aAnswer.pop_back();
  aAnswer += ", ";
  aAnswer.append(members, 1, members.size() - 2);
  aAnswer += '}';
}

}  // namespace

// ---- TqrvWSWebAuthnEndpoint ------------------------------------------------------

TqrvWSWebAuthnEndpoint::TqrvWSWebAuthnEndpoint(std::string aEndpoint, std::string aContentType, bool aEnabled)
    : FEnabled(aEnabled), FEndpoint(std::move(aEndpoint)), FContentType(std::move(aContentType)) {}

std::string TqrvWSWebAuthnEndpoint::Endpoint() const {
  // The path can be changed from another thread while requests are being matched, so it is copied
  // out under the lock.
  std::lock_guard<std::mutex> lock(FLock);
  return FEndpoint;
}

void TqrvWSWebAuthnEndpoint::SetEndpoint(std::string aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FEndpoint = std::move(aValue);
}

bool TqrvWSWebAuthnEndpoint::Answers(std::string_view aPath) const {
  // A disabled endpoint never answers, so Match goes on to the next candidate.
  if (!Enabled()) return false;
  std::lock_guard<std::mutex> lock(FLock);
  return SamePath(aPath, FEndpoint);
}

// Only the enabled state and the path are copied; the content type keeps the value given at
// construction.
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

// Every endpoint copies the source's enabled state and path, one after the other, each under its
// own lock.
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

// Returns a copy taken under the lock, so the caller may keep it while others edit.
TqrvWSWebAuthn_Options TqrvWSServer_API_WebAuthn::WebAuthnOptions() const {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  return FWebAuthnOptions;
}

// Raising the version makes the next GetWebAuthnServer copy the new options into the engine.
void TqrvWSServer_API_WebAuthn::SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue) {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  FWebAuthnOptions.Assign(aValue);
  ++FOptionsVersion;
}

// aEdit runs while FOptionsLock is held. Because std::mutex is not recursive, it must not call
// WebAuthnOptions, SetWebAuthnOptions or GetWebAuthnServer on this component.
void TqrvWSServer_API_WebAuthn::EditWebAuthnOptions(const std::function<void(TqrvWSWebAuthn_Options&)>& aEdit) {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  aEdit(FWebAuthnOptions);
  ++FOptionsVersion;
}

TqrvWebAuthn_Server& TqrvWSServer_API_WebAuthn::WebAuthnServer() { return GetWebAuthnServer(); }

// The lock order is FEngineLock, then FOptionsLock. Events are bound before the engine is stored,
// so no caller can reach an engine without its handlers.
TqrvWebAuthn_Server& TqrvWSServer_API_WebAuthn::GetWebAuthnServer() {
  std::lock_guard<std::mutex> engineLock(FEngineLock);
  if (!FWebAuthnServer) {
    auto engine = std::make_unique<TqrvWSWebAuthn_Engine>();
    BindEngineEvents(*engine);
    FWebAuthnServer = std::move(engine);
  }
  // The engine publishes options as snapshots, so copying them in while
  // other ceremonies run is safe; copy only when they changed.
  std::lock_guard<std::mutex> optionsLock(FOptionsLock);
  // The options are copied only when the component's version differs from the one last given to
  // the engine; calls that see no edit skip the copy.
  if (FEngineOptionsVersion != FOptionsVersion) {
    FWebAuthnServer->SetWebAuthnOptions(FWebAuthnOptions);
    FEngineOptionsVersion = FOptionsVersion;
  }
  return *FWebAuthnServer;
}

// Each lambda passes the component, not the engine, as sender. When no handler is set, Accept
// keeps whatever value the engine gave it.
void TqrvWSServer_API_WebAuthn::BindEngineEvents(TqrvWebAuthn_Server& aEngine) {
  aEngine.OnWebAuthnRegistrationValidateCredentialId = [this](TqrvWebAuthn_Server*, const std::string& aCredentialId,
                                                              bool& Accept) {
    if (OnWebAuthnRegistrationValidateCredentialId) {
      OnWebAuthnRegistrationValidateCredentialId(this, aCredentialId, Accept);
    }
  };
  // The component's handler runs first and may change the record or Accept; the details then keep
  // a copy of the record as the handler left it.
  aEngine.OnWebAuthnRegistrationSuccessful = [this](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration& aRegistration,
                                                    TqrvWebAuthn_CredentialRecord& aCredentialRecord, bool& Accept) {
    if (OnWebAuthnRegistrationSuccessful) {
      OnWebAuthnRegistrationSuccessful(this, aRegistration, aCredentialRecord, Accept);
    }
    if (TVerifyDetails* details = tVerifyDetails) {
      details->Record = aCredentialRecord;
      details->AttestationType = aRegistration.AttestationType();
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
    TVerifyDetails* details = tVerifyDetails;
    // The record is copied from the matched credential. The authenticator data is read again from
    // the request's raw bytes to get the flags and counter of this assertion.
    if (details && aAuthentication.Credential()) {
      details->Record = aAuthentication.Credential()->CredentialRecord();
      // The engine has read these bytes already; they cannot fail here.
      TqrvWebAuthn_AttestationObject_AuthData authData;
      authData.Read(aRequest.Response.AuthenticatorData);
      details->Flags = authData.Flags;
      details->SignCount = authData.SignCount;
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

// Goes through GetWebAuthnServer, so the engine is created and the options are brought up to date
// first.
void TqrvWSServer_API_WebAuthn::AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential) {
  GetWebAuthnServer().AddCredential(aCredential);
}

std::string TqrvWSServer_API_WebAuthn::GetRegistrationOptionsResponse(const std::string& aPayload) {
  std::string result;
  GetWebAuthnServer().GetRegistrationOptionsResponse(aPayload, result);
  return result;
}

// The engine's answer is thrown away; the caller sees only what is thrown.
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
  // When the digest fails the text is empty, so that block adds only a space and no hash to the
  // policy.
  if (EVP_Digest(aText.data(), aText.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  // Gives a CSP hash source, the quoted "sha256-" followed by the Base64 of the digest.
  return "'sha256-" + Base64Encode(digest, length) + "'";
}

// The hashes of the page's inline blocks (<script>...</script> without a
// source, <style>...</style>) and of its inline event handlers (on...="...").
void CollectInlineHashes(const std::string& aPage, std::string& aScripts, std::string& aStyles,
                         std::string& aHandlers) {
  // Only the exact opening text matches, so <script src="..."> or <style media="..."> is not
  // hashed. An opening with no closing text ends the scan for that kind of block.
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
  // A handler is " on", then one or more lower-case letters, then =", e.g. ' onclick="go()"'
  // hashes go(). Anything else moves on by three characters.
  while ((pos = aPage.find(" on", pos)) != std::string::npos) {
    std::size_t name = pos + 3;
    while (name < aPage.size() && aPage[name] >= 'a' && aPage[name] <= 'z') ++name;
    pos += 3;
    if (name == pos || aPage.compare(name, 2, "=\"") != 0) continue;
    const std::size_t end = aPage.find('"', name + 2);
    if (end == std::string::npos) break;
    aHandlers += " " + Sha256Source(std::string_view(aPage).substr(name + 2, end - name - 2));
    // Scanning resumes at the closing quote, so the text inside a handler value is never read as a
    // new handler.
    pos = end;
  }
}

// The page may run only its own script (the served file and its inline
// blocks, by hash), may not be framed and sends no referrer.
void AddPageHeaders(const std::string& aPage, TqrvHTTPResponse& aResponse) {
  std::string scripts, styles, handlers;
  CollectInlineHashes(aPage, scripts, styles, handlers);
  std::string policy = "default-src 'none'; script-src 'self'" + scripts;
  // CSP applies hashes to event-handler attributes only together with 'unsafe-hashes', so it is
  // added only when there are handlers.
  if (!handlers.empty()) policy += " 'unsafe-hashes'" + handlers;
  policy += "; style-src 'self'" + styles +
            "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  aResponse.CustomHeaders.emplace_back("Content-Security-Policy", policy);
  aResponse.CustomHeaders.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string TqrvWSServer_API_WebAuthn::TestPage() const {
  // The placeholders are replaced by the endpoints' current paths, so the page calls whatever
  // paths are configured.
  std::string page = LoadResourceText(QRV_HTML_WEBAUTHN);
  ReplaceAll(page, "<#webauthn_js>", FEndpointsOptions.WebAuthn().Endpoint());
  ReplaceAll(page, "<#webauthn_registration_options>", FEndpointsOptions.RegistrationOptions().Endpoint());
  ReplaceAll(page, "<#webauthn_registration_verify>", FEndpointsOptions.RegistrationVerify().Endpoint());
  ReplaceAll(page, "<#webauthn_authentication_options>", FEndpointsOptions.AuthenticationOptions().Endpoint());
  ReplaceAll(page, "<#webauthn_authentication_verify>", FEndpointsOptions.AuthenticationVerify().Endpoint());
  return page;
}

TqrvWSServer_API_WebAuthn::TEndpointMatch TqrvWSServer_API_WebAuthn::Match(std::string_view aDocument) const {
  // The first enabled endpoint whose path matches wins, in this order, so when two endpoints share
  // a path the earlier one takes it. A default TEndpointMatch has a null Endpoint, which means the
  // path is not claimed.
  const std::array<TEndpointMatch, 6> candidates{{
      {&FEndpointsOptions.Test(), waunhrmUnknown},
      {&FEndpointsOptions.WebAuthn(), waunhrmUnknown},
      {&FEndpointsOptions.RegistrationOptions(), waunhrmRegistrationOptions},
      {&FEndpointsOptions.RegistrationVerify(), waunhrmRegistrationVerify},
      {&FEndpointsOptions.AuthenticationOptions(), waunhrmAuthenticationOptions},
      {&FEndpointsOptions.AuthenticationVerify(), waunhrmAuthenticationVerify},
  }};
  for (const TEndpointMatch& candidate : candidates)
    if (candidate.Endpoint->Answers(aDocument)) return candidate;
  return {};
}

// Resources and the page and script never block, and unmatched paths are not claimed. Registration
// verify always may block, without asking the handler; for the other three the handler may lower
// the default of MayBlock to NeverBlocks.
TqrvRequestBlocking TqrvWSServer_API_WebAuthn::RequestBlocking(const TqrvHTTPRequest& aRequest) {
  if (IsResource(aRequest)) return TqrvRequestBlocking::NeverBlocks;
  const TEndpointMatch matched = Match(aRequest.Document);
  if (!matched.Endpoint) return TqrvRequestBlocking::NotClaimed;
  // The page and the script are built from the embedded resources.
  if (matched.Method == waunhrmUnknown) return TqrvRequestBlocking::NeverBlocks;
  if (matched.Method == waunhrmRegistrationVerify) return TqrvRequestBlocking::MayBlock;
  bool mayBlock = true;
  if (OnWebAuthnRequestBlocking) OnWebAuthnRequestBlocking(this, matched.Method, aRequest, mayBlock);
  return mayBlock ? TqrvRequestBlocking::MayBlock : TqrvRequestBlocking::NeverBlocks;
}

bool TqrvWSServer_API_WebAuthn::HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  // Documents added to the base's resource table come first (none by default).
  if (TqrvWSAPI_server::HTTPRequest(aRequest, aResponse)) {
    return true;
  }
  const TEndpointMatch matched = Match(aRequest.Document);
  if (!matched.Endpoint) {
    return false;
  }

  try {
    DoHandleRequest(*matched.Endpoint, matched.Method, aRequest, aResponse);
  } catch (const std::exception& E) {
    // A shared store that is down is the server's trouble, not the request's.
    int responseCode = dynamic_cast<const EqrvStoreUnavailable*>(&E) ? 503 : 400;
    if (OnWebAuthnException) {
      OnWebAuthnException(this, E, responseCode);
    }
    TqrvWebAuthn_Response_Error error;
    // The exception's message is sent to the client as the error text.
    error.Error = E.what();
    aResponse.Code = responseCode;
    aResponse.Content = error.AsJSON();
    aResponse.ContentType = qrvContentTypeJSON;
  }
  // The header is added after the try block, so error answers on the JSON endpoints also get it.
  if (matched.Method != waunhrmUnknown) {
    // The JSON answers carry challenges: no cache may keep them.
    aResponse.CustomHeaders.emplace_back("Cache-Control", "no-store");
  }
  return true;
}

void TqrvWSServer_API_WebAuthn::DoHandleRequest(const TqrvWSWebAuthnEndpoint& aEndpoint,
                                                TqrvWebAuthnHTTPRequestMethod aMethod,
                                                const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  // Endpoints are told apart by address, not by path, so the branch holds however the paths are
  // configured.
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
      // Thrown here, this reaches HTTPRequest's catch and is answered with 400.
      throw EqrvError(SWebAuthnUnauthorizedHTTPRequest);
    }
    // Raw bytes that are not UTF-8 would reach the answer and the stored
    // credential, which then no longer parse as JSON.
    if (!IsValidUTF8(aRequest.Content)) {
      throw EqrvError(messages::SPayloadNotUTF8);
    }
    TqrvWebAuthn_Server& engine = GetWebAuthnServer();
    std::string result;
    TVerifyDetails details;
    // Read once, so the scope and the appending below agree even if the setting changes meanwhile.
    const bool withDetails = ResultDetails();
    switch (aMethod) {
      case waunhrmRegistrationOptions:
        engine.GetRegistrationOptionsResponse(aRequest.Content, result);
        break;
      case waunhrmRegistrationVerify: {
        // A null scope still replaces any pointer already set on this thread, so an outer
        // request's details are not written by this one.
        TVerifyDetailsScope scope(withDetails ? &details : nullptr);
        engine.ValidateRegistrationOptions(aRequest.Content, result);
        break;
      }
      case waunhrmAuthenticationOptions:
        engine.GetAuthenticationOptionsResponse(aRequest.Content, result);
        break;
      case waunhrmAuthenticationVerify: {
        TVerifyDetailsScope scope(withDetails ? &details : nullptr);
        engine.ValidateAuthenticationOptions(aRequest.Content, result);
        break;
      }
      case waunhrmUnknown:
        break;
    }
    // Record is set only when the successful event ran. A registration also needs HaveStatement,
    // which the authenticator-data step sets.
    if (withDetails && details.Record) {
      TqrvJSON members;
      if (aMethod == waunhrmRegistrationVerify && details.HaveStatement) {
        AddRegistrationDetails(members, details);
      } else if (aMethod == waunhrmAuthenticationVerify) {
        std::optional<TqrvWebAuthnCredentialSummaries> credentials;
        if (OnWebAuthnUserCredentials) {
          // The login has verified and counted; a list that cannot be made
          // leaves it out rather than turning the login into a failure.
          try {
            // The list is created before the handler fills it, and it is dropped when the handler
            // throws, so a half-filled list is never sent.
            credentials.emplace();
            OnWebAuthnUserCredentials(this, *details.Record, *credentials);
          } catch (const std::exception&) {
            credentials.reset();
          }
        }
        AddLoginDetails(members, details, credentials);
      }
      AppendMembers(result, members);
    }
    // An answer nobody waits for any more is not announced.
    CheckCancelled();
    aResponse.Content = std::move(result);
    aResponse.ContentType = aEndpoint.ContentType();
  }

  // The code is set only on the path that did not throw, and for the page and script too.
  aResponse.Code = 200;
  // Only the JSON endpoints raise this event; the page and the script never do.
  if (aMethod != waunhrmUnknown && OnWebAuthnHTTPResponse) {
    OnWebAuthnHTTPResponse(this, aMethod, aRequest, aResponse);
  }
}

}  // namespace qrv
