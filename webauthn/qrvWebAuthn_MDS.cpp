#include "qrvWebAuthn_MDS.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fstream>
#include <optional>
#include <thread>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvVersion.h"
#include "qrvWebAuthn_MDS_Anchor.h"
#include "qrvWebAuthn_MDS_Verify.h"

namespace qrv {

namespace {

// The largest BLOB we accept; the real one is a few megabytes.
constexpr curl_off_t kMaxBlobSize = 64 * 1024 * 1024;
// The largest revocation list we fetch, and the longest we wait for one: the
// BLOB is checked while lookups wait for it, and a list is only a second
// opinion (one that cannot be fetched is logged, not fatal).
constexpr curl_off_t kMaxCRLSize = 8 * 1024 * 1024;
constexpr long kMaxCRLTimeMs = 10000;

std::vector<TBytes> MetadataTrustAnchors(const TqrvWebAuthn_MDS::TDefaults& aSettings);
std::optional<TBytes> FetchSmallDocument(const std::string& aURI, const TqrvWebAuthn_MDS::TDefaults& aSettings);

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
  std::string Description;
  std::string Status;  // of the latest status report; empty without one
};
// An entry is shared by its AAGUID and every key identifier it lists.
using TEntryMap = std::map<std::string, std::shared_ptr<const TEntry>>;
struct TIndex {
  TEntryMap ByAaguid;         // key: lower-case AAGUID
  TEntryMap ByKeyIdentifier;  // key: lower-case hexadecimal
  std::string NextUpdate;     // of the BLOB, YYYY-MM-DD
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

// The status of an entry's latest status report (the greatest effective
// date; of equal dates the later report).
std::string LatestStatus(const IqrvObjectJSON& aEntry) {
  IqrvObjectJSON reports = aEntry->JSONObject()->Node("statusReports");
  std::string status, date;
  if (!reports || !reports->HasJSONObject()) return status;
  for (int r = 0; r < reports->Count(); ++r) {
    IqrvObjectJSON report = reports->Item(r);
    if (!report || !report->HasJSONObject()) continue;
    IqrvObjectJSON reportStatus = report->JSONObject()->Node("status");
    IqrvObjectJSON effective = report->JSONObject()->Node("effectiveDate");
    const std::string when = effective ? effective->Value() : std::string();
    if (reportStatus && when >= date) {
      status = reportStatus->Value();
      date = when;
    }
  }
  return status;
}

TIndex BuildIndex(const TqrvMetadataBlob& aBlob) {
  TIndex index;
  index.NextUpdate = aBlob.NextUpdate;
  const TqrvJSON& doc = *aBlob.Document;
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
    if (IqrvObjectJSON description = statement->JSONObject()->Node("description"))
      e->Description = description->Value();
    e->Status = LatestStatus(entry);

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

// What is known of one BLOB file: the identity of the bytes last read
// (accepted or refused, so a refused file is not checked again until it
// changes) and the index of the last BLOB that passed, which stays in use
// when a later one is refused.
struct TFileState {
  TFileIdentity Identity;
  std::shared_ptr<const TIndex> Index;
};
std::map<std::string, TFileState>& Cache() {
  static std::map<std::string, TFileState> c;
  return c;
}

std::string AbsolutePath(const std::string& aFileName) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(aFileName, ec).string();
  return ec ? aFileName : path;
}

// Reads the file through one descriptor and takes the identity from it, so
// what is checked always matches the identity it is filed under.
std::string ReadBlobFile(const std::string& aPath, const std::string& aFileName, TFileIdentity& aIdentity) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EqrvError(Format("The File %s does not exists.", aFileName.c_str()));
  struct stat st {};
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
  aIdentity = IdentityOf(aPath, st);
  // A UTF-8 byte-order mark is not part of the token.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.erase(0, 3);
  return text;
}

// The highest serial number accepted for a BLOB file, kept beside it.
std::string NumberFileOf(const std::string& aPath) { return aPath + ".no"; }

std::int64_t HighestNumber(const std::string& aPath) {
  std::ifstream in(NumberFileOf(aPath));
  std::int64_t number = -1;
  if (!(in >> number)) return -1;
  return number;
}

void RememberNumber(const std::string& aPath, std::int64_t aNumber) {
  if (aNumber <= HighestNumber(aPath)) return;
  const std::string temp = NumberFileOf(aPath) + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << aNumber << "\n";
    if (!out.flush()) {
      out.close();
      std::remove(temp.c_str());
      return;
    }
  }
  std::rename(temp.c_str(), NumberFileOf(aPath).c_str());
}

