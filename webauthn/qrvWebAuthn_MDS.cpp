#include "qrvWebAuthn_MDS.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "qrvBase64.h"
#include "qrvJSON.h"

namespace qrv {

namespace {

// The largest BLOB we accept; the real one is a few megabytes.
constexpr curl_off_t kMaxBlobSize = 64 * 1024 * 1024;

std::mutex& DefaultsLock() {
  static std::mutex m;
  return m;
}
TqrvWebAuthn_MDS::TDefaults& DefaultsStore() {
  static TqrvWebAuthn_MDS::TDefaults d;
  return d;
}

// One download at a time in this process, so a thread that finds the file
// missing waits for the download already under way instead of starting its
// own or reading a half-written file.
std::mutex& DownloadLock() {
  static std::mutex m;
  return m;
}
std::atomic<unsigned long> gDownloadCount{0};
std::atomic<unsigned long> gTempCounter{0};

std::string LowerASCII(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aText;
}

bool FileExists(const std::string& aName) {
  struct stat st {};
  return ::stat(aName.c_str(), &st) == 0;  // follows links
}

// ---- Parsed index of one BLOB file ---------------------------------------------

struct TEntry {
  std::string Text;  // the whole entry as JSON text
  TqrvWebAuthnAuthenticatorAttestationTypes Types;
  std::string RootCertificates = "[]";
};
// An entry is shared by its AAGUID and every key identifier it lists.
using TEntryMap = std::map<std::string, std::shared_ptr<const TEntry>>;
struct TIndex {
  TEntryMap ByAaguid;         // key: lower-case AAGUID
  TEntryMap ByKeyIdentifier;  // key: lower-case hexadecimal
};

struct TFileIdentity {
  std::string Path;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  std::int64_t MTimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const std::string& aPath, const struct stat& st) {
  TFileIdentity id;
  id.Path = aPath;
  id.Dev = st.st_dev;
  id.Ino = st.st_ino;
  id.Size = st.st_size;
  id.MTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

// Splits at '.' and at white space (any character up to and including
// space); empty pieces are dropped.
std::vector<std::string> SplitToken(const std::string& aText) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : aText) {
    if (c == '.' || static_cast<unsigned char>(c) <= ' ') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

TIndex BuildIndex(const std::string& aFileText) {
  TIndex index;
  const std::vector<std::string> parts = SplitToken(aFileText);
  if (parts.size() != 3) return index;
  const std::string payload = Base64URLDecodeToString(parts[1]);
  TqrvJSON doc;
  doc.Read(payload);
  IqrvObjectJSON entries = doc.Node("entries");
  if (!entries || !entries->HasJSONObject()) return index;
  for (int i = 0; i < entries->Count(); ++i) {
    IqrvObjectJSON entry = entries->Item(i);
    if (!entry || !entry->HasJSONObject()) continue;
    IqrvObjectJSON statement = entry->JSONObject()->Node("metadataStatement");
    if (!statement || !statement->HasJSONObject()) continue;
    auto e = std::make_shared<TEntry>();
    e->Text = entry->Value();
    if (IqrvObjectJSON types = statement->JSONObject()->Node("attestationTypes")) {
      for (int t = 0; t < types->Count(); ++t)
        if (IqrvObjectJSON item = types->Item(t)) e->Types.insert(TextToAuthenticatorAttestationType(item->Value()));
    }
    if (IqrvObjectJSON roots = statement->JSONObject()->Node("attestationRootCertificates"))
      e->RootCertificates = roots->Value();

    // U2F models are listed by their certificates' key identifiers, beside
    // the entry or in its statement; the first entry of an identifier wins.
    for (IqrvObjectJSON owner : {entry, statement}) {
      IqrvObjectJSON identifiers = owner->JSONObject()->Node("attestationCertificateKeyIdentifiers");
      if (!identifiers || !identifiers->HasJSONObject()) continue;
      for (int k = 0; k < identifiers->Count(); ++k)
        if (IqrvObjectJSON item = identifiers->Item(k)) index.ByKeyIdentifier.emplace(LowerASCII(item->Value()), e);
    }

    IqrvObjectJSON info = statement->JSONObject()->Node("authenticatorGetInfo");
    if (!info || !info->HasJSONObject()) continue;
    IqrvObjectJSON aaguid = info->JSONObject()->Node("aaguid");
    if (!aaguid) continue;
    // The first entry of an AAGUID wins.
    index.ByAaguid.emplace(LowerASCII(aaguid->Value()), std::move(e));
  }
  return index;
}

std::mutex& CacheLock() {
  static std::mutex m;
  return m;
}
struct TCache {
  TFileIdentity Identity;
  std::shared_ptr<const TIndex> Index;
};
TCache& Cache() {
  static TCache c;
  return c;
}

// The parsed index of the file as it is now: read again when its identity
// (path, device, inode, size, modification time) changed since it was parsed.
std::shared_ptr<const TIndex> IndexOfFile(const std::string& aFileName) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(aFileName, ec).string();
  if (ec) path = aFileName;

  std::lock_guard<std::mutex> lock(CacheLock());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && Cache().Index && Cache().Identity == IdentityOf(path, st))
    return Cache().Index;

