// The proxy's own replies: the block reply (the redirect, or a 4xx naming
// the request id), "503 Service Unavailable" and
// "404 Not Found" with the error page, "413 Content Too Large", and the cache
// status page. All of them close the client connection once written.

#include "core/errorreply.h"

#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/replywriter.h"

namespace {

// The product token of the proxy's own pages; it has always differed from
// the program version that the usage text and the Via line carry.
constexpr std::string_view SERVER_LINE = "Server: Brondell/3.5.1\r\n";
constexpr std::string_view HTML_LINE = "Content-Type: text/html\r\n";
constexpr std::string_view CLOSE_END = "Connection: close\r\n\r\n";
constexpr std::string_view REDIRECT_STATUS = "HTTP/1.1 302 Moved Temporarily\r\n";
constexpr std::string_view UNAVAILABLE_STATUS = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr std::string_view BAD_GATEWAY_STATUS = "HTTP/1.1 502 Bad Gateway\r\n";
constexpr std::string_view NOT_FOUND_STATUS = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view TOO_LARGE_STATUS = "HTTP/1.1 413 Content Too Large\r\n";
constexpr std::string_view TEXT_LINE = "Content-Type: text/plain\r\n";
// The error page tells of a server that is unavailable: a body that is too
// large gets a text of its own.
constexpr std::string_view TOO_LARGE_TEXT = "The request body is too large.\n";
// The page of block_reply status without a blockpage_file.
constexpr std::string_view BLOCK_PAGE =
    "<html><head><title>Request refused</title></head><body>\n"
    "<h1>Request refused</h1>\n"
    "<p>This request was refused by the web application firewall.</p>\n"
    "<p>Request id: {request_id}</p>\n"
    "</body></html>\n";
constexpr std::string_view REQUEST_ID_MARK = "{request_id}";
constexpr std::string_view STATUS_PAGE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

// "http://" and the line's "\n" around a key on the status page.
constexpr int STATUS_LINE_ROOM = 8;

void add(buffer *b, std::string_view text) { buffer_add(b, text.data(), static_cast<int>(text.size())); }

// The reply record describes what we send, so that the debug lines and the
// close path see it like a relayed reply. The head is our own text.
void adopt_as_reply(client_conn *c, buffer *b) {
  exchange *ex = &c->ex;
  http_free_reply(&ex->reply);
  http_init_reply(&ex->reply, b, &ex->parse);
  const http_parse_result ret = http_parse_reply(&ex->reply, &ex->parse);
  BR_ASSERT_TEXT(ret == http_parse_result::ok, "ret == 1");
}

// Our reply is the last thing on the connection: the backend's is of no
// more use.
void drop_backend(client_conn *c) { backendpool_close(c->lp, &c->backend); }

// The reply record describes our reply, so its body follows its head.
void error_reply_written(client_conn *c, buffer *b, int error) {
  if (error) c->ex.error = error;
  c->ex.answer.status = c->ex.reply.status;
  replywriter_end(c, error ? conn_status::client_write_error : conn_status::success);
}

void send_reply(client_conn *c, buffer *b) {
  adopt_as_reply(c, b);
  // Only the block redirect marks a refusal; the rest are error pages.
  c->ex.answer.outcome =
      c->ex.refused_check != filter_check::none ? metrics_outcome::refused : metrics_outcome::error;
  replywriter_put(c, b, c->ex.reply.body_start, true, error_reply_written);
}

void status_page_done(client_conn *c, conn_status status) {
  c->ex.answer.status = c->ex.reply.status;
  replywriter_end(c, status);
}

void status_lines_written(client_conn *c, buffer *b, int error);

// The next lines of the list, "http://" + key + "\n" each, as many as fit
// in one buffer (a single longer line gets a buffer of its own).
void write_status_lines(client_conn *c, buffer *b) {
  exchange *ex = &c->ex;
  own_page *page = &ex->page;
  const cacheurls *urls = page->urls;
  buffer_reset(b);
  for (; page->position < urls->num_urls; page->position++) {
    const buffer *key = urls->urls[page->position];
    if (!key) continue;
    const int line = key->size + STATUS_LINE_ROOM;
    if (b->capacity - b->size < line && line <= b->capacity - 1 && b->size > 0) break;
    add(b, "http://");
    buffer_add(b, key->buf, key->size);
    add(b, "\n");
  }
  replywriter_put(c, b, 0, false, status_lines_written);
}

void status_lines_written(client_conn *c, buffer *b, int error) {
  if (error) {
    buffer_unref(b);
    c->ex.error = error;
    status_page_done(c, conn_status::client_write_error);
    return;
  }
  if (c->ex.page.position < c->ex.page.urls->num_urls) {
    write_status_lines(c, b);
    return;
  }
  buffer_unref(b);
  status_page_done(c, conn_status::success);
}

void status_head_written(client_conn *c, buffer *out, int error) {
  BR_ASSERT_TEXT(out == c->ex.reply.buffer, "out == exchange->reply.buffer");
  if (error) {
    c->ex.error = error;
    status_page_done(c, conn_status::client_write_error);
    return;
  }
  if (!c->ex.page.urls || c->ex.page.urls->num_urls == 0) {
    status_page_done(c, conn_status::success);
    return;
  }
  write_status_lines(c, buffer_alloc(&c->lp->bodypool));
}

// The reason phrases of the codes a block is likely to use; any other 4xx
// goes out with a phrase of our own, which clients ignore.
std::string_view block_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    default: return "Request Refused";
  }
}