void Log(const TqrvWebAuthn_MDS::TDefaults& aSettings, const std::string& aLine) {
  if (aSettings.OnLog) aSettings.OnLog(aLine);
}

// The checks of a BLOB text against the settings and the highest number
// accepted so far; the index on success, EqrvError with the reason otherwise.
std::shared_ptr<const TIndex> CheckedIndex(const std::string& aPath, const std::string& aText,
                                           const TqrvWebAuthn_MDS::TDefaults& aSettings) {
  TqrvMetadataTrust trust;
  trust.AllowUnsigned = aSettings.AllowUnsignedBlob;
  if (!trust.AllowUnsigned) trust.Anchors = MetadataTrustAnchors(aSettings);
  trust.FetchCRL = [&aSettings](const std::string& aURI) { return FetchSmallDocument(aURI, aSettings); };
  trust.Log = [&aSettings](const std::string& aLine) { Log(aSettings, aLine); };
  const TqrvMetadataBlob blob = VerifyMetadataBlob(aText, trust);
  if (trust.AllowUnsigned) return std::make_shared<const TIndex>(BuildIndex(blob));
  const std::int64_t highest = HighestNumber(aPath);
  if (blob.Number < highest)
    throw EqrvError(Format("The Metadata BLOB number %lld is lower than %lld, the highest already accepted.",
                           static_cast<long long>(blob.Number), static_cast<long long>(highest)));
  auto index = std::make_shared<const TIndex>(BuildIndex(blob));
  RememberNumber(aPath, blob.Number);
  return index;
}

// The index in use for the file as it is now: checked and parsed again when
// its identity (path, device, inode, size, modification time) changed since
// it was last read. Null when no BLOB of this file has passed its checks.
std::shared_ptr<const TIndex> IndexOfFile(const std::string& aFileName, const TqrvWebAuthn_MDS::TDefaults& aSettings) {
  const std::string path = AbsolutePath(aFileName);
  std::lock_guard<std::mutex> lock(CacheLock());
  TFileState& state = Cache()[path];
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && state.Identity == IdentityOf(path, st)) return state.Index;

  TFileIdentity identity;
  const std::string text = ReadBlobFile(path, aFileName, identity);
  try {
    state.Index = CheckedIndex(path, text, aSettings);
  } catch (const EqrvError& e) {
    Log(aSettings, std::string(e.what()) + (state.Index ? " The last good BLOB stays in use." : ""));
  }
  state.Identity = identity;
  return state.Index;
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

// What every transfer of the metadata client does: verified TLS, a few
// redirects within the allowed protocols, time-outs, a size limit.
void SetTransferOptions(CURL* c, const std::string& aURL, const char* aProtocols, const std::string& aCAFile,
                        long aConnectTimeoutMs, long aTimeoutMs, curl_off_t aMaxSize) {
  curl_easy_setopt(c, CURLOPT_URL, aURL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, aProtocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, aProtocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!aCAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, aCAFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, aConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, aTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, aMaxSize);
}

size_t WriteToMemory(char* aData, size_t aSize, size_t aCount, void* aTarget) {
  auto* target = static_cast<TBytes*>(aTarget);
  const size_t bytes = aSize * aCount;
  if (target->size() + bytes > static_cast<size_t>(kMaxCRLSize)) return 0;
  target->insert(target->end(), aData, aData + bytes);
  return bytes;
}

