// Metadata client: lookups against BLOB files written here, and downloads
// from a small HTTPS server on loopback started by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include "AttestationGenerator.h"
#include "qrvBase64.h"
#include "qrvWebAuthn_MDS.h"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// Builds a three-part dot-separated token: a fixed first segment, the payload in base64url, and a
// fixed last segment. MdsTest sets AllowUnsignedBlob, so lookups there go only by the middle part.
std::string Blob(const std::string& aPayload) {
  return "eyJhbGciOiJub25lIn0." + Base64URLEncode(aPayload) + ".c2lnbmF0dXJl";
}

// The entries cover each lookup case: an AAGUID only at the entry's top level, model A with two
// attestation types and two roots, model B with one known and one unknown type and no roots, and
// an entry with no metadataStatement. Lookups go by authenticatorGetInfo.aaguid, so the first
// entry is never found.
const char* kPayload =
    R"({"legalHeader":"x","no":7,"entries":[)"
    R"({"aaguid":"11111111111111111111111111111111","metadataStatement":{"description":"top level only"}},)"
    R"({"metadataStatement":{"description":"A","authenticatorGetInfo":{"aaguid":"aaaaaaaabbbbccccddddeeeeeeeeeeee"},)"
    R"("attestationTypes":["basic_full","attca"],"attestationRootCertificates":["MIIBroot1","MIIBroot2"]}},)"
    R"({"metadataStatement":{"description":"B","authenticatorGetInfo":{"aaguid":"0123456789abcdef0123456789abcdef"},)"
    R"("attestationTypes":["basic_surrogate","mystery"]}},)"
    R"({"statusReports":[]}]})";

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable local
    // array and not a string literal.
    char tmpl[] = "/tmp/qrv_mds_XXXXXX";
    FPath = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(FPath, ec);
  }
  std::string File(const std::string& aName) const { return (fs::path(FPath) / aName).string(); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it. Binary mode writes the text byte for byte.
void WriteFile(const std::string& aName, const std::string& aText) {
  std::ofstream(aName, std::ios::binary) << aText;
}
std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  // Reads the whole file as bytes. A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- A small HTTPS server on loopback ------------------------------------------
//
// Routes: "/blob" 200 with the BLOB, "/missing" 404, "/redirect" 302 to
// "/blob", "/slow" never answers (until the server stops).
class LocalHttpsServer {
 public:
  // The certificate and key come first because the TLS context needs both. Port 0 lets the kernel
  // choose a free loopback port, which getsockname reads back. The serving thread starts last,
  // once the socket, context and FPort are ready.
  explicit LocalHttpsServer(const std::string& aDir, std::string aBody) : FBody(std::move(aBody)) {
    MakeCertificate(aDir);
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(FCtx, FCert);
    SSL_CTX_use_PrivateKey(FCtx, FKey);
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 16);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  // FStop is set before the join. Run polls with a 50 ms timeout and "/slow" checks the flag every
  // 20 ms, so the join returns quickly. The context, certificate and key are freed only after the
  // thread has ended.
  ~LocalHttpsServer() {
    FStop = true;
    FThread.join();
    ::close(FListen);
    SSL_CTX_free(FCtx);
    X509_free(FCert);
    EVP_PKEY_free(FKey);
  }
  // Uses the name "localhost", which the certificate's subject alternative name covers, so host
  // name checks pass.
  std::string URL(const std::string& aPath) const {
    return "https://localhost:" + std::to_string(FPort) + aPath;
  }
  const std::string& CAFile() const { return FCAFile; }
  // operator[] inserts 0 for a path never requested, so an unknown path answers 0. This is also
  // why the method is not const.
  int Requests(const std::string& aPath) {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests[aPath];
  }
  // Serves aBody (200) at aPath from now on.
  void SetRoute(const std::string& aPath, const std::string& aBody) {
    std::lock_guard<std::mutex> lock(FLock);
    FRoutes[aPath] = aBody;
  }

 private:
  // Makes a self-signed P-256 certificate, valid from one hour before now to one hour after. Its
  // issuer is its subject and it has CA:TRUE, so the PEM written to ca.pem works as the CA file
  // given to the client. The SAN lists both localhost and 127.0.0.1.
  void MakeCertificate(const std::string& aDir) {
    FKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    FCert = X509_new();
    // The value 2 selects X.509 version 3, which extensions need.
    X509_set_version(FCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(FCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(FCert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(FCert), 3600);
    X509_NAME* name = X509_get_subject_name(FCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(FCert, name);
    X509_set_pubkey(FCert, FKey);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Issuer and subject are both FCert, which gives the self-signed context that the extension
    // values are built in.
    X509V3_set_ctx(&v3, FCert, FCert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(FCert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set. A later change would invalidate the
    // signature.
    X509_sign(FCert, FKey, EVP_sha256());
    // ca.pem sits in the test's folder, which is why the file counts in the download tests include
    // it.
    FCAFile = (fs::path(aDir) / "ca.pem").string();
    FILE* f = std::fopen(FCAFile.c_str(), "wb");
    PEM_write_X509(f, FCert);
    std::fclose(f);
  }

  // Serves one connection at a time on this thread. The 50 ms poll timeout lets the loop notice
  // FStop even when no client connects.
  void Run() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  // Each connection carries one request. The 2-second receive timeout keeps a client that never
  // sends from holding the serving loop. The handshake and reads then fail, and the SSL object is
  // still freed.
  void Serve(int aFd) {
    SSL* ssl = SSL_new(FCtx);
    SSL_set_fd(ssl, aFd);
    timeval tv{2, 0};
    ::setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reads until the end of the request header or until a read fails. A body is never read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /blob HTTP/1.1", sp1 is 3 and sp2 is 9, so the path is substr(4, 5), which is
      // "/blob". With no second space, substr runs to the end of the text.
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Every request is counted before routing, so 404s and "/slow" count too.
        ++FRequests[path];
      }
      std::string response;
      // The route body is copied under the lock so the response can be built after the lock is
      // released.
      std::optional<std::string> routed;
      {
        std::lock_guard<std::mutex> lock(FLock);
        const auto route = FRoutes.find(path);
        if (route != FRoutes.end()) routed = route->second;
      }
      if (routed) {
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(routed->size()) +
                   "\r\nConnection: close\r\n\r\n" + *routed;
      } else if (path == "/blob") {
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FBody.size()) +
                   "\r\nConnection: close\r\n\r\n" + FBody;
      } else if (path == "/redirect") {
        // The relative Location leads back to this server's "/blob", which the client follows.
        response = "HTTP/1.1 302 Found\r\nLocation: /blob\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/slow") {
        // Sends nothing. It waits up to 100 × 20 ms = 2 s, or until the server stops, so a client
        // with a shorter timeout gives up first.
        for (int i = 0; i < 100 && !FStop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      }
      // An empty response, the "/slow" case, writes nothing before the shutdown.
      if (!response.empty()) SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      // Sends the TLS close notice. The socket itself is closed in Run after Serve returns.
      SSL_shutdown(ssl);
    }
    // Also runs when the handshake failed, for example when the client rejects the certificate.
    SSL_free(ssl);
  }

  // Served at "/blob". It may be empty when a test only uses routes added with SetRoute.
  std::string FBody;
  EVP_PKEY* FKey = nullptr;
  X509* FCert = nullptr;
  SSL_CTX* FCtx = nullptr;
  int FListen = -1;
  int FPort = 0;
  std::string FCAFile;
  // Atomic because the test thread writes it while the serving thread reads it.
  std::atomic<bool> FStop{false};
  std::thread FThread;
  // Guards FRequests and FRoutes, which both the test thread and the serving thread touch.
  std::mutex FLock;
  std::map<std::string, int> FRequests;
  std::map<std::string, std::string> FRoutes;
};

// The client takes its settings from process-wide defaults and keeps a process-wide cache. Each
// test therefore saves the defaults, points the BLOB file into its own folder, and clears the
// cache so nothing loaded by an earlier test answers.
class MdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSaved = TqrvWebAuthn_MDS::GetDefaults();
    TqrvWebAuthn_MDS::TDefaults d;
    d.Filename = FDir.File("blob.jwt");
    d.URL = "https://127.0.0.1:1/unused";  // never reached while the file exists
    d.AllowUnsignedBlob = true;            // lookups here; the checks have their own tests
    TqrvWebAuthn_MDS::SetDefaults(d);
    TqrvWebAuthn_MDS::ClearCache();
  }
  // Only the defaults are restored here. VerifiedMdsTest also clears the cache.
  void TearDown() override { TqrvWebAuthn_MDS::SetDefaults(FSaved); }

  // Built before SetUp and destroyed after TearDown, so the folder exists for the whole test.
  TempDir FDir;
  TqrvWebAuthn_MDS::TDefaults FSaved;
};

}  // namespace

TEST_F(MdsTest, DefaultsAreTheLocalFileAndTheServiceEndpoint) {
  EXPECT_STREQ(TqrvWebAuthn_MDS::DefaultBlobFilename, "blob.jwt");
  EXPECT_EQ(std::string(TqrvWebAuthn_MDS::DefaultServiceURL).rfind("https://", 0), 0u);
  TqrvWebAuthn_MDS::SetDefaults({});
  TqrvWebAuthn_MDS mds;
  EXPECT_EQ(mds.Filename(), "blob.jwt");
  EXPECT_EQ(mds.URL(), TqrvWebAuthn_MDS::DefaultServiceURL);
}

// Each getter reads the same file, and AAGUIDs match regardless of case in either direction.
TEST_F(MdsTest, LookupsByAAGUID) {
  WriteFile(FDir.File("blob.jwt"), Blob(kPayload));
  TqrvWebAuthn_MDS mds;

  // Upper-case AAGUID finds the lower-case entry; the whole entry comes back.
  const std::string entry = mds.GetMetadataStatementByAAGUID("AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE");
  EXPECT_EQ(entry,
            R"({"metadataStatement":{"description":"A","authenticatorGetInfo":{"aaguid":"aaaaaaaabbbbccccddddeeeeeeeeeeee"},)"
            R"("attestationTypes":["basic_full","attca"],"attestationRootCertificates":["MIIBroot1","MIIBroot2"]}})");
  // Type text is mapped to enum values in the order listed: "basic_full", then "attca".
  EXPECT_EQ(mds.GetAuthenticatorAttestationTypes("aaaaaaaabbbbccccddddeeeeeeeeeeee"),
            (TqrvWebAuthnAuthenticatorAttestationTypes{waunaatBasicFull, waunaatATTCA}));
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE"),
            R"(["MIIBroot1","MIIBroot2"])");

  // Unknown type text adds waunaatNONE; no roots gives "[]".
  EXPECT_EQ(mds.GetAuthenticatorAttestationTypes("0123456789ABCDEF0123456789ABCDEF"),
            (TqrvWebAuthnAuthenticatorAttestationTypes{waunaatBasicSurrogate, waunaatNONE}));
  EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("0123456789abcdef0123456789abcdef"), "[]");

  // An AAGUID only at the top level of the entry is never found; nor an unknown one.
  for (const char* aaguid : {"11111111111111111111111111111111", "22222222222222222222222222222222", ""}) {
    EXPECT_EQ(mds.GetMetadataStatementByAAGUID(aaguid), "") << aaguid;
    EXPECT_TRUE(mds.GetAuthenticatorAttestationTypes(aaguid).empty()) << aaguid;
    EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates(aaguid), "[]") << aaguid;
  }
}

