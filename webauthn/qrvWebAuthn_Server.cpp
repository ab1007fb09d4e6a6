// The engine's core: construction, options, stores, random identifiers,
// origin rules and the events. The ceremonies are in
// qrvWebAuthn_Server_Registration.cpp and qrvWebAuthn_Server_Authentication.cpp,
// the attestation dispatch in qrvWebAuthn_Server_Attestation.cpp.
#include "qrvWebAuthn_Server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server_Internal.h"

namespace qrv {

using namespace engine_detail;

namespace {

// Equal after Lower() (A-Z only), without the two copies.
bool SameTextCI(std::string_view a, std::string_view b) {
  // Strings of different length are unequal at once, without a scan.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII A-Z are folded, so bytes outside that range must match exactly; "LocalHost" and
    // "localhost" compare equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HostListed(const std::vector<std::string>& aList, const std::string& aHost) {
  if (aHost.empty()) return false;  // an empty entry never admits a malformed origin
  // The check is case-insensitive; an empty list admits no host.
  return std::any_of(aList.begin(), aList.end(), [&](const std::string& e) { return SameTextCI(e, aHost); });
}

std::string ReplaceAll(std::string aText, const std::string& aFrom, const std::string& aTo) {
  std::size_t pos = 0;
  while ((pos = aText.find(aFrom, pos)) != std::string::npos) {
    aText.replace(pos, aFrom.size(), aTo);
    // The search resumes after the inserted text, so text produced by a replacement is not scanned
    // again; "a\\/b\\/" with "\\/" becomes "a/b/".
    pos += aTo.size();
  }
  return aText;
}

}  // namespace

// Each non-null record is copied through its JSON form into a new shared credential. The input
// vector is emptied, so the caller's records are consumed, and null entries are skipped.
std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> engine_detail::CopiedCredentials(
    std::vector<std::unique_ptr<TqrvWebAuthn_CredentialRecord>>& aRecords) {
  std::vector<std::shared_ptr<TqrvWebAuthn_Credential>> credentials;
  for (auto& record : aRecords) {
    if (!record) continue;
    auto owned = std::make_shared<TqrvWebAuthn_Credential>();
    owned->CredentialRecord().ReadJSON(record->AsJSON());
    // Each source record is freed as soon as it has been copied.
    record.reset();
    credentials.push_back(std::move(owned));
  }
  aRecords.clear();
  return credentials;
}

// ---- Construction, options, stores --------------------------------------------------

TqrvWebAuthn_Server::TqrvWebAuthn_Server() : FWebAuthnOptions(std::make_shared<const TqrvWSWebAuthn_Options>()) {}

TqrvWebAuthn_Server::~TqrvWebAuthn_Server() {
  FRegistrations.reset();
  FAuthentications.reset();
  FCredentials.reset();
}

// The lock covers only the copy of the pointer. The caller keeps that snapshot alive even if
// SetWebAuthnOptions later publishes another, so a ceremony sees one consistent set of options.
std::shared_ptr<const TqrvWSWebAuthn_Options> TqrvWebAuthn_Server::WebAuthnOptions() const {
  std::lock_guard<std::mutex> lock(FOptionsLock);
  return FWebAuthnOptions;
}

// The copy is filled before the lock is taken, so the lock is held only for the swap, and a
// published snapshot is never changed afterwards.
void TqrvWebAuthn_Server::SetWebAuthnOptions(const TqrvWSWebAuthn_Options& aValue) {
  auto copy = std::make_shared<TqrvWSWebAuthn_Options>();
  copy->Assign(aValue);
  std::lock_guard<std::mutex> lock(FOptionsLock);
  FWebAuthnOptions = std::move(copy);
}

TqrvWebAuthn_Registrations& TqrvWebAuthn_Server::GetRegistrations() {
  // Each access pushes the current Timeout into the store, so a new timeout applies from the next
  // access on.
  return Registrations(WebAuthnOptions()->Timeout());
}

TqrvWebAuthn_Authentications& TqrvWebAuthn_Server::GetAuthentications() {
  return Authentications(WebAuthnOptions()->Timeout());
}

TqrvWebAuthn_Registrations& TqrvWebAuthn_Server::Registrations(std::int32_t aTimeout) {
  std::lock_guard<std::mutex> lock(FStoresLock);
  // The stores are created on first use under FStoresLock.
  if (!FRegistrations) FRegistrations = std::make_unique<TqrvWebAuthn_Registrations>();
  FRegistrations->SetTimeout(aTimeout);
  return *FRegistrations;
}

TqrvWebAuthn_Authentications& TqrvWebAuthn_Server::Authentications(std::int32_t aTimeout) {
  std::lock_guard<std::mutex> lock(FStoresLock);
  if (!FAuthentications) FAuthentications = std::make_unique<TqrvWebAuthn_Authentications>();
  FAuthentications->SetTimeout(aTimeout);
  return *FAuthentications;
}

void TqrvWebAuthn_Server::SetPendingStores(std::unique_ptr<TqrvWebAuthn_Registrations> aRegistrations,
                                           std::unique_ptr<TqrvWebAuthn_Authentications> aAuthentications) {
  std::lock_guard<std::mutex> lock(FStoresLock);
  // A null argument keeps the existing store, so either store can be replaced alone.
  if (aRegistrations) FRegistrations = std::move(aRegistrations);
  if (aAuthentications) FAuthentications = std::move(aAuthentications);
}

TqrvWebAuthn_Credentials& TqrvWebAuthn_Server::GetCredentials() {
  std::lock_guard<std::mutex> lock(FStoresLock);
  if (!FCredentials) FCredentials = std::make_unique<TqrvWebAuthn_Credentials>();
  return *FCredentials;
}

void TqrvWebAuthn_Server::AddCredential(const TqrvWebAuthn_CredentialRecord& aCredential) {
  GetCredentials().AddCredential(aCredential);
}

std::unique_ptr<TqrvWebAuthn_MDS> TqrvWebAuthn_Server::CreateMetadataClient() {
  return std::make_unique<TqrvWebAuthn_MDS>();
}

// ---- Random identifiers and origin rules -------------------------------------------

std::string TqrvWebAuthn_Server::NewRandomHexId() {
  TBytes guid(16);
  // A generator failure throws, so no identifier is ever built from bytes RAND_bytes did not fill.
  if (RAND_bytes(guid.data(), static_cast<int>(guid.size())) != 1)
    throw EqrvError("The random number generator failed.");
  // Shape it as a version 4 GUID, as an operating system generator does.
  guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);
  // Byte 6 keeps its low nibble under a version nibble of 4, and byte 8 keeps its low six bits
  // under the variant bits 10; 0xFF becomes 0x4F and 0xBF.
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
  return BytesToHex(guid);
}

