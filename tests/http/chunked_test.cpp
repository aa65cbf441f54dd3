#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "http/chunked.h"

namespace {

constexpr int kBlock = 256;

// What decoding a body came to, offsets counted from the body's first byte.
struct Decoded {
  chunked_result result;
  int used;
  std::string data;
};

void collect(void *arg, const char *data, int len) { static_cast<std::string *>(arg)->append(data, len); }

// Decodes `body` in the pieces that the cut offsets make, each piece in
// storage of exactly its length (a read past it shows in the sanitizer
// build). Stops at the first result that is not more.
Decoded decode_cut(const std::string &body, const std::vector<size_t> &cuts = {}) {
  chunkdecoder d;
  chunked_init(&d);
  Decoded out{chunked_result::more, 0, ""};
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t end : ends) {
    const int n = static_cast<int>(end - from);
    std::unique_ptr<char[]> piece(new char[n > 0 ? n : 1]);
    std::memcpy(piece.get(), body.data() + from, static_cast<size_t>(n));
    const chunked_step step = chunked_decode(&d, piece.get(), n, collect, &out.data);
    EXPECT_GE(step.used, 0);
    EXPECT_LE(step.used, n);
    out.result = step.result;
    out.used += step.used;
    if (step.result != chunked_result::more) return out;
    EXPECT_EQ(step.used, n);
    from = end;
  }
  return out;
}

class ChunkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bufferpool_init(&bp, kBlock, 10);
    chunked_init(&c);
  }
  void TearDown() override { bufferpool_release(&bp); }

  // Decodes text from the current state of c; data gets the chunk data.
  chunked_result decode(const std::string &text, std::string *data = nullptr, int *used = nullptr) {
    std::string got;
    const chunked_step step = chunked_decode(&c, text.data(), static_cast<int>(text.size()), collect, &got);
    if (data) *data = got;
    if (used) *used = step.used;
    return step.result;
  }

  bufferpool bp;
  chunkdecoder c;
};

const std::string k26 = "abcdefghijklmnopqrstuvwxyz";
const std::string kBody = "1a\r\n" + k26 + "\r\n0\r\n\r\n";

std::string contents(const buffer *b) { return std::string(b->buf, static_cast<size_t>(b->size)); }

constexpr auto kMore = chunked_result::more;
constexpr auto kComplete = chunked_result::complete;
constexpr auto kMalformed = chunked_result::malformed;

}  // namespace

