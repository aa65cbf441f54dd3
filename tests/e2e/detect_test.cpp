// The proxy with `detection tokens`: sample attacks refused with the block
// redirect and logged, in a URL, in a chunked form body split at many
// points and in a Cookie; their look-alikes reach the backend untouched.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Puts encoded attacks and harmless look-alikes through a proxy and checks the client's reply, the
// bytes the backend got and the attack log. Form bodies are cut twice: chunked() frames them as
// HTTP chunks, then send_pieces() splits those wire bytes without regard to chunk borders, so
// escapes and length lines can arrive in parts. A refusal ends the client connection, so the next
// request needs a new one.
std::string chunked(std::string_view body, size_t size) {
  std::string out;
  char len[16];
  // The size must be above zero, or i would not advance. An empty body skips the loop and gives
  // only the closing zero chunk.
  for (size_t i = 0; i < body.size(); i += size) {
    const std::string_view part = body.substr(i, size);
    // The length line is hexadecimal: a part of 64 bytes gives "40".
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + std::string(part) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

constexpr char FORM_HEAD[] =
    "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

const std::vector<std::string> TOKENS_AND_XSS = {"detection tokens", "enable_sec_xss yes",
                                                 "enable_sec_postxss yes", "enable_sec_cookiexss yes"};

}  // namespace

TEST(Detect, SampleAttacksRefusedInEveryPlace) {
  // Lines of the sample files, percent-encoded as there.
  const std::string sql = "1%27%20and%20char(124)%2Buser%2Bchar(124)%3D0%20and%20%27%25%27%3D%27";
  const std::string xss = "%3Cx%20contenteditable%20onblur%3Dalert(1)%3Elose%20focus!";
  Trio t(TOKENS_AND_XSS);
  ASSERT_TRUE(t.proxy.started);
  Proxy &proxy = t.proxy;
  t.c.send(get("/s?page=2&q=" + sql, "h"));
  EXPECT_EQ(check_block_redirect(t.c.read_to_eof()), "");
  // The log holds the decoded value, so %2B appears as a plus sign; the newline in the expected
  // text pins down where the value ends.
  EXPECT_TRUE(proxy.wait_log("{DenyData}:/s?page=2&q=1' and char(124)+user+char(124)=0 and '%'='\n"))
      << proxy.attack_log();
  t.reconnect();
  t.c.send(get("/c", "h", "Cookie: theme=dark; note=" + xss + "\r\n"));
  EXPECT_EQ(check_block_redirect(t.c.read_to_eof()), "");
  EXPECT_TRUE(
      proxy.wait_log("Cookie XSS Attack:http://h/c\n{AttackIP}:127.0.0.1\n{DenyData}:<x contenteditable"))
      << proxy.attack_log();
  EXPECT_FALSE(t.be.has_pending_connection()) << "a refused request reached the backend";
  // A chunked form body cut at many points: refused before the whole attack
  // reaches the backend.
  const std::string body = "name=Ann+O%27Brien&q=" + sql + "&more=" + std::string(3000, 'x');
  for (const size_t piece : {size_t(1), size_t(5), size_t(17), size_t(400)}) {
    SCOPED_TRACE(piece);
    Client c(proxy);
    c.send(FORM_HEAD);
    // The connection is accepted before a byte of the body is sent: the proxy passes the head on
    // first and has to refuse midway through the body.
    BackendConn bc = t.be.accept();
    ASSERT_GE(bc.fd, 0);
    EXPECT_EQ(bc.read_head().substr(0, 17), "POST /f HTTP/1.1\r");
    c.send_pieces(chunked(body, 64), piece);
    EXPECT_EQ(check_block_redirect(c.read_to_eof()), "");
    const std::string forwarded = bc.read_to_eof();
    EXPECT_TRUE(bc.eof);
    EXPECT_EQ(forwarded.find("%3D0%20and%20%27%25%27%3D%27&more"), std::string::npos)
        << "the whole attack reached the backend";
  }
  EXPECT_TRUE(proxy.wait_log("Post SQL Attack:http://h/f\n{AttackIP}:127.0.0.1\n{DenyData}:1' and char(124)"))
      << proxy.attack_log();
}

TEST(Detect, LookAlikesPass) {
  // Decoded, this is 1950's dresses, with a lone quote; the next one is I <3 <3 THE DOCTOR, with
  // opening angle brackets that start no tag.
  const std::string search = "1950%27s%20dresses";                  // from benign.txt
  const std::string markup = "I%20%3C3%20%3C3%20THE%20DOCTOR";     // from benign.txt
  Trio t(TOKENS_AND_XSS);
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(
      t.forward(get("/s?q=" + search + "&r=" + markup, "h", "Cookie: who=O%27connors%20UNION%20selected\r\n"))
          .start_line,
      "GET /s?q=" + search + "&r=" + markup + " HTTP/1.1");
  ASSERT_GE(t.bc.fd, 0);
  EXPECT_EQ(t.answer(ok_reply("found")).body, "found");

  const std::string body = "q=" + search + "&note=" + markup;
  t.reconnect();
  t.c.send(FORM_HEAD);
  t.c.send_pieces(chunked(body, 7), 3);
  t.bc = t.be.accept();
  ASSERT_GE(t.bc.fd, 0);
  EXPECT_EQ(t.bc.read_request().body, body);
  EXPECT_EQ(t.answer(ok_reply("saved")).body, "saved");
  // Checked last, after both exchanges are complete, so an entry from either the URL, the cookie
  // or the form would show.
  EXPECT_EQ(t.proxy.attack_log(), "");
}
