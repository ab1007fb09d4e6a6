// Resident memory that each TLS connection of the server holds before any
// byte is read, piece by piece: OpenSSL's connection object (SSL_new, with
// the release-buffers mode the server sets), the pair of memory BIOs that
// Asio's TLS engine puts between the SSL object and the socket, a whole
// Asio ssl::stream (both of those, plus the stream's own record buffers), and
// the server's own TLS stream (the SSL object on the socket).
// Each figure is the growth of VmRSS over N objects, divided by N.
//
//   qrv_bench_tls_memory [N]      (default 2000)
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "qrvWebSocket_TLSStream.h"

namespace {

long RSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct SSLFree {
  void operator()(SSL* aSSL) const { SSL_free(aSSL); }
};
struct BIOPairFree {
  void operator()(BIO* aBIO) const { BIO_free(aBIO); }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 100 || n > 100000) {
    std::fprintf(stderr, "usage: qrv_bench_tls_memory [N: 100..100000]\n");
    return 2;
  }
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);

  auto report = [n](const char* aWhat, long aBefore, long aAfter) {
    std::printf("%-58s %8.0f bytes each\n", aWhat, (aAfter - aBefore) * 1024.0 / n);
  };

  long before = RSSKiB();
  std::vector<std::unique_ptr<SSL, SSLFree>> ssls;
  for (int i = 0; i < n; ++i) {
    ssls.emplace_back(SSL_new(context.native_handle()));
    if (!ssls.back()) return 1;
  }
  long after = RSSKiB();
  report("SSL_new (release-buffers mode)", before, after);

  before = after;
  std::vector<std::unique_ptr<BIO, BIOPairFree>> bios;
  for (int i = 0; i < n; ++i) {
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    // As Asio's engine makes it: both sides with OpenSSL's default size.
    if (BIO_new_bio_pair(&inner, 0, &outer, 0) != 1) return 1;
    bios.emplace_back(inner);
    bios.emplace_back(outer);
  }
  after = RSSKiB();
  report("BIO pair, 2 x 17 KiB, not yet written", before, after);

  before = after;
  std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> streams;
  for (int i = 0; i < n; ++i) streams.push_back(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, context));
  after = RSSKiB();
  report("asio::ssl::stream (SSL_new + BIO pair + 2 x 17 KiB buffers)", before, after);

  before = after;
  std::vector<std::unique_ptr<qrv::TqrvTLSStream>> own;
  for (int i = 0; i < n; ++i)
    own.push_back(std::make_unique<qrv::TqrvTLSStream>(asio::ip::tcp::socket(io), context.native_handle()));
  after = RSSKiB();
  report("the server's TqrvTLSStream (SSL_new + socket BIO + timers)", before, after);
  return 0;
}
