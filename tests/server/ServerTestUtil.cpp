/*
 * Supports the server tests with certificates made once per process by the openssl command line,
 * temporary folders deleted at exit, a synchronous Boost.Beast client over TLS or plain TCP, a raw
 * socket exchange, and a recording API with a server preset to use it. Certs() and MakeTempDir()
 * share one registry of folders, which a static destructor removes. Request() connects, performs
 * the TLS handshake when asked, and hands the stream to Exchange(), which writes one request,
 * parses one response into a TClientResult, then probes whether the server closed. TTestServer
 * attaches its TTestAPI to its server in the constructor, and Activate() must run before Port
 * holds the real port.
 */
#include "ServerTestUtil.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

namespace qrvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Registry of folders to delete; its destructor runs at static destruction on normal exit and
// ignores removal errors through the error_code overload.
struct TTempDirs {
  std::mutex Lock;
  std::vector<std::string> Dirs;
  ~TTempDirs() {
    for (const auto& dir : Dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// A function-local static, built on first use, so even a caller during static initialisation finds
// it constructed.
TTempDirs& TempDirs() {
  static TTempDirs dirs;
  return dirs;
}

// Writes aFirst and then aSecond byte for byte into aTarget, giving a PEM with the certificate
// followed by the key.
void Concatenate(const std::string& aFirst, const std::string& aSecond, const std::string& aTarget) {
  std::ofstream out(aTarget, std::ios::binary);
  out << std::ifstream(aFirst, std::ios::binary).rdbuf() << std::ifstream(aSecond, std::ios::binary).rdbuf();
}

// Output is discarded; any non-zero status throws, naming the command.
void Run(const std::string& aCommand) {
  const int rc = std::system((aCommand + " >/dev/null 2>&1").c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + aCommand);
}

}  // namespace

// mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the created path;
// registration takes the lock shared by every caller.
std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrv-server-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  std::lock_guard lock(TempDirs().Lock);
  TempDirs().Dirs.push_back(pattern);
  return pattern;
}

const TCerts& Certs() {
  // The lambda runs on the first call, and later calls return the same folder; if an openssl step
  // throws, the static is left uninitialised and the next call tries again.
  static const TCerts certs = [] {
    TCerts c;
    c.Dir = MakeTempDir();
    const std::string d = c.Dir;
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " + d + "/key.pem -out " + d + "/cert.pem");
    Concatenate(d + "/cert.pem", d + "/key.pem", d + "/qrv.pem");
    // The same key written encrypted, for tests that load a key with a pass phrase.
    Run("openssl pkey -in " + d + "/key.pem -aes-256-cbc -passout pass:secret -out " + d + "/enc-key.pem");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=client"
        " -keyout " + d + "/client-key.pem -out " + d + "/client-cert.pem");
    Concatenate(d + "/client-cert.pem", d + "/client-key.pem", d + "/client.pem");
    // A file that is not PEM, for tests that load invalid material.
    std::ofstream(d + "/garbage.pem") << "this is not a certificate\n";
    return c;
  }();
  return certs;
}

// Binds port 0 so the system picks a free port; the acceptor closes on return, so another process
// can take the port before it is used.
int FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Polls every 5 ms and checks once more after the deadline, so a condition that turns true during
// the last sleep still counts.
bool WaitFor(const std::function<bool()>& aCondition, int aMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return aCondition();
}

