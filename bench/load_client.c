/* A WebAuthn load client in C: every request on a new TCP connection with a
   full TLS 1.3 handshake (no session is ever offered for resumption), from N
   threads for S seconds. It plays a software authenticator (P-256, ES256)
   so that it can run whole login ceremonies against any server with the
   four JSON endpoints of the headless server (ours, or bench/simplewebauthn_server.js).

     load_client options --port P [--concurrency N] [--seconds S] [--user NAME]
         registration options requests; latency of one request
     load_client login   --port P [--concurrency N] [--seconds S] [--user NAME]
         registers one credential ("none" attestation), then runs login
         ceremonies: authentication options, sign, verify (two connections);
         latency of the whole ceremony
     load_client idle    --port P [--connections N] [--stage tcp|tls|request] [--hold S]
         opens N connections and keeps them idle: only connected (tcp), after
         the TLS handshake (tls), or after one keep-alive request (request);
         prints "open ..." when all are open, holds them S seconds, closes
         them and prints "closed"

   Common: --host ADDRESS (127.0.0.1), --rp ID (localhost; also the TLS
   server name), --origin URL (https://<rp>:<port>).
   Load modes print one line: mode=... ops=... failed=... per_s=... p50_ms=...
   p99_ms=... max_ms=... [first_error="..."]; the exit status is 0 when
   nothing failed. Build: cc -O2 -o load_client load_client.c -lssl -lcrypto -lpthread */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

/* Drives load against a WebAuthn server's four JSON endpoints, each request on a fresh TLS 1.3
   connection, and reports throughput and latency; it can also hold many idle connections open.
   main checks the options against the limits in this enum and builds one SSL_CTX with no session
   reuse, then passes it to run_load or run_idle. In load modes, worker threads loop until a shared
   deadline, each calling post (conn_open, send_request, conn_read_reply, conn_close) directly or
   through login, which signs as a P-256 authenticator registered once beforehand. Each thread
   keeps its own latency array and failure count, which are merged and sorted after the join. Idle
   mode splits one connection array among eight opener threads, and every failure goes through
   note_error, which keeps only the first message. */
enum { kIOTimeoutSec = 10, kMaxSeconds = 300, kMaxConcurrency = 1024, kMaxConnections = 20000,
       kMaxResponse = 1 << 20 };

/* Filled once in main and then only read by all threads; stage is one of tcp, tls or request by
   the time run_idle runs. */
struct config {
  const char *mode;
  const char *host;
  int port;
  int concurrency;
  double seconds;
  const char *user;
  const char *rp;
  /* Either the --origin value, truncated to 255 characters, or built from rp and port; with rp
     capped at 128 characters the built form always fits. */
  char origin[256];
  int connections;
  const char *stage;
  double hold;
};

/* ---- Small growable byte buffer ---------------------------------------------------- */

struct buf {
  /* data stays NUL-terminated after every append, so it can be handed to strstr and printf as a C
     string; cap counts that extra byte. */
  char *data;
  size_t len, cap;
};

/* Grows the capacity by doubling from 256 until len + extra + 1 fits, e.g. len 0 and extra 300
   need 301, so 256 becomes 512. On failure the old block and its contents are kept. */
static int buf_reserve(struct buf *b, size_t extra) {
  if (b->len + extra + 1 <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < b->len + extra + 1) cap *= 2;
  char *p = realloc(b->data, cap);
  if (!p) return -1;
  b->data = p;
  b->cap = cap;
  return 0;
}

static int buf_add(struct buf *b, const void *data, size_t n) {
  if (buf_reserve(b, n) != 0) return -1;
  memcpy(b->data + b->len, data, n);
  b->len += n;
  b->data[b->len] = '\0';
  return 0;
}

/* Measures the formatted length first, reserves it, then formats in place; va_start is called
   again because the first vsnprintf consumed the list. Appends at len, so callers reset len to 0
   to reuse the buffer. */
static int buf_printf(struct buf *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || buf_reserve(b, (size_t)n) != 0) return -1;
  va_start(ap, fmt);
  vsnprintf(b->data + b->len, (size_t)n + 1, fmt, ap);
  va_end(ap);
  b->len += (size_t)n;
  return 0;
}

static void buf_free(struct buf *b) {
  free(b->data);
  b->data = NULL;
  b->len = b->cap = 0;
}

/* ---- Encodings ------------------------------------------------------------------------ */

