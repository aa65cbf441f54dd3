#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/buffer.h"
#include "http/chunked.h"

namespace {

constexpr int kBlock = 256;

class ChunkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bufferpool_init(&bp, kBlock, 10);
    chunked_init(&c);
  }
  void TearDown() override { bufferpool_release(&bp); }

  // A buffer holding exactly text, grown to fit when needed.
  buffer *make(const std::string &text) {
    buffer *b = buffer_alloc(&bp);
    buffer_add(b, text.data(), static_cast<int>(text.size()));
    return b;
  }
  int decode(const std::string &text, std::string *data = nullptr) {
    buffer *in = make(text);
    buffer *out = data ? buffer_alloc(&bp) : nullptr;
    const int r = chunked_decode(&c, in, out);
    if (data) *data = std::string(out->buf, static_cast<size_t>(out->size));
    buffer_unref(in);
    buffer_unref(out);
    return r;
  }

  bufferpool bp;
  chunkdecoder c;
};

const std::string k26 = "abcdefghijklmnopqrstuvwxyz";
const std::string kBody = "1a\r\n" + k26 + "\r\n0\r\n\r\n";

std::string contents(const buffer *b) { return std::string(b->buf, static_cast<size_t>(b->size)); }

}  // namespace

TEST_F(ChunkedTest, DecodesBodiesAndReportsTheirEnd) {
  constexpr bool kBadSize = true;  // the size line itself is malformed: size -1
  const struct {
    std::string body;
    int result;
    std::string data;
    bool bad_size;
  } cases[] = {
      {kBody, CHUNKED_COMPLETE, k26, false},
      {"1A;name=value\r\n" + k26 + "\r\n0\r\n\r\n", CHUNKED_COMPLETE, k26, false},
      {"1a \r\n" + k26 + "\r\n0\r\n\r\n", CHUNKED_COMPLETE, k26, false},
      {"3\nabc\n0\n\n", CHUNKED_COMPLETE, "abc", false},  // bare line feeds
      {"1g\r\n", CHUNKED_MALFORMED, "", kBadSize},
      {"1a\r\n" + k26 + "xx", CHUNKED_MALFORMED, k26, false},
      {"0\r\n", CHUNKED_CONTINUE, "", false},
      // The trailer section ends with its empty line, which belongs to the body.
      {"0\r\nX-Trailer: v\r\n\r\n", CHUNKED_COMPLETE, "", false},
      {"0\r\nX-Trailer: v\r\n", CHUNKED_CONTINUE, "", false},
      {"0\r\nX-Trailer: v", CHUNKED_CONTINUE, "", false},
      {"0\nA: 1\nB: 2\n\n", CHUNKED_COMPLETE, "", false},
      {"0\r\nA: 1\r\nB: 2\r\n", CHUNKED_CONTINUE, "", false},
      {"\r\n\r\n", CHUNKED_COMPLETE, "", false},  // empty size line = last chunk
      {"1a\r\nabc", CHUNKED_CONTINUE, "abc", false},
      {"ffffffffffffffff\r\n", CHUNKED_MALFORMED, "", kBadSize},  // all ones
      {"80000000\r\n", CHUNKED_MALFORMED, "", kBadSize},          // does not fit a size
      {" -5\r\n", CHUNKED_MALFORMED, "", kBadSize},
  };
  for (const auto &tc : cases) {
    chunked_init(&c);
    std::string data;
    EXPECT_EQ(decode(tc.body, &data), tc.result) << tc.body;
    EXPECT_EQ(data, tc.data) << tc.body;
    if (tc.bad_size) {
      EXPECT_EQ(c.size, -1) << tc.body;
    }
  }
}

// The relay's contract: a size line cut short changes nothing, and the same
// bytes come back with more behind them.
TEST_F(ChunkedTest, PartialSizeLineLeavesStateAndOutputUntouched) {
  buffer *out = buffer_alloc(&bp);
  buffer_add(out, "prior", 5);
  buffer *in = make(kBody.substr(0, 1));
  EXPECT_EQ(chunked_decode(&c, in, out), CHUNKED_PARTIAL_LINE);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.size, 0);
  EXPECT_EQ(c.remaining, 0);
  EXPECT_EQ(std::string(out->buf), "prior");

  // Data of a first chunk is appended, then undone when the next size line is cut.
  buffer_reset(in);
  const std::string cut = "3\r\nabc\r\n1";
  buffer_add(in, cut.data(), static_cast<int>(cut.size()));
  EXPECT_EQ(chunked_decode(&c, in, out), CHUNKED_PARTIAL_LINE);
  EXPECT_EQ(std::string(out->buf), "prior");
  EXPECT_EQ(c.state, 0);

  buffer_reset(in);
  buffer_add(in, kBody.data(), static_cast<int>(kBody.size()));
  EXPECT_EQ(chunked_decode(&c, in, out), CHUNKED_COMPLETE);
  EXPECT_EQ(contents(out), "prior" + k26);
  buffer_unref(in);
  buffer_unref(out);
}