  // Read through one descriptor and take the identity from it, so the
  // index always matches the bytes it was built from.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EqrvError(Format("The File %s does not exists.", aFileName.c_str()));
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // A UTF-8 byte-order mark is not part of the token.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.erase(0, 3);

  auto index = std::make_shared<const TIndex>(BuildIndex(text));
  Cache().Identity = IdentityOf(path, st);
  Cache().Index = index;
  return index;
}

// ---- libcurl -----------------------------------------------------------------------

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct TWriteTarget {
  std::FILE* File = nullptr;
  curl_off_t Written = 0;
  bool Failed = false;
};

size_t WriteToFile(char* aData, size_t aSize, size_t aCount, void* aTarget) {
  auto* target = static_cast<TWriteTarget*>(aTarget);
  const size_t bytes = aSize * aCount;
  target->Written += static_cast<curl_off_t>(bytes);
  if (target->Written > kMaxBlobSize) {
    target->Failed = true;
    return 0;  // makes curl stop with a write error
  }
  if (std::fwrite(aData, 1, bytes, target->File) != bytes) {
    target->Failed = true;
    return 0;
  }
  return bytes;
}

}  // namespace

// ---- TqrvWebAuthn_MDS ------------------------------------------------------------

TqrvWebAuthn_MDS::TqrvWebAuthn_MDS() {
  const TDefaults d = GetDefaults();
  FFilename = d.Filename;
  FURL = d.URL;
  FCAFile = d.CAFile;
  FConnectTimeoutMs = d.ConnectTimeoutMs;
  FTimeoutMs = d.TimeoutMs;
}

TqrvWebAuthn_MDS::TDefaults TqrvWebAuthn_MDS::GetDefaults() {
  std::lock_guard<std::mutex> lock(DefaultsLock());
  return DefaultsStore();
}

void TqrvWebAuthn_MDS::SetDefaults(const TDefaults& aDefaults) {
  std::lock_guard<std::mutex> lock(DefaultsLock());
  DefaultsStore() = aDefaults;
}

unsigned long TqrvWebAuthn_MDS::DownloadCount() { return gDownloadCount.load(); }

void TqrvWebAuthn_MDS::ClearCache() {
  std::lock_guard<std::mutex> lock(CacheLock());
  Cache() = TCache{};
}

bool TqrvWebAuthn_MDS::Download() {
  std::lock_guard<std::mutex> lock(DownloadLock());
  return DoDownloadFile(FFilename);
}

