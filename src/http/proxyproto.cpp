/*
 * Recognises a balancer's PROXY header at the start of a connection's bytes and extracts its
 * length and, where it has one, the client's source address. proxyproto_parse picks the text or
 * binary parser by comparing the leading bytes, so a partial prefix asks for more input and a
 * mismatch is refused at once. Each parser starts again from the first byte on every call and
 * keeps nothing between calls. Both write the source through the same two setters, which take the
 * address in network order and the port in host order.
 */
#include "http/proxyproto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";
constexpr std::string_view V1_TCP4 = "TCP4 ";
constexpr std::string_view V1_TCP6 = "TCP6 ";
constexpr std::string_view V1_UNKNOWN = "UNKNOWN";
constexpr int V1_ADDRESS_TEXT_MAX = 39;  // the longest IPv6 text
constexpr int V1_PORT_DIGITS = 5;
constexpr long PORT_MAX = 65535;

constexpr uint8_t V2_VERSION = 0x2;
constexpr uint8_t V2_LOCAL = 0x0;
constexpr uint8_t V2_PROXY = 0x1;
constexpr uint8_t V2_UNSPEC = 0x0;
constexpr uint8_t V2_INET = 0x1;
constexpr uint8_t V2_INET6 = 0x2;
constexpr uint8_t V2_UNIX = 0x3;
constexpr uint8_t V2_STREAM = 0x1;
constexpr int V2_INET_BODY = 12;   // two addresses of 4 bytes, two ports
constexpr int V2_INET6_BODY = 36;  // two addresses of 16 bytes, two ports

// Whether data could still become `want`: every byte present matches.
bool starts_like(const char *data, int len, std::string_view want) {
  // Comparing only the bytes present lets a short read such as "PRO" match "PROXY ". A true result
  // therefore doesn't mean the whole prefix has arrived, and the caller must check len as well.
  const size_t n = std::min(static_cast<size_t>(len), want.size());
  return std::memcmp(data, want.data(), n) == 0;
}

// One space-ended (or, for the last, line-ended) field of a v1 line,
// advancing *p past it and its separator; false when the separator is not
// where it should be.
bool v1_field(const char **p, const char *end, char separator, std::string_view *field) {
  const char *stop = static_cast<const char *>(std::memchr(*p, separator, static_cast<size_t>(end - *p)));
  // An empty field fails too, so two spaces in a row are refused.
  if (stop == nullptr || stop == *p) return false;
  *field = std::string_view(*p, static_cast<size_t>(stop - *p));
  *p = stop + 1;
  return true;
}

bool v1_port(std::string_view text, uint16_t *port) {
  // Five digits keep n at 99999 or less, so the sum can't overflow before the range check. Leading
  // zeros pass: "00080" gives 80.
  if (text.size() > static_cast<size_t>(V1_PORT_DIGITS)) return false;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > PORT_MAX) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

