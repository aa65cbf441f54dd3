#pragma once
// Cached replies: a request whose reply is in the reply cache is answered
// from the stored buffers, whole or as the byte range it asked for.

#include "core/conn.h"

// Answers the request from a locked cache entry; the entry is released when
// the exchange ends.
void cachedreply_serve(client_conn *c, cacheditem *item);