TEST_F(ChunkedTest, PartialSizeLineRestoresMidBodyState) {
  EXPECT_EQ(decode("1a\r\n" + k26), CHUNKED_CONTINUE);
  const chunkdecoder entry = c;
  EXPECT_EQ(entry.state, CHUNK_STATE_LINE_END);
  EXPECT_EQ(decode("\r\n5"), CHUNKED_PARTIAL_LINE);
  EXPECT_EQ(c.state, entry.state);
  EXPECT_EQ(c.size, entry.size);
  EXPECT_EQ(c.remaining, entry.remaining);
  std::string data;
  EXPECT_EQ(decode("\r\n5\r\nhello\r\n0\r\n\r\n", &data), CHUNKED_COMPLETE);
  EXPECT_EQ(data, "hello");
}

TEST_F(ChunkedTest, StateCarriesAcrossBatches) {
  std::string data, all;
  EXPECT_EQ(decode("1a\r\nabcdefghij", &data), CHUNKED_CONTINUE);
  all += data;
  EXPECT_EQ(c.remaining, 16);
  EXPECT_EQ(decode("klmnopqrstuvwxyz\r", &data), CHUNKED_CONTINUE);
  all += data;
  EXPECT_EQ(decode("\n0\r\n", &data), CHUNKED_CONTINUE);
  EXPECT_EQ(decode("\r\n", &data), CHUNKED_COMPLETE);
  EXPECT_EQ(all, k26);
}

// After the last chunk the trailer section is consumed up to and including
// its empty line (CR optional): done exactly there, and never earlier, so a
// body relayed up to that point carries its last line end and leaves nothing
// behind for the next message. Each split inside the trailer section carries
// the state over to the second batch.
TEST_F(ChunkedTest, TrailerSectionEndsAtItsEmptyLine) {
  const std::string head = "3\r\nabc\r\n0\r\n";
  const std::string trailers[] = {
      "\r\n",
      "\n",
      "X-T: v\r\n\r\n",
      "X-T: v\n\n",
      "X-A: 1\r\nX-B: two\r\n\r\n",
      "X-A: 1\nX-B: two\r\n\n",
  };
  for (const std::string &trailer : trailers) {
    const std::string body = head + trailer;
    for (size_t n = 0; n <= body.size(); n++) {
      buffer *in = make(body.substr(0, n));
      EXPECT_EQ(chunked_is_done(&c, in), n == body.size() ? 1 : 0) << body << " cut at " << n;
      buffer_unref(in);
    }
    // Bytes of the next message after the body do not change where it ends.
    buffer *next = make(body + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(chunked_is_done(&c, next), 1) << body;
    buffer_unref(next);

    for (size_t cut = head.size(); cut < body.size(); cut++) {
      chunked_init(&c);
      std::string data;
      EXPECT_EQ(decode(body.substr(0, cut), &data), CHUNKED_CONTINUE) << body << " cut at " << cut;
      EXPECT_EQ(data, "abc");
      EXPECT_EQ(decode(body.substr(cut), &data), CHUNKED_COMPLETE) << body << " cut at " << cut;
      EXPECT_EQ(data, "");
    }
  }
}

TEST_F(ChunkedTest, IsDoneLeavesDecoderUnchanged) {
  buffer *in = make(kBody);
  EXPECT_EQ(chunked_is_done(&c, in), 1);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.size, 0);
  EXPECT_EQ(c.remaining, 0);
  buffer *out = buffer_alloc(&bp);
  EXPECT_EQ(chunked_decode(&c, in, out), CHUNKED_COMPLETE);
  EXPECT_EQ(contents(out), k26);
  buffer_reset(in);
  buffer_add(in, "1a\r\nabc", 7);
  EXPECT_EQ(chunked_is_done(&c, in), 0);
  buffer_unref(in);
  buffer_unref(out);
}

// Any framing, cut anywhere, in buffers of exactly its length: never a read
// outside the input (sanitizer build) and always a documented result.
TEST_F(ChunkedTest, ArbitraryFramingStaysInsideInput) {
  std::mt19937 rng(5);
  const std::string alphabet = "0123456789abcdefABCDEFgxz; \r\n\r\n";
  for (int round = 0; round < 5000; round++) {
    std::string s(rng() % 60, ' ');
    for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
    bufferpool small;
    bufferpool_init(&small, s.size() ? static_cast<int>(s.size()) : 1, 10);
    buffer *in = buffer_alloc(&small);  // capacity == size: no terminator
    std::memcpy(in->buf, s.data(), s.size());
    in->size = static_cast<int>(s.size());
    buffer *out = buffer_alloc(&bp);
    chunked_init(&c);
    const int r = chunked_decode(&c, in, out);
    EXPECT_TRUE(r >= CHUNKED_MALFORMED && r <= CHUNKED_PARTIAL_LINE);
    EXPECT_LE(out->size, in->size);
    buffer_unref(in);
    buffer_unref(out);
    bufferpool_release(&small);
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
  buffer *out = buffer_alloc(&bp);
  EXPECT_EQ(chunked_decode(&c, b, out), CHUNKED_CONTINUE);
  EXPECT_EQ(chunked_decode(&c, end, out), CHUNKED_COMPLETE);
  EXPECT_EQ(contents(out), k26);
  buffer_unref(b);
  buffer_unref(end);
  buffer_unref(out);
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
