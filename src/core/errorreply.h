#pragma once
// The proxy's own replies: the block redirect, "413 Content Too Large",
// "503 Service Unavailable" and "404 Not Found" with the error page, and the
// cache status page. All
// of them close the client connection once written.

#include "core/conn.h"

// The block redirect to the block page, for a refused or malformed request.
void errorreply_block_redirect(client_conn *c);
// 413 with a short text of its own, for a form body over body_inspect_limit.
void errorreply_too_large(client_conn *c);
// 503 or 404 with the error page.
void errorreply_error_page(client_conn *c, int status);
void errorreply_status_page(client_conn *c);