// Covers the wrong number of dot-separated parts, a payload that is not JSON, and JSON without
// "entries". Each answers empty instead of throwing.
TEST_F(MdsTest, MalformedBlobsAnswerEmpty) {
  const std::vector<std::string> blobs = {
      "no dots at all",
      "a.b",
      "a.b.c.d",
      "h." + Base64URLEncode(std::string("not json")) + ".s",
      "h." + Base64URLEncode(std::string(R"({"other":[]})")) + ".s",
  };
  for (const auto& blob : blobs) {
    WriteFile(FDir.File("blob.jwt"), blob);
    // A new client per BLOB. The file is rewritten on every pass.
    TqrvWebAuthn_MDS mds;
    EXPECT_EQ(mds.GetMetadataStatementByAAGUID("aaaaaaaabbbbccccddddeeeeeeeeeeee"), "") << blob;
    EXPECT_TRUE(mds.GetAuthenticatorAttestationTypes("aaaaaaaabbbbccccddddeeeeeeeeeeee").empty()) << blob;
    EXPECT_EQ(mds.GetAuthenticatorAttestationRootCertificates("aaaaaaaabbbbccccddddeeeeeeeeeeee"), "[]") << blob;
  }
  // White space around and inside the token separates like a dot.
  WriteFile(FDir.File("blob.jwt"), "\n  " + Blob(kPayload) + "\r\n");
  TqrvWebAuthn_MDS mds;
  EXPECT_NE(mds.GetMetadataStatementByAAGUID("aaaaaaaabbbbccccddddeeeeeeeeeeee"), "");
}