bool TqrvWebAuthn_MDS::DoDownloadFile(const std::string& aFileName) {
  EnsureCurlInitialised();
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) throw EqrvError("Metadata download failed: could not create the HTTP client.");

  // A temporary file next to the target, renamed into place only after a
  // complete, successful answer.
  const std::string temp = aFileName + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(gTempCounter.fetch_add(1));
  TWriteTarget target;
  target.File = std::fopen(temp.c_str(), "wb");
  if (!target.File)
    throw EqrvError(Format("Metadata download failed: cannot write %s (%s).", temp.c_str(), std::strerror(errno)));

  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, FURL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!FCAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FCAFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, FConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, FTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, kMaxBlobSize);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qrvWebSockets 2025.4.0");

  const CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool closed = std::fclose(target.File) == 0;

  auto fail = [&](const std::string& aMessage) -> bool {
    std::remove(temp.c_str());
    throw EqrvError(aMessage);
  };
  if (result != CURLE_OK) {
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    return fail(Format("Metadata download from %s failed: %s.", FURL.c_str(), detail.c_str()));
  }
  if (status < 200 || status > 299)
    return fail(Format("Metadata download from %s failed: HTTP status %ld.", FURL.c_str(), status));
  if (target.Failed || !closed)
    return fail(Format("Metadata download failed: cannot write %s.", temp.c_str()));
  if (std::rename(temp.c_str(), aFileName.c_str()) != 0)
    return fail(Format("Metadata download failed: cannot rename %s to %s (%s).", temp.c_str(), aFileName.c_str(),
                       std::strerror(errno)));
  gDownloadCount.fetch_add(1);
  return true;
}

void TqrvWebAuthn_MDS::CheckBlobFile() {
  if (FileExists(FFilename)) return;
  std::lock_guard<std::mutex> lock(DownloadLock());
  if (FileExists(FFilename)) return;  // another thread fetched it meanwhile
  if (!DoDownloadFile(FFilename)) throw EqrvError(Format("The File %s does not exists.", FFilename.c_str()));
}

namespace {

const TEntry* Find(const TEntryMap& aMap, const std::string& aKey) {
  const auto it = aMap.find(LowerASCII(aKey));
  return it == aMap.end() ? nullptr : it->second.get();
}

}  // namespace

std::string TqrvWebAuthn_MDS::GetMetadataStatementByAAGUID(const std::string& aAAGUID) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByAaguid, aAAGUID);
  return entry ? entry->Text : std::string();
}

TqrvWebAuthnAuthenticatorAttestationTypes TqrvWebAuthn_MDS::GetAuthenticatorAttestationTypes(
    const std::string& aAAGUID) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByAaguid, aAAGUID);
  return entry ? entry->Types : TqrvWebAuthnAuthenticatorAttestationTypes{};
}

std::string TqrvWebAuthn_MDS::GetAuthenticatorAttestationRootCertificates(const std::string& aAAGUID) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByAaguid, aAAGUID);
  return entry ? entry->RootCertificates : std::string("[]");
}

std::string TqrvWebAuthn_MDS::GetMetadataStatementByKeyIdentifier(const std::string& aKeyIdentifier) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByKeyIdentifier, aKeyIdentifier);
  return entry ? entry->Text : std::string();
}

TqrvWebAuthnAuthenticatorAttestationTypes TqrvWebAuthn_MDS::GetAuthenticatorAttestationTypesByKeyIdentifier(
    const std::string& aKeyIdentifier) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByKeyIdentifier, aKeyIdentifier);
  return entry ? entry->Types : TqrvWebAuthnAuthenticatorAttestationTypes{};
}

std::string TqrvWebAuthn_MDS::GetAuthenticatorAttestationRootCertificatesByKeyIdentifier(
    const std::string& aKeyIdentifier) {
  CheckBlobFile();
  const auto index = IndexOfFile(FFilename);
  const TEntry* entry = Find(index->ByKeyIdentifier, aKeyIdentifier);
  return entry ? entry->RootCertificates : std::string("[]");
}

}  // namespace qrv
