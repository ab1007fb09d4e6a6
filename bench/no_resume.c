/* Loaded into h2load with LD_PRELOAD so that every TLS connection makes a
   full handshake: h2load reuses a connection's SSL object for the next
   connection, which keeps the session and resumes it. Dropping the session
   whenever the object is set up for a new connection prevents that. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>

void SSL_set_connect_state(SSL *ssl) {
  static void (*real)(SSL *) = 0;
  if (!real) real = (void (*)(SSL *))dlsym(RTLD_NEXT, "SSL_set_connect_state");
  real(ssl);
  SSL_set_session(ssl, NULL);
}