TEST_F(MdsTest, ReplacedOrDeletedFileIsNoticed) {
  WriteFile(FDir.File("blob.jwt"), Blob(kPayload));
  TqrvWebAuthn_MDS mds;
  EXPECT_NE(mds.GetMetadataStatementByAAGUID("aaaaaaaabbbbccccddddeeeeeeeeeeee"), "");

  // Replace with a BLOB of the same size that no longer lists A: the next
  // lookup must see it (a new file has a new inode even within one tick).
  std::string other = kPayload;
  // Twelve characters replaced by twelve keeps the payload, and so the token, the same length.
  // Size alone cannot reveal the change.
  other.replace(other.find("aaaaaaaabbbb"), 12, "999999999999");
  const std::string replacement = FDir.File("blob.new");
  WriteFile(replacement, Blob(other));
  // The rename replaces blob.jwt in one step, giving it the new file's inode.
  fs::rename(replacement, FDir.File("blob.jwt"));
  EXPECT_EQ(mds.GetMetadataStatementByAAGUID("aaaaaaaabbbbccccddddeeeeeeeeeeee"), "");
  EXPECT_NE(mds.GetMetadataStatementByAAGUID("999999999999ccccddddeeeeeeeeeeee"), "");

  // Deleted and not obtainable: the lookup fails instead of answering from memory.
  fs::remove(FDir.File("blob.jwt"));
  // With the file gone, the client tries the unreachable default URL and throws. It does not
  // answer from what it read before.
  EXPECT_THROW(mds.GetMetadataStatementByAAGUID("999999999999ccccddddeeeeeeeeeeee"), EqrvError);
}