/* base64url without padding into out (room for 4*ceil(n/3)+1); returns out. */
static char *b64url(const unsigned char *in, size_t n, char *out) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t o = 0, i = 0;
  /* Each full group of three bytes gives four characters; the tail of one or two bytes gives two
     or three, with no padding. A 16-byte credential ID gives 5 groups plus one byte, so 22
     characters. */
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    out[o++] = t[v >> 18];
    out[o++] = t[(v >> 12) & 63];
    out[o++] = t[(v >> 6) & 63];
    out[o++] = t[v & 63];
  }
  if (i + 1 == n) {
    uint32_t v = (uint32_t)in[i] << 16;
    out[o++] = t[v >> 18];
    out[o++] = t[(v >> 12) & 63];
  } else if (i + 2 == n) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
    out[o++] = t[v >> 18];
    out[o++] = t[(v >> 12) & 63];
    out[o++] = t[(v >> 6) & 63];
  }
  out[o] = '\0';
  return out;
}

/* The string value of the first "name" member at or after from, or NULL.
   Enough for the servers' answers (ids and challenges hold no escapes). */
static char *json_string(const char *json, const char *from, const char *name, char *out, size_t room) {
  /* The key is searched with its quotes, so "id" does not match inside "rawId"; a name longer than
     about 60 characters would be cut by snprintf. */
  char key[64];
  snprintf(key, sizeof key, "\"%s\"", name);
  const char *p = strstr(from ? from : json, key);
  if (!p) return NULL;
  p += strlen(key);
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  /* Only the form "name": "value" is accepted; a number, object or missing colon returns NULL. */
  if (*p++ != ':') return NULL;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p++ != '"') return NULL;
  size_t n = 0;
  while (p[n] && p[n] != '"' && p[n] != '\\') ++n;
  /* Stopping at a backslash makes any escaped value fail here; n + 1 > room leaves space for the
     terminating NUL. */
  if (p[n] != '"' || n + 1 > room) return NULL;
  memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

/* Monotonic, so changes to the wall clock do not distort latencies or the run's deadline. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* ---- Failures: counted, the first one kept --------------------------------------------- */

static pthread_mutex_t g_error_lock = PTHREAD_MUTEX_INITIALIZER;
/* Written only by note_error; run_load and run_idle read it after their threads have been joined. */
static char g_first_error[256];

/* Only the first message of the whole run is kept, and quotes and line breaks become apostrophes
   so the first_error="..." field stays on one output line. */
static void note_error(const char *fmt, ...) {
  pthread_mutex_lock(&g_error_lock);
  if (!g_first_error[0]) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_first_error, sizeof g_first_error, fmt, ap);
    va_end(ap);
    for (char *c = g_first_error; *c; ++c)
      if (*c == '"' || *c == '\n' || *c == '\r') *c = '\'';
  }
  pthread_mutex_unlock(&g_error_lock);
}

/* ---- One TLS connection --------------------------------------------------------------- */

struct conn {
  int fd;
  SSL *ssl;
};

/* Resets both fields, so a second call, or a call on a conn whose open failed partway, does
   nothing more. */
static void conn_close(struct conn *c) {
  if (c->ssl) {
    SSL_shutdown(c->ssl); /* our close_notify; the peer's is not awaited */
    SSL_free(c->ssl);
    c->ssl = NULL;
  }
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
}

/* Connects (and with tls, handshakes) with a deadline on every step. */
static int conn_open(SSL_CTX *ctx, const struct config *cfg, int tls, struct conn *c) {
  /* Cleared before any step that can fail, so every error path below can call conn_close. */
  c->fd = -1;
  c->ssl = NULL;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)cfg->port)};
  if (inet_pton(AF_INET, cfg->host, &addr.sin_addr) != 1) {
    note_error("bad address %s", cfg->host);
    return -1;
  }
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    note_error("socket: %s", strerror(errno));
    return -1;
  }
  /* One deadline of kIOTimeoutSec seconds for each blocking read and write, which also bounds
     SSL_connect and SSL_read_ex; TCP_NODELAY sends the small requests at once. */
  struct timeval tv = {.tv_sec = kIOTimeoutSec};
  int one = 1;
  /* SO_SNDTIMEO also bounds connect() on Linux. */
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    note_error("setsockopt: %s", strerror(errno));
    conn_close(c);
    return -1;
  }
  if (connect(c->fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    note_error("connect: %s", strerror(errno));
    conn_close(c);
    return -1;
  }
  /* For the tcp idle stage the connection stops here, with ssl left NULL. */
  if (!tls) return 0;
  c->ssl = SSL_new(ctx);
  /* The rp ID goes out as the TLS server name (SNI). */
  if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_set_tlsext_host_name(c->ssl, cfg->rp) != 1) {
    note_error("SSL_new/SSL_set_fd failed");
    conn_close(c);
    return -1;
  }
  if (SSL_connect(c->ssl) != 1) {
    /* The OpenSSL reason if there is one, otherwise errno, such as a timeout from the socket
       deadline. */
    unsigned long e = ERR_get_error();
    note_error("handshake: %s", e ? ERR_reason_error_string(e) : strerror(errno));
    ERR_clear_error();
    SSL_free(c->ssl); /* no close_notify after a failed handshake */
    c->ssl = NULL;
    conn_close(c);
    return -1;
  }
  return 0;
}