// Revocation lists are signed, so they may come over plain HTTP (as CAs
// usually publish them) as well as HTTPS.
std::optional<TBytes> FetchSmallDocument(const std::string& aURI, const TqrvWebAuthn_MDS::TDefaults& aSettings) {
  EnsureCurlInitialised();
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  TBytes body;
  CURL* c = curl.get();
  SetTransferOptions(c, aURI, "http,https", aSettings.CAFile, std::min(aSettings.ConnectTimeoutMs, kMaxCRLTimeMs),
                     std::min(aSettings.TimeoutMs, kMaxCRLTimeMs), kMaxCRLSize);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToMemory);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  return body;
}

// The anchors of the BLOB's signer chain: the certificates of the anchor
// file when one is set, else the root that signs the public service's BLOB.
std::vector<TBytes> MetadataTrustAnchors(const TqrvWebAuthn_MDS::TDefaults& aSettings) {
  std::string pem = kMetadataDefaultAnchorPEM;
  if (!aSettings.TrustAnchorFile.empty()) {
    std::ifstream in(aSettings.TrustAnchorFile, std::ios::binary);
    if (!in) throw EqrvError(Format("The Metadata trust anchor file %s cannot be read.", aSettings.TrustAnchorFile.c_str()));
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<TBytes> anchors = CertificatesOfPEM(TBytes(pem.begin(), pem.end()));
  if (anchors.empty()) throw EqrvError("The Metadata trust anchor holds no certificate.");
  return anchors;
}

// ---- Refresh after nextUpdate ----------------------------------------------------------

// Today in UTC as YYYY-MM-DD, the form of "nextUpdate".
std::string TodayUTC() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// One background refresh at a time. A refresh downloads beside the BLOB
// file, checks what came, and only then puts file and index in place; the
// lookups meanwhile answer from the index they have. One try a day per file:
// after a failure, and also after a success that brought no newer
// "nextUpdate" (the service has not published yet).
class TRefresher {
 public:
  ~TRefresher() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(FLock);
      thread = std::move(FThread);
    }
    if (thread.joinable()) thread.join();
  }

  void StartIfDue(const std::string& aPath, const TIndex& aIndex, const TqrvWebAuthn_MDS::TDefaults& aSettings) {
    if (aIndex.NextUpdate.empty() || aIndex.NextUpdate >= TodayUTC()) return;
    std::lock_guard<std::mutex> lock(FLock);
    if (FRunning) return;
    const auto tried = FLastTry.find(aPath);
    if (tried != FLastTry.end() && std::chrono::steady_clock::now() - tried->second < std::chrono::hours(24)) return;
    FLastTry[aPath] = std::chrono::steady_clock::now();
    if (FThread.joinable()) FThread.join();  // the last refresh, already done
    FRunning = true;
    FThread = std::thread([this, aPath, aSettings] { Run(aPath, aSettings); });
  }

 private:
  void Run(const std::string& aPath, TqrvWebAuthn_MDS::TDefaults aSettings) {
    const std::string fresh = aPath + ".fresh-" + std::to_string(::getpid());
    try {
      TqrvWebAuthn_MDS client;
      client.SetURL(aSettings.URL);
      client.SetCAFile(aSettings.CAFile);
      client.SetConnectTimeoutMs(aSettings.ConnectTimeoutMs);
      client.SetTimeoutMs(aSettings.TimeoutMs);
      client.SetFilename(fresh);
      client.Download();
      TFileIdentity identity;
      const std::string text = ReadBlobFile(fresh, fresh, identity);
      std::shared_ptr<const TIndex> index = CheckedIndex(aPath, text, aSettings);
      std::lock_guard<std::mutex> lock(CacheLock());
      if (std::rename(fresh.c_str(), aPath.c_str()) != 0) throw EqrvError("The fresh Metadata BLOB cannot be put in place.");
      struct stat st {};
      TFileState& state = Cache()[aPath];
      state.Index = index;
      if (::stat(aPath.c_str(), &st) == 0) state.Identity = IdentityOf(aPath, st);
      Log(aSettings, "The Metadata BLOB was refreshed.");
    } catch (const std::exception& e) {
      Log(aSettings, std::string("The Metadata BLOB refresh failed: ") + e.what());
    }
    std::remove(fresh.c_str());
    std::lock_guard<std::mutex> lock(FLock);
    FRunning = false;
  }

  std::mutex FLock;
  std::thread FThread;
  bool FRunning = false;
  std::map<std::string, std::chrono::steady_clock::time_point> FLastTry;
};