namespace {
// A client whose download answers false: the missing file is reported.
class RefusingMds : public TqrvWebAuthn_MDS {
 protected:
  // The client calls this hook when the file is missing. Answering false produces the missing-file
  // error checked below.
  bool DoDownloadFile(const std::string&) override { return false; }
};
}  // namespace

// No file is written, so the first lookup goes to the download hook.
TEST_F(MdsTest, MissingFileAndRefusedDownload) {
  RefusingMds mds;
  try {
    mds.GetAuthenticatorAttestationTypes("aaaaaaaabbbbccccddddeeeeeeeeeeee");
    FAIL() << "expected an error";
  } catch (const EqrvError& e) {
    // The message holds the configured full path of the BLOB file.
    EXPECT_EQ(std::string(e.what()), "The File " + FDir.File("blob.jwt") + " does not exists.");
  }
}

// The first client downloads through the redirect and saves the file. The second reads it without
// another request, so each path is asked once.
TEST_F(MdsTest, DownloadOnFirstLookupThenReadsTheFile) {
  LocalHttpsServer server(FDir.Path(), Blob(kPayload));
  TqrvWebAuthn_MDS::TDefaults d = TqrvWebAuthn_MDS::GetDefaults();
  d.URL = server.URL("/redirect");  // redirects are followed
  d.CAFile = server.CAFile();
  TqrvWebAuthn_MDS::SetDefaults(d);

  TqrvWebAuthn_MDS first;
  EXPECT_EQ(first.GetAuthenticatorAttestationRootCertificates("aaaaaaaabbbbccccddddeeeeeeeeeeee"),
            R"(["MIIBroot1","MIIBroot2"])");
  TqrvWebAuthn_MDS second;
  EXPECT_EQ(second.GetAuthenticatorAttestationTypes("aaaaaaaabbbbccccddddeeeeeeeeeeee"),
            (TqrvWebAuthnAuthenticatorAttestationTypes{waunaatBasicFull, waunaatATTCA}));
  EXPECT_EQ(server.Requests("/redirect"), 1);
  EXPECT_EQ(server.Requests("/blob"), 1);
  // The saved file holds exactly the served body.
  EXPECT_EQ(ReadFile(FDir.File("blob.jwt")), Blob(kPayload));
  // Nothing but the BLOB is left in the folder (the temporary file was renamed).
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(FDir.Path())) ++files;
  EXPECT_EQ(files, 2);  // blob.jwt and the test's CA file
}

