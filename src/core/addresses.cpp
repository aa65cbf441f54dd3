/*
 * Classifies socket addresses for callers that must recognise the proxy itself. own_addresses_init
 * takes a snapshot of the interface addresses and the host name's address; it reads
 * Config.hostname, so config_init must have run first. After that the tests only read the snapshot
 * and Config, without system calls or locks. The listener test first reduces both sides to one
 * plain form, while the other tests look at the raw address.
 */
#include "core/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <cstring>

#include "conf/conf.h"

namespace {

const in_addr *ipv4_of(const sockaddr_28 *a) { return &reinterpret_cast<const sockaddr_in *>(a)->sin_addr; }

// A listen on the any-address is reached through every interface address.
void read_own_interfaces(std::vector<sockaddr_28> *out) {
  // Cleared first, so a failed getifaddrs leaves an empty list rather than stale entries.
  out->clear();
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs *i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_28 a{};
    // The copy length follows the family, because an IPv4 entry is shorter than the 28-byte slot;
    // the remainder stays zero.
    std::memcpy(&a, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out->push_back(a);
  }
  freeifaddrs(list);
}

// An address as a connect sees it: an IPv4-mapped IPv6 address reaches the
// IPv4 address inside it.
struct plain_address {
  int family;
  unsigned char bytes[16];
  uint16_t port;  // network order
};

plain_address plain(const sockaddr_28 *a) {
  plain_address p{};
  p.family = a->sin6_family;
  if (p.family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
    std::memcpy(p.bytes, &v4->sin_addr, 4);
    p.port = v4->sin_port;
  } else if (p.family == AF_INET6) {
    p.port = a->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.bytes, a->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(p.bytes, &a->sin6_addr, 16);
    }
  }
  return p;
}

// Ports are left out on purpose: interface addresses carry no listening port.
bool same_host(const plain_address &a, const plain_address &b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

bool is_any(const plain_address &a) {
  constexpr unsigned char zero[16] = {};
  return std::memcmp(a.bytes, zero, a.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

void own_addresses_init(own_addresses *own) {
  read_own_interfaces(&own->interfaces);
  own->host.s_addr = 0;
  // The result lives in the resolver's static storage, so the address is copied out.
  hostent *h = gethostbyname(Config.hostname);
  if (h && h->h_addrtype == AF_INET && h->h_addr_list[0])
    std::memcpy(&own->host, h->h_addr_list[0], sizeof own->host);
}

bool is_localhost(const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET) return ipv4_of(a)->s_addr == htonl(INADDR_LOOPBACK);
  if (a->sin6_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  return false;
}

bool is_loopback_target(const sockaddr_28 *a) {
  auto v4_local = [](const unsigned char *b) { return b[0] == 127 || (b[0] | b[1] | b[2] | b[3]) == 0; };
  if (a->sin6_family == AF_INET)
    return v4_local(reinterpret_cast<const unsigned char *>(&ipv4_of(a)->s_addr));
  if (a->sin6_family == AF_INET6) {
    const in6_addr *v6 = &a->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(v6) || IN6_IS_ADDR_V4COMPAT(v6)) return v4_local(v6->s6_addr + 12);
    return false;
  }
  // Anything that is neither family is never a reachable target.
  return true;
}

bool is_own_listener(const own_addresses *own, const sockaddr_28 *a) {
  const plain_address target = plain(a);
  if (target.family != AF_INET && target.family != AF_INET6) return false;
  for (int i = 0; i < Config.num_listen; i++) {
    const plain_address l = plain(&Config.listen[i]);
    // Both ports are in network order and compare without conversion.
    if (l.port != target.port) continue;
    if (!is_any(l)) {
      if (same_host(l, target)) return true;
      continue;
    }
    // An IPv4 any-address listener takes IPv4 only; an IPv6 one takes both
    // families.
    if (l.family == AF_INET && target.family != AF_INET) continue;
    // The port already matched, so the host alone decides here.
    for (const sockaddr_28 &mine : own->interfaces)
      if (same_host(plain(&mine), target)) return true;
  }
  return false;
}

bool is_own_host(const own_addresses *own, const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET && ipv4_of(a)->s_addr == htonl(INADDR_LOOPBACK)) return true;
  for (int i = 0; i < Config.num_listen; i++) {
    const sockaddr_28 *l = &Config.listen[i];
    if (l->sin6_family != a->sin6_family) continue;
    if (a->sin6_family == AF_INET && ipv4_of(l)->s_addr == ipv4_of(a)->s_addr) return true;
    if (a->sin6_family == AF_INET6 && std::memcmp(&l->sin6_addr, &a->sin6_addr, sizeof(in6_addr)) == 0)
      return true;
  }
  if (a->sin6_family != AF_INET) return false;
  // Zero marks a failed lookup and must not match a client address of 0.0.0.0.
  return own->host.s_addr != 0 && own->host.s_addr == ipv4_of(a)->s_addr;
}
