#pragma once
// Request dispatch: the one decision that sends a finished request on its
// way.

#include "core/conn.h"

// The request asks for the proxy's own status page.
bool dispatch_is_status_page(const http_request *r);
// The intake has ended with `status`: the block redirect, close, the status
// page, a cached reply, or a backend.
void dispatch_request(client_conn *c, conn_status status);