// Each case configures one client through its own setters. Every lookup must throw, and must leave
// neither the BLOB nor a temporary file behind.
TEST_F(MdsTest, FailedDownloadsSaveNothing) {
  LocalHttpsServer server(FDir.Path(), Blob(kPayload));
  struct Case {
    std::string url;
    std::string ca;
    long timeoutMs;
    std::string expected;  // part of the message
  };
  // The "/slow" case's 300 ms timeout ends well before the server's 2-second wait. The plain-HTTP
  // case points at loopback port 1.
  const std::vector<Case> cases = {
      {server.URL("/missing"), server.CAFile(), 5000, "HTTP status 404"},
      {server.URL("/slow"), server.CAFile(), 300, "Metadata download from"},
      // TLS verification is on: the server's certificate is not trusted here.
      {server.URL("/blob"), FDir.File("no-such-ca.pem"), 5000, "Metadata download from"},
      // Plain HTTP is not used for the metadata.
      {"http://127.0.0.1:1/blob", server.CAFile(), 5000, "Metadata download from"},
  };
  // A new client per case. The file never appears, so every lookup starts a download.
  for (const auto& c : cases) {
    TqrvWebAuthn_MDS mds;
    mds.SetURL(c.url);
    mds.SetCAFile(c.ca);
    mds.SetTimeoutMs(c.timeoutMs);
    try {
      mds.GetMetadataStatementByAAGUID("aaaaaaaabbbbccccddddeeeeeeeeeeee");
      ADD_FAILURE() << "expected an error for " << c.url;
    } catch (const EqrvError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(FDir.Path())) ++files;
    EXPECT_EQ(files, 1) << c.url;  // only the CA file: no BLOB, no temporary left
  }
}