int ThreadCount() {
  int count = 0;
  // Each entry of /proc/self/task is one thread of this process, so this count works only on
  // Linux.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

namespace {

// Serves both the TLS stream and the plain tcp_stream; aLowest is the TCP layer that carries the
// timeout.
template <class Stream>
void Exchange(Stream& aStream, beast::tcp_stream& aLowest, const std::string& aMethod, const std::string& aTarget,
              const std::string& aBody, const TClientOptions& aOptions, int aPort, TClientResult& aResult) {
  http::request<http::string_body> request;
  request.method_string(aMethod);
  request.target(aTarget);
  request.version(11);
  request.set(http::field::host, aOptions.Host + ":" + std::to_string(aPort));
  for (const auto& [name, value] : aOptions.Headers) request.set(name, value);
  // POST and PUT get a body even when it is empty, so prepare_payload adds Content-Length: 0;
  // other methods without a body send none.
  if (!aBody.empty() || aMethod == "POST" || aMethod == "PUT") {
    request.body() = aBody;
    request.prepare_payload();
  }
  http::write(aStream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response carries Content-Length but no body; skip stops the parser from waiting for
  // one.
  if (aMethod == "HEAD") parser.skip(true);
  http::read(aStream, buffer, parser);
  const auto& response = parser.get();
  aResult.Status = response.result_int();
  aResult.Reason = std::string(response.reason());
  aResult.Body = response.body();
  // Names are lower-cased for lookup, and a repeated header keeps only its last value.
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    aResult.Headers[name] = std::string(field.value());
  }
  // Ok means a full response was read; from here on Request reports no Error.
  aResult.Ok = true;
  // Does the server close now?
  beast::error_code ec;
  char byte;
  // A one-byte read with a fresh deadline: end of stream, a truncated TLS stream or a reset means
  // the server closed; a timeout leaves ServerClosed false, but only after the full TimeOutMs.
  aLowest.expires_after(std::chrono::milliseconds(aOptions.TimeOutMs));
  aStream.read_some(asio::buffer(&byte, 1), ec);
  aResult.ServerClosed = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                         ec == asio::error::connection_reset;
}

}  // namespace

TClientResult Request(int aPort, const std::string& aMethod, const std::string& aTarget, const std::string& aBody,
                      const TClientOptions& aOptions) {
  TClientResult result;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(aOptions.Host, std::to_string(aPort));
    if (aOptions.TLS) {
      ssl::context context(ssl::context::tls_client);
      // No certificate check, since the test certificates are self-signed.
      context.set_verify_mode(ssl::verify_none);
      // 0 skips the call and leaves the library's upper limit in place.
      if (aOptions.MaxTLSVersion) SSL_CTX_set_max_proto_version(context.native_handle(), aOptions.MaxTLSVersion);
      if (!aOptions.CipherList.empty()) {
        // The client offers what it is told; refusing is the server's job.
        SSL_CTX_set_security_level(context.native_handle(), 0);
        SSL_CTX_set_cipher_list(context.native_handle(), aOptions.CipherList.c_str());
      }
      if (!aOptions.ClientCertFile.empty()) {
        context.use_certificate_chain_file(aOptions.ClientCertFile);
        context.use_private_key_file(aOptions.ClientCertFile, ssl::context::pem);
      }
      beast::ssl_stream<beast::tcp_stream> stream(io, context);
      if (!aOptions.ALPN.empty()) {
        // ALPN wire format puts one length byte before each name, so {"h2", "http/1.1"} becomes
        // 2,'h','2',8,'h','t','t','p','/','1','.','1'.
        std::string wire;
        for (const auto& protocol : aOptions.ALPN) {
          wire.push_back(static_cast<char>(protocol.size()));
          wire += protocol;
        }
        SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
      }
      auto& lowest = beast::get_lowest_layer(stream);
      // One deadline covers connect, handshake and the exchange up to the close probe, which sets
      // its own.
      lowest.expires_after(std::chrono::milliseconds(aOptions.TimeOutMs));
      lowest.connect(endpoints);
      stream.handshake(ssl::stream_base::client);
      const unsigned char* alpn = nullptr;
      unsigned alpnLength = 0;
      // alpn stays null when no protocol was agreed, which leaves result.ALPN empty.
      SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpnLength);
      if (alpn) result.ALPN.assign(reinterpret_cast<const char*>(alpn), alpnLength);
      result.TLSVersion = SSL_version(stream.native_handle());
      Exchange(stream, lowest, aMethod, aTarget, aBody, aOptions, aPort, result);
    } else {
      beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::milliseconds(aOptions.TimeOutMs));
      stream.connect(endpoints);
      Exchange(stream, stream, aMethod, aTarget, aBody, aOptions, aPort, result);
    }
  } catch (const std::exception& e) {
    // Only failures that happen before a complete response are reported.
    if (!result.Ok) result.Error = e.what();
  }
  return result;
}

std::string RawExchange(int aPort, const std::string& aData, int aTimeOutMs, bool* aClosed, const std::string& aHost) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  std::string received;
  bool closed = false;
  // Any exception, such as a refused connection, is swallowed: the result is then whatever was
  // read so far, with closed false.
  try {
    stream.expires_after(std::chrono::milliseconds(aTimeOutMs));
    stream.connect(tcp::endpoint(asio::ip::make_address(aHost), static_cast<unsigned short>(aPort)));
    if (!aData.empty()) asio::write(stream, asio::buffer(aData));
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      // Reads until an error; bytes from the same call are kept before the error is examined.
      const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      received.append(chunk, n);
      if (ec) {
        // Only end of stream or a reset count as closed; a timeout also ends the loop, but with
        // closed false.
        closed = ec == asio::error::eof || ec == asio::error::connection_reset;
        break;
      }
    }
  } catch (const std::exception&) {
  }
  if (aClosed) *aClosed = closed;
  return received;
}

// Every request is counted and recorded, claimed or not, before the prefix test.
bool TTestAPI::HTTPRequest(const qrv::TqrvHTTPRequest& aRequest, qrv::TqrvHTTPResponse& aResponse) {
  ++FCalls;
  {
    std::lock_guard lock(FLock);
    FSeen.push_back(aRequest);
  }
  // rfind at position 0 matches only at the start, so this is a starts-with test; other documents
  // go to the base class.
  if (aRequest.Document.rfind(Prefix, 0) != 0) return qrv::TqrvWSAPI_server::HTTPRequest(aRequest, aResponse);
  if (Handler) {
    Handler(aRequest, aResponse);
  } else {
    aResponse.Code = 200;
    aResponse.Content = aRequest.Method + " " + aRequest.Document;
    aResponse.ContentType = "text/plain; charset=utf-8";
  }
  return true;
}

// Returns a copy taken under the lock, so callers can inspect it while server threads keep
// appending.
std::vector<qrv::TqrvHTTPRequest> TTestAPI::Seen() const {
  std::lock_guard lock(FLock);
  return FSeen;
}

TTestServer::TTestServer(bool aSSL) {
  // Port 0 and a loopback binding on port 0 let the system choose a free port, which Activate
  // reads back.
  Server.Port = 0;
  Server.Bindings.push_back({"127.0.0.1", 0, qrv::Id_IPv4});
  Server.SSL = aSSL;
  // Certificate and key come from the same combined PEM.
  Server.SSLOptions.CertFile = Certs().Path("qrv.pem");
  Server.SSLOptions.KeyFile = Certs().Path("qrv.pem");
  Server.SSLOptions.Port = 0;
  Server.ThreadPoolOptions.PoolSize = 4;
  Server.Limits.IOThreads = 2;
  Server.SetNotifyEvents(qrv::neNoSync);
  API.SetServer(&Server);
}

// Port is known only after activation, from the first listening endpoint; if there is none, this
// throws.
void TTestServer::Activate() {
  Server.SetActive(true);
  const auto endpoints = Server.ListeningEndpoints();
  if (endpoints.empty()) throw std::runtime_error("not listening");
  Port = endpoints.front().Port;
}

}  // namespace qrvtest
