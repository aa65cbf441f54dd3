// The multipart/form-data reader through the form check's entry points, as
// the core calls them: what is examined (names, filenames, the values of
// fields, never a file's content), what is refused as malformed, and that
// no split of the body changes the verdict, in both detection modes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "http/http.h"

namespace {

// The value itself starts with four dashes, so a delimiter line in the body carries six: the "--"
// that DELIMITER puts in front, then "----b0undary".
constexpr char BOUNDARY[] = "----b0undary";
const std::string DELIMITER = std::string("--") + BOUNDARY;
const std::string CLOSE = DELIMITER + "--\r\n";

// One part: its Content-Disposition parameters, other header lines, content.
std::string part(const std::string &params, const std::string &content, const std::string &headers = "") {
  // Header lines passed in must each bring their own CRLF, because the blank line that ends the
  // headers is the single "\r\n" written after them. The CRLF after the content belongs to the
  // delimiter that follows, not to the value, so a part is only complete once another part,
  // DELIMITER or CLOSE is appended.
  return DELIMITER + "\r\nContent-Disposition: form-data; " + params + "\r\n" + headers + "\r\n" + content +
         "\r\n";
}

// The length must be that of the whole body, however many pieces it is later sent in.
std::string head(size_t length, const std::string &type_params) {
  return "POST /u HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; " + type_params +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string with_boundary() { return std::string("boundary=") + BOUNDARY; }

// Each test runs once per detection mode. Config is global, so what a test changes there has to be
// undone in TearDown or it reaches the next test.
class MultipartTest : public ::testing::TestWithParam<config_detection> {
 protected:
  static void SetUpTestSuite() {
    char conf[] = "/tmp/brondell-multipart-conf-XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    // Only the path is needed: config_init is given an empty file, so no setting comes from it.
    close(fd);
    ASSERT_EQ(config_init(conf), 0);
    unlink(conf);
    filter_init();
  }

  void SetUp() override {
    Config.detection = GetParam();
    Config.enable_sec_postsql = 1;
    Config.enable_sec_postxss = 1;
    bufferpool_init(&requestpool, 1024, 16);
    bufferpool_init(&filterpool, 1024, 16);
  }

  void TearDown() override {
    // Restored ahead of the early return below, so that a test which failed fatally does not pass
    // its mode or limit policy on to the next one.
    Config.detection = config_detection::patterns;
    Config.body_over_limit = config_over_limit::refuse;
    // After a fatal failure a buffer may still be out, and releasing its pool would then end the
    // whole run instead of failing one test.
    if (HasFatalFailure()) return;
    bufferpool_release(&filterpool);  // fatal when the window was not given back
    bufferpool_release(&requestpool);
  }

  // The check that refused the body sent in the given pieces (none: it
  // passed); `text` receives the refused text of an attack.
  filter_check verdict(const std::string &body, const std::vector<size_t> &cuts,
                       const std::string &type_params = with_boundary(), std::string *text = nullptr) {
    // The cuts are ascending offsets within the body; one that went backwards or past the end
    // would give a piece of negative length or read outside the string. Each call builds a fresh
    // request, so verdicts do not influence each other.
    const std::string h = head(body.size(), type_params);
    http_request r{};
    http_parse p{};
    buffer *b = buffer_alloc(&requestpool);
    buffer_add(b, h.data(), static_cast<int>(h.size()));
    http_init_request(&r, b, &p);
    EXPECT_EQ(http_parse_request(&r, &p), http_parse_result::ok);
    filter_check refused = filter_check::none;
    const filter_context ctx{&filterpool, nullptr, &client, &refused};
    // The head has to pass even when its boundary is missing or broken: those cases are refused by
    // the body reader below, as malformed.
    EXPECT_EQ(filter_check_head(&r, ctx), filter_head_verdict::pass);
    filter_formpost form{};
    size_t at = 0;
    // One more piece than there are cuts: with cuts {3} and a 10-byte body, the pieces are bytes 0
    // to 2 and 3 to 9. The loop stops at the first refusal, so nothing is fed to a form already
    // refused.
    for (size_t i = 0; i <= cuts.size() && refused == filter_check::none; i++) {
      const size_t end = i < cuts.size() ? cuts[i] : body.size();
      filter_result got = filter_formpost_add(&form, &r, body.data() + at, static_cast<int>(end - at), ctx);
      // The end of a piece is reported only when its bytes passed. The flag is true for the piece
      // that reaches the end of the body, which is where a missing close delimiter can be noticed.
      if (got == filter_result::pass) got = filter_formpost_piece_end(&form, &r, end == body.size(), ctx);
      // A malformed body also comes back as filter_result::attack; only `refused` tells the two
      // apart.
      EXPECT_EQ(got == filter_result::attack, refused != filter_check::none);
      at = end;
    }
    // A malformed body leaves no attack text, so no log entry either.
    EXPECT_EQ(r.attack != nullptr, refused != filter_check::none && refused != filter_check::malformed);
    // Copied out while the form and the request are still live.
    if (text && r.attack) *text = std::string(r.attack, r.attack_len);
    // Gives the window back to filterpool, which TearDown's release depends on.
    filter_formpost_reset(&form);
    http_free_request(&r);
    return refused;
  }

  // The verdict on the body whole, which every split must give too: cut once
  // at each offset, and sent a byte at a time.
  filter_check every_split(const std::string &body, const std::string &type_params = with_boundary()) {
    // For a body of n bytes this makes n + 1 calls to verdict: one whole, n - 1 with a single cut
    // and one byte by byte. Cuts run from 1 to n - 1, so no piece is empty. The work grows with
    // the square of the length, so bodies should stay short.
    const filter_check whole = verdict(body, {}, type_params);
    for (size_t k = 1; k < body.size(); k++) EXPECT_EQ(verdict(body, {k}, type_params), whole) << "cut at " << k;
    std::vector<size_t> bytes;
    for (size_t k = 1; k < body.size(); k++) bytes.push_back(k);
    EXPECT_EQ(verdict(body, bytes, type_params), whole) << "byte by byte";
    return whole;
  }

  bufferpool requestpool;
  bufferpool filterpool;
  sockaddr_in6 client{};
};

const std::string SQL = "' or 1=1--";

TEST_P(MultipartTest, ExaminesNamesFilenamesAndFieldValues) {
  struct Case {
    const char *name;
    std::string body;
    filter_check expected;
  } cases[] = {
      {"two fields", part("name=\"who\"", "Ann O'Brien") + part("name=\"n\"", "12") + CLOSE, filter_check::none},
      {"a file's content is not examined",
       part("name=\"f\"; filename=\"notes.txt\"", SQL + "\r\n<script>alert(1)</script>",
            "Content-Type: text/plain\r\n") +
           CLOSE,
       filter_check::none},
      {"filename before name, identity encoding",
       part("filename=\"a.bin\"; name=\"f\"", SQL, "Content-Transfer-Encoding: binary\r\n") + CLOSE,
       filter_check::none},
      {"unquoted parameters", part("name=q", "hello") + CLOSE, filter_check::none},
      {"an empty form", CLOSE, filter_check::none},
      {"an attack in a value", part("name=\"a\"", "1") + part("name=\"q\"", "x" + SQL) + CLOSE,
       filter_check::form_sql},
      {"an attack in an unquoted parameter's value", part("name=q", SQL) + CLOSE, filter_check::form_sql},
      {"an attack in a name", part("name=\"x" + SQL + "\"", "1") + CLOSE, filter_check::form_sql},
      {"an attack in a filename", part("name=\"f\"; filename=\"" + SQL + "\"", "data") + CLOSE,
       filter_check::form_sql},
      {"markup in a value", part("name=\"c\"", "<script>alert(1)</script>") + CLOSE, filter_check::xss},
      // A part with an empty filename is read as a field: a backend may.
      {"an empty filename", part("name=\"f\"; filename=\"\"", SQL) + CLOSE, filter_check::form_sql},
      // Bytes that start a delimiter and then do not are the value's.
      {"a delimiter's start inside a value", part("name=\"v\"", "a\r\n--x" + SQL) + CLOSE,
       filter_check::form_sql},
      {"an epilogue of CRLFs", part("name=\"a\"", "1") + CLOSE + "\r\n\r\n", filter_check::none},
  };
  // The expected verdict is checked on the whole body, and every_split then holds each cut to that
  // same verdict.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(every_split(c.body), c.expected);
  }
  // The delimiter search matches "\r\n--" and fails at the 'x'. Those four bytes must go back into
  // the value, so the refused text has to contain them in place, not just the SQL after them.
  std::string text;
  verdict(part("name=\"v\"", "a\r\n--x" + SQL) + CLOSE, {}, with_boundary(), &text);
  EXPECT_NE(text.find("a\r\n--x" + SQL), std::string::npos) << text;
}

TEST_P(MultipartTest, MalformedBodiesAreRefusedUnlogged) {
  const std::string field = part("name=\"a\"", "1");
  // For bodies that part() cannot write, since it fixes "form-data; " and ends its lines with
  // CRLF.
  const std::string cd = DELIMITER + "\r\nContent-Disposition: ";
  struct Case {
    const char *name;
    std::string body;
    // Only rows whose fault lies in the Content-Type header give their own parameters.
    std::string type_params = with_boundary();
  } cases[] = {
      {"no boundary", field + CLOSE, "charset=utf-8"},
      {"an empty boundary", field + CLOSE, "boundary=\"\""},
      {"a boundary over 70 bytes", "--" + std::string(71, 'b') + "--\r\n", "boundary=" + std::string(71, 'b')},
      {"two boundaries", field + CLOSE, with_boundary() + "; boundary=x"},
      {"a boundary's unbalanced quote", field + CLOSE, std::string("boundary=\"") + BOUNDARY},
      {"a quote inside an unquoted boundary", field + CLOSE, with_boundary() + "\""},
      {"a boundary ending in a space", "--a --\r\n", "boundary=\"a \""},
      {"no delimiter", "a=1&b=2"},
      {"a preamble", "preamble\r\n" + field + CLOSE},
      {"transport padding", DELIMITER + " \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + CLOSE},
      {"a delimiter followed by junk", field + DELIMITER + "x\r\n"},
      {"junk after the close delimiter", field + CLOSE + "epilogue"},
      {"a bare LF after the delimiter", DELIMITER + "\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + CLOSE},
      {"a bare LF ending a header", cd + "form-data; name=a\n\r\n1\r\n" + CLOSE},
      // A lenient reader would see a field q inside the file.
      {"a bare LF before a delimiter",
       part("name=\"f\"; filename=\"x\"", "1\n" + DELIMITER + "\r\nContent-Disposition: form-data; name=q\r\n\r\n2") +
           CLOSE},
      {"no Content-Disposition", DELIMITER + "\r\nContent-Type: text/plain\r\n\r\n1\r\n" + CLOSE},
      {"not form-data", cd + "attachment; name=a\r\n\r\n1\r\n" + CLOSE},
      {"no name", cd + "form-data; filename=\"x\"\r\n\r\n1\r\n" + CLOSE},
      {"two Content-Dispositions", part("name=a", "1", "Content-Disposition: form-data; name=b\r\n") + CLOSE},
      {"two names", part("name=a; name=b", "1") + CLOSE},
      {"two filenames", part("name=a; filename=x; filename=y", "1") + CLOSE},
      {"an extended filename", part("name=a; filename*=UTF-8''x", "1") + CLOSE},
      {"an unbalanced quote", part("name=\"a", "1") + CLOSE},
      {"text after a closing quote", part("name=\"a\"b", "1") + CLOSE},
      {"a quote in a token", part("name=a\"b\"", "1") + CLOSE},
      {"an escaped quote", part("name=\"a\\\"; filename=\"x\"", "1") + CLOSE},
      {"a space before '='", part("name =a", "1") + CLOSE},
      {"an empty value", part("name=", "1") + CLOSE},
      {"a folded header", part("name=a", "1", "X-A: 1\r\n  2\r\n") + CLOSE},
      {"a header line over the limit", part("name=a", "1", "X-Long: " + std::string(5000, 'l') + "\r\n") + CLOSE},
      {"an encoded part", part("name=a", "MQ==", "Content-Transfer-Encoding: base64\r\n") + CLOSE},
      {"no close delimiter", field},
      {"cut in the close delimiter", field + DELIMITER + "-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.body, {}, c.type_params), filter_check::malformed);
    // Leaves out the row with the 5000-byte header, which would need over 5000 runs of a body that
    // long.
    if (c.body.size() < 400) {
      EXPECT_EQ(every_split(c.body, c.type_params), filter_check::malformed);
    }
  }
}

// Past the examined limit nothing is read: a body cut there is not malformed
// for lack of its end, and what came is still judged.
TEST_P(MultipartTest, ExaminedLimit) {
  // What the first limit bytes show, with the rest passed on unexamined.
  Config.body_over_limit = config_over_limit::pass;
  // As long as the limit by itself, so with any header in front the limit falls inside this
  // content.
  const std::string big(FILTER_FORM_LIMIT, 'x');
  const std::string file = DELIMITER + "\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\n" + big;
  // The SQL field and the close delimiter both lie past the limit, so neither the attack nor the
  // end of the form is seen.
  EXPECT_EQ(verdict(file + "\r\n" + part("name=q", SQL) + CLOSE, {}), filter_check::none);
  EXPECT_EQ(verdict(file, {65536}), filter_check::none);
  // Here the attack sits in a complete field ahead of the limit, so it is refused although the
  // next field runs past it.
  const std::string value = part("name=q", SQL) + DELIMITER + "\r\nContent-Disposition: form-data; name=v\r\n\r\n";
  EXPECT_EQ(verdict(value + big, {}), filter_check::form_sql);
  // Half the limit is not enough to reach it, so the missing close delimiter counts as malformed
  // even with the pass policy.
  EXPECT_EQ(verdict(part("name=a", "1") + DELIMITER + "\r\nContent-Disposition: form-data; name=v\r\n\r\n" +
                        big.substr(0, FILTER_FORM_LIMIT / 2),
                    {}),
            filter_check::malformed);
}

INSTANTIATE_TEST_SUITE_P(Modes, MultipartTest,
                         ::testing::Values(config_detection::patterns, config_detection::tokens),
                         [](const ::testing::TestParamInfo<config_detection> &i) {
                           // Becomes the suffix of the test's name and must differ for each value;
                           // a third mode added above would also be called "tokens" and clash.
                           return i.param == config_detection::patterns ? "patterns" : "tokens";
                         });

}  // namespace