// Eight clients, each on its own thread, make their first lookup at the same time. The server must
// see one "/blob" request and DownloadCount must rise by one, so concurrent first lookups share a
// single download.
TEST_F(MdsTest, ParallelFirstLookupsDownloadOnce) {
  LocalHttpsServer server(FDir.Path(), Blob(kPayload));
  TqrvWebAuthn_MDS::TDefaults d = TqrvWebAuthn_MDS::GetDefaults();
  d.URL = server.URL("/blob");
  d.CAFile = server.CAFile();
  TqrvWebAuthn_MDS::SetDefaults(d);

  // DownloadCount is process-wide and earlier tests may have raised it, so only the difference is
  // checked.
  const unsigned long before = TqrvWebAuthn_MDS::DownloadCount();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&ok] {
      TqrvWebAuthn_MDS mds;
      if (mds.GetAuthenticatorAttestationRootCertificates("AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE") ==
          R"(["MIIBroot1","MIIBroot2"])")
        ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server.Requests("/blob"), 1);
  EXPECT_EQ(TqrvWebAuthn_MDS::DownloadCount() - before, 1u);
}

// ---- Verified BLOBs ------------------------------------------------------------------
namespace {

using test::TAttestationGenerator;
using test::TBlobSigning;
using test::TMetadataEntry;

// An upper-case 32-digit AAGUID. The generated BLOBs list it.
const std::string kModel = "5CB4F0A9A1B24B6C8E5D0B7F3A2C1D99";

// One model whose root "certificate" is the given text, so a test can tell
// which BLOB answered.
std::vector<TMetadataEntry> OneModel(const std::string& aMark = "root") {
  // The mark's bytes are the model's one root certificate, so RootsOf(mark) says which BLOB
  // answered a lookup.
  return {{kModel, {"basic_full"}, {TBytes(aMark.begin(), aMark.end())}, {}}};
}
std::string RootsOf(const std::string& aMark) {
  // The JSON array text the client returns for that single root, in standard base64.
  return R"([")" + Base64Encode(TBytes(aMark.begin(), aMark.end())) + R"("])";
}

// A client that checks BLOBs against the test metadata PKI and collects
// what the metadata client logs.
class VerifiedMdsTest : public MdsTest {
 protected:
  // Turns unsigned BLOBs off and trusts only the test metadata root, written as anchor.pem. OnLog
  // may be called from whichever thread runs the client, so lines are appended under FLogLock.
  void SetUp() override {
    MdsTest::SetUp();
    FAnchor = FDir.File("anchor.pem");
    WriteFile(FAnchor, TAttestationGenerator::MetadataRoot().PEM());
    TqrvWebAuthn_MDS::TDefaults d = TqrvWebAuthn_MDS::GetDefaults();
    d.AllowUnsignedBlob = false;
    d.TrustAnchorFile = FAnchor;
    d.OnLog = [this](const std::string& aLine) {
      std::lock_guard<std::mutex> lock(FLogLock);
      FLog.push_back(aLine);
    };
    TqrvWebAuthn_MDS::SetDefaults(d);
  }
  void TearDown() override {
    // Clears the cache before restoring the defaults, so a verified BLOB does not answer in the
    // next test.
    TqrvWebAuthn_MDS::ClearCache();
    MdsTest::TearDown();
  }
  // An empty string when nothing has been logged.
  std::string LastLog() {
    std::lock_guard<std::mutex> lock(FLogLock);
    return FLog.empty() ? std::string() : FLog.back();
  }
  // Writes the BLOB as the file; whether its model is then found.
  bool Accepts(const std::string& aBlob) {
    WriteFile(FDir.File("blob.jwt"), aBlob);
    TqrvWebAuthn_MDS client;
    return client.FindModel(kModel, "").Found;
  }

