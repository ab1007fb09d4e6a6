/*
 * Keeps a current and a previous TLS session-ticket key and serves them to OpenSSL's ticket
 * callback, which finds the key set through the SSL_CTX's ex-data slot that Install fills. Current
 * and Find both check the current key's age under the mutex and rotate it once it reaches the
 * lifetime; rotation moves the old current key into the previous slot. New tickets are always
 * sealed with the current key. A ticket under the previous key still opens but is flagged for
 * renewal, and any other name forces a full handshake.
 */
#include "qrvWebSocket_TicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "qrvBase.h"

namespace qrv {

namespace {

// One ex-data slot is allocated once per process, on first use, and shared by every context this
// code installs on.
int KeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The MAC key must be set on each call because OpenSSL hands the callback a fresh context that
// does not remember a key.
bool SetMacKey(EVP_MAC_CTX* aMac, TqrvTicketKey& aKey) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, aKey.MacKey.data(), aKey.MacKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(aMac, params) == 1;
}

// OpenSSL reads the return value: -1 aborts the handshake, 0 on decryption means the ticket is
// ignored, 1 means the ticket was accepted, and 2 also asks for a new ticket.
int TicketCallback(SSL* aSSL, unsigned char* aName, unsigned char* aIV, EVP_CIPHER_CTX* aCipher, EVP_MAC_CTX* aMac,
                   int aEncrypt) {
  auto* keys = static_cast<TqrvTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(aSSL), KeysIndex()));
  if (!keys) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (aEncrypt) {
    TqrvTicketKey key = keys->Current(now);
    // A fresh random IV per ticket, sized for AES-256-CBC, is written back for OpenSSL to store in
    // the ticket.
    if (RAND_bytes(aIV, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    std::memcpy(aName, key.Name.data(), key.Name.size());
    if (EVP_EncryptInit_ex(aCipher, EVP_aes_256_cbc(), nullptr, key.CipherKey.data(), aIV) != 1) return -1;
    return SetMacKey(aMac, key) ? 1 : -1;
  }
  bool renew = false;
  std::optional<TqrvTicketKey> key = keys->Find(aName, now, renew);
  // Returning 0 here falls back to a full handshake instead of failing the connection.
  if (!key) return 0;  // unknown or retired key: a full handshake
  if (EVP_DecryptInit_ex(aCipher, EVP_aes_256_cbc(), nullptr, key->CipherKey.data(), aIV) != 1) return -1;
  if (!SetMacKey(aMac, *key)) return -1;
  return renew ? 2 : 1;
}

}  // namespace

// Called only with FLock held. If any random draw fails it throws before the slots change, so the
// old keys stay in place.
void TqrvTicketKeys::RotateLocked(std::chrono::steady_clock::time_point aNow) {
  TqrvTicketKey key;
  if (RAND_bytes(key.Name.data(), static_cast<int>(key.Name.size())) != 1 ||
      RAND_bytes(key.CipherKey.data(), static_cast<int>(key.CipherKey.size())) != 1 ||
      RAND_bytes(key.MacKey.data(), static_cast<int>(key.MacKey.size())) != 1)
    throw EqrvError("Could not create a session ticket key.");
  key.Created = aNow;
  // Rotation keeps only one older key, so a ticket two rotations old no longer matches any name.
  FPrevious = FCurrent;
  FCurrent = key;
}

TqrvTicketKey TqrvTicketKeys::Current(std::chrono::steady_clock::time_point aNow) {
  std::lock_guard lock(FLock);
  // Rotation is lazy. With a lifetime L, a key created at t serves callers until a call at or
  // after t+L replaces it.
  if (!FCurrent || aNow - FCurrent->Created >= FLifetime) RotateLocked(aNow);
  return *FCurrent;
}

std::optional<TqrvTicketKey> TqrvTicketKeys::Find(const unsigned char* aName,
                                                  std::chrono::steady_clock::time_point aNow, bool& aRenew) {
  std::lock_guard lock(FLock);
  // Decryption rotates too, so a stale current key is never matched after its lifetime.
  if (!FCurrent || aNow - FCurrent->Created >= FLifetime) RotateLocked(aNow);
  aRenew = false;
  if (std::equal(FCurrent->Name.begin(), FCurrent->Name.end(), aName)) return FCurrent;
  // The previous key opens tickets only within one lifetime after its
  // successor took over.
  if (FPrevious && std::equal(FPrevious->Name.begin(), FPrevious->Name.end(), aName) &&
      aNow - FCurrent->Created < FLifetime) {
    // The caller maps this flag to return value 2, so OpenSSL issues a ticket under the current
    // key.
    aRenew = true;
    return FPrevious;
  }
  return std::nullopt;
}

// Stores a raw pointer in the context, so this object must stay alive while the context can still
// run the callback.
void TqrvTicketKeys::Install(SSL_CTX* aContext) {
  SSL_CTX_set_ex_data(aContext, KeysIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(aContext, &TicketCallback);
}

}  // namespace qrv
