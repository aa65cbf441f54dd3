#pragma once
// The PROXY protocol header a TCP balancer sends before its client's bytes,
// naming the address the connection really came from. Two forms:
//
//   v1, text, at most PROXYPROTO_V1_MAX bytes with its CRLF:
//     "PROXY TCP4 " SRC " " DST " " SPORT " " DPORT "\r\n"   (IPv4 dotted quads)
//     "PROXY TCP6 " SRC " " DST " " SPORT " " DPORT "\r\n"   (IPv6 text)
//     "PROXY UNKNOWN" anything "\r\n"                          (no address)
//     single spaces; ports are 1 to 5 digits up to 65535.
//   v2, binary: the 12-byte PROXYPROTO_V2_SIGNATURE; a byte of version
//     (high nibble, 2) and command (low nibble: 0 LOCAL, 1 PROXY); a byte of
//     family (high nibble: 0 unspecified, 1 IPv4, 2 IPv6, 3 unix) and
//     transport (low nibble: 1 stream); a 16-bit big-endian length of what
//     follows, at most PROXYPROTO_V2_MAX_BODY: the addresses (IPv4: source,
//     destination, 4 bytes each, then the two ports; IPv6: 16 bytes each,
//     then the ports), then TLVs, which are skipped.
//
// A LOCAL command (the balancer's own health check), a v1 UNKNOWN and a v2
// unspecified or unix family carry no client address: the connection's own
// stands. Anything else, a datagram transport or addresses shorter than the
// family needs, is bad.
//
// proxyproto_parse keeps no state: it looks at the bytes the connection has
// brought so far, and is called again with more of them after `more`. The
// header is small and bounded, so reading it again costs nothing worth a
// resumable scanner. It only parses: who must send one is the caller's.

#include <netinet/in.h>

#include <cstdint>

inline constexpr int PROXYPROTO_V1_MAX = 107;
inline constexpr int PROXYPROTO_V2_FIXED = 16;  // signature, version and command, family, length
inline constexpr int PROXYPROTO_V2_MAX_BODY = 1024 - PROXYPROTO_V2_FIXED;
// The longest header either form may have.
inline constexpr int PROXYPROTO_MAX = PROXYPROTO_V2_FIXED + PROXYPROTO_V2_MAX_BODY;
inline constexpr char PROXYPROTO_V2_SIGNATURE[] = "\r\n\r\n\0\r\nQUIT\n";
inline constexpr int PROXYPROTO_V2_SIGNATURE_LEN = 12;

enum class proxyproto_result : uint8_t {
  ok,    // a whole, valid header; see proxyproto_header
  more,  // a valid beginning: read more and call again
  bad,   // not a header, or a malformed or oversized one
};

struct proxyproto_header {
  int length;       // bytes of the header: the client's own bytes start here
  bool has_source;  // false: keep the connection's own address
  // The client's address and port, family first (an IPv4 one laid out as
  // sockaddr_in), as the connection records keep addresses.
  sockaddr_in6 source;
};

// Fills *out on ok only.
proxyproto_result proxyproto_parse(const char *data, int len, proxyproto_header *out);
