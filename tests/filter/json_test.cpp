// The JSON reader of the form check, driven as the core drives it: body
// data through filter_formpost_add, each piece closed by
// filter_formpost_piece_end, with both detection modes. Every body gives
// the same verdict whole, cut at any one offset and byte by byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "http/http.h"

namespace {

// What a body came to: the check that refused it (none, form_sql, xss or
// malformed) and, for an attack, the text the log entry would show.
struct Verdict {
  filter_check check;
  std::string text;
};

class JsonBodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char conf[] = "/tmp/brondell-json-conf-XXXXXX";
    const int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(config_init(conf), 0);  // the default patterns
    unlink(conf);
    filter_init();
  }

  void SetUp() override {
    Config.enable_sec_postsql = 1;
    Config.enable_sec_postxss = 1;
    bufferpool_init(&requestpool, 1024, 16);
    bufferpool_init(&filterpool, 1024, 16);
  }
  void TearDown() override {
    Config.detection = config_detection::patterns;
    Config.body_over_limit = config_over_limit::refuse;
    bufferpool_release(&filterpool);  // fatal when the check kept a window
    bufferpool_release(&requestpool);
  }

  // The body in the given pieces after a JSON head; chunked: no
  // Content-Length, the body ends after the last piece.
  Verdict run(const std::vector<std::string> &pieces, bool chunked = false,
              const char *type = "application/json") {
    size_t length = 0;
    for (const std::string &p : pieces) length += p.size();
    const std::string head =
        std::string("POST /api HTTP/1.1\r\nHost: h\r\nContent-Type: ") + type + "\r\n" +
        (chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(length)) + "\r\n\r\n";
    http_request r{};
    http_parse p{};
    buffer *b = buffer_alloc(&requestpool);
    buffer_add(b, head.data(), static_cast<int>(head.size()));
    http_init_request(&r, b, &p);
    EXPECT_EQ(http_parse_request(&r, &p), http_parse_result::ok);
    filter_check refused = filter_check::none;
    const filter_context ctx{&filterpool, nullptr, &client, &refused};
    EXPECT_EQ(filter_check_head(&r, ctx), filter_head_verdict::pass);
    EXPECT_EQ(r.form_post, 1);
    filter_formpost form{};
    bool attack = false;
    for (size_t i = 0; i < pieces.size() && !attack; i++) {
      const std::string &piece = pieces[i];
      attack = filter_formpost_add(&form, &r, piece.data(), static_cast<int>(piece.size()), ctx) ==
                   filter_result::attack ||
               filter_formpost_piece_end(&form, &r, i + 1 == pieces.size(), ctx) == filter_result::attack;
    }
    if (pieces.empty())  // a chunked body with no data: its last chunk alone
      attack = filter_formpost_piece_end(&form, &r, true, ctx) == filter_result::attack;
    Verdict v{attack ? refused : filter_check::none, ""};
    EXPECT_EQ(attack, refused != filter_check::none);
    // A malformed body has no attack text and so no log entry.
    if (refused == filter_check::malformed) {
      EXPECT_EQ(r.attack, nullptr);
    }
    if (r.attack) v.text.assign(r.attack, static_cast<size_t>(r.attack_len));
    filter_formpost_reset(&form);
    http_free_request(&r);
    return v;
  }

  // The check of the body whole, then the same check of every split: at each
  // one offset and byte by byte. The text is that of the whole body.
  Verdict every_split(const std::string &body) {
    const Verdict whole = run({body});
    for (size_t cut = 1; cut < body.size(); cut++)
      EXPECT_EQ(run({body.substr(0, cut), body.substr(cut)}).check, whole.check) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(run(bytes).check, whole.check) << "byte by byte";
    return whole;
  }

  bufferpool requestpool;
  bufferpool filterpool;
  sockaddr_in6 client{};
};