bool v1_address(std::string_view text, int family, void *addr) {
  if (text.size() > static_cast<size_t>(V1_ADDRESS_TEXT_MAX)) return false;
  // inet_pton needs a terminated string and the field is a slice of the input, hence the copy; the
  // size check above leaves room for the NUL.
  char copy[V1_ADDRESS_TEXT_MAX + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return inet_pton(family, copy, addr) == 1;
}

void set_source_v4(proxyproto_header *out, const void *addr, uint16_t port_host_order) {
  // Clears the full sockaddr_in6 first, so the bytes beyond the shorter sockaddr_in are zero.
  out->source = sockaddr_in6{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out->source);
  v4->sin_family = AF_INET;
  std::memcpy(&v4->sin_addr, addr, sizeof v4->sin_addr);
  v4->sin_port = htons(port_host_order);
}

void set_source_v6(proxyproto_header *out, const void *addr, uint16_t port_host_order) {
  out->source = sockaddr_in6{};
  out->source.sin6_family = AF_INET6;
  std::memcpy(&out->source.sin6_addr, addr, sizeof out->source.sin6_addr);
  out->source.sin6_port = htons(port_host_order);
}

proxyproto_result parse_v1(const char *data, int len, proxyproto_header *out) {
  const int scan = std::min(len, PROXYPROTO_V1_MAX);
  const char *lf = static_cast<const char *>(std::memchr(data, '\n', static_cast<size_t>(scan)));
  // Without a line feed in the first 107 bytes no valid line can follow, so waiting ends there; a
  // shorter input may still be completed.
  if (lf == nullptr) return len >= PROXYPROTO_V1_MAX ? proxyproto_result::bad : proxyproto_result::more;
  if (lf == data || lf[-1] != '\r') return proxyproto_result::bad;
  const char *p = data + V1_PREFIX.size();
  const char *end = lf;  // the line without its LF; its CR ends the last field
  const std::string_view rest(p, static_cast<size_t>(end - p));
  const int length = static_cast<int>(lf + 1 - data);
  // rest still holds the CR, so a bare "UNKNOWN\r" has size 8 and index 7 is always within it.
  // Longer text needs a space there, which refuses "UNKNOWNX".
  if (rest.starts_with(V1_UNKNOWN) &&
      (rest.size() == V1_UNKNOWN.size() + 1 || rest[V1_UNKNOWN.size()] == ' ')) {
    out->length = length;
    out->has_source = false;
    return proxyproto_result::ok;
  }
  const bool v4 = rest.starts_with(V1_TCP4);
  if (!v4 && !rest.starts_with(V1_TCP6)) return proxyproto_result::bad;
  // Both family words are five bytes long, so one skip serves either.
  p += V1_TCP4.size();
  std::string_view src, dst, sport, dport;
  // The last field stops at the first CR, and p must then equal end; a CR earlier in the line
  // leaves p short and is refused.
  if (!v1_field(&p, end, ' ', &src) || !v1_field(&p, end, ' ', &dst) || !v1_field(&p, end, ' ', &sport) ||
      !v1_field(&p, end, '\r', &dport) || p != end)
    return proxyproto_result::bad;
  const int family = v4 ? AF_INET : AF_INET6;
  in6_addr source{}, destination{};
  uint16_t source_port = 0, destination_port = 0;
  // The destination is checked for validity only and then dropped.
  if (!v1_address(src, family, &source) || !v1_address(dst, family, &destination) ||
      !v1_port(sport, &source_port) || !v1_port(dport, &destination_port))
    return proxyproto_result::bad;
  if (v4)
    set_source_v4(out, &source, source_port);
  else
    set_source_v6(out, &source, source_port);
  out->length = length;
  out->has_source = true;
  return proxyproto_result::ok;
}

// Big-endian: bytes 0x01 0xBB give 443.
uint16_t read16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

proxyproto_result parse_v2(const char *data, int len, proxyproto_header *out) {
  if (len < PROXYPROTO_V2_FIXED) return proxyproto_result::more;
  const auto *u = reinterpret_cast<const unsigned char *>(data);
  const uint8_t version = u[12] >> 4, command = u[12] & 0xf;
  const uint8_t family = u[13] >> 4, transport = u[13] & 0xf;
  const int body = read16(u + 14);
  // The length limit is tested before waiting for the body, so an oversized header is refused once
  // its 16 fixed bytes are in.
  if (version != V2_VERSION || (command != V2_LOCAL && command != V2_PROXY) || body > PROXYPROTO_V2_MAX_BODY)
    return proxyproto_result::bad;
  if (len < PROXYPROTO_V2_FIXED + body) return proxyproto_result::more;
  // Counts the whole declared body, including anything after the addresses: a body of 12 gives 28.
  out->length = PROXYPROTO_V2_FIXED + body;
  out->has_source = false;
  // LOCAL: whatever the family says, the connection is the balancer's own.
  if (command == V2_LOCAL || family == V2_UNSPEC || family == V2_UNIX) return proxyproto_result::ok;
  const unsigned char *a = u + PROXYPROTO_V2_FIXED;
  if (transport != V2_STREAM) return proxyproto_result::bad;
  if (family == V2_INET && body >= V2_INET_BODY) {
    // The source address comes first and the destination after it, so the source port is at 4 + 4
    // = 8; for IPv6 it is at 16 + 16 = 32.
    set_source_v4(out, a, read16(a + 8));
  } else if (family == V2_INET6 && body >= V2_INET6_BODY) {
    set_source_v6(out, a, read16(a + 32));
  } else {
    return proxyproto_result::bad;
  }
  out->has_source = true;
  return proxyproto_result::ok;
}

}  // namespace

proxyproto_result proxyproto_parse(const char *data, int len, proxyproto_header *out) {
  if (len <= 0) return proxyproto_result::more;
  // The signature contains a NUL, so its length is passed explicitly; a view built from the
  // pointer alone would end there.
  const std::string_view v2(PROXYPROTO_V2_SIGNATURE, PROXYPROTO_V2_SIGNATURE_LEN);
  if (starts_like(data, len, V1_PREFIX))
    return len < static_cast<int>(V1_PREFIX.size()) ? proxyproto_result::more : parse_v1(data, len, out);
  if (starts_like(data, len, v2))
    return len < PROXYPROTO_V2_SIGNATURE_LEN ? proxyproto_result::more : parse_v2(data, len, out);
  return proxyproto_result::bad;
}
