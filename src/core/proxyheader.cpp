/*
 * Decides which connections must open with a PROXY protocol header, and takes that header off the
 * first bytes read. The peer's address is matched against the configured networks. Once a header
 * is parsed, the address it names replaces the peer's, and only then is the client limit asked, so
 * that it counts the right address.
 */
#include "core/proxyheader.h"

#include <cstring>

#include "conf/conf.h"
#include "core/clientlimit.h"
#include "http/proxyproto.h"

namespace {

constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int BITS_PER_BYTE = 8;

// Compares whole bytes first, then the bits left over: for a /20, two bytes and the top four bits
// of the third (mask 0xf0). The network's own byte is not masked, so its host bits must be zero.
bool in_network(const config_cidr &n, const uint8_t *addr) {
  const int whole = n.bits / BITS_PER_BYTE;
  if (std::memcmp(n.addr, addr, static_cast<size_t>(whole)) != 0) return false;
  const int rest = n.bits % BITS_PER_BYTE;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00 >> rest);
  return (addr[whole] & mask) == n.addr[whole];
}

}  // namespace

bool proxyheader_expected(const sockaddr_28 *addr) {
  if (Config.num_proxy_sources == 0) return false;
  const uint8_t *v4 = nullptr;
  const uint8_t *v6 = nullptr;
  if (addr->sin6_family == AF_INET) {
    v4 = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
  } else {
    v6 = addr->sin6_addr.s6_addr;
    if (std::memcmp(v6, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) v4 = v6 + sizeof V4_MAPPED_PREFIX;
  }
  for (int i = 0; i < Config.num_proxy_sources; i++) {
    const config_cidr &n = Config.proxy_sources[i];
    // v4 stays null for a plain IPv6 peer, and v6 for an IPv4 one; such networks are skipped.
    const uint8_t *a = n.family == AF_INET ? v4 : v6;
    if (a && in_network(n, a)) return true;
  }
  return false;
}

proxyheader_result proxyheader_take(client_conn *c, buffer *b) {
  proxyproto_header h;
  switch (proxyproto_parse(b->buf, b->size, &h)) {
    case proxyproto_result::more:
      return proxyheader_result::more;
    case proxyproto_result::bad:
      conn_debug(c, "No valid PROXY protocol header from a proxy_protocol_from source.");
      return proxyheader_result::bad;
    case proxyproto_result::ok:
      break;
  }
  if (h.has_source) c->addr = h.source;
  c->proxy_header_due = false;
  // Once per connection, and what follows the header is at most one read.
  b->size -= h.length;
  // The ranges may overlap, hence memmove.
  std::memmove(b->buf, b->buf + h.length, static_cast<size_t>(b->size));
  b->buf[b->size] = 0;
  conn_debug(c, "Client address from the PROXY protocol header.");
  loop *lp = c->lp;
  if (lp->clientlimit && !clientlimit_accept(lp, c->fd, &c->addr)) {
    // The descriptor is closed already: the record is given back without it.
    c->fd = 0;
    conn_close(c);
    return proxyheader_result::closed;
  }
  return proxyheader_result::done;
}