// The entity of a character the page cannot carry as it is; empty for the rest.
std::string_view html_entity(char c) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// block_reply status: our page or the operator's, with the id in it.
void send_block_status(client_conn *c) {
  const std::string_view page =
      Config.blockpage_body
          ? std::string_view(Config.blockpage_body, static_cast<size_t>(Config.blockpage_body_size))
          : BLOCK_PAGE;
  const std::string_view id = requestid_view(c->ex.request_id);
  buffer *b = buffer_alloc(&c->lp->bodypool);
  add(b, "HTTP/1.1 ");
  buffer_add_int(b, Config.block_status);
  add(b, " ");
  add(b, block_reason(Config.block_status));
  add(b, "\r\n");
  add(b, SERVER_LINE);
  add(b, HTML_LINE);
  add(b, "Content-Length: ");
  buffer_add_int(b, errorreply_fill_page(nullptr, page, id));
  add(b, "\r\n");
  add(b, CLOSE_END);
  errorreply_fill_page(b, page, id);
  send_reply(c, b);
}

}  // namespace

int errorreply_fill_page(buffer *out, std::string_view page, std::string_view id) {
  int n = 0;
  auto put = [out, &n](std::string_view text) {
    if (out) add(out, text);
    n += static_cast<int>(text.size());
  };
  for (size_t at = 0; at < page.size();) {
    const size_t mark = page.find(REQUEST_ID_MARK, at);
    put(page.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
    if (mark == std::string_view::npos) break;
    // A trusted id is the client's text: escaped, it cannot add markup.
    for (size_t i = 0; i < id.size(); i++) {
      const std::string_view entity = html_entity(id[i]);
      put(entity.empty() ? id.substr(i, 1) : entity);
    }
    at = mark + REQUEST_ID_MARK.size();
  }
  return n;
}

void errorreply_block(client_conn *c) {
  // A refusal no filter claimed: the request broke the protocol or a limit.
  if (c->ex.refused_check == filter_check::none) c->ex.refused_check = filter_check::malformed;
  drop_backend(c);
  if (Config.block_reply == config_block_reply::status) {
    send_block_status(c);
    return;
  }
  buffer *b = buffer_alloc(&c->lp->bodypool);
  add(b, REDIRECT_STATUS);
  add(b, SERVER_LINE);
  add(b, HTML_LINE);
  add(b, "Location: ");
  add(b, Config.blockpage ? Config.blockpage : CONFIG_DEFAULT_BLOCKPAGE);
  add(b, "\r\n");
  add(b, CLOSE_END);
  send_reply(c, b);
}

void errorreply_too_large(client_conn *c) {
  drop_backend(c);
  buffer *b = buffer_alloc(&c->lp->bodypool);
  add(b, TOO_LARGE_STATUS);
  add(b, SERVER_LINE);
  add(b, TEXT_LINE);
  add(b, "Content-Length: ");
  buffer_add_int(b, static_cast<int>(TOO_LARGE_TEXT.size()));
  add(b, "\r\n");
  add(b, CLOSE_END);
  add(b, TOO_LARGE_TEXT);
  send_reply(c, b);
}

void errorreply_error_page(client_conn *c, int status) {
  BR_ASSERT(status == HTTP_STATUS_SERVICE_UNAVAILABLE || status == HTTP_STATUS_NOT_FOUND ||
            status == HTTP_STATUS_BAD_GATEWAY);
  drop_backend(c);
  buffer *b = buffer_alloc(&c->lp->bodypool);
  add(b, status == HTTP_STATUS_SERVICE_UNAVAILABLE ? UNAVAILABLE_STATUS
         : status == HTTP_STATUS_NOT_FOUND         ? NOT_FOUND_STATUS
                                                   : BAD_GATEWAY_STATUS);
  add(b, SERVER_LINE);
  add(b, HTML_LINE);
  add(b, CLOSE_END);
  if (Config.errorpage_size > 0) buffer_add(b, Config.errorpage, Config.errorpage_size);
  send_reply(c, b);
}

// The status page: the keys of the cached replies that are valid now, in
// order. Without a reply cache the list is empty: the page is the head alone.
void errorreply_status_page(client_conn *c) {
  cacheurls *urls = c->lp->cache ? cacheurls_get(c->lp->cache) : nullptr;
  conn_debug(c, "Writing _viewcache_ page to client");
  if (urls) urls->conn = c;
  c->ex.page.urls = urls;
  c->ex.page.position = 0;
  c->ex.answer.outcome = metrics_outcome::own;
  buffer *b = buffer_alloc(&c->lp->replypool);
  add(b, STATUS_PAGE_HEAD);
  adopt_as_reply(c, b);
  replywriter_head(c, b, status_head_written);
}
