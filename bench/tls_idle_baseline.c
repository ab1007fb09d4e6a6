/* The floor for an idle TLS connection: a minimal server with OpenSSL working
   on the socket itself (no BIO pair, no stream record buffers, the
   release-buffers mode on), one connection at a time: handshake, read one
   request head, answer 404 with keep-alive, keep the connection. Once N are
   held it prints the growth of its resident memory per connection and its
   CPU time per connection (accept, full handshake, one small exchange: the
   floor for one request over a new connection), and exits (closing them). A first connection is served and closed before the
   baseline is taken, so one-time set-up is not counted.

     tls_idle_baseline PORT CERT_AND_KEY.pem N
     load_client idle --port PORT --connections 1 --hold 0     (the warm-up)
     load_client idle --port PORT --connections N --hold 1

   Build: cc -O2 -o tls_idle_baseline tls_idle_baseline.c -lssl -lcrypto */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static long rss_kib(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long value = 0;
  if (!f) return 0;
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, "VmRSS:", 6)) value = atol(line + 6);
  fclose(f);
  return value;
}

/* Handshake, one request head, a keep-alive 404. 0 on success. */
static int serve_one(SSL *s) {
  if (SSL_accept(s) != 1) return -1;
  char head[4096];
  size_t got = 0;
  head[0] = '\0';
  while (!strstr(head, "\r\n\r\n")) {
    size_t n = 0;
    if (got + 1 >= sizeof head || SSL_read_ex(s, head + got, sizeof head - 1 - got, &n) != 1) return -1;
    got += n;
    head[got] = '\0';
  }
  static const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  size_t written = 0;
  return SSL_write_ex(s, answer, sizeof answer - 1, &written) == 1 && written == sizeof answer - 1 ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tls_idle_baseline PORT CERT_AND_KEY.pem N\n");
    return 2;
  }
  const int port = atoi(argv[1]), n = atoi(argv[3]);
  if (port <= 0 || port > 65535 || n < 1 || n > 20000) return 2;
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "tls_idle_baseline: certificate or key not loaded\n");
    return 1;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  if (listener < 0 || inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1 ||
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 4096) != 0) {
    perror("tls_idle_baseline: listen");
    return 1;
  }
  SSL **held = calloc((size_t)n, sizeof *held);
  if (!held) return 1;
  long before = 0;
  int count = 0;
  struct rusage start = {0};
  for (int warmed = 0; count < n;) {
    const int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    struct timeval tv = {.tv_sec = 10}; /* a silent client cannot stall the loop */
    SSL *s = SSL_new(ctx);
    if (!s || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 || SSL_set_fd(s, fd) != 1 ||
        serve_one(s) != 0) {
      SSL_free(s);
      close(fd);
      continue;
    }
    if (!warmed) {
      SSL_shutdown(s);
      SSL_free(s);
      close(fd);
      malloc_trim(0);
      before = rss_kib();
      warmed = 1;
      if (getrusage(RUSAGE_SELF, &start) != 0) return 1;
      continue;
    }
    held[count++] = s;
  }
  const long after = rss_kib();
  struct rusage end;
  if (getrusage(RUSAGE_SELF, &end) != 0) return 1;
  const double cpu_us = (end.ru_utime.tv_sec - start.ru_utime.tv_sec + end.ru_stime.tv_sec - start.ru_stime.tv_sec) * 1e6 +
                        (end.ru_utime.tv_usec - start.ru_utime.tv_usec + end.ru_stime.tv_usec - start.ru_stime.tv_usec);
  printf("held=%d rss_before_kib=%ld rss_held_kib=%ld bytes_per_connection=%.0f cpu_us_per_connection=%.0f\n", n, before,
         after, (after - before) * 1024.0 / n, cpu_us / n);
  for (int i = 0; i < count; ++i) {
    const int fd = SSL_get_fd(held[i]);
    SSL_free(held[i]);
    close(fd);
  }
  free(held);
  SSL_CTX_free(ctx);
  close(listener);
  return 0;
}
