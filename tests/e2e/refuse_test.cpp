// Requests the proxy answers itself with the block redirect: attacks found by
// the filters, malformed and oversized heads, and form bodies however they
// are split, chunked or padded.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "http/chunked.h"

using namespace e2e;

namespace {

// The body data in what a backend received of a chunked body, however much
// of it came.
std::string chunk_data(const std::string &framed) {
  std::string data;
  // The callback captures nothing and reaches data through the void pointer passed as the last
  // argument. The decoder's result is ignored, because the framing may stop before its last chunk
  // when the proxy cut the body.
  chunkdecoder d;
  chunked_init(&d);
  chunked_decode(
      &d, framed.data(), static_cast<int>(framed.size()),
      [](void *arg, const char *p, int n) { static_cast<std::string *>(arg)->append(p, static_cast<size_t>(n)); },
      &data);
  return data;
}

std::string form_post(std::string_view body, std::string_view url = "/f") {
  // Builds the head only. The body just sets Content-Length, so the caller must send those bytes
  // itself, in the same write or in later pieces.
  return "POST " + std::string(url) +
         " HTTP/1.1\r\nHost: h\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n";
}

}  // namespace

TEST(Refuse, AttacksAndMalformedRequestsGetTheBlockRedirect) {
  struct Case {
    std::string request;
    std::string log;  // expected attack log text, "" for none
  };
  // The URL is logged as it was sent and the matched data decoded: %27 becomes a quote, %20 and +
  // become spaces. The cases put and PUTS expect the same PUT label, so neither lower case nor a
  // longer method name gets by. The last URL is a slash and 2048 letters, 2049 bytes, one over the
  // limit.
  const Case cases[] = {
      {get("/a?id=1%27%20or%201=1", "www.example.com", "Connection: keep-alive\r\n"),
       "GET SQL Attack:http://www.example.com/a?id=1%27%20or%201=1\n{AttackIP}:127.0.0.1\n"
       "{DenyData}:/a?id=1' or 1=1\n"},
      {"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HTTP PUT Attack:http://h/x\n"},
      {"put /y HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP PUT Attack:http://h/y\n"},
      {"PUTS /z HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP PUT Attack:http://h/z\n"},
      {get("/c", "h", "Cookie: q=1+union+select+pass+from+users\r\n"),
       "Cookie SQL Attack:http://h/c\n{AttackIP}:127.0.0.1\n{DenyData}:q=1 union select pass from users\n"},
      {"NONSENSE\r\n\r\n", ""},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", ""},
      {get(std::string("/") += std::string(2048, 'u')), ""},  // URL over the default limit of 2048
  };
  // One proxy and its attack log serve all the cases, so the PUT cases use different paths to keep
  // their expected entries apart.
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    // The block redirect ends its connection, so each case needs a new one.
    t.reconnect();
    t.c.send(k.request);
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_FALSE(t.be.has_pending_connection()) << "a refused request reached the backend";
    if (!k.log.empty()) {
      EXPECT_TRUE(t.proxy.wait_log(k.log)) << t.proxy.attack_log();
    }
  }
}

TEST(Refuse, OptionalFiltersFollowTheirSwitches) {
  struct Case {
    const char *url;
    const char *label;
  };
  const Case cases[] = {
      {"/s?q=%3Cb%3Ehi", "XSS Attack:"},
      {"/s?a=1;b=2", "Overflow Or Special Attack:"},
      {"/s?a=%5C", "Overflow Or Special Attack:"},
  };
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "switches on" : "switches off");
    std::string yes = on ? "yes" : "no";
    // The switches are given in the configuration the proxy starts with, so each state gets its
    // own proxy.
    Trio t({"enable_sec_xss " + yes, "enable_sec_overflow " + yes});
    ASSERT_TRUE(t.proxy.started);
    for (const Case &k : cases) {
      SCOPED_TRACE(k.url);
      t.reconnect();
      if (on) {
        t.c.send(get(k.url));
        EXPECT_EQ(blocked(t.c), "");
        EXPECT_TRUE(t.proxy.wait_log(k.label));
      } else {
        // Comparing with the raw URL also shows that the escapes and the bare semicolon are
        // forwarded unchanged.
        EXPECT_EQ(t.forward(get(k.url)).start_line, std::string("GET ") + k.url + " HTTP/1.1");
        ASSERT_GE(t.bc.fd, 0);
        EXPECT_EQ(t.answer(ok_reply("fine")).body, "fine");
      }
    }
    // An encoded ';' passes the raw special-character check either way.
    t.reconnect();
    // With the switch on, a bare ; and the encoded backslash %5C are both refused above, while %3b
    // still goes through. Reaching the backend is all that is asked here, so no reply is sent.
    t.forward(get("/s?a=1%3bb"));
    EXPECT_GE(t.bc.fd, 0);
  }
}