// Two identifiers give 32 bytes, 64 hex characters with 244 random bits, forced to lower case.
std::string TqrvWebAuthn_Server::NewChallenge() { return Lower(NewRandomHexId() + NewRandomHexId()); }

void TqrvWebAuthn_Server::SplitOriginURL(const std::string& aURL, std::string& aScheme, std::string& aHost,
                                         bool& aSecure) {
  // The outputs are reset first, so an early return leaves them empty and not secure.
  aScheme.clear();
  aHost.clear();
  aSecure = false;
  // The pieces between colons: the scheme, the host (after "//"), and a
  // port when there are exactly three.
  const std::size_t first = aURL.find(':');
  // Without a colon there is no scheme to read.
  if (first == std::string::npos) return;
  const std::size_t second = aURL.find(':', first + 1);
  const std::string_view url(aURL);
  const std::string_view scheme = url.substr(0, first);
  const std::string_view host =
      url.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Only wss and https count as secure; a scheme outside the four known ones leaves aScheme empty.
  aSecure = SameTextCI(scheme, "wss") || SameTextCI(scheme, "https");
  if (SameTextCI(scheme, "ws") || SameTextCI(scheme, "wss"))
    aScheme = "websocket";
  else if (SameTextCI(scheme, "http") || SameTextCI(scheme, "https"))
    aScheme = "http";
  // The port is checked only when there are exactly two colons; with a third colon no check is
  // made.
  if (second != std::string::npos && aURL.find(':', second + 1) == std::string::npos) {
    const std::string_view port = url.substr(second + 1);
    // The port is 1 to 9 digits, so it fits in a 32-bit int: "8443" passes, while an empty port or
    // "80a" throws.
    const bool numeric = !port.empty() && port.size() <= 9 &&
                         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric) throw EqrvError(Format("'%s' is not a valid integer value.", std::string(port).c_str()));
  }
  aHost.reserve(host.size());
  // Every '/' is dropped, the leading "//" and any other.
  for (const char c : host)
    if (c != '/') aHost += c;
}

