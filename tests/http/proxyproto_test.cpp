/*
 * Checks the parser of PROXY protocol headers, versions 1 and 2, against one table of inputs. Each
 * case holds raw bytes, the result they must give and, for a header that is accepted, its length
 * and its source address as text. One test parses each input whole and compares these; the other
 * walks the same table and cuts the accepted headers at each shorter length. The table is built
 * from the constants and the v2() helper above it, so these must stay defined first: globals of
 * one translation unit are initialised in order.
 */
#include "http/proxyproto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

// The length is given because the fifth byte is NUL: without it the string would end after four
// bytes.
const std::string V2_SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command and family/transport bytes, then the body
// behind its length.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string &body) {
  std::string h = V2_SIG;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  // The length goes high byte first: a 216-byte body gives 0x00 0xd8, and V4_BODY with the TLV, 18
  // bytes, gives 0x00 0x12.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

// IPv4 192.0.2.7:56324 -> 10.0.0.1:80.
const std::string V4_BODY = "\xc0\x00\x02\x07\x0a\x00\x00\x01\xdc\x04\x00\x50"s;
// IPv6 2001:db8::7:443 -> 2001:db8::1:8443.
const std::string V6_BODY =
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07"s
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"s
    "\x01\xbb\x20\xfb"s;
// A TLV (type 0x04, NOOP, 3 bytes), which is skipped.
const std::string TLV = "\x04\x00\x03xyz"s;

