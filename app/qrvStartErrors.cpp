/*
 * Turns a failed start into a readable reason. DescribeBindFailure repeats a listener's socket,
 * option, bind and listen calls on a throwaway socket to capture errno. DescribeCertificateFailure
 * re-reads the PEM file with OpenSSL to tell which part is at fault: the certificate, the key, the
 * key's password, or whether the key matches the certificate. Small holders free the descriptor
 * and the OpenSSL objects on each return path. The OpenSSL error queue is cleared after the reads,
 * so the probes leave no queued errors behind.
 */
#include "qrvStartErrors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qrv {

namespace {

// Closes the probe socket on every return below, including the early errno returns.
struct TFdCloser {
  int Fd;
  ~TFdCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct TKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// OpenSSL asks for the key's password through this callback; it copies at most aSize bytes,
// cutting a longer password, ignores the read/write flag and returns the count copied.
int PasswordCallback(char* aBuffer, int aSize, int, void* aPassword) {
  const std::string& password = *static_cast<const std::string*>(aPassword);
  const int n = static_cast<int>(password.size()) < aSize ? static_cast<int>(password.size()) : aSize;
  std::memcpy(aBuffer, password.data(), static_cast<std::size_t>(n));
  return n;
}

// What the PEM blocks of a file hold.
struct TPemContents {
  int Certificates = 0;
  int Keys = 0;
  bool EncryptedKey = false;
};

// Counts blocks by their PEM label without parsing what they hold; a file that cannot be opened
// gives all zeros. Reading stops at the first block that does not read, which also ends the loop
// at the end of the file.
TPemContents ScanPem(const std::string& aFile) {
  TPemContents contents;
  std::unique_ptr<BIO, TBioFree> bio(BIO_new_file(aFile.c_str(), "r"));
  if (!bio) return contents;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string type = name ? name : "";
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE" || type == "X509 CERTIFICATE") ++contents.Certificates;
    // Any label ending in "PRIVATE KEY" counts, such as "RSA PRIVATE KEY", "EC PRIVATE KEY" and
    // "ENCRYPTED PRIVATE KEY"; older encrypted keys show "ENCRYPTED" in a header line such as
    // Proc-Type instead.
    if (type.size() >= 11 && type.compare(type.size() - 11, 11, "PRIVATE KEY") == 0) {
      ++contents.Keys;
      if (type == "ENCRYPTED PRIVATE KEY" || (header && std::strstr(header, "ENCRYPTED"))) contents.EncryptedKey = true;
    }
    // PEM_read_bio allocates all three for each block, so each is freed before the next read.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return contents;
}

}  // namespace

std::string DescribeBindFailure(const std::string& aHost, int aPort) {
  // Any colon marks an IPv6 literal, which gets brackets in the message: "::1" and 443 give
  // "[::1]:443".
  const bool v6 = aHost.find(':') != std::string::npos;
  const std::string address = (v6 ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(aPort));
    if (::inet_pton(AF_INET6, aHost.c_str(), &a->sin6_addr) != 1) return "'" + aHost + "' is not an IP address";
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(aPort));
    // An empty host is rejected by name instead of being passed to inet_pton.
    if (aHost.empty() || ::inet_pton(AF_INET, aHost.c_str(), &a->sin_addr) != 1)
      return "'" + aHost + "' is not an IP address";
    length = sizeof *a;
  }
  // The same steps as the server's listener, to hear the system's reason.
  TFdCloser fd{::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.Fd < 0) return address + ": " + std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd.Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // IPV6_V6ONLY keeps an IPv6 probe from also claiming the IPv4 port.
  if (v6) ::setsockopt(fd.Fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.Fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.Fd, 1) != 0)
    return address + ": " + std::strerror(errno);
  // The bare address, with no reason after it, means the probe bound and listened, so the system
  // gave no reason.
  return address;
}

std::string DescribeCertificateFailure(const std::string& aBaseMessage, const std::string& aFile,
                                       const std::string& aPassword) {
  if (aFile.empty()) return "no certificate file is set";
  if (std::FILE* file = std::fopen(aFile.c_str(), "rb")) {
    std::fclose(file);
  } else {
    return aFile + ": " + std::strerror(errno);
  }
  const TPemContents contents = ScanPem(aFile);
  // The base message chooses the branch: any mention of "key" checks the private key; otherwise
  // the certificate is checked.
  const bool keyFailure = aBaseMessage.find("key") != std::string::npos;
  if (!keyFailure) {
    if (contents.Certificates == 0) return aFile + " holds no certificate";
    std::unique_ptr<BIO, TBioFree> bio(BIO_new_file(aFile.c_str(), "r"));
    std::unique_ptr<X509, TX509Free> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!certificate) return aFile + " holds a certificate that cannot be read";
    // An empty result means the probe found nothing wrong.
    return "";
  }
  if (contents.Keys == 0) return aFile + " holds no private key";
  std::unique_ptr<BIO, TBioFree> bio(BIO_new_file(aFile.c_str(), "r"));
  // A copy is passed as the callback's data, because the callback takes a non-const pointer.
  std::string password = aPassword;
  std::unique_ptr<EVP_PKEY, TKeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback, &password) : nullptr);
  ERR_clear_error();
  if (!key) {
    return contents.EncryptedKey ? "the private key in " + aFile + " is encrypted and the password does not open it"
                                 : aFile + " holds a private key that cannot be read";
  }
  // The key read has consumed the first BIO, so a fresh one reads the certificate from the start
  // of the file.
  bio.reset(BIO_new_file(aFile.c_str(), "r"));
  std::unique_ptr<X509, TX509Free> certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  // When the certificate does not read, the pairing check is skipped; only a readable certificate
  // that does not match the key is reported.
  if (certificate && X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the private key in " + aFile + " does not belong to its certificate";
  }
  return "";
}

}  // namespace qrv