/* Loops because SSL_write_ex may write only part of the data; any error ends the request. */
static int conn_write(struct conn *c, const char *data, size_t n) {
  while (n > 0) {
    size_t written = 0;
    if (SSL_write_ex(c->ssl, data, n, &written) != 1) {
      note_error("write failed");
      ERR_clear_error();
      return -1;
    }
    data += written;
    n -= written;
  }
  return 0;
}

/* raw is reused across requests: conn_read_reply resets its length but keeps its capacity. */
struct reply {
  int status;
  struct buf raw;    /* head and body */
  size_t body_at;    /* offset of the body in raw */
};

static const char *reply_body(const struct reply *r) { return r->raw.data + r->body_at; }

/* Reads one HTTP/1.1 answer with a Content-Length (as both servers send). */
static int conn_read_reply(struct conn *c, struct reply *r) {
  /* Reads until the head has been seen and raw holds head_end + Content-Length bytes; want stays
     SIZE_MAX until the head is parsed, so the loop cannot end early. */
  char chunk[16384];
  size_t head_end = 0, want = SIZE_MAX;
  r->status = 0;
  r->raw.len = 0;
  for (;;) {
    /* Checked before each read, so exactly the reads needed happen; a server that closes early
       gives a read failure, not a short body. */
    if (head_end && r->raw.len >= want) break;
    size_t n = 0;
    if (SSL_read_ex(c->ssl, chunk, sizeof chunk, &n) != 1) {
      note_error("read failed after %zu bytes", r->raw.len);
      ERR_clear_error();
      return -1;
    }
    /* Caps the whole answer at kMaxResponse (1 MiB), head included. */
    if (buf_add(&r->raw, chunk, n) != 0 || r->raw.len > kMaxResponse) {
      note_error("answer too large");
      return -1;
    }
    if (!head_end) {
      /* buf_add keeps raw NUL-terminated, so strstr sees only the bytes received so far. */
      const char *end = strstr(r->raw.data, "\r\n\r\n");
      if (!end) continue;
      head_end = (size_t)(end - r->raw.data) + 4;
      if (sscanf(r->raw.data, "HTTP/1.%*d %d", &r->status) != 1) {
        note_error("not an HTTP answer");
        return -1;
      }
      long length = -1;
      /* line points at a CRLF, so the header name starts at line + 2 and the value at line + 17,
         after the 15 characters of "content-length:"; strtol skips the space after the colon. E.g.
         "Content-Length: 42" with a 100-byte head sets want to 142. */
      for (const char *line = strstr(r->raw.data, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, "content-length:", 15) == 0) length = strtol(line + 17, NULL, 10);
      if (length < 0 || length > kMaxResponse) {
        note_error("answer without a usable Content-Length");
        return -1;
      }
      r->body_at = head_end;
      /* From here on only the length check at the top of the loop ends reading. */
      want = head_end + (size_t)length;
    }
  }
  return 0;
}

static int send_request(struct conn *c, const struct config *cfg, const char *method, const char *path,
                        const char *body, int keep_alive) {
  struct buf req = {0};
  size_t body_len = body ? strlen(body) : 0;
  /* Content-Length is always sent, 0 when there is no body; the Host header carries the rp ID, not
     the address connected to. */
  int rc = buf_printf(&req,
                      "%s %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: %s\r\n%s"
                      "Content-Length: %zu\r\n\r\n%s",
                      method, path, cfg->rp, cfg->port, keep_alive ? "keep-alive" : "close",
                      body ? "Content-Type: application/json\r\n" : "", body_len, body ? body : "");
  if (rc == 0) rc = conn_write(c, req.data, req.len);
  buf_free(&req);
  return rc;
}

/* POST over a fresh connection (full handshake), then closed. 0 on a 200. */
static int post(SSL_CTX *ctx, const struct config *cfg, const char *path, const char *body, struct reply *r) {
  /* Uses Connection: close, and the connection is closed on every path after the reply is read. */
  struct conn c;
  if (conn_open(ctx, cfg, 1, &c) != 0) return -1;
  int rc = send_request(&c, cfg, "POST", path, body, 0);
  if (rc == 0) rc = conn_read_reply(&c, r);
  conn_close(&c);
  /* A non-200 answer still counts as a failure, and its status and first 120 body characters go
     into the error note. */
  if (rc == 0 && r->status != 200) {
    note_error("%s: %d %.120s", path, r->status, reply_body(r));
    rc = -1;
  }
  return rc;
}