// `used` is the body's length when complete, the offending byte when malformed.
TEST_F(ChunkedTest, DecodesBodiesAndReportsTheirEnd) {
  const std::string ones = "ffffffffffffffff\r\n";
  const struct {
    std::string body;
    chunked_result result;
    int used;  // -1: all of the body
    std::string data;
  } cases[] = {
      {kBody, kComplete, -1, k26},
      {"1A;name=value\r\n" + k26 + "\r\n0\r\n\r\n", kComplete, -1, k26},
      {"1a \r\n" + k26 + "\r\n0\r\n\r\n", kComplete, -1, k26},
      // Extensions: tokens, quoted strings with quoted-pairs and obs-text, blanks around them.
      {"1a\t;a=\"q \\\" \\\\ \xff\";b ; c = d ;e=\"\" \r\n" + k26 + "\r\n0;last\r\n\r\n", kComplete, -1, k26},
      {"00001A\r\n" + k26 + "\r\n000\r\n\r\n", kComplete, -1, k26},  // leading zeros, upper case
      {"1g\r\n", kMalformed, 1, ""},
      {"0x10\r\n", kMalformed, 1, ""},
      {"1 2\r\n", kMalformed, 2, ""},
      {"1a\r\n" + k26 + "xx", kMalformed, 30, k26},
      {"0\r\n", kMore, -1, ""},
      // The trailer section ends with its empty line, which belongs to the body.
      {"0\r\nX-Trailer: v\r\n\r\n", kComplete, -1, ""},
      {"0\r\nA: 1\r\nB:\r\nC: \xe9 \t v\r\n\r\n", kComplete, -1, ""},
      {"0\r\nX-Trailer: v\r\n", kMore, -1, ""},
      {"0\r\nX-Trailer: v", kMore, -1, ""},
      {"0\r\nA: 1\r\nB: 2\r\n", kMore, -1, ""},
      {"1a\r\nabc", kMore, -1, "abc"},
      {ones, kMalformed, 7, ""},            // the digit that makes it pass an int
      {"80000000\r\n", kMalformed, 7, ""},  // does not fit a size
      {"7fffffff\r\n", kMore, -1, ""},
      {"000000007fffffff\r\n", kMore, -1, ""},
      // Nothing may stand for a size but its digits: no empty line, no
      // blanks or sign in front, no word that reads as 0.
      {"\r\n\r\n", kMalformed, 0, ""},
      {"3\r\nabc\r\n\r\n", kMalformed, 8, "abc"},
      {" 0z\r\n", kMalformed, 0, ""},
      {" setv\r\n", kMalformed, 0, ""},
      {" 5\r\n", kMalformed, 0, ""},
      {"\tff\r\n", kMalformed, 0, ""},
      {"+5\r\n", kMalformed, 0, ""},
      {"-0\r\n\r\n", kMalformed, 0, ""},
      {";ext\r\n\r\n", kMalformed, 0, ""},
      // Every line ends with CR LF.
      {"5\n", kMalformed, 1, ""},
      {"5\r\r\n", kMalformed, 2, ""},
      {"1a\rjunk\n", kMalformed, 3, ""},
      {"5;\n", kMalformed, 2, ""},
      {"2;\nxx\r\n", kMalformed, 2, ""},
      {"3\nabc\n0\n\n", kMalformed, 1, ""},
      {"3\r\nabc\n0\r\n\r\n", kMalformed, 6, "abc"},
      {"3\r\nabc\r0\r\n\r\n", kMalformed, 7, "abc"},
      {"3\r\nabc\r\r\n0\r\n\r\n", kMalformed, 7, "abc"},
      {"0\r\n\r\r\n", kMalformed, 4, ""},
      // Data is followed by exactly CR LF.
      {"3\r\nabc0\r\n\r\n", kMalformed, 6, "abc"},
      {"5\r\nhelloXY", kMalformed, 8, "hello"},
      // Extensions: a name is a token, a value a token or a quoted string;
      // no control byte anywhere.
      {"5;\r\n", kMalformed, 2, ""},
      {std::string("1;a\0b\r\n", 7), kMalformed, 3, ""},
      {std::string("1;a=\"\0\"\r\n", 9), kMalformed, 5, ""},
      {"1;\"q\"\r\n", kMalformed, 2, ""},
      {"1;a b\r\n", kMalformed, 4, ""},
      {"1;a=b=c\r\n", kMalformed, 5, ""},
      {"1;a=\r\n", kMalformed, 4, ""},
      {"1;a=\"q\r\n", kMalformed, 6, ""},
      {"1;a=\"q\"x\r\n", kMalformed, 7, ""},
      {"1;a=\"\\\x01\"\r\n", kMalformed, 6, ""},
      {"1;a=\"\x7f\"\r\n", kMalformed, 5, ""},
      // Trailer lines are header fields: a token, ':', a value of visible
      // bytes and blanks.
      {"0\r\nA: 1\r\n  2\r\n\r\n", kMalformed, 9, ""},  // folded
      {"0\r\n\tA: 1\r\n\r\n", kMalformed, 3, ""},
      {"0\r\nGET / HTTP/1.1\r\n\r\n", kMalformed, 6, ""},
      {"0\r\nNoColon\r\n\r\n", kMalformed, 10, ""},
      {"0\r\n: v\r\n\r\n", kMalformed, 3, ""},
      {"0\r\nX : v\r\n\r\n", kMalformed, 4, ""},
      {"0\r\nx:\x01\r\n\r\n", kMalformed, 5, ""},
      {std::string("0\r\nx: a\0\r\n\r\n", 12), kMalformed, 7, ""},
      {"0\r\nx: a\rb\r\n\r\n", kMalformed, 8, ""},
      {"0\r\nX: v\n\r\n", kMalformed, 7, ""},
      {"0\nA: 1\nB: 2\n\n", kMalformed, 1, ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.body);
    chunked_init(&c);
    std::string data;
    int used = 0;
    EXPECT_EQ(decode(tc.body, &data, &used), tc.result);
    EXPECT_EQ(used, tc.used < 0 ? static_cast<int>(tc.body.size()) : tc.used);
    EXPECT_EQ(data, tc.data);
    if (tc.result == kMalformed) {
      EXPECT_EQ(c.size, -1);
    }
    // Whole or split at any byte: the same outcome.
    const Decoded whole = decode_cut(tc.body);
    for (size_t cut = 0; cut <= tc.body.size(); cut++) {
      const Decoded split = decode_cut(tc.body, {cut});
      EXPECT_EQ(split.result, whole.result) << cut;
      EXPECT_EQ(split.used, whole.used) << cut;
      EXPECT_EQ(split.data, whole.data) << cut;
    }
  }
}