  std::string FAnchor;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

}  // namespace

// The three signature algorithms are accepted. A tampered payload and an expired signer are
// refused, each with its exact log line. An empty Reason means the BLOB must be accepted.
TEST_F(VerifiedMdsTest, SignedBlobsPassAndEveryBrokenOneIsRefusedWithItsReason) {
  struct TCase {
    const char* Name;
    std::function<void(TBlobSigning&)> Change;
    std::string Reason;  // empty: accepted
  } cases[] = {
      {"ES256", [](TBlobSigning&) {}, ""},
      {"RS256", [](TBlobSigning& s) { s.Alg = "RS256"; }, ""},
      {"PS256", [](TBlobSigning& s) { s.Alg = "PS256"; }, ""},
      {"tampered payload", [](TBlobSigning& s) { s.TamperPayload = true; },
       "The Metadata BLOB signature is not valid."},
      {"expired signer", [](TBlobSigning& s) { s.ExpiredSigner = true; },
       "The Metadata BLOB signer certificate chain cannot be verified with the trust anchor."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cleared for each case so a BLOB accepted in an earlier case cannot answer for a refused one.
    TqrvWebAuthn_MDS::ClearCache();
    TBlobSigning signing;
    c.Change(signing);
    EXPECT_EQ(Accepts(TAttestationGenerator::MetadataBlob(OneModel(), signing)), c.Reason.empty());
    if (!c.Reason.empty()) {
      EXPECT_EQ(LastLog(), c.Reason);
    }
  }
  // Another anchor than the one that signed.
  TqrvWebAuthn_MDS::ClearCache();
  // Replaces the anchor with an unrelated root from the attestation generator, so the signer's
  // chain no longer verifies.
  WriteFile(FAnchor, test::TAttestationGenerator().RootOf(test::EAttFormat::Apple).PEM());
  EXPECT_FALSE(Accepts(TAttestationGenerator::MetadataBlob(OneModel())));
  EXPECT_EQ(LastLog(), "The Metadata BLOB signer certificate chain cannot be verified with the trust anchor.");
  // Without the setting the built-in anchor (the public service's root) is
  // asked, which signed none of these.
  TqrvWebAuthn_MDS::ClearCache();
  // An empty trust anchor file on this instance falls back to the built-in anchor. IsVerified
  // reads the file written just below.
  TqrvWebAuthn_MDS builtIn;
  builtIn.SetTrustAnchorFile("");
  WriteFile(FDir.File("blob.jwt"), TAttestationGenerator::MetadataBlob(OneModel()));
  EXPECT_FALSE(builtIn.IsVerified());
}

TEST_F(VerifiedMdsTest, ARevokedSignerIsRefusedAndAnUnreachableListOnlyLogged) {
  // The body is empty because only the "/crl" route is used. The CA file lets the client fetch
  // revocation lists over this server's HTTPS.
  LocalHttpsServer server(FDir.Path(), "");
  TqrvWebAuthn_MDS::TDefaults d = TqrvWebAuthn_MDS::GetDefaults();
  d.CAFile = server.CAFile();
  TqrvWebAuthn_MDS::SetDefaults(d);

  TBlobSigning signing;
  // The signer certificate names this URL as its revocation list, so verification fetches it from
  // the test server.
  signing.CRLDistributionPoint = server.URL("/crl");
  const std::string blob = TAttestationGenerator::MetadataBlob(OneModel(), signing);
  const TBytes empty = TAttestationGenerator::MetadataCRL({});
  server.SetRoute("/crl", std::string(empty.begin(), empty.end()));
  // An empty list revokes nothing, so the BLOB is accepted.
  EXPECT_TRUE(Accepts(blob));  // listed nowhere

  TqrvWebAuthn_MDS::ClearCache();
  const TBytes revoked = TAttestationGenerator::MetadataCRL({signing.Signer});
  server.SetRoute("/crl", std::string(revoked.begin(), revoked.end()));
  EXPECT_FALSE(Accepts(blob));
  // The log names the revoked signer by its subject in one-line slash form.
  EXPECT_EQ(LastLog(), "The Metadata BLOB certificate /C=US/O=qrv Test Metadata/CN=qrv Test Metadata Signer is revoked.");

  // A list that cannot be fetched does not refuse the BLOB; it is logged.
  TqrvWebAuthn_MDS::ClearCache();
  TBlobSigning unreachable;
  // No route answers this path, so the fetch gets a 404. The client logs it and still accepts the
  // BLOB.
  unreachable.CRLDistributionPoint = server.URL("/no-such-list");
  EXPECT_TRUE(Accepts(TAttestationGenerator::MetadataBlob(OneModel(), unreachable)));
  EXPECT_EQ(LastLog(), "The revocation list " + server.URL("/no-such-list") + " could not be fetched.");
}

// The number of each accepted BLOB is stored in "blob.jwt.no". A BLOB with a lower number is
// refused, and the one already in memory keeps answering.
TEST_F(VerifiedMdsTest, ALowerSerialNumberIsRefusedAndTheLastGoodBlobStays) {
  TBlobSigning five;
  five.Number = 5;
  EXPECT_TRUE(Accepts(TAttestationGenerator::MetadataBlob(OneModel("five"), five)));
  EXPECT_EQ(ReadFile(FDir.File("blob.jwt.no")), "5\n");

  TBlobSigning four;
  four.Number = 4;
  // Accepts is true only because the cached BLOB numbered five still finds the model. The refused
  // four is not used.
  EXPECT_TRUE(Accepts(TAttestationGenerator::MetadataBlob(OneModel("four"), four)));  // the last good one answers
  EXPECT_EQ(LastLog(),
            "The Metadata BLOB number 4 is lower than 5, the highest already accepted. The last good BLOB stays in use.");
  TqrvWebAuthn_MDS client;
  EXPECT_EQ(client.FindModel(kModel, "").RootCertificates, RootsOf("five"));

  // The number outlives the process's memory; a refused BLOB with nothing
  // good before it leaves no metadata.
  TqrvWebAuthn_MDS::ClearCache();
  EXPECT_FALSE(Accepts(TAttestationGenerator::MetadataBlob(OneModel("four"), four)));
  EXPECT_FALSE(client.IsVerified());
  // The same signing setup is reused with a higher number, which is accepted and answers with
  // "six".
  five.Number = 6;
  EXPECT_TRUE(Accepts(TAttestationGenerator::MetadataBlob(OneModel("six"), five)));
  EXPECT_EQ(client.FindModel(kModel, "").RootCertificates, RootsOf("six"));
}

// A next-update date in the past means lookups answer at once from the stale BLOB while a fresh
// one is fetched from d.URL in the background.
TEST_F(VerifiedMdsTest, APassedNextUpdateRefreshesInTheBackground) {
  LocalHttpsServer server(FDir.Path(), "");
  TBlobSigning fresh;
  fresh.Number = 2;
  server.SetRoute("/fresh", TAttestationGenerator::MetadataBlob(OneModel("fresh"), fresh));
  TqrvWebAuthn_MDS::TDefaults d = TqrvWebAuthn_MDS::GetDefaults();
  d.URL = server.URL("/fresh");
  d.CAFile = server.CAFile();
  TqrvWebAuthn_MDS::SetDefaults(d);

  TBlobSigning stale;
  stale.NextUpdate = "2020-01-01";
  EXPECT_TRUE(Accepts(TAttestationGenerator::MetadataBlob(OneModel("stale"), stale)));
  // Lookups answer at once from the stale BLOB; the fresh one follows.
  TqrvWebAuthn_MDS client;
  // Polls up to 200 × 25 ms = 5 s for the fresh roots to appear.
  for (int i = 0; i < 200 && client.FindModel(kModel, "").RootCertificates != RootsOf("fresh"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(client.FindModel(kModel, "").RootCertificates, RootsOf("fresh"));
  EXPECT_EQ(ReadFile(FDir.File("blob.jwt.no")), "2\n");
  // One request despite the repeated lookups while polling, so a refresh is not started again for
  // each lookup.
  EXPECT_EQ(server.Requests("/fresh"), 1);
  EXPECT_EQ(LastLog(), "The Metadata BLOB was refreshed.");
}