bool TqrvWebAuthn_Server::IsValidOrigin(const std::string& aOrigin) const {
  return IsValidOrigin(aOrigin, *WebAuthnOptions());
}

bool TqrvWebAuthn_Server::IsValidTopOrigin(const std::string& aTopOrigin) const {
  return IsValidTopOrigin(aTopOrigin, *WebAuthnOptions());
}

bool TqrvWebAuthn_Server::IsValidCrossOrigin(bool aCrossOrigin) const {
  return IsValidCrossOrigin(aCrossOrigin, *WebAuthnOptions());
}

bool TqrvWebAuthn_Server::IsValidOrigin(const std::string& aOrigin, const TqrvWSWebAuthn_Options& aOptions) {
  std::string scheme, host;
  bool secure = false;
  // Escaped slashes as JSON may carry them; most origins have none.
  if (aOrigin.find("\\/") == std::string::npos)
    SplitOriginURL(aOrigin, scheme, host, secure);
  else
    SplitOriginURL(ReplaceAll(aOrigin, "\\/", "/"), scheme, host, secure);
  // The relying party itself is accepted only over https, because "http" with secure set means
  // https.
  if (scheme == "http" && secure && SameTextCI(host, aOptions.RelyingParty())) return true;
  // A host listed in Origins is accepted whatever its scheme, as long as a host was parsed.
  return HostListed(aOptions.Origins().Origins(), host);
}

bool TqrvWebAuthn_Server::IsValidTopOrigin(const std::string& aTopOrigin, const TqrvWSWebAuthn_Options& aOptions) {
  // Any valid origin is also a valid top origin; beyond that, TopOrigins hosts are accepted only
  // over https.
  if (IsValidOrigin(aTopOrigin, aOptions)) return true;
  std::string scheme, host;
  bool secure = false;
  SplitOriginURL(aTopOrigin, scheme, host, secure);
  return scheme == "http" && secure && HostListed(aOptions.Origins().TopOrigins(), host);
}

bool TqrvWebAuthn_Server::IsValidCrossOrigin(bool aCrossOrigin, const TqrvWSWebAuthn_Options& aOptions) {
  // A same-origin request always passes; a cross-origin one passes only when AllowCrossOrigins is
  // on.
  return !aCrossOrigin || aOptions.Origins().AllowCrossOrigins();
}

bool TqrvWebAuthn_Server::IsValidAttestationFormat(const std::string& aFmt) {
  return TextToAttestationStatementFormat(aFmt) != waunasfUnknown;
}