// The inspected headers are read in both modes: a refusal is logged under
// its own label with the decoded value, an ordinary browser passes.
TEST(Refuse, InspectedHeaders) {
  // Ordinary values that hold semicolons, parentheses, = and &, which the header filters must not
  // take for an attack.
  const std::string browser =
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
      "Referer: https://www.example.com/search?q=shoes&page=2\r\nX-Forwarded-For: 203.0.113.7\r\n";
  for (const char *mode : {"patterns", "tokens"}) {
    SCOPED_TRACE(mode);
    Trio t({"enable_sec_headersql yes", "enable_sec_headerxss yes", std::string("detection ") + mode});
    ASSERT_TRUE(t.proxy.started);
    t.c.send(get("/h", "h", "User-Agent: x%27;exec+xp_cmdshell+%27dir%27--\r\n"));
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_TRUE(t.proxy.wait_log("Header SQL Attack:http://h/h\n{AttackIP}:127.0.0.1\n"
                                 "{DenyData}:x';exec xp_cmdshell 'dir'--\n"))
        << t.proxy.attack_log();
    t.reconnect();
    // The header name is in lower case, so it has to be recognised whatever its case. Both header
    // filters are on, and the label in the log tells which one refused.
    t.c.send(get("/h", "h", "referer: http://h/?q=%3Cscript%3Ealert(1)%3C/script%3E\r\n"));
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_TRUE(t.proxy.wait_log("Header XSS Attack:http://h/h\n{AttackIP}:127.0.0.1\n"
                                 "{DenyData}:http://h/?q=<script>alert(1)</script>\n"))
        << t.proxy.attack_log();
    // Checked before the browser request, which does open a backend connection.
    EXPECT_FALSE(t.be.has_pending_connection()) << "a refused request reached the backend";
    t.reconnect();
    EXPECT_EQ(t.exchange(get("/ok", "h", browser), ok_reply("fine")).body, "fine");
  }
}

TEST(Refuse, HeadGrowsUpTo8192Bytes) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Proxy &proxy = t.proxy;
  for (size_t pad : {900u, 3000u, 8000u}) {
    SCOPED_TRACE(pad);
    t.reconnect();
    std::string request = get("/grow", "h", "X-Pad: " + std::string(pad, 'p') + "\r\n");
    ASSERT_LE(request.size(), 8192u);
    // Pieces of 700 bytes make the head arrive over many writes, at least 12 for the largest pad,
    // so the proxy has to keep what it has and go on reading.
    t.c.send_pieces(request, 700);
    t.bc = t.be.accept();
    Request req = t.bc.read_request();
    EXPECT_EQ(req.header("X-Pad"), std::string(pad, 'p'));
    EXPECT_EQ(t.answer(ok_reply("grown")).body, "grown");
  }
  {
    // 8192 bytes and still no end of the head.
    Client c(proxy);
    std::string request = "GET /big HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // The text so far is 35 bytes, so 8157 letters bring the request to exactly 8192 with no line
    // end after them.
    request += std::string(8192 - request.size(), 'p');
    c.send_pieces(request, 2048);
    EXPECT_EQ(blocked(c), "");
  }
  {
    // 99 header lines are too many.
    std::string extra;
    // These 98 lines and Host make 99. They come to under 1 KiB, so it is the number of lines that
    // gets the request refused, not its size.
    for (int i = 0; i < 98; i++) extra += "X-" + std::to_string(i) + ": v\r\n";
    Client c(proxy);
    c.send(get("/lines", "h", extra));
    EXPECT_EQ(blocked(c), "");
  }
  EXPECT_FALSE(t.be.has_pending_connection());
}

TEST(Refuse, ClientThatClosesMidHeadGetsNothing) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.c.send("GET /half HTTP/1.1\r\nHost: h\r\nX-A:");
  // Only the sending side is closed. The client can still read, so any answer to the half head
  // would show up here.
  t.c.shutdown_write();
  EXPECT_EQ(t.c.read_to_eof(), "");
  EXPECT_TRUE(t.c.eof);
  t.reconnect();
  t.c.send("GET /reset HTTP/1.1\r\nHost:");
  t.c.reset();
  EXPECT_FALSE(t.be.has_pending_connection());
  // The proxy carries on.
  t.reconnect();
  EXPECT_EQ(t.exchange(get("/alive"), ok_reply("yes")).body, "yes");
}

TEST(Refuse, FormBodyWithTheHead) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  std::string body = "a=1'+or+1=1";
  // Head and body go out in one write, so the filter may find the whole body already there when
  // the head is complete.
  t.c.send(form_post(body) + body);
  EXPECT_EQ(blocked(t.c), "");
  // The backend connection was opened, then closed before anything was sent.
  BackendConn bc = t.be.accept();
  if (bc.fd >= 0) {
    // Not even the request head may have reached the backend.
    EXPECT_EQ(bc.read_to_eof(), "");
    EXPECT_TRUE(bc.eof);
  }
  EXPECT_TRUE(t.proxy.wait_log("Post SQL Attack:http://h/f\n{AttackIP}:127.0.0.1\n{DenyData}:a=1' or 1=1\n"))
      << t.proxy.attack_log();
}