constexpr auto PASS = filter_check::none;
constexpr auto SQL = filter_check::form_sql;
constexpr auto XSS = filter_check::xss;
constexpr auto BAD = filter_check::malformed;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(JsonBodyTest, KeysAndStringValuesGoToTheChecks) {
  struct Case {
    const char *name;
    std::string body;
    Verdict patterns, tokens;
  } cases[] = {
      {"a harmless object",
       R"({"name":"O'Brien","age":42,"tags":["a","b"],"ok":true,"none":null,"n":-1.5e+3})",
       {PASS, ""},
       {PASS, ""}},
      {"nested, empty containers, whitespace",
       " {\"a\" : {\"b\":[ {\"c\":\"d\"} ,[]]}, \"e\":{}\t}\r\n",
       {PASS, ""},
       {PASS, ""}},
      {"every number and literal",
       "[0,-0,1.5,-2e10,3E-2,4e+1,10.25E2,true,false,null]",
       {PASS, ""},
       {PASS, ""}},
      {"a text that is one number", "12", {PASS, ""}, {PASS, ""}},
      {"the deepest nesting", nested(64), {PASS, ""}, {PASS, ""}},
      {"separators in strings", R"({"k=v&x":"fish & chips = 5 \u20ac"})", {PASS, ""}, {PASS, ""}},
      // One rule writes the patterns' text: "key=", and "value&" for any
      // value not a container, strings as their text.
      {"attack in a value",
       R"({"id":7,"q":"1' or 1=1--"})",
       {SQL, "id=&q=1' or 1=1--&"},
       {SQL, "1' or 1=1--"}},
      {"attack in a key", R"({"1' or 1=1--":"v"})", {SQL, "1' or 1=1--=v&"}, {SQL, "1' or 1=1--"}},
      {"attack in an array",
       R"([["x",{"y":["1' or 1=1--"]}]])",
       {SQL, "x&y=1' or 1=1--&"},
       {SQL, "1' or 1=1--"}},
      {"a top-level string", R"("1' or 1=1--")", {SQL, "1' or 1=1--&"}, {SQL, "1' or 1=1--"}},
      {"\\u0027 spells a quote",
       R"({"q":"1\u0027 or 1=1--"})",
       {SQL, "q=1' or 1=1--&"},
       {SQL, "1' or 1=1--"}},
      {"every escape",
       R"(["\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00","1' or 1=1--"])",
       {SQL, "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80&1' or 1=1--&"},
       {SQL, "1' or 1=1--"}},
      {"markup in a value",
       R"({"c":"<script>alert(1)</script>"})",
       {XSS, "c=<script>alert(1)</script>&"},
       {XSS, "<script>alert(1)</script>"}},
      // A body that breaks behind an attack is refused as the attack, so
      // that a stray byte does not keep it out of the attack log.
      {"an attack, then a stray brace",
       R"({"q":"1' or 1=1--"}})",
       {SQL, "q=1' or 1=1--&"},
       {SQL, "1' or 1=1--"}},
      {"an attack, then a control byte in its string",
       "{\"q\":\"1' or 1=1-- \x01\"}",
       {SQL, "q=1' or 1=1-- "},
       {SQL, "1' or 1=1-- "}},
      {"\\u003c spells markup",
       R"j({"c":"\u003cscript\u003ealert(1)"})j",
       {XSS, "c=<script>alert(1)&"},
       {XSS, "<script>alert(1)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (config_detection mode : {config_detection::patterns, config_detection::tokens}) {
      SCOPED_TRACE(mode == config_detection::patterns ? "patterns" : "tokens");
      Config.detection = mode;
      const Verdict &want = mode == config_detection::patterns ? c.patterns : c.tokens;
      const Verdict got = every_split(c.body);
      EXPECT_EQ(got.check, want.check);
      EXPECT_EQ(got.text, want.text);
    }
  }
  // A +json type is read the same way.
  EXPECT_EQ(run({R"({"q":"1' or 1=1--"})"}, false, "application/problem+json").check, SQL);
}

TEST_F(JsonBodyTest, MalformedBodiesAreRefusedUnlogged) {
  const std::string cases[] = {
      " \r\n\t",
      "{",
      "[1,2",
      R"({"a")",
      R"({"a"})",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a":1,})",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1]]",
      R"({"a":1])",
      "[}",
      "{'a':1}",
      "{a:1}",
      R"({"a":1}x)",
      R"({"a":1}{})",
      "1 2",
      "01",
      "1.",
      ".5",
      "-",
      "-a",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "tru",
      "True",
      "nul",
      "nulll",
      "[NaN]",
      R"("unterminated)",
      R"(["\q"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      R"(["\ud800"])",
      R"(["\ud800x"])",
      R"(["\ud800\n"])",
      R"(["\ud800\u0041"])",
      R"(["\ud800\ud800"])",
      R"(["\udc00"])",
      std::string("[\"a\x01") + "b\"]",
      "[\"a\nb\"]",
      std::string("[\"a\0b\"]", 6),
      "\xEF\xBB\xBF{}",
      nested(65),
  };
  for (const std::string &body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    for (config_detection mode : {config_detection::patterns, config_detection::tokens}) {
      Config.detection = mode;
      EXPECT_EQ(every_split(body).check, BAD);
    }
  }
}

// The end of the body decides whether a text is complete; the examined limit
// does not: what lies past it was not read.
TEST_F(JsonBodyTest, BodyEndAgainstTheExaminedLimit) {
  EXPECT_EQ(run({}, true).check, PASS);  // no data at all
  EXPECT_EQ(run({"[\"a\","}, true).check, BAD);
  EXPECT_EQ(run({"[\"a\"]"}, true).check, PASS);
  // What the first limit bytes show, with the rest passed on unexamined.
  Config.body_over_limit = config_over_limit::pass;
  const std::string pad(FILTER_FORM_LIMIT, 'x');
  for (config_detection mode : {config_detection::patterns, config_detection::tokens}) {
    SCOPED_TRACE(mode == config_detection::patterns ? "patterns" : "tokens");
    Config.detection = mode;
    EXPECT_EQ(run({"[\"" + pad + "\"]"}).check, PASS);  // cut in a string
    // The limit falls inside an escape; the rest is not read.
    EXPECT_EQ(run({"[\"" + pad.substr(5) + "\\u0", "041\"]"}).check, PASS);
    EXPECT_EQ(run({"[\"" + pad + "\",\"1' or 1=1--\"]"}).check, PASS);  // the attack is past the limit
    EXPECT_EQ(run({"{\"q\":\"1' or 1=1--\",\"p\":\"" + pad + "\"}"}).check, SQL);
    EXPECT_EQ(run({"[1,", pad}).check, BAD);  // broken before the limit
  }
}

}  // namespace