std::string TqrvWebAuthn_Server::ExpectedRpIdHashHex(const std::string& rp) const {
  {
    std::lock_guard<std::mutex> lock(FRpIdHashLock);
    // A cache of one entry, keyed by the relying party text; a hit returns under the lock.
    if (FRpIdHashValid && FRpIdHashOf == rp) return FRpIdHashHex;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A miss hashes outside the lock, so two callers may both hash; the last writer's entry is kept,
  // and each caller still returns its own result.
  if (EVP_Digest(rp.data(), rp.size(), digest, &length, FetchedDigest(NID_sha256), nullptr) != 1)
    throw EqrvError("SHA-256 is not available.");
  std::string hex = BytesToHex(digest, length);
  std::lock_guard<std::mutex> lock(FRpIdHashLock);
  FRpIdHashOf = rp;
  FRpIdHashHex = hex;
  FRpIdHashValid = true;
  return hex;
}

// ---- Events ------------------------------------------------------------------------------

bool TqrvWebAuthn_Server::DoRegistrationValidateCredentialIdEvent(const std::string& aCredentialId) {
  // The records keep their ids as base64url text: compare in that form.
  TBytes id;
  // The id arrives as hex and is re-encoded as base64url bytes to match the records' keys.
  HexToBytes(aCredentialId, id);
  bool accept = GetCredentials().GetCredentialByCredentialId(Base64URLEncode(id)) == nullptr;
  // The handler receives the default verdict (no such id yet) by reference and may override it.
  if (OnWebAuthnRegistrationValidateCredentialId) OnWebAuthnRegistrationValidateCredentialId(this, aCredentialId, accept);
  return accept;
}

bool TqrvWebAuthn_Server::DoRegistrationSuccessfulEvent(TqrvWebAuthn_Registration& aRegistration,
                                                        TqrvWebAuthn_CredentialRecord& aCredentialRecord) {
  bool accept = true;
  // The registration is accepted unless a handler sets accept to false.
  if (OnWebAuthnRegistrationSuccessful) OnWebAuthnRegistrationSuccessful(this, aRegistration, aCredentialRecord, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoRegistrationErrorEvent(TqrvWebAuthn_RegistrationVerify_Request& aRequest,
                                                   TqrvWebAuthn_Registration* aRegistration, const std::string& aError) {
  if (OnWebAuthnRegistrationError) OnWebAuthnRegistrationError(this, aRequest, aRegistration, aError);
}

bool TqrvWebAuthn_Server::DoAuthenticationRequestEvent(
    TqrvWebAuthn_AuthenticationOptions_Request& aRequest, std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord) {
  // The record is reset before the handler runs, so without a handler, or when the handler
  // supplies none, the caller gets null.
  aCredentialRecord.reset();
  bool accept = true;
  if (OnWebAuthnAuthenticationRequest) OnWebAuthnAuthenticationRequest(this, aRequest, aCredentialRecord, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoRegistrationRequestEvent(TqrvWebAuthn_RegistrationOptions_Request& aRequest,
                                                     TqrvWebAuthnCredentialRecords& aCredentialRecords) {
  // The list is cleared first, so records from an earlier call are never passed on.
  aCredentialRecords.clear();
  if (OnWebAuthnRegistrationRequest) OnWebAuthnRegistrationRequest(this, aRequest, aCredentialRecords);
}

bool TqrvWebAuthn_Server::DoAuthenticationRequestCredentialsEvent(TqrvWebAuthn_AuthenticationOptions_Request& aRequest,
                                                                  TqrvWebAuthnCredentialRecords& aCredentialRecords) {
  // The list is cleared as in the registration request, and the request is accepted unless the
  // handler sets accept to false.
  aCredentialRecords.clear();
  bool accept = true;
  if (OnWebAuthnAuthenticationRequestCredentials)
    OnWebAuthnAuthenticationRequestCredentials(this, aRequest, aCredentialRecords, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoAuthenticationCredentialEvent(
    TqrvWebAuthn_AuthenticationVerify_Request& aRequest, std::unique_ptr<TqrvWebAuthn_CredentialRecord>& aCredentialRecord) {
  // Reset first, as in the authentication request, so no record means null.
  aCredentialRecord.reset();
  if (OnWebAuthnAuthenticationCredential) OnWebAuthnAuthenticationCredential(this, aRequest, aCredentialRecord);
}

bool TqrvWebAuthn_Server::DoAuthenticationSuccessfulEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                          TqrvWebAuthn_Authentication& aAuthentication) {
  bool accept = true;
  if (OnWebAuthnAuthenticationSuccessful) OnWebAuthnAuthenticationSuccessful(this, aRequest, aAuthentication, accept);
  return accept;
}

void TqrvWebAuthn_Server::DoAuthenticationErrorEvent(TqrvWebAuthn_AuthenticationVerify_Request& aRequest,
                                                     const std::string& aError) {
  if (OnWebAuthnAuthenticationError) OnWebAuthnAuthenticationError(this, aRequest, aError);
}

}  // namespace qrv