// The attack must be refused however the body reaches the proxy; the backend
// never receives the whole body.
TEST(Refuse, FormBodyAfterTheHeadHoweverSplit) {
  // Decodes to name=x' or 1=1.
  const std::string attack = "name=x%27+or+1%3D1";
  struct Case {
    const char *name;
    std::string head_extra;  // "" = Content-Length framing
    std::string body;        // as sent
    size_t piece;
  };
  std::string padding = "pad=" + std::string(20000, 'A') + "&";
  // Frames one chunk with its size in hex: the 9 bytes of name=x%27 become 9, CRLF, the data,
  // CRLF.
  auto chunk = [](std::string_view s) {
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", s.size());
    return std::string(len) + std::string(s) + "\r\n";
  };
  // Pieces of 8 cut the attack into name=x%2, 7+or+1%3 and D1, so both escapes are split. In the
  // 4096 case the attack starts at offset 4093, and the first piece ends after nam. The chunked
  // body is 38 bytes and goes out in one write; there the chunk borders split the word or.
  const Case cases[] = {
      {"one piece", "", attack, 4096},
      {"split at the quote", "", attack, 8},
      {"byte by byte", "", attack, 1},
      {"padded past 8 KiB", "", padding + attack, 1400},
      {"padded across a 4096 boundary", "", std::string(4090, 'b') + "=1&" + attack, 4096},
      {"chunked", "Transfer-Encoding: chunked\r\n",
       chunk("name=x%27") + chunk("+o") + chunk("r+1%3D1") + "0\r\n\r\n", 64},
      {"chunked and padded", "Transfer-Encoding: chunked\r\n",
       chunk(padding) + chunk(attack.substr(0, 9)) + chunk(attack.substr(9)) + "0\r\n\r\n", 3000},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    t.reconnect();
    Client &c = t.c;
    std::string head = "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    head += k.head_extra.empty() ? "Content-Length: " + std::to_string(k.body.size()) + "\r\n" : k.head_extra;
    head += "\r\n";
    c.send(head);
    BackendConn bc = t.be.accept();
    ASSERT_GE(bc.fd, 0);
    // Waiting for the forwarded head before sending any body makes sure the body is inspected
    // after the backend already has the head.
    std::string forwarded = bc.read_head();
    EXPECT_EQ(forwarded.substr(0, 17), "POST /f HTTP/1.1\r");
    c.send_pieces(k.body, k.piece);
    EXPECT_EQ(blocked(c), "");
    // Harmless bytes before the attack may have been passed on, so the rest need not be empty,
    // only shorter than the full body.
    std::string rest = bc.read_to_eof();
    EXPECT_TRUE(bc.eof) << "backend connection not closed";
    // A chunked body goes on in the proxy's own framing: compare its data.
    if (k.head_extra.empty())
      EXPECT_LT(rest.size(), k.body.size()) << "the whole attack reached the backend";
    else
      EXPECT_LT(chunk_data(rest).size(), chunk_data(k.body).size()) << "the whole attack reached the backend";
  }
  EXPECT_TRUE(t.proxy.wait_log("Post SQL Attack:"));
}

TEST(Refuse, HarmlessFormBodiesPass) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  // A quote inside a name is no attack. The second body is 12017 bytes, sent in five pieces, and
  // must arrive complete and still encoded.
  for (const std::string &body :
       {std::string("name=O%27Brien"), "x=" + std::string(12000, 'k') + "&name=O%27Brien"}) {
    SCOPED_TRACE(body.size());
    t.reconnect();
    t.c.send(form_post(body));
    t.c.send_pieces(body, 3000);
    t.bc = t.be.accept();
    Request req = t.bc.read_request();
    EXPECT_TRUE(req.body == body) << "backend got " << req.body.size() << " bytes";
    EXPECT_EQ(t.answer(ok_reply("saved")).body, "saved");
  }
  // Not a form post: the form check does not apply.
  const std::string body = "a=1'+or+1=1";
  t.reconnect();
  // The same body is refused in FormBodyWithTheHead; only the content type differs.
  EXPECT_EQ(t.forward("POST /m HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body)
                .body,
            body);
}

TEST(Refuse, RedirectNamesTheConfiguredBlockPage) {
  Trio t({"blockpage http://block.example.org/firewall.htm"});
  ASSERT_TRUE(t.proxy.started);
  t.c.send(get("/q?x=1'--"));
  // The reply is compared whole, so a change to the Server version, the header order or the
  // headers themselves has to be made here too. It has no body and no Content-Length: the close
  // ends it.
  EXPECT_EQ(t.c.read_to_eof(),
            "HTTP/1.1 302 Moved Temporarily\r\n"
            "Server: Brondell/3.5.1\r\n"
            "Content-Type: text/html\r\n"
            "Location: http://block.example.org/firewall.htm\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(t.c.eof);
}
