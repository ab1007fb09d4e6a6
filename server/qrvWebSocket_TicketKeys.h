// Keys for TLS session tickets, renewed after a lifetime so that a key that
// leaks (or is kept in memory for months) opens only a bounded window of
// recorded sessions. The key before the current one still opens tickets
// (which are then renewed); older tickets need a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qrv {

struct TqrvTicketKey {
  std::array<unsigned char, 16> Name{};
  std::array<unsigned char, 32> CipherKey{};
  std::array<unsigned char, 32> MacKey{};
  std::chrono::steady_clock::time_point Created{};
};

class TqrvTicketKeys {
 public:
  explicit TqrvTicketKeys(std::chrono::milliseconds aLifetime) : FLifetime(aLifetime) {}

  // The key for new tickets; a new one replaces it when it is older than the
  // lifetime (the replaced one stays for decryption).
  TqrvTicketKey Current(std::chrono::steady_clock::time_point aNow);
  // The key with that name among the current and the previous one; Renew
  // tells that it is the previous one.
  std::optional<TqrvTicketKey> Find(const unsigned char* aName, std::chrono::steady_clock::time_point aNow,
                                    bool& aRenew);

  // Installs the ticket callback on the context; the object must outlive it.
  void Install(SSL_CTX* aContext);

 private:
  void RotateLocked(std::chrono::steady_clock::time_point aNow);

  const std::chrono::milliseconds FLifetime;
  std::mutex FLock;
  std::optional<TqrvTicketKey> FCurrent;
  std::optional<TqrvTicketKey> FPrevious;
};

}  // namespace qrv