TRefresher& Refresher() {
  static TRefresher r;
  return r;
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
  FAllowUnsignedBlob = d.AllowUnsignedBlob;
  FTrustAnchorFile = d.TrustAnchorFile;
  FOnLog = d.OnLog;
}

TqrvWebAuthn_MDS::TDefaults TqrvWebAuthn_MDS::Settings() const {
  TDefaults d;
  d.Filename = FFilename;
  d.URL = FURL;
  d.CAFile = FCAFile;
  d.ConnectTimeoutMs = FConnectTimeoutMs;
  d.TimeoutMs = FTimeoutMs;
  d.AllowUnsignedBlob = FAllowUnsignedBlob;
  d.TrustAnchorFile = FTrustAnchorFile;
  d.OnLog = FOnLog;
  return d;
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
  Cache().clear();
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
  SetTransferOptions(c, FURL, "https", FCAFile, FConnectTimeoutMs, FTimeoutMs, kMaxBlobSize);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qrvWebSockets " QRV_VERSION);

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

std::shared_ptr<const void> TqrvWebAuthn_MDS::CurrentIndex() {
  CheckBlobFile();
  const TDefaults settings = Settings();
  std::shared_ptr<const TIndex> index = IndexOfFile(FFilename, settings);
  if (index) Refresher().StartIfDue(AbsolutePath(FFilename), *index, settings);
  return index;
}

bool TqrvWebAuthn_MDS::IsVerified() { return CurrentIndex() != nullptr; }

TqrvWebAuthn_MDS::TModel TqrvWebAuthn_MDS::FindModel(const std::string& aAAGUID, const std::string& aKeyIdentifier) {
  TModel model;
  const auto index = std::static_pointer_cast<const TIndex>(CurrentIndex());
  model.Verified = index != nullptr;
  if (!index) return model;
  const TEntry* entry = aKeyIdentifier.empty() ? nullptr : Find(index->ByKeyIdentifier, aKeyIdentifier);
  if (!entry && !aAAGUID.empty()) entry = Find(index->ByAaguid, aAAGUID);
  if (!entry) return model;
  model.Found = true;
  model.Types = entry->Types;
  model.RootCertificates = entry->RootCertificates;
  model.Description = entry->Description;
  model.Status = entry->Status;
  return model;
}

std::string TqrvWebAuthn_MDS::GetMetadataStatementByAAGUID(const std::string& aAAGUID) {
  const auto index = std::static_pointer_cast<const TIndex>(CurrentIndex());
  const TEntry* entry = index ? Find(index->ByAaguid, aAAGUID) : nullptr;
  return entry ? entry->Text : std::string();
}

TqrvWebAuthnAuthenticatorAttestationTypes TqrvWebAuthn_MDS::GetAuthenticatorAttestationTypes(
    const std::string& aAAGUID) {
  const auto index = std::static_pointer_cast<const TIndex>(CurrentIndex());
  const TEntry* entry = index ? Find(index->ByAaguid, aAAGUID) : nullptr;
  return entry ? entry->Types : TqrvWebAuthnAuthenticatorAttestationTypes{};
}

std::string TqrvWebAuthn_MDS::GetAuthenticatorAttestationRootCertificates(const std::string& aAAGUID) {
  const auto index = std::static_pointer_cast<const TIndex>(CurrentIndex());
  const TEntry* entry = index ? Find(index->ByAaguid, aAAGUID) : nullptr;
  return entry ? entry->RootCertificates : std::string("[]");
}

std::string TqrvWebAuthn_MDS::GetMetadataStatementByKeyIdentifier(const std::string& aKeyIdentifier) {
  const auto index = std::static_pointer_cast<const TIndex>(CurrentIndex());
  const TEntry* entry = index ? Find(index->ByKeyIdentifier, aKeyIdentifier) : nullptr;
  return entry ? entry->Text : std::string();
}

}  // namespace qrv