// Where a body ends inside the bytes given: the next message's bytes (even a
// line end that begins them) are not consumed.
TEST_F(ChunkedTest, UsedStopsAtTheBodysEnd) {
  const std::string trailer = "3\r\nabc\r\n0\r\nX-T: v\r\n\r\n";
  const struct {
    std::string bytes;
    size_t end;
  } cases[] = {
      {kBody, kBody.size()},
      {kBody + "GET / HTTP/1.1\r\n\r\n", kBody.size()},
      {trailer, trailer.size()},
      {trailer + "GET /", trailer.size()},
      {kBody + "\r\nGET /", kBody.size()},
      {trailer + "\r\n", trailer.size()},
      {"0\r\n\r\n", 5},
      {"0\r\n\r\nPOST", 5},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.bytes);
    const Decoded whole = decode_cut(k.bytes);
    EXPECT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.used, static_cast<int>(k.end));
    // The end inside a later piece: used counts from that piece's start.
    for (size_t cut = 1; cut < k.end; cut++) {
      const Decoded split = decode_cut(k.bytes, {cut});
      EXPECT_EQ(split.result, kComplete) << cut;
      EXPECT_EQ(split.used, static_cast<int>(k.end)) << cut;
    }
  }

  // Resuming in the middle of a chunk: the decoder state carries over.
  const std::string first = "5\r\nab";
  const std::string rest = "cde\r\n0\r\n\r\nPOST";
  std::string data;
  int used = 0;
  EXPECT_EQ(decode(first, &data, &used), kMore);
  EXPECT_EQ(used, static_cast<int>(first.size()));
  EXPECT_EQ(decode(rest, &data, &used), kComplete);
  EXPECT_EQ(used, static_cast<int>(rest.size() - 4));
  EXPECT_EQ(data, "cde");
  // Once complete, the decoder stays so and consumes nothing more.
  EXPECT_EQ(decode("1\r\nx\r\n", &data, &used), kComplete);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(data, "");
}

// Cutting a body anywhere, once or into many pieces, changes nothing: the
// same data, the same result at the same offset. Bodies include extensions,
// trailers, bytes after the end and broken framing.
TEST_F(ChunkedTest, EverySplitDecodesAsTheWhole) {
  const std::string bodies[] = {
      kBody + "GET /",
      "1A;name=value;x=\"q\\\"\"\r\n" + k26 +
          "\r\n3 \t;a = \"b c\" ; d\r\nabc\r\n0;last\r\nX-A: 1\r\nX-B: two\r\n\r\nnext",
      "3\r\nabc\r\r\n\r\n\r\n",
      "5\r\nhello\r\n\r\n",  // an empty line where the last chunk belongs
      "5\r\nhello\r\n7fffffff\r\nxyz",
      "5\r\nhello\r\n1g\r\n",
      "5\r\nhelloXX",
      "0;e\r\nX: y\n\r\n",
      "0\r\nX: a\r\n b\r\n\r\n",
      "2\r\nab\r\n 80000000\r\n",
      "2\r\nab\r\n80000000\r\n",
  };
  std::mt19937 rng(11);
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body);
    const Decoded whole = decode_cut(body);
    for (size_t cut = 0; cut <= body.size(); cut++) {
      const Decoded split = decode_cut(body, {cut});
      EXPECT_EQ(split.result, whole.result) << cut;
      EXPECT_EQ(split.used, whole.used) << cut;
      EXPECT_EQ(split.data, whole.data) << cut;
    }
    for (int round = 0; round < 200; round++) {
      std::vector<size_t> cuts;
      for (size_t at = rng() % 4; at < body.size(); at += 1 + rng() % 5) cuts.push_back(at);
      const Decoded pieces = decode_cut(body, cuts);
      EXPECT_EQ(pieces.result, whole.result);
      EXPECT_EQ(pieces.used, whole.used);
      EXPECT_EQ(pieces.data, whole.data);
    }
  }
}

