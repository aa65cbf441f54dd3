// The form-post check with the default patterns, given one body four ways:
// whole and cut anywhere, as a Content-Length body and chunk-encoded here
// (through the real chunk decoder, as the request-body stage feeds it). The
// verdicts must agree; a body whose URL-decoded text matches the form-post
// pattern must be refused; and one too small to fill a window is refused
// only then.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_form.h"
#include "http/chunked.h"
#include "http/http.h"

namespace {

// Well below the examined limit, so the whole body is always looked at.
constexpr size_t MAX_BODY = FILTER_FORM_LIMIT / 4;
// A body decoded into at most this much never slides a window: the check
// then sees exactly the text the whole-body match sees.
constexpr size_t ONE_WINDOW = FILTER_WINDOW / 2;

constexpr char FORM_HEAD[] =
    "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n";

bufferpool requestpool;
bufferpool filterpool;
sockaddr_in6 client{};

// The request-body stage in front of the form check, as the core runs it.
struct feeder {
  http_request *r;
  filter_context ctx;
  filter_formpost form{};
  chunkdecoder framing{};
  int left = 0;  // Content-Length bytes still to come
  bool attacked = false;
  chunked_result framing_result = chunked_result::more;
  int framing_used = 0;

  static void data(void *arg, const char *bytes, int len) {
    auto *f = static_cast<feeder *>(arg);
    if (filter_formpost_add(&f->form, f->r, bytes, len, f->ctx) == filter_result::attack) f->attacked = true;
  }

  // True when the body is over (or refused).
  bool feed(const char *bytes, int len) {
    bool body_end;
    if (r->chunked) {
      const chunked_step step = chunked_decode(&framing, bytes, len, data, this);
      framing_result = step.result;
      framing_used += step.used;
      body_end = step.result != chunked_result::more;
    } else {
      const int n = len < left ? len : left;
      data(this, bytes, n);
      left -= n;
      body_end = left == 0;
    }
    if (filter_formpost_piece_end(&form, r, body_end, ctx) == filter_result::attack) attacked = true;
    return body_end || attacked;
  }
};

// The verdict on the body `stream` (its framing included) after `head`.
bool refused(const std::string &head, const std::string &stream, bool chunked, fuzz::rng *cuts) {
  http_request r{};
  http_parse p{};
  const filter_context ctx{&filterpool, nullptr, &client};
  fuzz::form_head(&r, &p, &requestpool, head, ctx);
  FUZZ_CHECK(r.chunked == chunked);

  feeder f{&r, ctx};
  f.left = r.content_length;
  chunked_init(&f.framing);
  const int len = static_cast<int>(stream.size());
  int at = 0;
  bool over = false;
  while (at < len && !over) {
    int n = cuts ? cuts->piece() : len;
    if (n > len - at) n = len - at;
    over = f.feed(stream.data() + at, n);
    at += n;
  }
  if (chunked && !f.attacked) {
    // The encoding made here is well-formed: the decoder must take all of it.
    FUZZ_CHECK(f.framing_result == chunked_result::complete);
    FUZZ_CHECK(f.framing_used == len);
  }
  const bool attack = f.attacked;
  filter_formpost_reset(&f.form);
  http_free_request(&r);
  // The check gave its window back.
  FUZZ_CHECK(filterpool.buffers.allocated == filterpool.buffers.numfree);
  return attack;
}

// Chunk framing with the liberties the grammar allows: either case of hex
// digits, leading zeros, extensions, a trailer.
std::string chunk_encode(const std::string &body, fuzz::rng &cuts) {
  std::string out;
  size_t at = 0;
  char line[32];
  while (at < body.size()) {
    size_t n = static_cast<size_t>(cuts.piece());
    if (n > body.size() - at) n = body.size() - at;
    const char *format = cuts.below(2) ? "%zx" : "%zX";
    if (cuts.below(8) == 0) out += "00";
    std::snprintf(line, sizeof line, format, n);
    out += line;
    if (cuts.below(8) == 0) out += cuts.below(2) ? ";ext" : " ; name=\"v\\\"al\"";
    out += "\r\n";
    out.append(body, at, n);
    out += "\r\n";
    at += n;
  }
  out += "0\r\n";
  if (cuts.below(4) == 0) out += "X-Trailer: v\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::default_config();
  FUZZ_CHECK(Config.enable_sec_postsql == 1 && Config.post_sqlfilter != nullptr);
  fuzz::form_check_setup(&requestpool, &filterpool, &client);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > MAX_BODY) return 0;
  const std::string body(reinterpret_cast<const char *>(data), size);
  fuzz::rng cuts(data, size);

  const std::string raw_head = FORM_HEAD + ("Content-Length: " + std::to_string(size)) + "\r\n\r\n";
  const std::string chunked_head = FORM_HEAD + std::string("Transfer-Encoding: chunked\r\n\r\n");
  const std::string encoded = chunk_encode(body, cuts);

  const bool raw_whole = refused(raw_head, body, false, nullptr);
  const bool raw_split = refused(raw_head, body, false, &cuts);
  const bool chunked_whole = refused(chunked_head, encoded, true, nullptr);
  const bool chunked_split = refused(chunked_head, encoded, true, &cuts);
  FUZZ_CHECK(raw_whole == raw_split);
  FUZZ_CHECK(raw_whole == chunked_whole);
  FUZZ_CHECK(raw_whole == chunked_split);

  // The same decoding the check applies, on the whole body at once.
  std::string decoded = body;
  decoded.push_back('\0');  // urldecode writes a NUL after its result
  const int n = urldecode(decoded.data(), static_cast<int>(size));
  const bool matches = config_pattern_match(Config.post_sqlfilter, decoded.data(), static_cast<size_t>(n));
  if (matches) FUZZ_CHECK(raw_whole);
  if (size <= ONE_WINDOW) FUZZ_CHECK(raw_whole == matches);
  return 0;
}