/* ---- Software authenticator -------------------------------------------------------------- */

struct authenticator {
  /* key is generated once and shared read-only by all workers; point is the 65-byte uncompressed
     public key that the registration's COSE key is built from. */
  EVP_PKEY *key;
  unsigned char point[65]; /* 0x04 || x || y */
  unsigned char credential_id[16];
  char credential_id_text[32];
  unsigned char rp_id_hash[32];
  char user_handle[256];
};

static int authenticator_init(struct authenticator *a, const struct config *cfg) {
  /* Zeroing leaves user_handle empty until register_credential fills it. */
  memset(a, 0, sizeof *a);
  size_t n = 0;
  a->key = EVP_EC_gen("P-256");
  /* The public key must come back as exactly 65 bytes to be split into x and y later; rp_id_hash
     is SHA-256 of the rp ID and opens every authenticator data. */
  if (!a->key ||
      EVP_PKEY_get_octet_string_param(a->key, OSSL_PKEY_PARAM_PUB_KEY, a->point, sizeof a->point, &n) != 1 ||
      n != sizeof a->point || RAND_bytes(a->credential_id, sizeof a->credential_id) != 1 ||
      EVP_Digest(cfg->rp, strlen(cfg->rp), a->rp_id_hash, NULL, EVP_sha256(), NULL) != 1) {
    fprintf(stderr, "load_client: key set-up failed\n");
    return -1;
  }
  b64url(a->credential_id, sizeof a->credential_id, a->credential_id_text);
  return 0;
}

static void authenticator_free(struct authenticator *a) {
  EVP_PKEY_free(a->key);
  a->key = NULL;
}

/* {"type":...,"challenge":...,"origin":...,"crossOrigin":false}, its hash and base64url. */
static int client_data(const struct config *cfg, const char *type, const char *challenge, unsigned char hash[32],
                       struct buf *b64) {
  /* Builds the client data JSON, writes its SHA-256 into hash and its base64url into b64,
     replacing b64's contents. */
  struct buf json = {0};
  int rc = buf_printf(&json, "{\"type\":\"%s\",\"challenge\":\"%s\",\"origin\":\"%s\",\"crossOrigin\":false}", type,
                      challenge, cfg->origin);
  if (rc == 0) rc = EVP_Digest(json.data, json.len, hash, NULL, EVP_sha256(), NULL) == 1 ? 0 : -1;
  /* 4/3 of the length plus 4 covers the unpadded base64url output; buf_reserve adds room for the
     NUL. */
  if (rc == 0) rc = buf_reserve(b64, json.len * 4 / 3 + 4);
  if (rc == 0) b64->len = strlen(b64url((unsigned char *)json.data, json.len, b64->data));
  buf_free(&json);
  return rc;
}