// A size line cut in every place, byte by byte included, needs nothing held
// back: the chunk that follows comes out whole.
TEST_F(ChunkedTest, SizeLineCutAnywhere) {
  const std::string line = "1a \t; name = value ;x=\"y\\\"\"\r\n";
  const std::string body = "3\r\nabc\r\n" + line + k26 + "\r\n0\r\n\r\n";
  for (size_t cut = 8; cut < 8 + line.size(); cut++) {
    const Decoded d = decode_cut(body, {cut});
    EXPECT_EQ(d.result, kComplete) << cut;
    EXPECT_EQ(d.data, "abc" + k26) << cut;
  }
  std::vector<size_t> every;
  for (size_t at = 1; at < body.size(); at++) every.push_back(at);
  const Decoded trickled = decode_cut(body, every);
  EXPECT_EQ(trickled.result, kComplete);
  EXPECT_EQ(trickled.used, static_cast<int>(body.size()));
  EXPECT_EQ(trickled.data, "abc" + k26);
}

TEST_F(ChunkedTest, StateCarriesAcrossBatches) {
  std::string data, all;
  EXPECT_EQ(decode("1a\r\nabcdefghij", &data), kMore);
  all += data;
  EXPECT_EQ(c.remaining, 16);
  EXPECT_EQ(decode("klmnopqrstuvwxyz\r", &data), kMore);
  all += data;
  EXPECT_EQ(decode("\n0\r\n", &data), kMore);
  EXPECT_EQ(decode("\r\n", &data), kComplete);
  EXPECT_EQ(all, k26);
}

// After the last chunk the trailer section is consumed up to and including
// its empty line: complete exactly there, and never earlier, so a body
// relayed up to that point carries its last line end and leaves nothing
// behind for the next message. A bare LF in place of a CR LF is malformed.
TEST_F(ChunkedTest, TrailerSectionEndsAtItsEmptyLine) {
  const std::string head = "3\r\nabc\r\n0\r\n";
  const std::string trailers[] = {"\r\n", "X-T: v\r\n\r\n", "X-A: 1\r\nX-B: two\r\n\r\n"};
  for (const std::string &trailer : trailers) {
    const std::string body = head + trailer;
    SCOPED_TRACE(body);
    for (size_t n = 0; n <= body.size(); n++)
      EXPECT_EQ(decode_cut(body.substr(0, n)).result, n == body.size() ? kComplete : kMore) << n;
    const Decoded next = decode_cut(body + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.result, kComplete);
    EXPECT_EQ(next.used, static_cast<int>(body.size()));
    EXPECT_EQ(next.data, "abc");
  }
  const std::string bare[] = {"\n", "X-T: v\n\n", "X-A: 1\nX-B: two\r\n\n"};
  for (const std::string &trailer : bare) {
    const std::string body = head + trailer;
    SCOPED_TRACE(body);
    const Decoded d = decode_cut(body + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(d.result, kMalformed);
    EXPECT_EQ(d.used, static_cast<int>(head.size() + trailer.find('\n')));
  }
}

// Size lines and trailer lines may each hold CHUNKED_LINE_MAX bytes before
// their line feed; one more is malformed, at that byte, however the line
// arrives.
TEST_F(ChunkedTest, LinesAreBounded) {
  const std::string ext = "1;" + std::string(CHUNKED_LINE_MAX - 3, 'e') + "\r";  // exactly the bound
  const std::string trailer_line = "X: " + std::string(CHUNKED_LINE_MAX - 3, 'v');
  const std::string longest_trailer =
      trailer_line.substr(0, trailer_line.size() - 1);  // its CR makes the bound
  const struct {
    std::string body;
    chunked_result result;
    size_t used;
  } cases[] = {
      {ext + "\nx\r\n0\r\n\r\n", kComplete, ext.size() + 9},
      {"1;" + std::string(CHUNKED_LINE_MAX - 2, 'e') + "\r\n", kMalformed, size_t(CHUNKED_LINE_MAX)},
      {"1" + std::string(CHUNKED_LINE_MAX + 10, ' '), kMalformed, size_t(CHUNKED_LINE_MAX)},
      {"1;a=\"" + std::string(CHUNKED_LINE_MAX + 10, 'q'), kMalformed, size_t(CHUNKED_LINE_MAX)},
      {"0\r\n" + trailer_line + "\r\n\r\n", kMalformed, 3 + size_t(CHUNKED_LINE_MAX)},
      {"0\r\n" + longest_trailer + "\r\n\r\n", kComplete, 3 + longest_trailer.size() + 4},
      // The count starts again on every line.
      {"0\r\n" + longest_trailer + "\r\n" + longest_trailer + "\r\n\r\n", kComplete,
       3 + 2 * longest_trailer.size() + 6},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 8) + " " + std::to_string(tc.body.size()));
    for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, std::vector<size_t>{5000, 16384}}) {
      const Decoded d = decode_cut(tc.body, cuts);
      EXPECT_EQ(d.result, tc.result);
      EXPECT_EQ(d.used, static_cast<int>(tc.used));
    }
  }
  // Malformed stays: nothing more is read.
  EXPECT_EQ(decode("1g\r\n"), kMalformed);
  int used = -1;
  EXPECT_EQ(decode("1\r\nx\r\n0\r\n\r\n", nullptr, &used), kMalformed);
  EXPECT_EQ(used, 0);
}

