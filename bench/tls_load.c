// TLS handshake load for bench/run.sh: THREADS blocking clients, each
// opening a new connection per request (one GET) for
// SECONDS, either with a full handshake every time ("full") or resuming the
// session its previous connection got ("resume"). Prints the handshakes and
// requests completed, the errors, requests/s, the p50 and p99 of
// connect-to-last-byte, and how many connections resumed.
//
//   tls_load full|resume GROUP HOST PORT PATH THREADS SECONDS [close]
//
// GROUP: the one key exchange offered (X25519, P-256, ...). The client
// closes once the reply is in, as a browser leaving a site does; with
// "close" the request says Connection: close and the server closes first.
//
// The certificate is not checked against any authority (it is self-signed),
// but the handshake still checks the server's signature, as every client
// does. Every socket has a 5 s timeout, so no client waits longer.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
  max_threads = 256,
  io_timeout_s = 5,
  // Latencies in 10 us buckets up to 10 s; anything slower lands in the last.
  bucket_us = 10,
  buckets = 1000000,
  reply_buffer = 65536,
};

static SSL_CTX *ctx;
static struct sockaddr_in server;
static char request[512];
static size_t request_len;
static int resume;
static double deadline;
static atomic_uint_least64_t done, failed, resumed;
static uint32_t *histogram[max_threads];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Reads the reply: the head (which must fit the buffer), then
// Content-Length bytes of body, or up to the close when there is none.
// 0 when it came whole.
static int read_reply(SSL *ssl) {
  static _Thread_local char buf[reply_buffer];
  size_t have = 0;
  char *end = NULL;
  while (!end) {
    if (have == sizeof buf) return -1;
    int n = SSL_read(ssl, buf + have, (int)(sizeof buf - have));
    if (n <= 0) return -1;
    have += (size_t)n;
    end = memmem(buf, have, "\r\n\r\n", 4);
  }
  if (strncmp(buf, "HTTP/1.1 200", 12) != 0 && strncmp(buf, "HTTP/1.0 200", 12) != 0) return -1;
  *end = 0;
  char *cl = strcasestr(buf, "\r\ncontent-length:");
  long left = cl ? strtol(cl + 17, NULL, 10) - (long)(have - (size_t)(end + 4 - buf)) : -1;
  while (left != 0) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return left < 0 ? 0 : -1;
    if (left > 0) left = left > n ? left - n : 0;
  }
  return 0;
}

static void *client(void *arg) {
  uint32_t *hist = arg;
  SSL_SESSION *session = NULL;
  struct timeval tv = {io_timeout_s, 0};
  int one = 1;
  while (now() < deadline) {
    double start = now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      atomic_fetch_add(&failed, 1);
      usleep(1000);
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = NULL;
    int ok = 0;
    if (connect(fd, (struct sockaddr *)&server, sizeof server) == 0) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "localhost");
      if (resume && session) SSL_set_session(ssl, session);
      if (SSL_connect(ssl) == 1 && SSL_write(ssl, request, (int)request_len) == (int)request_len &&
          read_reply(ssl) == 0) {
        ok = 1;
        if (SSL_session_reused(ssl)) atomic_fetch_add(&resumed, 1);
        if (resume) {
          // TLS 1.3 tickets come after the handshake; by the end of the
          // reply they have been read.
          SSL_SESSION *s = SSL_get1_session(ssl);
          if (s && SSL_SESSION_is_resumable(s)) {
            SSL_SESSION_free(session);
            session = s;
          } else {
            SSL_SESSION_free(s);
          }
        }
      }
      // Marks the session cleanly ended without sending close_notify to a
      // server that has closed: OpenSSL spoils a session freed otherwise.
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
    ERR_clear_error();
    if (!ok) {
      atomic_fetch_add(&failed, 1);
      continue;
    }
    double us = (now() - start) * 1e6;
    size_t b = (size_t)(us / bucket_us);
    hist[b < buckets ? b : buckets - 1]++;
    atomic_fetch_add(&done, 1);
  }
  SSL_SESSION_free(session);
  return NULL;
}

static double percentile(int nthreads, uint64_t total, double p) {
  uint64_t want = (uint64_t)(total * p), seen = 0;
  for (size_t b = 0; b < buckets; b++) {
    for (int t = 0; t < nthreads; t++) seen += histogram[t][b];
    if (seen > want) return (b + 0.5) * bucket_us / 1000.0;
  }
  return 0;
}

int main(int argc, char **argv) {
  if ((argc != 8 && !(argc == 9 && strcmp(argv[8], "close") == 0)) || (strcmp(argv[1], "full") && strcmp(argv[1], "resume"))) {
    fprintf(stderr, "usage: tls_load full|resume GROUP HOST PORT PATH THREADS SECONDS [close]\n");
    return 2;
  }
  resume = strcmp(argv[1], "resume") == 0;
  int nthreads = atoi(argv[6]);
  int seconds = atoi(argv[7]);
  if (nthreads < 1 || nthreads > max_threads || seconds < 1) {
    fprintf(stderr, "tls_load: THREADS 1..%d, SECONDS from 1\n", max_threads);
    return 2;
  }
  server.sin_family = AF_INET;
  server.sin_port = htons((uint16_t)atoi(argv[4]));
  if (inet_pton(AF_INET, argv[3], &server.sin_addr) != 1) {
    fprintf(stderr, "tls_load: HOST must be an IPv4 address\n");
    return 2;
  }
  request_len = (size_t)snprintf(request, sizeof request,
                                 "GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n", argv[5],
                                 argc == 9 ? "Connection: close\r\n" : "");
  signal(SIGPIPE, SIG_IGN);
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  if (SSL_CTX_set1_groups_list(ctx, argv[2]) != 1) {
    fprintf(stderr, "tls_load: unknown group %s\n", argv[2]);
    return 2;
  }
  // The client keeps its sessions itself, one per thread; OpenSSL only
  // makes sessions of the tickets with client caching on.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);

  pthread_t th[max_threads];
  deadline = now() + seconds;
  double started = now();
  for (int t = 0; t < nthreads; t++) {
    histogram[t] = calloc(buckets, sizeof(uint32_t));
    if (!histogram[t] || pthread_create(&th[t], NULL, client, histogram[t]) != 0) {
      fprintf(stderr, "tls_load: cannot start client %d\n", t);
      return 1;
    }
  }
  for (int t = 0; t < nthreads; t++) pthread_join(th[t], NULL);
  double elapsed = now() - started;
  uint64_t n = atomic_load(&done);
  printf("requests %llu failed %llu resumed %llu seconds %.3f rps %.2f p50-ms %.3f p99-ms %.3f\n",
         (unsigned long long)n, (unsigned long long)atomic_load(&failed),
         (unsigned long long)atomic_load(&resumed), elapsed, n / elapsed, percentile(nthreads, n, 0.50),
         percentile(nthreads, n, 0.99));
  return 0;
}
