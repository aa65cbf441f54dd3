#pragma once
// The proxy's own replies: the block reply, "413 Content Too Large",
// "503 Service Unavailable" and "404 Not Found" with the error page, and the
// cache status page. All
// of them close the client connection once written.

#include <string_view>

#include "core/conn.h"

// The block reply for a refused or malformed request: by block_reply, the
// redirect to the blockpage URL, or block_status with the blockpage_file (or
// a page of our own) naming the request id.
void errorreply_block(client_conn *c);
// Appends page to out with every "{request_id}" replaced by id, HTML-escaped;
// with a null out only counts. Returns the bytes the page comes to.
int errorreply_fill_page(buffer *out, std::string_view page, std::string_view id);
// 413 with a short text of its own, for a form body over body_inspect_limit.
void errorreply_too_large(client_conn *c);
// 503 or 404 with the error page.
void errorreply_error_page(client_conn *c, int status);
void errorreply_status_page(client_conn *c);