// Any framing, cut anywhere: never a read outside the input (sanitizer
// build), no data but from the input, and the same outcome as the whole.
TEST_F(ChunkedTest, ArbitraryFramingStaysInsideInput) {
  std::mt19937 rng(5);
  const std::string alphabet = "0123456789abcdefABCDEFgxz;=\":\\ \t+-\r\n\r\n\r\n";
  for (int round = 0; round < 5000; round++) {
    std::string s(rng() % 60, ' ');
    for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
    const Decoded whole = decode_cut(s);
    EXPECT_LE(whole.data.size(), s.size());
    const size_t cut = s.empty() ? 0 : rng() % s.size();
    const Decoded split = decode_cut(s, {cut});
    EXPECT_EQ(split.result, whole.result) << s;
    EXPECT_EQ(split.used, whole.used) << s;
    EXPECT_EQ(split.data, whole.data) << s;
  }
}

TEST_F(ChunkedTest, EncodeWritesSizeIntoTheGap) {
  const struct {
    int len;
    std::string line;
  } cases[] = {{26, "1a  \r\n"}, {0, "0   \r\n"}, {CHUNK_MAX_DATA, "fff9\r\n"}};
  for (const auto &tc : cases) {
    buffer *b = buffer_alloc(&bp);
    const int capacity = b->capacity;
    chunk_encode_start(b);
    EXPECT_EQ(b->size, CHUNK_GAP);
    EXPECT_EQ(b->capacity, capacity - CHUNK_TRAILER);
    EXPECT_EQ(std::string(b->buf), "      ");
    std::string data(static_cast<size_t>(tc.len), 'd');
    if (tc.len == 26) data = k26;
    // Fill like a socket read: straight into the buffer, within the lowered capacity.
    if (b->size + tc.len > b->capacity) {
      b->capacity += CHUNK_TRAILER;
      buffer_grow(b, CHUNK_GAP + tc.len + CHUNK_TRAILER + 1);
      b->capacity -= CHUNK_TRAILER;
    }
    std::memcpy(b->buf + b->size, data.data(), data.size());
    b->size += tc.len;
    const int filled_capacity = b->capacity;
    chunk_encode_end(b);
    EXPECT_EQ(b->capacity, filled_capacity + CHUNK_TRAILER);
    EXPECT_EQ(contents(b), tc.line + data + "\r\n") << tc.len;
    if (b->size < b->capacity) {
      EXPECT_EQ(b->buf[b->size], 0);
    }
    buffer_unref(b);
  }
}

TEST_F(ChunkedTest, EncodedChunksDecodeBack) {
  buffer *b = buffer_alloc(&bp);
  chunk_encode_start(b);
  std::memcpy(b->buf + b->size, k26.data(), k26.size());
  b->size += static_cast<int>(k26.size());
  chunk_encode_end(b);
  EXPECT_EQ(b->capacity, kBlock);
  buffer *end = buffer_alloc(&bp);
  chunk_encode_start(end);
  chunk_encode_end(end);
  std::string data, more;
  EXPECT_EQ(decode(contents(b), &data), kMore);
  EXPECT_EQ(decode(contents(end), &more), kComplete);
  EXPECT_EQ(data + more, k26);
  buffer_unref(b);
  buffer_unref(end);
}

TEST_F(ChunkedTest, EncodeMisuseAsserts) {
  buffer *b = buffer_alloc(&bp);
  buffer_add(b, "x", 1);
  EXPECT_DEATH(chunk_encode_start(b), "b->size == 0");
  buffer_reset(b);
  EXPECT_DEATH(chunk_encode_end(b), "b->size >= 6 && b->size <= 0x0000FFFF");
  chunk_encode_start(b);
  b->buf[2] = 'x';
  EXPECT_DEATH(chunk_encode_end(b), "b->buf\\[i\\] == ' '");
  b->buf[2] = ' ';
  b->size = 0x10000;
  EXPECT_DEATH(chunk_encode_end(b), "b->size >= 6 && b->size <= 0x0000FFFF");
  b->size = CHUNK_GAP;
  chunk_encode_end(b);
  buffer_unref(b);
}
