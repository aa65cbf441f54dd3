// The proxy's own replies: the block redirect, "503 Service Unavailable" and
// "404 Not Found" with the error page, and the cache status page. All of
// them close the client connection once written.

#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/server.h"

namespace {

constexpr std::string_view SERVER_LINE = "Server: Brondell/3.5.1\r\n";
constexpr std::string_view HTML_LINE = "Content-Type: text/html\r\n";
constexpr std::string_view CLOSE_END = "Connection: close\r\n\r\n";
constexpr std::string_view REDIRECT_STATUS = "HTTP/1.1 302 Moved Temporarily\r\n";
constexpr std::string_view UNAVAILABLE_STATUS = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr std::string_view NOT_FOUND_STATUS = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view STATUS_PAGE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

void add(buffer *b, std::string_view text) { buffer_add(b, text.data(), static_cast<int>(text.size())); }

// The reply record describes what we send, so that the debug lines and the
// close path see it like a relayed reply. The head is our own text.
void adopt_as_reply(conn *c, buffer *b) {
  http_free_reply(&c->reply);
  http_init_reply(&c->reply, b, &c->parse);
  int ret = http_parse_reply(&c->reply, &c->parse);
  BR_ASSERT_TEXT(ret == 1, "ret == 1");
}

}  // namespace

void conn_write_error_reply(conn *c, int code) {
  BR_ASSERT(code == 400 || code == 503 || code == 404);
  if (c->serverfd) {
    sockets_close(&brondell->sockets, c->serverfd);
    c->serverfd = 0;
  }
  buffer *b = buffer_alloc(&brondell->bodypool);
  if (code == 400) {
    add(b, REDIRECT_STATUS);
    add(b, SERVER_LINE);
    add(b, HTML_LINE);
    add(b, "Location: ");
    add(b, Config.blockpage ? Config.blockpage : CONFIG_DEFAULT_BLOCKPAGE);
    add(b, "\r\n");
    add(b, CLOSE_END);
  } else {
    add(b, code == 503 ? UNAVAILABLE_STATUS : NOT_FOUND_STATUS);
    add(b, SERVER_LINE);
    add(b, HTML_LINE);
    add(b, CLOSE_END);
  }
  if (code != 400 && Config.errorpage_size > 0) buffer_add(b, Config.errorpage, Config.errorpage_size);
  adopt_as_reply(c, b);
  sockets_write(&brondell->sockets, c->clientfd, b, conn_write_error_reply_cb, c);
}

void conn_write_error_reply_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  if (error) {
    c->error = error;
    conn_write_error_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  conn_write_error_reply_done(c, CONN_SUCCESS);
}

void conn_write_error_reply_done(conn *c, int status) {
  conn_debug(c, "Wrote error reply: status=%s", conn_status_string(status));
  conn_debug(c, "Closing connection");
  conn_close(c);
}

// The status page. Without a reply cache its list has no source, so the
// page is the head alone: an empty list. The opaque argument of the write
// completions is the list; without one it is the connection itself.
void conn_write_cacheurls(conn *c) {
  cacheurls *urls = nullptr;  // the reply cache's cacheurls_get plugs in here
  conn_debug(c, "Writing _viewcache_ page to client");
  c->position = 0;
  c->bytes_read = 0;
  c->bytes_written = 0;
  buffer *b = buffer_alloc(&brondell->replypool);
  add(b, STATUS_PAGE_HEAD);
  adopt_as_reply(c, b);
  void *arg = urls ? static_cast<void *>(urls) : static_cast<void *>(c);
  sockets_write(&brondell->sockets, c->clientfd, b, conn_write_cacheurls_cb, arg);
}

void conn_write_cacheurls_cb(int fd, void *arg, buffer *out, int error) {
  cacheurls *urls = nullptr;
  conn *c = static_cast<conn *>(arg);
  BR_ASSERT_TEXT(out == c->reply.buffer, "out == conn->reply.buffer");
  if (error) {
    c->error = error;
    conn_write_cacheurls_done(urls, c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  if (!urls) {
    conn_write_cacheurls_done(urls, c, CONN_SUCCESS);
    return;
  }
  conn_read_cacheurls(urls, c, buffer_alloc(&brondell->bodypool));
}

void conn_read_cacheurls(cacheurls *urls, conn *c, buffer *b) {
  // Fills b with "http://" + key + "\n" lines from position on, at most one
  // 4096-byte buffer at a time. Only reached with a list, that is once the
  // reply cache exists.
  buffer_reset(b);
  c->bytes_written += b->size;
  c->bytes_read = c->bytes_written;
  sockets_write(&brondell->sockets, c->clientfd, b, conn_write_cacheurlsbody_cb, urls);
}

void conn_write_cacheurlsbody_cb(int fd, void *arg, buffer *b, int error) {
  // Only reached with a list (see conn_read_cacheurls).
  BR_ASSERT(arg != nullptr);
}

void conn_write_cacheurls_done(cacheurls *urls, conn *c, int status) {
  // The list is freed here with cacheurls_free once the cache provides one.
  conn_debug(c, "Wrote _viewcache_ page: status=%s", conn_status_string(status));
  conn_debug(c, "Closing connection");
  conn_close(c);
}