/* Registers the authenticator's credential with "none" attestation. */
static int register_credential(SSL_CTX *ctx, const struct config *cfg, struct authenticator *a) {
  struct reply r = {0};
  struct buf body = {0}, cd = {0};
  char challenge[256];
  int rc = -1;
  if (buf_printf(&body, "{\"username\":\"%s\",\"algorithms\":[]}", cfg->user) != 0 ||
      post(ctx, cfg, "/qrvWebAuthn/Registration/Options", body.data, &r) != 0)
    goto out;
  /* The user handle is the first "id" after "user", so the user object's id is taken rather than
     any earlier id. */
  const char *user = strstr(reply_body(&r), "\"user\"");
  if (!json_string(reply_body(&r), NULL, "challenge", challenge, sizeof challenge) || !user ||
      !json_string(reply_body(&r), user, "id", a->user_handle, sizeof a->user_handle)) {
    note_error("registration options without challenge or user id");
    goto out;
  }
  unsigned char hash[32];
  if (client_data(cfg, "webauthn.create", challenge, hash, &cd) != 0) goto out;

  /* Attestation object {"fmt":"none","attStmt":{},"authData":h'...'}: authenticator
     data with flags UP|UV|AT, counter 0, a zero AAGUID, the credential ID and the
     COSE key {1:2, 3:-7, -1:1, -2:x, -3:y}, written as fixed CBOR. */
  unsigned char att[256];
  static const unsigned char head[] = {0xa3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
                                       'S', 't', 'm', 't', 0xa0, 0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a'};
  memcpy(att, head, sizeof head);
  size_t n = sizeof head;
  /* 37 bytes of rpIdHash, flags and counter, 16 of AAGUID, 2 of ID length, 16 of ID and 77 of COSE
     key (10 of head, 32 of x, 3 of header, 32 of y): 148 in all. */
  const size_t auth_len = 37 + 16 + 2 + sizeof a->credential_id + 77;
  /* The length goes in a single byte, so auth_len must stay below 256. */
  att[n++] = 0x58;
  att[n++] = (unsigned char)auth_len;
  memcpy(att + n, a->rp_id_hash, 32);
  n += 32;
  /* The flags byte; the memset that follows writes the zero counter and the zero AAGUID. */
  att[n++] = 0x45;
  memset(att + n, 0, 4 + 16);
  n += 4 + 16;
  /* Credential ID length as two big-endian bytes, the high one zero. */
  att[n++] = 0;
  att[n++] = sizeof a->credential_id;
  memcpy(att + n, a->credential_id, sizeof a->credential_id);
  n += sizeof a->credential_id;
  static const unsigned char cose_head[] = {0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
  memcpy(att + n, cose_head, sizeof cose_head);
  n += sizeof cose_head;
  memcpy(att + n, a->point + 1, 32);
  n += 32;
  att[n++] = 0x22;
  att[n++] = 0x58;
  att[n++] = 0x20;
  memcpy(att + n, a->point + 33, 32);
  n += 32;
  /* 28 + 2 + 148 = 178 bytes become 240 characters, within 400. */
  char att_text[400];
  b64url(att, n, att_text);

  /* The body buffer is reused for the verify request; r is refilled by the second post. */
  body.len = 0;
  if (buf_printf(&body,
                 "{\"id\":\"%s\",\"rawId\":\"%s\",\"type\":\"public-key\",\"clientExtensionResults\":{},"
                 "\"authenticatorAttachment\":\"cross-platform\",\"response\":{\"attestationObject\":\"%s\","
                 "\"clientDataJSON\":\"%s\",\"transports\":[\"usb\"],\"publicKeyAlgorithm\":-7}}",
                 a->credential_id_text, a->credential_id_text, att_text, cd.data) != 0 ||
      post(ctx, cfg, "/qrvWebAuthn/Registration/Verify", body.data, &r) != 0)
    goto out;
  rc = 0;
out:
  buf_free(&r.raw);
  buf_free(&body);
  buf_free(&cd);
  return rc;
}

/* One login: authentication options, an assertion signed with ES256, verify. */
static int login(SSL_CTX *ctx, const struct config *cfg, const struct authenticator *a, EVP_MD_CTX *md,
                 struct reply *r, struct buf *body, struct buf *cd) {
  /* body, cd and r belong to the calling worker and are reused across logins, so steady runs need
     no new allocation. */
  char challenge[256];
  body->len = 0;
  if (buf_printf(body, "{\"username\":\"%s\"}", cfg->user) != 0 ||
      post(ctx, cfg, "/qrvWebAuthn/Authentication/Options", body->data, r) != 0)
    return -1;
  if (!json_string(reply_body(r), NULL, "challenge", challenge, sizeof challenge)) {
    note_error("authentication options without a challenge");
    return -1;
  }
  /* Authenticator data: rpIdHash, flags UP|UV, counter 0 (as synced passkeys
     send, so parallel logins of one credential are all valid). */
  unsigned char signed_data[37 + 32];
  /* Authenticator data and the client data hash sit side by side, so one buffer is both what is
     signed and, in its first 37 bytes, what is sent. */
  memcpy(signed_data, a->rp_id_hash, 32);
  signed_data[32] = 0x05;
  memset(signed_data + 33, 0, 4);
  /* The client data hash lands at offset 37, completing the signed bytes. */
  if (client_data(cfg, "webauthn.get", challenge, signed_data + 37, cd) != 0) return -1;
  /* A DER ECDSA P-256 signature is at most 72 bytes, so 80 is enough; its base64url fits in
     sig_text. */
  unsigned char sig[80];
  size_t sig_len = sizeof sig;
  /* Re-initialising the worker's context each time lets one EVP_MD_CTX serve every login of a
     thread. */
  if (EVP_DigestSignInit_ex(md, NULL, "SHA256", NULL, NULL, a->key, NULL) != 1 ||
      EVP_DigestSign(md, sig, &sig_len, signed_data, sizeof signed_data) != 1) {
    note_error("signing failed");
    ERR_clear_error();
    return -1;
  }
  /* 37 bytes of authenticator data become 52 characters. */
  char auth_text[64], sig_text[128];
  b64url(signed_data, 37, auth_text);
  b64url(sig, sig_len, sig_text);
  body->len = 0;
  if (buf_printf(body,
                 "{\"id\":\"%s\",\"rawId\":\"%s\",\"type\":\"public-key\",\"clientExtensionResults\":{},"
                 "\"authenticatorAttachment\":\"cross-platform\",\"response\":{\"authenticatorData\":\"%s\","
                 "\"clientDataJSON\":\"%s\",\"signature\":\"%s\",\"userHandle\":\"%s\"}}",
                 a->credential_id_text, a->credential_id_text, auth_text, cd->data, sig_text, a->user_handle) != 0)
    return -1;
  return post(ctx, cfg, "/qrvWebAuthn/Authentication/Verify", body->data, r);
}

/* ---- Load: N threads for S seconds ------------------------------------------------------ */

struct worker {
  /* Each worker is touched by its own thread until the join, so its counters need no lock. */
  pthread_t thread;
  SSL_CTX *ctx;
  const struct config *cfg;
  const struct authenticator *auth;
  /* The same absolute deadline for every worker, taken from one start time. */
  double end_ms;
  /* Latencies in milliseconds of successful operations only; n used, cap allocated. */
  double *lat;
  size_t n, cap;
  long failed;
};

/* In options mode the request body is built once; in login mode it is rebuilt per ceremony inside
   login. */
static void *worker_run(void *arg) {
  struct worker *w = arg;
  struct reply r = {0};
  struct buf body = {0}, cd = {0};
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  const int is_login = strcmp(w->cfg->mode, "login") == 0;
  if (!md) {
    w->failed++;
    return NULL;
  }
  if (!is_login && buf_printf(&body, "{\"username\":\"%s\",\"algorithms\":[]}", w->cfg->user) != 0) {
    w->failed++;
    EVP_MD_CTX_free(md);
    return NULL;
  }
  /* A call under way at the deadline still finishes, so the run ends up to one call, or about
     kIOTimeoutSec, late. */
  while (now_ms() < w->end_ms) {
    const double t0 = now_ms();
    const int rc = is_login ? login(w->ctx, w->cfg, w->auth, md, &r, &body, &cd)
                            : post(w->ctx, w->cfg, "/qrvWebAuthn/Registration/Options", body.data, &r);
    /* Failed attempts are counted but not timed, and the next attempt starts at once. */
    if (rc != 0) {
      w->failed++;
      continue;
    }
    /* Grows by doubling from 1024 entries; if that fails, the worker stops early with one more
       failure. */
    if (w->n == w->cap) {
      size_t cap = w->cap ? w->cap * 2 : 1024;
      double *p = realloc(w->lat, cap * sizeof *p);
      if (!p) {
        w->failed++;
        break;
      }
      w->lat = p;
      w->cap = cap;
    }
    w->lat[w->n++] = now_ms() - t0;
  }
  EVP_MD_CTX_free(md);
  buf_free(&r.raw);
  buf_free(&body);
  buf_free(&cd);
  return NULL;
}

/* Compares instead of subtracting, returning -1, 0 or 1. */
static int cmp_double(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double percentile(const double *sorted, size_t n, double p) {
  if (n == 0) return 0;
  /* Nearest rank rounded down: with 200 samples p99 picks index 198 and p50 index 100; p = 100 is
     clamped to the last sample. */
  size_t i = (size_t)(p / 100.0 * (double)n);
  return sorted[i < n ? i : n - 1];
}

static int run_load(SSL_CTX *ctx, const struct config *cfg) {
  struct authenticator auth;
  if (authenticator_init(&auth, cfg) != 0) return 2;
  /* Login mode registers one credential before any thread starts, so every worker signs with the
     same key and user handle. */
  if (strcmp(cfg->mode, "login") == 0 && register_credential(ctx, cfg, &auth) != 0) {
    fprintf(stderr, "load_client: registration failed: %s\n", g_first_error);
    authenticator_free(&auth);
    return 1;
  }
  struct worker *workers = calloc((size_t)cfg->concurrency, sizeof *workers);
  if (!workers) {
    authenticator_free(&auth);
    return 2;
  }
  const double start = now_ms();
  int started = 0;
  for (; started < cfg->concurrency; ++started) {
    struct worker *w = &workers[started];
    w->ctx = ctx;
    w->cfg = cfg;
    w->auth = &auth;
    /* seconds is at most kMaxSeconds, so the deadline stays small. */
    w->end_ms = start + cfg->seconds * 1e3;
    if (pthread_create(&w->thread, NULL, worker_run, w) != 0) {
      note_error("pthread_create failed");
      break;
    }
  }
  size_t total = 0;
  long failed = 0;
  for (int i = 0; i < started; ++i) {
    pthread_join(workers[i].thread, NULL);
    total += workers[i].n;
    failed += workers[i].failed;
  }
  /* Measured after every join, so the rate includes the tail of calls that ran past the deadline. */
  const double elapsed = (now_ms() - start) / 1e3;
  /* At least one element is allocated, so total of 0 does not request a zero-size block. */
  double *all = malloc((total ? total : 1) * sizeof *all);
  int rc = 2;
  if (all) {
    size_t k = 0;
    for (int i = 0; i < started; ++i) {
      memcpy(all + k, workers[i].lat, workers[i].n * sizeof *all);
      k += workers[i].n;
    }
    qsort(all, total, sizeof *all, cmp_double);
    printf("mode=%s conc=%d seconds=%.2f ops=%zu failed=%ld per_s=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f", cfg->mode,
           started, elapsed, total, failed, (double)total / elapsed, percentile(all, total, 50),
           percentile(all, total, 99), total ? all[total - 1] : 0.0);
    if (g_first_error[0]) printf(" first_error=\"%s\"", g_first_error);
    printf("\n");
    /* 0 only when nothing failed, every thread started and at least one operation succeeded; 2
       when the merge buffer could not be allocated. */
    rc = failed == 0 && started == cfg->concurrency && total > 0 ? 0 : 1;
  }
  free(all);
  /* Unstarted workers were zeroed by calloc, so their lat is NULL and free does nothing. */
  for (int i = 0; i < cfg->concurrency; ++i) free(workers[i].lat);
  free(workers);
  authenticator_free(&auth);
  return rc;
}

/* ---- Idle connections ------------------------------------------------------------------- */

struct opener {
  /* from..to is a half-open range of the shared conns array, disjoint between openers, so no lock
     is needed. */
  pthread_t thread;
  SSL_CTX *ctx;
  const struct config *cfg;
  struct conn *conns;
  int from, to;
  long failed;
};

/* Opens its range one connection after another; a failed connection is closed so its fd reads -1
   and it is not counted open. */
static void *opener_run(void *arg) {
  struct opener *o = arg;
  /* TLS for both the tls and request stages; only request also sends one keep-alive request. */
  const int tls = strcmp(o->cfg->stage, "tcp") != 0;
  const int request = strcmp(o->cfg->stage, "request") == 0;
  struct reply r = {0};
  for (int i = o->from; i < o->to; ++i) {
    struct conn *c = &o->conns[i];
    if (conn_open(o->ctx, o->cfg, tls, c) != 0) {
      o->failed++;
      continue;
    }
    /* One small request that leaves no state behind (an unknown path), kept alive. */
    if (request && (send_request(c, o->cfg, "GET", "/qrv-bench-idle", NULL, 1) != 0 ||
                    conn_read_reply(c, &r) != 0)) {
      o->failed++;
      conn_close(c);
    }
  }
  buf_free(&r.raw);
  return NULL;
}

/* Opens every connection first, prints one status line, holds for cfg->hold seconds, then closes
   all and returns 0 only if none failed. */
static int run_idle(SSL_CTX *ctx, const struct config *cfg) {
  /* Enough descriptors for the connections. */
  struct rlimit limit;
  /* Raises the soft descriptor limit to the hard one, since up to kMaxConnections sockets may be
     open at once; failure here is ignored. */
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  enum { kOpeners = 8 };
  struct conn *conns = calloc((size_t)cfg->connections, sizeof *conns);
  if (!conns) return 2;
  /* Unopened entries must read -1 for the open count and for conn_close. */
  for (int i = 0; i < cfg->connections; ++i) conns[i].fd = -1;
  struct opener openers[kOpeners];
  memset(openers, 0, sizeof openers);
  const double t0 = now_ms();
  int started = 0;
  for (; started < kOpeners; ++started) {
    struct opener *o = &openers[started];
    o->ctx = ctx;
    o->cfg = cfg;
    o->conns = conns;
    /* Even split by integer division: 1000 connections give 125 each; 5 give ranges 0-0, 0-1, 1-1,
       1-2, 2-3, 3-3, 3-4, 4-5, so some openers get none. */
    o->from = cfg->connections * started / kOpeners;
    o->to = cfg->connections * (started + 1) / kOpeners;
    if (pthread_create(&o->thread, NULL, opener_run, o) != 0) break;
  }
  long failed = 0;
  for (int i = 0; i < started; ++i) {
    pthread_join(openers[i].thread, NULL);
    failed += openers[i].failed;
  }
  /* Every connection from the first unstarted opener's range on was never tried; its from was set
     before pthread_create failed. */
  if (started < kOpeners) failed += cfg->connections - openers[started].from;
  int open = 0;
  for (int i = 0; i < cfg->connections; ++i) open += conns[i].fd >= 0;
  printf("open=%d failed=%ld stage=%s open_ms=%.0f", open, failed, cfg->stage, now_ms() - t0);
  if (g_first_error[0]) printf(" first_error=\"%s\"", g_first_error);
  printf("\n");
  /* Flushed so a script reading the output sees the open line before the hold starts. */
  fflush(stdout);
  /* Splits a fractional hold into whole seconds and nanoseconds, e.g. 2.5 gives 2 s and 500000000
     ns. */
  struct timespec hold = {.tv_sec = (time_t)cfg->hold,
                          .tv_nsec = (long)((cfg->hold - (double)(time_t)cfg->hold) * 1e9)};
  /* On a signal nanosleep leaves the time remaining in hold, so the loop resumes with it. */
  while (nanosleep(&hold, &hold) != 0 && errno == EINTR) {
  }
  for (int i = 0; i < cfg->connections; ++i) conn_close(&conns[i]);
  free(conns);
  printf("closed\n");
  return failed == 0 ? 0 : 1;
}

/* ---- Command line ------------------------------------------------------------------------ */

static int usage(void) {
  fprintf(stderr,
          "usage: load_client options|login --port P [--host A] [--concurrency N] [--seconds S] [--user NAME]\n"
          "                   [--rp ID] [--origin URL]\n"
          "       load_client idle --port P [--connections N] [--stage tcp|tls|request] [--hold S]\n");
  return 2;
}

int main(int argc, char **argv) {
  /* Defaults: 16 threads for 10 seconds as user cbench; idle mode opens 1000 connections to the
     request stage and holds them 3 seconds. */
  struct config cfg = {.host = "127.0.0.1", .concurrency = 16, .seconds = 10, .user = "cbench", .rp = "localhost",
                       .connections = 1000, .stage = "request", .hold = 3};
  const char *origin = NULL;
  if (argc < 2) return usage();
  cfg.mode = argv[1];
  /* Options come in name/value pairs; a trailing name with no value leaves the loop and is
     rejected by the parity check below. */
  for (int i = 2; i + 1 < argc; i += 2) {
    const char *name = argv[i], *value = argv[i + 1];
    if (!strcmp(name, "--port")) cfg.port = atoi(value);
    else if (!strcmp(name, "--host")) cfg.host = value;
    else if (!strcmp(name, "--concurrency")) cfg.concurrency = atoi(value);
    else if (!strcmp(name, "--seconds")) cfg.seconds = atof(value);
    else if (!strcmp(name, "--user")) cfg.user = value;
    else if (!strcmp(name, "--rp")) cfg.rp = value;
    else if (!strcmp(name, "--origin")) origin = value;
    else if (!strcmp(name, "--connections")) cfg.connections = atoi(value);
    else if (!strcmp(name, "--stage")) cfg.stage = value;
    else if (!strcmp(name, "--hold")) cfg.hold = atof(value);
    else return usage();
  }
  /* A port is required, since 0 from a missing or non-numeric --port fails here. */
  if ((argc - 2) % 2 != 0 || cfg.port <= 0 || cfg.port > 65535) return usage();
  /* Bounded: a mistyped count must not run for an hour or exhaust the machine. */
  if (cfg.concurrency < 1 || cfg.concurrency > kMaxConcurrency || cfg.seconds <= 0 || cfg.seconds > kMaxSeconds ||
      cfg.connections < 1 || cfg.connections > kMaxConnections || cfg.hold < 0 || cfg.hold > kMaxSeconds) {
    fprintf(stderr, "load_client: concurrency 1..%d, seconds and hold up to %d, connections 1..%d\n",
            kMaxConcurrency, kMaxSeconds, kMaxConnections);
    return 2;
  }
  /* The user name goes unescaped into JSON bodies, so quotes and backslashes are refused; the rp
     cap keeps the built origin within its buffer. */
  if (strlen(cfg.user) > 64 || strpbrk(cfg.user, "\"\\") || strlen(cfg.rp) > 128) return usage();
  if (origin)
    snprintf(cfg.origin, sizeof cfg.origin, "%s", origin);
  else
    snprintf(cfg.origin, sizeof cfg.origin, "https://%s:%d", cfg.rp, cfg.port);

  /* No session cache and no tickets kept: every connection is a full handshake. */
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  /* TLS 1.3 minimum, so every connection performs a 1.3 handshake. */
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    fprintf(stderr, "load_client: SSL_CTX set-up failed\n");
    SSL_CTX_free(ctx);
    return 2;
  }
  /* No client session cache and no tickets, so nothing can be offered for resumption. */
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL); /* the benchmark's own self-signed certificate */

  int rc;
  /* An unknown mode, or idle with an unknown stage, only prints the usage and returns 2. */
  if (!strcmp(cfg.mode, "options") || !strcmp(cfg.mode, "login"))
    rc = run_load(ctx, &cfg);
  else if (!strcmp(cfg.mode, "idle") &&
           (!strcmp(cfg.stage, "tcp") || !strcmp(cfg.stage, "tls") || !strcmp(cfg.stage, "request")))
    rc = run_idle(ctx, &cfg);
  else
    rc = usage();
  SSL_CTX_free(ctx);
  return rc;
}