std::string source_text(const proxyproto_header &h) {
  char text[INET6_ADDRSTRLEN];
  const sockaddr_in6 &a = h.source;
  // The source is stored in room for a sockaddr_in6 but may hold a sockaddr_in, so the family has
  // to be read before either set of address fields.
  if (a.sin6_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  std::string out = "[";
  out += text;
  out += "]:";
  return out + std::to_string(ntohs(a.sin6_port));
}

struct Case {
  const char *name;
  std::string input;  // the header, then (for ok) the first bytes of the request
  proxyproto_result result;
  // Refused cases leave length and source at these defaults, and the test does not compare them.
  int length = 0;           // ok only
  std::string source = {};  // ok only; "" for none
};

// Put behind a header, this shows that the reported length stops at the header's end and does not
// cover the request.
const std::string REQUEST = "GET / HTTP/1.1\r\n";
// The text before the filler is 14 bytes and the line end 2, so the line is exactly
// PROXYPROTO_V1_MAX long; the too-long case takes off 15 and is one byte over.
const std::string V1_FULL = "PROXY UNKNOWN " + std::string(PROXYPROTO_V1_MAX - 16, 'x') + "\r\n";

const Case CASES[] = {
    {"v1 IPv4", "PROXY TCP4 192.0.2.7 10.0.0.1 56324 80\r\n" + REQUEST, proxyproto_result::ok, 40,
     "192.0.2.7:56324"},
    {"v1 IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 8443\r\n" + REQUEST, proxyproto_result::ok, 45,
     "[2001:db8::7]:443"},
    {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n" + REQUEST, proxyproto_result::ok, 15, ""},
    {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::2 1 2\r\n", proxyproto_result::ok, 27, ""},
    {"v1 of exactly the longest length", V1_FULL, proxyproto_result::ok, PROXYPROTO_V1_MAX, ""},
    {"v1 one byte too long", "PROXY UNKNOWN " + std::string(PROXYPROTO_V1_MAX - 15, 'x') + "\r\n",
     proxyproto_result::bad},
    {"v1 without end within the bound", "PROXY TCP4 " + std::string(200, '1'), proxyproto_result::bad},
    {"v1 line feed without carriage return", "PROXY TCP4 192.0.2.7 10.0.0.1 1 80\n", proxyproto_result::bad},
    {"v1 IPv6 address under TCP4", "PROXY TCP4 2001:db8::7 10.0.0.1 1 80\r\n", proxyproto_result::bad},
    {"v1 IPv4 address under TCP6", "PROXY TCP6 192.0.2.7 ::1 1 80\r\n", proxyproto_result::bad},
    {"v1 port over 65535", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 80\r\n", proxyproto_result::bad},
    {"v1 port of six digits", "PROXY TCP4 192.0.2.7 10.0.0.1 000080 80\r\n", proxyproto_result::bad},
    {"v1 signed port", "PROXY TCP4 192.0.2.7 10.0.0.1 +1 80\r\n", proxyproto_result::bad},
    {"v1 two spaces", "PROXY TCP4 192.0.2.7  10.0.0.1 1 80\r\n", proxyproto_result::bad},
    {"v1 field missing", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n", proxyproto_result::bad},
    {"v1 field too many", "PROXY TCP4 192.0.2.7 10.0.0.1 1 80 9\r\n", proxyproto_result::bad},
    {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 1 80\r\n", proxyproto_result::bad},
    {"v1 UNKNOWN glued to more", "PROXY UNKNOWNX\r\n", proxyproto_result::bad},
    {"v1 in lower case", "proxy TCP4 192.0.2.7 10.0.0.1 1 80\r\n", proxyproto_result::bad},
    {"v2 IPv4 with a TLV", v2(0x21, 0x11, V4_BODY + TLV) + REQUEST, proxyproto_result::ok, 16 + 12 + 6,
     "192.0.2.7:56324"},
    {"v2 IPv6", v2(0x21, 0x21, V6_BODY) + REQUEST, proxyproto_result::ok, 16 + 36, "[2001:db8::7]:443"},
    {"v2 LOCAL keeps the connection's address", v2(0x20, 0x11, V4_BODY) + REQUEST, proxyproto_result::ok,
     16 + 12, ""},
    {"v2 LOCAL without addresses", v2(0x20, 0x00, ""), proxyproto_result::ok, 16, ""},
    {"v2 unspecified family", v2(0x21, 0x00, TLV), proxyproto_result::ok, 16 + 6, ""},
    {"v2 unix family", v2(0x21, 0x31, std::string(216, '/')), proxyproto_result::ok, 16 + 216, ""},
    {"v2 of the longest length", v2(0x21, 0x11, V4_BODY + std::string(PROXYPROTO_V2_MAX_BODY - 12, '\0')),
     proxyproto_result::ok, PROXYPROTO_MAX, "192.0.2.7:56324"},
    {"v2 length over the bound, before its body came", v2(0x21, 0x11, "").substr(0, 14) + "\x03\xf1"s,
     proxyproto_result::bad},
    {"v2 version 1", v2(0x11, 0x11, V4_BODY), proxyproto_result::bad},
    {"v2 command 2", v2(0x22, 0x11, V4_BODY), proxyproto_result::bad},
    {"v2 datagram transport", v2(0x21, 0x12, V4_BODY), proxyproto_result::bad},
    {"v2 family 4", v2(0x21, 0x41, V4_BODY), proxyproto_result::bad},
    {"v2 IPv4 body too short", v2(0x21, 0x11, V4_BODY.substr(0, 8)), proxyproto_result::bad},
    {"v2 IPv6 body too short", v2(0x21, 0x21, V4_BODY), proxyproto_result::bad},
    {"v2 signature wrong in its last byte", "\r\n\r\n\0\r\nQUIT\r"s + REQUEST, proxyproto_result::bad},
    {"an HTTP request", REQUEST, proxyproto_result::bad},
    {"a request line beginning like v1", "PROXI / HTTP/1.1\r\n", proxyproto_result::bad},
    {"empty lines before a request", "\r\n\r\nGET", proxyproto_result::bad},
};

TEST(ProxyProto, HeadersOfBothVersionsAreReadOrRefused) {
  for (const Case &c : CASES) {
    SCOPED_TRACE(c.name);
    proxyproto_header h{};
    ASSERT_EQ(proxyproto_parse(c.input.data(), static_cast<int>(c.input.size()), &h), c.result);
    if (c.result != proxyproto_result::ok) continue;
    EXPECT_EQ(h.length, c.length);
    // An accepted header may still carry no source, as with UNKNOWN, LOCAL or the unix family; an
    // empty string in the table stands for that.
    EXPECT_EQ(h.has_source, !c.source.empty());
    if (h.has_source) {
      EXPECT_EQ(source_text(h), c.source);
    }
  }
}

// However the header is split over reads, each beginning of a valid one
// asks for more, and the whole is read the same.
TEST(ProxyProto, EveryBeginningOfAValidHeaderAsksForMore) {
  for (const Case &c : CASES) {
    if (c.result != proxyproto_result::ok) continue;
    SCOPED_TRACE(c.name);
    // Starts at no bytes at all and stops one short of the header. The array holds the later bytes
    // too, so the parser has to go by n alone.
    for (int n = 0; n < c.length; n++) {
      proxyproto_header h{};
      // The first four bytes of a v2 header, two line ends, ask for more here, while the table
      // refuses them when GET follows: the fifth byte decides.
      ASSERT_EQ(proxyproto_parse(c.input.data(), n, &h), proxyproto_result::more) << n << " bytes";
    }
  }
}

}  // namespace
